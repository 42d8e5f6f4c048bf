/* Non-IP sessions (nonip_session.h). Opened and closed on "net", read on
 * the AT engine's thread, told of arrivals on the packet path's work queue:
 * one mutex keeps a close from pulling the path from under a read or an
 * arrival from seeing half a callback. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'N', 'I', 'P')

#include "nonip_session.h"

#include "osi_api.h"

namespace {

constexpr uint8_t kSims = 2;
constexpr uint8_t kCids = 7;

NonIPSession_t gNonIPSession[kSims][kCids];
osiMutex_t *gLock;

osiMutex_t *lock()
{
    /* Created by "net" at the first open, before any other thread can find
     * an open session. */
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    return gLock;
}

struct Guard {
    Guard() { osiMutexLock(lock()); }
    ~Guard() { osiMutexUnlock(lock()); }
};

void _nonIP_pspathDataInput(void *ctx, drvPsIntf_t *)
{
    auto *session = static_cast<NonIPSession_t *>(ctx);
    nonIPDataArriveCB_t cb;
    void *cbCtx;
    {
        Guard g;
        if (!session->used)
            return;
        cb = session->cb;
        cbCtx = session->cb_ctx;
    }
    if (cb != nullptr)
        cb(cbCtx, session);
}

} // namespace

extern "C" {

NonIPSession_t *getNonIPSession(uint8_t nSim, uint8_t nCid)
{
    if (nSim >= kSims || nCid < 1 || nCid > kCids)
        return nullptr;
    return &gNonIPSession[nSim][nCid - 1];
}

void NonIPSessionCreate(uint8_t nSimId, uint8_t nCid, nonIPDataArriveCB_t cb, void *cb_ctx)
{
    NonIPSession_t *s = getNonIPSession(nSimId, nCid);
    if (s == nullptr)
        return;
    Guard g;
    if (s->used)
        return;
    s->cb = cb;
    s->cb_ctx = cb_ctx;
    s->dataPsPath = drvPsIntfOpen(nSimId, nCid, _nonIP_pspathDataInput, s);
    if (s->dataPsPath == nullptr)
        OSI_LOGW("non-IP session SIM %u cid %u: no packet path", nSimId, nCid);
    s->simID = nSimId;
    s->cID = nCid;
    s->used = 1;
}

bool NonIPSessionSetDataArriveCB(uint8_t nSimId, uint8_t nCid, nonIPDataArriveCB_t cb, void *cb_ctx)
{
    NonIPSession_t *s = getNonIPSession(nSimId, nCid);
    if (s == nullptr)
        return false;
    Guard g;
    if (!s->used)
        return false;
    s->cb = cb;
    s->cb_ctx = cb_ctx;
    return true;
}

int32_t NonIPDataRecv(uint8_t nSimId, uint8_t nCid, void *data, int len)
{
    NonIPSession_t *s = getNonIPSession(nSimId, nCid);
    if (s == nullptr)
        return -1;
    Guard g;
    if (!s->used || s->dataPsPath == nullptr)
        return -1;
    return drvPsIntfRead(s->dataPsPath, data, len);
}

void NonIPSessionDestory(uint8_t nSimId, uint8_t nCid)
{
    NonIPSession_t *s = getNonIPSession(nSimId, nCid);
    if (s == nullptr)
        return;
    Guard g;
    if (!s->used)
        return;
    drvPsIntfClose(s->dataPsPath);
    *s = NonIPSession_t{};
}

} // extern "C"

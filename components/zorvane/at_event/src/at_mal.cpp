// Synchronous modem calls over the "mal" thread.
//
// A caller starts a request with a transaction's UTI and blocks on the
// transaction's semaphore; the answer reaches "mal", whose event loop runs
// the transaction's callback, and the callback releases the caller. A
// caller that gave up (time-out) may race with an answer that "mal" has
// already taken, so the transaction and its context are always freed on
// "mal" after the UTI was given back: by then no callback can be running or
// still come for it.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'A', 'L', ' ')

#include "at_event_internal.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"

namespace atmal {
namespace {

constexpr uint32_t kMalPriority = OSI_PRIORITY_NORMAL;
constexpr uint32_t kMalStack = 2048;
constexpr uint32_t kMalEvents = 32;

// Modem error codes of a refused request.
constexpr uint32_t kCfwErrInvalidParameter = 0x10000001u;
constexpr uint32_t kCfwErrNotAllowed = 0x10080004u;
constexpr uint32_t kCfwErrNoMemory = 16;
constexpr uint32_t kCfwErrSimNotInserted = 0x1008000Bu;
constexpr uint32_t kCfwErrSimAbsent = 0x1000001Eu;
// Answer type of a SIM that cannot be used; this code marks a network lock.
constexpr uint8_t kAnswerTypeNoSim = 0xF0;
constexpr uint32_t kCfwErrNetworkLocked = 0x10000003u;

malContext_t gMalCtx = {};

int toCmeError(uint32_t code)
{
    return atCfwToCmeError(code);
}

void malMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        if (!osiEventWait(self, &event) || event.id == OSI_EVENT_ID_NONE)
            continue;
        OSI_LOGI("MAL get event: %d(%s)/0x%08x/0x%08x/0x%08x", (int)event.id, CFW_EventName(event.id),
                 (unsigned)event.param1, (unsigned)event.param2, (unsigned)event.param3);
        if (!cfwIsCfwIndicate(event.id) && cfwInvokeUtiCallback(&event))
            continue;
        // Not ours (a late answer, an indication): the AT side handles it.
        if (!osiEventSend(atEngineGetThreadId(), &event)) {
            OSI_LOGW("MAL event %d dropped", (int)event.id);
            rpcEventFreeBlocks(&event);
        }
    }
}

void utiAnswer(void *ctx, const osiEvent_t *event)
{
    auto *trans = static_cast<malTransaction_t *>(ctx);
    if (trans->cb != nullptr)
        trans->cb(trans, event);
}

void freeTrans(void *ctx)
{
    auto *trans = static_cast<malTransaction_t *>(ctx);
    if (trans->ctx_delete != nullptr)
        trans->ctx_delete(trans->ctx);
    osiSemaphoreDelete(trans->wait_sema);
    osiFree(trans);
}

struct SimStateCtx {
    int error;
    uint8_t state;
    uint32_t tries;
};

void freeCtx(void *ctx) { osiFree(ctx); }

void simStateAnswer(malTransaction_t *trans, const osiEvent_t *event)
{
    auto *ctx = static_cast<SimStateCtx *>(malTransContext(trans));
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const int32_t v = int32_t(event->param1);
    if (type == 0) {
        if (v == MAL_SIM_AUTH_PIN1_DISABLE || v == MAL_SIM_AUTH_PIN1_READY)
            ctx->state = MAL_SIM_AUTH_READY;
        else if (v < 0)
            ctx->error = toCmeError(uint32_t(v));
        else
            ctx->state = uint8_t(v);
    } else if (type == kAnswerTypeNoSim) {
        ctx->state = event->param1 == kCfwErrNetworkLocked ? MAL_SIM_AUTH_NETWORKPIN : MAL_SIM_AUTH_NOSIM;
    } else {
        ctx->error = toCmeError(event->param1);
    }
    if (ctx->error == 0)
        ctx->tries = event->param2;
    malTransFinished(trans);
}

int refusedRequestError(uint32_t code)
{
    switch (code) {
    case kCfwErrInvalidParameter:
        return MAL_ERR_INVALID_PARAM;
    case kCfwErrNotAllowed:
        return MAL_ERR_NOT_ALLOWED;
    case kCfwErrNoMemory:
        return MAL_ERR_NO_MEMORY;
    case kCfwErrSimNotInserted:
    case kCfwErrSimAbsent:
        return MAL_ERR_SIM_NOT_INSERTED;
    default:
        return MAL_ERR_NOT_SUPPORTED;
    }
}

} // namespace
} // namespace atmal

using namespace atmal;

extern "C" {

void malInit(void)
{
    if (gMalCtx.cb_thread != nullptr)
        return;
    gMalCtx.cb_thread = osiThreadCreate("mal", malMain, nullptr, kMalPriority, kMalStack, kMalEvents);
    if (gMalCtx.cb_thread == nullptr)
        OSI_LOGE("create mal task fail");
}

osiThread_t *malThread(void) { return gMalCtx.cb_thread; }

malTransaction_t *malCreateTrans(void)
{
    auto *trans = static_cast<malTransaction_t *>(osiCalloc(1, sizeof(malTransaction_t)));
    if (trans == nullptr)
        return nullptr;
    trans->type = MAL_TRANS_UNKNOWN;
    trans->wait_sema = osiSemaphoreCreate(1, 0);
    if (trans->wait_sema == nullptr) {
        osiFree(trans);
        return nullptr;
    }
    return trans;
}

void malSetTransContext(malTransaction_t *trans, void *ctx, malCtxDelete_t destroy)
{
    if (trans == nullptr)
        return;
    trans->ctx = ctx;
    trans->ctx_delete = destroy;
}

bool malStartUtiTrans(malTransaction_t *trans, malTransCallback_t cb)
{
    if (trans == nullptr || gMalCtx.cb_thread == nullptr)
        return false;
    const uint16_t uti = cfwRequestUTIEx(utiAnswer, trans, gMalCtx.cb_thread, true);
    if (uti == CFW_UTI_INVALID)
        return false; // no answer could reach this transaction
    trans->type = MAL_TRANS_UTI;
    trans->cb = cb;
    trans->uti = uti;
    return true;
}

uint16_t malTransUti(malTransaction_t *trans) { return trans != nullptr ? trans->uti : 0; }

void *malTransContext(malTransaction_t *trans) { return trans != nullptr ? trans->ctx : nullptr; }

void malTransFinished(malTransaction_t *trans)
{
    if (trans != nullptr)
        osiSemaphoreRelease(trans->wait_sema);
}

bool malTransWait(malTransaction_t *trans, uint32_t timeout)
{
    return trans != nullptr && osiSemaphoreTryAcquire(trans->wait_sema, timeout);
}

void malAbortTrans(malTransaction_t *trans)
{
    if (trans != nullptr && trans->type == MAL_TRANS_UTI)
        cfwReleaseUTI(trans->uti);
}

void malTerminateTrans(malTransaction_t *trans)
{
    if (trans == nullptr)
        return;
    osiThread_t *mal = gMalCtx.cb_thread;
    if (trans->type != MAL_TRANS_UTI || mal == nullptr || osiThreadCurrent() == mal) {
        freeTrans(trans);
        return;
    }
    // Queued behind any answer "mal" already holds for this transaction.
    if (!osiThreadCallback(mal, freeTrans, trans)) {
        OSI_LOGW("mal busy, transaction %p freed here", trans);
        freeTrans(trans);
    }
}

int malSimGetState(uint8_t sim, uint8_t *state, uint32_t *remaintries)
{
    if (state == nullptr || remaintries == nullptr)
        return MAL_ERR_INVALID_PARAM;
    if (atCfwIsSimDropped != nullptr && atCfwIsSimDropped(sim))
        return MAL_ERR_SIM_NOT_INSERTED;

    // On the heap, not the stack: a late answer may still write into it.
    auto *ctx = static_cast<SimStateCtx *>(osiCalloc(1, sizeof(SimStateCtx)));
    if (ctx == nullptr)
        return MAL_ERR_NO_MEMORY;
    malTransaction_t *trans = malCreateTrans();
    if (trans == nullptr) {
        osiFree(ctx);
        return MAL_ERR_NO_MEMORY;
    }
    malSetTransContext(trans, ctx, freeCtx);
    if (!malStartUtiTrans(trans, simStateAnswer)) {
        malTerminateTrans(trans);
        return MAL_ERR_NOT_ALLOWED;
    }

    const uint32_t ret = CFW_SimGetAuthenticationStatus(malTransUti(trans), CFW_SIM_ID(sim));
    if (ret != 0) {
        malAbortTrans(trans);
        malTerminateTrans(trans);
        return refusedRequestError(ret);
    }
    if (!malTransWait(trans, MAL_SIM_STATE_TIMEOUT_MS)) {
        malAbortTrans(trans);
        malTerminateTrans(trans);
        return MAL_ERR_TIMEOUT;
    }
    const int error = ctx->error;
    if (error == 0) {
        *state = ctx->state;
        *remaintries = ctx->tries;
    }
    malTerminateTrans(trans);
    return error;
}

} // extern "C"

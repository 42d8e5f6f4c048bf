/* The attach and activation a dial-up call makes for a context that is not
 * active yet, and the deactivation at its end. The modem's answers run on
 * "ZUTIHandle" (the AT engine's thread for them); the session, on "net",
 * hears of the outcome through sessionActivated / sessionSetupFailed. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('P', 'P', 'P', 'A')
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfw_ap_services.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "osi_api.h"
#include "ppp_internal.h"
#include "zv_datacall.h"

/* Neighbours that may be left out of a build (unit tests of this
 * component): the AT side's thread and +CGEV reporting, the data-call
 * service. */
extern "C" osiThread_t *zorv_get_uti_handle_threadId(void) __attribute__((weak));
extern "C" void at_handleCGEV(const char *text, uint8_t sim) __attribute__((weak));
extern "C" bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3,
                                      uint16_t nParam4) __attribute__((weak));

namespace pppserver {
namespace {

constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint32_t kEvGprsActRsp = 853;
constexpr uint8_t kAttachTypePs = 9;
constexpr uint8_t kActivationRetries = 3;
constexpr uint8_t kAnswerFailed = 0xF1;
constexpr uint8_t kCauseReactivationRequested = 39;
constexpr uint8_t kCauseProtocolError = 111;
constexpr uint8_t kPdpTypeIpv4v6 = 3;
constexpr int kMaxRequests = 8;
constexpr size_t kMaxApnSize = 98;

/* One dial's flow; lives until its last answer. */
struct Request {
    uint32_t id;
    uint8_t sim, cid;
    uint8_t retries;
    uint16_t uti; /* pending, CFW_UTI_INVALID when none */
    bool cancelled;
    bool backedUp; /* the context's own settings are saved (first attempt only) */
};

Request *gRequests[kMaxRequests];
osiMutex_t *gLock;

void lock()
{
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    osiMutexLock(gLock);
}

void unlock() { osiMutexUnlock(gLock); }

osiThread_t *answerThread() { return zorv_get_uti_handle_threadId != nullptr ? zorv_get_uti_handle_threadId() : nullptr; }

void datacallEvent(uint32_t msg, uint8_t sim, uint8_t cid, uint8_t by_ppp = 0)
{
    if (zv_datacall_sendevent != nullptr)
        zv_datacall_sendevent(msg, sim, cid, by_ppp, 0);
}

void cgev(const char *fmt, uint8_t cid, uint8_t sim)
{
    char text[40];
    snprintf(text, sizeof text, fmt, cid);
    if (at_handleCGEV != nullptr)
        at_handleCGEV(text, sim);
}

/* A copy of the modem's answer for "net" (857/858): it creates or removes
 * the context's interface. */
void postToNet(const osiEvent_t *answer, uint32_t id)
{
    osiThread_t *net = netGetTaskID();
    if (net == nullptr)
        return;
    osiEvent_t copy = *answer;
    copy.id = id;
    copy.param2 = 0;
    copy.param3 &= 0x0000FFFFu; /* no UTI: the copy answers nothing */
    osiEventSend(net, &copy);
}

bool track(Request *r)
{
    lock();
    bool added = false;
    for (Request *&e : gRequests)
        if (e == nullptr) {
            e = r;
            added = true;
            break;
        }
    unlock();
    return added;
}

/* Takes the request off the table; true when its session still waits. */
bool untrack(Request *r)
{
    lock();
    for (Request *&e : gRequests)
        if (e == r)
            e = nullptr;
    const bool live = !r->cancelled;
    unlock();
    return live;
}

void setUti(Request *r, uint16_t uti)
{
    lock();
    r->uti = uti;
    unlock();
}

/* The flow ends: the session hears why, the record goes. */
void finish(Request *r, bool ok, bool by_ppp)
{
    const bool live = untrack(r);
    if (live && ok)
        sessionActivated(r->id, r->sim, r->cid, by_ppp);
    else if (live)
        sessionSetupFailed(r->id);
    else if (ok && by_ppp)
        deactivateContext(r->sim, r->cid); /* nobody dials any more */
    free(r);
}

void activate(Request *r);

void actRsp(void *ctx, const osiEvent_t *ev)
{
    auto *r = static_cast<Request *>(ctx);
    setUti(r, CFW_UTI_INVALID);
    const uint8_t type = CFW_EVENT_TYPE(ev->param3);
    const uint8_t cause = uint8_t(ev->param2 & 0xFF);
    if (ev->id == kEvGprsActRsp && type == 1) {
        OSI_LOGI("ppp: context %d activated", r->cid);
        cgev("+CGEV: ME PDN ACT %d", r->cid, r->sim);
        postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
        return finish(r, true, true);
    }
    OSI_LOGW("ppp: activation answer %d type %d cause %d, %d retries left", int(ev->id), type, cause, r->retries);
    datacallEvent(ZV_DATACALL_MSG_ACTIVE_FAIL, r->sim, r->cid);
    const bool transient = type == kAnswerFailed || cause == kCauseReactivationRequested || cause == kCauseProtocolError;
    if (transient && r->retries > 0 && !r->cancelled) {
        r->retries--;
        return activate(r);
    }
    finish(r, false, false);
}

/* A context without an APN dials the current operator's default one, when
 * the operator table knows it. False only when that APN does not fit. */
bool fillOperatorApn(uint8_t sim, CFW_GPRS_PDPCONT_INFO_V2 &ctx)
{
    uint8_t id[6] = {};
    uint8_t mode = 0;
    CFW_APNS_UNAME_UPWD found;
    memset(&found, 0, sizeof found);
    if (CFW_NwGetCurrentOperator(id, &mode, CFW_SIM_ID(sim)) != 0 || !AT_GetOperatorDefaultApn(id, &found))
        return true;
    const void *end = memchr(found.apn, 0, sizeof found.apn);
    const size_t size = end != nullptr ? size_t(static_cast<const char *>(end) - found.apn) : sizeof found.apn;
    if (size > kMaxApnSize) {
        OSI_LOGW("ppp: the operator's APN is too long (%d)", int(size));
        return false;
    }
    memcpy(ctx.pApn, found.apn, size);
    ctx.nApnSize = uint8_t(size);
    return true;
}

/* What a dial-up call asks of the network, whatever the context says. */
void requestDialUpQos(uint8_t sim, uint8_t cid)
{
    CFW_GPRS_QOS qos;
    memset(&qos, 0, sizeof qos);
    qos.nPrecedence = 3;
    qos.nDelay = 4;
    qos.nReliability = 3;
    qos.nPeak = 4;
    qos.nMean = 16;
    if (CFW_GprsSetReqQos(cid, &qos, CFW_SIM_ID(sim)) != 0)
        OSI_LOGW("ppp: the QoS of context %d is not requested", cid);
}

/* The context as an activation needs it: defined (an empty one when the
 * host defined none), an APN (the network's default bearer's where the
 * data-call settings map it, else the operator's default for none), a PDP
 * type, no compression, NSLPI 0 and the dial-up QoS. */
bool prepareContext(uint8_t sim, uint8_t cid)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    if (CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) != 0)
        memset(&ctx, 0, sizeof ctx);
    zv_datacall_apn_remap_handler(sim, cid, &ctx);
    if (ctx.nApnSize == 0 && !fillOperatorApn(sim, ctx))
        return false;
    if (ctx.nPdpType == 0)
        ctx.nPdpType = ctx.PdnType = kPdpTypeIpv4v6;
    ctx.nDComp = 0;
    ctx.nHComp = 0;
    ctx.nNSLPI = 0;
    requestDialUpQos(sim, cid);
    const bool ok = CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) == 0;
    memset(&ctx, 0, sizeof ctx); /* it held the context's password */
    return ok;
}

void activate(Request *r)
{
    uint8_t state = 0;
    if (CFW_GetGprsActState(r->cid, &state, CFW_SIM_ID(r->sim)) == 0 && state == 1)
        return finish(r, true, false); /* someone else activated it meanwhile */
    /* The dial-up session changes the context (an APN, a PDP type, no
     * compression): its own settings are saved before the first change and
     * written back when the session's deactivation is answered. A retry
     * must not save what the first attempt already changed. */
    if (!r->backedUp) {
        if (zv_datacall_backup_pdp_conf(r->sim, r->cid) != 0)
            OSI_LOGW("ppp: the settings of context %d are not saved", r->cid);
        r->backedUp = true;
    }
    if (!prepareContext(r->sim, r->cid)) {
        OSI_LOGW("ppp: context %d cannot be defined", r->cid);
        return finish(r, false, false);
    }
    datacallEvent(ZV_DATACALL_MSG_ACTIVING, r->sim, r->cid, 1);
    const uint16_t uti = cfwRequestUTIEx(actRsp, r, answerThread(), true);
    if (uti == CFW_UTI_INVALID || CFW_GprsAct(1, r->cid, uti, CFW_SIM_ID(r->sim)) != 0) {
        OSI_LOGW("ppp: activation of context %d refused", r->cid);
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        datacallEvent(ZV_DATACALL_MSG_ACTIVE_FAIL, r->sim, r->cid);
        return finish(r, false, false);
    }
    setUti(r, uti);
}

void attRsp(void *ctx, const osiEvent_t *ev)
{
    auto *r = static_cast<Request *>(ctx);
    setUti(r, CFW_UTI_INVALID);
    if (ev->id != kEvGprsAttRsp || CFW_EVENT_TYPE(ev->param3) != 1 || r->cancelled) {
        OSI_LOGW("ppp: attach failed (answer %d type %d)", int(ev->id), CFW_EVENT_TYPE(ev->param3));
        return finish(r, false, false);
    }
    r->retries = kActivationRetries;
    activate(r);
}

/* On "ZUTIHandle". */
void begin(void *ctx)
{
    auto *r = static_cast<Request *>(ctx);
    uint8_t attached = 0;
    if (CFW_GetGprsAttState(&attached, CFW_SIM_ID(r->sim)) == 0 && attached == 1) {
        r->retries = kActivationRetries;
        return activate(r);
    }
    const uint16_t uti = cfwRequestUTIEx(attRsp, r, answerThread(), true);
    if (uti == CFW_UTI_INVALID || CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(r->sim)) != 0) {
        OSI_LOGW("ppp: attach refused");
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        return finish(r, false, false);
    }
    setUti(r, uti);
}

void deactRsp(void *ctx, const osiEvent_t *ev)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx) >> 8), cid = uint8_t(uintptr_t(ctx));
    if (ev->id != kEvGprsActRsp || CFW_EVENT_TYPE(ev->param3) != 0) {
        OSI_LOGW("ppp: deactivation of context %d failed", cid);
        return datacallEvent(ZV_DATACALL_MSG_DEACTIVE_FAIL, sim, cid);
    }
    postToNet(ev, EV_TCPIP_CFW_GPRS_DEACT);
    cgev("+CGEV: ME PDN DEACT %d", cid, sim);
    /* Only the context this session saved is written back. */
    if (zv_datacall_resume_pdp_conf(sim, cid) != 0)
        OSI_LOGW("ppp: the settings of context %d are not restored", cid);
}

} // namespace

bool startActivation(uint32_t id, uint8_t sim, uint8_t cid)
{
    osiThread_t *thread = answerThread();
    if (thread == nullptr)
        return false;
    auto *r = static_cast<Request *>(calloc(1, sizeof(Request)));
    if (r == nullptr)
        return false;
    *r = Request{id, sim, cid, 0, CFW_UTI_INVALID, false, false};
    if (!track(r) || !osiThreadCallback(thread, begin, r)) {
        untrack(r);
        free(r);
        return false;
    }
    return true;
}

void cancelActivation(uint32_t id)
{
    lock();
    for (Request *r : gRequests)
        if (r != nullptr && r->id == id)
            r->cancelled = true;
    unlock();
}

void deactivateContext(uint8_t sim, uint8_t cid)
{
    uint8_t state = 0;
    if (CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) != 0 || state != 1)
        return;
    osiThread_t *thread = answerThread();
    void *ctx = reinterpret_cast<void *>(uintptr_t(sim) << 8 | cid);
    const uint16_t uti = thread != nullptr ? cfwRequestUTIEx(deactRsp, ctx, thread, true) : CFW_UTI_INVALID;
    if (uti == CFW_UTI_INVALID || CFW_GprsAct(0, cid, uti, CFW_SIM_ID(sim)) != 0) {
        OSI_LOGW("ppp: deactivation of context %d refused", cid);
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        return;
    }
    datacallEvent(ZV_DATACALL_MSG_DEACTIVING, sim, cid, 1);
}

} // namespace pppserver

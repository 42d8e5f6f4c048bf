/* Bringing a context up for a network function that is not an AT command
 * (zorv_modem_connect.h). */
#include "zorv_modem_connect.h"

#include <stdio.h>
#include <stdlib.h>

#include "ats_gprs.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "zorv_at_event.h"
#include "zorv_usbnet.h"
#include "zv_datacall.h"
#include "zv_nw.h"

// Brings a context up in one or two asynchronous steps. The state is checked first; then
// activation is requested at once if the packet domain is attached, otherwise an attach is
// requested whose answer leads on to the activation. The request structure itself travels as the
// callback argument, so it must stay valid until the last answer has been handled. A final answer
// either passes the event on to the network thread or runs the request's failure handler, and in
// both cases exception_ctx is freed afterwards. One mutex, kept in z_usbnet_modem_ctx, guards that
// freeing for every request.
#define MODEM_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

zorv_modem_connect_ctx_s z_usbnet_modem_ctx;

namespace {

constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint32_t kEvGprsActRsp = 853;
constexpr uint8_t kAttachTypePs = 9;
constexpr uint8_t kStackRatGsm = 2;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kCauseAuthFailed = 29;
constexpr int kVolteContextLimit = 5;

/* Answers come back to the AT event thread. */
osiThread_t *answerThread() { return zorv_get_uti_handle_threadId(); }

/* The handler's argument goes once the outcome is known, under the lock. */
void freeExceptionCtx(zorv_modem_connect_ctx_s *ctx)
{
    // The mutex is the one in z_usbnet_modem_ctx even when ctx is another request. Clearing the
    // pointer lets a later free of the same field do nothing.
    zorv_modem_connect_ctx_try_lock();
    free(ctx->exception_ctx);
    ctx->exception_ctx = nullptr;
    zorv_modem_connect_ctx_unlock();
}

/* An attach or activation that failed after the request was made. */
void failurePath(zorv_modem_connect_ctx_s *ctx)
{
    // The handler runs before the free because it is given exception_ctx, and outside the lock. It
    // must not free its argument or keep it: the memory goes as soon as it returns.
    if (ctx->zorv_modem_exception_handler != nullptr)
        ctx->zorv_modem_exception_handler(ctx->exception_ctx);
    freeExceptionCtx(ctx);
    zv_usbnet_set_status(ZV_USBNET_STATE_NONE);
}

} // namespace

extern "C" {

void zorv_modem_connect_ctx_try_lock(void)
{
    if (z_usbnet_modem_ctx.lock == nullptr) {
        // The mutex is made before the critical section, so only the compare and the store run
        // inside it. If two threads get here together, both create one; the first to store wins
        // and the other deletes its own.
        osiMutex_t *made = osiMutexCreate();
        const uint32_t sr = osiEnterCritical();
        const bool won = z_usbnet_modem_ctx.lock == nullptr;
        if (won)
            z_usbnet_modem_ctx.lock = made;
        osiExitCritical(sr);
        if (!won && made != nullptr)
            osiMutexDelete(made);
        if (z_usbnet_modem_ctx.lock == nullptr) {
            MODEM_LOG("mutex err");
            return;
        }
    }
    osiMutexLock(z_usbnet_modem_ctx.lock);
}

void zorv_modem_connect_ctx_unlock(void)
{
    if (z_usbnet_modem_ctx.lock != nullptr)
        osiMutexUnlock(z_usbnet_modem_ctx.lock);
}

int zorv_check_gprs_pdp_state(uint8_t nSim, uint8_t cid)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(nSim);
    // A call blocks the request only while the stack is on GSM; on another radio technology the
    // call status is not even read.
    if (CFW_NWGetStackRat(sim) == kStackRatGsm && CFW_CcGetCallStatus(sim) != 0) {
        MODEM_LOG("current is cs call mode");
        return ZORV_MODEM_CONNECT_REFUSED;
    }
    uint8_t att = 0;
    // Both 0 (detached) and 1 (attached) pass, since a detached SIM can still be attached by the
    // caller. A failed read or another value ends here.
    if (CFW_GetGprsAttState(&att, sim) != 0 || att > 1)
        return ZORV_MODEM_CONNECT_NOT_ALLOWED;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, sim) != 0) {
        MODEM_LOG("CFW_GetComm fail");
        return ZORV_MODEM_CONNECT_REQ_FAILED;
    }
    if (mode == CFW_DISABLE_COMM) {
        MODEM_LOG("flight mode, usbnet is not allowed");
        return ZORV_MODEM_CONNECT_REFUSED;
    }
    // Reached only when each check has passed, so a refused request leaves the remap handler as it
    // was.
    zv_datacall_apn_remap_set_handler(nSim, cid);
    return ZORV_MODEM_CONNECT_OK;
}

int zorv_modem_active_req(zorv_modem_connect_ctx_s *ctx)
{
    if (ctx == nullptr)
        return ZORV_MODEM_CONNECT_NOT_ALLOWED;
    const uint8_t nSim = ctx->nSim, cid = ctx->nCid;
    const CFW_SIM_ID sim = CFW_SIM_ID(nSim);
    // The three conditions must hold together. With VoLTE set on LTE, five counted contexts refuse
    // the request, while four let it go on to the modem.
    if (CFW_ImsIsSet(sim) && AT_GprsGetActivePdpCount(nSim) >= kVolteContextLimit && CFW_NWGetStackRat(sim) == kStackRatLte) {
        MODEM_LOG("setvolte=1, number of pdp can be activate is 5");
        return ZORV_MODEM_CONNECT_NOT_ALLOWED;
    }
    uint8_t state = 0;
    // An active context needs no request: no UTI is taken, no answer will come, and exception_ctx
    // stays with the caller. A failed read counts as not active.
    if (CFW_GetGprsActState(cid, &state, sim) == 0 && state == 1)
        return ZORV_MODEM_CONNECT_OK;
    // Sent before the modem is asked, so that it precedes the ACTIVE_FAIL event of a request that
    // fails at once.
    zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVING, nSim, cid, 1, 0);
    const uint16_t uti = cfwRequestUTIEx(zorv_modem_active_rsp, ctx, answerThread(), true);
    // The value 1 stands for a missing UTI, so that this case and a refused CFW_GprsAct share one
    // failure path. The UTI is released there only if one was obtained, because no answer will
    // come to use it up.
    const uint32_t rc = uti == CFW_UTI_INVALID ? 1 : CFW_GprsAct(1, cid, uti, sim);
    if (rc != 0) {
        MODEM_LOG("active cid %d error %d", cid, int(rc));
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, nSim, cid, 1, 0);
        return ZORV_MODEM_CONNECT_REQ_FAILED;
    }
    return ZORV_MODEM_CONNECT_OK;
}

int zorv_try_to_active_pdp_context_by_cid(zorv_modem_connect_ctx_s *ctx)
{
    if (ctx == nullptr)
        return ZORV_MODEM_CONNECT_NOT_ALLOWED;
    const int rc = zorv_check_gprs_pdp_state(ctx->nSim, ctx->nCid);
    if (rc != ZORV_MODEM_CONNECT_OK)
        return rc;
    // The check above accepts both attach states, so the state is read again to choose the step.
    // If the read fails, the attach path is taken.
    uint8_t att = 0;
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(ctx->nSim)) == 0 && att == 1)
        return zorv_modem_active_req(ctx);
    const uint16_t uti = cfwRequestUTIEx(zorv_modem_attach_rsp, ctx, answerThread(), true);
    const uint32_t err = uti == CFW_UTI_INVALID ? 1 : CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(ctx->nSim));
    if (err != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        MODEM_LOG("attach gprs error %d", int(err));
        return ZORV_MODEM_CONNECT_REQ_FAILED;
    }
    return ZORV_MODEM_CONNECT_OK;
}

void zorv_modem_attach_rsp(void *arg, const osiEvent_t *event)
{
    auto *ctx = static_cast<zorv_modem_connect_ctx_s *>(arg);
    // Type 1 is success. An event with another id counts as a failed attach here, whereas
    // zorv_modem_active_rsp ignores foreign ids.
    if (event->id == kEvGprsAttRsp && CFW_EVENT_TYPE(event->param3) == 1) {
        // The caller was given its OK when the attach was requested, so an activation refused now
        // can be reported only through the failure handler.
        if (zorv_modem_active_req(ctx) == ZORV_MODEM_CONNECT_OK)
            return;
    } else {
        MODEM_LOG("attach failed");
    }
    failurePath(ctx);
}

void zorv_modem_active_rsp(void *arg, const osiEvent_t *event)
{
    auto *ctx = static_cast<zorv_modem_connect_ctx_s *>(arg);
    if (event->id != kEvGprsActRsp)
        return;
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t cid = uint8_t(event->param1);
    if (CFW_EVENT_TYPE(event->param3) == 1) {
        if (osiThread_t *net = netGetTaskID()) {
            // The event is const and belongs to the sender, so a copy is changed. Masking turns a
            // param3 of 0x12340001 into 0x00000001.
            osiEvent_t act = *event;
            act.id = EV_TCPIP_CFW_GPRS_ACT;
            act.param2 = 0;
            act.param3 &= 0x0000FFFFu; /* the flag (SIM) and type stay, the UTI goes */
            osiEventSend(net, &act);
        }
        // Success frees the handler's argument without calling the handler.
        freeExceptionCtx(ctx);
        char text[32];
        snprintf(text, sizeof text, "+CGEV: ME PDN ACT %d", cid);
        at_handleCGEV(text, sim);
        zv_datacall_reset_auto_auth_counter(sim, cid);
        return;
    }
    // Only the low byte is the cause: a param2 of 0x0121 gives 0x21, which is 33.
    const uint8_t cause = uint8_t(event->param2 & 0xFF);
    zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte ? 5 : 7, cause);
    if (cause == kCauseAuthFailed) {
        // The retry carries the same callback and ctx, so ctx and its exception_ctx must survive
        // this return. Only when the retry can't be started (a result other than 0) does the
        // failure path run, which keeps the handler to one call per request.
        const zv_datacall_retry_auth_s retry = {zorv_modem_active_rsp, ctx, 0, nullptr};
        if (zv_datacall_retry_auto_auth(sim, ctx->nCid, &retry) == 0)
            return; /* the retry's answer comes back here */
    }
    zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, sim, ctx->nCid, 0, 0);
    failurePath(ctx);
}

} // extern "C"

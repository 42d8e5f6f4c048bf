// Activation and packet-data events: +CGACT, +CGEREP, the "+CGEV: ..."
// codes with their per-SIM buffer, the modem's own context events, and the
// restore of the stored contexts at the modem's power-on. Activated and
// deactivated contexts go to "net" (857/858), which creates and removes
// their interfaces; the data-call service hears of every step.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "ats_sat.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_datacall.h"
#include "zv_nw.h"

namespace {

using namespace atgprs;

constexpr uint32_t kEvGprsActRsp = 853;
constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint32_t kActAnswerMs = 60000;
constexpr uint8_t kAttachTypePs = 9;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kCauseAuthFailed = 29;
constexpr unsigned kCgevSlots = 20;

// The +CGACT request: one cid, kept with the command until its answer.
struct CgactReq {
    // 1 activates and 0 deactivates; the answer's event type is compared with it.
    uint8_t state;
    uint8_t cid;
    uint8_t sim;
};

// Per SIM, the used slots are contiguous from index 0 with the oldest text first, and the first
// null ends the list. The texts are heap copies owned by the buffer, and gCgevLock guards them.
char *gCgevBuf[2][kCgevSlots];
osiMutex_t *gCgevLock;

void cgevLock()
{
    if (gCgevLock == nullptr)
        gCgevLock = osiMutexCreate();
    if (gCgevLock != nullptr)
        osiMutexLock(gCgevLock);
}

void cgevUnlock()
{
    if (gCgevLock != nullptr)
        osiMutexUnlock(gCgevLock);
}

// Formats with a single number ignore `b`. The text must fit 48 bytes, terminator included.
void cgevf(uint8_t sim, const char *fmt, int a, int b = 0)
{
    char text[48];
    snprintf(text, sizeof text, fmt, a, b);
    at_handleCGEV(text, sim);
}

// A copy of the modem's event for "net": its id replaced, no UTI.
void postToNet(const osiEvent_t *ev, uint32_t id)
{
    // Without a running "net" thread the event is dropped.
    osiThread_t *net = netGetTaskID();
    if (net == nullptr)
        return;
    osiEvent_t copy = *ev;
    copy.id = id;
    // onCxtActive tells its cases apart by param2, so that difference ends here: "net" gets the
    // same event for both.
    copy.param2 = 0;
    copy.param3 &= 0x0000FFFFu;
    osiEventSend(net, &copy);
}

bool flightMode(uint8_t sim, bool *failed)
{
    // The preset equals flight mode, so the outcome of the read has to be tested too, or a failed
    // read would look like flight mode. cgactSet answers the two cases with different errors.
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    *failed = CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0;
    return !*failed && mode == CFW_DISABLE_COMM;
}

CgactReq *reqOf(atCommand_t *cmd) { return static_cast<CgactReq *>(cmd->async_ctx); }

void cgactTimeout(atCommand_t *cmd)
{
    // The UTI's callback holds `cmd`, which ends with this answer, so the UTI is given back first.
    // This serves both the wait for the attach and the wait for the activation.
    if (cmd->uti != 0)
        cfwReleaseUTI(cmd->uti);
    cmd->uti = 0;
    // The modem did not answer: the error of a missing answer, not an SMS code.
    atCmdRespCmeError(cmd->engine, kNoAnswer);
}

void cgactActRsp(void *ctx, const osiEvent_t *ev);

// Last step of +CGACT, reached from cgactActHead's request and again from an authentication retry.
// The answer is a success only if both the event id and the type match the state asked for;
// anything else is handled as a rejection with its cause.
void cgactActRsp(void *ctx, const osiEvent_t *ev)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    // Cleared so that nothing later releases this UTI a second time.
    cmd->uti = 0;
    CgactReq *req = reqOf(cmd);
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), type = CFW_EVENT_TYPE(ev->param3);
    // A non-zero primary cid marks a secondary context and selects the longer code: cid 3 on
    // primary 1 gives "+CGEV: ME ACT 1,3,0", cid 3 by itself "+CGEV: ME PDN ACT 3".
    const uint8_t pcid = gAtGprsRuntime[req->sim][req->cid].uPCid;
    if (ev->id == kEvGprsActRsp && type == req->state) {
        if (type == 1) {
            postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
            if (pcid != 0)
                cgevf(sim, "+CGEV: ME ACT %d,%d,0", pcid, req->cid);
            else
                cgevf(sim, "+CGEV: ME PDN ACT %d", req->cid);
        } else {
            postToNet(ev, EV_TCPIP_CFW_GPRS_DEACT);
            if (pcid != 0)
                cgevf(sim, "+CGEV: ME DEACT %d,%d,0", pcid, req->cid);
            else
                cgevf(sim, "+CGEV: ME PDN DEACT %d", req->cid);
        }
        // A completed request, either way, starts the context's count of authentication retries
        // afresh.
        zv_datacall_reset_auto_auth_counter(sim, req->cid);
        return atCmdRespOK(cmd->engine);
    }
    const uint8_t cause = uint8_t(ev->param2 & 0xFF);
    zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte ? 5 : 7, cause);
    // The retry gets this same callback and the address of cmd->uti, so the command stays open
    // across the new attempt.
    const zv_datacall_retry_auth_s retry = {cgactActRsp, cmd, 0, &cmd->uti};
    // Only a failed activation with the authentication cause is tried again. When the retry cannot
    // be started, the failure is reported below.
    if (req->state == 1 && cause == kCauseAuthFailed && zv_datacall_retry_auto_auth(sim, req->cid, &retry) == 0)
        return; // the retry's answer comes back here
    zv_datacall_sendevent(req->state == 1 ? ZV_DATACALL_MSG_ACTIVE_FAIL : ZV_DATACALL_MSG_DEACTIVE_FAIL, sim, req->cid,
                          0, 0);
    atCmdRespCmeError(cmd->engine, atGprsActRejectToCme(cause));
}

// Sends the activation or deactivation itself. cgactSet calls it directly when no attach is
// needed, cgactAttRsp once the attach has succeeded; both rely on async_ctx being filled.
void cgactActHead(atCommand_t *cmd)
{
    CgactReq *req = reqOf(cmd);
    // The test is on the cid: with IMS set on LTE, cids 6 and 7 are refused and 5 still passes.
    // Deactivation is not limited.
    if (req->state == 1 && req->cid > 5 && CFW_NWGetStackRat(CFW_SIM_ID(req->sim)) == kStackRatLte &&
        CFW_ImsIsSet(CFW_SIM_ID(req->sim)) != 0) {
        atCmdRespInfoText(cmd->engine, "VoLTE on,the number of PDP can be activate is 5");
        return atCmdRespCmeError(cmd->engine, kBadParam);
    }
    const uint16_t uti = cfwRequestUTIEx(cgactActRsp, cmd, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    cmd->uti = uti;
    const uint8_t pcid = gAtGprsRuntime[req->sim][req->cid].uPCid;
    // A secondary context is activated together with its primary cid, so it needs the other call.
    const uint32_t rc = pcid != 0 ? CFW_GprsSecPdpAct(req->state, req->cid, pcid, uti, CFW_SIM_ID(req->sim))
                                  : CFW_GprsAct(req->state, req->cid, uti, CFW_SIM_ID(req->sim));
    // The timer is armed only if the modem took the request. If either fails, the UTI is released
    // before the command ends, since its callback would use `cmd`.
    if (rc != 0 || !zorv_at_set_timeout_cb(cmd->engine, kActAnswerMs, cgactTimeout)) {
        cfwReleaseUTI(uti);
        cmd->uti = 0;
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    zv_datacall_sendevent(req->state == 1 ? ZV_DATACALL_MSG_ACTIVING : ZV_DATACALL_MSG_DEACTIVING, req->sim, req->cid,
                          0, 0);
    gAtGprsRuntime[req->sim][req->cid].uCid = req->cid;
    // The state asked for, noted before the modem has answered.
    gAtGprsRuntime[req->sim][req->cid].uState = req->state;
}

// The attach was the first half of an activation. On success cgactActHead takes a UTI of its own
// and sets the timeout again; on failure the modem's error in param1 becomes the +CME code.
void cgactAttRsp(void *ctx, const osiEvent_t *ev)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    cmd->uti = 0;
    if (ev->id == kEvGprsAttRsp && CFW_EVENT_TYPE(ev->param3) == 1)
        return cgactActHead(cmd);
    atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->param1));
}

// Checks run from cheap to costly: parameters, flight mode, the context's present state, then the
// attach. Deactivation or an attached SIM goes straight to cgactActHead; otherwise the attach is
// requested and cgactAttRsp carries on.
void cgactSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    bool ok = cmd->param_count == 2;
    const uint8_t state = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok));
    const uint8_t cid = ok ? uint8_t(zorv_atParamUintInRange(cmd->params[1], 1, kCids, &ok)) : 0;
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    bool failed = false;
    if (flightMode(sim, &failed))
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    if (failed)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    uint8_t now = 0;
    // If the state cannot be read, the request goes to the modem anyway.
    if (CFW_GetGprsActState(cid, &now, CFW_SIM_ID(sim)) == 0 && now == state)
        return atCmdRespOK(cmd->engine); // already there: nothing to ask the modem
    auto *req = static_cast<CgactReq *>(malloc(sizeof(CgactReq)));
    if (req == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    *req = CgactReq{state, cid, sim};
    // From here the request belongs to the command, whose destroy hook frees it, so the error
    // returns below do not.
    cmd->async_ctx = req;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    gAtGprsRuntime[sim][cid].uCid = cid;
    if (state == 1)
        zv_datacall_apn_remap_set_handler(sim, cid); // the network's APN where the context names none
    uint8_t att = 0;
    // An attach state that cannot be read counts as not attached.
    if (state == 0 || (CFW_GetGprsAttState(&att, CFW_SIM_ID(sim)) == 0 && att == 1))
        return cgactActHead(cmd);
    const uint16_t uti = cfwRequestUTIEx(cgactAttRsp, cmd, atEngineGetThreadId(), true);
    // Having no UTI is given the error value 1, so it shares the failure branch with a refused
    // attach; the branch releases only a UTI that was really obtained.
    const uint32_t rc = uti == CFW_UTI_INVALID ? 1 : CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(sim));
    if (rc != 0 || !zorv_at_set_timeout_cb(cmd->engine, kActAnswerMs, cgactTimeout)) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        return atCmdRespCmeError(cmd->engine, rc != 0 ? atCfwToCmeError(rc) : kExecFailed);
    }
    cmd->uti = uti;
}

void cgactRead(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        uint8_t state = 0;
        // A cid the modem has no context for is left out of the list rather than shown as 0.
        if (CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) != 0 ||
            CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) != 0)
            continue;
        // The record was needed only to see that the context exists. It also has room for the APN
        // user name and password, so it is wiped here.
        memset(&ctx, 0, sizeof ctx);
        char line[32];
        snprintf(line, sizeof line, "+CGACT: %d,%d", cid, state == 1 ? 1 : 0);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

// ---- the modem's own packet-data events ----

void onCxtActive(const osiEvent_t *ev)
{
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), cid = uint8_t(ev->param1);
    // param2 is 1 for a context kept over power saving and 0 for a new one. Only the new one is
    // announced with a +CGEV code; other values are ignored.
    if (ev->param2 == 1) {
        // A context kept over power saving: its interface is rebuilt by "net".
        postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVED, 0, sim, cid, 0);
        return;
    }
    if (ev->param2 != 0)
        return;
    postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
    cgevf(sim, "+CGEV: NW PDN ACT %d", cid);
}

void onAppSn(const osiEvent_t *ev) { postToNet(ev, EV_TCPIP_CFW_GPRS_APPSN); }

void onCxtDeactive(const osiEvent_t *ev)
{
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), cid = uint8_t(ev->param1 & 0xFF);
    // Both numbers index gAtGprsRuntime, so they are checked before use.
    if (sim >= 2 || cid < 1 || cid > kCids)
        return;
    at_bip_channel_status_event(cid, sim);
    zv_datacall_pdp_deactive_handler(sim, cid);
    // Read before it is cleared, because the code sent at the end still needs it: cid 3 on primary
    // 1 gives "+CGEV: NW DEACT 1,3".
    const uint8_t pcid = gAtGprsRuntime[sim][cid].uPCid;
    gAtGprsRuntime[sim][cid].uPCid = 0;
    gAtGprsRuntime[sim][cid].uState = 0;
    postToNet(ev, EV_TCPIP_CFW_GPRS_DEACT);
    if (pcid != 0)
        cgevf(sim, "+CGEV: NW DEACT %d,%d", pcid, cid);
    else
        cgevf(sim, "+CGEV: NW PDN DEACT %d", cid);
}

void onSecCtxActive(const osiEvent_t *ev)
{
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3);
    cgevf(sim, "+CGEV: NW ACT %d,%d,0", int(ev->param2), int(ev->param1));
    // param1 is the secondary cid and param2 its primary. Once recorded, the primary makes a later
    // +CGACT use the secondary call and gives the deactivation codes their two-number form.
    if (ev->param1 >= 1 && ev->param1 <= kCids)
        gAtGprsRuntime[sim][ev->param1].uPCid = uint8_t(ev->param2);
}

// The network modified a context: accepted (the SIM number stands for the
// transaction id), then reported with the context it concerns.
void onModify(const osiEvent_t *ev)
{
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), cid = uint8_t(ev->param1 & 0xFF);
    if (sim >= 2)
        return;
    // A failed acceptance is only logged; the host gets both codes all the same. For cid 2 and
    // param2 1 they are "+CGDMODIND:2" and "+CGEV: NW MODIFY 2,1,0".
    if (CFW_GprsCtxModifyAcc(sim, cid, CFW_SIM_ID(sim)) != 0)
        OSI_LOGI("modify of cid %d not accepted", cid);
    char text[40];
    snprintf(text, sizeof text, "+CGDMODIND:%d", cid);
    atCmdRespSimUrcText(sim, text);
    cgevf(sim, "+CGEV: NW MODIFY %d,%d,0", cid, int(ev->param2));
}

// APN rate control of an active context: kept with its stored copy.
void onApnRateControl(const osiEvent_t *ev)
{
    // param2 packs two values: 0x0305 is cid 3 with 5 for apnacAer.
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), cid = uint8_t(ev->param2 >> 8);
    uint8_t state = 0;
    // Besides guarding the index, this ignores contexts that are not active.
    if (sim >= 2 || cid < 1 || cid > kCids || CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) != 0 || state != 1)
        return;
    AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    s.apnacAer = uint8_t(ev->param2 & 0xFF);
    s.apnacUnit = CFW_EVENT_TYPE(ev->param3);
    s.apnacRate = ev->param1;
}

// The serving cell's identity: the physical cell id on LTE, else the BSIC.
void onBsicPci(const osiEvent_t *ev)
{
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3);
    if (sim >= 2)
        return;
    // Either the stack's or the SIM's own radio technology being LTE is enough. The two codes
    // print the parameters in opposite order.
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte || CFW_NWGetRat(CFW_SIM_ID(sim)) == kStackRatLte;
    char text[40];
    if (lte)
        snprintf(text, sizeof text, "+PCI: %d,%d", int(ev->param2), int(ev->param1));
    else
        snprintf(text, sizeof text, "+BSIC: %d,%d", int(ev->param1), int(ev->param2));
    atCmdRespSimUrcText(sim, text);
}

// A non-IP context is up: "net" opened its session (param1 = cid << 8 | SIM).
void onNonIpActive(const osiEvent_t *ev)
{
    // Packed differently from the other events: 0x0301 is cid 3 on SIM 1.
    const uint8_t sim = uint8_t(ev->param1 & 0xFF), cid = uint8_t(ev->param1 >> 8);
    if (sim < 2 && cid >= 1 && cid <= kCids)
        atGprsNonIpActive(sim, cid);
}

// Registered for EV_CFW_GPRS_DATA_IND, which needs no action in this layer.
void onNothing(const osiEvent_t *) {}

// Restores one stored context into the modem unless it carries an address.
void restoreContext(uint8_t sim, uint8_t cid)
{
    const AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    gAtGprsRuntime[sim][cid].uCid = s.uCid;
    CFW_GPRS_PDPCONT_INFO_V2 have;
    const bool inModem = CFW_GprsGetPdpCxtV2(cid, &have, CFW_SIM_ID(sim)) == 0;
    // An address in the modem's record means the context is to be left as it is; an absent or
    // address-less one is written from the settings.
    const bool keep = inModem && have.nPdpAddrSize != 0;
    memset(&have, 0, sizeof have);
    if (!keep) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
        ctx.nPdpType = ctx.PdnType = s.nPdpType;
        ctx.nDComp = s.nDComp;
        ctx.nHComp = s.nHComp;
        // An APN that is too long is cut to the array. An address, user name or password with an
        // impossible size is dropped instead, by setting its size to 0.
        ctx.nApnSize = s.nApnSize < sizeof ctx.pApn ? s.nApnSize : sizeof ctx.pApn;
        memcpy(ctx.pApn, s.pApn, ctx.nApnSize);
        ctx.nPdpAddrSize = s.nPdpAddrSize <= 16 ? s.nPdpAddrSize : 0;
        memcpy(ctx.pPdpAddr, s.pPdpAddr, sizeof ctx.pPdpAddr);
        ctx.nApnUserSize = s.nUsernameSize <= 64 ? s.nUsernameSize : 0;
        memcpy(ctx.pApnUser, s.uaUsername, ctx.nApnUserSize);
        ctx.nApnPwdSize = s.nPasswordSize <= 64 ? s.nPasswordSize : 0;
        memcpy(ctx.pApnPwd, s.uaPassword, ctx.nApnPwdSize);
        ctx.nAuthProt = s.nAuthProt;
        CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim));
        // The local copy holds the password and is wiped once the modem has been given it.
        memset(&ctx, 0, sizeof ctx);
    }
    uint8_t apn[99] = {};
    memcpy(apn, s.pApn, s.nApnSize < sizeof apn ? s.nApnSize : sizeof apn);
    // Done whether the modem's context was kept or rewritten, so the data-call service learns the
    // user's APN in both cases.
    zv_datacall_user_apn_save(sim, cid, apn);
}

} // namespace

extern "C" {

int atGprsActRejectToCme(uint8_t esmCause)
{
    // The network's reason, as the 3GPP packet-domain error codes give it.
    struct Row {
        uint8_t cause;
        int cme;
    };
    // Causes outside the table fall to 148: cause 33 gives 133, cause 38 gives 148. Cause 0 is
    // answered before the search.
    static const Row kRows[] = {{27, 533}, {28, 534}, {29, 149}, {30, 535}, {31, 536},
                                {32, 132}, {33, 133}, {34, 134}};
    if (esmCause == 0)
        return kNotAllowed; // no cause known
    for (const Row &r : kRows)
        if (r.cause == esmCause)
            return r.cme;
    return 148; // unspecified packet-domain error
}

void at_addCGEV(const char *text, uint8_t sim)
{
    if (text == nullptr || sim >= 2)
        return;
    const size_t n = strlen(text);
    // Copied before the lock is taken, which keeps the locked part short. If there is no memory,
    // null is stored below, which leaves the slot free and the list well formed.
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr)
        memcpy(copy, text, n + 1);
    cgevLock();
    char **slots = gCgevBuf[sim];
    unsigned i = 0;
    while (i < kCgevSlots && slots[i] != nullptr)
        i++;
    // When full, the oldest text is freed, slots 1..19 move down to 0..18 and the new text goes
    // into 19, so the order is kept.
    if (i == kCgevSlots) {
        free(slots[0]);
        memmove(slots, slots + 1, sizeof(char *) * (kCgevSlots - 1));
        i = kCgevSlots - 1;
    }
    slots[i] = copy;
    cgevUnlock();
}

unsigned at_cgevBuffered(uint8_t sim)
{
    if (sim >= 2)
        return 0;
    unsigned n = 0;
    cgevLock();
    // Counts up to the first null, which is enough because the list has no gaps.
    while (n < kCgevSlots && gCgevBuf[sim][n] != nullptr)
        n++;
    cgevUnlock();
    return n;
}

void at_handleCGEV(const char *text, uint8_t sim)
{
    if (text == nullptr || sim >= 2)
        return;
    switch (gAtSetting.sim[sim].cgerep_mode) {
    case 0:
        return at_addCGEV(text, sim);
    case 1:
    case 2:
        // The writer holds codes back while a command runs or the channel
        // is in data mode, so nothing is lost here.
        return atCmdRespSimUrcText(sim, text);
    default:
        return;
    }
}

void atCmdHandleCGACT(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return cgactSet(cmd);
    case AT_CMD_READ:
        return cgactRead(cmd);
    case AT_CMD_TEST:
        return reply(cmd, "+CGACT: (0,1)");
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCGEREP(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    atSimSetting_t &s = gAtSetting.sim[sim];
    char line[32];
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool ok = cmd->param_count <= 2;
        const uint8_t mode = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 2, &ok));
        const uint8_t bfr = cmd->param_count > 1 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &ok)) : 0;
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Stored before the buffer is emptied: from here on at_handleCGEV sends new codes instead
        // of adding them.
        s.cgerep_mode = mode;
        s.cgerep_bfr = bfr;
        // Mode 0 leaves the buffer as it is, whatever bfr says, so "AT+CGEREP=0,1" delivers
        // nothing.
        if (mode != 0) {
            // Codes buffered while reporting was off: delivered (bfr 1) or dropped.
            cgevLock();
            // Runs from the oldest slot, so codes go out in the order they came. Empty slots pass
            // through harmlessly, as free accepts null, and the lock keeps at_addCGEV out until
            // the list is empty.
            for (char *&slot : gCgevBuf[sim]) {
                if (slot != nullptr && bfr == 1)
                    atCmdRespSimUrcText(sim, slot);
                free(slot);
                slot = nullptr;
            }
            cgevUnlock();
        }
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(line, sizeof line, "+CGEREP: %d,%d", s.cgerep_mode, s.cgerep_bfr);
        return reply(cmd, line);
    case AT_CMD_TEST:
        return reply(cmd, "+CGEREP: (0-2),(0,1)");
    default:
        return atCmdRespOK(cmd->engine);
    }
}

void atCfwGprsInit(void)
{
    // A stored cid of 0 means the context was never defined and is skipped. The restore comes
    // before the registration below, so the run-time records are filled when the first event is
    // handled.
    for (uint8_t sim = 0; sim < 2; sim++)
        for (uint8_t cid = 1; cid <= kCids; cid++)
            if (gAtSetting.g_staAtGprsCidInfo[sim][cid].uCid != 0)
                restoreContext(sim, cid);
    atEventsRegister(EV_CFW_GPRS_CXT_ACTIVE_IND, onCxtActive, EV_CFW_GPRS_CXT_DEACTIVE_IND, onCxtDeactive,
                     EV_CFW_GPRS_SEC_CTX_ACTIVE_IND, onSecCtxActive, EV_CFW_GPRS_DATA_IND, onNothing, EV_CFW_GPRS_NONIP_ACT_IND, onNonIpActive,
                     EV_CFW_GPRS_MOD_IND, onModify, EV_CFW_GPRS_APNCR_IND, onApnRateControl, EV_CFW_GPRS_APPSN_IND, onAppSn,
                     EV_CFW_BSIC_PCI_STATUS_IND, onBsicPci, 0);
}

} // extern "C"

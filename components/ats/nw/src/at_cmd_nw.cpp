// Registration and operator commands: +COPS, +CREG, +CSQ, +CESQ, +COPN and
// the SIM's flight-mode flag. Handlers run on "ZV_ATC"; modem answers run on
// "ZUTIHandle" and the response timers on "ZV_ATC", and each finishes the
// command through the engine.
//
// A +COPS set keeps its settings (mode, format, access technology) only once
// the modem accepted the request, and every wait for a modem answer is
// bounded by the command's response timer, so the command always ends.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'N', 'W')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "app_start.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "osi_api.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_nw.h"

// Each log line carries the caller's address and the source line number, so the message text need
// not say where it came from.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
// The flight-mode value that the latest atSetFlightModeFlag replaced. It is one variable for both
// SIMs, so a change on one SIM overwrites what the other left here.
uint8_t zv_dev_last_cfun = 1;
uint8_t zorv_creg_mode = ZORV_REG_CS_PS;
}

namespace {

// +CME numbers of this group.
constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kNoSim = 10;
constexpr int kSimWrong = 15;
constexpr int kSearchAborted = 31;
constexpr int kRadioOff = 49;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr int kSearchModemError = 900;
constexpr int kNoAnswer = 915;

constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kRegDenied = 3;
constexpr uint32_t kEvAttachRsp = 852;
// Arrives on the same callback as the operator list, since the abort is sent with the search's own
// transaction number. copsGetAvailRsp tells the two apart by this event id.
constexpr uint32_t kEvAbortListRsp = 507;
constexpr uint32_t kCfwErrSearchRefused = 0x10080101u;
constexpr uint32_t kCfwEndOfTable = 0x10000004u;
constexpr uint32_t kEvContextDeactivated = 858;
// After the search was aborted, the abort's own answer is awaited this long.
constexpr uint32_t kAbortAnswerMs = 10000;
// Entries of one operator list: more are not shown.
constexpr uint32_t kMaxListedOperators = 32;
// Longest operator name handled, without the terminator. Buffers handed to modemName must hold
// kNameMax + 1 characters.
constexpr size_t kNameMax = 32;

CFW_SIM_ID simOf(atCommand_t *cmd)
{
    // A negative answer falls back to SIM 0, because the result is used directly as an index into
    // gAtSetting.sim.
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return CFW_SIM_ID(sim < 0 ? 0 : sim);
}

void ok(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }
void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void info(atCommand_t *cmd, const char *text) { atCmdRespInfoText(cmd->engine, text); }
// A command's one line of information, then its OK.
void infoOk(atCommand_t *cmd, const char *text)
{
    info(cmd, text);
    ok(cmd);
}

// Compares the whole bitmap, so the protocol stack's bit alone is not enough: until the final
// value is set, reads answer from the stored settings and leave the modem alone.
bool startupDone() { return zorv_init_done == ZORV_INIT_DONE_VALUE; }

// A name kept in the modem's memory, bounded to the fields it fills.
void modemName(char *out, const uint8_t *name)
{
    // A name that fills its field has no terminator, so the scan stops at 32 characters as well as
    // at a zero. A null name gives an empty string, which copsRead takes as "no name found".
    size_t n = 0;
    if (name != nullptr) {
        while (n < kNameMax && name[n] != 0)
            n++;
        memcpy(out, name, n);
    }
    out[n] = 0;
}

// State of one +COPS set or search, carried from one modem answer to the next. It starts zeroed,
// hangs on cmd->async_ctx and is released through async_ctx_destroy, so the steps below do not
// free it themselves. Callbacks check that it is still there before they go on.
struct CopsCtx {
    // True for mode 4 until the first refused registration; clearing it then limits the fallback
    // to automatic selection to one attempt.
    bool try_auto_at_fail;
    uint8_t mode;
    uint8_t format;
    // Place in the modem's operator table where the name last matched. The next candidate is
    // searched from index + 1.
    uint32_t index;
    uint8_t AcT;
    char oper[kNameMax + 1];
    uint8_t operator_id[6];
    // What follows the radio-off answer. It must be set before copsSetRatAndComm runs, which
    // registers it as the callback for that answer.
    osiEventCallback_t setcomm_cb;
    // Settings kept once the modem accepted the request.
    bool store_format;
    uint8_t store_format_value;
    // The mode the host asked for, kept apart from `mode` because the automatic fallback changes
    // that one to 0. After +COPS=4 fell back, 4 is still what gets stored.
    uint8_t store_mode;
    uint16_t uti; // the transaction now awaited (0: none)
    bool timer_armed;
};

// Answers of the AT side's requests run on "ZUTIHandle", whichever thread
// asked.
uint16_t requestUti(osiEventCallback_t cb, atCommand_t *cmd, bool autoRemove)
{
    // The command travels as the callback's context. With autoRemove the transaction ends with its
    // first answer, so those callbacks just zero `uti`; without it the transaction stays open
    // until releasePending, as the attach step needs because it skips events with other ids.
    return cfwRequestUTIEx(cb, cmd, atEngineGetThreadId(), autoRemove);
}

CopsCtx *copsOf(atCommand_t *cmd) { return static_cast<CopsCtx *>(cmd->async_ctx); }

void copsTimeout(atCommand_t *cmd);

// Every wait of a +COPS set shares one response time: the first wait arms it.
bool armTimer(atCommand_t *cmd, zorv_at_timeout_cb_t cb)
{
    // Later calls leave the running timer alone, so the 180 s cover the whole chain of radio off,
    // attach and registration attempts. If the attach answer takes 100 s, 80 s remain for the
    // registration and for every further candidate.
    CopsCtx *c = copsOf(cmd);
    if (c != nullptr && c->timer_armed)
        return true;
    if (!zorv_at_set_timeout_cb(cmd->engine, AT_COPS_RSP_TIMEOUT_MS, cb))
        return false;
    if (c != nullptr)
        c->timer_armed = true;
    return true;
}

void releasePending(CopsCtx *c)
{
    // Zeroing `uti` after the release makes a second call harmless, so error paths may come here
    // whether or not something is pending.
    if (c != nullptr && c->uti != 0) {
        cfwReleaseUTI(c->uti);
        c->uti = 0;
    }
}

void copsFail(atCommand_t *cmd, int code)
{
    // The transaction is given up before the error ends the command; otherwise a late modem answer
    // would call back with a command that is already finished. Callbacks that have zeroed `uti`
    // answer through cme directly.
    releasePending(copsOf(cmd));
    cme(cmd, code);
}

void copsStoreAndOk(atCommand_t *cmd)
{
    // Last step of a successful set or deregistration, and the place where the requested settings
    // reach gAtSetting. A command that failed earlier therefore leaves the stored mode, format and
    // access technology as they were.
    CopsCtx *c = copsOf(cmd);
    atSimSetting_t &s = gAtSetting.sim[simOf(cmd)];
    if (c != nullptr) {
        if (c->store_format)
            s.cops_format = c->store_format_value;
        if (c->store_mode != 3)
            s.cops_mode = c->store_mode;
        // Holds 255 when the host gave no access technology or when the automatic fallback was
        // used; copsRead later overwrites it with the technology in use.
        s.cops_act = c->AcT;
        c->uti = 0;
    }
    // The modem already took the selection; a choice the next start will
    // not find is still not answered OK.
    if (!atCfgAutoSave())
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void copsSetRegRsp(void *ctx, const osiEvent_t *event);

void copsRegister(atCommand_t *cmd)
{
    CopsCtx *c = copsOf(cmd);
    // The transaction must exist before the request is sent, because its number goes along with
    // it. Both failure paths below leave through copsFail, which hands it back.
    c->uti = requestUti(copsSetRegRsp, cmd, true);
    if (!armTimer(cmd, copsTimeout))
        return copsFail(cmd, kExecFailed);
    if (CFW_NwSetRegistration(c->operator_id, c->mode, c->AcT, c->uti, simOf(cmd)) != 0)
        copsFail(cmd, kBadParam);
}

void copsSetAttachRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    // The transaction was opened without autoRemove, so events other than the attach answer are
    // skipped and the wait goes on.
    if (event->id != kEvAttachRsp || copsOf(cmd) == nullptr)
        return;
    releasePending(copsOf(cmd));
    copsRegister(cmd);
}

void copsAttachThenRegister(atCommand_t *cmd)
{
    // Starting from 1 means that, if the query leaves the value untouched, the code goes straight
    // to registration. States 0, 2 and 3 make it attach first and register from copsSetAttachRsp.
    uint8_t state = 1;
    CFW_NwGetAllDetach(&state, simOf(cmd));
    if (state != 0 && state != 2 && state != 3)
        return copsRegister(cmd);
    CopsCtx *c = copsOf(cmd);
    c->uti = requestUti(copsSetAttachRsp, cmd, false);
    if (!armTimer(cmd, copsTimeout))
        return copsFail(cmd, kExecFailed);
    if (CFW_AttachCSAndPS(c->uti, simOf(cmd)) != 0)
        copsFail(cmd, kBadParam);
}

void copsSetCommRspSpecRat(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (copsOf(cmd) == nullptr)
        return;
    // The answer already ended this transaction, so it is marked as gone before anything can fail
    // or a new one is requested.
    copsOf(cmd)->uti = 0;
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return cme(cmd, kExecFailed);
    copsAttachThenRegister(cmd);
}

// The RAT step: 1 done (go on), 0 waiting for the radio-off answer, -1
// failed (answered).
int copsSetRatAndComm(atCommand_t *cmd, uint8_t nRat)
{
    const CFW_SIM_ID sim = simOf(cmd);
    // Nothing to switch when the radio technology is already the wanted one: the caller continues
    // at once and the radio stays on.
    if (CFW_NWGetRat(sim) == nRat)
        return 1;
    if (CFW_NWSetRat(nRat, sim) != 0) {
        copsFail(cmd, kExecFailed);
        return -1;
    }
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, sim) != 0) {
        copsFail(cmd, kExecFailed);
        return -1;
    }
    // With the radio already off there is no radio-off answer to wait for, so the new technology
    // counts as set.
    if (mode == CFW_DISABLE_COMM)
        return 1;
    CopsCtx *c = copsOf(cmd);
    c->uti = requestUti(c->setcomm_cb, cmd, true);
    // Besides storing 0, this clears the SIM's recorded registration refusal, turns a stored +COPS
    // mode 2 into 0 and counts as a functionality request, which a multi-step radio restart on
    // this SIM will notice.
    atSetFlightModeFlag(0, uint8_t(sim));
    // The order in the condition matters: if the timer cannot be armed, the radio-off request is
    // not sent, so no wait goes unbounded.
    if (!armTimer(cmd, copsTimeout) || CFW_SetComm(CFW_DISABLE_COMM, nRat == 2 ? 3 : 0, c->uti, sim) != 0) {
        copsFail(cmd, kExecFailed);
        return -1;
    }
    return 0;
}

void copsSetCommRspAutoRat(void *ctx, const osiEvent_t *event);

void copsAutoRegister(atCommand_t *cmd)
{
    CopsCtx *c = copsOf(cmd);
    // Turns the failed manual request into an automatic one: no operator, mode 0, any technology.
    // Since `mode` is no longer 1 and try_auto_at_fail is cleared, a further refusal in
    // copsSetRegRsp ends the command with the modem's error.
    memset(c->operator_id, 0, sizeof c->operator_id);
    c->mode = 0;
    c->AcT = 255;
    // The fallback was asked for as mode 4: store_mode keeps that.
    copsRegister(cmd);
}

void copsSetCommRspAutoRat(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (copsOf(cmd) == nullptr)
        return;
    copsOf(cmd)->uti = 0;
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return cme(cmd, kExecFailed);
    copsAutoRegister(cmd);
}

void copsSetRegRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    // Decides what a registration answer leads to: success stores the settings, a refused mode 4
    // falls back to automatic once, a refused mode 1 given by name tries the next operator of that
    // name, and anything else ends with the modem's error.
    CopsCtx *c = copsOf(cmd);
    if (c == nullptr)
        return;
    c->uti = 0;
    if (CFW_EVENT_TYPE(event->param3) == 0) {
        // On success param1 is memory that came with the answer and has to be released; on failure
        // the same field is the error code used at the end.
        if (event->param1 != 0)
            atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
        return copsStoreAndOk(cmd);
    }
    if (c->try_auto_at_fail) {
        c->try_auto_at_fail = false;
        c->setcomm_cb = copsSetCommRspAutoRat;
        // A result of 0 means copsSetCommRspAutoRat will go on after the radio-off answer, and -1
        // means the error was already sent, so only 1 continues here.
        const int r = copsSetRatAndComm(cmd, 0);
        if (r == 1)
            copsAutoRegister(cmd);
        return;
    }
    // One name can belong to several operator numbers. If the refused one was found at index 12,
    // the search resumes at 13; each hit starts another registration under the same timer, and
    // running out of matches answers 53. A numeric operator has no alternatives, so it skips this.
    if (c->mode == 1 && c->format != 2) {
        uint32_t index = c->index + 1;
        uint8_t id[6] = {};
        if (CFW_CfgNwGetOperatorIdWithIndex(id, reinterpret_cast<uint8_t *>(c->oper), c->format, &index) == 0) {
            c->index = index;
            memcpy(c->operator_id, id, 6);
            return copsRegister(cmd);
        }
        return cme(cmd, kBadParam);
    }
    cme(cmd, atCfwToCmeError(event->param1));
}

void copsTimeout(atCommand_t *cmd)
{
    ZV_LOG("cops: no answer");
    copsFail(cmd, kNoAnswer);
}

void copsDeregRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (copsOf(cmd) == nullptr)
        return;
    copsOf(cmd)->uti = 0;
    // Read before copsStoreAndOk ends the command, because `cmd` must not be used after that. The
    // notifications below work from this copy.
    const uint8_t sim = uint8_t(simOf(cmd));
    if (event->param1 != 0)
        return cme(cmd, atCfwToCmeError(event->param1));
    copsStoreAndOk(cmd);
    // The host has its answer; now the open API and the AT side's own state are told that voice,
    // data and the packet status went to unregistered, using status 0.
    zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, sim, 0, 0);
    zv_nw_send_event(ZV_NW_EVENT_DATA_REG, sim, 0, 0);
    for (uint8_t type = 0; type < 3; type++)
        zorv_deal_nw_gprs_status_ind(type, event);
    zorv_deal_ratchg_ind(0, CFW_NWGetStackRat(CFW_SIM_ID(sim)), 0, sim);
}

void copsDeregister(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    uint8_t state = 0;
    CFW_NwGetAllDetach(&state, sim);
    // Already detached: there is no request to make, so mode 2 is stored and answered at once.
    if (state == 0)
        return copsStoreAndOk(cmd);
    CopsCtx *c = copsOf(cmd);
    c->uti = requestUti(copsDeregRsp, cmd, true);
    if (!armTimer(cmd, copsTimeout))
        return copsFail(cmd, kExecFailed);
    if (CFW_DetachCSAndPS(c->uti, sim) != 0)
        return copsFail(cmd, kBadParam);
    osiThread_t *net = netGetTaskID();
    // Once the detach is accepted, the network thread is told that contexts 1 to 7 are gone,
    // without waiting for the detach answer. `cmd` is left alone from here on, as copsDeregRsp may
    // finish it on the other thread meanwhile.
    for (uint32_t cid = 1; net != nullptr && cid <= 7; cid++) {
        const osiEvent_t ev = {kEvContextDeactivated, cid, 0, uint32_t(sim)};
        osiEventSend(net, &ev);
    }
}

bool allDigits(const char *s)
{
    // An empty string counts as all digits. copsSet relies on its separate checks to refuse a
    // missing operator in modes 1 and 4.
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

void copsSet(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    if (zv_model_feature_ctx.dsim_feature == DSIM_DSDS && CFW_CfgGetPocEnable() != 0)
        return cme(cmd, kNotSupported);
    // The parsers share this flag and it is checked once after the last of them, so one bad
    // parameter refuses the whole command before anything changes.
    bool paramok = true;
    if (cmd->param_count > 4)
        return cme(cmd, kBadParam);
    const uint8_t mode = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 4, &paramok));
    const uint8_t format =
        uint8_t(cmd->param_count > 1 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 2, &paramok) : 0);
    const char *oper = cmd->param_count > 2 ? zorv_atParamDefStr(cmd->params[2], "", &paramok) : "";
    // 255 stands for "not given". The range lets other values through, but apart from mode 4 the
    // later choice accepts just 0, 7 and 255.
    const uint8_t act =
        uint8_t(cmd->param_count > 3 ? zorv_atParamDefUintInRange(cmd->params[3], 255, 0, 10, &paramok) : 255);
    if (!paramok || act == 9)
        return cme(cmd, kBadParam);
    // Mode 3 changes nothing but the stored format, so it works without a usable SIM.
    if (mode != 3) {
        const CFW_SIM_STATUS st = CFW_GetSimStatus(sim);
        if (st == CFW_SIM_ABSENT)
            return cme(cmd, kNoSim);
        if (st == CFW_SIM_ABNORMAL)
            return cme(cmd, kSimWrong);
    }
    // The operator must suit its format: digits for format 2, and not purely digits for the name
    // formats. Mode 0 skips this, since it takes no operator.
    if (mode == 3 || mode != 0) {
        if (format == 2 && !allDigits(oper))
            return cme(cmd, kBadParam);
        if (format != 2 && oper[0] != 0 && allDigits(oper))
            return cme(cmd, kBadParam);
    }
    // +COPS=0,2 passes, while +COPS=0,2 followed by an operator and +COPS=2,0 both answer 53.
    if (((mode == 0 || mode == 3) && cmd->param_count > 2) || (mode == 2 && cmd->param_count != 1))
        return cme(cmd, kBadParam);
    // Guards the strcpy below: 32 characters and the terminator exactly fill `oper`.
    if (strlen(oper) > kNameMax)
        return cme(cmd, kBadParam);

    auto *c = static_cast<CopsCtx *>(calloc(1, sizeof(CopsCtx)));
    if (c == nullptr)
        return cme(cmd, kExecFailed);
    // From here the command owns the context, so the error returns below need not free it.
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    c->try_auto_at_fail = mode == 4;
    c->mode = mode;
    c->store_mode = mode;
    // The name format matters for mode 1, where it drives the search for further candidates. Mode
    // 4 carries 255 because its fallback is automatic selection.
    c->format = mode == 1 ? format : 255;
    c->AcT = act;
    strcpy(c->oper, oper);
    // A format that was left out is parsed as 0 but must not overwrite the stored one, hence the
    // separate flag.
    c->store_format = cmd->param_count > 1;
    c->store_format_value = format;
    if (mode == 1 || mode == 4) {
        if (oper[0] == 0)
            return cme(cmd, kBadParam);
        if (format != 2) {
            uint32_t index = 0;
            if (CFW_CfgNwGetOperatorIdWithIndex(c->operator_id, reinterpret_cast<uint8_t *>(c->oper), format,
                                                &index) != 0)
                return cme(cmd, kBadParam);
            c->index = index;
        } else {
            // The digits are stored one per octet and a five-digit number is padded with 0x0F:
            // "00101" becomes 0, 0, 1, 0, 1, 15. PrintOperID stops at that filler when it turns
            // them back into text.
            const size_t n = strlen(oper);
            if (n != 5 && n != 6)
                return cme(cmd, kBadParam);
            for (size_t i = 0; i < 6; i++)
                c->operator_id[i] = i < n ? uint8_t(oper[i] - '0') : 0x0F;
        }
    }
    if (mode == 3) {
        // Only the format: nothing is asked of the modem.
        if (c->store_format)
            gAtSetting.sim[sim].cops_format = format;
        if (!atCfgAutoSave())
            return cme(cmd, kExecFailed);
        return ok(cmd);
    }
    if (mode == 2)
        return copsDeregister(cmd);

    CFW_COMM_MODE fun = CFW_DISABLE_COMM;
    if (CFW_GetComm(&fun, sim) != 0)
        return cme(cmd, kExecFailed);
    // Registration needs full functionality. The check comes after modes 2 and 3 have branched
    // off, so those two work with the radio off.
    if (fun != CFW_ENABLE_COMM)
        return cme(cmd, kRadioOff);
    // Translates the command's access technology into the modem's value: not given becomes 0, 0
    // becomes 2 and 7 becomes 4. In mode 4 another value leaves -1, which skips the switch and
    // keeps the current technology; the other modes refuse it.
    int rat = -1;
    if (act == 255)
        rat = 0;
    else if (act == 0)
        rat = 2;
    else if (act == 7)
        rat = 4;
    else if (mode != 4)
        return cme(cmd, kBadParam);
    c->setcomm_cb = copsSetCommRspSpecRat;
    if (rat >= 0) {
        const int r = copsSetRatAndComm(cmd, uint8_t(rat));
        if (r != 1)
            return; // answered, or waiting for the radio-off answer
    }
    copsAttachThenRegister(cmd);
}

void copsRead(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    atSimSetting_t &s = gAtSetting.sim[sim];
    char text[128];
    if (!startupDone()) {
        snprintf(text, sizeof text, "+COPS: %d", s.cops_mode);
        return infoOk(cmd, text);
    }
    CFW_NW_STATUS_INFO st = {};
    uint8_t state = 0;
    if (zorv_get_nw_status(uint8_t(sim), &st, &state, ZORV_REG_CS_PS) != 0)
        return cme(cmd, kNotAllowed);
    // In these states no operator is shown, so the answer is the stored mode alone.
    if (state == 0 || state == 2 || state == 3 || state == 4) {
        snprintf(text, sizeof text, "+COPS: %d", s.cops_mode);
        return infoOk(cmd, text);
    }
    uint8_t id[6] = {}, mode = 0;
    if (CFW_NwGetCurrentOperator(id, &mode, sim) != 0)
        return cme(cmd, kExecFailed);
    char name[kNameMax + 8] = {};
    // A local copy: when no name can be found the answer switches to the numeric format, but the
    // host's chosen format stays stored.
    uint8_t format = s.cops_format;
    if (format == 0 || format == 1) {
        // The name the network sent comes first, then the built-in table, then the modem's own
        // table. The returned string is allocated and must be freed after copying.
        char *nw = zorv_nw_get_nwk_opername(uint8_t(sim), format);
        zv_plmn_info_t row;
        uint8_t *mLong = nullptr, *mShort = nullptr;
        if (nw != nullptr) {
            snprintf(name, sizeof name, "%.32s", nw);
            free(nw);
        } else if (zorv_nw_plmn_format_convert(id, ZORV_FORMAT_NUMERIC, &row) == 0) {
            snprintf(name, sizeof name, "%.32s", format == 0 ? row.long_name : row.short_name);
        } else if (CFW_CfgNwGetOperatorName(id, &mLong, &mShort) == 0 &&
                   (format == 0 ? mLong : mShort) != nullptr) {
            modemName(name, format == 0 ? mLong : mShort);
        }
        if (name[0] == 0)
            format = 2;
    }
    if (format == 2)
        PrintOperID(name, id);
    const uint8_t act = Mapping_Creg_From_PsType(CFW_NWGetStackRat(sim));
    s.cops_act = act;
    // The mode shown here is the one the modem reported with the current operator, not the stored
    // setting used in the short answers above.
    snprintf(text, sizeof text, "+COPS: %d,%d,\"%s\",%d", mode, format, name, act);
    infoOk(cmd, text);
}

void copsAbortRsp(atCommand_t *cmd)
{
    ZV_LOG("cops: abort not answered");
    copsFail(cmd, kSearchAborted);
}

void copsGetAvailRspTimeOut(atCommand_t *cmd)
{
    CopsCtx *c = copsOf(cmd);
    // The search's own transaction number is reused and kept open, so that the abort's answer
    // reaches copsGetAvailRsp, which ends the command with 31. If that answer fails to come,
    // copsAbortRsp gives the same result.
    const uint32_t rc = CFW_NwAbortListOperators(c->uti, simOf(cmd));
    if (rc != 0)
        return copsFail(cmd, atCfwToCmeError(rc));
    // The abort's answer ends the command; should it never come, this does.
    if (!zorv_at_set_timeout_cb(cmd->engine, kAbortAnswerMs, copsAbortRsp))
        copsFail(cmd, kSearchAborted);
}

// One entry of the operator list.
void appendOperator(char *out, size_t size, size_t &used, const uint8_t *rec)
{
    // A record starts with six operator digits, followed by the status and the radio technology. A
    // technology of 8 is shown as 9, as in Mapping_Creg_From_PsType.
    const uint8_t *id = rec;
    const uint8_t status = rec[6];
    const uint8_t rat = rec[7] == 8 ? 9 : rec[7];
    char digits[8];
    PrintOperID(digits, id);
    char longName[kNameMax + 1] = {}, shortName[kNameMax + 1] = {};
    zv_plmn_info_t row;
    uint8_t idCopy[6];
    memcpy(idCopy, id, 6);
    uint8_t *mLong = nullptr, *mShort = nullptr;
    if (zorv_nw_plmn_format_convert(idCopy, ZORV_FORMAT_NUMERIC, &row) == 0) {
        snprintf(longName, sizeof longName, "%s", row.long_name);
        snprintf(shortName, sizeof shortName, "%s", row.short_name);
    } else if (CFW_CfgNwGetOperatorName(idCopy, &mLong, &mShort) == 0) {
        modemName(longName, mLong);
        modemName(shortName, mShort);
    } else {
        // With no name in either table, the digits stand in for both names, so the entry keeps its
        // five fields.
        strcpy(longName, digits);
        strcpy(shortName, digits);
    }
    // The "+COPS: " header is 7 characters long, so `used` is above 7 only after a first entry,
    // which is when a comma is needed.
    const int n = snprintf(out + used, size - used, "%s(%d,\"%s\",\"%s\",\"%s\",%d)", used > 7 ? "," : "", status,
                           longName, shortName, digits, rat);
    // An entry that does not fit leaves `used` where it was, so the next write overwrites the
    // cut-off text and the list stays well formed.
    if (n > 0 && size_t(n) < size - used)
        used += size_t(n);
}

void copsGetAvailRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    CopsCtx *c = copsOf(cmd);
    if (c == nullptr)
        return;
    c->uti = 0;
    if (event->id == kEvAbortListRsp)
        return cme(cmd, kSearchAborted);
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return cme(cmd, event->param1 == kCfwErrSearchRefused ? kSearchModemError : kNotAllowed);
    const auto *list = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    // The release is deferred because the records are still read below. Scheduling it before the
    // checks covers the early error returns too.
    if (list != nullptr)
        atMemFreeLater(const_cast<uint8_t *>(list));
    // The count and the entry size are the ones the payload was copied with.
    uint32_t count = event->param2 & 0xFFFF;
    // The upper half of param2 selects the record size: 0x00010003 means three records of 10
    // octets, 0x00000003 three of 8. Both layouts share the first 8 octets, which are the ones
    // read.
    const size_t stride = (event->param2 >> 16) != 0 ? 10 : 8;
    if (count == 0 || list == nullptr)
        return cme(cmd, kNotAllowed);
    if (count > kMaxListedOperators)
        count = kMaxListedOperators;
    // An entry takes at most 89 characters with two 32-character names, so 120 leaves room. The
    // extra 32 hold the 7-character header, the 13-character tail and the terminator: three
    // entries give 392 octets.
    const size_t size = count * 120 + 32;
    auto *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return cme(cmd, kExecFailed);
    size_t used = size_t(snprintf(out, size, "+COPS: "));
    for (uint32_t i = 0; i < count; i++)
        appendOperator(out, size, used, list + i * stride);
    snprintf(out + used, size - used, ",,(0-4),(0-2)");
    info(cmd, out);
    free(out);
    ok(cmd);
}

void copsTest(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    CFW_NW_STATUS_INFO st = {};
    CFW_COMM_MODE fun = CFW_DISABLE_COMM;
    // A search needs the radio, so it is refused with 3 while functionality is off or cannot be
    // read.
    if (CFW_NwGetStatus(&st, sim) != 0 || CFW_GetComm(&fun, sim) != 0 || fun == CFW_DISABLE_COMM)
        return cme(cmd, kNotAllowed);
    auto *c = static_cast<CopsCtx *>(calloc(1, sizeof(CopsCtx)));
    if (c == nullptr)
        return cme(cmd, kExecFailed);
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    c->uti = requestUti(copsGetAvailRsp, cmd, true);
    // Unlike a set, a search that takes too long is first aborted in the modem, hence its own
    // timeout callback instead of copsTimeout.
    if (!zorv_at_set_timeout_cb(cmd->engine, AT_COPS_RSP_TIMEOUT_MS, copsGetAvailRspTimeOut))
        return copsFail(cmd, kExecFailed);
    if (CFW_NwGetAvailableOperators(c->uti, sim) != 0)
        copsFail(cmd, kBadParam);
}

// ---- +CREG ----

// A refused registration the network family recorded shows as denied (3)
// while the SIM's "cxreg/mode" setting asks for it.
uint8_t withRejectStatus(uint8_t sim, uint8_t stat)
{
    // Just a recorded 3 replaces the state; a failed lookup or another value leaves what the modem
    // reported.
    uint8_t reject = 0;
    if (zv_nw_get_cxreg_reject_status(sim, &reject) == 0 && reject == kRegDenied)
        return kRegDenied;
    return stat;
}

void cregRead(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    const uint8_t n = gAtSetting.sim[sim].creg;
    char text[96];
    if (!startupDone()) {
        snprintf(text, sizeof text, "+CREG: %d,%d", n, 0);
        return infoOk(cmd, text);
    }
    CFW_NW_STATUS_INFO st = {};
    uint8_t stat = 0;
    zorv_get_nw_status(uint8_t(sim), &st, &stat, zorv_creg_mode);
    stat = withRejectStatus(uint8_t(sim), stat);
    // Area and cell are added only when the host chose mode 2 and the query is allowed; otherwise
    // the short form is sent even in mode 2.
    if (n == 2 && zorv_nw_info_allow_query(uint8_t(sim), false, zorv_creg_mode)) {
        // An LTE cell identity spans four octets, the first printed without a leading zero: 01 23
        // 45 67 shows as "1234567". Other technologies use two octets.
        if (CFW_NWGetStackRat(sim) == kStackRatLte)
            snprintf(text, sizeof text, "+CREG: %d,%d,\"%02X%02X\",\"%X%02X%02X%02X\",%d", n, stat, st.nAreaCode[3],
                     st.nAreaCode[4], st.nCellId[0], st.nCellId[1], st.nCellId[2], st.nCellId[3], 7);
        else
            snprintf(text, sizeof text, "+CREG: %d,%d,\"%02X%02X\",\"%02X%02X\",%d", n, stat, st.nAreaCode[3],
                     st.nAreaCode[4], st.nCellId[0], st.nCellId[1],
                     Mapping_Creg_From_PsType(CFW_NWGetStackRat(sim)));
    } else {
        snprintf(text, sizeof text, "+CREG: %d,%d", n, stat);
    }
    infoOk(cmd, text);
}

// ---- signal ----

int csqFromDbm(int dbm)
{
    // 0 dBm means no measurement and gives 99. From -113 to -51 each 2 dB is one step, so -85
    // gives (113 - 85) / 2 = 14; weaker signals give 0 and stronger ones 31.
    if (dbm == 0)
        return 99;
    if (dbm < -113)
        return 0;
    if (dbm <= -51)
        return (dbm + 113) / 2;
    return 31;
}

int csqFromLevel(int v)
{
    // The same scale for a level given as a positive magnitude, where a larger number is a weaker
    // signal: 85 gives 31 - 34 / 2 = 14, matching -85 dBm above.
    if (v == 0)
        return 99;
    if (v >= 114)
        return 0;
    if (v >= 51)
        return 31 - (v - 51) / 2;
    return 31;
}

void csqExe(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    int rssi = 99, ber = 99;
    CFW_NW_STATUS_INFO cs = {}, ps = {};
    CFW_COMM_MODE fun = CFW_ENABLE_COMM;
    const uint32_t csRet = CFW_NwGetStatus(&cs, sim);
    const uint32_t psRet = CFW_GprsGetstatus(&ps, sim);
    const uint32_t funRet = CFW_GetComm(&fun, sim);
    char text[32];
    const bool radioOff = funRet == 0 && fun == CFW_DISABLE_COMM;
    // While the radio is off but a status is still nonzero, that status is left over, so measuring
    // is skipped and the answer is 99,99.
    if (!(radioOff && ((csRet == 0 && cs.nStatus != 0) || (psRet == 0 && ps.nStatus != 0)))) {
        if (CFW_NWGetStackRat(sim) == kStackRatLte) {
            if (CFW_GprsGetstatus(&ps, sim) != 0)
                return cme(cmd, kExecFailed);
            // Without packet registration the values stay 99, and the command still answers OK.
            if (ps.nStatus != 0) {
                CFW_NW_QUAL_INFO q = {};
                if (CFW_NwGetQualReport(&q, sim) != 0)
                    return cme(cmd, kExecFailed);
                rssi = csqFromDbm(q.nRssidBm);
            }
        } else {
            if (CFW_NwGetStatus(&cs, sim) != 0)
                return cme(cmd, kExecFailed);
            if (cs.nStatus != 0) {
                uint8_t level = 0, b = 99;
                if (CFW_NwGetSignalQuality(&level, &b, sim) != 0)
                    return cme(cmd, kExecFailed);
                rssi = csqFromLevel(level);
                ber = b;
            }
        }
    }
    snprintf(text, sizeof text, "+CSQ: %d,%d", rssi, ber);
    infoOk(cmd, text);
}

void cesqExe(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    // These are the "not known" values. Each technology fills in just its own pair, and with the
    // radio off all four go out unchanged.
    int rxlev = 99, ber = 99, rsrq = 255, rsrp = 255;
    CFW_COMM_MODE fun = CFW_DISABLE_COMM;
    if (CFW_GetComm(&fun, sim) == 0 && fun != CFW_DISABLE_COMM) {
        CFW_NW_QUAL_INFO q = {};
        if (CFW_NwGetQualReport(&q, sim) != 0)
            return cme(cmd, kExecFailed);
        if (CFW_NWGetStackRat(sim) == kStackRatLte) {
            // Out-of-range reports are clamped to the range that +CESQ=? announces: an RSRP index
            // of 120 becomes 97, and -3 becomes 0.
            rsrp = q.iRsrp < 0 ? 0 : q.iRsrp > 97 ? 97 : q.iRsrp;
            rsrq = q.iRsrq < 0 ? 0 : q.iRsrq > 34 ? 34 : q.iRsrq;
        } else {
            uint8_t v = 0, b = 99;
            if (CFW_NwGetSignalQuality(&v, &b, sim) != 0)
                return cme(cmd, kExecFailed);
            // The level is a positive magnitude, so it is turned round: 80 gives 111 - 80 = 31,
            // 111 and above give 0, and below 48 gives the top value 63.
            rxlev = v >= 111 ? 0 : v >= 48 ? 111 - v : 63;
            ber = b;
        }
    }
    char text[48];
    snprintf(text, sizeof text, "+CESQ: %d,%d,255,255,%d,%d", rxlev, ber, rsrq, rsrp);
    infoOk(cmd, text);
}

// Per SIM, how often a level was set (see atFlightModeRequests).
std::atomic<uint32_t> gFlightModeRequests[AT_CFG_SIM_COUNT];

} // namespace

extern "C" {

void atSetFlightModeFlag(uint8_t flag, uint8_t nSimID)
{
    if (nSimID >= AT_CFG_SIM_COUNT)
        return;
    // Counted even when the flag does not change, and atomically because callers run on different
    // threads.
    gFlightModeRequests[nSimID].fetch_add(1);
    atSimSetting_t &s = gAtSetting.sim[nSimID];
    // Must come before the new flag is stored, or the previous value would be lost.
    zv_dev_last_cfun = s.flight_mode;
    // Going off the air ends what the last registration attempt was told.
    if (flag == 0)
        zv_nw_set_cxreg_reject_status(nSimID, 0);
    s.flight_mode = flag;
    // A stored deregistration does not outlast a functionality change: mode 2 goes back to
    // automatic, whichever flag is set.
    if (s.cops_mode == 2)
        s.cops_mode = 0;
}

uint8_t atGetFlightModeFlag(uint8_t nSimID)
{
    return nSimID < AT_CFG_SIM_COUNT ? gAtSetting.sim[nSimID].flight_mode : 0;
}

uint32_t atFlightModeRequests(uint8_t nSimID)
{
    // The counter may wrap, so callers should compare it for being different rather than larger.
    // An unknown SIM gives 0.
    return nSimID < AT_CFG_SIM_COUNT ? gFlightModeRequests[nSimID].load() : 0;
}

int PrintOperID(char *s, const uint8_t *oper_id)
{
    // Stops at the first octet above 9, so the 0x0F filler of a five-digit number ends the text
    // and 5 is returned. The buffer needs 7 characters for six digits and the terminator.
    int n = 0;
    while (n < 6 && oper_id[n] <= 9) {
        s[n] = char('0' + oper_id[n]);
        n++;
    }
    s[n] = 0;
    return n;
}

uint8_t Mapping_Creg_From_PsType(uint8_t pstype)
{
    // Several stack values share one reported technology: 4, 5 and 6 give 7, and 8 gives 9. Values
    // not listed are reported as 0.
    switch (pstype) {
    case 4:
    case 5:
    case 6:
        return 7;
    case 8:
        return 9;
    default:
        return 0;
    }
}

void atCmdHandleCOPS(atCommand_t *cmd)
{
    // A set or a test may return with the command still open; a modem answer or the response timer
    // then finishes it. A read is answered before it returns.
    switch (cmd->type) {
    case AT_CMD_SET:
        return copsSet(cmd);
    case AT_CMD_READ:
        return copsRead(cmd);
    case AT_CMD_TEST:
        return copsTest(cmd);
    default:
        return cme(cmd, kNotAllowed);
    }
}

void atCmdHandleCREG(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool paramok = true;
        const uint8_t n = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 2, &paramok));
        if (!paramok || cmd->param_count != 1)
            return cme(cmd, kBadParam);
        const CFW_SIM_ID sim = simOf(cmd);
        // Kept only once the modem took it, so the setting never says more
        // than the modem reports.
        if (CFW_CfgSetNwStatus(n, sim) != 0)
            return cme(cmd, kExecFailed);
        gAtSetting.sim[sim].creg = n;
        atNwReportCreg(0xFF); // forget what was shown: the next change is reported
        return ok(cmd);
    }
    case AT_CMD_TEST:
        return infoOk(cmd, "+CREG: (0-2)");
    case AT_CMD_READ:
        return cregRead(cmd);
    case AT_CMD_EXE:
        return ok(cmd);
    default:
        return cme(cmd, kNotAllowed);
    }
}

void atCmdHandleCSQ(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_EXE)
        return csqExe(cmd);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+CSQ: (0-31,99),(0-7,99)");
    cme(cmd, kNotAllowed);
}

void atCmdHandleCESQ(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_EXE)
        return cesqExe(cmd);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+CESQ: (0-63,99),(0-7,99),(255),(255),(0-34,255),(0-97,255)");
    cme(cmd, kNotAllowed);
}

void atCmdHandleCOPN(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return ok(cmd);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kNotAllowed);
    // The table's length is not known beforehand, so the loop runs until the modem reports its
    // end. Another error ends the command with 53 after the lines already sent.
    for (uint32_t index = 0;; index++) {
        uint8_t *id = nullptr, *name = nullptr;
        const uint32_t rc = CFW_CfgNwGetOperatorInfo(&id, &name, index);
        if (rc == kCfwEndOfTable)
            break;
        if (rc != 0 || id == nullptr)
            return cme(cmd, kBadParam);
        uint8_t idCopy[6];
        memcpy(idCopy, id, 6);
        char digits[8], modem[kNameMax + 1];
        PrintOperID(digits, idCopy);
        zv_plmn_info_t row;
        // The built-in table's long name is preferred; the modem's own name is copied into `modem`
        // only when the number is not in that table.
        const char *shown = modem;
        if (zorv_nw_plmn_format_convert(idCopy, ZORV_FORMAT_NUMERIC, &row) == 0)
            shown = row.long_name;
        else
            modemName(modem, name);
        char text[96];
        snprintf(text, sizeof text, "+COPN: \"%s\",\"%s\"", digits, shown);
        info(cmd, text);
    }
    ok(cmd);
}

} // extern "C"

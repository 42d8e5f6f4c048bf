// +CGREG and +CEREG: the packet-domain registration, as AT clients read it
// next to +CREG (the rest of the dial-up group is not part of this build).
#include <stdio.h>

#include "app_start.h"
#include "at_cfg.h"
#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_uti.h"
#include "zorv_at_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "zorv_at_dispatch.h"
#include "zv_nw.h"

namespace {

using namespace atgprs;

// Answers three AT commands from the modem's registration status. The two registration commands
// share a path: common() settles set, test, execute and any read made before start-up is done, and
// returns false only for a read that needs the modem, which the handler then fetches and formats.
// Their reporting mode lives in gAtSetting per SIM, so a set changes what later reads show. The
// attach command answers at once when nothing has to change; otherwise it keeps a UTI in cmd->uti
// and the answer comes later, from cgattRsp or cgattTimeout.
constexpr int kStatusFailed = 52;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kRegDenied = 3;

// Whether the network family recorded a refused registration that the SIM's
// "cxreg/mode" setting asks the reads to show as denied (3).
bool rejectShown(uint8_t sim)
{
    // A failed query counts as no reject, so the caller falls back on its own status.
    uint8_t reject = 0;
    return zv_nw_get_cxreg_reject_status(sim, &reject) == 0 && reject == kRegDenied;
}

// Set, test and the common answers; false when the read form is left to the caller.
bool common(atCommand_t *cmd, uint8_t *setting, const char *name)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool paramok = true;
        // Parsed into a local first: a refused set, such as 3 or one with a second parameter,
        // leaves the old mode in place.
        const uint8_t n = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 2, &paramok));
        if (!paramok || cmd->param_count > 1)
            atCmdRespCmeError(cmd->engine, kBadParam);
        else {
            *setting = n;
            atCmdRespOK(cmd->engine);
        }
        return true;
    }
    case AT_CMD_TEST:
        snprintf(text, sizeof text, "%s: (0-2)", name);
        reply(cmd, text);
        return true;
    case AT_CMD_READ:
        // Until start-up is done the modem is not asked: the stored mode goes out with state 0,
        // for example "+CGREG: 2,0".
        if (zorv_init_done != ZORV_INIT_DONE_VALUE) {
            snprintf(text, sizeof text, "%s: %d,%d", name, *setting, 0);
            reply(cmd, text);
            return true;
        }
        return false;
    case AT_CMD_EXE:
        atCmdRespOK(cmd->engine);
        return true;
    default:
        atCmdRespCmeError(cmd->engine, kNotAllowed);
        return true;
    }
}

} // namespace

extern "C" {

void atCmdHandleCGREG(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // A reference, so the set form in common() writes straight into the settings.
    uint8_t &n = gAtSetting.sim[sim].cgreg;
    if (common(cmd, &n, "+CGREG"))
        return;
    CFW_NW_STATUS_INFO st = {};
    if (CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const uint8_t stat = rejectShown(sim) ? kRegDenied : zorv_regstatus_kvr2zorv(sim, st.nStatus);
    char text[96];
    if (n == 2 && zorv_nw_info_allow_query(sim, false, ZORV_REG_PS)) {
        // When the status carries no PsType, the stack's current RAT stands in for it.
        const uint8_t act = Mapping_Creg_From_PsType(st.PsType != 0 ? st.PsType : CFW_NWGetStackRat(CFW_SIM_ID(sim)));
        // LTE prints all four cell bytes, the first without padding: 01 23 45 67 gives "1234567".
        // Elsewhere the first two bytes make four digits.
        if (CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte)
            snprintf(text, sizeof text, "+CGREG: %d,%d,\"%02X%02X\",\"%X%02X%02X%02X\",%d", n, stat, st.nAreaCode[3],
                     st.nAreaCode[4], st.nCellId[0], st.nCellId[1], st.nCellId[2], st.nCellId[3], act);
        else
            snprintf(text, sizeof text, "+CGREG: %d,%d,\"%02X%02X\",\"%02X%02X\",%d", n, stat, st.nAreaCode[3],
                     st.nAreaCode[4], st.nCellId[0], st.nCellId[1], act);
    } else {
        snprintf(text, sizeof text, "+CGREG: %d,%d", n, stat);
    }
    reply(cmd, text);
}

void atCmdHandleCEREG(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint8_t &n = gAtSetting.sim[sim].cereg;
    if (common(cmd, &n, "+CEREG"))
        return;
    CFW_NW_STATUS_INFO st = {};
    if (CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kStatusFailed);
    char text[96];
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte;
    // Off LTE only a recorded reject is shown; on LTE the registration
    // state unless a reject is.
    const bool rejected = rejectShown(sim);
    const uint8_t stat = rejected ? kRegDenied : lte ? zorv_regstatus_kvr2zorv(sim, st.nStatus) : 0;
    // The area bytes are ORed, so 00 01 still counts as known; 00 00 falls back to the short form.
    if (lte && n == 2 && zorv_nw_info_allow_query(sim, false, ZORV_REG_PS) &&
        (st.nAreaCode[3] | st.nAreaCode[4]) != 0)
        snprintf(text, sizeof text, "+CEREG: %d,%d,\"%02X%02X\",\"%X%02X%02X%02X\",%d", n, stat, st.nAreaCode[3],
                 st.nAreaCode[4], st.nCellId[0], st.nCellId[1], st.nCellId[2], st.nCellId[3], 7);
    else
        snprintf(text, sizeof text, "+CEREG: %d,%d", n, stat);
    reply(cmd, text);
}

} // extern "C"

// ---- +CGATT: the packet domain attached or not ----

namespace {

constexpr uint32_t kAttachAnswerMs = 60000;

// Registration states 1 and 5 count as attached. The caller must look at *err too, since false
// also covers a failed query.
bool attached(uint8_t sim, uint32_t *err)
{
    CFW_NW_STATUS_INFO st = {};
    *err = CFW_GprsGetstatus(&st, CFW_SIM_ID(sim));
    const uint8_t s = zorv_regstatus_kvr2zorv(sim, st.nStatus);
    return *err == 0 && (s == 1 || s == 5);
}

void cgattRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    cmd->uti = 0;
    if (event->param1 != 0)
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(event->param1));
    atCmdRespOK(cmd->engine);
    // The host learns the outcome of a detach as a packet-domain event too.
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    // Starts as attached, so only a state read back as 0 raises the event.
    uint8_t state = 1;
    if (CFW_GetGprsAttState(&state, CFW_SIM_ID(sim)) == 0 && state == 0)
        at_handleCGEV("+CGEV: ME DETACH", sim);
}

// Runs when no answer came within kAttachAnswerMs; the UTI is given back before the error goes
// out.
void cgattTimeout(atCommand_t *cmd)
{
    cfwReleaseUTI(cmd->uti);
    cmd->uti = 0;
    atCmdRespCmeError(cmd->engine, 915);
}

} // namespace

extern "C" void atCmdHandleCGATT(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char text[24];
    uint32_t err = 0;
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+CGATT: (0,1)");
    case AT_CMD_READ: {
        const bool on = attached(sim, &err);
        if (err != 0)
            return atCmdRespCmeError(cmd->engine, atCfwToCmeError(err));
        snprintf(text, sizeof text, "+CGATT: %d", on ? 1 : 0);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        bool paramok = true;
        const uint8_t state = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok));
        if (!paramok || cmd->param_count != 1)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        const bool on = attached(sim, &err);
        // Already in the wanted state: no request is made. If the status query failed, the request
        // goes ahead regardless.
        if (err == 0 && on == (state == 1))
            return atCmdRespOK(cmd->engine);
        cmd->uti = cfwRequestUTIEx(cgattRsp, cmd, atEngineGetThreadId(), true);
        const uint32_t rc = CFW_AttDetach(state, cmd->uti, 1, CFW_SIM_ID(sim));
        // The timer is set only once the modem has accepted the request. Either failure gives the
        // UTI back and answers here, with the modem's error or 50.
        if (rc != 0 || !zorv_at_set_timeout_cb(cmd->engine, kAttachAnswerMs, cgattTimeout)) {
            cfwReleaseUTI(cmd->uti);
            cmd->uti = 0;
            return atCmdRespCmeError(cmd->engine, rc != 0 ? atCfwToCmeError(rc) : 50);
        }
        return;
    }
    default:
        return atCmdRespCmeError(cmd->engine, kStatusFailed);
    }
}

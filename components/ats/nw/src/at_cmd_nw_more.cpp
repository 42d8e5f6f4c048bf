// The rest of the platform's network group: the RRC connection query
// (+CSCON), the IMS registration query (+CIREG), band information
// (+BANDINFO), the paging cycle (+DRXTM), the broadcast-detection switch
// (+SDMBS) and the loss-of-coverage timers (+LCT). They run on "ZV_ATC" and
// answer at once from the AT settings and the modem's state, except the GSM
// paging cycle, which a serving-cell measurement brings (its answers end the
// command on "ZUTIHandle").
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'N', 'M')

#include <stdio.h>
#include <stdlib.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_common.h"

namespace {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kRadioOff = 49;
constexpr int kExecFailed = 50;
constexpr int kOperationNotSupported = 52;
constexpr int kBadParam = 53;
constexpr uint8_t kStackRatLte = 4, kStackRatGsm = 2;
// The measurement's answers: what it has ready, and its end.
constexpr uint32_t kEvMeasureReady = 1151, kEvMeasureStopped = 1152;
// The data kind in param2 that belongs to the serving cell, the only measurement atCmdHandleDRXTM
// selects.
constexpr uint32_t kMeasureGsmServing = 1;
constexpr uint8_t kNetModeGsm = 2;

// Anything but 1 becomes 0, so the handlers index the two-element arrays of settings and
// connection states with it unchecked.
uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// The one optional value lo..hi (default `def`) of a set form with at most
// one parameter.
bool oneOptional(atCommand_t *cmd, uint32_t def, uint32_t lo, uint32_t hi, uint32_t *value)
{
    // With no parameter the default is delivered and the call succeeds; with two or more it fails.
    // `*value` is written in every case, so callers have to go by the return value.
    bool good = cmd->param_count <= 1;
    *value = good && cmd->param_count == 1 ? zorv_atParamDefUintInRange(cmd->params[0], def, lo, hi, &good) : def;
    return good;
}

// A GSM +DRXTM under way: whether reading the measured cell failed.
struct DrxtmCtx {
    // A failed read does not end the command at once, because the measurement still has to be
    // stopped. The flag carries the failure over to the stop event.
    bool failed;
    uint16_t start_uti; // kept bound while other data come first
};

// The command ends (answered or timed out): a start request still bound
// must not call back into a finished command.
void drxtmDestroy(atCommand_t *cmd)
{
    auto *drx = static_cast<DrxtmCtx *>(cmd->async_ctx);
    // CFW_UTI_INVALID means the start request has already been released, by callbackDRXTM or by
    // the failed start, and must not be released again.
    if (drx != nullptr && drx->start_uti != CFW_UTI_INVALID)
        cfwReleaseUTI(drx->start_uti);
    zorv_at_async_param_free(cmd);
}

// The measurement's answers on "ZUTIHandle": the serving cell's paging
// multiframes once it is measured, then the end of the measurement.
void callbackDRXTM(void *ctx, const osiEvent_t *event)
{
    // Runs in two steps under one callback, told apart by event->id. The ready event prints the
    // value and asks for the stop; the stopped event sends the final OK or error. Events with
    // another id are ignored.
    auto *cmd = static_cast<atCommand_t *>(ctx);
    auto *drx = static_cast<DrxtmCtx *>(cmd->async_ctx);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const CFW_SIM_ID sim = CFW_SIM_ID(CFW_EVENT_FLAG(event->param3));
    if (event->id == kEvMeasureReady) {
        if (type == 0 && event->param2 != kMeasureGsmServing)
            return; // other data: still waiting, the UTI stays bound
        // The value is about to be read, so the start request has done its work. Marking it
        // invalid keeps drxtmDestroy from releasing it a second time.
        if (drx != nullptr) {
            cfwReleaseUTI(drx->start_uti);
            drx->start_uti = CFW_UTI_INVALID;
        }
        if (type != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        CFW_TSM_CURR_CELL_INFO cur = {};
        CFW_TSM_ALL_NEBCELL_INFO nb = {};
        // The information line goes out now, but the OK waits for the stop event, so the host gets
        // its final answer after the measurement is over.
        if (CFW_GetCellInfo(&cur, &nb, sim) == 0) {
            char text[32];
            snprintf(text, sizeof text, "+DRXTM: %u", unsigned(cur.nTSM_BsPaMfrms));
            atCmdRespInfoText(cmd->engine, text);
        } else if (drx != nullptr) {
            drx->failed = true;
        }
        // The stop needs a request of its own, as the start's was released above. It uses the same
        // callback, which then sees kEvMeasureStopped.
        const uint16_t uti = cfwRequestUTIEx(callbackDRXTM, cmd, atEngineGetThreadId(), true);
        // If the stop cannot be requested, no stop event will follow, so the command has to end
        // here.
        if (uti == CFW_UTI_INVALID || CFW_EmodOutfieldTestEnd(uti, sim) != 0) {
            cfwReleaseUTI(uti);
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        }
        return;
    }
    if (event->id == kEvMeasureStopped) {
        // OK needs both a clean stop and a cell that could be read earlier. Without a context
        // there is no failure on record and the event's type decides alone.
        if (type == 0 && (drx == nullptr || !drx->failed))
            return atCmdRespOK(cmd->engine);
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
}

} // namespace

extern "C" {

void atCmdHandleCSCON(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // A reference into the settings: the set form changes the stored report level through it, and
    // the indication handlers read that same field.
    uint8_t &n = gAtSetting.sim[sim].cscon;
    char text[96];
    switch (cmd->type) {
    case AT_CMD_SET: {
        uint32_t v = 0;
        // The set form without a parameter gives 0, which turns the connection reports off.
        if (!oneOptional(cmd, 0, 0, 5, &v))
            return atCmdRespCmeError(cmd->engine, kBadParam);
        n = uint8_t(v);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ: {
        // This is the last record kept by onConnStatusV2, so the read form answers from memory and
        // does not ask the modem.
        const CFW_NW_CONN_STATUS_INFO &c = gAtNwConnStatusInfo[sim];
        // The cases are ordered so that each setting adds fields to the one before. Idle prints
        // the mode alone whatever the setting. In connected mode 1 gives the mode, 2 adds the
        // state and 3 the access; 4 and 5 add a 0 when the access is not 0. The last branch is
        // left with setting 5 and access 0, and prints the cell after an empty field. Setting 2
        // with mode 1 and state 3 gives "+CSCON: 2,1,3".
        if (c.ConnMode == 0)
            snprintf(text, sizeof text, "+CSCON: %d,0", n);
        else if (n <= 1)
            snprintf(text, sizeof text, "+CSCON: %d,%d", n, c.ConnMode);
        else if (n == 2)
            snprintf(text, sizeof text, "+CSCON: %d,%d,%d", n, c.ConnMode, c.State);
        else if (n == 3 || (n == 4 && c.Access == 0))
            snprintf(text, sizeof text, "+CSCON: %d,%d,%d,%d", n, c.ConnMode, c.State, c.Access);
        else if (c.Access != 0)
            snprintf(text, sizeof text, "+CSCON: %d,%d,%d,%d,0", n, c.ConnMode, c.State, c.Access);
        else
            snprintf(text, sizeof text, "+CSCON: %d,%d,%d,%d,,%d,%d,%d,%d", n, c.ConnMode, c.State, c.Access,
                     c.Arfcn, c.Bsic, c.Lai[3] * 256 + c.Lai[4], c.CellId[0] * 256 + c.CellId[1]);
        return infoOk(cmd, text);
    }
    case AT_CMD_TEST:
        return infoOk(cmd, "+CSCON: (0-5)");
    default:
        return atCmdRespCmeError(cmd->engine, kRadioOff);
    }
}

void atCmdHandleCIREG(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char text[48];
    switch (cmd->type) {
    case AT_CMD_SET: {
        // Unlike +CSCON, this form needs exactly one parameter; leaving it out is an error and
        // does not fall back to a default.
        bool good = cmd->param_count == 1;
        const uint32_t v = good ? zorv_atParamUintInRange(cmd->params[0], 0, 2, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // onImsState reads this setting to decide whether a change of registration is reported and
        // in which form.
        gAtSetting.cireg[sim] = uint8_t(v);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ: {
        // The feature flag is tested first, so a model without VoLTE reports "not registered"
        // without a call to the modem.
        const bool registered = zv_model_feature_ctx.volte_enabled && CFW_ImsIsRegistered(0, CFW_SIM_ID(sim));
        // The 1 and the 5 are fixed values, not read from the modem. With setting 2 a registered
        // SIM gives "+CIREG: 2,1,5" and an unregistered one "+CIREG: 2,0".
        if (registered)
            snprintf(text, sizeof text, "+CIREG: %d,%d,%x", gAtSetting.cireg[sim], 1, 5);
        else
            snprintf(text, sizeof text, "+CIREG: %d,%d", gAtSetting.cireg[sim], 0);
        return infoOk(cmd, text);
    }
    case AT_CMD_TEST:
        return infoOk(cmd, "+CIREG: (0-2)");
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void atCmdHandleBANDINFO(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+BANDINFO: (2,4)");
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    // The values the parameter may take: 2 asks for the GSM band and 4 for the LTE bands. Anything
    // else fails the list check below.
    static const uint32_t kRats[] = {2, 4};
    bool good = cmd->param_count == 1;
    const uint32_t rat = good ? zorv_atParamUintInList(cmd->params[0], kRats, 2, &good) : 0;
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    char text[160];
    if (rat == 2) {
        uint8_t band = 0;
        if (CFW_CfgNwGetFrequencyBand(&band, sim) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        snprintf(text, sizeof text, "+BANDINFO:%d,%d", 2, band);
        return infoOk(cmd, text);
    }
    uint8_t count = 0;
    uint16_t bands[24] = {};
    if (CFW_EmodGetLteBand(&count, bands, sim) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    int n = snprintf(text, sizeof text, "+BANDINFO:%d", 4);
    // Three limits hold at once: the modem's count, the 24 slots of `bands`, and the room left in
    // `text`. One item takes at most 6 characters (",65535"), so starting below 152 it ends by 157
    // with its terminator still inside the 160 bytes. Nothing is cut, and n stays the true length.
    for (unsigned i = 0; i < count && i < 24 && n < int(sizeof text) - 8; i++)
        n += snprintf(text + n, sizeof text - size_t(n), ",%d", bands[i]);
    infoOk(cmd, text);
}

// On LTE the cycle is read and answered at once. On GSM this function just starts a measurement
// and returns with the command open; callbackDRXTM finishes it, and drxtmDestroy cleans up however
// the command ends.
void atCmdHandleDRXTM(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    if (cmd->type != AT_CMD_READ)
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    const uint8_t rat = CFW_NWGetStackRat(sim);
    if (rat == kStackRatLte) {
        char text[32];
        snprintf(text, sizeof text, "+DRXTM: %u", unsigned(CFW_GetDrxCyc(sim)));
        return infoOk(cmd, text);
    }
    if (rat != kStackRatGsm)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    // GSM: the paging multiframes come from a serving-cell measurement.
    CFW_NW_STATUS_INFO st = {};
    if (CFW_NwGetStatus(&st, sim) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // Without a registration there is no serving cell to measure, so the command stops before
    // anything is allocated or started.
    if (st.nStatus == 0)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    auto *ctx = static_cast<DrxtmCtx *>(calloc(1, sizeof(DrxtmCtx)));
    if (ctx == nullptr)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // calloc leaves 0 here, which is not necessarily the "none" value that drxtmDestroy tests for,
    // so the field is set before the destroy hook is installed.
    ctx->start_uti = CFW_UTI_INVALID;
    cmd->async_ctx = ctx;
    cmd->async_ctx_destroy = drxtmDestroy;
    CFW_TSM_FUNCTION_SELECT select = {};
    select.nServingCell = true;
    select.nCurrentNetMode = kNetModeGsm;
    // The last argument is false here and true for the stop request: this waiter has to survive
    // ready events that carry other data, so it is released by hand.
    const uint16_t uti = cfwRequestUTIEx(callbackDRXTM, cmd, atEngineGetThreadId(), false);
    // Stored before the start call, because the answer is handled on another thread and
    // callbackDRXTM takes the UTI from the context.
    ctx->start_uti = uti;
    if (uti == CFW_UTI_INVALID || CFW_EmodOutfieldTestStart(&select, uti, sim) != 0) {
        cfwReleaseUTI(uti);
        // Cleared before the error answer, since ending the command runs drxtmDestroy, which would
        // release the UTI once more.
        ctx->start_uti = CFW_UTI_INVALID;
        return atCmdRespCmeError(cmd->engine, kBadParam);
    }
}

void atCmdHandleSDMBS(atCommand_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_SET: {
        if (cmd->param_count > 1)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // The two kinds of bad input get different codes: too many parameters were refused above
        // with kBadParam, while a missing or out-of-range value ends with kOperationNotSupported.
        bool good = cmd->param_count == 1;
        const uint32_t v = good ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
        // One switch for the whole device: unlike most settings here it is not kept per SIM.
        gAtSetting.detectMBS = uint8_t(v);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+SDMBS: %d", gAtSetting.detectMBS);
        return infoOk(cmd, text);
    case AT_CMD_TEST:
        return infoOk(cmd, "+SDMBS: (0,1)");
    default:
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    }
}

void atCmdHandleLCT(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    char text[64];
    switch (cmd->type) {
    case AT_CMD_SET: {
        // The timer is required. The loop count and the maximum length may be left out, and each
        // of them then becomes 0.
        bool good = cmd->param_count >= 1 && cmd->param_count <= 3;
        const uint32_t timer = good ? zorv_atParamUintInRange(cmd->params[0], 0, 255, &good) : 0;
        const uint32_t loop = good && cmd->param_count > 1 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 255, &good) : 0;
        const uint32_t len = good && cmd->param_count > 2 ? zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 255, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Each of the three values goes to two modem settings, the LC one and its Lmt counterpart.
        // The calls run in this order and the first failure ends the chain with an error.
        if (CFW_SetLCTimerEx(timer, sim) != 0 || CFW_SetLimiteTimer(timer, sim) != 0 ||
            CFW_SetLctLoopCout(loop, sim) != 0 || CFW_SetLmtLoopCout(loop, sim) != 0 ||
            CFW_SetLctMaxLen(len, sim) != 0 || CFW_SetLmtMaxLen(len, sim) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        // Shows the LC side of each pair; the set form gives the Lmt side the same values, so it
        // is not printed.
        snprintf(text, sizeof text, "+LCT: %lu,%lu,%lu", (unsigned long)CFW_GetLCTimerEx(sim),
                 (unsigned long)CFW_GetLctLoopCout(sim), (unsigned long)CFW_GetLctMaxLen(sim));
        return infoOk(cmd, text);
    case AT_CMD_TEST:
        return infoOk(cmd, "+LCT: (0-255),(0-255),(0-255)");
    default:
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    }
}

} // extern "C"

// +CFUN, the least of the functionality commands that an AT client needs:
// read the radio state, switch the radio of the channel's SIM on (1) or off
// (0, 4), and the reset form (1,1). Leaving or entering level 0 tells the
// modem that the card's slot is full or empty (the open API's SIM
// detection); the command then waits, at most 2 s, for the card's start-up
// (or switch-off) indication before it goes on, so that the card is known
// when the answer comes.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'F', 'N')

#include <stdio.h>
#include <stdlib.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_cfun.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_nw.h"
#include "zv_rtos.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kNotAllowed = 3;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kBadParam = 53;
constexpr int kNoAnswer = 915;
constexpr uint32_t kRadioAnswerMs = 120000;
constexpr uint32_t kSimDetectWaitMs = 2000;
constexpr uint32_t kAfterRadioOffMs = 1000;
constexpr uint32_t kEvCfwInitInd = 5001;
constexpr uint8_t kPhaseSim = 2;
constexpr uint8_t kPhasePoweredDown = 130;

// Where the command stands, so that a late timer of an earlier step does
// nothing.
enum class Stage : uint8_t { Radio, SimWait, Done };

struct CfunCtx {
    uint8_t sim;
    uint8_t fun;
    uint16_t uti;
    Stage stage;
    osiTimer_t *delay; // the pause between radio off and the SIM detection
};

CfunCtx *ctxOf(atCommand_t *cmd) { return static_cast<CfunCtx *>(cmd->async_ctx); }

void freeCtx(atCommand_t *cmd)
{
    if (CfunCtx *c = ctxOf(cmd)) {
        if (c->delay != nullptr)
            osiTimerDelete(c->delay);
        c->delay = nullptr;
    }
    zorv_at_async_param_free(cmd);
}

void finishOk(atCommand_t *cmd)
{
    ctxOf(cmd)->stage = Stage::Done;
    atCmdRespOK(cmd->engine);
}

void enableComm(atCommand_t *cmd);

void cfunTimeout(atCommand_t *cmd)
{
    if (CfunCtx *c = ctxOf(cmd)) {
        cfwReleaseUTI(c->uti);
        c->uti = 0;
    }
    atCmdRespCmeError(cmd->engine, kNoAnswer);
}

void notifySimDetect(atCommand_t *cmd);

void cfunSetCommRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    CfunCtx *c = ctxOf(cmd);
    if (c == nullptr)
        return;
    c->uti = 0;
    if (CFW_EVENT_TYPE(event->param3) != 0) {
        c->stage = Stage::Done;
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    gAtCfwCtx.g_cfg_cfun[c->sim] = c->fun;
    if (c->fun == 1) {
        // The modem forgets the barred cells with the radio: tell it again.
        zorv_nw_set_black_cell_again(c->sim);
        return finishOk(cmd);
    }
    // Radio off: the card's slot is reported empty (level 0, once the modem
    // settled) or left as it is (level 4).
    if (c->fun == 0 && c->delay != nullptr) {
        osiTimerStart(c->delay, kAfterRadioOffMs);
        return;
    }
    notifySimDetect(cmd);
}

// Asks the modem for a radio change; its answer finishes the command.
void requestComm(atCommand_t *cmd, CFW_COMM_MODE mode)
{
    CfunCtx *c = ctxOf(cmd);
    c->stage = Stage::Radio;
    c->uti = cfwRequestUTIEx(cfunSetCommRsp, cmd, atEngineGetThreadId(), true);
    if (!zorv_at_set_timeout_cb(cmd->engine, kRadioAnswerMs, cfunTimeout) ||
        CFW_SetComm(mode, 0, c->uti, CFW_SIM_ID(c->sim)) != 0) {
        cfwReleaseUTI(c->uti);
        c->uti = 0;
        c->stage = Stage::Done;
        atCmdRespCmeError(cmd->engine, mode == CFW_ENABLE_COMM ? kBadParam : kExecFailed);
    }
}

// ---- waiting for the card ----

void simDetectTimeout(atCommand_t *cmd)
{
    CfunCtx *c = ctxOf(cmd);
    if (c == nullptr || c->stage != Stage::SimWait)
        return;
    ZV_LOG("detect timeout fun:%d", c->fun);
    zorv_UnsetPendingIdCmd_via_atEngine(kEvCfwInitInd);
    if (c->fun == 1)
        return enableComm(cmd);
    finishOk(cmd);
}

// The awaited initialisation indication. Another phase than the one this
// level waits for (the AT side's own no-SIM notice, say) leaves the command
// waiting. The initialisation machine sees every indication all the same:
// it is run here, on the AT event thread it lives on, rather than by posting
// the event again, which the renewed wait would only catch once more.
void onInitInd(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    CfunCtx *c = ctxOf(cmd);
    const uint8_t phase = CFW_EVENT_TYPE(event->param3);
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    ZV_LOG("nType:0x%x, nSim:%d, fun:%d", phase, sim, c != nullptr ? c->fun : 0);
    atCfwOnInitInd(event);
    if (c == nullptr || c->stage != Stage::SimWait)
        return;
    const uint8_t wanted = c->fun == 0 ? kPhasePoweredDown : kPhaseSim;
    const bool awaited = sim == c->sim && phase == wanted;
    if (!awaited) {
        zorv_SetPendingIdCmd_via_atEngine(cmd, kEvCfwInitInd, onInitInd);
        return;
    }
    if (c->fun == 1)
        return enableComm(cmd);
    finishOk(cmd);
}

// Tells the SIM detection about the level; true when the command now waits
// for the card's indication. The wait is set up before the modem hears of
// the slot, whose answer may otherwise come first and pass by.
bool waitForCard(atCommand_t *cmd)
{
    CfunCtx *c = ctxOf(cmd);
    c->stage = Stage::SimWait;
    const bool armed = zorv_SetPendingIdCmd_via_atEngine(cmd, kEvCfwInitInd, onInitInd);
    if (zorv_notify_sim_detect(c->sim, c->fun) && armed &&
        zorv_at_set_timeout_cb(cmd->engine, kSimDetectWaitMs, simDetectTimeout))
        return true;
    // No indication follows, or nothing to wait with: go on at once.
    zorv_UnsetPendingIdCmd_via_atEngine(kEvCfwInitInd);
    c->stage = Stage::Radio;
    return false;
}

void notifySimDetect(atCommand_t *cmd)
{
    if (!waitForCard(cmd))
        finishOk(cmd);
}

void afterRadioOff(void *ctx) { notifySimDetect(static_cast<atCommand_t *>(ctx)); }

// May this SIM attach? On a dual-SIM dual-standby module with push-to-talk
// on, only the push-to-talk master card does.
bool mayAttach(uint8_t sim)
{
    return zv_model_feature_ctx.dsim_feature != DSIM_DSDS || !CFW_CfgGetPocEnable() || atGetPocMasterCard() == sim;
}

// The radio is on already: a SIM detached from the network (by AT+CGATT=0,
// a network detach) attaches again; the answer finishes the command.
void attachIfDetached(atCommand_t *cmd)
{
    CfunCtx *c = ctxOf(cmd);
    uint8_t detach = 1;
    CFW_NwGetAllDetach(&detach, CFW_SIM_ID(c->sim));
    ZV_LOG("atCmdHandleCFUN nDetach = %d", detach);
    if (detach != 0 && detach != 2 && detach != 3)
        return finishOk(cmd);
    if (!mayAttach(c->sim)) {
        ZV_LOG("should not attach standby sim");
        return finishOk(cmd);
    }
    c->stage = Stage::Radio;
    c->uti = cfwRequestUTIEx(cfunSetCommRsp, cmd, atEngineGetThreadId(), true);
    if (!zorv_at_set_timeout_cb(cmd->engine, kRadioAnswerMs, cfunTimeout) ||
        CFW_AttachCSAndPS(c->uti, CFW_SIM_ID(c->sim)) != 0) {
        cfwReleaseUTI(c->uti);
        c->uti = 0;
        c->stage = Stage::Done;
        atCmdRespCmeError(cmd->engine, kBadParam);
    }
}

// The radio on: at once when it is on already, else through the modem.
void enableComm(atCommand_t *cmd)
{
    CfunCtx *c = ctxOf(cmd);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(c->sim)) != 0) {
        c->stage = Stage::Done;
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    if (mode == CFW_ENABLE_COMM) {
        gAtCfwCtx.g_cfg_cfun[c->sim] = 1;
        return attachIfDetached(cmd);
    }
    ZV_LOG("enable comm");
    CFW_SetInitStack(1, CFW_SIM_ID(c->sim));
    requestComm(cmd, CFW_ENABLE_COMM);
}

void cfunSet(atCommand_t *cmd, uint8_t sim)
{
    bool paramok = true;
    static const uint32_t kLevels[] = {0, 1, 4};
    const uint8_t fun = uint8_t(zorv_atParamUintInList(cmd->params[0], kLevels, 3, &paramok));
    const uint8_t rst =
        uint8_t(cmd->param_count > 1 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &paramok) : 0);
    if (!paramok || cmd->param_count > 2)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    ZV_LOG("AT CFUN:%d", fun);
    if (fun == 1 && rst == 1)
        return atCmdHandleZRESET(cmd);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    auto *c = static_cast<CfunCtx *>(calloc(1, sizeof(CfunCtx)));
    if (c == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    *c = CfunCtx{sim, fun, 0, Stage::Radio, nullptr};
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = freeCtx;
    // Every path that changes the radio tells the flight-mode flag first
    // (it also keeps the previous level for the SIM detection).
    atSetFlightModeFlag(fun, sim);
    if (fun == 1) {
        if (!waitForCard(cmd))
            enableComm(cmd);
        return;
    }
    if (mode == CFW_DISABLE_COMM) {
        gAtCfwCtx.g_cfg_cfun[sim] = fun;
        return notifySimDetect(cmd);
    }
    if (fun == 0) {
        c->delay = osiTimerCreate(atEngineGetThreadId(), afterRadioOff, cmd);
        if (c->delay == nullptr)
            return atCmdRespCmeError(cmd->engine, kNoMemory);
    }
    CFW_NW_STATUS_INFO cleared = {};
    CFW_GprsSetstatus(&cleared, CFW_SIM_ID(sim));
    requestComm(cmd, CFW_DISABLE_COMM);
}

} // namespace

extern "C" void atCmdHandleCFUN(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    const uint8_t sim = uint8_t(s < 0 ? 0 : s);
    switch (cmd->type) {
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CFUN: (0,1,4),(0,1)");
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ: {
        CFW_COMM_MODE mode = CFW_DISABLE_COMM;
        if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        uint8_t &saved = gAtCfwCtx.g_cfg_cfun[sim];
        if (mode == CFW_ENABLE_COMM)
            saved = 1;
        else if (saved == 1)
            saved = 0;
        char text[16];
        snprintf(text, sizeof text, "+CFUN: %u", saved);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_SET:
        return cfunSet(cmd, sim);
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

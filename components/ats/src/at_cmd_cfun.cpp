// +CFUN, the least of the functionality commands that an AT client needs:
// read the radio state, switch the radio of the channel's SIM on (1) or off
// (0, 4), and the reset form (1,1). The SIM detection that may wait for a
// card's initialisation is not part of this build: the radio change is
// asked for at once.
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
#include "zv_rtos.h"

// Reads and switches a SIM's radio, replying at once when the modem has nothing to change.
// Otherwise cfunSet hangs a context on the command and requestComm sends the change; the command
// then stays open until cfunSetCommRsp or cfunTimeout replies. The level is kept per SIM in
// g_cfg_cfun, because the modem's on/off mode cannot tell 0 from 4.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kNotAllowed = 3;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kBadParam = 53;
constexpr int kNoAnswer = 915;
constexpr uint32_t kRadioAnswerMs = 120000;

// Carried in async_ctx from the request to its answer; uti goes back to 0 once the request is
// answered or given up.
struct CfunCtx {
    uint8_t sim;
    uint8_t fun;
    uint16_t uti;
};

CfunCtx *ctxOf(atCommand_t *cmd) { return static_cast<CfunCtx *>(cmd->async_ctx); }

void cfunTimeout(atCommand_t *cmd)
{
    if (CfunCtx *c = ctxOf(cmd)) {
        // The request is given up before the reply, because its callback holds a pointer to the
        // command that the reply finishes.
        cfwReleaseUTI(c->uti);
        c->uti = 0;
    }
    atCmdRespCmeError(cmd->engine, kNoAnswer);
}

void cfunSetCommRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    CfunCtx *c = ctxOf(cmd);
    if (c == nullptr)
        return;
    c->uti = 0;
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // Saved only after the modem has confirmed, so a failed change leaves the earlier level in
    // place.
    gAtCfwCtx.g_cfg_cfun[c->sim] = c->fun;
    atCmdRespOK(cmd->engine);
}

// Asks the modem for a radio change; its answer finishes the command.
void requestComm(atCommand_t *cmd, CFW_COMM_MODE mode)
{
    CfunCtx *c = ctxOf(cmd);
    c->uti = cfwRequestUTIEx(cfunSetCommRsp, cmd, atEngineGetThreadId(), true);
    // The timer is armed before the request goes out, so the command cannot wait without a limit.
    // If arming fails, CFW_SetComm is not called; either failure gives the UTI back and replies
    // here.
    if (!zorv_at_set_timeout_cb(cmd->engine, kRadioAnswerMs, cfunTimeout) ||
        CFW_SetComm(mode, 0, c->uti, CFW_SIM_ID(c->sim)) != 0) {
        cfwReleaseUTI(c->uti);
        c->uti = 0;
        atCmdRespCmeError(cmd->engine, mode == CFW_ENABLE_COMM ? kBadParam : kExecFailed);
    }
}

void cfunSet(atCommand_t *cmd, uint8_t sim)
{
    bool paramok = true;
    static const uint32_t kLevels[] = {0, 1, 4};
    const uint8_t fun = uint8_t(zorv_atParamUintInList(cmd->params[0], kLevels, 3, &paramok));
    const uint8_t rst =
        uint8_t(cmd->param_count > 1 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &paramok) : 0);
    // Both parsers share paramok, so this one check must come before fun or rst is used.
    if (!paramok || cmd->param_count > 2)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    ZV_LOG("AT CFUN:%d", fun);
    // The reset flag matters only with level 1: "0,1" acts like "0".
    if (fun == 1 && rst == 1)
        return atCmdHandleZRESET(cmd);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    auto *c = static_cast<CfunCtx *>(calloc(1, sizeof(CfunCtx)));
    if (c == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    *c = CfunCtx{sim, fun, 0};
    // From here the command owns the context, so the returns below need no free of their own.
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    // Every path that changes the radio tells the flight-mode flag first.
    atSetFlightModeFlag(fun, sim);
    if (fun == 1) {
        if (mode == CFW_ENABLE_COMM) {
            gAtCfwCtx.g_cfg_cfun[sim] = 1;
            return atCmdRespOK(cmd->engine);
        }
        return requestComm(cmd, CFW_ENABLE_COMM);
    }
    // With the radio already off, going from 4 to 0 or back changes just the saved level and needs
    // no modem request.
    if (mode == CFW_DISABLE_COMM) {
        gAtCfwCtx.g_cfg_cfun[sim] = fun;
        return atCmdRespOK(cmd->engine);
    }
    // Blanks the stored packet status first, so that an old registration is not read back once the
    // radio is off.
    CFW_NW_STATUS_INFO cleared = {};
    CFW_GprsSetstatus(&cleared, CFW_SIM_ID(sim));
    requestComm(cmd, CFW_DISABLE_COMM);
}

} // namespace

extern "C" void atCmdHandleCFUN(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    // A channel with no SIM of its own falls back to SIM 0.
    const uint8_t sim = uint8_t(s < 0 ? 0 : s);
    switch (cmd->type) {
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CFUN: (0,1,4),(0,1)");
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ: {
        CFW_COMM_MODE mode = CFW_DISABLE_COMM;
        if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        // A reference, so the correction below is kept. The radio may have changed without this
        // command: a saved 1 with the radio off becomes 0, while a saved 4 stays 4; with the radio
        // on it becomes 1.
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

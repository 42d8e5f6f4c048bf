// +ZNWLOCK "lte": the LTE frequency and cell lock, kept by the network
// family, then the radio switched off and on again so that the modem
// searches under the new lock. The handler runs on "ZV_ATC"; the radio
// cycle runs on "ZUTIHandle", where its answers arrive, and the command
// stays pending until the radio is back on, without holding ZV_ATC.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'L')

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_network.h"
#include "zorv_zcfg.h"
#include "zv_nw.h"

namespace {

constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr int kNotSupported = 4;
constexpr uint32_t kMaxPci = 503;

// The radio cycle's answers, on "ZUTIHandle".
void _lteLockSetCommRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }
void _lteLockSetCommEnableRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }

bool radioOn(CFW_SIM_ID sim)
{
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    return CFW_GetComm(&comm, sim) == 0 && comm == CFW_ENABLE_COMM;
}

void lockQuery(zv_at_cmd_t *cmd, uint8_t sim)
{
    uint8_t type = 0;
    zv_nw_lte_lock_cfg_s cfg{};
    if (zv_nw_lte_getlock(sim, &type, &cfg) != 0 || type > ZV_NW_LTE_LOCK_FREQS)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    char text[160];
    if (type == ZV_NW_LTE_UNLOCK_ALL) {
        snprintf(text, sizeof text, "+ZNWLOCK: \"lte\",%d", type);
    } else if (type == ZV_NW_LTE_LOCK_FREQ_CELL) {
        snprintf(text, sizeof text, "+ZNWLOCK: \"lte\",%d,%lu,%d", type, (unsigned long)cfg.freq[0], cfg.cell);
    } else {
        int n = snprintf(text, sizeof text, "+ZNWLOCK: \"lte\",%d,", type);
        for (unsigned i = 0; i < cfg.freq_count && i < 9; i++)
            n += snprintf(text + n, sizeof text - size_t(n), i + 1 < cfg.freq_count ? "%lu," : "%lu",
                          (unsigned long)cfg.freq[i]);
    }
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void lockSet(zv_at_cmd_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0);
    if (cmd->param_count == 1)
        return lockQuery(cmd, uint8_t(sim));
    bool ok = true;
    const uint32_t type = zorv_atParamUintInRange(cmd->params[1], 0, 2, &ok);
    zv_nw_lte_lock_cfg_s cfg{};
    cfg.cell = 0xFFFF;
    if (!ok || (type == 0 && cmd->param_count != 2) || (type == 1 && cmd->param_count != 4) ||
        (type == 2 && (cmd->param_count < 3 || cmd->param_count > 11)))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (type == 1) {
        cfg.freq_count = 1;
        cfg.freq[0] = zorv_atParamUint(cmd->params[2], &ok);
        cfg.cell = uint16_t(zorv_atParamUintInRange(cmd->params[3], 0, kMaxPci, &ok));
        if (ok && !CFW_CheckSupportLteFreq(cfg.freq[0], 0, sim))
            ok = false;
    } else if (type == 2) {
        cfg.freq_count = uint8_t(cmd->param_count - 2);
        for (unsigned i = 0; i < cfg.freq_count; i++)
            cfg.freq[i] = zorv_atParamUint(cmd->params[2 + i], &ok);
    }
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (zorv_lte_lock_freq_cell(uint8_t(sim), uint8_t(type), type == 0 ? nullptr : &cfg) != 1)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    if (!radioOn(sim))
        return atCmdRespOK(cmd->engine);
    // The modem searches again under the new lock; the cycle ends the
    // command.
    const zorv_radio_restart_s cycle{uint8_t(sim), 0, ZORV_RADIO_RESTART_NO_SAVE, _lteLockSetCommRsp,
                                     _lteLockSetCommEnableRsp};
    zorv_cfg_radio_restart(cmd, &cycle);
}

} // namespace

extern "C" {

void zorv_exec_znwlock_cmd(zv_at_cmd_t *cmd)
{
    bool ok = true;
    const char *name = cmd->param_count >= 1 ? zorv_atParamStr(cmd->params[0], &ok) : nullptr;
    if (cmd->type == AT_CMD_TEST) {
        atCmdRespInfoText(cmd->engine, "+ZNWLOCK: \"lte\",(0-2),<freq>,<pci/freq>,<freq>,<freq>,...");
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    if (!ok || name == nullptr || strcasecmp(name, "lte") != 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    lockSet(cmd);
}

} // extern "C"

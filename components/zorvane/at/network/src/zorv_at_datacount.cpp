// The packet-data byte counters of the network family on the AT side:
// +ZGDCNT (totals, reset or save), +ZPDPGDCNT (one context's counters) and
// +ZAUGDCNT (the automatic save interval, a relaxed periodic timer per SIM
// whose expiry saves through "ZMsgProcess").
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'D')

#include <stdio.h>

#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zv_nw.h"

namespace {

constexpr int kNotAllowed = 4;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr unsigned kSims = 2;
constexpr uint32_t kMinInterval = 30, kMaxInterval = 65535;

struct AutoSave {
    uint8_t sim_id;
    uint32_t interval; // seconds; 0 off
    osiTimer_t *timer;
};
AutoSave zorv_gdcnt_autosave_info[kSims] = {{0, 0, nullptr}, {1, 0, nullptr}};

uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void zorv_gdcnt_autosave_callback(void *ctx)
{
    const auto *a = static_cast<const AutoSave *>(ctx);
    zorv_msg_handle_sendevent(ZORV_MSG_SAVE_DATA_COUNT, a->sim_id, 0);
}

// 0 resets the counters (saved with them), 1 saves them.
uint32_t resetOrSave(uint8_t sim, uint32_t action)
{
    return action == 0 ? zv_nw_reset_data_count(sim) : zv_nw_save_data_count(sim);
}

} // namespace

extern "C" {

void zorv_zgdcnt_auto_timer_start(uint8_t nSim)
{
    if (nSim >= kSims)
        return;
    AutoSave &a = zorv_gdcnt_autosave_info[nSim];
    if (a.timer == nullptr)
        a.timer = osiTimerCreate(osiThreadCurrent(), zorv_gdcnt_autosave_callback, &a);
    if (a.timer == nullptr)
        return;
    if (a.interval == 0)
        osiTimerStop(a.timer);
    else
        osiTimerStartPeriodicRelaxed(a.timer, a.interval * 1000, OSI_DELAY_MAX);
}

void zorv_exec_zgdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZGDCNT: (0,1)");
    case AT_CMD_READ: {
        zv_nw_data_count_info_s c{};
        if (zv_nw_get_data_count(sim, &c) != 0)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        char text[64];
        snprintf(text, sizeof text, "+ZGDCNT: %llu,%llu", (unsigned long long)c.uplink_data_count,
                 (unsigned long long)c.downlink_data_count);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        bool good = cmd->param_count == 1;
        const uint32_t action = good ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (resetOrSave(sim, action) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

void zorv_exec_zpdpgdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZPDPGDCNT: (1-7)(0,1)");
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    bool good = cmd->param_count == 1 || cmd->param_count == 2;
    const uint32_t cid = good ? zorv_atParamUintInRange(cmd->params[0], 1, 7, &good) : 0;
    const uint32_t action = good && cmd->param_count == 2 ? zorv_atParamUintInRange(cmd->params[1], 0, 1, &good) : 0;
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (cmd->param_count == 2) {
        (void)resetOrSave(sim, action);
        return atCmdRespOK(cmd->engine);
    }
    zv_nw_data_count_info_s c{};
    if (zv_nw_get_data_count(sim, &c) != 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    char text[64];
    snprintf(text, sizeof text, "+ZPDPGDCNT: %llu,%llu", (unsigned long long)c.pdp_data_count.uplink_pdp_count[cid - 1],
             (unsigned long long)c.pdp_data_count.downlink_pdp_count[cid - 1]);
    infoOk(cmd, text);
}

void zorv_exec_zaugdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    AutoSave &a = zorv_gdcnt_autosave_info[sim];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZAUGDCNT: (0,30-65535)");
    case AT_CMD_READ: {
        char text[32];
        snprintf(text, sizeof text, "+ZAUGDCNT: %lu", (unsigned long)a.interval);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        bool good = cmd->param_count == 1;
        const uint32_t v = good ? zorv_atParamUintInRange(cmd->params[0], 0, kMaxInterval, &good) : 0;
        if (!good || (v != 0 && v < kMinInterval))
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (v != a.interval) {
            a.interval = v;
            zorv_zgdcnt_auto_timer_start(sim);
        }
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

} // extern "C"

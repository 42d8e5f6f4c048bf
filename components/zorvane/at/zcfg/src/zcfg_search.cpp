// +ZCFG sub-settings of the network family's search, mobility and idle
// settings (ESM failures, out-of-service search, power sweep, weak signal,
// roaming PLMN, LTE frequency history, multislot class), of IMS, and the
// ring tone of the audio family. The families validate and store the
// values; these handlers fix the command's forms, ranges and answers.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include "cfw_rpc_api.h"
#include "zcfg_internal.h"
#include "zorv_zcfg.h"
#include "zv_audio.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_volte.h"

using namespace zcfg;

namespace {

// The one radio technology the history command takes. It is checked against the command's second
// parameter, passed to the network family's history calls and printed as the first value of each
// answer line.
constexpr uint8_t kRatLte = 4;
// Follows from the limit of nine parameters: name, technology and mode leave six values, so three
// pairs.
constexpr unsigned kMaxHistoryPairs = 3;

// A value 0..1 the network family keeps per SIM ("pwrsweep", "wgm",
// "disrplmn"): query, set and the answers each row wants.
struct SwitchRow {
    const char *name;
    uint32_t (*get)(uint8_t sim, uint8_t *value);
    uint32_t (*set)(uint8_t sim, uint8_t value);
    bool getFailureShowsZero; // else +CME ERROR: 50
    int tooManyCme;           // 0: plain ERROR
};

// Runs one row through its table entry. The parameter count is checked before the query test, so
// surplus values never reach the getter or the setter; a value other than 0 or 1 is refused with
// 53 and nothing is set.
void switchRow(atCommand_t *cmd, const SwitchRow &row)
{
    if (cmd->param_count > 2)
        return row.tooManyCme != 0 ? cme(cmd, row.tooManyCme) : error(cmd);
    const uint8_t sim = simOf(cmd);
    if (isQuery(cmd)) {
        uint8_t value = 0;
        if (row.get(sim, &value) != 0) {
            if (!row.getFailureShowsZero)
                return cme(cmd, kExecFailed);
            // Drops whatever a failing getter may have left in value, so the answer really shows
            // 0.
            value = 0;
        }
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"%s\",%d", row.name, value);
        return infoOk(cmd, text);
    }
    uint32_t value;
    if (!oneValue(cmd, 0, 1, &value))
        return cme(cmd, kBadParam);
    if (row.set(sim, uint8_t(value)) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

// Adapts the family's struct to the plain byte a SwitchRow works with. The byte is written even
// when the read fails, so the caller has to look at the result first.
uint32_t getDisrplmn(uint8_t sim, uint8_t *value)
{
    zv_nw_disrplmn_cfg_s cfg{};
    const uint32_t r = zv_nw_get_disrplmn(sim, &cfg);
    *value = cfg.disrplmn_enable;
    return r;
}

uint32_t setDisrplmn(uint8_t sim, uint8_t value)
{
    const zv_nw_disrplmn_cfg_s cfg{value};
    return zv_nw_set_disrplmn(sim, &cfg);
}

// "+CME ERROR: <low byte of the family's error>".
void familyError(atCommand_t *cmd, uint32_t result) { cme(cmd, int(result & 0xFF)); }

// The answer comes from two places: the enable value from its file, the three timer values from
// the network family. A failed file read is just logged and the query goes on.
void zoosQuery(atCommand_t *cmd)
{
    uint8_t enable = 0;
    if (!readByte(ZORV_ZOOS_ENABLE_FILE, &enable))
        ZV_LOG("rd zoos file err");
    char text[64];
    // Switched off, the answer has a single value and the timers are not read, so a timer failure
    // cannot spoil it.
    if (enable == 0) {
        snprintf(text, sizeof text, "+ZCFG: \"zoos\",%u", unsigned(enable));
        return infoOk(cmd, text);
    }
    zv_nw_timer_cfg_s timer{};
    if (zv_nw_get_losscovtimer(simOf(cmd), &timer) != 0)
        return cme(cmd, kExecFailed);
    snprintf(text, sizeof text, "+ZCFG: \"zoos\",%u,%lu,%lu,%lu", unsigned(enable), (unsigned long)timer.time,
             (unsigned long)timer.count, (unsigned long)timer.maxlen);
    infoOk(cmd, text);
}

// Sends one information line per stored entry and then OK, so an empty history answers with OK
// alone. A failed read is reported before any line goes out.
void historyQuery(atCommand_t *cmd)
{
    zv_lte_card_history_info_s info{};
    const uint32_t r = zv_nw_get_history_freq(simOf(cmd), kRatLte, &info);
    if (r != 0)
        return familyError(cmd, r);
    // Stops after 16 entries even if the reported count is larger.
    for (uint32_t i = 0; i < info.number_of_history_info && i < 16; i++) {
        const zv_lte_history_freq_info_s &e = info.history_info[i];
        char text[80];
        snprintf(text, sizeof text, "+ZCFG: \"history/freq\",%d,%lu,%d,%lu", kRatLte, (unsigned long)e.plmnid,
                 int(e.history_info_type), (unsigned long)e.freq);
        atCmdRespInfoText(cmd->engine, text);
    }
    ok(cmd);
}

} // namespace

extern "C" {

void zorvane_exec_zcfg_esmfail_times_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    const uint8_t sim = simOf(cmd);
    if (isQuery(cmd)) {
        uint8_t times = 0;
        if (zv_nw_get_esmfail_times(sim, &times) != 0)
            return error(cmd);
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"esmfail/times\",%d\r\n", times);
        return infoOk(cmd, text);
    }
    uint32_t times;
    // The order matters: times has no value until oneValue accepts the parameter, and the short
    // circuit keeps the setter from running before that.
    if (!oneValue(cmd, 0, 5, &times) || zv_nw_set_esmfail_times(sim, uint8_t(times)) != 0)
        return error(cmd);
    ok(cmd);
}

// Checks the parameters one by one, then against each other, then sets the timers and last of all
// stores the enable value. A refused or failed timer setting therefore leaves the enable file as
// it was.
void zorvane_exec_zcfg_zoos_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return error(cmd);
    if (isQuery(cmd))
        return zoosQuery(cmd);
    if (cmd->param_count < 2 || cmd->param_count > 5)
        return cme(cmd, kBadParam);
    bool good = true;
    const uint32_t enable = zorv_atParamUintInRange(cmd->params[1], 0, 2, &good);
    // Positions not given stay 0. At most five parameters get here, so the loop fills no more than
    // these three.
    uint32_t values[3] = {}; // time, count, maximum length
    for (unsigned i = 0; good && i + 2 < cmd->param_count; i++)
        values[i] = zorv_atParamDefUintInRange(cmd->params[i + 2], 0, 0, 255, &good);
    if (!good)
        return cme(cmd, kBadParam);
    const bool maxlenGiven = cmd->param_count == 5;
    const bool extra = cmd->param_count > 2;
    // Off takes no further values, a maximum length needs a count, and further values need a time
    // above 0. The time must also stay below 60 times the maximum length: 30 with 1 passes, 120
    // with 2 is refused. A maximum length given as 0 always fails, since no time is below 0.
    if ((enable == 0 && extra) || (maxlenGiven && values[1] == 0) || (maxlenGiven && values[0] >= values[2] * 60) ||
        (values[0] == 0 && extra))
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    const zv_nw_timer_cfg_s timer{values[0], values[1], values[2]};
    // Mode 2 hands the same values to the limit timer as well; modes 0 and 1 send it zeros.
    const zv_nw_timer_cfg_s limited = enable == 2 ? timer : zv_nw_timer_cfg_s{0, 0, 0};
    if (zv_nw_set_losscovtimer(sim, &timer) != 0 || zv_nw_set_limittimer(sim, &limited) != 0)
        return cme(cmd, kExecFailed);
    // 0xFF lies outside 0..2, so it cannot pass for a stored mode. The file is written only when
    // it can't be read or holds another value.
    uint8_t stored = 0xFF;
    if ((!readByte(ZORV_ZOOS_ENABLE_FILE, &stored) || stored != enable) &&
        !writeByte(ZORV_ZOOS_ENABLE_FILE, uint8_t(enable))) {
        ZV_LOG("write zoos file err");
        return error(cmd);
    }
    ok(cmd);
}

void zorvane_exec_zcfg_pwrsweep_cmd(atCommand_t *cmd)
{
    switchRow(cmd, {"pwrsweep", zv_nw_get_pwrsweep, zv_nw_set_pwrsweep, true, 0});
}

void zorvane_exec_zcfg_wgm_cmd(atCommand_t *cmd)
{
    switchRow(cmd, {"wgm", zv_nw_get_weak_signal_mode, zv_nw_set_weak_signal_mode, false, 0});
}

void zorvane_exec_zcfg_disrplmn_cmd(atCommand_t *cmd)
{
    // The family keeps this value in a struct, hence the two adapters. Unlike the other two rows,
    // too many parameters answer 53 here.
    switchRow(cmd, {"disrplmn", getDisrplmn, setDisrplmn, false, kBadParam});
}

void zorvane_exec_zcfg_history_freq_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespInfoText(cmd->engine, "+ZCFG: \"history/freq\",(4)");
    if (cmd->type != AT_CMD_SET)
        return error(cmd);
    if (cmd->param_count < 2 || cmd->param_count > 9)
        return cme(cmd, kBadParam);
    bool good = true;
    if (zorv_atParamUint(cmd->params[1], &good) != kRatLte || !good)
        return cme(cmd, kBadParam);
    // A trailing comma after the technology still counts as a query, not as an empty mode.
    if (cmd->param_count == 2 || (cmd->param_count == 3 && zorv_atParamIsEmpty(cmd->params[2])))
        return historyQuery(cmd);
    const uint32_t mode = zorv_atParamUintInRange(cmd->params[2], 0, 1, &good);
    if (!good)
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    // Mode 0 clears the list and looks at nothing after the mode. A failure answers 53 here, while
    // the query and the set pass on the low byte of the family's error.
    if (mode == 0) {
        if (zv_nw_clear_history_freq(sim, kRatLte) != 0)
            return cme(cmd, kBadParam);
        return ok(cmd);
    }
    // <PLMN id>,<frequency> pairs; a value without its partner is refused
    // rather than dropped.
    const unsigned values = cmd->param_count - 3;
    if (values % 2 != 0)
        return cme(cmd, kBadParam);
    zv_lte_card_history_info_s info{};
    info.number_of_history_info = values / 2;
    // Pair i sits at parameters 3 + 2i and 4 + 2i: the first at 3 and 4, the third at 7 and 8.
    // Mode 1 without pairs skips the loop and sets a count of 0.
    for (unsigned i = 0; i < values / 2 && i < kMaxHistoryPairs; i++) {
        zv_lte_history_freq_info_s &e = info.history_info[i];
        e.history_info_type = 1;
        e.plmnid = zorv_atParamUint(cmd->params[3 + 2 * i], &good);
        e.freq = zorv_atParamUint(cmd->params[4 + 2 * i], &good);
    }
    if (!good)
        return cme(cmd, kBadParam);
    const uint32_t r = zv_nw_set_history_freq(sim, kRatLte, &info);
    if (r != 0)
        return familyError(cmd, r);
    ok(cmd);
}

void zorvane_exec_msclass_cfg_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    // Tests the count itself rather than calling isQuery, so an empty value after the comma goes
    // on to oneValue and is refused with 53.
    if (cmd->param_count == 1) {
        zv_msclass_t msclass{};
        if (zv_nw_get_msclass(&msclass) != 0)
            return cme(cmd, kExecFailed);
        char text[32];
        snprintf(text, sizeof text, "+ZCFG: \"msclass\",%d", msclass.gprs_class);
        return infoOk(cmd, text);
    }
    uint32_t gprs;
    if (!oneValue(cmd, 1, 12, &gprs))
        return cme(cmd, kBadParam);
    // The command sets just the first class; the second is written as 12 each time.
    const zv_msclass_t msclass{uint8_t(gprs), 12};
    if (zv_nw_set_msclass(&msclass) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_ims_cfg_cmd(atCommand_t *cmd)
{
    // Comes before the query test, so without the feature even a query answers with this error.
    if (!zv_model_feature_ctx.volte_enabled)
        return cme(cmd, kNoFeature);
    const uint8_t sim = simOf(cmd);
    if (isQuery(cmd)) {
        char text[32];
        // The first value uses the command's own coding, 1 for on and 2 for off; the second is the
        // registration state, 1 or 0.
        snprintf(text, sizeof text, "+ZCFG: \"ims\",%d,%d", zorv_ImsIsSet(sim) ? 1 : 2,
                 CFW_ImsIsRegistered(0, CFW_SIM_ID(sim)) ? 1 : 0);
        return infoOk(cmd, text);
    }
    uint32_t value;
    if (!oneValue(cmd, 1, 2, &value))
        return error(cmd);
    // The command's 2 for off becomes the 0 the family takes.
    if (zv_volte_set(sim, value == 1 ? 1 : 0) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_zcfg_tone_incoming_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"tone/incoming\",%d", zv_aud_get_ringtone_type());
        return infoOk(cmd, text);
    }
    static const uint32_t kTypes[] = {ZV_AUD_RING_NONE, ZV_AUD_RING_DIAL_TONE, ZV_AUD_RING_CUSTOMER_DEF};
    // Guards the read of the second parameter: with any other count the list lookup is skipped and
    // the command ends in ERROR.
    bool good = cmd->param_count == 2;
    const uint32_t type = good ? zorv_atParamUintInList(cmd->params[1], kTypes, 3, &good) : 0;
    if (!good)
        return error(cmd);
    if (zv_aud_set_ringtone_type(uint8_t(type)) != 0)
        return cme(cmd, kNotSupportedForm);
    ok(cmd);
}

} // extern "C"

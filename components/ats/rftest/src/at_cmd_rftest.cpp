// The RF test commands: +ZRFTESTMODE (the modem's non-signalling test),
// +ZRFTEST (transmission) and +ZRXFTM (reception with an RSSI reading). The
// transmit-power commands are in at_cmd_rfpower.cpp.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'R', 'F')

#include "ats_rftest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "rftest_internal.h"
#include "zorv_at_dispatch.h"
#include "zv_dev.h"

extern "C" {
Zorv_rftest_para_cfg zorv_rftest_para_cfg;
bool zorv_nst_mode[2];
uint8_t curr_netmode = 0, last_netmode = 0;
const uint16_t zv_band41_bw_sel = 0;
}

namespace rftest {
osiTimer_t *(*gSettleTimerCreate)(osiThread_t *thread, osiCallback_t cb, void *ctx) = osiTimerCreate;
} // namespace rftest

namespace {

using namespace rftest;

constexpr uint8_t kModeGsm = 1;
constexpr uint8_t kModeLte = 3;
constexpr unsigned kRxSettleMs = 50;

struct zrftest_label_type {
    uint8_t mode;
    const char *name;
    uint16_t band;
    uint16_t num;
    uint32_t tx_chanel_min, tx_chanel_max, rx_chanel_min, rx_chanel_max;
};

const zrftest_label_type zrftest_labels[14] = {
    {kModeGsm, "GSM900", 8, 900, 0, 1023, 0, 1023},
    {kModeGsm, "GSM1800", 64, 1800, 512, 885, 512, 885},
    {kModeGsm, "GSM1900", 128, 1900, 512, 810, 512, 810},
    {kModeGsm, "GSM850", 32, 850, 128, 251, 128, 251},
    {kModeLte, "LTE BAND1", 1, 1, 18000, 18599, 0, 599},
    {kModeLte, "LTE BAND3", 3, 3, 19200, 19949, 1200, 1949},
    {kModeLte, "LTE BAND5", 5, 5, 20400, 20649, 2400, 2649},
    {kModeLte, "LTE BAND7", 7, 7, 20750, 21449, 2750, 3449},
    {kModeLte, "LTE BAND8", 8, 8, 21450, 21799, 3450, 3799},
    {kModeLte, "LTE BAND20", 20, 20, 24150, 24449, 6150, 6449},
    {kModeLte, "LTE BAND28", 28, 28, 27210, 27659, 9210, 9659},
    {kModeLte, "LTE BAND38", 38, 38, 37750, 38249, 37750, 38249},
    {kModeLte, "LTE BAND40", 40, 40, 38650, 39649, 38650, 39649},
    {kModeLte, "LTE BAND41", 41, 41, 39650, 41589, 39650, 41589},
};

int zorv_get_zrftest_labels_check(const char *name)
{
    for (int i = 0; i < int(sizeof zrftest_labels / sizeof zrftest_labels[0]); i++) {
        if (strcasecmp(zrftest_labels[i].name, name) == 0)
            return i;
    }
    return -1;
}

// The modem's low-power lock, held while the test mode changes when sleep
// is allowed.
bool takeLpsLock(uint8_t sim)
{
    if (gAtSetting.csclk == 0)
        return false;
    CFW_EnableLpsLock(true, CFW_SIM_ID(sim));
    return true;
}

void releaseLpsLock(bool taken, uint8_t sim)
{
    if (taken)
        CFW_EnableLpsLock(false, CFW_SIM_ID(sim));
}

void testModeSet(atCommand_t *cmd)
{
    bool ok = cmd->param_count == 1;
    const uint32_t on = zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok);
    if (!ok)
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    if (zorv_nst_mode[sim] == (on == 1))
        return atCmdRespOK(cmd->engine);
    // Leaving the test mode only returns the radio to normal service.
    if (on == 1 && !factoryChangeAllowed(cmd))
        return;
    const bool lock = takeLpsLock(sim);
    Zorv_rftest_para_cfg &cfg = zorv_rftest_para_cfg;
    if (on == 1) {
        zorv_nst_mode[sim] = true;
        zv_dev_set_modem_fun(4, 0, sim);
        if (CFW_StartNstMode(CFW_SIM_ID(sim)) != 0) {
            releaseLpsLock(lock, sim);
            return cme(cmd, kExecFailed);
        }
        cfg.zorv_rftest_para_config.onoff = 1;
        cfg.zorv_rxftm_para_config.onoff = 1;
        return atCmdRespOK(cmd->engine);
    }
    zorv_nst_mode[sim] = false;
    if (CFW_StopNstMode(CFW_SIM_ID(sim)) != 0) {
        releaseLpsLock(lock, sim);
        return cme(cmd, kExecFailed);
    }
    zv_dev_set_modem_fun(1, 0, sim);
    releaseLpsLock(lock, sim);
    memset(&cfg, 0, sizeof cfg);
    curr_netmode = last_netmode = 0;
    atCmdRespOK(cmd->engine);
}

// What +ZRFTEST and +ZRXFTM share: the parsed setting and the rules for
// changing a running test.
struct TestRequest {
    const zrftest_label_type *row;
    CFW_NW_NST_TX_PARA_CONFIG setting;
};

// Parses band, channel, "on"|"off", power and mode with the direction's
// ranges; 0, or the error to answer.
int parseRequest(atCommand_t *cmd, bool receive, TestRequest *req)
{
    if (cmd->param_count < 5)
        return kBadParam;
    bool ok = true;
    const char *band = zorv_atParamStr(cmd->params[0], &ok);
    const int index = ok ? zorv_get_zrftest_labels_check(band) : -1;
    if (index < 0)
        return kBadParam;
    const zrftest_label_type &row = zrftest_labels[index];
    last_netmode = curr_netmode;
    curr_netmode = row.mode;
    const bool gsm = row.mode == kModeGsm;
    const uint32_t channel = zorv_atParamUint(cmd->params[1], &ok);
    const uint32_t lo = receive ? row.rx_chanel_min : row.tx_chanel_min;
    const uint32_t hi = receive ? row.rx_chanel_max : row.tx_chanel_max;
    if (!ok || channel < lo || channel > hi || (row.num == 900 && channel >= 125 && channel <= 974))
        return kBadParam;
    const char *onoff = zorv_atParamStr(cmd->params[2], &ok);
    if (!ok || (strcasecmp(onoff, "on") != 0 && strcasecmp(onoff, "off") != 0))
        return kBadParam;
    const int32_t power = zorv_atParamInt(cmd->params[3], &ok);
    if (!ok)
        return kBadParam;
    if (receive) {
        if (gsm ? power >= 0 || power < -32768 : power >= -24 || power < -32768)
            return kBadParam;
    } else if (row.num == 850 || row.num == 900 ? power < 5 || power > 19
               : gsm                            ? power < 0 || power > 15
                                                : power < -43 || power > 23) {
        return kBadParam;
    }
    const uint32_t mode = zorv_atParamUintInRange(cmd->params[4], 1, 2, &ok);
    if (!ok)
        return kBadParam;
    CFW_NW_NST_TX_PARA_CONFIG s;
    memset(&s, 0, sizeof s);
    if (gsm) {
        const unsigned most = receive ? 5 : 7;
        if (cmd->param_count > most)
            return kBadParam;
        const uint32_t p6 = cmd->param_count > 5 ? zorv_atParamDefUintInRange(cmd->params[5], 2, 1, 2, &ok) : 2;
        const uint32_t p7 = cmd->param_count > 6 ? zorv_atParamDefUintInRange(cmd->params[6], 1, 1, 4, &ok) : 1;
        if (!ok)
            return kBadParam;
        static const uint16_t kSlots[4] = {16, 48, 112, 240};
        s.TxRxmode = uint16_t(mode + p6 * 4 + kSlots[p7 - 1]);
        s.bw = 0;
    } else {
        if (cmd->param_count > 6)
            return kBadParam;
        const uint32_t bw = cmd->param_count > 5 ? zorv_atParamDefUintInRange(cmd->params[5], 3, 0, 5, &ok) : 3;
        if (!ok)
            return kBadParam;
        s.bw = uint16_t(bw);
        s.TxRxmode = uint16_t(mode);
    }
    s.band = row.num;
    s.channel = !receive && row.num < 33 ? channel - 18000 : channel;
    s.pwr = int16_t(receive && gsm ? -power : power);
    s.onoff = strcasecmp(onoff, "on") == 0 ? 0 : 1;
    s.TxRx = receive ? 1 : 0;
    if (row.num == 41)
        s.band_indicator = zv_band41_bw_sel;
    req->row = &row;
    req->setting = s;
    return 0;
}

bool sameRun(const CFW_NW_NST_TX_PARA_CONFIG &a, const CFW_NW_NST_TX_PARA_CONFIG &b)
{
    return a.band == b.band && a.channel == b.channel && a.bw == b.bw && a.pwr == b.pwr && a.TxRxmode == b.TxRxmode;
}

// The test mode restarted for a change of radio technology, and the on/off
// rule: 0 when the setting may be sent, -1 when it equals the stored one,
// else the error.
int admit(const CFW_NW_NST_TX_PARA_CONFIG &stored, const CFW_NW_NST_TX_PARA_CONFIG &s, uint8_t sim)
{
    if (curr_netmode != last_netmode) {
        if (CFW_StopNstMode(CFW_SIM_ID(sim)) != 0 || CFW_StartNstMode(CFW_SIM_ID(sim)) != 0)
            return kExecFailed;
    }
    if (memcmp(&stored, &s, sizeof s) == 0)
        return -1;
    if (stored.onoff == s.onoff)
        return kExecFailed;
    if (s.onoff == 1 && stored.onoff == 0 && !sameRun(stored, s))
        return kExecFailed;
    return 0;
}

// Stores the setting and sends it to the modem; a refused setting is not
// kept, so the same command typed again asks the modem again instead of
// being answered from what never ran.
bool storeAndSend(CFW_NW_NST_TX_PARA_CONFIG *stored, const CFW_NW_NST_TX_PARA_CONFIG &setting, uint8_t sim)
{
    const CFW_NW_NST_TX_PARA_CONFIG previous = *stored;
    *stored = setting;
    if (CFW_NstConfig(stored, CFW_SIM_ID(sim)) == 0)
        return true;
    *stored = previous;
    return false;
}

void rftestSet(atCommand_t *cmd)
{
    TestRequest req;
    const int err = parseRequest(cmd, false, &req);
    if (err != 0)
        return cme(cmd, err);
    CFW_NW_NST_TX_PARA_CONFIG &stored = zorv_rftest_para_cfg.zorv_rftest_para_config;
    const uint8_t sim = simOf(cmd);
    const int rule = admit(stored, req.setting, sim);
    if (rule == -1)
        return atCmdRespOK(cmd->engine);
    if (rule != 0)
        return cme(cmd, rule);
    if (!storeAndSend(&stored, req.setting, sim))
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void answerRssi(atCommand_t *cmd, bool gsm)
{
    char text[40];
    snprintf(text, sizeof text, gsm ? "+ZRXFTM: -%ld" : "+ZRXFTM: %ld,-", long(zorv_rftest_para_cfg.zorv_rssi));
    infoOk(cmd, text);
}

// The receiver settles for 50 ms after its setting before the RSSI is read.
// The wait is a timer of the AT thread: a sleep would hold every channel's
// commands meanwhile. The timer is made before the setting goes to the
// modem: a setting the modem took is always answered for, and one that could
// not be waited out is not sent (error 50, the stored setting unchanged). The
// running command owns the record and frees it when it ends; a record whose
// channel went away meanwhile frees itself at the expiry and writes nothing.
struct RxSettling {
    atCommand_t *cmd;
    struct zv_dispatch *engine;
    osiTimer_t *timer;
    bool gsm;      // the answer's form
    bool stopping; // "off": OK alone
};

void settlingFree(RxSettling *settling)
{
    osiTimerDelete(settling->timer);
    free(settling);
}

// The command's end (its final result), whoever wrote it.
void settlingEnded(atCommand_t *cmd)
{
    auto *settling = static_cast<RxSettling *>(cmd->async_ctx);
    cmd->async_ctx = nullptr;
    if (settling != nullptr)
        settlingFree(settling);
}

void rxSettled(void *ctx)
{
    auto *settling = static_cast<RxSettling *>(ctx);
    atCommand_t *cmd = settling->cmd;
    if (!zorv_at_cmd_awaits(settling->engine, cmd, settling)) {
        ZV_LOG("receive test of a closed channel: answer dropped");
        if (cmd->async_ctx == settling) {
            cmd->async_ctx = nullptr;
            cmd->async_ctx_destroy = nullptr;
        }
        return settlingFree(settling);
    }
    const bool gsm = settling->gsm;
    if (settling->stopping)
        return atCmdRespOK(cmd->engine); // ends the command, which frees the record
    zorv_rftest_para_cfg.zorv_rssi = CFW_NstGetrssi();
    answerRssi(cmd, gsm);
}

// The settle timer's record for `cmd`, not started; NULL when memory is short.
RxSettling *settlingFor(atCommand_t *cmd, bool gsm, bool stopping)
{
    auto *settling = static_cast<RxSettling *>(calloc(1, sizeof(RxSettling)));
    if (settling == nullptr)
        return nullptr;
    *settling = RxSettling{cmd, cmd->engine, nullptr, gsm, stopping};
    settling->timer = gSettleTimerCreate(zorv_at_get_engine_id(), rxSettled, settling);
    if (settling->timer == nullptr) {
        free(settling);
        return nullptr;
    }
    return settling;
}

void rxftmSet(atCommand_t *cmd)
{
    TestRequest req;
    const int err = parseRequest(cmd, true, &req);
    if (err != 0)
        return cme(cmd, err);
    const bool gsm = req.row->mode == kModeGsm;
    CFW_NW_NST_TX_PARA_CONFIG &stored = zorv_rftest_para_cfg.zorv_rxftm_para_config;
    const uint8_t sim = simOf(cmd);
    const int rule = admit(stored, req.setting, sim);
    if (rule == -1)
        return req.setting.onoff == 0 ? answerRssi(cmd, gsm) : atCmdRespOK(cmd->engine);
    if (rule != 0)
        return cme(cmd, rule);
    RxSettling *settling = settlingFor(cmd, gsm, req.setting.onoff == 1);
    if (settling == nullptr) {
        ZV_LOG("receive test: no settle timer, setting not sent");
        return cme(cmd, kExecFailed);
    }
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = settling;
    cmd->async_ctx_destroy = settlingEnded;
    if (!storeAndSend(&stored, req.setting, sim))
        return cme(cmd, kExecFailed); // ends the command, which frees the record
    osiTimerStart(settling->timer, kRxSettleMs);
}

} // namespace

extern "C" {

void zorv_exec_zrftestmode_cmd(atCommand_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_SET:
        return testModeSet(cmd);
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+ZRFTESTMODE: %d", zorv_nst_mode[simOf(cmd)] ? 1 : 0);
        return infoOk(cmd, text);
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZRFTESTMODE: (0,1)");
    default:
        return cme(cmd, kNotSupported);
    }
}

void zorv_exec_zrftest_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET && cmd->type != AT_CMD_TEST)
        return cme(cmd, kNotSupported);
    if (!zorv_nst_mode[simOf(cmd)])
        return atCmdRespError(cmd->engine);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZRFTEST: <band>,<TX_channel>,<enable>,<TX_power>,(1,2),<LTE_BW>");
    if (!factoryChangeAllowed(cmd))
        return;
    rftestSet(cmd);
}

void zorv_exec_zrxftm_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET && cmd->type != AT_CMD_TEST)
        return cme(cmd, kNotSupported);
    if (!zorv_nst_mode[simOf(cmd)])
        return atCmdRespError(cmd->engine);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZRXFTM: <band>,<RX_channel>,<enable>,<RX_power>,(1,2),<LTE_BW>");
    if (!factoryChangeAllowed(cmd))
        return;
    rxftmSet(cmd);
}

} // extern "C"

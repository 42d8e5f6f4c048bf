// +ZRFTESTMODE, +ZRFTEST, +ZRXFTM, +ZPWRBACKOFF and +ZPWRGSM.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'R', 'F')

#include "ats_rftest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at_dispatch.h"
#include "zv_dev.h"
#include "zv_nw.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
Zorv_rftest_para_cfg zorv_rftest_para_cfg;
bool zorv_nst_mode[2];
uint8_t curr_netmode = 0, last_netmode = 0;
const uint16_t zv_band41_bw_sel = 0;
}

namespace {

constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;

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

void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

uint8_t simOf(atCommand_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(sim < 0 || sim > 1 ? 0 : sim);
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
    stored = req.setting;
    if (CFW_NstConfig(&stored, CFW_SIM_ID(sim)) != 0)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void answerRssi(atCommand_t *cmd, bool gsm)
{
    char text[40];
    snprintf(text, sizeof text, gsm ? "+ZRXFTM: -%ld" : "+ZRXFTM: %ld,-", long(zorv_rftest_para_cfg.zorv_rssi));
    infoOk(cmd, text);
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
    stored = req.setting;
    if (CFW_NstConfig(&stored, CFW_SIM_ID(sim)) != 0)
        return cme(cmd, kExecFailed);
    osiThreadSleep(kRxSettleMs);
    if (req.setting.onoff == 1)
        return atCmdRespOK(cmd->engine);
    zorv_rftest_para_cfg.zorv_rssi = CFW_NstGetrssi();
    answerRssi(cmd, gsm);
}

// "+ZPWRBACKOFF"'s band names: GSM850 0, GSM900 1, GSM1800 2, GSM1900 3,
// "LTE<n>" 4 with n in 1..66; -1 otherwise.
int zorv_get_pwr_backoff_labels_type(const char *name, uint16_t *lteBand)
{
    static const char *const kGsm[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (int i = 0; i < 4; i++) {
        if (strcasecmp(name, kGsm[i]) == 0)
            return i;
    }
    if (strncasecmp(name, "LTE", 3) != 0 || name[3] == 0 || strlen(name) > 5)
        return -1;
    unsigned n = 0;
    for (const char *p = name + 3; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + unsigned(*p - '0');
    }
    if (n < 1 || n > 66)
        return -1;
    *lteBand = uint16_t(n);
    return 4;
}

// dBm to the modem's value for a band type; false when not allowed.
bool powerValue(int type, int32_t dbm, int32_t *value)
{
    if (type <= 1) {
        if (dbm < 7 || dbm > 35 || dbm % 2 == 0)
            return false;
        *value = 19 - (dbm - 5) / 2;
    } else if (type <= 3) {
        if (dbm < 2 || dbm > 32 || dbm % 2 != 0)
            return false;
        *value = 15 - dbm / 2;
    } else {
        if (dbm < -42 || dbm > 26)
            return false;
        *value = dbm + 46;
    }
    return true;
}

int32_t powerOf(int type, int32_t value)
{
    if (type <= 1)
        return 43 - 2 * value;
    if (type <= 3)
        return 30 - 2 * value;
    return value - 46;
}

void pwrbackoffSet(atCommand_t *cmd)
{
    if (cmd->param_count < 1 || cmd->param_count > 3)
        return cme(cmd, kBadParam);
    bool ok = true;
    const char *name = zorv_atParamStr(cmd->params[0], &ok);
    uint16_t lteBand = 0;
    const int type = ok ? zorv_get_pwr_backoff_labels_type(name, &lteBand) : -1;
    if (type < 0)
        return cme(cmd, kBadParam);
    const uint16_t rat = type == 4 ? 1 : 0;
    const uint16_t band = type == 4 ? lteBand : uint16_t(type);
    uint16_t low = 0, high = 0;
    const bool known = CFW_GetRFFreqPwrRange(rat, band, &low, &high) != 0;
    char text[64];
    if (cmd->param_count == 1) {
        if (!known)
            return atCmdRespOK(cmd->engine);
        // GSM levels fall as the power rises: the low level is the high power.
        const int32_t top = type == 4 ? powerOf(type, int16_t(high)) : powerOf(type, int16_t(low));
        const int32_t bottom = type == 4 ? powerOf(type, int16_t(low)) : powerOf(type, int16_t(high));
        snprintf(text, sizeof text, "%s: \"%s\",%d,%d", "+ZPWRBACKOFF", name, int(top), int(bottom));
        return infoOk(cmd, text);
    }
    int32_t lowValue = known ? int16_t(low) : (type <= 1 ? 5 : type <= 3 ? 0 : 3);
    int32_t highValue = known ? int16_t(high) : (type <= 1 ? 19 : type <= 3 ? 15 : 72);
    const bool upperGiven = !zorv_atParamIsEmpty(cmd->params[1]);
    const bool lowerGiven = cmd->param_count == 3 && !zorv_atParamIsEmpty(cmd->params[2]);
    if (!upperGiven && !lowerGiven)
        return cme(cmd, kBadParam);
    int32_t value;
    if (upperGiven) {
        const int32_t dbm = zorv_atParamInt(cmd->params[1], &ok);
        if (!ok || !powerValue(type, dbm, &value))
            return cme(cmd, kBadParam);
        (type == 4 ? highValue : lowValue) = value;
    }
    if (lowerGiven) {
        const int32_t dbm = zorv_atParamInt(cmd->params[2], &ok);
        if (!ok || !powerValue(type, dbm, &value))
            return cme(cmd, kBadParam);
        (type == 4 ? lowValue : highValue) = value;
    }
    const int32_t top = type == 4 ? powerOf(type, highValue) : powerOf(type, lowValue);
    const int32_t bottom = type == 4 ? powerOf(type, lowValue) : powerOf(type, highValue);
    if (top < bottom)
        return cme(cmd, kBadParam);
    if (CFW_SetRFFreqPwrRange(rat, band, uint16_t(lowValue), uint16_t(highValue)) != 0)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

// "+ZRFPWRCFG"'s band names: "GSM850".."GSM1900" or "LTE" and a number.
bool rfpwrcfgBand(const char *name, zv_band_rfpwrcfg_t *cfg)
{
    static const char *const kGsm[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (uint8_t i = 0; i < 4; i++) {
        if (strcasecmp(name, kGsm[i]) == 0) {
            cfg->band_type = i;
            return true;
        }
    }
    if (strncasecmp(name, "LTE", 3) != 0 || name[3] == 0 || strlen(name) > 6)
        return false;
    unsigned n = 0;
    for (const char *p = name + 3; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + unsigned(*p - '0');
    }
    cfg->band_type = ZV_BAND_LTE;
    cfg->lte_band = uint16_t(n);
    return true;
}

int rfpwrcfgError(uint32_t rc) { return rc == ZV_NW_INVALID_PARAM_ERR ? kBadParam : kExecFailed; }

void rfpwrcfgSet(atCommand_t *cmd)
{
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 4;
    const char *name = ok ? zorv_atParamStr(cmd->params[0], &ok) : nullptr;
    zv_band_rfpwrcfg_t cfg = {};
    if (!ok || !rfpwrcfgBand(name, &cfg) || (cmd->param_count == 4 && cfg.band_type != ZV_BAND_LTE))
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    uint32_t rc = zv_nw_get_rfpwrcfg(sim, &cfg);
    if (rc != 0)
        return cme(cmd, rfpwrcfgError(rc));
    const bool lte = cfg.band_type == ZV_BAND_LTE;
    char text[64];
    if (cmd->param_count == 1) {
        if (lte)
            snprintf(text, sizeof text, "%s: \"%s\",%d,%d,%d", "+ZRFPWRCFG", name, cfg.min_val, cfg.max_val,
                     cfg.ctrl_val);
        else
            snprintf(text, sizeof text, "%s: \"%s\",%d,%d", "+ZRFPWRCFG", name, cfg.min_val, cfg.max_val);
        return infoOk(cmd, text);
    }
    bool given = false;
    int16_t *fields[3] = {&cfg.min_val, &cfg.max_val, &cfg.ctrl_val};
    const int32_t lo[3] = {-43, -43, 0}, hi[3] = {33, 33, 2};
    for (unsigned i = 0; i + 1 < cmd->param_count; i++) {
        if (zorv_atParamIsEmpty(cmd->params[i + 1]))
            continue;
        *fields[i] = int16_t(zorv_atParamIntInRange(cmd->params[i + 1], lo[i], hi[i], &ok));
        given = true;
    }
    if (!ok || !given)
        return cme(cmd, kBadParam);
    rc = zv_nw_set_rfpwrcfg(sim, &cfg);
    if (rc != 0)
        return cme(cmd, rfpwrcfgError(rc));
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void zorv_exec_zrfpwrcfg_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_SET)
        return rfpwrcfgSet(cmd);
    if (cmd->type != AT_CMD_TEST)
        return cme(cmd, kUnsupportedForm);
    static const char kGsmLow[] = "(5,7,9,11,13,15,17,19,21,23,25,27,29,31,33)";
    static const char kGsmHigh[] = "(0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30)";
    static const char *const kNames[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    char text[160];
    for (int i = 0; i < 4; i++) {
        const char *range = i < 2 ? kGsmLow : kGsmHigh;
        snprintf(text, sizeof text, "+ZRFPWRCFG: \"%s\",%s,%s", kNames[i], range, range);
        atCmdRespInfoText(cmd->engine, text);
    }
    infoOk(cmd, "+ZRFPWRCFG: \"LTE<x>\",(-43~23),(-43~23),(0,2)");
}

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
    rxftmSet(cmd);
}

void zorv_exec_zpwrbackoff_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_SET)
        return pwrbackoffSet(cmd);
    if (cmd->type != AT_CMD_TEST)
        return atCmdRespError(cmd->engine);
    static const char kGsmLow[] = "(7,9,11,13,15,17,19,21,23,25,27,29,31,33,35)";
    static const char kGsmHigh[] = "(2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32)";
    char text[160];
    static const char *const kNames[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (int i = 0; i < 4; i++) {
        const char *range = i < 2 ? kGsmLow : kGsmHigh;
        snprintf(text, sizeof text, "+ZPWRBACKOFF: \"%s\",%s,%s", kNames[i], range, range);
        atCmdRespInfoText(cmd->engine, text);
    }
    infoOk(cmd, "+ZPWRBACKOFF: \"LTE<x>\",(-42~26),(-42~26)");
}

void zorv_exec_zpwrgsm_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return atCmdRespOK(cmd->engine);
    bool ok = cmd->param_count == 1;
    const uint32_t value = zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok);
    if (!ok)
        return cme(cmd, kBadParam);
    CFW_NwSetGsmTx(uint8_t(value), CFW_SIM_ID(simOf(cmd)));
    atCmdRespOK(cmd->engine);
}

} // extern "C"

// The transmit-power commands: +ZPWRBACKOFF (the modem's per-band range in
// GSM power-control levels or LTE dBm), +ZRFPWRCFG (the open API's per-band
// range and boost) and +ZPWRGSM (the GSM transmit switch).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'R', 'F')

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "ats_rftest.h"
#include "cfw_rpc_api.h"
#include "rftest_internal.h"
#include "zv_nw.h"

namespace {

using namespace rftest;

// "+ZPWRBACKOFF"'s band names: GSM850 0, GSM900 1, GSM1800 2, GSM1900 3,
// "LTE<n>" 4 with n in 1..66; -1 otherwise.
int zorv_get_pwr_backoff_labels_type(const char *name, uint16_t *lteBand)
{
    // The position in this table is the band type that is returned, and it is also passed to the
    // modem as the GSM band, so the order matters.
    static const char *const kGsm[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (int i = 0; i < 4; i++) {
        if (strcasecmp(name, kGsm[i]) == 0)
            return i;
    }
    // At most two digits may follow, as in "LTE66". name[3] is looked at only once three
    // characters have matched, so it lies within the string.
    if (strncasecmp(name, "LTE", 3) != 0 || name[3] == 0 || strlen(name) > 5)
        return -1;
    unsigned n = 0;
    for (const char *p = name + 3; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + unsigned(*p - '0');
    }
    // The value is checked, not the spelling: "LTE07" is band 7, while "LTE0" and "LTE67" are
    // refused.
    if (n < 1 || n > 66)
        return -1;
    *lteBand = uint16_t(n);
    return 4;
}

// dBm to the modem's value for a band type; false when not allowed.
bool powerValue(int type, int32_t dbm, int32_t *value)
{
    // GSM850 and GSM900 take odd powers from 7 to 35 dBm, and the level falls as the power rises:
    // 33 gives 19 - 14 = 5, 7 gives 18.
    if (type <= 1) {
        if (dbm < 7 || dbm > 35 || dbm % 2 == 0)
            return false;
        *value = 19 - (dbm - 5) / 2;
    } else if (type <= 3) {
        // GSM1800 and GSM1900 take even powers from 2 to 32 dBm: 30 gives level 0 and 32 gives -1,
        // so the value has to stay signed.
        if (dbm < 2 || dbm > 32 || dbm % 2 != 0)
            return false;
        *value = 15 - dbm / 2;
    } else {
        // LTE values rise with the power: -42 dBm gives 4, 26 dBm gives 72.
        if (dbm < -42 || dbm > 26)
            return false;
        *value = dbm + 46;
    }
    return true;
}

// The inverse of powerValue, which must change together with it: level 5 on GSM900 is 33 dBm,
// level -1 on GSM1800 is 32 dBm, value 72 on LTE is 26 dBm. It checks no range, as it also has to
// translate limits that came from the modem.
int32_t powerOf(int type, int32_t value)
{
    if (type <= 1)
        return 43 - 2 * value;
    if (type <= 3)
        return 30 - 2 * value;
    return value - 46;
}

// With the band name alone this reads the range; with an upper and a lower power in dBm after it,
// it changes the range. Either power may be left out, and that side then keeps its current limit.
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
    // A nonzero result means success here, whereas the set call further down reports success with
    // 0.
    const bool known = CFW_GetRFFreqPwrRange(rat, band, &low, &high) != 0;
    char text[64];
    if (cmd->param_count == 1) {
        // A band without a known range is not an error: the answer is a plain OK without an
        // information line.
        if (!known)
            return atCmdRespOK(cmd->engine);
        // GSM levels fall as the power rises: the low level is the high power.
        const int32_t top = type == 4 ? powerOf(type, int16_t(high)) : powerOf(type, int16_t(low));
        const int32_t bottom = type == 4 ? powerOf(type, int16_t(low)) : powerOf(type, int16_t(high));
        snprintf(text, sizeof text, "%s: \"%s\",%d,%d", "+ZPWRBACKOFF", name, int(top), int(bottom));
        return infoOk(cmd, text);
    }
    // The cast to int16_t brings back negative levels, since -1 travels as 65535. Without a known
    // range the defaults stand for 33 to 5 dBm, 30 to 0 dBm and, on LTE, 26 to -43 dBm.
    int32_t lowValue = known ? int16_t(low) : (type <= 1 ? 5 : type <= 3 ? 0 : 3);
    int32_t highValue = known ? int16_t(high) : (type <= 1 ? 19 : type <= 3 ? 15 : 72);
    const bool upperGiven = !zorv_atParamIsEmpty(cmd->params[1]);
    const bool lowerGiven = cmd->param_count == 3 && !zorv_atParamIsEmpty(cmd->params[2]);
    if (!upperGiven && !lowerGiven)
        return cme(cmd, kBadParam);
    int32_t value;
    // The upper power is the high value on LTE but the low level on GSM. The lower power below
    // goes the opposite way.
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
    // Compared in dBm, so that one test serves both directions. For GSM900 with an upper power of
    // 31 alone and the default limits, the levels are 6 and 19, which are 31 and 5 dBm, and the
    // range is accepted.
    const int32_t top = type == 4 ? powerOf(type, highValue) : powerOf(type, lowValue);
    const int32_t bottom = type == 4 ? powerOf(type, lowValue) : powerOf(type, highValue);
    if (top < bottom)
        return cme(cmd, kBadParam);
    // Asked after the input has been checked and right before the change, so a query never gets
    // here. On a refusal the function returns without sending anything more.
    if (!factoryChangeAllowed(cmd))
        return;
    if (CFW_SetRFFreqPwrRange(rat, band, uint16_t(lowValue), uint16_t(highValue)) != 0)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

// "+ZRFPWRCFG"'s band names: "GSM850".."GSM1900" or "LTE" and a number.
bool rfpwrcfgBand(const char *name, zv_band_rfpwrcfg_t *cfg)
{
    // The index is cast straight to the API's band type, so the order has to follow that
    // enumeration.
    static const char *const kGsm[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (uint8_t i = 0; i < 4; i++) {
        if (strcasecmp(name, kGsm[i]) == 0) {
            cfg->band_type = zv_band_type_e(i);
            return true;
        }
    }
    // Up to three digits are taken, one more than +ZPWRBACKOFF allows. The number itself is not
    // checked here; the read that follows in rfpwrcfgSet can still refuse it.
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
    // The count is checked first, so the first parameter is touched only when it is there.
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 4;
    const char *name = ok ? zorv_atParamStr(cmd->params[0], &ok) : nullptr;
    zv_band_rfpwrcfg_t cfg = {};
    // The fourth parameter is the boost, which exists for LTE alone.
    if (!ok || !rfpwrcfgBand(name, &cfg) || (cmd->param_count == 4 && cfg.band_type != ZV_BAND_LTE))
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    // The current settings are read even for a change: a field that is left out then keeps its
    // value when the whole structure is written back.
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
    // Parameter i + 1 belongs to field i, and an empty one is skipped: "LTE3",,20 changes max_val
    // to 20 and leaves min_val as it was read.
    for (unsigned i = 0; i + 1 < cmd->param_count; i++) {
        if (zorv_atParamIsEmpty(cmd->params[i + 1]))
            continue;
        *fields[i] = int16_t(zorv_atParamIntInRange(cmd->params[i + 1], lo[i], hi[i], &ok));
        given = true;
    }
    // An out-of-range number still sets `given`, so both flags are needed: one for bad values, the
    // other for a command whose values are all empty.
    if (!ok || !given)
        return cme(cmd, kBadParam);
    if (!factoryChangeAllowed(cmd))
        return;
    rc = zv_nw_set_rfpwrcfg(sim, &cfg);
    if (rc != 0)
        return cme(cmd, rfpwrcfgError(rc));
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void zorv_exec_zpwrbackoff_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_SET)
        return pwrbackoffSet(cmd);
    // The read form ends in an error too, because reading is done by the set form with a band name
    // alone.
    if (cmd->type != AT_CMD_TEST)
        return atCmdRespError(cmd->engine);
    static const char kGsmLow[] = "(7,9,11,13,15,17,19,21,23,25,27,29,31,33,35)";
    static const char kGsmHigh[] = "(2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32)";
    char text[160];
    static const char *const kNames[4] = {"GSM850", "GSM900", "GSM1800", "GSM1900"};
    for (int i = 0; i < 4; i++) {
        // The first two names are the bands with odd powers. The same list is printed twice, for
        // the upper and for the lower power.
        const char *range = i < 2 ? kGsmLow : kGsmHigh;
        snprintf(text, sizeof text, "+ZPWRBACKOFF: \"%s\",%s,%s", kNames[i], range, range);
        atCmdRespInfoText(cmd->engine, text);
    }
    infoOk(cmd, "+ZPWRBACKOFF: \"LTE<x>\",(-42~26),(-42~26)");
}

void zorv_exec_zpwrgsm_cmd(atCommand_t *cmd)
{
    // The other forms are answered with a bare OK and do not report the state of the switch.
    if (cmd->type != AT_CMD_SET)
        return atCmdRespOK(cmd->engine);
    bool ok = cmd->param_count == 1;
    const uint32_t value = zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok);
    if (!ok)
        return cme(cmd, kBadParam);
    if (!factoryChangeAllowed(cmd))
        return;
    // The switch is the modem's: a refusal leaves the transmitter as it was.
    if (CFW_NwSetGsmTx(uint8_t(value), CFW_SIM_ID(simOf(cmd))) != 0)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void zorv_exec_zrfpwrcfg_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_SET)
        return rfpwrcfgSet(cmd);
    // The read form is refused here as well, but with a numbered error where +ZPWRBACKOFF gives a
    // plain one.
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

} // extern "C"

// +ZCFG radio sub-settings: the scan mode and sequence (the modem's RAT
// setting, saved by the network family) and the bands as masks or as band
// lists. A change made while the radio is on restarts the radio so that the
// modem searches under it: the restart runs on "ZUTIHandle", where the
// radio's answers arrive, and the command stays pending until the radio is
// back on, without holding the AT line thread.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <ctype.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "zcfg_internal.h"
#include "zorv_zcfg.h"
#include "zv_nw.h"

using namespace zcfg;

namespace {

constexpr uint8_t kRatAuto = 0, kRatGsm = 2, kRatLte = 4;
constexpr unsigned kMaxLteBandNumbers = 24;
constexpr uint8_t kNoSave = ZORV_RADIO_RESTART_NO_SAVE;

CFW_SIM_ID cfwSim(uint8_t sim) { return CFW_SIM_ID(sim); }

// The answers of the radio restarts, on "ZUTIHandle"; the restart itself
// tells the switch-off's answer from the switch-on's.
void nwscanmodeSetCommRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }
void nwscanmodeSetCommEnableRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }
void zorv_band_setCommRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }
void zorv_band_setCommEnableRsp(void *ctx, const osiEvent_t *event) { zorv_cfg_radio_restart_answer(ctx, event); }

// After a stored change: nothing more in flight mode or with <effect> 0
// (the scan mode, if any, saved at once), else the radio restart, which
// ends the command.
void applyNow(atCommand_t *cmd, bool effect, const zorv_radio_restart_s &restart)
{
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    if (CFW_GetComm(&comm, cfwSim(restart.sim)) != 0)
        return cme(cmd, kExecFailed);
    if (comm != CFW_ENABLE_COMM || !effect) {
        if (restart.save_rat != kNoSave && zorv_nw_nwscanmode_save(restart.sim, restart.save_rat) != 0)
            ZV_LOG("save scan mode failed");
        return ok(cmd);
    }
    zorv_cfg_radio_restart(cmd, &restart);
}

// <effect> at `index` (0..1, default 1).
bool effectParam(atCommand_t *cmd, unsigned index, bool *effect)
{
    if (cmd->param_count <= index) {
        *effect = true;
        return true;
    }
    bool good = true;
    *effect = zorv_atParamDefUintInRange(cmd->params[index], 1, 0, 1, &good) != 0;
    return good;
}

// ---- scan mode and sequence

uint8_t scanModeOfRat(uint8_t rat, bool sequence, uint8_t flag)
{
    if (zv_gsm_select == 0)
        return 3;
    if (rat == kRatGsm)
        return 1;
    if (rat == kRatLte)
        return 3;
    return sequence && flag != 0 ? 7 : 0;
}

void scanModeCmd(atCommand_t *cmd)
{
    bool good = true;
    const char *typed = zorv_atParamStr(cmd->params[0], &good);
    char name[16] = {};
    for (size_t i = 0; typed != nullptr && typed[i] != 0 && i + 1 < sizeof name; i++)
        name[i] = char(tolower(uint8_t(typed[i])));
    const bool sequence = strcmp(name, "nwscanseq") == 0;
    if (cmd->param_count > 3)
        return cme(cmd, kBadParam);
    uint8_t flag = 0;
    readByte(ZORV_NWSCANSEQ7_FILE, &flag); // a missing file: flag 0
    const uint8_t sim = simOf(cmd);
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZCFG: \"%s\",%d", name, scanModeOfRat(CFW_NWGetRat(cfwSim(sim)), sequence, flag));
        return infoOk(cmd, text);
    }
    static const uint32_t kModes[] = {0, 1, 3};
    static const uint32_t kSequences[] = {0, 1, 3, 7};
    uint32_t value = sequence ? zorv_atParamUintInList(cmd->params[1], kSequences, 4, &good)
                              : zorv_atParamUintInList(cmd->params[1], kModes, 3, &good);
    bool effect = true;
    if (!good || (zv_gsm_select == 0 && value == 1) || !effectParam(cmd, 2, &effect))
        return cme(cmd, kBadParam);
    const uint8_t newFlag = value == 7 ? 1 : 0;
    if (value == 7)
        value = 0;
    if (newFlag != flag && !writeByte(ZORV_NWSCANSEQ7_FILE, newFlag)) {
        ZV_LOG("write scan sequence flag failed");
        return cme(cmd, kWriteFailed);
    }
    const uint8_t target = value == 1 ? kRatGsm : value == 3 ? kRatLte : zv_gsm_select == 0 ? kRatLte : kRatAuto;
    if (target == CFW_NWGetRat(cfwSim(sim)))
        return ok(cmd);
    if (CFW_NWSetRat(target, cfwSim(sim)) != 0)
        return cme(cmd, kExecFailed);
    const uint8_t offDetail = CFW_NWGetRat(cfwSim(sim)) == kRatGsm ? 3 : 0;
    applyNow(cmd, effect, {sim, offDetail, target, nwscanmodeSetCommRsp, nwscanmodeSetCommEnableRsp});
}

// ---- bands

// Hexadecimal digits (an optional "0x" first), all consumed, into the LTE
// mask and, past 16 digits on a product with bands above 64, the extended
// one; each below 2^63.
bool lteMaskParam(zv_at_param_t *param, int64_t *lte, int64_t *ext)
{
    bool good = true;
    const char *text = zorv_atParamRawText(param, &good);
    if (!good || text == nullptr)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    const size_t n = strlen(text);
    const size_t maxDigits = zv_lte_ext_size == 0 ? 16 : 32;
    if (n == 0 || n > maxDigits)
        return false;
    uint64_t high = 0, low = 0;
    for (size_t i = 0; i < n; i++) {
        const int d = zorv_atParamHex2Num(uint8_t(text[i]));
        if (d < 0)
            return false;
        if (n - i > 16)
            high = high << 4 | uint64_t(d);
        else
            low = low << 4 | uint64_t(d);
    }
    if (low >> 63 != 0 || high >> 63 != 0)
        return false;
    *lte = int64_t(low);
    *ext = int64_t(high);
    return true;
}

bool gsmMaskParam(zv_at_param_t *param, int64_t *gsm)
{
    bool good = true;
    const char *text = zorv_atParamRawText(param, &good);
    if (!good || text == nullptr)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    const size_t n = strlen(text);
    if (n == 0 || n > 4)
        return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        const int d = zorv_atParamHex2Num(uint8_t(text[i]));
        if (d < 0)
            return false;
        v = v << 4 | d;
    }
    *gsm = v;
    return true;
}

void setBands(atCommand_t *cmd, const zv_nw_band_info_t &info, bool effect)
{
    if (info.gsmbandval == 0 && info.ltebandval == 0 && info.lteextbandval == 0)
        return ok(cmd);
    const uint8_t sim = simOf(cmd);
    if (zv_nw_set_cfg_band(sim, &info) != 0)
        return cme(cmd, kExecFailed);
    applyNow(cmd, effect, {sim, 0, kNoSave, zorv_band_setCommRsp, zorv_band_setCommEnableRsp});
}

bool extShown(int64_t ext) { return ext != 0 && (uint64_t(ext) >> 63) == 0; }

void bandQuery(atCommand_t *cmd)
{
    zv_nw_band_info_t info{};
    if (zv_nw_get_cfg_band(simOf(cmd), &info) != 0)
        return cme(cmd, kExecFailed);
    char text[96];
    if (!extShown(info.lteextbandval))
        snprintf(text, sizeof text, "+ZCFG: \"band\",0x%llx,0x%llx", (unsigned long long)info.gsmbandval,
                 (unsigned long long)info.ltebandval);
    else
        snprintf(text, sizeof text, "+ZCFG: \"band\",0x%llx,0x%llx%016llx", (unsigned long long)info.gsmbandval,
                 (unsigned long long)info.lteextbandval, (unsigned long long)info.ltebandval);
    infoOk(cmd, text);
}

// A ':'-separated list of bands, appended to `out`.
void appendBand(char *out, size_t size, const char *band)
{
    const size_t n = strlen(out);
    snprintf(out + n, size - n, "%s%s", n != 0 ? ":" : "", band);
}

void bandstrQuery(atCommand_t *cmd)
{
    zv_nw_band_info_t info{};
    if (zv_nw_get_cfg_band(simOf(cmd), &info) != 0)
        return cme(cmd, kExecFailed);
    char list[400] = {};
    char number[8];
    for (unsigned b = 0; b < 64; b++) {
        if ((uint64_t(info.ltebandval) >> b) & 1) {
            snprintf(number, sizeof number, "%u", b + 1);
            appendBand(list, sizeof list, number);
        }
    }
    if (extShown(info.lteextbandval)) {
        for (unsigned b = 0; b < 64; b++) {
            if ((uint64_t(info.lteextbandval) >> b) & 1) {
                snprintf(number, sizeof number, "%u", b + 65);
                appendBand(list, sizeof list, number);
            }
        }
    }
    char text[440];
    snprintf(text, sizeof text, "+ZCFG: \"bandstr\",\"lte\",\"%s\"", list);
    atCmdRespInfoText(cmd->engine, text);
    if (zv_gsm_select != 0) {
        static const char *const kGsmNames[] = {"900", "1800", "850", "1900"};
        list[0] = 0;
        for (unsigned b = 0; b < 4; b++) {
            if ((info.gsmbandval >> b) & 1)
                appendBand(list, sizeof list, kGsmNames[b]);
        }
        snprintf(text, sizeof text, "+ZCFG: \"bandstr\",\"gsm\",\"%s\"", list);
        atCmdRespInfoText(cmd->engine, text);
    }
    ok(cmd);
}

// The next ':'-separated token of `*cursor` (empty tokens skipped) into
// `token`; false at the end. A token longer than `token` holds comes back
// empty with `*fits` false.
bool nextToken(const char **cursor, char *token, size_t size, bool *fits)
{
    const char *p = *cursor;
    while (*p == ':')
        p++;
    if (*p == 0)
        return false;
    size_t n = 0;
    while (p[n] != 0 && p[n] != ':')
        n++;
    *cursor = p + n;
    *fits = n < size;
    if (!*fits)
        n = 0;
    memcpy(token, p, n);
    token[n] = 0;
    return true;
}

// GSM band names: a token picks the first of 900, 1800, 850 and 1900 that
// it begins; tokens that begin none are ignored.
bool gsmBandList(const char *text, int64_t *mask)
{
    static const char *const kNames[] = {"900", "1800", "850", "1900"};
    char token[8];
    bool fits = true, any = false;
    while (nextToken(&text, token, sizeof token, &fits)) {
        any = true;
        for (unsigned i = 0; fits && i < 4; i++) {
            if (strncmp(kNames[i], token, strlen(token)) == 0) {
                *mask |= int64_t(1) << i;
                break;
            }
        }
    }
    return any;
}

// LTE band numbers: 1..64 into the LTE mask, 65..128 into the extended
// one, others ignored; at most 24 numbers, each all decimal digits.
bool lteBandList(const char *text, int64_t *lte, int64_t *ext)
{
    char token[8];
    bool fits = true;
    unsigned count = 0;
    while (nextToken(&text, token, sizeof token, &fits)) {
        if (!fits || ++count > kMaxLteBandNumbers)
            return false;
        unsigned band = 0;
        for (const char *p = token; *p != 0; p++) {
            if (!isdigit(uint8_t(*p)))
                return false;
            band = band * 10 + unsigned(*p - '0');
        }
        if (band >= 1 && band <= 64)
            *lte |= int64_t(1) << (band - 1);
        else if (band >= 65 && band <= 128)
            *ext |= int64_t(1) << (band - 65);
    }
    return count != 0;
}

} // namespace

extern "C" {

void zorvane_exec_zcfg_nwscanmode_cmd(atCommand_t *cmd) { scanModeCmd(cmd); }

void zorvane_exec_zcfg_band_cmd(atCommand_t *cmd)
{
    if (isQuery(cmd))
        return bandQuery(cmd);
    if (cmd->param_count < 3 || cmd->param_count > 4)
        return cme(cmd, kBadParam);
    zv_nw_band_info_t info{};
    bool effect = true;
    if (!gsmMaskParam(cmd->params[1], &info.gsmbandval) ||
        !lteMaskParam(cmd->params[2], &info.ltebandval, &info.lteextbandval) || !effectParam(cmd, 3, &effect) ||
        (zv_gsm_select == 0 && info.gsmbandval != 0))
        return cme(cmd, kBadParam);
    setBands(cmd, info, effect);
}

void zorvane_exec_zcfg_bandstr_cmd(atCommand_t *cmd)
{
    if (isQuery(cmd))
        return bandstrQuery(cmd);
    if (cmd->param_count < 4 || cmd->param_count > 5)
        return cme(cmd, kBadParam);
    bool good = true;
    const char *gsm = zorv_atParamStr(cmd->params[1], &good);
    const char *wcdma = zorv_atParamStr(cmd->params[2], &good);
    const char *lte = zorv_atParamStr(cmd->params[3], &good);
    bool effect = true;
    if (!good || gsm == nullptr || wcdma == nullptr || lte == nullptr || wcdma[0] != 0 ||
        !effectParam(cmd, 4, &effect) || (zv_gsm_select == 0 && gsm[0] != 0))
        return cme(cmd, kBadParam);
    zv_nw_band_info_t info{};
    if ((gsm[0] != 0 && !gsmBandList(gsm, &info.gsmbandval)) ||
        (lte[0] != 0 && !lteBandList(lte, &info.ltebandval, &info.lteextbandval)))
        return cme(cmd, kBadParam);
    setBands(cmd, info, effect);
}

} // extern "C"

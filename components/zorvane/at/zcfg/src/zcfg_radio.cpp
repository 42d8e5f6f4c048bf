// +ZCFG radio sub-settings: the scan mode and sequence (the modem's RAT
// setting, saved by the network family) and the bands as masks or as band
// lists. A change made while the radio is on restarts the radio so that the
// modem searches under it; the handler waits on the AT line thread for the
// radio's answers, which arrive on "ZUTIHandle", so the command stays
// pending until the radio is back on.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <ctype.h>
#include <string.h>

#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "zcfg_internal.h"
#include "zorv_zcfg.h"
#include "zv_nw.h"

extern "C" osiThread_t *atEngineGetThreadId(void);

using namespace zcfg;

namespace {

constexpr uint8_t kRatAuto = 0, kRatGsm = 2, kRatLte = 4;
constexpr uint32_t kRadioAnswerMs = 30000;
constexpr unsigned kMaxLteBandNumbers = 24;
constexpr uint8_t kNoSave = 0xFF;

CFW_SIM_ID cfwSim(uint8_t sim) { return CFW_SIM_ID(sim); }

// The one wait of the AT line thread for a functionality answer. It lives
// for the whole run: an answer that comes as the wait gives up may still be
// running its callback, which must not find the waiter's stack gone; the
// answer's UTI tells a late one from the awaited one.
struct RadioWait {
    osiSemaphore_t *done;
    volatile uint16_t uti;
    volatile uint8_t type;
};
RadioWait gRadioWait;

void radioAnswer(void *, const osiEvent_t *event)
{
    if (CFW_EVENT_UTI(event->param3) != gRadioWait.uti)
        return;
    gRadioWait.type = CFW_EVENT_TYPE(event->param3);
    osiSemaphoreRelease(gRadioWait.done);
}

// One functionality change, waited for. -1: the modem refused the call; 0:
// it answered with a failure or not at all; 1: done. `accepted` runs once
// the modem took the call.
template <typename F>
int switchRadio(uint8_t sim, CFW_COMM_MODE mode, uint8_t detail, F accepted)
{
    RadioWait &w = gRadioWait;
    if (w.done == nullptr)
        w.done = osiSemaphoreCreate(1, 0);
    if (w.done == nullptr)
        return -1;
    while (osiSemaphoreTryAcquire(w.done, 0)) {
        // a late answer's release
    }
    w.type = 0xFF;
    const uint16_t uti = cfwRequestUTIEx(radioAnswer, nullptr, atEngineGetThreadId(), true);
    w.uti = uti;
    int result = -1;
    if (uti != CFW_UTI_INVALID && CFW_SetComm(mode, detail, uti, cfwSim(sim)) == 0) {
        accepted();
        result = osiSemaphoreTryAcquire(w.done, kRadioAnswerMs) && w.type == 0 ? 1 : 0;
    }
    if (uti != CFW_UTI_INVALID)
        cfwReleaseUTI(uti);
    w.uti = CFW_UTI_INVALID;
    return result;
}

// The radio off and on again; the command is answered here. `saveRat` is
// the scan mode saved once the switch-off was taken (kNoSave: none).
void restartRadio(atCommand_t *cmd, uint8_t sim, uint8_t offDetail, uint8_t saveRat)
{
    atSetFlightModeFlag(0, sim);
    const int off = switchRadio(sim, CFW_DISABLE_COMM, offDetail, [&] {
        if (saveRat != kNoSave && zorv_nw_nwscanmode_save(sim, saveRat) != 0)
            ZV_LOG("save scan mode failed");
    });
    if (off != 1)
        return cme(cmd, kExecFailed);
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    if (CFW_GetComm(&comm, cfwSim(sim)) == 0 && comm == CFW_ENABLE_COMM)
        return ok(cmd);
    atSetFlightModeFlag(1, sim);
    if (switchRadio(sim, CFW_ENABLE_COMM, 0, [] {}) != 1)
        return cme(cmd, kExecFailed); // the radio stays off
    ok(cmd);
}

// After a stored change: nothing more in flight mode or with <effect> 0,
// else the radio restart.
void applyNow(atCommand_t *cmd, uint8_t sim, bool effect, uint8_t offDetail, uint8_t saveRat)
{
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    if (CFW_GetComm(&comm, cfwSim(sim)) != 0)
        return cme(cmd, kExecFailed);
    if (comm != CFW_ENABLE_COMM || !effect) {
        if (saveRat != kNoSave && zorv_nw_nwscanmode_save(sim, saveRat) != 0)
            ZV_LOG("save scan mode failed");
        return ok(cmd);
    }
    restartRadio(cmd, sim, offDetail, saveRat);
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
    applyNow(cmd, sim, effect, offDetail, target);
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
    applyNow(cmd, sim, effect, 0, kNoSave);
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

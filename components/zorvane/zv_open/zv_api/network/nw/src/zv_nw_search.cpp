// The network family's search, mobility and idle-mode settings: each one is
// checked, passed to the modem with one call and, for some, kept in a small
// whole-record file under "/config" (rewritten only when the value changed)
// that the modem power-on applies again.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'S')

#include <stdio.h>
#include <string.h>

#include "ats_cfw.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"
#include "zv_sleep.h"

namespace {

// Checks and applies per-SIM and global network settings: search timers, DRX and eDRX, connection
// release, GPRS class, preferred PLMNs, frequency history and cell selection offsets. Setters
// validate first, then call the modem, rewrite a settings file, or do both, in an order that
// decides what remains after a failure. Getters answer from the modem, from the file or from the
// file-scope variables, which start at their defaults after a restart. The init and update
// functions read the stored files back and hand the values to the modem. Per-SIM arrays and file
// records have two slots, so the SIM number is checked before it is used as an index.
constexpr int kSims = 2;
constexpr const char *kEsmFailFile = "/configzv_esmfail_times.nv";
constexpr const char *kUeStatFile = "/config/ue_stat.nv";
constexpr const char *kEdrxsModeFile = "/config/edrxs_mode.nv";
constexpr const char *kPtwEdrxsModeFile = "/config/zptwedrxs_mode.nv";
constexpr const char *kMsClassFile = "/config/gprs_class_cfg.nv";
constexpr const char *kTestSimPdnFile = "/config/testsim_autopdn.nv";
constexpr const char *kGsmReselFile = "/config/zorv_gsmreseltype.nv";
constexpr const char *kPlmnPreferFile = "/config/plmn_prefer.nv";
constexpr uint8_t kDefaultEsmFail = 5;
constexpr uint8_t kMaxEsmFail = 5;
constexpr uint32_t kMaxTimerValue = 255;
constexpr uint32_t kDefaultMaxLen = 60;
constexpr uint32_t kMaxLocRel = 20;
constexpr uint8_t kActEutran = 4;
constexpr uint8_t kMaxEdrxValue = 15;
constexpr uint8_t kRatGsm = 2, kRatLte = 4;
constexpr unsigned kMaxPreferred = 5;
constexpr unsigned kMaxHistory = 16;

uint8_t zv_esmfail_times[kSims] = {kDefaultEsmFail, kDefaultEsmFail};
// Follows the last value the modem accepted; 1 until then.
uint8_t zv_gsm_reselect_lte_flag = 1;
uint8_t zorv_lte_resel_tau_mode[kSims] = {};
uint8_t g_edrx_type[kSims] = {};
// The last offsets the modem accepted for each SIM, all zero before the first set.
zv_nw_qcellselect_info_t zv_cell_select_offset_cfg[kSims] = {};

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// A per-SIM byte of a two-byte file; `fallback` when the file is missing or
// short.
uint8_t readSimByte(const char *path, uint8_t nSim, uint8_t fallback)
{
    uint8_t record[kSims];
    // Both bytes must arrive; a one-byte file counts as missing for either SIM. The callers have
    // already checked nSim, which indexes the record below.
    if (vfs_sfile_read(path, record, sizeof record) != ssize_t(sizeof record))
        return fallback;
    return record[nSim];
}

// Rewrites a two-byte per-SIM file when the SIM's byte changed; the other
// SIM's byte keeps its stored (or default) value.
bool writeSimByte(const char *path, uint8_t nSim, uint8_t value, uint8_t fallback)
{
    uint8_t record[kSims] = {fallback, fallback};
    // A short read may have changed part of the record, so both bytes go back to the fallback.
    // With no file and fallback 5, setting SIM 1 to 3 writes {5, 3}. A missing file is written
    // even when the value equals the fallback.
    if (vfs_sfile_read(path, record, sizeof record) != ssize_t(sizeof record))
        record[0] = record[1] = fallback;
    else if (record[nSim] == value)
        return true;
    record[nSim] = value;
    return vfs_sfile_write(path, record, sizeof record) == ssize_t(sizeof record);
}

// The three values of a search timer, or why they are refused.
bool timerValuesValid(const zv_nw_timer_cfg_s &c)
{
    if (c.time > kMaxTimerValue || c.count > kMaxTimerValue || c.maxlen > kMaxTimerValue)
        return false;
    // A zero time is accepted only with the other two zero as well.
    if (c.time == 0)
        return c.count == 0 && c.maxlen == 0;
    // A maximum length makes sense only with a loop count, so a length without one is refused.
    if (c.count == 0 && c.maxlen != 0)
        return false;
    // An omitted length is judged as 60. The time must stay below 60 times the length: length 4
    // gives 240, so 239 passes and 240 does not. From length 5 on, every time up to 255 passes.
    const uint32_t maxlen = c.maxlen == 0 ? kDefaultMaxLen : c.maxlen;
    return c.time < maxlen * 60;
}

using SetCall = uint32_t (*)(uint32_t, CFW_SIM_ID);

// Shared body of the loss-of-coverage and limited-service timer setters, which differ only in the
// three modem calls and the log label they pass in.
uint32_t setTimer(uint8_t nSim, const zv_nw_timer_cfg_s *cfg, SetCall setTime, SetCall setLoop, SetCall setLen,
                  const char *what)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    // A null cfg asks for the defaults {0, 0, 60}. They skip the check below, which would refuse a
    // length next to a zero time.
    zv_nw_timer_cfg_s c = cfg != nullptr ? *cfg : zv_nw_timer_cfg_s{0, 0, kDefaultMaxLen};
    if (cfg != nullptr && !timerValuesValid(c))
        return ZV_NW_INVALID_PARAM_ERR;
    // The modem is given the real length, so an omitted one goes out as 60.
    if (c.maxlen == 0)
        c.maxlen = kDefaultMaxLen;
    ZV_LOG("%s:%lu,%lu,%lu", what, (unsigned long)c.time, (unsigned long)c.count, (unsigned long)c.maxlen);
    // The calls run in order and stop at the first failure; values set before it are not rolled
    // back.
    if (setTime(c.time, simId(nSim)) != 0 || setLoop(c.count, simId(nSim)) != 0 ||
        setLen(c.maxlen, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    return ZV_NW_SUCCESS;
}

// UE DRX cycle lengths in ms and the modem's codes for them.
struct DrxRow {
    uint16_t ms;
    uint8_t code;
};
// Searched by ms when setting and by code when reading, so both columns must stay free of
// duplicates.
constexpr DrxRow kDrx[] = {{0, 0}, {320, 6}, {640, 7}, {1280, 8}, {2560, 9}};

bool digitsOnly(const char *s, size_t minLen, size_t maxLen)
{
    size_t n = 0;
    // Looks at no more than maxLen + 1 characters, so an overlong string is detected without
    // walking to its end. The string needs a terminator or that many readable bytes.
    while (n <= maxLen && s[n] != '\0')
        n++;
    if (n < minLen || n > maxLen)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// A PLMN decimal (5 digits: 2-digit MNC; 6 digits: 3-digit MNC) as three BCD
// octets in 3GPP order, 0xF standing for a missing third MNC digit.
bool plmnToBcd(uint32_t plmn, uint8_t out[3])
{
    uint8_t d[6];
    unsigned n;
    // The digit count decides the MNC length. Anything outside 10000..999999 is refused before out
    // is written.
    if (plmn >= 10000 && plmn <= 99999)
        n = 5;
    else if (plmn >= 100000 && plmn <= 999999)
        n = 6;
    else
        return false;
    // Digits come off the low end, so the array is filled backwards: 46001 becomes 4, 6, 0, 0, 1.
    for (unsigned i = 0; i < n; i++) {
        d[n - 1 - i] = uint8_t(plmn % 10);
        plmn /= 10;
    }
    const uint8_t mnc3 = n == 6 ? d[5] : 0xF;
    // Each octet holds the earlier digit in its low half. 46001 packs to 0x64 0xF0 0x10, and
    // 310260 to 0x13 0x00 0x62; the third MNC digit shares the middle octet with the last MCC
    // digit.
    out[0] = uint8_t(d[1] << 4 | d[0]);
    out[1] = uint8_t(mnc3 << 4 | d[2]);
    out[2] = uint8_t(d[4] << 4 | d[3]);
    return true;
}

// Reverse of plmnToBcd. For 0x64 0xF0 0x10 the MCC gives 460, two MNC digits make it 46001, and
// the 0xF half ends it there; any other value in that half is appended as a sixth digit.
uint32_t bcdToPlmn(const uint8_t in[3])
{
    uint32_t v = uint32_t(in[0] & 0xF) * 100 + uint32_t(in[0] >> 4) * 10 + (in[1] & 0xF);
    v = v * 100 + uint32_t(in[2] & 0xF) * 10 + uint32_t(in[2] >> 4);
    if ((in[1] >> 4) != 0xF)
        v = v * 10 + uint32_t(in[1] >> 4);
    return v;
}

// Both SIMs' preferred lists as stored (empty lists when the file is missing
// or short).
void readPlmnPrefer(zv_nw_plmn_prefer_s out[kSims])
{
    memset(out, 0, sizeof(zv_nw_plmn_prefer_s) * kSims);
    // A short read may have filled part of the lists, so they are cleared again instead of being
    // used half loaded.
    if (vfs_sfile_read(kPlmnPreferFile, out, sizeof(zv_nw_plmn_prefer_s) * kSims) !=
        ssize_t(sizeof(zv_nw_plmn_prefer_s) * kSims))
        memset(out, 0, sizeof(zv_nw_plmn_prefer_s) * kSims);
}

bool plmnEntryValid(const zv_sim_plmn_s &p)
{
    return digitsOnly(p.mcc, 3, 3) && digitsOnly(p.mnc, 2, 3);
}

// One SIM's list as the modem takes it: six digits per entry (15 for a
// missing third MNC digit).
CFW_PREFER_PLMN_LIST modemPlmnList(const zv_nw_plmn_prefer_s &l)
{
    CFW_PREFER_PLMN_LIST out{};
    // The second bound keeps the loop inside the five entries whatever the stored count says.
    for (unsigned i = 0; i < l.plmnNum && i < kMaxPreferred; i++) {
        const zv_sim_plmn_s &p = l.plmn[i];
        // An invalid entry is skipped without leaving a gap, because prePlmnNum, which also picks
        // the next six-digit slot, advances only for entries that are kept.
        if (!plmnEntryValid(p))
            continue;
        uint8_t *d = &out.prePlmnList[out.prePlmnNum * 6];
        for (int k = 0; k < 3; k++)
            d[k] = uint8_t(p.mcc[k] - '0');
        d[3] = uint8_t(p.mnc[0] - '0');
        d[4] = uint8_t(p.mnc[1] - '0');
        // MCC "460" with MNC "01" becomes 4, 6, 0, 0, 1, 15. The terminator of a two-digit MNC is
        // what selects the 15.
        d[5] = p.mnc[2] != '\0' ? uint8_t(p.mnc[2] - '0') : 15;
        ZV_LOG("preplmn=%s%s", p.mcc, p.mnc);
        out.prePlmnNum++;
    }
    ZV_LOG("prePlmnNum = %d", out.prePlmnNum);
    return out;
}

// Brings the modem's GPRS class in line with the stored file. zv_nw_set_msclass calls it after
// writing the file, and zv_nw_msclass_update calls it to replay the stored class.
uint32_t applyMsClass()
{
    zv_msclass_t stored{};
    if (vfs_sfile_read(kMsClassFile, &stored, sizeof stored) != ssize_t(sizeof stored)) {
        ZV_LOG("get class_nv fail");
        return ZV_NW_EXECUTE_ERR;
    }
    uint8_t now = 0;
    CFW_GprsGetGprsClass(&now);
    // Only the GPRS class is compared and sent; the EGPRS class stays in the file and in the log.
    if (now == stored.gprs_class)
        return ZV_NW_SUCCESS;
    ZV_LOG("msclass update:%d, %d", stored.gprs_class, stored.egprs_class);
    const uint32_t r = CFW_GprsSetGprsClass(stored.gprs_class);
    if (r != 0) {
        ZV_LOG("update msclass err:%d", int(r));
        return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

} // namespace

extern "C" {

uint32_t zv_nw_set_losscovtimer(uint8_t nSim, const zv_nw_timer_cfg_s *cfg)
{
    // The three calls have one signature, so their order alone tells setTimer which sets the time,
    // the loop count and the length. The compiler would not notice a swap.
    return setTimer(nSim, cfg, CFW_SetLCTimerEx, CFW_SetLctLoopCout, CFW_SetLctMaxLen, "losscovcfg");
}

uint32_t zv_nw_set_limittimer(uint8_t nSim, const zv_nw_timer_cfg_s *cfg)
{
    return setTimer(nSim, cfg, CFW_SetLimiteTimer, CFW_SetLmtLoopCout, CFW_SetLmtMaxLen, "limit tmr");
}

// Reads the modem's current values, so after a set with a null cfg or a zero length the maxlen
// reported is the 60 that was sent.
uint32_t zv_nw_get_losscovtimer(uint8_t nSim, zv_nw_timer_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    cfg->time = CFW_GetLCTimerEx(simId(nSim));
    cfg->count = CFW_GetLctLoopCout(simId(nSim));
    cfg->maxlen = CFW_GetLctMaxLen(simId(nSim));
    return ZV_NW_SUCCESS;
}

// Takes only the exact cycle lengths of the table: 640 is sent as code 7, while 1000 is refused
// and not rounded.
uint32_t zorv_nw_set_drxtm(uint8_t nSim, uint16_t ue_cycle)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    for (const DrxRow &row : kDrx) {
        if (row.ms == ue_cycle)
            return CFW_NwSetDrxCycleLen(row.code, simId(nSim)) == 0 ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_INVALID_PARAM_ERR;
}

// The UE cycle is the modem's code turned back into ms. The network's cycle is asked for only
// while the SIM is on LTE; on another RAT it reads as 0xFFFF.
uint32_t zorv_nw_get_drxtm(uint8_t nSim, uint16_t *ue_cycle, uint16_t *nw_cycle)
{
    if (!zv_sim_is_valid(nSim) || ue_cycle == nullptr || nw_cycle == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    uint8_t len = 0;
    if (CFW_NwGetDrxCycleLen(&len, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    bool known = false;
    for (const DrxRow &row : kDrx) {
        if (row.code == len) {
            *ue_cycle = row.ms;
            known = true;
        }
    }
    // A code outside the table is an error, and both outputs are left as the caller had them.
    if (!known) {
        ZV_LOG("err nLen:%d", len);
        return ZV_NW_EXECUTE_ERR;
    }
    *nw_cycle = CFW_NWGetStackRat(simId(nSim)) == kRatLte ? CFW_GetDrxCyc(simId(nSim)) : 0xFFFF;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_locrel(uint8_t nSim, uint32_t value)
{
    if (!zv_sim_is_valid(nSim) || value > kMaxLocRel)
        return ZV_NW_INVALID_PARAM_ERR;
    if (CFW_SetRRCRel(value, simId(nSim)) != 0) {
        ZV_LOG("SetRRCRel err");
        return ZV_NW_CFW_RRCRel_SET_ERR;
    }
    // Half the release value, rounded up: 5 gives 3 and 20 gives 10. It is updated only after the
    // modem accepts, and the one field serves both SIMs, so the last set decides.
    qsclkex_cfg.no_data_time = uint8_t((value + 1) / 2);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_cfg_locrel(uint8_t nSim, uint32_t *value)
{
    if (!zv_sim_is_valid(nSim) || value == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    const uint32_t v = CFW_GetRRCRel(simId(nSim));
    // A modem value above the settable 20 is reported as an error, with *value untouched.
    if (v > kMaxLocRel)
        return ZV_NW_INVALID_PARAM_ERR;
    *value = v;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_pwrsweep(uint8_t nSim, uint8_t enable)
{
    if (!zv_sim_is_valid(nSim) || enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    return CFW_CfgSetEnhancePwrSweepNonCE(enable, simId(nSim)) == 0 ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

uint32_t zv_nw_get_pwrsweep(uint8_t nSim, uint8_t *enable)
{
    if (!zv_sim_is_valid(nSim) || enable == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *enable = CFW_CfgGetEnhancePwrSweepNonCE(simId(nSim));
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_disrplmn(uint8_t nSim, const zv_nw_disrplmn_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr || cfg->disrplmn_enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    // The modem call also takes band priorities; this setting passes zeros and an empty band list,
    // so the enable flag is the only thing the caller controls.
    uint8_t bands[20] = {};
    return CFW_nvSetNwSearchPrior(0, cfg->disrplmn_enable, 0, bands, simId(nSim)) == 0 ? ZV_NW_SUCCESS
                                                                                     : ZV_NW_EXECUTE_ERR;
}

uint32_t zv_nw_get_disrplmn(uint8_t nSim, zv_nw_disrplmn_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    uint32_t enable = 0;
    uint8_t count = 0, bands[20] = {};
    if (CFW_nvGetNwSearchPrior(&enable, &count, bands, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    // Any nonzero flag reads as 1; the band count and list are fetched only because the call needs
    // room for them.
    cfg->disrplmn_enable = uint8_t(enable != 0);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_esmfail_times(uint8_t nSim, uint8_t times)
{
    if (!zv_sim_is_valid(nSim) || times > kMaxEsmFail)
        return ZV_NW_INVALID_PARAM_ERR;
    // The file comes first: if it cannot be written, the variable and the modem stay as they were.
    // If the modem then refuses, the error is returned with the new value already stored.
    if (!writeSimByte(kEsmFailFile, nSim, times, kDefaultEsmFail))
        return ZV_NW_EXECUTE_ERR;
    zv_esmfail_times[nSim] = times;
    return CFW_NwSetMaxAttFailForIratReq(times, simId(nSim)) == 0 ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

// Reports the stored value, not the modem's; 5 when no full record exists.
uint32_t zv_nw_get_esmfail_times(uint8_t nSim, uint8_t *times)
{
    if (!zv_sim_is_valid(nSim) || times == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *times = readSimByte(kEsmFailFile, nSim, kDefaultEsmFail);
    return ZV_NW_SUCCESS;
}

// Returns 0 or a negative number, unlike the ZV_NW codes of its neighbours.
int32_t zv_nw_set_ue_stat_report(uint8_t enable)
{
    if (enable > 1)
        return -1;
    uint8_t now = 0;
    if (vfs_sfile_read(kUeStatFile, &now, 1) == 1 && now == enable)
        return 0;
    const ssize_t r = vfs_sfile_write(kUeStatFile, &enable, 1);
    // A negative file system result is passed on; a write of zero bytes has no error code of its
    // own and becomes -1.
    return r == 1 ? 0 : r < 0 ? int32_t(r) : -1;
}

uint8_t zv_nw_get_ue_stat_report(void)
{
    uint8_t v = 1;
    // Without a stored byte, reporting counts as enabled.
    if (vfs_sfile_read(kUeStatFile, &v, 1) != 1) {
        ZV_LOG("uestat nv get err");
        return 1;
    }
    return v;
}

// An invalid SIM cannot be told from a stored 0.
uint8_t zv_nw_get_edrxs_mode(uint8_t nSim)
{
    return zv_sim_is_valid(nSim) ? readSimByte(kEdrxsModeFile, nSim, 0) : 0;
}

uint8_t zv_nw_get_zptwedrxs_mode(uint8_t nSim)
{
    return zv_sim_is_valid(nSim) ? readSimByte(kPtwEdrxsModeFile, nSim, 0) : 0;
}

// Also the last step of zv_nw_set_edrx, whose saved mode zv_nw_get_edrx reports.
uint32_t zv_nw_save_zptwedrxs_mode(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > ZV_EDRX_MODE_DISABLE_RESET_PARAM)
        return ZV_NW_INVALID_PARAM_ERR;
    return writeSimByte(kPtwEdrxsModeFile, nSim, mode, 0) ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

uint32_t zv_nw_set_edrx(uint8_t nSim, const zv_edrx_cfg_s *c)
{
    if (!zv_sim_is_valid(nSim) || c == nullptr || c->mode > ZV_EDRX_MODE_DISABLE_RESET_PARAM ||
        c->actType != kActEutran || c->reqEDRX > kMaxEdrxValue || c->reqPTW > kMaxEdrxValue)
        return ZV_NW_INVALID_PARAM_ERR;
    g_edrx_type[nSim] = c->actType;
    const uint8_t sim = nSim;
    // Set whenever a stored eDRX value really changes, so the NV is flushed once at the end, or
    // not at all.
    bool writeNv = false;
    uint8_t value = c->reqEDRX, ptw = c->reqPTW;
    const bool enable = c->mode == ZV_EDRX_MODE_ENABLE || c->mode == ZV_EDRX_MODE_ENABLE_URC;
    if (!enable) {
        if (CFW_nvGetEdrxEnable(sim) != 0) {
            CFW_nvSetEdrxEnable(0, sim);
            writeNv = true;
        }
        // Only this mode zeroes the value and PTW; a plain disable still stores the ones in the
        // request.
        if (c->mode == ZV_EDRX_MODE_DISABLE_RESET_PARAM)
            value = ptw = 0;
    } else if (CFW_nvGetEdrxEnable(sim) != 1) {
        CFW_nvSetEdrxEnable(1, sim);
        writeNv = true;
    }
    if (CFW_nvGetEdrxValue(sim) != value) {
        CFW_nvSetEdrxValue(value, sim);
        writeNv = true;
    }
    // A refusal returns before the PTW is stored, before the flush and before the mode is saved.
    if (CFW_GprsSetEdrx(c->mode, c->actType, value, sim) != 0)
        return ZV_NW_EXECUTE_ERR;
    if (CFW_nvGetEdrxPtw(sim) != ptw) {
        CFW_nvSetEdrxPtw(ptw, sim);
        writeNv = true;
    }
    if (writeNv)
        CFW_nvmWriteStatic(simId(nSim));
    // The NV flag set above is only 0 or 1 and cannot tell the two enable modes, or the disable
    // modes, apart, so the exact mode gets its own file. The result of this save does not affect
    // the return value.
    zv_nw_save_zptwedrxs_mode(nSim, c->mode);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_edrx(uint8_t nSim, zv_edrx_cfg_s *c)
{
    if (!zv_sim_is_valid(nSim) || c == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    memset(c, 0, sizeof *c);
    // The answer is put together from several places: the mode from its file, the requested values
    // from NV, the network's values from the AT context, and the cell's permission from the modem.
    c->mode = zv_nw_get_zptwedrxs_mode(nSim);
    c->actType = kActEutran;
    c->reqEDRX = CFW_nvGetEdrxValue(nSim);
    c->reqPTW = CFW_nvGetEdrxPtw(nSim);
    c->nwEDRX = uint8_t(gAtCfwCtx.sim[nSim].edrx_value);
    c->nwPTW = uint8_t(gAtCfwCtx.sim[nSim].edrx_ptw);
    uint8_t allowed = 0;
    // A failed query reads as not allowed and does not fail the whole call.
    c->sib1_edrx_enable = uint8_t(CFW_GprsGetEdrxAllowed(&allowed, simId(nSim)) == 0 && allowed != 0);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_msclass(const zv_msclass_t *msclass)
{
    if (msclass == nullptr || msclass->gprs_class < 1 || msclass->gprs_class > 12 || msclass->egprs_class < 1 ||
        msclass->egprs_class > 34)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_msclass_t stored{};
    // The record is written before the modem is touched, because applyMsClass takes the class from
    // the file and not from the argument.
    if (vfs_sfile_read(kMsClassFile, &stored, sizeof stored) != ssize_t(sizeof stored) ||
        memcmp(&stored, msclass, sizeof stored) != 0) {
        if (vfs_sfile_write(kMsClassFile, msclass, sizeof *msclass) != ssize_t(sizeof *msclass)) {
            ZV_LOG("set class_nv err");
            return ZV_NW_EXECUTE_ERR;
        }
    }
    // Runs even when the file already matched, so a modem holding a different GPRS class is
    // corrected.
    return applyMsClass();
}

uint32_t zv_nw_get_msclass(zv_msclass_t *msclass)
{
    if (msclass == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_msclass_t stored{};
    // The GPRS class comes from the modem and only the EGPRS class from the file, so a missing
    // record shows as EGPRS class 0.
    if (vfs_sfile_read(kMsClassFile, &stored, sizeof stored) != ssize_t(sizeof stored))
        stored.egprs_class = 0;
    uint8_t cls = 0;
    if (CFW_GprsGetGprsClass(&cls) != 0)
        return ZV_NW_EXECUTE_ERR;
    msclass->gprs_class = cls;
    msclass->egprs_class = stored.egprs_class;
    return ZV_NW_SUCCESS;
}

void zv_nw_msclass_update(void) { applyMsClass(); }

uint32_t zv_nw_set_testsim_autopdn(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    // The modem's flag has the opposite sense, so mode 1 is sent as 0. The modem goes first here,
    // so a refused mode is not stored.
    if (CFW_TestCardAutoPdnControl(uint8_t(!mode), simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    return writeSimByte(kTestSimPdnFile, nSim, mode, 1) ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

uint32_t zv_nw_get_testsim_autopdn(uint8_t nSim, uint8_t *mode)
{
    if (!zv_sim_is_valid(nSim) || mode == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *mode = readSimByte(kTestSimPdnFile, nSim, 1);
    return ZV_NW_SUCCESS;
}

void zv_nw_testsim_autopdn_init(void)
{
    // Bounded by the model's SIM count and by the two-byte record. The stored byte is cut to its
    // lowest bit before it is inverted; with no file, the default 1 is sent as 0.
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < kSims; sim++)
        CFW_TestCardAutoPdnControl(uint8_t(!(readSimByte(kTestSimPdnFile, sim, 1) & 1)), simId(sim));
}

uint32_t zv_nw_set_weak_signal_mode(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    return CFW_NwSetWeakSignalEnable(mode, simId(nSim)) == 0 ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

uint32_t zv_nw_get_weak_signal_mode(uint8_t nSim, uint8_t *mode)
{
    if (!zv_sim_is_valid(nSim) || mode == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *mode = uint8_t(CFW_NwGetWeakSignalEnable(simId(nSim)));
    return ZV_NW_SUCCESS;
}

// The modem stores the opposite, a "disable update" flag, so enable 1 is sent as 0.
uint32_t zv_nw_set_rplmn_invalid_with_combined_fail(uint8_t nSim, uint8_t enable)
{
    if (!zv_sim_is_valid(nSim) || enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    const uint32_t r = CFW_EmodSetDisableUpdateCsDomainPara(uint8_t(!enable), simId(nSim));
    ZV_LOG("set ucsp:%d,res:%d", enable, int(r));
    return r == 0 ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

// Undoes the inversion of the setter: only a modem value of exactly 1 reads as 0.
uint32_t zv_nw_get_rplmn_invalid_with_combined_fail(uint8_t nSim, uint8_t *enable)
{
    if (!zv_sim_is_valid(nSim) || enable == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *enable = uint8_t(CFW_EmodGetDisableUpdateCsDomainPara(simId(nSim)) != 1);
    return ZV_NW_SUCCESS;
}

// Takes effect at once but is not stored; zorv_nw_save_gsm_resel_lte_type does the storing.
uint32_t zv_nw_set_gsm_reselect_lte_when_transdata(uint8_t enable)
{
    if (enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    const uint32_t r = CFW_EmodSetReselectInTransfer(enable != 0);
    ZV_LOG("set gsm reselect lte flag:%d,res:%d", enable, int(r));
    // The flag changes only after the modem accepts, so the getter does not report a refused
    // value.
    if (r != 0)
        return ZV_NW_EXECUTE_ERR;
    zv_gsm_reselect_lte_flag = enable;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_gsm_reselect_lte_when_transdata(uint8_t *enable)
{
    if (enable == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *enable = zv_gsm_reselect_lte_flag;
    return ZV_NW_SUCCESS;
}

// Writes the file alone; the running modem setting stays until zv_nw_gsm_reselect_lte_init applies
// the stored value.
uint32_t zorv_nw_save_gsm_resel_lte_type(uint8_t enable)
{
    if (enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    uint8_t now = 0;
    if (vfs_sfile_read(kGsmReselFile, &now, 1) == 1 && now == enable)
        return ZV_NW_SUCCESS;
    if (vfs_sfile_write(kGsmReselFile, &enable, 1) != 1) {
        ZV_LOG("save err");
        return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

void zv_nw_gsm_reselect_lte_init(void)
{
    uint8_t v = 0;
    // A missing file or a byte above 1 leaves both the modem and the flag as they are.
    if (vfs_sfile_read(kGsmReselFile, &v, 1) == 1 && v <= 1)
        zv_nw_set_gsm_reselect_lte_when_transdata(v);
}

// Only stores the list; zv_nw_init_plmn_prefer is what sends it to the modem.
uint32_t zv_nw_set_plmn_prefer(uint8_t nSim, const zv_nw_plmn_prefer_s *list)
{
    if (!zv_sim_is_valid(nSim) || list == nullptr || list->plmnNum > kMaxPreferred)
        return ZV_NW_INVALID_PARAM_ERR;
    // One bad entry refuses the whole list before the file is read or written.
    for (unsigned i = 0; i < list->plmnNum; i++) {
        if (!plmnEntryValid(list->plmn[i]))
            return ZV_NW_INVALID_PARAM_ERR;
    }
    zv_nw_plmn_prefer_s all[kSims];
    readPlmnPrefer(all);
    // Entries beyond the count stay zero, so leftovers in the caller's unused entries neither
    // reach the file nor make an equal list compare as different.
    zv_nw_plmn_prefer_s clean{};
    clean.plmnNum = list->plmnNum;
    for (unsigned i = 0; i < list->plmnNum; i++)
        clean.plmn[i] = list->plmn[i];
    if (memcmp(&all[nSim], &clean, sizeof clean) == 0)
        return ZV_NW_SUCCESS;
    // The file holds both SIMs' lists in one record, so the other SIM's list is written back as it
    // was read.
    all[nSim] = clean;
    if (vfs_sfile_write(kPlmnPreferFile, all, sizeof all) != ssize_t(sizeof all))
        return ZV_NW_EXECUTE_ERR;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_plmn_prefer(uint8_t nSim, zv_nw_plmn_prefer_s *list)
{
    if (!zv_sim_is_valid(nSim) || list == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_plmn_prefer_s all[kSims];
    readPlmnPrefer(all);
    // A damaged count never reads past the five entries.
    if (all[nSim].plmnNum > kMaxPreferred)
        all[nSim].plmnNum = 0;
    *list = all[nSim];
    return ZV_NW_SUCCESS;
}

void zv_nw_init_plmn_prefer(void)
{
    zv_nw_plmn_prefer_s all[kSims];
    readPlmnPrefer(all);
    // A count above five marks a damaged record, which is treated as an empty list.
    for (uint8_t sim = 0; sim < kSims; sim++) {
        if (all[sim].plmnNum > kMaxPreferred)
            all[sim].plmnNum = 0;
    }
    CFW_PREFER_PLMN_LIST l0 = modemPlmnList(all[0]);
    // An empty list is not sent, so it does not replace what the modem already holds.
    if (l0.prePlmnNum != 0)
        CFW_NwSetPrePlmnList(&l0, CFW_SIM_0);
    // The second list is sent only on a dual-standby model that reports more than one SIM.
    if (zv_model_feature_ctx.dsim_feature == DSIM_DSDS && zv_model_feature_ctx.sim_count > 1) {
        CFW_PREFER_PLMN_LIST l1 = modemPlmnList(all[1]);
        if (l1.prePlmnNum != 0)
            CFW_NwSetPrePlmnList(&l1, CFW_SIM_1);
    }
}

uint32_t zv_nw_clear_history_freq(uint8_t nSim, uint8_t rat)
{
    if (!zv_sim_is_valid(nSim) || (rat != kRatGsm && rat != kRatLte))
        return ZV_NW_INVALID_PARAM_ERR;
    // History is handled for LTE only; GSM succeeds with nothing to do.
    if (rat == kRatGsm)
        return ZV_NW_SUCCESS;
    CFW_UsrHisFreqInfo h{};
    if (CFW_GetUsrHisFreqInfo(&h, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    // The modem's count is capped at 16 entries before it bounds the loop.
    const unsigned n = h.arfcnNum < kMaxHistory ? h.arfcnNum : kMaxHistory;
    // The list is emptied entry by entry: flag 0 removes the given frequency, where
    // zv_nw_set_history_freq passes 1 to add one. A failure stops here with the earlier entries
    // already gone.
    for (unsigned i = 0; i < n; i++) {
        if (CFW_SetUsrHisFreqInfo(h.storedUsrFreqInfo[i], 0, simId(nSim)) != 0)
            return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_history_freq(uint8_t nSim, uint8_t rat, zv_lte_card_history_info_s *info)
{
    if (!zv_sim_is_valid(nSim) || info == nullptr || (rat != kRatGsm && rat != kRatLte))
        return ZV_NW_INVALID_PARAM_ERR;
    // Cleared before the RAT is looked at, so GSM returns an empty list with success.
    memset(info, 0, sizeof *info);
    if (rat == kRatGsm)
        return ZV_NW_SUCCESS;
    CFW_UsrHisFreqInfo h{};
    if (CFW_GetUsrHisFreqInfo(&h, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    const unsigned n = h.arfcnNum < kMaxHistory ? h.arfcnNum : kMaxHistory;
    for (unsigned i = 0; i < n; i++) {
        info->history_info[i].history_info_type = 1;
        info->history_info[i].freq = h.storedUsrFreqInfo[i].arfcn;
        info->history_info[i].plmnid = bcdToPlmn(h.storedUsrFreqInfo[i].plmn);
    }
    info->number_of_history_info = n;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_history_freq(uint8_t nSim, uint8_t rat, const zv_lte_card_history_info_s *info)
{
    // The count limit also protects the 16-row array that is filled below.
    if (!zv_sim_is_valid(nSim) || info == nullptr || (rat != kRatGsm && rat != kRatLte) ||
        info->number_of_history_info > kMaxHistory)
        return ZV_NW_INVALID_PARAM_ERR;
    if (rat == kRatGsm)
        return ZV_NW_SUCCESS;
    // Every PLMN is checked before the modem's list is touched.
    CFW_StoredUsrFreqInfo rows[kMaxHistory] = {};
    // A PLMN that is not five or six digits long refuses the whole request.
    for (unsigned i = 0; i < info->number_of_history_info; i++) {
        rows[i].arfcn = info->history_info[i].freq;
        if (!plmnToBcd(info->history_info[i].plmnid, rows[i].plmn))
            return ZV_NW_INVALID_PARAM_ERR;
    }
    // The new list replaces the old one, so the old entries go first. If adding fails later, the
    // modem keeps only the rows added up to then.
    if (zv_nw_clear_history_freq(nSim, rat) != 0)
        return ZV_NW_EXECUTE_ERR;
    for (unsigned i = 0; i < info->number_of_history_info; i++) {
        ZV_LOG("plmn=%x%x%x", rows[i].plmn[0], rows[i].plmn[1], rows[i].plmn[2]);
        if (CFW_SetUsrHisFreqInfo(rows[i], 1, simId(nSim)) != 0)
            return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_cell_select_offset(uint8_t nSim, const zv_nw_qcellselect_info_t *info)
{
    if (!zv_sim_is_valid(nSim) || info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    CFW_MEAS_OFFSET_T m{};
    // Only the LTE offsets are sent, each narrowed to 16 bits.
    m.thresholdOffsetP = int16_t(info->lte.scelloffset);
    m.thresholdOffsetQ = int16_t(info->lte.scellqualoffset);
    m.neighborOffsetRSRP = int16_t(info->lte.ncelloffset);
    m.neighborOffsetRSRQ = int16_t(info->lte.ncellqualoffset);
    if (CFW_ErrcSetMeasThreshold(m, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    // The caller's whole record is kept, and only after the modem accepts, so the getter returns
    // the values as given and not the narrowed ones.
    zv_cell_select_offset_cfg[nSim] = *info;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_cell_select_offset(uint8_t nSim, zv_nw_qcellselect_info_t *info)
{
    if (!zv_sim_is_valid(nSim) || info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *info = zv_cell_select_offset_cfg[nSim];
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_resel_tau_mode(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    // Held in memory per SIM, with no modem call or file write, so it reads as 0 again after a
    // restart.
    zorv_lte_resel_tau_mode[nSim] = mode;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_resel_tau_mode(uint8_t nSim, uint8_t *mode)
{
    if (!zv_sim_is_valid(nSim) || mode == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *mode = zorv_lte_resel_tau_mode[nSim];
    return ZV_NW_SUCCESS;
}

} // extern "C"

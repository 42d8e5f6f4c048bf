// The network family's synchronous queries: registration with area and cell,
// signal and a CSQ-style level, operator names, the network time and the
// selection; and what the AT side and the network thread share: the mapping
// of the modem's registration codes, the test whether area and cell may be
// reported, the network-time record and the network-provided names.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'N', 'W')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "ml.h"
#include "zorv_at.h"
#include "zorv_dial_string.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" {

// The row with "0" ends the search in zorv_nw_plmn_format_convert, so new operators go before it
// and the array size grows with them.
const zv_plmn_info_t plmn_list[14] = {
    {"25011", "yota", "yota"},
    {"26002", "T-Mobile PL", "TM PL"},
    {"26009", "Lycamobile PL", "Lyca PL"},
    {"46015", "China Broadnet", "CBN"},
    {"51001", "ISAT BB INTERNET", "ISAT"},
    {"51009", "Smartfren4G", "Smartfren4G"},
    {"51011", "XL-Internet", "XL"},
    {"51028", "Smartfren4G", "Smartfren4G"},
    {"52000", "TRUE-H INTERNET", "TRUE-H"},
    {"52003", "AIS Internet", "AIS"},
    {"52004", "TRUE-H INTERNET", "TRUE-H"},
    {"52017", "INTERNET", "INTERNET"},
    {"334020", "TELCEL", "TELCEL"},
    {"0", "0", "0"},
};

} // extern "C"

namespace {

constexpr uint8_t kStackRatLte = 4;
constexpr uint32_t kSelectionTimeoutMs = 120000;
constexpr uint32_t kNetinfoReadFail = 244;
// Room for a name of 32 characters and its terminator.
constexpr size_t kNameField = 33;
constexpr size_t kNwNameBytes = sizeof(CFW_NW_NETWORK_INFO::nNwkNames);

// Network-provided names of one SIM. Readers copy them under the lock, the
// indication handler replaces them under it: a reader never sees a name
// being freed.
struct NetworkName {
    // The operator that was current when the names arrived. A reader compares it with the present
    // operator, so the names of a network that was left are not shown.
    uint8_t plmn[6];
    // The length counts packed octets after the header octet, and the spare value is the number of
    // unused bits in the last one.
    uint8_t full_len, dcs_full, spare_full;
    uint8_t short_len, dcs_short, spare_short;
    // Heap blocks owned by the table entry: the indication handler allocates them and frees the
    // ones it replaces. Null stands for no name.
    uint8_t *full;
    uint8_t *shortName;
};

NetworkName zorv_nwk_name[2] = {};
osiMutex_t *gNameLock = nullptr;
// Guards the time below, a 64-bit value that a 32-bit core reads and writes in two steps.
osiMutex_t *zorv_nw_synch_time_lock = nullptr;
int64_t zorv_nw_synch_time = 0;
// The last state found for each SIM, returned again when the modem reports a mode that is neither
// enabled nor disabled.
uint8_t gUeState[2] = {};
// The last valid LTE cell record of each SIM, used as a fallback when a fresh one arrives without
// an operator.
CFW_NET_INFO_T mid_netinfo[2] = {};

// Created once by whichever thread comes first; a creation that loses the
// race is undone.
osiMutex_t *lazyMutex(osiMutex_t *&slot)
{
    if (slot != nullptr)
        return slot;
    // Created before the critical section so that the allocation does not run with it held.
    osiMutex_t *created = osiMutexCreate();
    if (created == nullptr)
        return nullptr;
    const uint32_t critical = osiEnterCritical();
    // Another thread may have filled the slot since the first test, so it is looked at again where
    // nobody can interfere.
    const bool lost = slot != nullptr;
    if (!lost)
        slot = created;
    osiExitCritical(critical);
    if (lost)
        osiMutexDelete(created);
    // This is the winner's mutex, whoever made it, so all callers lock the same one.
    return slot;
}

// Locks for the length of a scope. A null mutex is accepted, in which case neither end does
// anything.
struct Guard {
    explicit Guard(osiMutex_t *m) : m_(m)
    {
        if (m_)
            osiMutexLock(m_);
    }
    ~Guard()
    {
        if (m_)
            osiMutexUnlock(m_);
    }
    // A copy would unlock the same mutex a second time.
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    osiMutex_t *m_;
};

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// Gives 0 to 65535, so an area code of all ones compares equal to 0xFFFF.
int32_t be16(const uint8_t *p) { return int32_t(p[0]) << 8 | p[1]; }
// A set top bit makes the result negative; four octets of 0xFF give -1, the value
// zorv_nw_info_allow_query looks for.
int32_t be32(const uint8_t *p) { return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); }

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Copies a text of at most `max - 1` characters, always terminated.
void copyText(char *dst, size_t max, const char *src, size_t len)
{
    // max must be at least 1, since max - 1 would wrap around for 0.
    const size_t n = len < max - 1 ? len : max - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Stops at max, so a fixed field that is filled to its end without a terminator can be measured
// too.
size_t boundedLen(const uint8_t *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        n++;
    return n;
}

// The operator's six digits as text ("%d%d%d%d%d" for a 2-digit MNC).
void plmnText(const uint8_t *id, char *out)
{
    // 0xF in the sixth place marks a two-digit MNC: {4,6,0,0,1,0xF} becomes "46001". The output
    // needs up to seven bytes.
    const int n = id[5] == 0xF ? 5 : 6;
    for (int i = 0; i < n; i++)
        out[i] = char('0' + id[i] % 10);
    out[n] = 0;
}

bool netinfoValid(const CFW_NET_INFO_T &info, uint8_t nSim)
{
    // The record describes an LTE cell, so it is valid only while the stack is on LTE and at least
    // one of the operator's three octets is set.
    const uint8_t *plmn = info.nwCapabilityLte.lteScell.plmn;
    return CFW_NWGetStackRat(simId(nSim)) == kStackRatLte && (plmn[0] | plmn[1] | plmn[2]) != 0;
}

// GSM 7-bit packed name to the module's character set; NULL when the
// coding scheme is not the default alphabet or the text cannot be made.
char *decodeName(const uint8_t *octets, uint8_t len, uint8_t dcs, uint8_t spare)
{
    // The result is a heap string that the caller must free.
    if (dcs != 0 || octets == nullptr || len == 0)
        return nullptr;
    // Seven octets hold eight septets: 7 * 8 / 7 + 1 = 9, and the allocation adds one more byte.
    const unsigned maxSeptets = unsigned(len) * 8 / 7 + 1;
    auto *septets = static_cast<uint8_t *>(malloc(maxSeptets + 1));
    if (septets == nullptr)
        return nullptr;
    int n = cfwDecode7Bit(octets, len, septets);
    // Seven spare bits are as wide as a whole character, so the decoder yields an extra zero
    // septet, which is "@" in the GSM alphabet. A name of 7 characters takes 49 bits in 7 octets
    // and would come out with 8 characters.
    if (n > 0 && spare == 7 && septets[n - 1] == 0)
        n--;
    char *out = nullptr;
    if (n > 0) {
        int outLen = 0;
        out = static_cast<char *>(mlConvertStr(septets, n, ML_GSM, ML_UTF8, &outLen));
    }
    free(septets);
    return out;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int y, unsigned m, unsigned d)
{
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    // C++ division rounds towards zero, so negative years are shifted first to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // The 153/5 term gives the days before a month counted from March: for May it is (153 * 2 + 2)
    // / 5 = 61, the 31 of March and the 30 of April. The unsigned sum with -3 wraps around to the
    // right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 2000-03-01 this is 5 * 146097 + 0 - 719468 = 11017.
    return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromEpoch(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Times before 1970 leave a negative remainder. For -1 second it becomes 86399 on day -1,
    // which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
    // year does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March, 0 to 11. Day 11017 gives year 2000 of the count, day 0 and
    // month 0, which the next lines turn back into 2000-03-01.
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so the calendar year is one higher
    // for them.
    c.year = int(int64_t(yoe) + era * 400 + (c.month <= 2));
    c.hour = unsigned(rest / 3600);
    c.minute = unsigned(rest % 3600 / 60);
    c.second = unsigned(rest % 60);
    return c;
}

uint32_t currentOperator(uint8_t nSim, uint8_t *id, uint8_t *mode)
{
    uint8_t m = 0;
    // A caller that does not want the mode passes null, and the local variable takes it instead.
    return CFW_NwGetCurrentOperator(id, mode != nullptr ? mode : &m, simId(nSim));
}

} // namespace

extern "C" {

uint8_t zorv_regstatus_kvr2zorv(uint8_t nSim, uint8_t nStatus)
{
    // Maps the modem's codes to the +CREG states: 6 and 9 become 1 (home), 5, 7 and 10 become 5
    // (roaming), and 8 becomes 0.
    static const uint8_t map[] = {0, 1, 2, 3, 4, 5, 1, 5, 0, 1, 5};
    // After the host has chosen deregistration with +COPS=2 the SIM is shown as not registered,
    // whatever the modem reports.
    if (nSim < AT_CFG_SIM_COUNT && gAtSetting.sim[nSim].cops_mode == 2)
        return 0;
    if (nStatus > 10) {
        ZV_LOG("err status %d", nStatus);
        return 4;
    }
    return map[nStatus];
}

// Fills out, which must point to a CFW_NW_STATUS_INFO, with the circuit-switched or the packet
// status. The CS and PS modes take just their own; the combined mode starts from the
// circuit-switched one and may switch over to packet. regStatus may be null; otherwise it gets the
// mapped state of the status that was chosen.
uint32_t zorv_get_nw_status(uint8_t nSim, void *out, uint8_t *regStatus, uint8_t reg_mode)
{
    auto *info = static_cast<CFW_NW_STATUS_INFO *>(out);
    uint32_t ret = 0;
    uint8_t csState = 0;
    if (reg_mode != ZORV_REG_PS) {
        ret = CFW_NwGetStatus(info, simId(nSim));
        csState = zorv_regstatus_kvr2zorv(nSim, info->nStatus);
        if (regStatus != nullptr)
            *regStatus = csState;
        if (reg_mode == ZORV_REG_CS)
            return ret;
    }
    CFW_NW_STATUS_INFO ps = {};
    const uint32_t psRet = CFW_GprsGetstatus(&ps, simId(nSim));
    const uint8_t psState = zorv_regstatus_kvr2zorv(nSim, ps.nStatus);
    // In the combined mode packet wins when its own query worked and it was not denied, while the
    // circuit-switched side failed, is idle or was denied. With CS state 0 and PS state 1 the
    // packet status is used; with CS state 2, still searching, the circuit-switched one stays.
    const bool usePs = reg_mode == ZORV_REG_PS ||
                       (psRet == 0 && psState != 3 && (ret != 0 || csState == 0 || csState == 3));
    if (!usePs)
        return ret;
    ZV_LOG("use Psval");
    *info = ps;
    if (regStatus != nullptr)
        *regStatus = psState;
    return psRet;
}

// Returns 1 for home or roaming registration in either domain as chosen by the combined mode. An
// invalid SIM or a failed query reads as not registered.
int zorv_get_regstatus(uint8_t nSim)
{
    if (!zv_sim_is_valid(nSim))
        return 0;
    CFW_NW_STATUS_INFO info = {};
    uint8_t state = 0;
    if (zorv_get_nw_status(nSim, &info, &state, ZORV_REG_CS_PS) != 0)
        return 0;
    return state == 1 || state == 5 ? 1 : 0;
}

// Returns 1 when area and cell may be shown. A forced query skips the test for unset codes and
// also accepts states other than registered.
int zorv_nw_info_allow_query(uint8_t nSim, bool force, uint8_t reg_mode)
{
    CFW_NW_STATUS_INFO info = {};
    uint8_t state = 0;
    if (zorv_get_nw_status(nSim, &info, &state, reg_mode) != 0)
        return 0;
    const bool lte = CFW_NWGetStackRat(simId(nSim)) == kStackRatLte;
    if (!force) {
        // The area code sits in octets 3 and 4 of the field; all ones means that none is known.
        if (be16(&info.nAreaCode[3]) == 0xFFFF)
            return 0;
        // The cell identity takes four octets on LTE and two on GSM, so the test for all ones
        // depends on the access technology.
        const bool allOnes = lte ? be32(info.nCellId) == -1 : be16(info.nCellId) == 0xFFFF;
        if (allOnes)
            return 0;
    }
    // The raw code is kept beside the mapped state because the forced case asks only that the raw
    // code is not 0. Raw code 2, for example, gives 1 when forced and 0 otherwise. Deregistration
    // by the host clears it, so then even a forced query is refused.
    uint8_t raw = info.nStatus;
    if (nSim < AT_CFG_SIM_COUNT && gAtSetting.sim[nSim].cops_mode == 2)
        raw = 0;
    if (raw != 0 && (state == 1 || state == 5))
        return 1;
    // The emergency-registration report of the configuration command is off
    // in this build: only a forced query reports other states.
    return force && raw != 0 ? 1 : 0;
}

uint8_t zv_nw_get_ue_stat(uint8_t nSim)
{
    if (nSim >= 2)
        return ZV_NW_UE_STAT_NORMAL;
    CFW_COMM_MODE mode = CFW_ENABLE_COMM;
    if (CFW_GetComm(&mode, simId(nSim)) != 0)
        return ZV_NW_UE_STAT_NORMAL;
    // Any other mode leaves the remembered state as it is.
    if (mode == CFW_ENABLE_COMM)
        gUeState[nSim] = ZV_NW_UE_STAT_NORMAL;
    else if (mode == CFW_DISABLE_COMM)
        gUeState[nSim] = ZV_NW_UE_STAT_CFUN;
    return gUeState[nSim];
}

// Returns 0 with a usable record, either fresh or remembered. 1 means that the modem answered but
// neither record is valid, and 244 that the arguments or the read failed.
uint32_t ZORV_MID_CFW_GetNetinfo(CFW_NET_INFO_T *pNetinfo, uint8_t nSim)
{
    if (pNetinfo == nullptr || nSim >= 2)
        return kNetinfoReadFail;
    if (CFW_GetNetinfo(pNetinfo, simId(nSim)) != 0)
        return kNetinfoReadFail;
    if (netinfoValid(*pNetinfo, nSim)) {
        mid_netinfo[nSim] = *pNetinfo;
        return 0;
    }
    // The test asks for LTE again, so a remembered cell is not handed out after the stack has
    // moved to another technology.
    if (netinfoValid(mid_netinfo[nSim], nSim)) {
        *pNetinfo = mid_netinfo[nSim];
        return 0;
    }
    ZV_LOG("w! 2 ivld!");
    return 1;
}

void ZORV_MID_update_netinfo(uint8_t nSim, uint8_t state)
{
    CFW_NET_INFO_T info;
    // Called for its effect on the remembered record; the local copy and the result are dropped.
    if (state == 1 || state == 5)
        ZORV_MID_CFW_GetNetinfo(&info, nSim);
}

int64_t zorv_get_nitz_time(void)
{
    Guard g(lazyMutex(zorv_nw_synch_time_lock));
    // The value is copied into the result before the guard's destructor releases the lock.
    return zorv_nw_synch_time;
}

void zorv_save_nw_sync_time(int64_t seconds)
{
    Guard g(lazyMutex(zorv_nw_synch_time_lock));
    // Seconds in UTC since 1970. The value 0 doubles as the sign that no network time has arrived
    // yet.
    zorv_nw_synch_time = seconds;
    ZV_LOG("nitz=%ld", (long)seconds);
}

uint32_t zorv_nw_plmn_format_convert(const uint8_t *oper_id, uint8_t query_type, zv_plmn_info_t *plmn_info)
{
    if (oper_id == nullptr || plmn_info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    char digits[8];
    plmnText(oper_id, digits);
    // The digits are compared as a whole: {5,2,0,0,3,0xF} becomes "52003" and finds the AIS row,
    // while a three-digit MNC needs a six-digit key such as "334020".
    for (const zv_plmn_info_t &row : plmn_list) {
        if (strcmp(row.plmnid, "0") == 0)
            break;
        const char *key = query_type == ZORV_FORMAT_NUMERIC ? row.plmnid
                          : query_type == ZORV_FORMAT_LONG  ? row.long_name
                                                            : row.short_name;
        if (strcmp(key, digits) == 0) {
            *plmn_info = row;
            return 0;
        }
    }
    return ZV_NW_PLMNFORMAT_CONVERT_UNFOUND;
}

// Format 0 asks for the full name and 1 for the short one. The result is a heap string for the
// caller to free, or null when no name fits the present operator or it cannot be decoded.
char *zorv_nw_get_nwk_opername(uint8_t nSim, uint8_t format)
{
    if (nSim >= 2 || format > 1)
        return nullptr;
    uint8_t id[6] = {};
    if (currentOperator(nSim, id, nullptr) != 0)
        return nullptr;
    // Held until decoding is done, because the packed octets are read directly from the table
    // entry.
    Guard g(lazyMutex(gNameLock));
    const NetworkName &n = zorv_nwk_name[nSim];
    if (memcmp(n.plmn, id, 6) != 0)
        return nullptr;
    return format == 0 ? decodeName(n.full, n.full_len, n.dcs_full, n.spare_full)
                       : decodeName(n.shortName, n.short_len, n.dcs_short, n.spare_short);
}

char *zorv_network_name_info_parser(const uint8_t *octets, uint8_t len, uint8_t dcs, uint8_t spare)
{
    return decodeName(octets, len, dcs, spare);
}

void zorv_nw_oper_name_handler(uint8_t nSim, const void *record)
{
    const auto *info = static_cast<const CFW_NW_NETWORK_INFO *>(record);
    if (info == nullptr || nSim >= 2)
        return;
    const uint8_t fullLen = info->nNwkFullNameLen;
    const uint8_t shortLen = info->nNwkShortNameLen;
    // The first octet of a name is its header, so a length of 1 carries no characters. With no
    // text in either name the earlier ones are kept.
    if (fullLen < 2 && shortLen < 2)
        return;
    // Both names share one array of the record: lengths that run past it
    // come from a damaged record and are refused rather than read beyond.
    if (size_t(fullLen) + shortLen > kNwNameBytes) {
        ZV_LOG("name lengths %d+%d too long", fullLen, shortLen);
        return;
    }
    NetworkName fresh = {};
    currentOperator(nSim, fresh.plmn, nullptr);
    const uint8_t *full = info->nNwkNames;
    // The short name follows the full one without a gap: with a full length of 9 it begins at
    // offset 9.
    const uint8_t *shortName = info->nNwkNames + fullLen;
    if (fullLen >= 2) {
        // The header octet has the coding scheme in bits 4 to 6 and the spare-bit count in bits 0
        // to 2. 0x87 therefore means the default alphabet with 7 spare bits.
        fresh.dcs_full = (full[0] >> 4) & 7;
        fresh.spare_full = full[0] & 7;
        fresh.full_len = uint8_t(fullLen - 1);
        fresh.full = static_cast<uint8_t *>(malloc(fresh.full_len));
        // When memory runs out the length is set to 0 to match the null pointer, and decodeName
        // then returns no name.
        if (fresh.full != nullptr)
            memcpy(fresh.full, full + 1, fresh.full_len);
        else
            fresh.full_len = 0;
    }
    if (shortLen >= 2) {
        fresh.dcs_short = (shortName[0] >> 4) & 7;
        fresh.spare_short = shortName[0] & 7;
        fresh.short_len = uint8_t(shortLen - 1);
        fresh.shortName = static_cast<uint8_t *>(malloc(fresh.short_len));
        if (fresh.shortName != nullptr)
            memcpy(fresh.shortName, shortName + 1, fresh.short_len);
        else
            fresh.short_len = 0;
    }
    NetworkName old;
    {
        Guard g(lazyMutex(gNameLock));
        // Ownership moves by plain copy: the table takes over the new blocks, and the old ones are
        // freed after the lock is released, when no reader can still be using them.
        old = zorv_nwk_name[nSim];
        zorv_nwk_name[nSim] = fresh;
    }
    free(old.full);
    free(old.shortName);
}

// The time-zone reports the host asked for with +CTZR: mode 1 "+CTZV" with
// the zone, mode 2 "+CTZE" with the zone, the daylight-saving value and the
// local time. A report goes out when the network's zone or daylight value
// differs from the last one reported for the SIM (each time the zone
// changes, as the host expects), the first network time always reports.
struct ZoneShown {
    // False until the first report, so that one goes out whatever its zone is.
    bool valid;
    int zone;
    int dst;
};
static ZoneShown gZoneShown[2] = {};

static void reportTimeZone(uint8_t nSim, int zone, int dst, int64_t utcSeconds)
{
    if (nSim >= 2)
        return;
    ZoneShown &shown = gZoneShown[nSim];
    if (shown.valid && shown.zone == zone && shown.dst == dst)
        return;
    shown = {true, zone, dst};
    char text[64];
    if (gAtSetting.ctzr == 1) {
        // The zone is in quarter hours with sign and two digits: eight hours ahead of UTC is 32
        // quarters and prints as "+32".
        snprintf(text, sizeof text, "+CTZV: \"%+03d\"", zone);
    } else if (gAtSetting.ctzr == 2) {
        // A quarter hour is 900 seconds, so zone 32 moves the time by 28800 seconds, giving local
        // time for the text.
        const Civil t = civilFromEpoch(utcSeconds + int64_t(zone) * 900);
        snprintf(text, sizeof text, "+CTZE: \"%+03d\",%d,\"%04d/%02u/%02u,%02u:%02u:%02u\"", zone, dst, t.year,
                 t.month, t.day, t.hour, t.minute, t.second);
    } else {
        return;
    }
    atCmdRespSimUrcText(nSim, text);
}

/* Network time makes the GNSS receiver's time aiding possible; absent from
 * builds without the receiver's handler. */
extern "C" bool zorv_gnss_nwrtc_update_flag __attribute__((weak));

// Turns the network's time record into UTC seconds and a zone, stores both, and then tells the
// GNSS side, the AT host and the applications.
void zorv_nw_nitz_ind_handler(uint8_t nSim, const void *record)
{
    const auto *info = static_cast<const CFW_NW_NETWORK_INFO *>(record);
    if (info == nullptr || info->nUniversalTimeZoneLen == 0)
        return;
    const uint8_t *u = info->nUniversalTimeZone;
    // The digits arrive swapped, with the tens in the low half: 0x42 reads as 24.
    auto bcd = [](uint8_t v) { return (v & 0x0F) * 10 + (v >> 4); };
    const int64_t seconds = daysFromCivil(2000 + bcd(u[0]), bcd(u[1]), bcd(u[2])) * 86400 + bcd(u[3]) * 3600 +
                            bcd(u[4]) * 60 + bcd(u[5]);
    // Zone octet: BCD quarter hours with the sign in bit 3.
    const uint8_t z = info->nUniversalTimeZoneLen >= 7 ? u[6] : 0;
    // 0x23 gives 3 * 10 + 2 = 32 quarters, or +8 hours; 0x2B has bit 3 set as well and gives -32.
    int zone = (z & 0x07) * 10 + (z >> 4);
    if (z & 0x08)
        zone = -zone;
    if (gAtSetting.timezone != zone) {
        const uint32_t critical = osiEnterCritical();
        gAtSetting.timezone = int8_t(zone);
        if (info->nDaylightSavingTimeLen != 0)
            gAtSetting.timezone_dst = info->nDaylightSavingTime;
        osiExitCritical(critical);
    }
    zorv_save_nw_sync_time(seconds);
    // A weak symbol that no object defines has a null address, so the address is tested before the
    // flag is written.
    if (&zorv_gnss_nwrtc_update_flag != nullptr)
        zorv_gnss_nwrtc_update_flag = true;
    reportTimeZone(nSim, zone, info->nDaylightSavingTimeLen != 0 ? info->nDaylightSavingTime : 0, seconds);
    // Sent after the time and zone are stored, so an application that reacts by calling
    // zv_nw_get_nitz_time_info finds the new values.
    zv_nw_send_event(ZV_NW_EVENT_NITZ, nSim, 0, 0);
    ZV_LOG("nitz local %ld", (long)(seconds + zone * 900));
}

uint32_t zv_nw_get_reg_status(uint8_t nSim, zv_nw_reg_status_info_s *reg_info)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (reg_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    memset(reg_info, 0, sizeof *reg_info);
    CFW_NET_INFO_T net = {};
    // A failure is only remembered here, since the cell record matters on LTE alone; on GSM the
    // function goes on without it.
    const bool haveNet = ZORV_MID_CFW_GetNetinfo(&net, nSim) == 0;
    CFW_NW_STATUS_INFO cs = {}, ps = {};
    if (CFW_NwGetStatus(&cs, simId(nSim)) != 0) {
        ZV_LOG("nw get fail");
        return ZV_NW_CFW_NW_STATUS_GET_ERR;
    }
    if (CFW_GprsGetstatus(&ps, simId(nSim)) != 0) {
        ZV_LOG("ps get fail");
        return ZV_NW_CFW_GPRS_STATUS_GET_ERR;
    }
    const bool lte = CFW_NWGetStackRat(simId(nSim)) == kStackRatLte;
    if (lte && !haveNet)
        return ZV_NW_CFW_NW_INFO_GET_ERR;
    // Both domains are filled by the same rules, so voice and data differ just in the status
    // record they come from.
    auto fill = [&](zv_nw_common_reg_status_info_s &r, const CFW_NW_STATUS_INFO &s) {
        r.state = zorv_regstatus_kvr2zorv(nSim, s.nStatus);
        r.lac = be16(&s.nAreaCode[3]);
        r.cid = lte ? be32(s.nCellId) : be16(s.nCellId);
        r.act = lte ? ZV_NW_ACCESS_TECH_E_UTRAN : ZV_NW_ACCESS_TECH_GSM;
        r.ue_state = zv_nw_get_ue_stat(nSim);
    };
    fill(reg_info->voice_reg, cs);
    fill(reg_info->data_reg, ps);
    if (lte) {
        const cfw_lteScell_t &c = net.nwCapabilityLte.lteScell;
        zv_nw_scell_info_s &s = reg_info->scell_info;
        s.band = c.bandInfo;
        s.freq = c.dlEarfcn;
        // The modem reports report indexes: RSRP dBm + 140, RSRQ
        // 2 (dB + 20), SINR 2 (dB + 23).
        s.info.lte.rsrp = c.rsrp - 140;
        // The division drops the half decibel: index 21 gives 10 - 20 = -10.
        s.info.lte.rsrq = c.rsrq / 2 - 20;
        s.info.lte.rssi = c.rssi;
        // The cast restores the sign of the modem's value before halving. An index of 56 gives 28
        // - 23 = 5 dB.
        s.info.lte.sinr = int16_t(c.SINR) / 2 - 23;
        s.info.lte.pci = c.pcid;
        s.info.lte.tdd_fdd = c.tsMode;
        s.info.lte.srxlev = uint16_t(c.Srxlev);
        s.info.lte.earfcn = int32_t(c.dlEarfcn);
        s.info.lte.tac = c.tac;
    }
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_signal_strength(uint8_t nSim, zv_nw_signal_strength_info_s *pt_info)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (pt_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    *pt_info = {99, 99, 255, 255, 255};
    // Each branch fills just what its technology measures: bitErrorRate keeps its starting value
    // on LTE, and rsrp, rsrq and sinr keep theirs on GSM.
    if (CFW_NWGetStackRat(simId(nSim)) == kStackRatLte) {
        CFW_NW_STATUS_INFO ps = {};
        if (CFW_GprsGetstatus(&ps, simId(nSim)) != 0)
            return ZV_NW_CFW_GPRS_STATUS_GET_ERR;
        if (ps.nStatus == 0) {
            ZV_LOG("nw not search");
            return ZV_GPRS_NOT_SEARCHING_ERR;
        }
        CFW_NW_QUAL_INFO q = {};
        if (CFW_NwGetQualReport(&q, simId(nSim)) != 0)
            return ZV_NW_CFW_NW_QUAL_GET_ERR;
        pt_info->rssi = q.nRssidBm;
        // The index is held to 0..97, so the result lies between -140 and -43 dBm.
        pt_info->rsrp = clamp(q.iRsrp, 0, 97) - 140;
        // The index is held to 0..34, which gives -20 to -3 dB.
        pt_info->rsrq = clamp(q.iRsrq, 0, 34) / 2 - 20;
        pt_info->sinr = q.Sinr / 2 - 23;
        return ZV_NW_SUCCESS;
    }
    CFW_NW_STATUS_INFO cs = {};
    if (CFW_NwGetStatus(&cs, simId(nSim)) != 0)
        return ZV_NW_CFW_NW_STATUS_GET_ERR;
    uint8_t level = 99, ber = 99;
    if (CFW_NwGetSignalQuality(&level, &ber, simId(nSim)) != 0)
        return ZV_NW_CFW_NW_QUAL_GET_ERR;
    // GSM reports the level as a positive number, so 75 stands for -75 dBm; 99 means unknown and
    // is passed on unchanged.
    pt_info->rssi = level == 99 ? 99 : -int32_t(level);
    pt_info->bitErrorRate = ber;
    return ZV_NW_SUCCESS;
}

// Past the argument checks *csq is set to 99, the code for an unknown level, and it keeps that
// value on each error that follows.
uint32_t zv_nw_get_csq(uint8_t nSim, uint8_t *csq)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (csq == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    *csq = 99;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, simId(nSim)) != 0) {
        ZV_LOG("cfun fail");
        return ZV_NW_CFW_CFUN_GET_ERR;
    }
    if (mode == CFW_DISABLE_COMM) {
        ZV_LOG("cfun0");
        return ZV_NW_CFUN_DISABLE_ERR;
    }
    CFW_NW_STATUS_INFO cs = {}, ps = {};
    if (CFW_NwGetStatus(&cs, simId(nSim)) != 0)
        return ZV_NW_CFW_NW_STATUS_GET_ERR;
    if (CFW_GprsGetstatus(&ps, simId(nSim)) != 0)
        return ZV_NW_CFW_GPRS_STATUS_GET_ERR;
    // One domain that has left state 0 is enough to go on.
    if (cs.nStatus == 0 && ps.nStatus == 0) {
        ZV_LOG("nw not search");
        return ZV_NW_NOT_SEARCHING_ERR;
    }
    if (CFW_NWGetStackRat(simId(nSim)) == kStackRatLte) {
        CFW_NW_QUAL_INFO q = {};
        if (CFW_NwGetQualReport(&q, simId(nSim)) != 0)
            return ZV_NW_CFW_NW_QUAL_GET_ERR;
        // The scale has steps of 2 dB from -113 dBm (0) to -51 dBm (31). A level of -75 gives 38 /
        // 2 = 19.
        const int r = q.nRssidBm;
        *csq = uint8_t(r < -113 ? 0 : clamp((r + 113) / 2, 0, 31));
        return ZV_NW_SUCCESS;
    }
    // The GSM level has no sign, so the scale runs the other way round: 75 gives 31 - 24 / 2 = 19,
    // the same as -75 dBm on LTE.
    uint8_t level = 0, ber = 0;
    if (CFW_NwGetSignalQuality(&level, &ber, simId(nSim)) != 0)
        return ZV_NW_CFW_NW_QUAL_GET_ERR;
    *csq = uint8_t(level > 113 ? 0 : level < 51 ? 31 : 31 - (level - 51) / 2);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_operator_name(uint8_t nSim, zv_nw_operator_info_s *oper_info)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (oper_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    memset(oper_info, 0, sizeof *oper_info);
    if (zorv_get_regstatus(nSim) != 1) {
        ZV_LOG("nw unreg");
        return ZV_NW_NOT_REGISTERED_ERR;
    }
    uint8_t id[6] = {};
    if (currentOperator(nSim, id, nullptr) != 0)
        return ZV_NW_CFW_OPER_ID_GET_ERR;
    for (int i = 0; i < 3; i++)
        oper_info->mcc[i] = char('0' + (id[i] > 9 ? 0 : id[i]));
    // The filler 0xF of a two-digit MNC is skipped, so {0,1,0xF} is stored as "01".
    for (int i = 3, n = 0; i < 6; i++) {
        if (id[i] <= 9)
            oper_info->mnc[n++] = char('0' + id[i]);
    }
    char *fullName = zorv_nw_get_nwk_opername(nSim, 0);
    char *shortName = zorv_nw_get_nwk_opername(nSim, 1);
    uint32_t rc = ZV_NW_SUCCESS;
    zv_plmn_info_t row;
    uint8_t *mLong = nullptr, *mShort = nullptr;
    // Names are sought in three places: those sent by the network, then plmn_list, then the
    // modem's own table. The network's names are used only when both decode, so that long and
    // short name come from one source.
    if (fullName != nullptr && shortName != nullptr) {
        copyText(oper_info->long_oper_name, kNameField, fullName, strlen(fullName));
        copyText(oper_info->short_oper_name, kNameField, shortName, strlen(shortName));
    } else if (zorv_nw_plmn_format_convert(id, ZORV_FORMAT_NUMERIC, &row) == 0) {
        copyText(oper_info->long_oper_name, kNameField, row.long_name, strlen(row.long_name));
        copyText(oper_info->short_oper_name, kNameField, row.short_name, strlen(row.short_name));
    } else if (CFW_CfgNwGetOperatorName(id, &mLong, &mShort) == 0 && mLong != nullptr && mShort != nullptr) {
        // The length is measured within 32 bytes, so the name need not be terminated inside the
        // field.
        copyText(oper_info->long_oper_name, kNameField, reinterpret_cast<const char *>(mLong),
                 boundedLen(mLong, kNameField - 1));
        copyText(oper_info->short_oper_name, kNameField, reinterpret_cast<const char *>(mShort),
                 boundedLen(mShort, kNameField - 1));
    } else {
        // The MCC and MNC are already filled in at this point and stay valid beside the error.
        rc = ZV_NW_CFW_OPER_NAME_GET_ERR;
    }
    // Freed on each path, because one name may have been decoded while the other was not; free
    // accepts null.
    free(fullName);
    free(shortName);
    return rc;
}

uint32_t zv_nw_get_nitz_time_info(zv_nw_nitz_time_info_s *nitz_info)
{
    if (nitz_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    memset(nitz_info, 0, sizeof *nitz_info);
    const int64_t saved = zorv_get_nitz_time();
    if (saved == 0) {
        ZV_LOG("nitz not update");
        return ZV_NW_NITZ_NOT_UPDATE_ERR;
    }
    nitz_info->abs_time = int32_t(saved);
    // The text shows UTC; the zone in quarter hours and the daylight value are appended, not
    // applied.
    const Civil t = civilFromEpoch(saved);
    const int n = snprintf(nitz_info->nitz_time, sizeof nitz_info->nitz_time, "%02d/%02u/%02u %02u:%02u:%02u %+03d %d",
                           t.year % 100, t.month, t.day, t.hour, t.minute, t.second, gAtSetting.timezone,
                           gAtSetting.timezone_dst);
    // snprintf returns the length it would have needed, so a result as large as the field means
    // that the text was cut.
    if (n < 0 || size_t(n) >= sizeof nitz_info->nitz_time)
        return ZV_NW_NO_MEM_ERR;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_mode(uint8_t nSim, uint8_t *nw_mode)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (nw_mode == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    const uint8_t rat = CFW_NWGetRat(simId(nSim));
    *nw_mode = rat == 4 ? ZV_NW_MODE_LTE : rat == 2 ? ZV_NW_MODE_GSM : ZV_NW_MODE_AUTO;
    return ZV_NW_SUCCESS;
}

} // extern "C"

namespace {

// The synchronous registration request: its context lives on the heap, its
// answer runs on "ZUTIHandle".
struct SelectionCtx {
    // Starts as 1 and is set to 0 only by a successful answer.
    uint32_t error_code;
    uint16_t uti;
    osiSemaphore_t *wait_sema;
};

void selectionAnswer(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<SelectionCtx *>(ctx);
    // An event type of 0 is success. The result is stored before the semaphore is released,
    // because the waiting thread reads and then frees the context once it wakes.
    c->error_code = CFW_EVENT_TYPE(event->param3) == 0 ? 0 : 1;
    osiSemaphoreRelease(c->wait_sema);
}

// An empty range counts as digits, so callers check the length separately.
bool digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

uint32_t simUsable(uint8_t nSim)
{
    const uint32_t st = CFW_GetSimStatus(CFW_SIM_ID(nSim));
    // Just these two states are refused; a SIM in any other state passes.
    if (st == CFW_SIM_ABSENT || st == CFW_SIM_ABNORMAL) {
        ZV_LOG("sim err");
        return ZV_NW_SIM_ERR;
    }
    return 0;
}

} // namespace

extern "C" {

osiThread_t *atEngineGetThreadId(void);

// Checks the request, sends it to the modem and blocks for up to 120 seconds until the answer
// arrives. Mode 0 leaves the operator digits at zero, and mode 1 requires a valid MCC and MNC.
uint32_t zv_nw_set_selection(uint8_t nSim, const zv_nw_seclection_info_s *select_info)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (select_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    if (select_info->nw_selection_mode > 1) {
        ZV_LOG("mode err");
        return ZV_NW_INVALID_PARAM_ERR;
    }
    if (select_info->act > 7) {
        ZV_LOG("act err");
        return ZV_NW_INVALID_PARAM_ERR;
    }
    if (uint32_t rc = simUsable(nSim))
        return rc;
    uint8_t id[6] = {};
    if (select_info->nw_selection_mode == 1) {
        // Measured within the field's size, since a three-digit code may fill it without a
        // terminator.
        const size_t mccLen = boundedLen(reinterpret_cast<const uint8_t *>(select_info->mcc), sizeof select_info->mcc);
        const size_t mncLen = boundedLen(reinterpret_cast<const uint8_t *>(select_info->mnc), sizeof select_info->mnc);
        if (mccLen != 3 || mncLen < 2 || mncLen > 3) {
            ZV_LOG("mcc/mnc length err");
            return ZV_NW_INVALID_PARAM_ERR;
        }
        if (!digits(select_info->mcc, mccLen)) {
            ZV_LOG("mcc err");
            return ZV_NW_INVALID_PARAM_ERR;
        }
        if (!digits(select_info->mnc, mncLen)) {
            ZV_LOG("mnc err");
            return ZV_NW_INVALID_PARAM_ERR;
        }
        for (int i = 0; i < 3; i++)
            id[i] = uint8_t(select_info->mcc[i] - '0');
        // A two-digit MNC gets 0xF in the third place, the form plmnText expects: "460" and "01"
        // become {4,6,0,0,1,0xF}.
        for (size_t i = 0; i < 3; i++)
            id[3 + i] = i < mncLen ? uint8_t(select_info->mnc[i] - '0') : 0xF;
    }
    auto *ctx = static_cast<SelectionCtx *>(calloc(1, sizeof(SelectionCtx)));
    if (ctx == nullptr)
        return ZV_NW_NO_MEM_ERR;
    ctx->error_code = 1;
    // Starts with a count of 0, so the wait blocks until selectionAnswer releases it.
    ctx->wait_sema = osiSemaphoreCreate(1, 0);
    if (ctx->wait_sema == nullptr) {
        free(ctx);
        return ZV_NW_SEMAPHORE_CREATE_ERR;
    }
    osiThread_t *answers = atEngineGetThreadId();
    // Registers the callback under a fresh identifier before the request goes out, so the answer
    // has somewhere to go however soon it comes.
    ctx->uti = cfwRequestUTIEx(selectionAnswer, ctx, answers, true);
    uint32_t rc = ZV_NW_SUCCESS;
    if (CFW_NwSetRegistration(id, select_info->nw_selection_mode, select_info->act, ctx->uti, simId(nSim)) != 0) {
        ZV_LOG("SetNWReg fail");
        rc = ZV_NW_CFW_OPER_SET_ERR;
        // A refused request brings no answer, so the identifier is given back here.
        cfwReleaseUTI(ctx->uti);
    } else if (!cfwWaitAnswer(ctx->uti, ctx, answers, ctx->wait_sema, kSelectionTimeoutMs)) {
        // No answer's callback runs with the context once the wait is over.
        rc = ZV_NW_SEMAPHORE_TIMEOUT_ERR;
    } else if (ctx->error_code != 0) {
        ZV_LOG("err=1");
        rc = ZV_NW_EXECUTE_ERR;
    }
    // Reached on each path once the request is sent or refused; the semaphore goes before the
    // context that holds its pointer.
    osiSemaphoreDelete(ctx->wait_sema);
    free(ctx);
    return rc;
}

uint32_t zv_nw_get_selection(uint8_t nSim, zv_nw_seclection_info_s *select_info)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (select_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    if (uint32_t rc = simUsable(nSim))
        return rc;
    if (zorv_get_regstatus(nSim) != 1)
        return ZV_NW_NOT_REGISTERED_ERR;
    uint8_t id[6] = {}, mode = 0;
    if (currentOperator(nSim, id, &mode) != 0)
        return ZV_NW_CFW_OPER_ID_GET_ERR;
    // Cleared only after the queries have succeeded, so an error leaves the caller's structure
    // untouched.
    memset(select_info, 0, sizeof *select_info);
    select_info->nw_selection_mode = mode;
    for (int i = 0; i < 3; i++)
        select_info->mcc[i] = char('0' + id[i] % 10);
    for (int i = 3, n = 0; i < 6; i++) {
        if (id[i] <= 9)
            select_info->mnc[n++] = char('0' + id[i]);
    }
    // The access technology codes of +COPS: 7 is E-UTRAN and 0 is GSM.
    select_info->act = CFW_NWGetStackRat(simId(nSim)) == kStackRatLte ? 7 : 0;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_cemode(uint8_t nSim, uint8_t cemode)
{
    if (!zv_sim_is_valid(nSim) || cemode > ZV_NW_PS_VOICE)
        return ZV_NW_INVALID_PARAM_ERR;
    uint8_t before = 0;
    CFW_EmodGetCEMode(&before, simId(nSim));
    // Setting the present mode again succeeds at once and spares the write to non-volatile memory.
    if (before == cemode)
        return ZV_NW_SUCCESS;
    CFW_EmodSetCEMode(cemode, simId(nSim));
    // The mode outlives a restart only once the modem's settings are saved.
    return CFW_UpdateNV(true) ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

} // extern "C"

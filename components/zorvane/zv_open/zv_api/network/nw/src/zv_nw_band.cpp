// The radio configuration of the network family: the GSM and LTE bands the
// modem may use, the RAT it scans (scan mode) and the LTE frequency and cell
// lock. Bands and scan mode are kept per SIM in "/config/nw_config" (both
// SIMs, rewritten whole only when a value changed) and applied again each
// time the modem powers on.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'B')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" {
// The working copy of the configuration file, indexed by SIM. zorv_network_config_from_nv fills
// it, zv_nw_set_cfg_band and zorv_nw_nwscanmode_save change one record, and writeConfig stores
// both records together. An all-zero record means no saved bands and automatic scanning.
zv_nw_config_t zv_network_cfg[2];
int64_t zorv_gsm_band_val, zorv_lte_band_val, zorv_lte_ext_band_val;
}

namespace {

constexpr const char *kConfigFile = "/config/nw_config";
constexpr int kSims = 2;
constexpr unsigned kMaxLteBands = 10;
constexpr unsigned kMaxLockFreqs = 9;
// Lies outside the range up to kMaxPci, so it can be told from a real cell number.
constexpr uint16_t kNoCell = 0xFFFF;
constexpr uint16_t kMaxPci = 503;
constexpr uint8_t kRatAuto = 0, kRatGsm = 2, kRatLte = 4;

// zorv_band is the bit callers use and the file stores; kvr_band is the modem's value for it,
// which may have several bits: 12 is 0x08 and 0x04 together.
struct BandRow {
    int64_t zorv_band;
    uint16_t kvr_band;
};
// GSM band bits and the platform's band values.
constexpr BandRow zorvane_band_tbl_gsm[] = {{0x1, 12}, {0x2, 64}, {0x4, 32}, {0x8, 128}};
// The LTE bands this module supports: bit n - 1 for band n.
constexpr uint16_t kLteBands[kMaxLteBands] = {1, 3, 5, 7, 8, 20, 28, 38, 40, 41};
constexpr int64_t kAllGsm = 0xF;

// Set by the first load attempt, even a failed one, so that zv_nw_cfg_init does not read the file
// a second time.
bool loaded = false;

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// Band 3 gives 0x4. Band 0 and bands above 64 give 0, which keeps the shift inside the 64-bit type
// and makes such a band match no mask.
int64_t lteBit(uint16_t band) { return band >= 1 && band <= 64 ? int64_t(1) << (band - 1) : 0; }

// For the ten bands of kLteBands the result is 0x1A0080800D5.
int64_t allLte()
{
    int64_t bits = 0;
    for (uint16_t b : kLteBands)
        bits |= lteBit(b);
    return bits;
}

// The supported band of an EARFCN (downlink), 0 when none.
uint16_t bandOfEarfcn(uint32_t earfcn)
{
    // The platform's answer counts only when kLteBands holds it too; the lock functions treat the
    // resulting 0 as a bad frequency.
    const uint16_t band = CFW_GetBandFromFreq(earfcn);
    for (uint16_t b : kLteBands) {
        if (b == band)
            return b;
    }
    return 0;
}

bool writeConfig()
{
    // A short write counts as a failure. The size is cast to a signed type so that a negative
    // result cannot pass for a large one.
    if (vfs_sfile_write(kConfigFile, zv_network_cfg, sizeof zv_network_cfg) != ssize_t(sizeof zv_network_cfg)) {
        ZV_LOG("save nwconfig error");
        return false;
    }
    ZV_LOG("save nwconfig succ");
    return true;
}

// The stored GSM frequencies: one must lie in the selected bands.
bool gsmBandsMatchStoredFrequencies(uint8_t nSim, int64_t bits, uint32_t *rc)
{
    CFW_StoredPlmnList list{};
    const uint32_t r = CFW_CfgGetStoredPlmnList(&list, simId(nSim));
    if (r != 0) {
        ZV_LOG("Get store list error %d", int(r));
        *rc = ZV_NW_EXECUTE_ERR;
        return false;
    }
    // One match is enough. The limit of 33 bounds the index even if nCount is larger, and an empty
    // list matches nothing, so the request is refused.
    for (unsigned i = 0; i < list.nCount && i < 33; i++) {
        const uint16_t a = list.ArfcnL[i];
        // ARFCN ranges by band bit: 0x1 has 0 to 124 and 975 to 1023, 0x2 has 512 to 885, 0x4 has
        // 128 to 251 and 0x8 has 512 to 810. The ranges of 0x2 and 0x8 overlap, so 600 satisfies
        // either.
        if (((bits & 0x1) && (a <= 124 || (a >= 975 && a <= 1023))) || ((bits & 0x2) && a >= 512 && a <= 885) ||
            ((bits & 0x4) && a >= 128 && a <= 251) || ((bits & 0x8) && a >= 512 && a <= 810))
            return true;
    }
    ZV_LOG("Warring:BAND and FREQ do not match!");
    *rc = ZV_NW_EXECUTE_ERR;
    return false;
}

// A locked LTE frequency must lie in one of the selected bands.
bool lteBandsMatchLock(uint8_t nSim, int64_t bits)
{
    uint8_t count = 0;
    uint32_t freq[kMaxLockFreqs] = {};
    CFW_EmodGetLteLockFreq(&count, freq, simId(nSim));
    // Without a frequency lock there is nothing the new bands could contradict.
    if (count == 0)
        return true;
    for (unsigned i = 0; i < count && i < kMaxLockFreqs; i++) {
        if (bits & lteBit(CFW_GetBandFromFreq(freq[i])))
            return true;
    }
    ZV_LOG("Warring:BAND and FREQ do not match!");
    return false;
}

} // namespace

extern "C" {

bool zorv_lte_check_support_band(uint16_t band, uint8_t nSim)
{
    if (!zv_sim_is_valid(nSim))
        return false;
    for (uint16_t b : kLteBands) {
        if (b == band)
            return true;
    }
    return false;
}

// Reads the modem rather than zv_network_cfg, which lets zv_nw_cfg_init compare what is active
// with what was saved.
uint32_t zv_nw_get_cfg_band(uint8_t nSim, zv_nw_band_info_t *band_info)
{
    if (!zv_sim_is_valid(nSim) || band_info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    uint8_t gsm = 0, count = 0;
    uint16_t bands[24] = {};
    if (CFW_CfgNwGetFrequencyBand(&gsm, simId(nSim)) != 0 || CFW_EmodGetLteBand(&count, bands, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    // Clears padding and fields not set below as well, because zv_nw_cfg_init compares the whole
    // structure with memcmp.
    memset(band_info, 0, sizeof *band_info);
    for (const BandRow &row : zorvane_band_tbl_gsm) {
        // The row's bits must all be present: 12 needs both 0x08 and 0x04, so a modem value of
        // 0x48 reports only bit 0x2.
        if ((gsm & row.kvr_band) == row.kvr_band)
            band_info->gsmbandval |= row.zorv_band;
    }
    for (unsigned i = 0; i < count && i < 24; i++)
        band_info->ltebandval |= lteBit(bands[i]);
    // An empty answer is reported as the full set, here and for LTE below, so a successful call
    // does not return a zero mask.
    if (band_info->gsmbandval == 0)
        band_info->gsmbandval = kAllGsm;
    if (band_info->ltebandval == 0)
        band_info->ltebandval = allLte();
    return ZV_NW_SUCCESS;
}

// A zero mask means "leave this RAT alone". GSM is handled first, then LTE, and the record is
// saved only after both parts have passed.
uint32_t zv_nw_set_cfg_band(uint8_t nSim, const zv_nw_band_info_t *band_info)
{
    if (!zv_sim_is_valid(nSim) || band_info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    const int64_t gsmBits = band_info->gsmbandval, lteBits = band_info->ltebandval;
    uint8_t gsmValue = 0;
    for (const BandRow &row : zorvane_band_tbl_gsm) {
        // A mask of 0x9 gives 12 | 128 = 140.
        if (gsmBits & row.zorv_band)
            gsmValue = uint8_t(gsmValue | row.kvr_band);
    }
    // One slot for each bit of the mask, so the loop below cannot run past the end; the limit of
    // kMaxLteBands is checked only afterwards.
    uint16_t lteList[64] = {};
    unsigned lteCount = 0;
    for (uint16_t band = 1; band <= 64; band++) {
        if (lteBits & lteBit(band))
            lteList[lteCount++] = band;
    }
    // A mask that is not zero but translates to nothing is an error, unlike a zero mask.
    if ((gsmBits != 0 && gsmValue == 0) || (lteBits != 0 && lteCount == 0) || lteCount > kMaxLteBands) {
        ZV_LOG("Error: lock band not found or beyond the limit");
        return ZV_NW_INVALID_PARAM_ERR;
    }
    if (gsmBits != 0 && gsmBits != zorv_gsm_band_val) {
        uint32_t rc = 0;
        // The stored frequencies matter only in bcchmode 1. The helper sets rc on both of its
        // failing paths, so the value returned here is an error.
        if (gAtSetting.bcchmode == 1 && !gsmBandsMatchStoredFrequencies(nSim, gsmBits, &rc))
            return rc;
        const uint32_t r = CFW_CfgNwSetFrequencyBand(gsmValue, simId(nSim));
        if (r != 0) {
            ZV_LOG("Lock GSM band error %d", int(r));
            return ZV_NW_EXECUTE_ERR;
        }
        // Recorded only after the modem accepted the bands, so a refused request is sent again
        // when it is repeated.
        zorv_gsm_band_val = gsmBits;
    } else if (gsmBits != 0) {
        ZV_LOG("gsm band no change");
    }
    if (lteBits != 0 && lteBits != zorv_lte_band_val) {
        // A mask of exactly the supported bands skips the search. A mask of 0x6 names bands 2 and
        // 3, so it enters the loop and is refused at band 2.
        if ((lteBits & allLte()) != allLte() || lteCount != kMaxLteBands) {
            for (unsigned i = 0; i < lteCount; i++) {
                if (!zorv_lte_check_support_band(lteList[i], nSim)) {
                    ZV_LOG("not support lte band %d", lteList[i]);
                    return ZV_NW_INVALID_PARAM_ERR;
                }
            }
        }
        if (!lteBandsMatchLock(nSim, lteBits))
            return ZV_NW_INVALID_PARAM_ERR;
        if (CFW_EmodSetLteBand(uint8_t(lteCount), lteList, simId(nSim)) != 0)
            return ZV_NW_EXECUTE_ERR;
        zorv_lte_band_val = lteBits;
    } else if (lteBits != 0) {
        ZV_LOG("lte band no change");
    }
    // When zv_nw_cfg_init restores bands it passes the saved record itself, which compares equal
    // here, so a restore does not write the file.
    if (memcmp(&zv_network_cfg[nSim].bandval, band_info, sizeof *band_info) != 0) {
        zv_network_cfg[nSim].bandval = *band_info;
        writeConfig(); // a failed write is logged; the modem has the bands
    }
    return ZV_NW_SUCCESS;
}

uint32_t zorv_network_config_from_nv(void)
{
    // The file is read into a local array and copied over only when complete, so the table does
    // not end up with half a record. A short read leaves it zeroed.
    zv_nw_config_t record[kSims] = {};
    loaded = true;
    if (vfs_sfile_read(kConfigFile, record, sizeof record) != ssize_t(sizeof record)) {
        ZV_LOG("read cfg fail");
        memset(zv_network_cfg, 0, sizeof zv_network_cfg);
        return ZV_NW_EXECUTE_ERR;
    }
    // A damaged scan mode falls back to automatic rather than reaching the
    // modem as a RAT that does not exist.
    for (int n = 0; n < kSims; n++) {
        const uint8_t m = record[n].nwscanmode;
        if (m != kRatAuto && m != kRatGsm && m != kRatLte)
            record[n].nwscanmode = kRatAuto;
    }
    memcpy(zv_network_cfg, record, sizeof record);
    return ZV_NW_SUCCESS;
}

// Only stores the mode; the modem gets it from zv_nw_cfg_init.
uint32_t zorv_nw_nwscanmode_save(uint8_t nSim, uint8_t nwscanmode)
{
    if (!zv_sim_is_valid(nSim) || (nwscanmode != kRatAuto && nwscanmode != kRatGsm && nwscanmode != kRatLte))
        return ZV_NW_INVALID_PARAM_ERR;
    if (zv_network_cfg[nSim].nwscanmode == nwscanmode)
        return ZV_NW_SUCCESS;
    const uint8_t old = zv_network_cfg[nSim].nwscanmode;
    zv_network_cfg[nSim].nwscanmode = nwscanmode;
    if (!writeConfig()) {
        // Without this the next call with the same mode would find it unchanged and report success
        // although the file still has the old one.
        zv_network_cfg[nSim].nwscanmode = old;
        return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

void zv_nw_cfg_init(void)
{
    // The settings loader reads the file at start-up; a start-up without it
    // reads it here.
    if (!loaded)
        zorv_network_config_from_nv();
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < kSims; sim++) {
        zv_nw_band_info_t now{};
        const zv_nw_band_info_t &saved = zv_network_cfg[sim].bandval;
        // With nothing saved, the modem keeps the bands it has.
        const bool anySaved = saved.gsmbandval != 0 || saved.ltebandval != 0;
        if (anySaved && zv_nw_get_cfg_band(sim, &now) == 0 && memcmp(&now, &saved, sizeof now) != 0 &&
            zv_nw_set_cfg_band(sim, &saved) == 0)
            ZV_LOG("set bands succ");
        const uint8_t rat = zv_network_cfg[sim].nwscanmode;
        // Zero is a real value here, unlike for the bands: an empty record sets the modem to
        // automatic scanning.
        if (CFW_NWGetRat(simId(sim)) != rat && CFW_NWSetRat(rat, simId(sim)) == 0)
            ZV_LOG("set dravik rat:%d succ", rat);
    }
}

void zv_nw_get_cfg(void)
{
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < kSims; sim++) {
        char line[512];
        int n = snprintf(line, sizeof line, "sim:%d,", sim);
        const uint8_t rat = CFW_NWGetRat(simId(sim));
        n += snprintf(line + n, sizeof line - size_t(n), "%s",
                      rat == kRatAuto ? "scan:auto," : rat == kRatGsm ? "scan:gsm," : rat == kRatLte ? "scan:lte," :
                                                                                                    "scan:err,");
        zv_nw_band_info_t bands{};
        if (zv_nw_get_cfg_band(sim, &bands) == 0)
            n += snprintf(line + n, sizeof line - size_t(n), "band:0x%llx,lteband:0x%llx,",
                          (unsigned long long)bands.gsmbandval, (unsigned long long)bands.ltebandval);
        else
            n += snprintf(line + n, sizeof line - size_t(n), "band:err,");
        uint8_t type = 0;
        zv_nw_lte_lock_cfg_s lock{};
        if (zv_nw_lte_getlock(sim, &type, &lock) != 0) {
            snprintf(line + n, sizeof line - size_t(n), "lock:get err");
        } else {
            n += snprintf(line + n, sizeof line - size_t(n), "type:%d", type);
            if (type == ZV_NW_LTE_LOCK_FREQ_CELL) {
                snprintf(line + n, sizeof line - size_t(n), ",freq:%lu,pci:%d", (unsigned long)lock.freq[0],
                         lock.cell);
            } else if (type == ZV_NW_LTE_LOCK_FREQS) {
                n += snprintf(line + n, sizeof line - size_t(n), ",freq:");
                // An entry needs at most 12 bytes: a comma, ten digits and the terminator. Below
                // 500 of the 512 bytes there is room for one more.
                for (unsigned i = 0; i < lock.freq_count && n < int(sizeof line) - 12; i++)
                    n += snprintf(line + n, sizeof line - size_t(n), "%s%lu", i ? "," : "",
                                  (unsigned long)lock.freq[i]);
            }
        }
        OSI_LOGI("%s", line);
    }
}

// Returns 1 for done and 0 for refused, not a ZV_NW code. Unlocking requires a null cfg; with a
// cfg, ZV_NW_LTE_UNLOCK_ALL reaches the final return 0.
int zorv_lte_lock_freq_cell(uint8_t nSim, uint8_t lock_type, const zv_nw_lte_lock_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim))
        return 0;
    if (lock_type == ZV_NW_LTE_UNLOCK_ALL && cfg == nullptr) {
        uint32_t none = 0;
        CFW_EmodSetLteLockFreq(0, &none, simId(nSim));
        CFW_EmodSetLteLockCell(kNoCell, simId(nSim));
        return 1;
    }
    if (cfg == nullptr)
        return 0;
    // Runs before the modem is touched, so an unsupported frequency leaves the present lock as it
    // is.
    for (unsigned i = 0; i < cfg->freq_count && i < kMaxLockFreqs; i++) {
        if (bandOfEarfcn(cfg->freq[i]) == 0)
            return 0;
    }
    uint32_t freq[kMaxLockFreqs];
    // Copies nine entries whatever freq_count says, so cfg->freq must be at least that long.
    memcpy(freq, cfg->freq, sizeof freq);
    if (lock_type == ZV_NW_LTE_LOCK_FREQ_CELL) {
        if (cfg->freq_count != 1 || cfg->cell > kMaxPci)
            return 0;
        CFW_EmodSetLteLockFreq(1, freq, simId(nSim));
        CFW_EmodSetLteLockCell(cfg->cell, simId(nSim));
        return 1;
    }
    if (lock_type == ZV_NW_LTE_LOCK_FREQS) {
        if (cfg->freq_count < 1 || cfg->freq_count > kMaxLockFreqs)
            return 0;
        CFW_EmodSetLteLockFreq(cfg->freq_count, freq, simId(nSim));
        // Drops the cell of an earlier lock. Otherwise a list of one frequency would still be read
        // back by zv_nw_lte_getlock as a frequency and cell lock.
        CFW_EmodSetLteLockCell(kNoCell, simId(nSim));
        return 1;
    }
    return 0;
}

// The modem reports frequencies and cell separately, and the lock type is derived from them: no
// frequency is unlocked, one with a cell of 0 to 503 is a cell lock, and one without a cell, or
// several, is a frequency lock.
uint32_t zv_nw_lte_getlock(uint8_t nSim, uint8_t *lock_type, zv_nw_lte_lock_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || lock_type == nullptr || cfg == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    uint8_t count = 0;
    uint32_t freq[kMaxLockFreqs] = {};
    uint16_t cell = kNoCell;
    CFW_EmodGetLteLockFreq(&count, freq, simId(nSim));
    CFW_EmodGetLteLockCell(&cell, simId(nSim));
    if (count > kMaxLockFreqs)
        return ZV_NW_EXECUTE_ERR;
    for (unsigned i = 0; i < count; i++) {
        if (bandOfEarfcn(freq[i]) == 0)
            return ZV_NW_EXECUTE_ERR;
    }
    memset(cfg, 0, sizeof *cfg);
    cfg->freq_count = count;
    memcpy(cfg->freq, freq, sizeof freq);
    cfg->cell = kNoCell;
    if (count == 0) {
        *lock_type = ZV_NW_LTE_UNLOCK_ALL;
    } else if (count == 1 && cell <= kMaxPci) {
        *lock_type = ZV_NW_LTE_LOCK_FREQ_CELL;
        cfg->cell = cell;
    } else if (count == 1 && cell != kNoCell) {
        // A cell of 504 to 65534 is neither a valid cell nor kNoCell.
        return ZV_NW_EXECUTE_ERR;
    } else {
        *lock_type = ZV_NW_LTE_LOCK_FREQS;
    }
    return ZV_NW_SUCCESS;
}

// Changes the modem only; the mode is not put into zv_network_cfg here.
uint32_t zv_nw_set_mode(uint8_t nSim, uint8_t nw_mode)
{
    if (!zv_sim_is_valid(nSim) || nw_mode > ZV_NW_MODE_LTE)
        return ZV_NW_INVALID_PARAM_ERR;
    const uint8_t rat = nw_mode == ZV_NW_MODE_GSM ? kRatGsm : nw_mode == ZV_NW_MODE_LTE ? kRatLte : kRatAuto;
    if (CFW_NWGetRat(simId(nSim)) == rat)
        return ZV_NW_SUCCESS;
    if (CFW_NWSetRat(rat, simId(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    uint8_t level = 0;
    if (zv_dev_get_modem_fun(&level, nSim) != 0)
        return ZV_NW_CFW_CFUN_GET_ERR;
    // At level 0 or 4 the radio is already off. At other levels it is switched off with 4 and on
    // again with 1, so that registration starts anew under the chosen RAT.
    if (level != 0 && level != 4) {
        uint32_t r = zv_dev_set_modem_fun(4, 0, nSim);
        if (r != 0) {
            ZV_LOG("set CFUN4 ret:0x%x", (unsigned)r);
            return ZV_NW_EXECUTE_ERR;
        }
        r = zv_dev_set_modem_fun(1, 0, nSim);
        if (r != 0) {
            ZV_LOG("set CFUN1 ret:0x%x", (unsigned)r);
            return ZV_NW_EXECUTE_ERR;
        }
    }
    return ZV_NW_SUCCESS;
}

} // extern "C"

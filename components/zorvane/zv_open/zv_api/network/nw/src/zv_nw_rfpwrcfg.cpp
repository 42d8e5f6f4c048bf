// The transmit power range of a band in dBm, over the modem's range in
// power-control levels, and for LTE the band's power boost with it.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'R')

#include "cfw_rpc_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

// Converts a band's transmit power range between the dBm of the caller's record and the levels of
// the modem's range calls. Both entry points check the record first and then translate its two
// ends. GSM levels run against dBm, so the ends swap there, while LTE keeps their order. For LTE
// the boost value travels in the same record through the separate band boost calls. Nothing is
// stored here: the modem's answer, or a fixed default, is what the getter reports.
constexpr uint16_t kAllBands = 0xFFFF;
constexpr uint32_t kModemRefused = 50;
constexpr uint16_t kRatGsm = 0, kRatLte = 1;

bool isGsmLow(uint8_t type) { return type == ZV_BAND_GSM850 || type == ZV_BAND_GSM900; }

// Does no range check. Level 5 on a low GSM band gives 5 + 14 * 2 = 33 dBm, level 0 on a high one
// gives 30, and LTE level 69 gives 23.
int32_t dbmOfLevel(uint8_t type, int32_t level)
{
    if (type == ZV_BAND_LTE)
        return level - 46;
    return isGsmLow(type) ? 5 + (19 - level) * 2 : (15 - level) * 2;
}

// GSM moves in 2 dB steps, so low bands take odd values from 5 to 33 and high bands even ones from
// 0 to 30. On false, *level is left unset.
bool levelOfDbm(uint8_t type, int32_t dbm, int32_t *level)
{
    if (type == ZV_BAND_LTE) {
        if (dbm < -43 || dbm > 23)
            return false;
        *level = dbm + 46;
    } else if (isGsmLow(type)) {
        if (dbm < 5 || dbm > 33 || dbm % 2 == 0)
            return false;
        *level = 19 - (dbm - 5) / 2;
    } else {
        if (dbm < 0 || dbm > 30 || dbm % 2 != 0)
            return false;
        *level = 15 - dbm / 2;
    }
    return true;
}

bool validRecord(uint8_t nSim, const zv_band_rfpwrcfg_t *cfg)
{
    // The null test must stay first, because the last test reads the record.
    return cfg != nullptr && zv_sim_is_valid(nSim) && cfg->band_type <= ZV_BAND_LTE;
}

} // namespace

extern "C" {

uint32_t zv_nw_get_rfpwrcfg(uint8_t nSim, zv_band_rfpwrcfg_t *cfg)
{
    if (!validRecord(nSim, cfg))
        return ZV_NW_INVALID_PARAM_ERR;
    const bool lte = cfg->band_type == ZV_BAND_LTE;
    if (lte) {
        if (!zorv_lte_check_support_band(cfg->lte_band, nSim))
            return ZV_NW_INVALID_PARAM_ERR;
        zv_band_pwrboost_t boost = {cfg->lte_band, 0};
        // A failed boost read is not an error: ctrl_val keeps the caller's value and the range is
        // still reported.
        if (zv_nw_get_band_pwrboost(nSim, &boost) == 0)
            cfg->ctrl_val = boost.ctrl_val;
    }
    uint16_t low = 0, high = 0;
    if (CFW_GetRFFreqPwrRange(lte ? kRatLte : kRatGsm, lte ? cfg->lte_band : cfg->band_type, &low, &high) != 0) {
        // GSM levels fall as the power rises: its low level is the maximum.
        const int32_t fromLow = dbmOfLevel(cfg->band_type, int16_t(low));
        const int32_t fromHigh = dbmOfLevel(cfg->band_type, int16_t(high));
        cfg->min_val = int16_t(lte ? fromLow : fromHigh);
        cfg->max_val = int16_t(lte ? fromHigh : fromLow);
        return 0;
    }
    ZV_LOG("default dbm");
    // These are the same limits levelOfDbm accepts.
    cfg->min_val = int16_t(lte ? -43 : isGsmLow(cfg->band_type) ? 5 : 0);
    cfg->max_val = int16_t(lte ? 23 : isGsmLow(cfg->band_type) ? 33 : 30);
    return 0;
}

uint32_t zv_nw_set_rfpwrcfg(uint8_t nSim, const zv_band_rfpwrcfg_t *cfg)
{
    if (!validRecord(nSim, cfg))
        return ZV_NW_INVALID_PARAM_ERR;
    const bool lte = cfg->band_type == ZV_BAND_LTE;
    // The all-bands number carries the boost alone; min_val and max_val are not looked at.
    if (lte && cfg->lte_band == kAllBands) {
        const zv_band_pwrboost_t boost = {kAllBands, cfg->ctrl_val};
        return zv_nw_set_band_pwrboost(nSim, &boost);
    }
    int32_t minLevel, maxLevel;
    // Both ends must convert before the modem is called.
    if (!levelOfDbm(cfg->band_type, cfg->min_val, &minLevel) || !levelOfDbm(cfg->band_type, cfg->max_val, &maxLevel))
        return ZV_NW_INVALID_PARAM_ERR;
    if (lte) {
        if (maxLevel < minLevel || !zorv_lte_check_support_band(cfg->lte_band, nSim))
            return ZV_NW_INVALID_PARAM_ERR;
        // The range goes first, so a refusal here leaves the boost untouched.
        if (CFW_SetRFFreqPwrRange(kRatLte, cfg->lte_band, uint16_t(minLevel), uint16_t(maxLevel)) != 0)
            return kModemRefused;
        const zv_band_pwrboost_t boost = {cfg->lte_band, cfg->ctrl_val};
        return zv_nw_set_band_pwrboost(nSim, &boost);
    }
    // For 5..33 dBm the levels are 19 and 5, so minLevel below maxLevel means the minimum power
    // exceeds the maximum.
    if (minLevel < maxLevel)
        return ZV_NW_INVALID_PARAM_ERR;
    if (CFW_SetRFFreqPwrRange(kRatGsm, cfg->band_type, uint16_t(maxLevel), uint16_t(minLevel)) != 0)
        return kModemRefused;
    return 0;
}

} // extern "C"

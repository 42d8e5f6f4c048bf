// The transmit power range of a band. The modem keeps it in power-control
// levels (GSM: a lower level is more power; LTE: dBm + 46); the API speaks
// dBm, so both directions convert, and a band without a range in the modem
// reads as its full default range.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'R')

#include "cfw_rpc_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

// The modem's range calls: rat 0 GSM (the band is the band type 0..3), 1
// LTE (the band is its number).
constexpr uint16_t kRangeGsm = 0, kRangeLte = 1;
constexpr uint16_t kAllBands = 0xFFFF;
// The modem's refusal of a range, as the API reports it.
constexpr uint32_t kRangeRefused = 50;

constexpr int kLteOffset = 46, kLteMinLevel = 3, kLteMaxLevel = 69;
constexpr int kLowBandTopLevel = 19, kLowBandMinLevel = 5, kLowBandMinDbm = 5;
constexpr int kHighBandTopLevel = 15;

bool isGsm(zv_band_type_e type) { return type <= ZV_BAND_GSM1900; }
bool isLowBand(zv_band_type_e type) { return type == ZV_BAND_GSM850 || type == ZV_BAND_GSM900; }

// dBm to the modem's level; false for a value the band cannot take.
bool levelOf(zv_band_type_e type, int dbm, int *level)
{
    if (type == ZV_BAND_LTE) {
        *level = dbm + kLteOffset;
        return *level >= kLteMinLevel && *level <= kLteMaxLevel;
    }
    if (isLowBand(type)) {
        if (dbm < kLowBandMinDbm || dbm > kLowBandMinDbm + (kLowBandTopLevel - kLowBandMinLevel) * 2 ||
            (dbm - kLowBandMinDbm) % 2 != 0)
            return false;
        *level = kLowBandTopLevel - (dbm - kLowBandMinDbm) / 2;
        return true;
    }
    if (dbm < 0 || dbm > kHighBandTopLevel * 2 || dbm % 2 != 0)
        return false;
    *level = kHighBandTopLevel - dbm / 2;
    return true;
}

// The modem's level to dBm; false for a level outside the band's.
bool dbmOf(zv_band_type_e type, int level, int16_t *dbm)
{
    if (type == ZV_BAND_LTE) {
        *dbm = int16_t(level - kLteOffset);
        return level >= kLteMinLevel && level <= kLteMaxLevel;
    }
    if (isLowBand(type)) {
        *dbm = int16_t(kLowBandMinDbm + (kLowBandTopLevel - level) * 2);
        return level >= kLowBandMinLevel && level <= kLowBandTopLevel;
    }
    *dbm = int16_t((kHighBandTopLevel - level) * 2);
    return level >= 0 && level <= kHighBandTopLevel;
}

void defaultRange(zv_band_rfpwrcfg_t *cfg)
{
    if (cfg->band_type == ZV_BAND_LTE) {
        cfg->min_val = int16_t(kLteMinLevel - kLteOffset);
        cfg->max_val = int16_t(kLteMaxLevel - kLteOffset);
    } else if (isLowBand(cfg->band_type)) {
        cfg->min_val = kLowBandMinDbm;
        cfg->max_val = int16_t(kLowBandMinDbm + (kLowBandTopLevel - kLowBandMinLevel) * 2);
    } else {
        cfg->min_val = 0;
        cfg->max_val = kHighBandTopLevel * 2;
    }
}

uint16_t modemBand(const zv_band_rfpwrcfg_t *cfg)
{
    return cfg->band_type == ZV_BAND_LTE ? cfg->lte_band : uint16_t(cfg->band_type);
}

} // namespace

extern "C" {

uint32_t zv_nw_get_rfpwrcfg(uint8_t nSim, zv_band_rfpwrcfg_t *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr || uint32_t(cfg->band_type) > ZV_BAND_LTE)
        return ZV_NW_INVALID_PARAM_ERR;
    if (cfg->band_type == ZV_BAND_LTE) {
        zv_band_pwrboost_t boost = {cfg->lte_band, 0};
        const uint32_t rc = zv_nw_get_band_pwrboost(nSim, &boost);
        if (rc != 0)
            return rc;
        cfg->ctrl_val = boost.ctrl_val;
    }
    const bool lte = cfg->band_type == ZV_BAND_LTE;
    uint16_t low = 0, high = 0;
    // Nonzero: the modem keeps a range for the band.
    if (CFW_GetRFFreqPwrRange(lte ? kRangeLte : kRangeGsm, modemBand(cfg), &low, &high) != 0) {
        int16_t minDbm = 0, maxDbm = 0;
        // LTE: the low level is the least power; GSM: the most.
        const bool known = lte ? dbmOf(cfg->band_type, low, &minDbm) && dbmOf(cfg->band_type, high, &maxDbm)
                               : dbmOf(cfg->band_type, high, &minDbm) && dbmOf(cfg->band_type, low, &maxDbm);
        if (known) {
            cfg->min_val = minDbm;
            cfg->max_val = maxDbm;
            return ZV_NW_SUCCESS;
        }
        ZV_LOG("bad range %u..%u", low, high);
    }
    ZV_LOG("default dbm");
    defaultRange(cfg);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_rfpwrcfg(uint8_t nSim, const zv_band_rfpwrcfg_t *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr || uint32_t(cfg->band_type) > ZV_BAND_LTE)
        return ZV_NW_INVALID_PARAM_ERR;
    if (cfg->band_type == ZV_BAND_LTE && cfg->lte_band == kAllBands) {
        const zv_band_pwrboost_t boost = {kAllBands, cfg->ctrl_val};
        return zv_nw_set_band_pwrboost(nSim, &boost);
    }
    int minLevel = 0, maxLevel = 0;
    if (!levelOf(cfg->band_type, cfg->min_val, &minLevel) || !levelOf(cfg->band_type, cfg->max_val, &maxLevel))
        return ZV_NW_INVALID_PARAM_ERR;
    if (cfg->band_type == ZV_BAND_LTE) {
        if (maxLevel < minLevel || !zorv_lte_check_support_band(cfg->lte_band, nSim) || cfg->ctrl_val < 0 ||
            cfg->ctrl_val > 2)
            return ZV_NW_INVALID_PARAM_ERR;
        if (CFW_SetRFFreqPwrRange(kRangeLte, cfg->lte_band, uint16_t(minLevel), uint16_t(maxLevel)) != 0)
            return kRangeRefused;
        const zv_band_pwrboost_t boost = {cfg->lte_band, cfg->ctrl_val};
        return zv_nw_set_band_pwrboost(nSim, &boost);
    }
    if (isGsm(cfg->band_type) && minLevel >= maxLevel) {
        if (CFW_SetRFFreqPwrRange(kRangeGsm, modemBand(cfg), uint16_t(maxLevel), uint16_t(minLevel)) != 0)
            return kRangeRefused;
        return ZV_NW_SUCCESS;
    }
    return ZV_NW_INVALID_PARAM_ERR;
}

} // extern "C"

// The transmit power boost per band: one control value (0..2) for each of
// the modem's 30 band entries, per SIM, kept in "/config/band_pwrboost.nv"
// (both SIMs, 60 bytes) and sent to the modem again at each power-on.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'P')

#include <string.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

constexpr const char *kBoostFile = "/config/band_pwrboost.nv";
constexpr unsigned kSims = 2;
constexpr unsigned kEntries = 30;
// Stands for every entry at once when setting. The read function has no such case and refuses it,
// since it is not in the band list.
constexpr uint16_t kAllBands = 0xFFFF;
constexpr int16_t kMaxCtrl = 2;
// The modem's band list; LTE band 28 is its two parts 650 and 651.
constexpr uint16_t kBoostBands[kEntries] = {1,  2,  3,  4,  5,  7,  8,  12, 13, 17, 20, 650, 651, 38, 39,
                                            18, 45, 59, 61, 62, 34, 66, 40, 41, 19, 25, 26,  31,  72, 73};
constexpr uint16_t kBand28 = 28, kBand28First = 650, kBand28Second = 651;
// sendBoost copies the 30 bytes straight over the modem's structure, so the two sizes must agree.
static_assert(sizeof(CFW_POWER_BOOST) == kEntries, "one byte per band entry");

// The values in force as this module knows them. Reads are answered from here without asking the
// modem.
uint8_t gPowerBoost[kSims][kEntries] = {};

// Band 28 is looked up as 650, which gives index 11; a band outside the list gives -1.
int indexOf(uint16_t band)
{
    const uint16_t wanted = band == kBand28 ? kBand28First : band;
    for (unsigned i = 0; i < kEntries; i++) {
        if (kBoostBands[i] == wanted)
            return int(i);
    }
    return -1;
}

bool sendBoost(uint8_t sim, const uint8_t values[kEntries])
{
    CFW_POWER_BOOST b;
    memcpy(&b, values, sizeof b);
    return CFW_NwSetBandPowerBoost(b, CFW_SIM_ID(sim)) == 0;
}

} // namespace

extern "C" {

uint32_t zv_nw_get_band_pwrboost(uint8_t nSim, zv_band_pwrboost_t *boost)
{
    if (!zv_sim_is_valid(nSim) || boost == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    const int i = indexOf(boost->lte_band);
    if (!zorv_lte_check_support_band(boost->lte_band, nSim) || i < 0) {
        ZV_LOG("no band %d", boost->lte_band);
        return ZV_NW_INVALID_PARAM_ERR;
    }
    boost->ctrl_val = gPowerBoost[nSim][i];
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_set_band_pwrboost(uint8_t nSim, const zv_band_pwrboost_t *boost)
{
    if (!zv_sim_is_valid(nSim) || boost == nullptr || boost->ctrl_val < 0 || boost->ctrl_val > kMaxCtrl)
        return ZV_NW_INVALID_PARAM_ERR;
    // Changes are made in a copy, so a refused band or a failed file write leaves the current
    // table as it was.
    uint8_t values[kEntries];
    memcpy(values, gPowerBoost[nSim], sizeof values);
    if (boost->lte_band == kAllBands) {
        ZV_LOG("all band:%d", boost->ctrl_val);
        memset(values, uint8_t(boost->ctrl_val), sizeof values);
    } else {
        const int i = indexOf(boost->lte_band);
        if (!zorv_lte_check_support_band(boost->lte_band, nSim) || i < 0)
            return ZV_NW_INVALID_PARAM_ERR;
        values[i] = uint8_t(boost->ctrl_val);
        // This relies on 651 standing directly after 650 in kBoostBands; keep the two together
        // when the list changes.
        if (kBoostBands[i] == kBand28First)
            values[i + 1] = uint8_t(boost->ctrl_val); // band 28's second part
    }
    // An equal table ends here with success, without a file write or a modem call.
    if (memcmp(values, gPowerBoost[nSim], sizeof values) == 0)
        return ZV_NW_SUCCESS;
    uint8_t file[kSims][kEntries];
    // The file holds both SIMs, so the other SIM's row is written again with its present values.
    memcpy(file, gPowerBoost, sizeof file);
    memcpy(file[nSim], values, sizeof values);
    // The file comes first, then the table, then the modem. If only the modem call fails, the new
    // value is already stored and is sent again by the init function at the next start.
    if (vfs_sfile_write(kBoostFile, file, sizeof file) != ssize_t(sizeof file)) {
        ZV_LOG("w pwrboost err");
        return ZV_NW_EXECUTE_ERR;
    }
    memcpy(gPowerBoost[nSim], values, sizeof values);
    return sendBoost(nSim, values) ? ZV_NW_SUCCESS : ZV_NW_EXECUTE_ERR;
}

void zorv_band_pwrboost_init(void)
{
    uint8_t file[kSims][kEntries] = {};
    if (vfs_sfile_read(kBoostFile, file, sizeof file) != ssize_t(sizeof file)) {
        ZV_LOG("pwrboost nv err");
        // A read of the wrong size may have filled part of the array, so both SIMs go back to
        // zero.
        memset(file, 0, sizeof file);
    }
    // A damaged value is taken as no boost rather than sent as one.
    for (auto &sim : file) {
        for (uint8_t &v : sim)
            v = v > kMaxCtrl ? 0 : v;
    }
    memcpy(gPowerBoost, file, sizeof file);
    // Limited by the model's SIM count and also by the two rows the table has.
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < kSims; sim++) {
        if (!sendBoost(sim, gPowerBoost[sim])) {
            ZV_LOG("pwrboost err");
            break;
        }
    }
}

} // extern "C"

// The registration-report settings of the network API: the CxREG mode per
// SIM (kept in a file for the next start) and the last registration reject
// status the AT side recorded, which the registration reads show only while
// the SIM's CxREG mode is 1.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'X')

#include "vfs.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

constexpr const char *kCxregModeFile = "/config/zv_nw_cxreg_mode";
constexpr int kSims = 2;

uint8_t zv_nw_cxreg_mode[kSims] = {};
uint8_t zv_nw_cxreg_status[kSims] = {};

} // namespace

extern "C" {

uint32_t zv_nw_set_cxreg_mode(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    if (zv_nw_cxreg_mode[nSim] == mode)
        return 0;
    uint8_t record[kSims];
    for (int n = 0; n < kSims; n++)
        record[n] = zv_nw_cxreg_mode[n];
    record[nSim] = mode;
    if (vfs_sfile_write(kCxregModeFile, record, sizeof record) != ssize_t(sizeof record)) {
        ZV_LOG("save err");
        return ZV_NW_EXECUTE_ERR;
    }
    zv_nw_cxreg_mode[nSim] = mode;
    return 0;
}

uint32_t zv_nw_get_cxreg_mode(uint8_t nSim, uint8_t *mode)
{
    if (!zv_sim_is_valid(nSim) || mode == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *mode = zv_nw_cxreg_mode[nSim];
    return 0;
}

uint32_t zv_nw_get_cxreg_mode_from_nv(void)
{
    uint8_t record[kSims] = {};
    if (vfs_sfile_read(kCxregModeFile, record, sizeof record) != ssize_t(sizeof record)) {
        ZV_LOG("read err");
        return ZV_NW_EXECUTE_ERR;
    }
    // A damaged file must not switch the reports into a mode that does
    // not exist.
    for (int n = 0; n < kSims; n++)
        zv_nw_cxreg_mode[n] = record[n] == 1 ? 1 : 0;
    return 0;
}

uint32_t zv_nw_set_cxreg_reject_status(uint8_t nSim, uint8_t status)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_cxreg_status[nSim] = status;
    return 0;
}

uint32_t zv_nw_get_cxreg_reject_status(uint8_t nSim, uint8_t *status)
{
    if (!zv_sim_is_valid(nSim) || status == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    if (zv_nw_cxreg_mode[nSim] != 1)
        return ZV_NW_EXECUTE_ERR;
    *status = zv_nw_cxreg_status[nSim];
    return 0;
}

} // extern "C"

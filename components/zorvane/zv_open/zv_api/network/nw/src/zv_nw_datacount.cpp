// The traffic counters: uplink and downlink bytes per SIM and per context,
// added by the packet path for every batch, kept in memory and saved whole in
// "/config/datacnt.nv" (both SIMs, 256 bytes) when they changed.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'D')

#include <string.h>

#include "osi_api.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

constexpr const char *kCountFile = "/config/datacnt.nv";
constexpr unsigned kSims = 2;
constexpr unsigned kContexts = 7;

zv_nw_data_count_info_s zorv_gdcnt_info[kSims] = {};

// The counters are a few 64-bit additions: a short critical section is the
// lock, usable from every thread of the packet path.
struct CountLock {
    uint32_t saved;
    CountLock() : saved(osiEnterCritical()) {}
    ~CountLock() { osiExitCritical(saved); }
};

bool readFile(zv_nw_data_count_info_s out[kSims])
{
    return vfs_sfile_read(kCountFile, out, sizeof(zv_nw_data_count_info_s) * kSims) ==
           ssize_t(sizeof(zv_nw_data_count_info_s) * kSims);
}

bool writeFile(const zv_nw_data_count_info_s all[kSims])
{
    return vfs_sfile_write(kCountFile, all, sizeof(zv_nw_data_count_info_s) * kSims) ==
           ssize_t(sizeof(zv_nw_data_count_info_s) * kSims);
}

void snapshot(zv_nw_data_count_info_s out[kSims])
{
    CountLock lock;
    memcpy(out, zorv_gdcnt_info, sizeof zorv_gdcnt_info);
}

} // namespace

extern "C" {

uint32_t zv_nw_increase_data_count(uint8_t sim_cid, uint32_t ul_size, uint32_t dl_size)
{
    const uint8_t sim = uint8_t(sim_cid >> 4), cid = uint8_t(sim_cid & 0x0F);
    if (!zv_sim_is_valid(sim) || sim >= kSims || cid < 1 || cid > kContexts)
        return ZV_NW_INVALID_PARAM_ERR;
    CountLock lock;
    zv_nw_data_count_info_s &c = zorv_gdcnt_info[sim];
    c.uplink_data_count += ul_size;
    c.downlink_data_count += dl_size;
    c.pdp_data_count.uplink_pdp_count[cid - 1] += ul_size;
    c.pdp_data_count.downlink_pdp_count[cid - 1] += dl_size;
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_data_count(uint8_t nSim, zv_nw_data_count_info_s *data_info)
{
    if (!zv_sim_is_valid(nSim) || nSim >= kSims)
        return ZV_NW_INVALID_PARAM_ERR;
    if (data_info == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    CountLock lock;
    *data_info = zorv_gdcnt_info[nSim];
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_reset_data_count(uint8_t nSim)
{
    if (!zv_sim_is_valid(nSim) || nSim >= kSims)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_data_count_info_s all[kSims];
    {
        CountLock lock;
        const zv_nw_data_count_info_s &c = zorv_gdcnt_info[nSim];
        if (c.uplink_data_count == 0 && c.downlink_data_count == 0)
            return ZV_NW_SUCCESS;
        memset(&zorv_gdcnt_info[nSim], 0, sizeof zorv_gdcnt_info[nSim]);
        memcpy(all, zorv_gdcnt_info, sizeof all);
    }
    if (!writeFile(all)) {
        ZV_LOG("save err");
        return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_save_data_count(uint8_t nSim)
{
    if (!zv_sim_is_valid(nSim) || nSim >= kSims)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_data_count_info_s stored[kSims] = {};
    if (!readFile(stored)) {
        ZV_LOG("read fail");
        memset(stored, 0, sizeof stored);
    }
    zv_nw_data_count_info_s now[kSims];
    snapshot(now);
    if (now[nSim].uplink_data_count == stored[nSim].uplink_data_count &&
        now[nSim].downlink_data_count == stored[nSim].downlink_data_count)
        return ZV_NW_SUCCESS;
    // The other SIM keeps what its file holds until it saves itself.
    stored[nSim] = now[nSim];
    if (!writeFile(stored)) {
        ZV_LOG("save err");
        return ZV_NW_EXECUTE_ERR;
    }
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_data_count_from_nv(void)
{
    zv_nw_data_count_info_s stored[kSims] = {};
    if (!readFile(stored))
        return ZV_NW_EXECUTE_ERR;
    CountLock lock;
    memcpy(zorv_gdcnt_info, stored, sizeof stored);
    return ZV_NW_SUCCESS;
}

} // extern "C"

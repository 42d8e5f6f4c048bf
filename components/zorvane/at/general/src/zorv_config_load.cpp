// The maker's settings load at start-up: one pass over the settings files of
// the network, data-call, AT, identity, +ZCFG, PSM and SIM hot-plug owners,
// in a fixed order. Each owner reads its own file and keeps its built-in
// value when the file is missing, short or unreadable; a failure here is
// only traced, never reported.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <stddef.h>
#include <string.h>

#include "ats_id.h"
#include "ip4_nat.h"
#include "ats_nw.h"
#include "osi_trace.h"
#include "vfs.h"
#include "zorv_pm.h"
#include "zorv_setting_nv.h"
#include "zorv_at_network.h"
#include "zorv_zcfg.h"
#include "zv_datacall.h"
#include "zv_nw.h"
#include "zv_sim.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// Owners of settings that are not part of this build yet: their loads are
// skipped (and traced) while they are absent.
extern "C" {
uint32_t zv_log_pcap_get_from_nv(void) __attribute__((weak));
void zorv_gps_config_param_read(void) __attribute__((weak));
}

namespace {

/* "/config/zdmz.nv" is the NAT's DMZ record as it is kept in RAM. */
constexpr unsigned kZdmzSize = 16;
static_assert(sizeof(zv_qdmz_cfg_t) == kZdmzSize && offsetof(zv_qdmz_cfg_t, ip_ver) == 1 &&
                  offsetof(zv_qdmz_cfg_t, ip_addr) == 4 && offsetof(zv_qdmz_cfg_t, dns_server) == 8 &&
                  offsetof(zv_qdmz_cfg_t, virt_dns_server) == 12,
              "DMZ setting layout");

void runOwnerLoad(void (*load)(void), const char *name)
{
    if (load != nullptr)
        load();
    else
        ZV_LOG("read %s fail", name);
}

// A file of `size` bytes into `dest`, which stays as it is unless the whole
// record was there.
void loadWhole(const char *path, void *dest, size_t size, const char *name)
{
    uint8_t scratch[kZdmzSize];
    if (dest == nullptr || size > sizeof scratch || vfs_sfile_read(path, scratch, size) != ssize_t(size)) {
        ZV_LOG("read %s fail", name);
        return;
    }
    memcpy(dest, scratch, size);
}

} // namespace

extern "C" void zorv_at_config_init_from_nv(void)
{
    // 1. traffic counters, data-call re-authentication, registration reports
    runOwnerLoad([] { (void)zv_nw_get_data_count_from_nv(); }, "zorv_gdcnt_info");
    if (zv_datacall_read_auto_auth_from_nv() != 0)
        ZV_LOG("read %s fail", "auto auth");
    if (zv_nw_get_cxreg_mode_from_nv() != 0)
        ZV_LOG("read %s fail", "cxreg err");
    // 2. the AT settings record and the IMEI software version
    zorv_at_setting_read();
    zorv_read_zsvn();
    mob_imeisv_svn[2] = '\0';
    // 3. the emergency registration report and the radio settings
    zorv_creg_emergency_read();
    zorv_network_config_from_nv();
    // 4. single records of the +ZCFG rows and the NAT tables (the data-call
    //    family reads "/config/subnet.nv" and "/config/nat_assign.nv")
    loadWhole(ZORV_CREG_MODE_FILE, &zorv_creg_mode, 1, "zorv_creg_mode");
    zv_datacall_nat_tables_load();
    loadWhole("/config/zdmz.nv", zv_qdmz_cfg_get(), kZdmzSize, "zv_zdmz_cfg");
    loadWhole(ZORV_ZCELLINFO_FMT_FILE, &g_zcellinfoFormat, 1, "g_zcellinfoFormat");
    // 5. +CCHO format, packet capture, the maker's PSM data, GNSS
    zorv_read_ccho_fmt_from_nv();
    if (zv_log_pcap_get_from_nv != nullptr)
        (void)zv_log_pcap_get_from_nv();
    else
        ZV_LOG("read %s fail", "pcap");
    zorv_psm_data_init();
    runOwnerLoad(zorv_gps_config_param_read, "zorv_gps_config_param_read");
    // 6. the +ZCEER category (its file name has no '/' after "config")
    loadWhole("/configzceercatcfg.nv", &zceercatcfg, 1, "zceercatcfg");
    // 7. the SIM hot-plug debounce
    zorv_read_hotplug_debounce_from_nv();
}

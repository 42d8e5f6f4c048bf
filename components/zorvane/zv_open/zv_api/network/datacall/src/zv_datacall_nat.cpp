// Data-call settings kept outside the context: the modem's activation and
// deactivation retry timers, the profiles routed through NAT (a system NV
// value), their LAN subnets ("/config/subnet.nv") and the addresses the USB
// network and PPP hand out ("/config/nat_assign.nv"). Files are written
// before memory changes, so a reader never sees a value that failed to be
// stored.
#include <stdio.h>
#include <string.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "lwip/ip4_addr.h"
#include "nat_netif.h"
#include "netif_ps.h"
#include "osi_sysnv.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_open_internal.h"

namespace zvdc {
// Validates data-call settings from applications, stores them and answers the network stack's
// questions about them. The timer calls keep nothing here and pass checked values straight to the
// CFW layer. Subnets and address assignments live in two tables guarded by the settings lock,
// while the NAT list is a bit mask in gSysnvNATCfg. A profile needs its NAT bit set before a
// subnet can be given to it. The setters for NAT, subnets and assignments also install hooks
// through which the LAN side reads both tables. zv_datacall_nat_tables_load has to run before the
// table setters, because each writes its whole table from memory and would replace stored entries
// with zeros.
void lockSettings();
void unlockSettings();
} // namespace zvdc

namespace {

constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
constexpr uint8_t kRatGsm = 2, kRatLte = 4;
constexpr uint32_t kNatBits = 0x007F007Fu; // SIM 0 profiles 1..7, SIM 1 at bit 16

zv_nat_ip4_subnet_s gSubnets[kSims][kProfiles]; // host byte order, 0 unset
// One entry per SIM and assignment type. Mode 0 means no assignment, and only mode 2 makes
// zorv_is_assign_port answer true.
zv_nat_assign_cfg_s gAssign[kSims][ZV_NAT_ASSIGN_TYPE_MAX];

// The bound is tested first, so a SIM that passes is also a valid index into both tables.
bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }
bool validPair(uint8_t sim, int p) { return validSim(sim) && p >= 1 && p <= kProfiles; }

// The API form (bit profile-1 of SIM 0, bit 16+profile-1 of SIM 1) and the
// stored form (bit SIM*8 + profile-1) of the NAT list.
uint32_t storedToApi(uint32_t v) { return (v & 0x7F) | ((v >> 8) & 0x7F) << 16; }
// SIM 1 profile 2 is API bit 17 (0x20000): shifted down by 16 it gives 2, and up by 8 it gives
// 0x200, which is stored bit 9.
uint32_t apiToStored(uint32_t v) { return (v & 0x7F) | ((v >> 16) & 0x7F) << 8; }

// Must pass before periodOk runs, since that uses pdnmode as an array index. Mode 1 selects the
// activation timer and mode 0 the deactivation timer.
bool timerArgsOk(uint8_t sim, uint8_t rat, uint8_t pdnmode)
{
    if (!validSim(sim))
        return false;
    if (pdnmode > 1) {
        ZV_LOG("pdnmode error");
        return false;
    }
    if (rat != kRatGsm && rat != kRatLte) {
        ZV_LOG("rat error");
        return false;
    }
    return true;
}

// Both limits are inclusive. A period of 10 is accepted for GSM activation (5 to 30) but refused
// for LTE activation (5 to 8).
bool periodOk(uint8_t rat, uint8_t pdnmode, uint8_t period)
{
    struct Range {
        uint8_t lo, hi;
    };
    // [activation][LTE]
    static const Range kRanges[2][2] = {{{2, 8}, {2, 6}}, {{5, 30}, {5, 8}}};
    const Range r = kRanges[pdnmode][rat == kRatLte ? 1 : 0];
    return period >= r.lo && period <= r.hi;
}

bool parseV4(const char *text, uint32_t *hostOrder)
{
    ip4_addr_t a;
    if (text == nullptr || text[0] == 0 || ip4addr_aton(text, &a) == 0)
        return false;
    *hostOrder = lwip_ntohl(a.addr);
    return *hostOrder != 0 && *hostOrder != 0xFFFFFFFFu;
}

// The inverse of a contiguous mask is a run of low ones, so adding 1 shares no bit with it. For
// 0xFFFFFF00 that is 0xFF & 0x100 = 0; for 0xFF00FF00 it is 0x00FF00FF & 0x00FF0100 = 0x00FF0000,
// which is refused.
bool contiguousMask(uint32_t m) { return m != 0 && (~m & (~m + 1)) == 0; }

void dotted(uint32_t hostOrder, char out[16])
{
    snprintf(out, 16, "%u.%u.%u.%u", unsigned(hostOrder >> 24), unsigned(hostOrder >> 16 & 0xFF),
             unsigned(hostOrder >> 8 & 0xFF), unsigned(hostOrder & 0xFF));
}

bool isPppLink(uint8_t m) { return m == NETIF_LINK_MODE_PPP || m == NETIF_LINK_MODE_PPP_NETIF; }
bool isUsbLink(uint8_t m) { return m == NETIF_LINK_MODE_NETCARD || m == NETIF_LINK_MODE_NC_LAN; }

} // namespace

extern "C" {

int zv_datacall_set_timer_config(uint8_t nSim, uint8_t rat, uint8_t pdnmode, uint8_t period, uint8_t count)
{
    ZV_LOG("timer sim %d rat %d mode %d period %d count %d", nSim, rat, pdnmode, period, count);
    if (!timerArgsOk(nSim, rat, pdnmode))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (count < 2 || count > 4) {
        ZV_LOG("count error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (!periodOk(rat, pdnmode, period)) {
        ZV_LOG("timer error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    const CFW_PDN_TIMER_MAXCOUNT_INFO v = {period, count};
    const uint32_t rc = pdnmode == 1 ? CFW_SetPdnActTimerAndMaxCount(v, rat, CFW_SIM_ID(nSim))
                                     : CFW_SetPdnDeactTimerAndMaxCount(v, rat, CFW_SIM_ID(nSim));
    // A refusal by the modem is reported with the same code as a bad argument; only the trace
    // tells them apart.
    if (rc != 0) {
        ZV_LOG("timer set refused");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    return 0;
}

// The outputs are written only on success.
int zv_datacall_get_timer_config(uint8_t nSim, uint8_t rat, uint8_t pdnmode, uint8_t *period, uint8_t *count)
{
    if (!timerArgsOk(nSim, rat, pdnmode) || period == nullptr || count == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    CFW_PDN_TIMER_MAXCOUNT_INFO v = {};
    const uint32_t rc = pdnmode == 1 ? CFW_GetPdnActTimerAndMaxCount(&v, rat, CFW_SIM_ID(nSim))
                                     : CFW_GetPdnDeactTimerAndMaxCount(&v, rat, CFW_SIM_ID(nSim));
    if (rc != 0)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    *period = v.nTimeValue;
    *count = v.nMaxCount;
    return 0;
}

bool zv_datacall_nat_enabled(uint8_t nSim, int profile_idx)
{
    if (nSim >= kSims || profile_idx < 1 || profile_idx > kProfiles)
        return false;
    // SIM 1 profile 3 is tested at bit 1 * 8 + 3 - 1 = 10.
    return (uint32_t(gSysnvNATCfg) >> (nSim * 8 + profile_idx - 1) & 1) != 0;
}

int zv_datacall_set_nat(uint32_t sim_profile_list)
{
    zv_datacall_install_nat_hooks(); // the stack reads the NAT settings from now on
    // Bits outside the mask would be dropped silently by apiToStored, so the call is refused
    // instead.
    if ((sim_profile_list & ~kNatBits) != 0)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    for (unsigned sim = 0; sim < kSims; sim++) {
        for (int p = 1; p <= kProfiles; p++) {
            if ((sim_profile_list >> (sim * 16 + p - 1) & 1) == 0)
                continue;
            CFW_GPRS_PDPCONT_INFO_V2 ctx;
            // PDP type 2 is IPv6 only. A context that cannot be read does not block NAT, and the
            // short circuit keeps the unfilled record from being examined.
            const bool v6 = CFW_GprsGetPdpCxtV2(uint8_t(p), &ctx, CFW_SIM_ID(sim)) == 0 && ctx.nPdpType == 2;
            memset(&ctx, 0, sizeof ctx);
            if (v6) {
                ZV_LOG("NAT not allowed in IPV6");
                return ZV_DATACALL_INVALID_PARAM_ERR;
            }
        }
    }
    const int before = gSysnvNATCfg;
    // The list replaces the old one whole, so a profile left out loses NAT. osiSysnvSave takes no
    // value, so the variable has to change first, and a failed save puts the old list back.
    gSysnvNATCfg = int(apiToStored(sim_profile_list));
    if (!osiSysnvSave()) {
        gSysnvNATCfg = before;
        ZV_LOG("save nat fail");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    return 0;
}

int zv_datacall_get_nat(uint32_t *sim_profile_list)
{
    if (sim_profile_list == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    *sim_profile_list = storedToApi(uint32_t(gSysnvNATCfg));
    return 0;
}

// A null config clears the entry, and that works even when NAT is off for the profile.
int zv_datacall_set_subnet(uint8_t nSim, int profile_idx, const zv_nat_subnet_config_s *config)
{
    zv_datacall_install_nat_hooks(); // the stack reads the NAT settings from now on
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    zv_nat_ip4_subnet_s next = {0, 0};
    if (config != nullptr) {
        if (!zv_datacall_nat_enabled(nSim, profile_idx)) {
            ZV_LOG("nat disable");
            return ZV_DATACALL_INVALID_PARAM_ERR;
        }
        char addrText[17] = {}, maskText[17] = {};
        memcpy(addrText, config->subnet_addr, sizeof config->subnet_addr);
        memcpy(maskText, config->subnet_mask, sizeof config->subnet_mask);
        if (!parseV4(addrText, &next.subnet_addr) || !parseV4(maskText, &next.subnet_mask))
            return ZV_DATACALL_INVALID_PARAM_ERR;
        if (!contiguousMask(next.subnet_mask)) {
            ZV_LOG("mask error");
            return ZV_DATACALL_INVALID_PARAM_ERR;
        }
        if ((next.subnet_mask & 0xFF) != 0) {
            ZV_LOG("reserve last segment");
            return ZV_DATACALL_INVALID_PARAM_ERR;
        }
        if ((next.subnet_addr & ~next.subnet_mask) != 0) {
            ZV_LOG("network address mismatch mask");
            return ZV_DATACALL_INVALID_PARAM_ERR;
        }
    }
    // The lock is held across the file write. Otherwise two setters could copy the same table and
    // the later write would lose the other's entry.
    zvdc::lockSettings();
    zv_nat_ip4_subnet_s table[kSims][kProfiles];
    memcpy(table, gSubnets, sizeof table);
    table[nSim][profile_idx - 1] = next;
    int rc = 0;
    if (vfs_sfile_write(ZV_NAT_SUBNET_FILE, table, sizeof table) != ssize_t(sizeof table)) {
        ZV_LOG("save config error");
        rc = ZV_DATACALL_EXECUTE_ERR;
    } else {
        gSubnets[nSim][profile_idx - 1] = next;
    }
    zvdc::unlockSettings();
    return rc;
}

// An unset subnet is a success with empty strings, unlike in zv_nat_get_subnet, which reports an
// error for it.
int zv_datacall_get_subnet(uint8_t nSim, int profile_idx, zv_nat_subnet_config_s *config)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (config == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    memset(config, 0, sizeof *config);
    zvdc::lockSettings();
    const zv_nat_ip4_subnet_s s = gSubnets[nSim][profile_idx - 1];
    zvdc::unlockSettings();
    if (s.subnet_mask != 0) {
        dotted(s.subnet_addr, config->subnet_addr);
        dotted(s.subnet_mask, config->subnet_mask);
    }
    return 0;
}

int zv_nat_get_subnet(uint8_t nSim, int profile_idx, zv_nat_ip4_subnet_s *config, uint8_t *net_addr_len)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (config == nullptr || net_addr_len == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    zvdc::lockSettings();
    *config = gSubnets[nSim][profile_idx - 1];
    zvdc::unlockSettings();
    if (config->subnet_mask == 0)
        return ZV_DATACALL_EXECUTE_ERR;
    uint8_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8)
        n += (config->subnet_mask >> shift & 0xFF) != 0 ? 1 : 0;
    *net_addr_len = n;
    return 0;
}

int zv_datacall_set_nat_assign(uint8_t nSim, zv_nat_assign_type_e type, const zv_nat_assign_cfg_s *config)
{
    zv_datacall_install_nat_hooks(); // the stack reads the NAT settings from now on
    // The cast turns a negative type into a large value, so one comparison covers both ends of the
    // range.
    if (!validSim(nSim) || unsigned(type) >= ZV_NAT_ASSIGN_TYPE_MAX || config == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    zv_nat_assign_cfg_s next = *config;
    // Padding left by the caller would make equal settings differ in the memcmp below and would
    // end up in the file.
    memset(next.pad, 0, sizeof next.pad);
    int rc = 0;
    zvdc::lockSettings();
    // Unchanged settings skip the flash write and return success.
    if (memcmp(&gAssign[nSim][type], &next, sizeof next) != 0) {
        zv_nat_assign_cfg_s table[kSims][ZV_NAT_ASSIGN_TYPE_MAX];
        memcpy(table, gAssign, sizeof table);
        table[nSim][type] = next;
        if (vfs_sfile_write(ZV_NAT_ASSIGN_FILE, table, sizeof table) != ssize_t(sizeof table)) {
            ZV_LOG("save assign error");
            rc = ZV_DATACALL_EXECUTE_ERR;
        } else {
            gAssign[nSim][type] = next;
        }
    }
    zvdc::unlockSettings();
    return rc;
}

int zv_datacall_get_nat_assign(uint8_t nSim, zv_nat_assign_type_e type, zv_nat_assign_cfg_s *config)
{
    if (!validSim(nSim) || unsigned(type) >= ZV_NAT_ASSIGN_TYPE_MAX || config == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    zvdc::lockSettings();
    *config = gAssign[nSim][type];
    zvdc::unlockSettings();
    return 0;
}

bool zorv_is_assign_port(uint8_t nSim, int profile_idx, zv_nat_assign_type_e type, bool is_fast)
{
    if (!validPair(nSim, profile_idx) || unsigned(type) >= ZV_NAT_ASSIGN_TYPE_MAX)
        return false;
    zvdc::lockSettings();
    const bool fixed = gAssign[nSim][type].mode == 2;
    zvdc::unlockSettings();
    // A fast caller gets the stored mode alone; otherwise the profile's interface must also be
    // linked to the kind of device the type names.
    if (is_fast || !fixed)
        return fixed;
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(nSim, uint8_t(profile_idx)));
    if (ps == nullptr)
        return false;
    return type == ZV_NAT_ASSIGN_TYPE_PPP ? isPppLink(ps->link_mode) : isUsbLink(ps->link_mode);
}

// An assigned DNS address counts in any mode except 0, not just mode 2.
bool zorv_is_assign_dns(uint8_t nSim, zv_nat_assign_type_e type)
{
    if (!validSim(nSim) || unsigned(type) >= ZV_NAT_ASSIGN_TYPE_MAX)
        return false;
    zvdc::lockSettings();
    const bool yes = gAssign[nSim][type].mode != 0 && gAssign[nSim][type].dns_addr != 0;
    zvdc::unlockSettings();
    return yes;
}

void zv_datacall_nat_tables_load(void)
{
    zvdc::lockSettings();
    // A missing file or one of another size clears the whole table, so a partial read never leaves
    // a mix of entries.
    if (vfs_sfile_read(ZV_NAT_SUBNET_FILE, gSubnets, sizeof gSubnets) != ssize_t(sizeof gSubnets))
        memset(gSubnets, 0, sizeof gSubnets);
    if (vfs_sfile_read(ZV_NAT_ASSIGN_FILE, gAssign, sizeof gAssign) != ssize_t(sizeof gAssign))
        memset(gAssign, 0, sizeof gAssign);
    zvdc::unlockSettings();
}

} // extern "C"

namespace {

// The gateway may be passed on as 0, since only the mode and the IP address are required.
bool usbnetAssign(uint8_t sim, uint32_t *ip, uint32_t *gw)
{
    zv_nat_assign_cfg_s assign = {};
    if (zv_datacall_get_nat_assign(sim, ZV_NAT_ASSIGN_TYPE_USBNET, &assign) != 0 || assign.mode == 0 ||
        assign.ip_addr == 0)
        return false;
    *ip = assign.ip_addr;
    *gw = assign.gw_addr;
    return true;
}

// The cid is the profile number, 1 to 7, and the address and mask go out in host byte order.
bool natSubnet(uint8_t sim, uint8_t cid, uint32_t *addr, uint32_t *mask, uint8_t *net_len)
{
    zv_nat_ip4_subnet_s subnet = {};
    if (zv_nat_get_subnet(sim, cid, &subnet, net_len) != 0 || subnet.subnet_addr == 0)
        return false;
    *addr = subnet.subnet_addr;
    *mask = subnet.subnet_mask;
    return true;
}

// Static storage matters here, because only the table's address is handed to nat_lan_set_hooks.
const nat_lan_hooks_t kNatLanHooks = {usbnetAssign, natSubnet};

} // namespace

extern "C" void zv_datacall_install_nat_hooks(void) { nat_lan_set_hooks(&kNatLanHooks); }

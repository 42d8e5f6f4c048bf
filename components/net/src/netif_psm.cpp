/* Network state across PSM (netif_psm.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'P', 'S', 'M')

#include "netif_psm.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "ip4_nat.h"
#include "netif_ps.h"
#include "zv_xlat.h"

namespace {

constexpr uint8_t kSims = 2;
constexpr uint8_t kSavedCids = 6; /* cid 7's interface lives on the heap and is not kept */

// Null until a NAT builder registers itself; contexts in NAT mode then come back as plain
// interfaces.
netif_psm_nat_restore_t sNatRestore;
/* The entry a NAT interface creation takes its IPv6 state from; set only
 * while a restore runs. */
const T_Netif_Gprs_Backup_Info *zorv_psm_backup_info;

// The saved type is read from the addresses the interface really has, not from the context
// definition: 1 for IPv4, 2 for IPv6, 3 for both. A translator's virtual IPv4 address counts too,
// so such an IPv6-only context is saved as 3. Rebuilding takes the real type from the modem's
// definition again, so this one only tells whether there was anything to keep.
void saveEntry(T_Netif_Gprs_Backup_Info &e, struct netif *n, uint8_t sim, uint8_t cid)
{
    memset(&e, 0, sizeof e);
    e.cid = cid;
    e.simId = sim;
    if (!ip4_addr_isany_val(*netif_ip4_addr(n)))
        e.pdnType |= 1;
    if (ip6_addr_isvalid(netif_ip6_addr_state(n, 0)))
        e.pdnType |= 2;
    for (int i = 0; i < 3 && i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        e.ip6_addr[i] = n->ip6_addr[i];
        e.ip6_addr_state[i] = n->ip6_addr_state[i];
        e.ip6_addr_valid_life[i] = netif_ip6_addr_valid_life(n, i);
        e.ip6_addr_pref_life[i] = netif_ip6_addr_pref_life(n, i);
    }
    e.ip6_autoconfig_enabled = n->ip6_autoconfig_enabled;
    // Put back only after the rebuilt interface is brought up, because bringing it up restarts the
    // count.
    e.rs_count = n->rs_count;
}

} // namespace

/* The link types the data-call service kept across PSM (weak: absent in
 * builds without the open API). */
extern "C" bool zv_datacall_psm_get_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t *link_mode)
    __attribute__((weak));

extern "C" {

// Takes no lock while it walks the interface list, so the caller must make sure the stack is idle.
// Zeroing comes first because a slot left untouched must keep cid 0, by which a restore recognises
// it as empty.
void NetifPm3BuildRecord(T_Netif_Backup_Info *record)
{
    memset(record, 0, sizeof *record);
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        // "GP" is the name netif_gprs_init gives a context's own interface; interfaces under other
        // names are left out.
        if (ps == nullptr || n->name[0] != 'G' || n->name[1] != 'P')
            continue;
        // The SIM is in the high four bits: 0x13 is SIM 1, cid 3.
        const uint8_t sim = uint8_t(ps->sim_cid >> 4), cid = uint8_t(ps->sim_cid & 0x0F);
        if (sim >= kSims || cid == 0 || cid > kSavedCids)
            continue;
        saveEntry(record->gprsNetif[sim][cid], n, sim, cid);
    }
    for (uint8_t sim = 0; sim < kSims; sim++) {
        // Servers are kept for cid 7 as well, though its interface is not. These rows start at cid
        // 1 (index cid - 1), while gprsNetif is indexed by the cid itself.
        for (uint8_t cid = 1; cid <= 7; cid++) {
            record->dns_servers[sim][cid - 1][0] = *dns_getserver(sim, cid, 0);
            record->dns_servers[sim][cid - 1][1] = *dns_getserver(sim, cid, 1);
        }
    }
}

void NetifPm3Presave(void)
{
    auto *record = static_cast<T_Netif_Backup_Info *>(calloc(1, sizeof(T_Netif_Backup_Info)));
    if (record == nullptr)
        return;
    /* The system is shutting down: nothing else runs the stack now. */
    NetifPm3BuildRecord(record);
    if (!osiPsmDataSave(OSI_PSMDATA_OWNER_LWIP, record, sizeof *record))
        OSI_LOGW("lwip psm data not saved");
    free(record);
    /* The translator's prefixes: the interfaces rebuilt after wake-up
     * translate as before. */
    zv_xlat_psm_save();
}

void prvLwipPsmSave(void *, osiShutdownMode_t mode)
{
    if (mode == OSI_SHUTDOWN_PSM_SLEEP)
        NetifPm3Presave();
}

void netif_psm_set_nat_restore(netif_psm_nat_restore_t fn) { sNatRestore = fn; }

// Null outside a NAT restore. The entry belongs to the record being restored, so the pointer must
// not be kept after the callback returns.
const T_Netif_Gprs_Backup_Info *zorv_psm_backup_info_get(void) { return zorv_psm_backup_info; }

void zorv_psm_set_ip6_address(struct netif *netif, const CFW_GPRS_PDPCONT_INFO_V2 *pdp_context)
{
    const T_Netif_Gprs_Backup_Info *e = zorv_psm_backup_info;
    if (e == nullptr || netif == nullptr || pdp_context == nullptr ||
        (pdp_context->PdnType != 2 && pdp_context->PdnType != 3))
        return;
    for (int i = 0; i < 3 && i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (!IP_IS_V6_VAL(e->ip6_addr[i]))
            continue;
        ip6_addr_t a;
        ip6_addr_copy(a, *ip_2_ip6(&e->ip6_addr[i]));
        // The zone is tied to the interface's number before the sleep, which the rebuilt one need
        // not share.
        ip6_addr_clear_zone(&a);
        netif_ip6_addr_set(netif, i, &a);
        netif_ip6_addr_set_valid_life(netif, i, e->ip6_addr_valid_life[i]);
        netif_ip6_addr_set_pref_life(netif, i, e->ip6_addr_pref_life[i]);
        netif_ip6_addr_set_state(netif, i, e->ip6_addr_state[i]);
        OSI_LOGI("psm ip6 address %d restored", i);
    }
    netif_set_ip6_autoconfig_enabled(netif, e->ip6_autoconfig_enabled);
}

void NetifGprsPsmRestoreBackupInfo(const T_Netif_Gprs_Backup_Info *entry)
{
    if (entry == nullptr)
        return;
    /* A context in NAT mode comes back as its WAN and LAN interfaces; they
     * take their IPv6 state from the entry while it is being restored. */
    if (get_nat_enabled(entry->simId, entry->cid) && sNatRestore != nullptr) {
        // The callback must build its interfaces before it returns, since the entry is withdrawn
        // right after.
        zorv_psm_backup_info = entry;
        sNatRestore(entry->simId, entry->cid);
        zorv_psm_backup_info = nullptr;
        return;
    }
    if (get_nat_enabled(entry->simId, entry->cid))
        OSI_LOGW("psm: NAT interfaces of cid %d not built here, plain interface", entry->cid);
    TCPIP_netif_create_psm(entry);
    uint8_t mode = 0;
    // Null when no interface was built, for example when the context has no definition any more.
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(entry->simId, entry->cid));
    if (ps != nullptr && zv_datacall_psm_get_pdp_link_mode != nullptr &&
        zv_datacall_psm_get_pdp_link_mode(entry->simId, entry->cid, &mode))
        ps->link_mode = mode;
}

void NetifPm3RestoreFrom(const T_Netif_Backup_Info *record, uint8_t cId, uint8_t simId)
{
    if (cId == NETIF_PSM_ALL_CIDS && simId < kSims) {
        for (uint8_t cid = 0; cid <= kSavedCids; cid++) {
            const T_Netif_Gprs_Backup_Info &e = record->gprsNetif[simId][cid];
            // An empty slot has cid 0, so slot 3 fails the cid comparison; slot 0 passes it and
            // needs the separate test.
            if (e.simId == simId && e.cid == cid && e.cid != 0 && e.pdnType != 0)
                NetifGprsPsmRestoreBackupInfo(&e);
        }
    } else if (simId >= kSims || cId > kSavedCids) {
        OSI_LOGW("NetifPsmRestoreBackupInfo ivalid cid %d simid %d\n", cId, simId);
        return;
    } else {
        const T_Netif_Gprs_Backup_Info &e = record->gprsNetif[simId][cId];
        if (e.cid == cId && e.simId == simId && e.cid != 0)
            NetifGprsPsmRestoreBackupInfo(&e);
    }
    // Creating an interface sets its servers from the context definition, so the saved ones must
    // be written afterwards to prevail. Both SIMs are written, whichever cid was asked for.
    LOCK_TCPIP_CORE();
    for (uint8_t sim = 0; sim < kSims; sim++) {
        for (uint8_t cid = 1; cid <= 7; cid++) {
            dns_setserver(sim, cid, 0, &record->dns_servers[sim][cid - 1][0]);
            dns_setserver(sim, cid, 1, &record->dns_servers[sim][cid - 1][1]);
        }
    }
    UNLOCK_TCPIP_CORE();
}

void NetifPm3Restore(uint8_t cId, uint8_t simId)
{
    auto *record = static_cast<T_Netif_Backup_Info *>(calloc(1, sizeof(T_Netif_Backup_Info)));
    if (record == nullptr)
        return;
    // Anything but a full-sized record is ignored, leaving interfaces and servers untouched.
    if (osiPsmDataRestore(OSI_PSMDATA_OWNER_LWIP, record, sizeof *record) == int(sizeof *record))
        NetifPm3RestoreFrom(record, cId, simId);
    else
        OSI_LOGW("lwip psm data missing");
    free(record);
}

} // extern "C"

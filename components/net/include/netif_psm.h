/* Network state across PSM: before PSM sleep the state of every packet-data
 * interface (its IPv6 addresses from autoconfiguration, which the modem
 * does not keep) and the contexts' announced DNS servers go into the
 * kernel's PSM data; after wake-up a context the modem reports active again
 * gets its interface rebuilt from that record instead of a new activation. */
#ifndef NETIF_PSM_H
#define NETIF_PSM_H

#include <stdint.h>

#include "cfw_records_gprs.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "osi_api.h"

OSI_EXTERN_C_BEGIN

#define NETIF_PSM_ALL_CIDS 255

/* One interface (108 bytes, little-endian). */
typedef struct {
    uint8_t cid;     /* 0: unused */
    uint8_t pdnType; /* bit 0: had an IPv4 address; bit 1: link-local IPv6 valid */
    uint8_t simId;
    uint8_t pad0;
    ip_addr_t ip6_addr[3];
    uint8_t ip6_addr_state[3];
    uint8_t pad1;
    uint32_t ip6_addr_valid_life[3];
    uint32_t ip6_addr_pref_life[3];
    uint8_t ip6_autoconfig_enabled;
    uint8_t rs_count;
    uint8_t pad2[2];
} T_Netif_Gprs_Backup_Info;

/* The whole record (2188 bytes); entry [s][0] is never written. */
typedef struct {
    uint32_t if_info;
    T_Netif_Gprs_Backup_Info gprsNetif[2][7];
    ip_addr_t dns_servers[2][7][2];
} T_Netif_Backup_Info;

OSI_STATIC_ASSERT(sizeof(ip_addr_t) == 24, "PSM record: ip_addr_t is 24 bytes");
OSI_STATIC_ASSERT(sizeof(T_Netif_Gprs_Backup_Info) == 108, "PSM record entry is 108 bytes");
OSI_STATIC_ASSERT(sizeof(T_Netif_Backup_Info) == 2188, "PSM record is 2188 bytes");

/* The shutdown callback: saves the record on OSI_SHUTDOWN_PSM_SLEEP. */
void prvLwipPsmSave(void *ctx, osiShutdownMode_t mode);
void NetifPm3Presave(void);
/* After wake-up, context cId of SIM simId (255: every saved context of the
 * SIM) was reported active again: rebuild its interface. */
void NetifPm3Restore(uint8_t cId, uint8_t simId);

/* The two halves without the PSM data store: fill `record` from the
 * interfaces and servers now; rebuild from `record` as NetifPm3Restore
 * does. */
void NetifPm3BuildRecord(T_Netif_Backup_Info *record);
void NetifPm3RestoreFrom(const T_Netif_Backup_Info *record, uint8_t cId, uint8_t simId);

void NetifGprsPsmRestoreBackupInfo(const T_Netif_Gprs_Backup_Info *entry);

/* NAT mode: a context with NAT enabled (ip4_nat.h) comes back through the
 * NAT interfaces' creator (WAN, then LAN), which the NAT-mode interfaces
 * install; without one it comes back as a plain interface. While the
 * creator runs, zorv_psm_backup_info_get() is the entry being restored and
 * zorv_psm_set_ip6_address gives an interface the entry's IPv6 state (the
 * PDN type of `pdp_context` 2 or 3); outside a restore it does nothing. */
typedef void (*netif_psm_nat_restore_t)(uint8_t sim, uint8_t cid);
void netif_psm_set_nat_restore(netif_psm_nat_restore_t fn);
const T_Netif_Gprs_Backup_Info *zorv_psm_backup_info_get(void);
void zorv_psm_set_ip6_address(struct netif *netif, const CFW_GPRS_PDPCONT_INFO_V2 *pdp_context);
void TCPIP_netif_create_psm(const T_Netif_Gprs_Backup_Info *entry);

OSI_EXTERN_C_END

#endif

/* Network state across PSM: before PSM sleep the state of every packet-data
 * interface (its IPv6 addresses from autoconfiguration, which the modem
 * does not keep) and the contexts' announced DNS servers go into the
 * kernel's PSM data; after wake-up a context the modem reports active again
 * gets its interface rebuilt from that record instead of a new activation. */
#ifndef NETIF_PSM_H
#define NETIF_PSM_H

#include <stdint.h>

#include "lwip/ip_addr.h"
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
void TCPIP_netif_create_psm(const T_Netif_Gprs_Backup_Info *entry);

OSI_EXTERN_C_END

#endif

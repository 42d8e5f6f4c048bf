/* IPv4 NAT: hosts behind the module (the USB host in NAT mode, a dialled-in
 * PPP host, the module's own LAN-side interface) share one packet-data
 * context's IPv4 address.
 *
 * A LAN side adds one configuration naming its LAN interface (`in_if`) and
 * the context's WAN interface (`out_if`). Packets leaving a LAN go through
 * `ip4_nat_out`, packets arriving on the WAN through `ip4_nat_input`; both
 * rewrite addresses and ports and keep the checksums right. Mappings live
 * in three tables (TCP, UDP, ICMP echo) that a 30-second timer ages.
 *
 * Outside ports never collide with a live mapping of the same WAN
 * interface, a live mapping is never handed to another flow, and each table
 * holds at most IP4_NAT_MAX_ENTRIES mappings: a flow that finds its table
 * full is refused and counted (ip4_nat_stats).
 *
 * TCP mappings follow their connection: one the peer has not answered yet
 * (half-open), one closed by FIN both ways or reset lives a short time
 * only; an established one lives IP4_NAT_TCP_TTL from its last packet. A
 * full table first takes back expired, closed and then half-open mappings
 * (never an established one), and mappings opened from outside (towards
 * the exposed host) are capped at IP4_NAT_MAX_INBOUND per table, so
 * outside traffic cannot fill the table the hosts need.
 *
 * Everything except `set_nat_enable`/`get_nat_enabled` and the lock runs
 * under the stack's core lock (LOCK_TCPIP_CORE). */
#ifndef IP4_NAT_H
#define IP4_NAT_H

#include <stdbool.h>
#include <stdint.h>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mappings per table (TCP, UDP, ICMP echo each). */
#define IP4_NAT_MAX_ENTRIES 512
/* Of those, mappings opened from outside (the exposed host's). */
#define IP4_NAT_MAX_INBOUND 128
/* Idle times, seconds. */
#define IP4_NAT_TCP_TTL 3600         /* established */
#define IP4_NAT_TCP_OPENING_TTL 120  /* SYN seen, no answer yet */
#define IP4_NAT_TCP_CLOSING_TTL 120  /* FIN one way, and after FIN both ways */
#define IP4_NAT_TCP_RESET_TTL 10     /* after a reset */
#define IP4_NAT_UDP_TTL 120
#define IP4_NAT_ICMP_TTL 60
/* The ageing step. */
#define IP4_NAT_TMR_INTERVAL_MS 30000

/* One LAN side's configuration. LAN sides add {source_net = the LAN
 * interface's address, source_netmask 255.255.255.255, dest_net 0,
 * dest_netmask 255.255.255.255}. */
typedef struct ip4_nat_entry {
    ip4_addr_t source_net;
    ip4_addr_t source_netmask;
    ip4_addr_t dest_net;
    ip4_addr_t dest_netmask;
    struct netif *out_if; /* WAN */
    struct netif *in_if;  /* LAN */
    /* Set by ip4_nat_add: how many configurations were added before this
     * one on the same WAN; it separates their port ranges. */
    uint16_t port_index;
} ip4_nat_entry_t;

/* The exposed host and DNS redirection. `dns_server` is the context's real
 * DNS server (set by the LAN side that knows it); `virt_dns_server` the
 * address the LAN host asked, given back as the source of the answers. */
typedef struct zv_qdmz_cfg {
    uint8_t status; /* 1: DMZ on */
    uint8_t ip_ver; /* the DMZ host's IP version as set up (kept, not used) */
    ip4_addr_t ip_addr;
    ip4_addr_t dns_server;
    ip4_addr_t virt_dns_server;
} zv_qdmz_cfg_t;

/* Counters for diagnostics and tests. */
typedef struct ip4_nat_stats {
    uint32_t tcp_entries, udp_entries, icmp_entries; /* now in the tables */
    uint32_t table_full;                             /* flows refused: table full */
    uint32_t no_port;                                /* flows refused: no free outside port or id */
    uint32_t inbound_refused;                        /* WAN packets without a mapping */
    uint32_t reclaimed;                              /* expired, closed or half-open mappings taken back */
    uint32_t inbound_full;                           /* flows from outside refused: their share is used up */
} ip4_nat_stats_t;

/* Empty tables and the ageing timer (on the stack's timer list). Calling it
 * again forgets every mapping and configuration. */
void ip4_nat_init(void);

/* 0, or -1 when the configuration cannot be stored. `entry->port_index` is
 * written. */
int ip4_nat_add(ip4_nat_entry_t *entry);
/* Removes the configuration equal in its four addresses and two interfaces,
 * with every mapping that refers to it. */
void ip4_nat_remove(const ip4_nat_entry_t *entry);

/* A packet that left a LAN interface (its IPv4 header at the start of `p`):
 * 1 when it was translated and handed to the WAN interface's output (NAT
 * then owns `p` and has freed it), 0 when NAT does not apply (the caller
 * keeps `p`). */
int ip4_nat_out(struct pbuf *p);
/* A packet that arrived on a WAN interface: 1 when it was translated and
 * given to the LAN interface's input (NAT then owns `p`), 0 when no mapping
 * applies (the caller keeps `p` and gives it to the WAN interface itself). */
int ip4_nat_input(struct pbuf *p);

/* The ageing step the timer runs every IP4_NAT_TMR_INTERVAL_MS. */
void ip4_nat_tmr(void);

/* Bit (cid - 1 + 8 * sim) enables NAT for context cid (1..8) of SIM sim. */
void set_nat_enable(uint32_t cfg);
/* cid 15: any context enabled. */
bool get_nat_enabled(uint8_t sim, uint8_t cid);

/* The DMZ record (never NULL). */
zv_qdmz_cfg_t *zv_qdmz_cfg_get(void);

/* Whether a LAN of this link type (netif_ps.h: 5 PPP, 6 USB network) keeps
 * the inside port as its outside port, and whether a DNS address is
 * assigned to it (its queries then go to `dns_server`). The settings
 * service installs it; without one neither applies. */
typedef struct ip4_nat_lan_policy {
    bool (*assigned_ports)(uint8_t link_mode);
    bool (*assigned_dns)(uint8_t link_mode);
} ip4_nat_lan_policy_t;
void ip4_nat_set_lan_policy(const ip4_nat_lan_policy_t *policy);

void ip4_nat_get_stats(ip4_nat_stats_t *out);

/* Serialises configuration changes of several callers. */
bool zorv_nat_try_lock(void);
void zorv_nat_unlock(void);

#ifdef __cplusplus
}
#endif
#endif

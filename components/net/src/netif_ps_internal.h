/* What the context's own interfaces (netif_ps.cpp) share with the NAT-mode
 * interfaces (nat_netif.cpp): the context definition read into an interface
 * and the packet-data path's uplink copy and downlink loop. */
#ifndef NETIF_PS_INTERNAL_H
#define NETIF_PS_INTERNAL_H

#include <stdint.h>

#include "cfw_rpc_api.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "netif_ps.h"

inline bool pdnCarriesIpv4(uint8_t pdnType) { return pdnType == 0 || pdnType == 1 || pdnType == 3 || pdnType == 6; }
inline bool pdnCarriesIpv6(uint8_t pdnType) { return pdnType == 2 || pdnType == 3; }

/* A packet-data interface as netif_add() gets it: named `name` (two
 * letters), sending through `out4` and `out6`, the packet-data MTU (1500),
 * no flags until it is brought up. */
err_t netifPsInit(struct netif *netif, const char *name, netif_output_fn out4, netif_output_ip6_fn out6);

/* The definition of context `cid` of `sim`, zeroed first; false when it has none. */
bool netifPsReadContext(uint8_t sim, uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 &ctx);
/* The context's IPv6 interface identifier as address 0 (link-local when the
 * prefix half is zero), valid at once; the global address comes from the
 * network's advertised prefix. Nothing for a context without IPv6. */
void netifPsSetIp6FromContext(struct netif *n, const CFW_GPRS_PDPCONT_INFO_V2 &ctx);
/* The context's DNS records into the interface's servers and the resolver's
 * primary and secondary of `sim`/`cid`. */
void netifPsSetDnsFromContext(netif_ps_t *ps, const CFW_GPRS_PDPCONT_INFO_V2 &ctx, uint8_t sim, uint8_t cid);

/* One contiguous copy of a chain for the modem's buffer, and the
 * release-assistance bits of its buffers. NULL without memory. The buffer
 * goes back with lwip_port_free. */
uint8_t *netifPsFlatten(struct pbuf *p, uint8_t *rai);

/* Reads every queued downlink packet of `ps` (on "net"); IPv6 from the NAT64
 * prefix becomes IPv4 on the way. Each packet reaches `deliver` as a pbuf
 * the callee owns; what the translator keeps for itself is not delivered. */
/* Writes one uplink packet of `ps` (through the translator where it acts):
 * ERR_OK, ERR_MEM, or ERR_BUF when the packet path refused it (counted in
 * `ul_failed`). */
err_t netifPsWriteUplink(netif_ps_t *ps, struct netif *netif, struct pbuf *p);

void netifPsDrainDownlink(netif_ps_t *ps, void (*deliver)(netif_ps_t *ps, struct pbuf *p));

#endif

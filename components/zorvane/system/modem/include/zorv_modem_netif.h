/* Whether a packet-data context's interface may be taken for a use (the
 * interface's link mode, netif_ps.h: 255 plain, 3 NAT WAN, 4 NAT LAN, 5 PPP,
 * 6 USB network device). */
#ifndef ZORV_MODEM_NETIF_H
#define ZORV_MODEM_NETIF_H

#include <stdint.h>

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Results of zorv_check_netif_exist_or_available. */
enum {
    ZORV_NETIF_NAT_NO_PLAIN = 0, /* NAT on, the NAT LAN use wanted, no plain interface */
    ZORV_NETIF_BUSY = 1,         /* taken by another use */
    ZORV_NETIF_IN_USE_AS_WANTED = 2,
    ZORV_NETIF_AVAILABLE = 3,    /* free for the use (in *lwip_if) */
    ZORV_NETIF_NONE = 4,         /* no interface (with NAT: no WAN interface) */
};

/* The interface of (nSim, nCid) in plain use (255), or NULL. Without a
 * lock: for the "net" thread. */
struct netif *zorv_getAvailableNetIfBySIMCID(uint8_t nSim, uint8_t nCid);

/* Whether the interface of (nSim, nCid) may be taken for use `dst_mode`
 * (walked inside a critical section). With NAT on for the context the WAN
 * interface goes to *wan_if; the interface found goes to *lwip_if (results
 * 2 and 3). */
int zorv_check_netif_exist_or_available(uint8_t nSim, uint8_t nCid, struct netif **wan_if, struct netif **lwip_if,
                                        uint8_t dst_mode);

/* A router advertisement `p` (the IPv6 packet) received on `nif`: a
 * prefix-information option becomes the interface's peer prefix and the
 * translator's source prefix; an MTU option (1280..65535) lowers the
 * interface's IPv6 MTU (never above its current IPv6 MTU or its MTU) and is
 * told to the translator. Other options are skipped; a malformed one ends
 * the scan. Runs on the thread that received the packet ("net"). */
void _getPeerIpv6Prefix(struct netif *nif, struct pbuf *p);

OSI_EXTERN_C_END

#endif

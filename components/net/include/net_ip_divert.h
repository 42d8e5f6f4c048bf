/* Packets that arrive on an interface which only relays (the PPP link to a
 * dialled-in host) are taken before the stack's IP input: the relay
 * registers one function that says, per packet and arrival interface,
 * whether it took the packet (it then owns and frees it). */
#ifndef NET_IP_DIVERT_H
#define NET_IP_DIVERT_H

#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns non-zero when it took `p` (and freed it); called under the core
 * lock for IPv4 and IPv6 packets before anything else looks at them. */
typedef int (*net_ip_divert_fn)(struct pbuf *p, struct netif *inp);

/* Installs the relay's function (NULL removes it). */
void net_ip_divert_set(net_ip_divert_fn fn);

#ifdef __cplusplus
}
#endif
#endif

/* NAT-mode interfaces: a context with NAT enabled (ip4_nat.h) does not get
 * the ordinary context interface. Its WAN interface ("GP", link mode 3)
 * owns the modem's packet-data path and the context's address; the
 * module's own applications sit on a LAN interface ("GP", link mode 255,
 * 4 once the data-call service took it) behind the NAT; hosts behind the
 * module (the USB host "NC", link mode 6; a PPP peer, link mode 5) get
 * LAN interfaces of their own with the helpers below. IPv6 is not
 * translated: it leaves through the WAN interface as it is and downlink
 * IPv6 goes to the LAN side whose address matches. */
#ifndef NAT_NETIF_H
#define NAT_NETIF_H

#include <stdbool.h>
#include <stdint.h>

#include "ip4_nat.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "netif_ps.h"

OSI_EXTERN_C_BEGIN

/* The WAN interface of the context: an existing one is returned; NULL when
 * the context has no definition or no memory is left. */
struct netif *TCPIP_nat_wan_netif_create(uint8_t cid, uint8_t sim);
void TCPIP_nat_wan_netif_destory(uint8_t cid, uint8_t sim);
/* The module's LAN interface behind the WAN one (which must exist). */
struct netif *TCPIP_nat_lan_lwip_netif_create(uint8_t cid, uint8_t sim);
void TCPIP_nat_lan_lwip_netif_destory(uint8_t cid, uint8_t sim);

/* The WAN interface of (sim, cid), or NULL. */
struct netif *zorv_get_NAT_wan_NetIf(uint8_t sim, uint8_t cid);

/* An IPv4 packet addressed to a LAN side (link modes 4 to 6, and the
 * module's LAN side of a NAT context while it is 255) other than
 * `inp` is given to that interface's input: 1 (the packet gained a
 * reference, the caller still frees its own); 0 otherwise. Under the core
 * lock. */
int ip4_wan_forward(struct pbuf *p, struct netif *inp);

/* A LAN side's address. The host's LAN (`host_lan`) takes the DMZ host
 * address, then the open API's USB-network assignment; every LAN takes the
 * configured subnet of the context, else 10.0.cid.x behind a WAN address
 * 192.x.y.z and 192.168.cid.x behind any other. `netif_num` is the stack's
 * number of the interface (x = netif_num + 2, the gateway is .1). */
typedef struct nat_lan_addr {
    ip4_addr_t ip, gw, mask;
} nat_lan_addr_t;
void nat_lan_choose_address(uint8_t sim, uint8_t cid, const ip4_addr_t *wan_ip, bool host_lan, uint8_t netif_num,
                            nat_lan_addr_t *out);

/* The LAN addressing the data-call settings keep, named at start-up by the
 * layer that keeps them; without them (NULL) neither applies.
 * - usbnet_assign: the USB network's fixed address of `sim`: true, with the
 *   address and gateway (network byte order), when it is set;
 * - subnet: the configured subnet of (sim, cid): true, with the address and
 *   mask (host byte order) and the bytes of the address that make the
 *   network (2: the third byte is the cid), when it is set. */
typedef struct nat_lan_hooks {
    bool (*usbnet_assign)(uint8_t sim, uint32_t *ip, uint32_t *gw);
    bool (*subnet)(uint8_t sim, uint8_t cid, uint32_t *addr, uint32_t *mask, uint8_t *net_len);
} nat_lan_hooks_t;
void nat_lan_set_hooks(const nat_lan_hooks_t *hooks);

/* A host's LAN interface (`ps`, zeroed by the call) behind the WAN
 * interface of (sim, cid): named `name` (two characters, kept), link mode
 * `link_mode`, addressed by nat_lan_choose_address, added, linked (never
 * up: the address is the host's, so the stack never routes through it nor
 * takes the host's packets as its own), and joined
 * to NAT through `entry` (in = this interface, out = WAN). `input`
 * receives what goes towards the host (the downlink); the stack's output of
 * the interface does nothing. 0, or -1 without a WAN interface or when the
 * stack or NAT refuses. Takes the core lock. */
int nat_host_lan_add(netif_ps_t *ps, uint8_t sim, uint8_t cid, const char *name, uint8_t link_mode,
                     netif_input_fn input, ip4_nat_entry_t *entry);
/* Undoes nat_host_lan_add. Takes the core lock. */
void nat_host_lan_remove(netif_ps_t *ps, ip4_nat_entry_t *entry);
/* A packet from a host's LAN (an IP packet in `p`, which the call
 * consumes): IPv4 to a module LAN side or else through NAT to the WAN;
 * IPv6 straight out of the WAN interface. Takes the core lock. */
void nat_host_lan_uplink(netif_ps_t *lan, struct pbuf *p);

/* A router solicitation a host sent on its LAN `lan` (the IPv6 packet
 * `pkt` of `len` bytes): false when it is not a valid one (hop limit 255,
 * code 0, from the unspecified address or a link-local unicast address
 * whose interface identifier no other interface of the context uses),
 * which the caller drops. A valid one from a link-local address makes
 * that address the LAN's first IPv6 address: downlink IPv6 for the host
 * then reaches it. Takes the core lock. */
bool nat_host_lan_router_solicitation(netif_ps_t *lan, const uint8_t *pkt, uint32_t len);

/* Installs the NAT-mode branch of the PSM restore (net start-up). */
void nat_netif_init(void);

OSI_EXTERN_C_END

#endif

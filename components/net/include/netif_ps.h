/* Packet-data interfaces: each active context of the modem (SIM 0..1, cid
 * 1..7) becomes one IP interface of the stack with the addresses and DNS
 * servers the network gave it, its uplink into the packet-data path and its
 * downlink fed in on "net".
 *
 * The stack's `struct netif` is the library's; what this system keeps per
 * interface lives in `netif_ps_t`, reached through the interface's client
 * data. */
#ifndef NETIF_PS_H
#define NETIF_PS_H

#include <stdint.h>

#include "drv_ps_path.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"

OSI_EXTERN_C_BEGIN

/* What an interface is used for (`link_mode`). */
#define NETIF_LINK_MODE_LWIP 255
#define NETIF_LINK_MODE_PPP 1
#define NETIF_LINK_MODE_NETCARD 2
#define NETIF_LINK_MODE_NAT_WAN 3
#define NETIF_LINK_MODE_NAT_LAN 4
#define NETIF_LINK_MODE_PPP_NETIF 5
#define NETIF_LINK_MODE_NC_LAN 6

typedef struct netif_ps {
    struct netif netif;
    uint8_t sim_cid; /* (SIM << 4) | cid */
    drvPsIntf_t *pspathIntf;
    uint8_t channelId;
    uint8_t pdnType;
    uint8_t is_ppp_mode;
    uint8_t link_mode;
    uint8_t is_used;
    uint8_t virtual_ipv4;
    uint32_t u32LwipULSize, u32LwipDLSize;
    uint32_t u32PPPULSize, u32PPPDLSize;
    uint32_t u32RndisULSize, u32RndisDLSize;
    uint32_t ul_failed; /* uplink packets the path refused */
    ip6_addr_t his_prefix_addr;
    ip_addr_t dns_server[2][2]; /* [IPv4, IPv6][primary, secondary] */
    void *ip6_sema;
} netif_ps_t;

/* The extension of an interface of this subsystem; NULL for others. */
netif_ps_t *netif_ps_of(struct netif *netif);
/* Makes `ps` the extension of its own interface (call it after netif_add,
 * under the core lock): for interfaces other parts build on a context (the
 * NAT WAN and LAN sides, the USB host's, the PPP link's). */
void netif_ps_bind(netif_ps_t *ps);

void TCPIP_netif_create(uint8_t nCid, uint8_t nSimId);
void TCPIP_netif_destory(uint8_t nCid, uint8_t nSimId);

struct netif *netif_get_by_cid(uint8_t sim_cid);
struct netif *netif_get_by_cid_type(uint8_t sim_cid, uint8_t type);
int netif_is_valid(struct netif *netif);
struct netif *getGprsNetIf(uint8_t nSim, uint8_t nCid);
struct netif *getGprsGobleNetIf(uint8_t nSim, uint8_t nCid);
/* The pair's interface of one use: the PPP host's LAN side, the USB
 * host's LAN side, the NAT WAN side; NULL when there is none. */
struct netif *getPPPNetIf(uint8_t nSim, uint8_t nCid);
struct netif *getNetDevNetIf(uint8_t nSim, uint8_t nCid);
struct netif *getGprsWanNetIf(uint8_t nSim, uint8_t nCid);
bool NetifGetDPSDFlag(uint8_t nSim);

/* Called under the core lock when a context's interface is about to go,
 * before its packet path closes (the PPP relay that borrowed it). */
typedef void (*netif_ps_destroy_hook_t)(uint8_t sim, uint8_t cid);
void netif_ps_set_destroy_hook(netif_ps_destroy_hook_t hook);

/* Given each router advertisement (the whole IPv6 packet, checksum good)
 * that a context's interface receives from the network, on "net" before
 * the stack sees it: the packet-data helpers take the peer prefix and the
 * MTU from it. Without one, only the translator is told. */
typedef void (*netif_ps_ra_hook_t)(struct netif *nif, struct pbuf *p);
void netif_ps_set_ra_hook(netif_ps_ra_hook_t hook);

OSI_EXTERN_C_END

#endif

/* What the pass-through session and the NAT-mode session share. */
#ifndef NETDEV_INTERNAL_H
#define NETDEV_INTERNAL_H

#include <stdint.h>

#include "drv_ether.h"
#include "lwip/netif.h"
#include "netif_ps.h"

/* The device lock: held around the use of the device's transmit requests
 * and around session changes, so that an unbind cannot free them under a
 * sender. Taken before the core lock, never inside it. */
extern "C" void netdevLock(void);
extern "C" void netdevUnlock(void);
struct NetdevLocked {
    NetdevLocked() { netdevLock(); }
    ~NetdevLocked() { netdevUnlock(); }
    NetdevLocked(const NetdevLocked &) = delete;
    NetdevLocked &operator=(const NetdevLocked &) = delete;
};

/* A host frame's first look, the same in both uplinks: ARP, neighbour
 * solicitations, DHCP and DHCPv6 information requests are answered by the
 * responders, router solicitations dropped on a context without IPv6, and
 * what is not IPv4 or IPv6, or whose IP length does not fit in the frame,
 * dropped. True, with the IP packet (without the frame's padding), when
 * one is left for the uplink. */
struct NetdevUplinkPacket {
    const uint8_t *pkt;
    uint32_t len;
    bool ipv6;
    bool routerSolicitation;
};
bool netdevUplinkPacket(drvEther_t *ether, const uint8_t *frame, uint32_t size, netif_ps_t *ps,
                        NetdevUplinkPacket *out);

extern "C" {
/* NAT mode (netdev_lan.cpp), called with the device lock held. */
void netdevLanNetUp(uint8_t sim, uint8_t cid);
void netdevLanNetDown(uint8_t sim, uint8_t cid);
void netdevLanDisconnect(void);
bool netdevLanSessionActive(void);
struct netif *netdevLanNetif(void);
}

#endif

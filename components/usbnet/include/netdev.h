/* The USB network device: the USB Ethernet device (ECM or RNDIS) joined to
 * one packet-data context. In pass-through the host gets the context's own
 * IPv4 address from the local DHCP responder, its frames lose their
 * Ethernet header and go straight to the context's packet-data interface,
 * and the context's downlink is wrapped into frames for the host. */
#ifndef NETDEV_H
#define NETDEV_H

#include <stdbool.h>
#include <stdint.h>

#include "drv_ether.h"
#include "lwip/netif.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* At "net" start-up: a connect event that came before "net" existed. */
void netdevCheckEthConEvt(void);
/* The host has the USB network function running. */
bool netdevIsConnected(void);
/* Lends the interface the USB network control selected to the host. */
void netdevNetUp(void);
/* Takes the host off (sim, cid) when that context is the one lent. */
void netdevNetDown(uint8_t sim, uint8_t cid);
/* The host went away: the session ends. */
void netdevDisconnect(void);
/* The device bound now, or NULL. */
drvEther_t *netdevEther(void);
/* The interface of the pass-through session, or NULL. */
struct netif *netdevSessionNetif(void);

OSI_EXTERN_C_END

#endif

/* Local answers to the USB host's address and neighbour traffic: in
 * pass-through nothing on the module owns an address on the host's
 * Ethernet segment, so DHCPv4, ARP, IPv6 neighbour solicitations and DHCPv6
 * information requests are answered here from the context's data, and
 * router advertisements from the network are rewritten on their way to the
 * host. Frames are whole Ethernet frames; replies are built in transmit
 * requests of the device. */
#ifndef NETDEV_RESPONDERS_H
#define NETDEV_RESPONDERS_H

#include <stdbool.h>
#include <stdint.h>

#include "drv_ether.h"
#include "lwip/netif.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* The resolver given when a context has none (a configuration value). */
#define NETDEV_DEFAULT_DNS_V4 "8.8.8.8"

bool isDhcpPackage(const uint8_t *frame, uint32_t size);
void dhcps_reply(drvEther_t *ether, const uint8_t *frame, uint32_t size, struct netif *netif);
bool isARPPackage(const uint8_t *frame, uint32_t size);
void ARP_reply(drvEther_t *ether, const uint8_t *frame, uint32_t size, struct netif *netif);
bool isNeighborSolicitationPackage(const uint8_t *frame, uint32_t size);
void neighborAdvertisement_reply(drvEther_t *ether, const uint8_t *frame, uint32_t size, struct netif *netif);
/* `packet` is an IP packet (no Ethernet header) of `size` bytes. */
bool ND6_isDhcp6infoReqPackage(const uint8_t *packet, uint32_t size);
void ND6_Dhcp6_Info_req_reply(drvEther_t *ether, const uint8_t *frame, uint32_t size, struct netif *netif);
bool ND6_isRSPackage(const uint8_t *packet, uint32_t size);
bool ND6_isRAPackage(const uint8_t *packet, uint32_t size);
/* Rewrites a router advertisement in place (the O flag set). */
void ND6_RA_reply(uint8_t *packet, uint32_t size);
/* A DHCP DISCOVER was answered and no REQUEST came yet (a restart of the
 * module forgets it). */
void netdevDhcpReset(void);

OSI_EXTERN_C_END

#endif

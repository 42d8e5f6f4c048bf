/* What the resolver shares with the interfaces and the lookup calls. */
#ifndef NET_DNS_INTERNAL_H
#define NET_DNS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "lwip/ip_addr.h"
#include "netif_ps.h"

/* Reads a context definition's DNS records into the interface's servers by
 * family and gives the context's announced primary and secondary. Records
 * of 21 bytes (IPv4 in 0..3, IPv6 in 4..19) or, when shorter, IPv4
 * addresses of four bytes each. */
void dnsServersFromContext(netif_ps_t *ps, const uint8_t *dns, size_t size, ip_addr_t announced[2]);

/* Sets the address count of a lookup request (`callback_arg` of the
 * resolver) when it is one. */
void dnsApiMsgSetCount(void *callback_arg, int count);

#endif

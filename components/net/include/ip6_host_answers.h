/* What a relayed host's IPv6 needs from the module's side of its link (a
 * dialled-in PPP host, the USB host): its DHCPv6 information request
 * answered locally with the context's DNS servers, and router
 * advertisements from the network rewritten so that it asks for them.
 * Packets are IPv6 packets from their fixed header on; every field is read
 * within `len`. */
#ifndef IP6_HOST_ANSWERS_H
#define IP6_HOST_ANSWERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A DHCPv6 information request (UDP 546 to 547, message type 11) whose
 * IPv6 and UDP lengths fit in the `len` bytes received. */
bool ip6_is_dhcp6_info_request(const uint8_t *pkt, size_t len);

/* The reply to an information request, as an IPv6 packet into `out`: from
 * fe80::5 to the request's source, its transaction id and client
 * identifier, the server identifier (the fixed DUID 00 02 00 00 07 DB 74
 * 4F D2 CB) and the DNS servers option with the two addresses `dns`
 * (zeros where there is none). Its length, or 0 when `req` is no request,
 * carries no client identifier (or one over 128 bytes) or `cap` is too
 * small. */
size_t ip6_dhcp6_info_reply(const uint8_t *req, size_t len, const uint8_t dns[2][16], uint8_t *out, size_t cap);

/* A router advertisement (ICMPv6 type 134) with its fixed part whole. */
bool ip6_is_router_advertisement(const uint8_t *pkt, size_t len);

/* Forces an advertisement's flags to "other configuration" only (0x40),
 * so that the host asks DHCPv6 for its DNS servers, and recomputes the
 * checksum. An advertisement whose flags are already so, whose length
 * field claims more than was received or less than its fixed part, or
 * what is not an advertisement, is left as it came. */
void ip6_rewrite_router_advertisement(uint8_t *pkt, size_t len);

#ifdef __cplusplus
}
#endif
#endif

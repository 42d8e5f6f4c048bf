/* The Internet checksum: the one's-complement sum of 16-bit words in network
 * order (an odd last byte is padded with zero), and the pseudo headers of
 * IPv4 and IPv6 that transport checksums cover. One copy for every part
 * that builds or checks packets by hand. */
#ifndef INET_CHECKSUM_H
#define INET_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds `len` bytes at `data` to the running sum `acc` (not yet folded). */
uint32_t inet_sum(const uint8_t *data, size_t len, uint32_t acc);

/* The checksum of a running sum: folded to 16 bits and complemented. A
 * range that holds a correct checksum gives 0. */
uint16_t inet_fold(uint32_t acc);

/* The running sums of the pseudo headers (addresses, protocol or next
 * header, and the upper-layer length). */
uint32_t inet_pseudo4(const uint8_t src[4], const uint8_t dst[4], uint8_t proto, uint32_t len);
uint32_t inet_pseudo6(const uint8_t src[16], const uint8_t dst[16], uint8_t next, uint32_t len);

/* The upper-layer checksum of an IPv6 packet's message: `ip6` is its
 * header (for the addresses), `msg` the message of `len` bytes, whose
 * checksum field reads 0. */
uint16_t inet_checksum6(const uint8_t *ip6, const uint8_t *msg, uint32_t len, uint8_t next);

#ifdef __cplusplus
}
#endif
#endif

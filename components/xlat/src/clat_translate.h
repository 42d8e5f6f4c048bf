/* The stateless IPv4/IPv6 translation of the CLAT on plain byte buffers:
 * no configuration file, no interfaces, so that every rule can be tested
 * on its own. */
#ifndef CLAT_TRANSLATE_H
#define CLAT_TRANSLATE_H

#include <stddef.h>
#include <stdint.h>

#include "inet_checksum.h"

namespace clat {

struct Params {
    uint8_t srcPrefix[16]; /* the module side: its first 12 bytes + the IPv4 address */
    uint8_t dstPrefix[16]; /* the NAT64 prefix */
    int dstPrefixLen;      /* 32, 40, 48, 56, 64 or 96 (RFC 6052) */
    uint8_t gateway6[16];  /* the source of the ICMPv6 errors the CLAT sends */
    uint8_t gateway4[4];   /* the source of the ICMPv4 errors the CLAT sends */
    int mtu;               /* of the IPv6 path */
    bool icmpv6Errors;     /* send ICMPv6 errors to the network */
};

/* Where translated packets go: true when the whole packet was written. */
struct Sink {
    bool (*toNetwork)(void *ctx, const uint8_t *pkt, size_t len); /* IPv6 to the bearer */
    bool (*toIpv4Side)(void *ctx, const uint8_t *pkt, size_t len); /* ICMPv4 errors back */
    void *ctx;
};

enum class Up {
    NotMine,    /* not for translation: the caller keeps the packet */
    Sent,       /* translated and written */
    Dropped,    /* for translation but untranslatable, or refused with an error back */
    WriteFailed /* translated; a write failed */
};

/* Uplink: one IPv4 packet. */
Up fourToSix(const Params &p, const uint8_t *pkt, size_t len, const Sink &sink);

enum class Down {
    NotMine,    /* not from the NAT64 prefix to this side: the IPv6 stack takes it */
    Translated, /* `out` holds the IPv4 packet */
    Dropped     /* for this side but not deliverable (an error may have gone back) */
};

constexpr size_t kMinOutBuffer = 1600;

/* Downlink: one IPv6 packet. `out` (at least max(len, kMinOutBuffer)
 * bytes) receives the IPv4 packet, its length in `outLen`. */
Down sixToFour(const Params &p, const uint8_t *pkt, size_t len, uint8_t *out, size_t *outLen, const Sink &sink);

/* Checksums, in the translator's argument order: the stack's Internet
 * checksum (inet_checksum.h). */
inline uint32_t sum16(const uint8_t *data, size_t len, uint32_t acc = 0) { return inet_sum(data, len, acc); }
inline uint16_t fold(uint32_t acc) { return inet_fold(acc); }
inline uint32_t pseudo6(const uint8_t src[16], const uint8_t dst[16], uint32_t len, uint8_t next)
{
    return inet_pseudo6(src, dst, next, len);
}

/* The peer's IPv6 address for its IPv4 one under the NAT64 prefix (RFC
 * 6052 layout for the prefix length), and back: false when `a` is not
 * under the prefix. */
void peerToIpv6(const Params &p, uint8_t out[16], const uint8_t v4[4]);
bool peerToIpv4(const Params &p, const uint8_t a[16], uint8_t out[4]);

/* Is an IPv4 destination one the translation serves (a public address)? */
bool publicIpv4(const uint8_t a[4]);

} // namespace clat

#endif

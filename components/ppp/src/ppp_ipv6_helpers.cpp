/* IPv6 needs of the dialled-in host that the link answers or adjusts. */
#include <string.h>

#include "ppp_session.h"

namespace {

constexpr size_t kIp6Header = 40;
constexpr size_t kRaMinimum = kIp6Header + 16; /* ICMPv6 header, hop limit, flags, lifetime, timers */
constexpr uint8_t kNextIcmp6 = 58;
constexpr uint8_t kRouterAdvertisement = 134;
constexpr size_t kFlagsAt = 45, kChecksumAt = 42;
constexpr uint8_t kOtherConfigOnly = 0x40;

uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        acc += uint32_t(p[n - 1] << 8);
    return acc;
}

/* ICMPv6 checksum over the pseudo-header (addresses, length, next header)
 * and the message, whose checksum field reads 0. */
uint16_t icmp6Checksum(const uint8_t *pkt, size_t msgLen)
{
    uint32_t acc = sum16(pkt + 8, 32, 0);
    acc += uint32_t(msgLen >> 16) + uint32_t(msgLen & 0xFFFF) + kNextIcmp6;
    acc = sum16(pkt + kIp6Header, msgLen, acc);
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc & 0xFFFF);
}

} // namespace

extern "C" {

bool ppp_is_ra_packet(const uint8_t *pkt, size_t len)
{
    return pkt != nullptr && len >= kRaMinimum && (pkt[0] >> 4) == 6 && pkt[6] == kNextIcmp6 &&
           pkt[kIp6Header] == kRouterAdvertisement;
}

void ppp_ra_adjust(uint8_t *pkt, size_t len)
{
    if (!ppp_is_ra_packet(pkt, len) || pkt[kFlagsAt] == kOtherConfigOnly)
        return;
    /* The message is what the header says, never more than was received. */
    const size_t payload = size_t(pkt[4] << 8 | pkt[5]);
    if (payload < kRaMinimum - kIp6Header || payload > len - kIp6Header)
        return;
    pkt[kFlagsAt] = kOtherConfigOnly;
    pkt[kChecksumAt] = 0;
    pkt[kChecksumAt + 1] = 0;
    const uint16_t c = icmp6Checksum(pkt, payload);
    pkt[kChecksumAt] = uint8_t(c >> 8);
    pkt[kChecksumAt + 1] = uint8_t(c);
}

} // extern "C"

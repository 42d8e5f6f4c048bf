/* A router advertisement as the network sends it to a context: from fe80::1
 * to all nodes, with one 64-bit autonomous prefix (the IPv6 packet, no
 * link header). Shared by the neighbour-discovery and data-call tests. */
#ifndef RA_PACKET_H
#define RA_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace ratest {

inline uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    return acc;
}

inline std::vector<uint8_t> routerAdvertisement(const uint8_t prefix[8])
{
    std::vector<uint8_t> icmp = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t option[32] = {3, 4, 64, 0xC0, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,
                                prefix[0], prefix[1], prefix[2], prefix[3], prefix[4], prefix[5], prefix[6], prefix[7]};
    icmp.insert(icmp.end(), option, option + sizeof option);
    std::vector<uint8_t> p(40 + icmp.size());
    p[0] = 0x60;
    p[4] = uint8_t(icmp.size() >> 8);
    p[5] = uint8_t(icmp.size());
    p[6] = 58;
    p[7] = 255;
    p[8] = 0xFE;
    p[9] = 0x80;
    p[23] = 1;
    p[24] = 0xFF;
    p[25] = 0x02;
    p[39] = 1;
    std::copy(icmp.begin(), icmp.end(), p.begin() + 40);
    uint32_t acc = sum16(&p[8], 32, 0) + uint32_t(icmp.size()) + 58;
    acc = sum16(&p[40], icmp.size(), acc);
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    const uint16_t sum = uint16_t(~acc);
    p[42] = uint8_t(sum >> 8);
    p[43] = uint8_t(sum);
    return p;
}

} // namespace ratest

#endif

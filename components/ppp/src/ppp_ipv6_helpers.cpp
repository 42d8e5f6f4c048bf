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

/* An upper-layer checksum over the pseudo-header (addresses, length, next
 * header) and the message, whose checksum field reads 0. */
uint16_t ip6Checksum(const uint8_t *pkt, size_t msgLen, uint8_t nextHeader)
{
    uint32_t acc = sum16(pkt + 8, 32, 0);
    acc += uint32_t(msgLen >> 16) + uint32_t(msgLen & 0xFFFF) + nextHeader;
    acc = sum16(pkt + kIp6Header, msgLen, acc);
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc & 0xFFFF);
}

/* DHCPv6 on the link: the host asks for its settings (an information
 * request) because router advertisements reach it with the other-settings
 * flag. */
constexpr uint8_t kNextUdp = 17;
constexpr size_t kUdpHeader = 8, kDhcpAt = kIp6Header + kUdpHeader, kDhcpHeader = 4;
constexpr uint16_t kClientPort = 546, kServerPort = 547;
constexpr uint8_t kInformationRequest = 11, kReply = 7;
constexpr uint16_t kOptClientId = 1, kOptServerId = 2, kOptDnsServers = 23;
constexpr size_t kMaxClientId = 130; /* a DUID is at most 128 bytes, plus its type */

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

void put16(uint8_t *p, size_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/* The request's UDP length when the packet holds it whole, else 0. */
size_t dhcpUdpLength(const uint8_t *pkt, size_t len)
{
    if (len < kDhcpAt + kDhcpHeader)
        return 0;
    const size_t payload = get16(pkt + 4), udp = get16(pkt + kIp6Header + 4);
    if (payload > len - kIp6Header || udp < kUdpHeader + kDhcpHeader || udp > payload)
        return 0;
    return udp;
}

/* The client identifier option of the request (code and length included),
 * or {nullptr, 0}. */
struct Option {
    const uint8_t *at;
    size_t size;
};

Option findOption(const uint8_t *pkt, size_t udp, uint16_t code)
{
    size_t at = kDhcpAt + kDhcpHeader;
    const size_t end = kIp6Header + udp;
    while (at + 4 <= end) {
        const size_t size = 4 + get16(pkt + at + 2);
        if (at + size > end)
            break;
        if (get16(pkt + at) == code)
            return {pkt + at, size};
        at += size;
    }
    return {nullptr, 0};
}

} // namespace

extern "C" {

bool ppp_is_dhcp6_info_request(const uint8_t *pkt, size_t len)
{
    return pkt != nullptr && (pkt[0] >> 4) == 6 && dhcpUdpLength(pkt, len) != 0 && pkt[6] == kNextUdp &&
           get16(pkt + kIp6Header) == kClientPort && get16(pkt + kIp6Header + 2) == kServerPort &&
           pkt[kDhcpAt] == kInformationRequest;
}

size_t ppp_dhcp6_info_reply(const uint8_t *req, size_t len, const uint8_t server_addr[16],
                            const uint8_t (*dns)[16], unsigned dns_count, uint8_t *out, size_t cap)
{
    if (!ppp_is_dhcp6_info_request(req, len) || server_addr == nullptr || out == nullptr || dns_count > 2)
        return 0;
    const size_t udp = dhcpUdpLength(req, len);
    Option client = findOption(req, udp, kOptClientId);
    if (client.size > kMaxClientId)
        client = {nullptr, 0};
    /* Server identifier: a link-layer DUID (type 3, hardware type 1) made of
     * the last 6 bytes of our link-local address. */
    constexpr size_t kServerIdSize = 4 + 2 + 2 + 6;
    const size_t dnsSize = dns_count > 0 ? 4 + 16 * size_t(dns_count) : 0;
    const size_t message = kDhcpHeader + kServerIdSize + client.size + dnsSize;
    const size_t total = kDhcpAt + message;
    if (cap < total)
        return 0;
    memset(out, 0, total);
    out[0] = 0x60;
    put16(out + 4, kUdpHeader + message);
    out[6] = kNextUdp;
    out[7] = 255;
    memcpy(out + 8, server_addr, 16);
    memcpy(out + 24, req + 8, 16); /* to the asking host */
    uint8_t *u = out + kIp6Header;
    put16(u, kServerPort);
    put16(u + 2, kClientPort);
    put16(u + 4, kUdpHeader + message);
    uint8_t *d = out + kDhcpAt;
    d[0] = kReply;
    memcpy(d + 1, req + kDhcpAt + 1, 3); /* the transaction id */
    uint8_t *o = d + kDhcpHeader;
    put16(o, kOptServerId);
    put16(o + 2, kServerIdSize - 4);
    put16(o + 4, 3);
    put16(o + 6, 1);
    memcpy(o + 8, server_addr + 10, 6);
    o += kServerIdSize;
    if (client.at != nullptr) {
        memcpy(o, client.at, client.size);
        o += client.size;
    }
    if (dns_count > 0) {
        put16(o, kOptDnsServers);
        put16(o + 2, 16 * dns_count);
        for (unsigned i = 0; i < dns_count; i++)
            memcpy(o + 4 + 16 * i, dns[i], 16);
    }
    const uint16_t c = ip6Checksum(out, kUdpHeader + message, kNextUdp);
    put16(u + 6, c == 0 ? 0xFFFF : c); /* 0 means "no checksum", which IPv6 forbids */
    return total;
}

bool ppp_is_ra_packet(const uint8_t *pkt, size_t len)
{
    return pkt != nullptr && len >= kRaMinimum && (pkt[0] >> 4) == 6 && pkt[6] == kNextIcmp6 &&
           pkt[kIp6Header] == kRouterAdvertisement;
}

bool ppp_ra_prefix(const uint8_t *pkt, size_t len, uint8_t prefix[16], uint8_t *prefix_len)
{
    if (!ppp_is_ra_packet(pkt, len) || prefix == nullptr || prefix_len == nullptr)
        return false;
    const size_t payload = size_t(pkt[4] << 8 | pkt[5]);
    if (payload > len - kIp6Header)
        return false;
    constexpr uint8_t kPrefixInformation = 3;
    constexpr size_t kPrefixOptionSize = 32;
    const size_t end = kIp6Header + payload;
    for (size_t at = kRaMinimum; at + 2 <= end;) {
        const size_t size = size_t(pkt[at + 1]) * 8;
        if (size == 0 || at + size > end)
            return false; /* a malformed option ends the walk */
        if (pkt[at] == kPrefixInformation && size >= kPrefixOptionSize && pkt[at + 2] <= 128) {
            *prefix_len = pkt[at + 2];
            memcpy(prefix, pkt + at + 16, 16);
            return true;
        }
        at += size;
    }
    return false;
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
    const uint16_t c = ip6Checksum(pkt, payload, kNextIcmp6);
    pkt[kChecksumAt] = uint8_t(c >> 8);
    pkt[kChecksumAt + 1] = uint8_t(c);
}

} // extern "C"

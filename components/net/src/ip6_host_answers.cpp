/* IPv6 answers for a relayed host (see ip6_host_answers.h). */
#include "ip6_host_answers.h"

#include <string.h>

#include "inet_checksum.h"

namespace {

constexpr size_t kIp6Header = 40;
constexpr size_t kRaMinimum = kIp6Header + 16; /* ICMPv6 header, hop limit, flags, lifetime, timers */
constexpr uint8_t kNextIcmp6 = 58, kNextUdp = 17;
constexpr uint8_t kRouterAdvertisement = 134;
constexpr size_t kFlagsAt = 45, kRaChecksumAt = 42;
constexpr uint8_t kOtherConfigOnly = 0x40;

constexpr size_t kUdpHeader = 8, kDhcpAt = kIp6Header + kUdpHeader, kDhcpHeader = 4;
constexpr uint16_t kClientPort = 546, kServerPort = 547;
constexpr uint8_t kInformationRequest = 11, kReply = 7;
constexpr uint16_t kOptClientId = 1, kOptServerId = 2, kOptDnsServers = 23;
constexpr size_t kMaxClientId = 128; /* the option with its head */
constexpr uint8_t kServerDuid[10] = {0x00, 0x02, 0x00, 0x00, 0x07, 0xDB, 0x74, 0x4F, 0xD2, 0xCB};
constexpr uint8_t kServerAddress[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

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

struct Option {
    const uint8_t *at; /* code and length included */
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

bool ip6_is_dhcp6_info_request(const uint8_t *pkt, size_t len)
{
    return pkt != nullptr && (pkt[0] >> 4) == 6 && dhcpUdpLength(pkt, len) != 0 && pkt[6] == kNextUdp &&
           get16(pkt + kIp6Header) == kClientPort && get16(pkt + kIp6Header + 2) == kServerPort &&
           pkt[kDhcpAt] == kInformationRequest;
}

size_t ip6_dhcp6_info_reply(const uint8_t *req, size_t len, const uint8_t dns[2][16], uint8_t *out, size_t cap)
{
    if (!ip6_is_dhcp6_info_request(req, len) || dns == nullptr || out == nullptr)
        return 0;
    const Option client = findOption(req, dhcpUdpLength(req, len), kOptClientId);
    if (client.at == nullptr || client.size > kMaxClientId)
        return 0;
    constexpr size_t kServerIdSize = 4 + sizeof kServerDuid, kDnsSize = 4 + 2 * 16;
    const size_t message = kDhcpHeader + client.size + kServerIdSize + kDnsSize;
    const size_t total = kDhcpAt + message;
    if (cap < total)
        return 0;
    memset(out, 0, total);
    out[0] = 0x60;
    put16(out + 4, kUdpHeader + message);
    out[6] = kNextUdp;
    out[7] = 255;
    memcpy(out + 8, kServerAddress, 16);
    memcpy(out + 24, req + 8, 16); /* to the asking host */
    uint8_t *u = out + kIp6Header;
    put16(u, kServerPort);
    put16(u + 2, kClientPort);
    put16(u + 4, kUdpHeader + message);
    uint8_t *d = out + kDhcpAt;
    d[0] = kReply;
    memcpy(d + 1, req + kDhcpAt + 1, 3); /* the transaction id */
    uint8_t *o = d + kDhcpHeader;
    memcpy(o, client.at, client.size);
    o += client.size;
    put16(o, kOptServerId);
    put16(o + 2, sizeof kServerDuid);
    memcpy(o + 4, kServerDuid, sizeof kServerDuid);
    o += kServerIdSize;
    put16(o, kOptDnsServers);
    put16(o + 2, 2 * 16);
    memcpy(o + 4, dns[0], 16);
    memcpy(o + 20, dns[1], 16);
    const uint16_t c = inet_checksum6(out, u, uint32_t(kUdpHeader + message), kNextUdp);
    put16(u + 6, c == 0 ? 0xFFFF : c); /* 0 means "no checksum", which IPv6 forbids */
    return total;
}

bool ip6_is_router_advertisement(const uint8_t *pkt, size_t len)
{
    return pkt != nullptr && len >= kRaMinimum && (pkt[0] >> 4) == 6 && pkt[6] == kNextIcmp6 &&
           pkt[kIp6Header] == kRouterAdvertisement;
}

void ip6_rewrite_router_advertisement(uint8_t *pkt, size_t len)
{
    if (!ip6_is_router_advertisement(pkt, len) || pkt[kFlagsAt] == kOtherConfigOnly)
        return;
    /* The message is what the header says, never more than was received. */
    const size_t payload = get16(pkt + 4);
    if (payload < kRaMinimum - kIp6Header || payload > len - kIp6Header)
        return;
    pkt[kFlagsAt] = kOtherConfigOnly;
    put16(pkt + kRaChecksumAt, 0);
    put16(pkt + kRaChecksumAt, inet_checksum6(pkt, pkt + kIp6Header, uint32_t(payload), kNextIcmp6));
}

} // extern "C"

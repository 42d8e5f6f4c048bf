/* The DHCPv6 information request of a dialled-in host, answered on the
 * link: only a well-formed request of the right ports, message type and
 * protocol is taken, and the reply carries the request's transaction and
 * client identifier, the DNS servers and a checksum the host accepts. */
#include <gtest/gtest.h>

#include <vector>

#include "ppp_session.h"

namespace {

// Both addresses are link-local but differ in all eight bytes of the interface identifier, so a
// reply that mixes up source and destination fails the address checks.
const uint8_t kHost[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t kServer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const uint8_t kDns[2][16] = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53},
                             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x53}};
// The whole option with its header: code 1, length 10, then the ten identifier bytes. option()
// also returns the header, so the two compare directly.
const std::vector<uint8_t> kClientId = {0, 1, 0, 10, 0, 3, 0, 1, 2, 0, 0, 0xaa, 0xbb, 0xcc};

/* Host to All_DHCP_Relay_Agents_and_Servers: message type, transaction
 * 0x123456, the client identifier and an option request for DNS. */
std::vector<uint8_t> request(uint8_t type = 11, uint8_t next = 17, uint16_t from = 546, uint16_t to = 547)
{
    std::vector<uint8_t> dhcp = {type, 0x12, 0x34, 0x56};
    dhcp.insert(dhcp.end(), kClientId.begin(), kClientId.end());
    dhcp.insert(dhcp.end(), {0, 6, 0, 2, 0, 23});
    // The DHCPv6 part is 4 + 14 + 6 = 24 bytes, which makes the UDP length 32 and the whole packet
    // 72.
    const size_t udp = 8 + dhcp.size();
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[4] = uint8_t(udp >> 8), p[5] = uint8_t(udp);
    p[6] = next;
    p[7] = 1;
    std::copy(kHost, kHost + 16, p.begin() + 8);
    // Bytes 24 to 39 hold the destination ff02::1:2; the bytes not set here stay zero from the
    // vector's constructor.
    p[24] = 0xff, p[25] = 0x02, p[37] = 1, p[39] = 2;
    p.insert(p.end(), {uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to), uint8_t(udp >> 8),
                       uint8_t(udp), 0, 0});
    p.insert(p.end(), dhcp.begin(), dhcp.end());
    return p;
}

/* The UDP checksum as the host checks it: 0xFFFF when it holds. */
uint16_t verify(const std::vector<uint8_t> &p)
{
    // Sums the pseudo-header (addresses, UDP length, protocol 17) and the datagram with its
    // checksum field included. A correct checksum is the complement of the rest, so the folded
    // total is 0xFFFF.
    uint32_t acc = 0;
    for (size_t i = 8; i < 40; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    const size_t len = size_t(p[44] << 8 | p[45]);
    acc += uint32_t(len) + 17;
    for (size_t i = 40; i < 40 + len; i += 2)
        acc += uint32_t(p[i] << 8 | (i + 1 < 40 + len ? p[i + 1] : 0));
    // Carries go back into the low 16 bits until none is left: 0x2FFFD becomes 0xFFFD + 2 =
    // 0xFFFF.
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(acc);
}

/* The options of a reply by code. */
std::vector<uint8_t> option(const std::vector<uint8_t> &p, uint16_t code)
{
    // Options start at 52, after 40 bytes of IPv6 header, 8 of UDP and 4 of DHCPv6 type and
    // transaction. Each step skips a 4-byte option header plus the length it gives; a code that is
    // not found yields an empty vector.
    for (size_t at = 52; at + 4 <= p.size();) {
        const size_t size = 4 + size_t(p[at + 2] << 8 | p[at + 3]);
        if (size_t(p[at] << 8 | p[at + 1]) == code)
            return std::vector<uint8_t>(p.begin() + long(at), p.begin() + long(at + size));
        at += size;
    }
    return {};
}

} // namespace

TEST(PppDhcp6, InformationRequestGetsTheDnsServers)
{
    const std::vector<uint8_t> req = request();
    ASSERT_TRUE(ppp_is_dhcp6_info_request(req.data(), req.size()));
    std::vector<uint8_t> out(256, 0xEE);
    const size_t n = ppp_dhcp6_info_reply(req.data(), req.size(), kServer, kDns, 2, out.data(), out.size());
    ASSERT_GT(n, 52u);
    out.resize(n);
    EXPECT_EQ(out[0] >> 4, 6);
    EXPECT_EQ(size_t(out[4] << 8 | out[5]), n - 40) << "payload length";
    EXPECT_EQ(out[6], 17);
    EXPECT_TRUE(std::equal(kServer, kServer + 16, out.begin() + 8)) << "from our link-local address";
    EXPECT_TRUE(std::equal(kHost, kHost + 16, out.begin() + 24)) << "to the asking host";
    EXPECT_EQ(size_t(out[40] << 8 | out[41]), 547u);
    EXPECT_EQ(size_t(out[42] << 8 | out[43]), 546u);
    EXPECT_EQ(size_t(out[44] << 8 | out[45]), n - 40) << "UDP length";
    EXPECT_EQ(verify(out), 0xFFFF) << "the host accepts the checksum";
    EXPECT_EQ(out[48], 7) << "a Reply";
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 49, out.begin() + 52), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(option(out, 1), kClientId) << "the client's identifier comes back";
    const std::vector<uint8_t> server = option(out, 2);
    ASSERT_EQ(server.size(), 14u);
    EXPECT_EQ(server[5], 3) << "a link-layer DUID";
    const std::vector<uint8_t> dns = option(out, 23);
    ASSERT_EQ(dns.size(), 4u + 32u);
    EXPECT_TRUE(std::equal(kDns[0], kDns[0] + 16, dns.begin() + 4));
    EXPECT_TRUE(std::equal(kDns[1], kDns[1] + 16, dns.begin() + 20));

    /* Without IPv6 DNS servers the reply still answers, without the option. */
    const size_t bare = ppp_dhcp6_info_reply(req.data(), req.size(), kServer, kDns, 0, out.data(), 256);
    out.resize(bare);
    EXPECT_GT(bare, 0u);
    EXPECT_TRUE(option(out, 23).empty());
    EXPECT_EQ(verify(out), 0xFFFF);
}

TEST(PppDhcp6, OnlyWellFormedInformationRequestsAreTaken)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        // Passed instead of pkt.size(), so a case can claim fewer bytes than it holds: 50 ends
        // inside the DHCPv6 header, which runs to 52, and 71 contradicts the UDP length of 32,
        // which needs 72.
        size_t len;
    };
    const std::vector<uint8_t> good = request();
    const Case cases[] = {
        {"a solicit", request(1), good.size()},
        {"not UDP (the next header counts)", request(11, 6), good.size()},
        {"an extension header first", request(11, 0), good.size()},
        {"from the server port", request(11, 17, 547, 546), good.size()},
        {"cut short of the DHCPv6 header", good, 50},
        {"shorter than its UDP length", good, good.size() - 1},
        {"IPv4", std::vector<uint8_t>(good.size(), 0x45), good.size()},
    };
    std::vector<uint8_t> out(256);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ppp_is_dhcp6_info_request(c.pkt.data(), c.len));
        // The reply function is called directly on the rejected packets, so it has to refuse by
        // itself and not rely on the caller's check.
        EXPECT_EQ(ppp_dhcp6_info_reply(c.pkt.data(), c.len, kServer, kDns, 2, out.data(), out.size()), 0u);
    }
    EXPECT_FALSE(ppp_is_dhcp6_info_request(nullptr, 100));
    /* A buffer too small for the reply is never overrun. */
    std::vector<uint8_t> small(60, 0xEE);
    // The reply needs at least 52 + 14 + 14 + 36 = 116 bytes. The vector has one byte more than
    // the stated capacity, and that last byte shows a write past it.
    EXPECT_EQ(ppp_dhcp6_info_reply(good.data(), good.size(), kServer, kDns, 2, small.data(), 59), 0u);
    EXPECT_EQ(small[59], 0xEE);
}

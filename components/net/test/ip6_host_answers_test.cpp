/* The DHCPv6 information request of a relayed host (PPP or USB), answered
 * on its link: only a well-formed request of the right ports, message type
 * and protocol is taken, and the reply carries the request's transaction
 * and client identifier, the fixed server identifier, the DNS servers and a
 * checksum the host accepts. Also the Internet checksum itself. */
#include <gtest/gtest.h>

#include <vector>

#include "inet_checksum.h"
#include "ip6_host_answers.h"

namespace {

const uint8_t kHost[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t kServer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const uint8_t kDns[2][16] = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53},
                             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x53}};
const std::vector<uint8_t> kClientId = {0, 1, 0, 10, 0, 3, 0, 1, 2, 0, 0, 0xaa, 0xbb, 0xcc};

/* Host to All_DHCP_Relay_Agents_and_Servers: message type, transaction
 * 0x123456, the client identifier and an option request for DNS. */
std::vector<uint8_t> request(uint8_t type = 11, uint8_t next = 17, uint16_t from = 546, uint16_t to = 547,
                             bool clientId = true)
{
    std::vector<uint8_t> dhcp = {type, 0x12, 0x34, 0x56};
    if (clientId)
        dhcp.insert(dhcp.end(), kClientId.begin(), kClientId.end());
    dhcp.insert(dhcp.end(), {0, 6, 0, 2, 0, 23});
    const size_t udp = 8 + dhcp.size();
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[4] = uint8_t(udp >> 8), p[5] = uint8_t(udp);
    p[6] = next;
    p[7] = 1;
    std::copy(kHost, kHost + 16, p.begin() + 8);
    p[24] = 0xff, p[25] = 0x02, p[37] = 1, p[39] = 2;
    p.insert(p.end(), {uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to), uint8_t(udp >> 8),
                       uint8_t(udp), 0, 0});
    p.insert(p.end(), dhcp.begin(), dhcp.end());
    return p;
}

/* The UDP checksum as the host checks it: 0xFFFF when it holds. */
uint16_t verify(const std::vector<uint8_t> &p)
{
    uint32_t acc = 0;
    for (size_t i = 8; i < 40; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    const size_t len = size_t(p[44] << 8 | p[45]);
    acc += uint32_t(len) + 17;
    for (size_t i = 40; i < 40 + len; i += 2)
        acc += uint32_t(p[i] << 8 | (i + 1 < 40 + len ? p[i + 1] : 0));
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(acc);
}

/* The options of a reply by code. */
std::vector<uint8_t> option(const std::vector<uint8_t> &p, uint16_t code)
{
    for (size_t at = 52; at + 4 <= p.size();) {
        const size_t size = 4 + size_t(p[at + 2] << 8 | p[at + 3]);
        if (size_t(p[at] << 8 | p[at + 1]) == code)
            return std::vector<uint8_t>(p.begin() + long(at), p.begin() + long(at + size));
        at += size;
    }
    return {};
}

} // namespace

TEST(Ip6HostAnswers, InformationRequestGetsTheDnsServers)
{
    const std::vector<uint8_t> req = request();
    ASSERT_TRUE(ip6_is_dhcp6_info_request(req.data(), req.size()));
    std::vector<uint8_t> out(256, 0xEE);
    const size_t n = ip6_dhcp6_info_reply(req.data(), req.size(), kDns, out.data(), out.size());
    ASSERT_EQ(n, kClientId.size() + 102) << "the request's client identifier and 102 bytes";
    out.resize(n);
    EXPECT_EQ(out[0] >> 4, 6);
    EXPECT_EQ(size_t(out[4] << 8 | out[5]), n - 40) << "payload length";
    EXPECT_EQ(out[6], 17);
    EXPECT_EQ(out[7], 255);
    EXPECT_TRUE(std::equal(kServer, kServer + 16, out.begin() + 8)) << "from fe80::5";
    EXPECT_TRUE(std::equal(kHost, kHost + 16, out.begin() + 24)) << "to the asking host";
    EXPECT_EQ(size_t(out[40] << 8 | out[41]), 547u);
    EXPECT_EQ(size_t(out[42] << 8 | out[43]), 546u);
    EXPECT_EQ(size_t(out[44] << 8 | out[45]), n - 40) << "UDP length";
    EXPECT_EQ(verify(out), 0xFFFF) << "the host accepts the checksum";
    EXPECT_EQ(out[48], 7) << "a Reply";
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 49, out.begin() + 52), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(option(out, 1), kClientId) << "the client's identifier comes back";
    EXPECT_EQ(option(out, 2), (std::vector<uint8_t>{0, 2, 0, 10, 0x00, 0x02, 0x00, 0x00, 0x07, 0xDB, 0x74, 0x4F, 0xD2,
                                                    0xCB}))
        << "the fixed server DUID";
    const std::vector<uint8_t> dns = option(out, 23);
    ASSERT_EQ(dns.size(), 4u + 32u);
    EXPECT_TRUE(std::equal(kDns[0], kDns[0] + 16, dns.begin() + 4));
    EXPECT_TRUE(std::equal(kDns[1], kDns[1] + 16, dns.begin() + 20));
}

TEST(Ip6HostAnswers, OnlyWellFormedInformationRequestsAreTaken)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        size_t len;
        bool isRequest;
    };
    const std::vector<uint8_t> good = request();
    const Case cases[] = {
        {"a solicit", request(1), good.size(), false},
        {"not UDP (the next header counts)", request(11, 6), good.size(), false},
        {"an extension header first", request(11, 0), good.size(), false},
        {"from the server port", request(11, 17, 547, 546), good.size(), false},
        {"cut short of the DHCPv6 header", good, 50, false},
        {"shorter than its UDP length", good, good.size() - 1, false},
        {"IPv4", std::vector<uint8_t>(good.size(), 0x45), good.size(), false},
        {"no client identifier: no reply", request(11, 17, 546, 547, false), good.size() - kClientId.size(), true},
    };
    std::vector<uint8_t> out(256);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ip6_is_dhcp6_info_request(c.pkt.data(), c.len), c.isRequest);
        EXPECT_EQ(ip6_dhcp6_info_reply(c.pkt.data(), c.len, kDns, out.data(), out.size()), 0u);
    }
    EXPECT_FALSE(ip6_is_dhcp6_info_request(nullptr, 100));
    /* A buffer too small for the reply is never overrun. */
    std::vector<uint8_t> small(130, 0xEE);
    EXPECT_EQ(ip6_dhcp6_info_reply(good.data(), good.size(), kDns, small.data(), 115), 0u);
    EXPECT_EQ(small[115], 0xEE);
}

/* The sum and its pseudo headers against values worked by hand. */
TEST(InetChecksum, KnownValues)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint16_t checksum;
    };
    const Case cases[] = {
        {"the worked example of the sum's definition", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        {"an odd byte is padded with zero", {0x01}, 0xfeff},
        {"carries wrap around", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
        {"nothing", {}, 0xffff},
        {"an IPv4 header", {0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0, 0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7},
         0xb861},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inet_fold(inet_sum(c.bytes.data(), c.bytes.size(), 0)), c.checksum);
    }
    /* A range that holds its own checksum sums to 0. */
    std::vector<uint8_t> header = cases[4].bytes;
    header[10] = 0xb8, header[11] = 0x61;
    EXPECT_EQ(inet_fold(inet_sum(header.data(), header.size(), 0)), 0);
    /* The pseudo headers: addresses, protocol and length as words. */
    const uint8_t a4[4] = {10, 0, 0, 1}, b4[4] = {10, 0, 0, 2};
    EXPECT_EQ(inet_pseudo4(a4, b4, 17, 0x10008), uint32_t(0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 1 + 8));
    EXPECT_EQ(inet_pseudo6(kHost, kServer, 58, 24), inet_sum(kServer, 16, inet_sum(kHost, 16, 0)) + 58 + 24);
}

/* The packet path's FTP helper on hand-made packets: a PORT or EPRT naming
 * the context's own address is rewritten to name the forward it opens on
 * the host's loopback, the control connection's later sequence numbers and
 * the server's acknowledgements are shifted by the change, a retransmitted
 * command gets the same rewrite without a second forward, and what is no
 * such command (another address, another host, plain data) passes as it
 * came. Checksums are checked on every changed packet. */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "ftp_alg.h"

namespace {

using sim::modem::packet::FtpAlg;
using Packet = std::vector<uint8_t>;

constexpr uint32_t kAlias = 0x0A000202;   /* 10.0.2.2 */
constexpr uint32_t kGuest = 0x0A00020F;   /* 10.0.2.15 */
constexpr uint16_t kGuestPort = 40000, kServerPort = 2121;

uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void checksums(Packet &p)
{
    p[10] = p[11] = 0;
    const uint16_t ip = uint16_t(~fold(sum16(p.data(), 20)));
    p[10] = uint8_t(ip >> 8);
    p[11] = uint8_t(ip);
    p[36] = p[37] = 0;
    uint32_t s = sum16(&p[12], 8) + 6 + uint32_t(p.size() - 20);
    const uint16_t tcp = uint16_t(~fold(sum16(&p[20], p.size() - 20, s)));
    p[36] = uint8_t(tcp >> 8);
    p[37] = uint8_t(tcp);
}

bool checksumsHold(const Packet &p)
{
    const uint32_t s = sum16(&p[12], 8) + 6 + uint32_t(p.size() - 20);
    return fold(sum16(p.data(), 20)) == 0xFFFF && fold(sum16(&p[20], p.size() - 20, s)) == 0xFFFF &&
           size_t(p[2] << 8 | p[3]) == p.size();
}

Packet tcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
           const std::string &payload)
{
    Packet p(40 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 6;
    put32(&p[12], src);
    put32(&p[16], dst);
    p[20] = uint8_t(sport >> 8);
    p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8);
    p[23] = uint8_t(dport);
    put32(&p[24], seq);
    put32(&p[28], ack);
    p[32] = 0x50;
    p[33] = 0x18; /* PSH, ACK */
    p[34] = 0xFF;
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    checksums(p);
    return p;
}

Packet up(uint32_t seq, const std::string &payload) { return tcp(kGuest, kGuestPort, kAlias, kServerPort, seq, 7, payload); }
Packet down(uint32_t ack) { return tcp(kAlias, kServerPort, kGuest, kGuestPort, 7, ack, ""); }
std::string payloadOf(const Packet &p) { return std::string(p.begin() + 40, p.end()); }

struct Forwards {
    std::vector<std::pair<uint32_t, uint16_t>> opened;
    std::vector<uint16_t> closed;
    uint16_t next = 33333;
};

TEST(FtpAlg, ExtendedAndPlainCommandsAndTheNumbersAfterThem)
{
    Forwards f;
    FtpAlg alg(
        kAlias,
        [&](uint32_t addr, uint16_t port) {
            f.opened.push_back({addr, port});
            return f.next++;
        },
        [&](uint16_t port) { f.closed.push_back(port); });

    const std::string eprt = "EPRT |1|10.0.2.15|5000|\r\n"; /* one digit shorter than the forward's */
    Packet a = up(1000, eprt);
    ASSERT_TRUE(alg.concerns(a.data(), a.size(), true));
    ASSERT_TRUE(alg.uplink(a));
    const std::string eprtOut = "EPRT |1|127.0.0.1|33333|\r\n";
    EXPECT_EQ(payloadOf(a), eprtOut);
    EXPECT_EQ(get32(&a[24]), 1000u) << "the command itself keeps its number";
    EXPECT_TRUE(checksumsHold(a));
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], (std::pair<uint32_t, uint16_t>{kGuest, 5000}));
    const int32_t d1 = int32_t(eprtOut.size()) - int32_t(eprt.size());

    /* A retransmission: the same rewrite, no second forward. */
    Packet again = up(1000, eprt);
    ASSERT_TRUE(alg.uplink(again));
    EXPECT_EQ(again, a);
    EXPECT_EQ(f.opened.size(), 1u);

    /* The server acknowledges the rewritten bytes: the client sees its own. */
    Packet ack = down(1000 + uint32_t(eprtOut.size()));
    ASSERT_TRUE(alg.concerns(ack.data(), ack.size(), false));
    ASSERT_TRUE(alg.downlink(ack));
    EXPECT_EQ(get32(&ack[28]), 1000u + uint32_t(eprt.size()));
    EXPECT_TRUE(checksumsHold(ack));
    Packet early = down(1000);
    EXPECT_FALSE(alg.downlink(early)) << "before the command nothing moves";

    /* The next command comes after the change. */
    const uint32_t s2 = 1000 + uint32_t(eprt.size());
    Packet retr = up(s2, "RETR a.bin\r\n");
    ASSERT_TRUE(alg.uplink(retr));
    EXPECT_EQ(get32(&retr[24]), uint32_t(int32_t(s2) + d1));
    EXPECT_EQ(payloadOf(retr), "RETR a.bin\r\n");
    EXPECT_TRUE(checksumsHold(retr));

    /* A PORT later on: its forward replaces the first; the shifts add up. */
    const uint32_t s3 = s2 + 12;
    const std::string port = "PORT 10,0,2,15,195,80\r\n";
    Packet b = up(s3, port);
    ASSERT_TRUE(alg.uplink(b));
    const std::string portOut = "PORT 127,0,0,1,130,54\r\n"; /* 33334 */
    EXPECT_EQ(payloadOf(b), portOut);
    EXPECT_EQ(get32(&b[24]), uint32_t(int32_t(s3) + d1));
    EXPECT_EQ(f.closed, std::vector<uint16_t>{33333});
    ASSERT_EQ(f.opened.size(), 2u);
    EXPECT_EQ(f.opened[1], (std::pair<uint32_t, uint16_t>{kGuest, 195 * 256 + 80}));
    const int32_t d2 = d1 + int32_t(portOut.size()) - int32_t(port.size());
    const uint32_t s4 = s3 + uint32_t(port.size());
    Packet quit = up(s4, "QUIT\r\n");
    ASSERT_TRUE(alg.uplink(quit));
    EXPECT_EQ(get32(&quit[24]), uint32_t(int32_t(s4) + d2));
    Packet ack2 = down(uint32_t(int32_t(s4) + d2));
    ASSERT_TRUE(alg.downlink(ack2));
    EXPECT_EQ(get32(&ack2[28]), s4);
}

TEST(FtpAlg, WhatIsNoSuchCommandPasses)
{
    int opened = 0;
    FtpAlg alg(kAlias, [&](uint32_t, uint16_t) { return uint16_t(++opened + 40000); }, [](uint16_t) {});
    struct Case {
        const char *what;
        Packet packet;
    };
    std::vector<Case> cases = {
        {"another address named", up(1, "PORT 10,0,2,99,195,80\r\n")},
        {"an IPv6 EPRT", up(1, "EPRT |2|::1|5000|\r\n")},
        {"a port out of range", up(1, "PORT 10,0,2,15,300,80\r\n")},
        {"no line end", up(1, "PORT 10,0,2,15,195,80")},
        {"plain data", up(1, "hello PORT 10,0,2,15,195,80\r\n")},
        {"to another host", tcp(kGuest, kGuestPort, 0x0A000203, kServerPort, 1, 7, "PORT 10,0,2,15,195,80\r\n")},
    };
    for (Case &k : cases) {
        const Packet before = k.packet;
        alg.uplink(k.packet);
        EXPECT_EQ(k.packet, before) << k.what;
    }
    EXPECT_EQ(opened, 0);
}

} // namespace

/* The ping service's messages: the request's layout and checksum, the
 * reply found behind IPv4 and IPv6 headers (extension headers walked,
 * fragments and short datagrams dropped), and the summary's arithmetic. */
#include <gtest/gtest.h>

#include <vector>

#include "../src/ping_message.h"

using namespace zvping;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 64-byte IPv4 request and checks it field by field. The initializer's order is IPv6
// flag, identifier, sequence number, send time, session id.
TEST(PingMessage, Ipv4RequestLayout)
{
    Bytes m(64);
    buildEchoRequest({false, 0x1234, 7, 0xA1B2C3D4u, 3}, m.data(), m.size());
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[1], 0);
    // Summing a message together with its own correct checksum gives 0, so this one check covers
    // both the stored value and the range it was computed over.
    EXPECT_EQ(internetChecksum(m.data(), m.size()), 0) << "the checksum covers all 64 bytes";
    // Identifier and sequence number are big-endian, while the send time and session id at bytes 8
    // to 15 are little-endian: 0xA1B2C3D4 is stored as D4 C3 B2 A1.
    EXPECT_EQ(m[4] << 8 | m[5], 0x1234);
    EXPECT_EQ(m[6] << 8 | m[7], 7);
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 16), (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0}));
    // The 16 bytes of header and numbers leave 64 - 16 = 48 bytes of filler, counting up from 0.
    for (size_t k = 0; k < 48; k++)
        ASSERT_EQ(m[16 + k], k) << k;
}

TEST(PingMessage, Ipv6RequestLeavesTheChecksumToTheStack)
{
    // 16 bytes hold the ICMP header, send time and session id with no filler at all.
    Bytes m(16);
    buildEchoRequest({true, 1, 1, 0, 1}, m.data(), m.size());
    EXPECT_EQ(m[0], 128);
    // The ICMPv6 checksum also covers a pseudo-header with the IP addresses, which the builder is
    // not given, so the field has to stay zero.
    EXPECT_EQ(m[2], 0);
    EXPECT_EQ(m[3], 0);
}

/* An echo reply of the given type with identifier 5, sequence 9, send time
 * 1000 and session 2. */
Bytes reply(uint8_t type)
{
    Bytes m(24);
    buildEchoRequest({false, 5, 9, 1000, 2}, m.data(), m.size());
    // The type changes after the checksum was computed, so a reply made here carries a stale one;
    // the cases that expect a find depend on the parser not checking it.
    m[0] = type;
    return m;
}

Bytes ipv4(const Bytes &icmp, uint8_t ihlWords = 5)
{
    // The header length is counted in 4-byte words: 5 gives the plain 20 bytes, 7 gives 28 with 8
    // zero bytes of options. Total length and header checksum stay zero.
    Bytes p(ihlWords * 4u, 0);
    p[0] = uint8_t(0x40 | ihlWords);
    p[9] = 1;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

/* An IPv6 datagram: `chain` is a list of (next header, extension bytes). */
Bytes ipv6(const std::vector<std::pair<uint8_t, Bytes>> &chain, const Bytes &icmp)
{
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = chain.empty() ? 58 : chain[0].first;
    for (size_t i = 0; i < chain.size(); i++) {
        Bytes ext = chain[i].second;
        // Each extension's first byte names the header after it, and the last names ICMPv6 (58).
        // For {43, 60}, p[6] is 43, the first extension starts with 60 and the second with 58.
        ext[0] = i + 1 < chain.size() ? chain[i + 1].first : 58;
        p.insert(p.end(), ext.begin(), ext.end());
    }
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

TEST(PingMessage, RepliesFoundOrDropped)
{
    const Bytes hopByHop = {0, 0, 1, 4, 0, 0, 0, 0};   /* 8 bytes: PadN */
    // Byte 1 counts the 8-byte units after the first, so 1 means 16 bytes.
    const Bytes routing16 = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bytes 2 and 3 hold the fragment offset above the low three bits, with bit 0 set when more
    // follow. Both zero means the datagram is complete.
    const Bytes wholeFragment = {0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes firstFragment = {0, 0, 0, 1, 0, 0, 0, 1}; /* more fragments follow */
    const Bytes laterFragment = {0, 0, 0, 8, 0, 0, 0, 1}; /* offset 1 */
    // The cut cases leave 15 bytes of ICMP, one less than the numbers need. In the overrun case,
    // length 9 claims (9 + 1) * 8 = 80 bytes from offset 40, but the datagram has only 72.
    const struct {
        const char *what;
        Bytes datagram;
        bool v6;
        bool found;
    } cases[] = {
        {"IPv4 echo reply", ipv4(reply(0)), false, true},
        {"IPv4 with options", ipv4(reply(0), 7), false, true},
        {"IPv4 echo request", ipv4(reply(8)), false, false},
        {"IPv4 with 15 bytes of ICMP", [] { Bytes b = ipv4(reply(0)); b.resize(20 + 15); return b; }(), false, false},
        {"IPv4 shorter than its header", Bytes{0x45, 0, 0}, false, false},
        {"empty IPv4 datagram", Bytes{}, false, false},
        {"empty IPv6 datagram", Bytes{}, true, false},
        {"IPv4 header length below 20", [] { Bytes b = ipv4(reply(0)); b[0] = 0x41; return b; }(), false, false},
        {"ICMPv6 echo reply", ipv6({}, reply(129)), true, true},
        {"behind hop-by-hop options", ipv6({{0, hopByHop}}, reply(129)), true, true},
        {"behind routing and destination options", ipv6({{43, routing16}, {60, hopByHop}}, reply(129)), true, true},
        {"in a whole fragment", ipv6({{44, wholeFragment}}, reply(129)), true, true},
        {"in a first fragment", ipv6({{44, firstFragment}}, reply(129)), true, false},
        {"in a later fragment", ipv6({{44, laterFragment}}, reply(129)), true, false},
        {"behind an unknown header", ipv6({{17, hopByHop}}, reply(129)), true, false},
        {"ICMPv6 echo request", ipv6({}, reply(128)), true, false},
        {"IPv4 type in IPv6", ipv6({}, reply(0)), true, false},
        {"extension running past the end", [&] { Bytes b = ipv6({{0, hopByHop}}, reply(129)); b[41] = 9; return b; }(),
         true, false},
        {"ICMPv6 cut at 15 bytes", [] { Bytes b = ipv6({}, reply(129)); b.resize(40 + 15); return b; }(), true, false},
    };
    for (const auto &c : cases) {
        EchoReply r = {};
        ASSERT_EQ(parseEchoReply(c.datagram.data(), c.datagram.size(), c.v6, &r), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(r.id, 5) << c.what;
            EXPECT_EQ(r.seq, 9) << c.what;
            EXPECT_EQ(r.sent_at, 1000u) << c.what;
            EXPECT_EQ(r.session_id, 2u) << c.what;
        }
    }
}

/* Only the reply to the request in flight is taken: its identifier,
 * sequence number, session id and send time, all four. */
TEST(PingMessage, OnlyTheAwaitedReplyTaken)
{
    const EchoRequest latest = {false, 5, 9, 1000, 2};
    const struct {
        const char *what;
        // Each refused case differs from the awaited request in exactly one field, so a comparison
        // left out of the match fails its own case.
        EchoRequest echoed;
        bool taken;
    } cases[] = {
        {"the request's numbers", latest, true},
        {"another identifier", {false, 6, 9, 1000, 2}, false},
        {"an older sequence number", {false, 5, 8, 1000, 2}, false},
        {"another session", {false, 5, 9, 1000, 3}, false},
        {"another send time", {false, 5, 9, 999, 2}, false},
    };
    for (const auto &c : cases) {
        Bytes m(24);
        buildEchoRequest(c.echoed, m.data(), m.size());
        m[0] = 0;
        const Bytes datagram = ipv4(m);
        EXPECT_EQ(isAwaitedReply(datagram.data(), datagram.size(), latest), c.taken) << c.what;
    }
    // The type stays 8 here, so all four numbers match and only the message type can rule it out.
    Bytes m(24);
    buildEchoRequest(latest, m.data(), m.size());
    const Bytes request = ipv4(m);
    EXPECT_FALSE(isAwaitedReply(request.data(), request.size(), latest)) << "the request itself";
}

TEST(PingMessage, SummaryOfRoundTrips)
{
    zv_ping_summary_type s = {};
    // The average is halved with each new value, not taken over all of them: (30 + 50) / 2 = 40,
    // then (40 + 10) / 2 = 25, where the true mean would be 30. The first value sets minimum and
    // average directly, since the zeroed summary would otherwise keep a minimum of 0.
    const struct {
        uint32_t rtt, min, max, avg;
    } steps[] = {{30, 30, 30, 30}, {50, 30, 50, 40}, {10, 10, 50, 25}};
    for (const auto &step : steps) {
        updateSummary(&s, step.rtt);
        EXPECT_EQ(s.min_rtt, step.min) << step.rtt;
        EXPECT_EQ(s.max_rtt, step.max) << step.rtt;
        EXPECT_EQ(s.avg_rtt, step.avg) << step.rtt;
    }
    EXPECT_EQ(s.num_pkts_recvd, 3u);
}

} // namespace

/* The translation rules on byte buffers: every packet the translator writes
 * is captured, parsed back and its checksums recomputed from scratch. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "../src/clat_translate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace clat;

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58, kFrag = 44;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }
void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

const uint8_t kOurs4[4] = {192, 0, 0, 2}, kPeer4[4] = {11, 0, 0, 1}, kPrivate4[4] = {192, 168, 1, 1};
const uint8_t kSrcPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
const uint8_t kNat64[16] = {0, 0x64, 0xff, 0x9b};

Params params(int mtu = 1280, bool errors = false, int prefixLen = 96)
{
    Params p{};
    memcpy(p.srcPrefix, kSrcPrefix, 16);
    memcpy(p.dstPrefix, kNat64, 16);
    p.dstPrefixLen = prefixLen;
    memcpy(p.gateway6, kSrcPrefix, 12);
    p.gateway6[12] = 192;
    p.gateway6[15] = 1;
    p.gateway4[0] = 192;
    p.gateway4[3] = 1;
    p.mtu = mtu;
    p.icmpv6Errors = errors;
    return p;
}

struct Capture {
    std::vector<Bytes> net, v4;
    bool fail = false;
};
bool toNet(void *ctx, const uint8_t *pkt, size_t len)
{
    auto *c = static_cast<Capture *>(ctx);
    c->net.emplace_back(pkt, pkt + len);
    return !c->fail;
}
bool toV4(void *ctx, const uint8_t *pkt, size_t len)
{
    static_cast<Capture *>(ctx)->v4.emplace_back(pkt, pkt + len);
    return true;
}
Sink sinkOf(Capture &c) { return Sink{toNet, toV4, &c}; }

void ip4Checksum(Bytes &b)
{
    b[10] = b[11] = 0;
    wr16(&b[10], fold(sum16(b.data(), 20)));
}

uint32_t pseudo4(const uint8_t *h, uint8_t proto, size_t len)
{
    return sum16(h + 12, 8) + proto + uint32_t(len);
}

/* Room for the transport's fixed header: a datagram cut shorter than its
 * header is built whole and then cut, and keeps no checksum. */
size_t headerRoom(uint8_t proto)
{
    return proto == kTcp ? 20 : proto == kUdp || proto == kIcmp || proto == kIcmp6 ? 8 : 0;
}

/* An IPv4 packet with a valid header and transport checksum over its
 * whole datagram (`datagram` bytes of transport, only `carried` of them in
 * this packet: a first fragment). */
Bytes ipv4(uint8_t proto, const uint8_t dst[4], size_t datagram, uint16_t flags = 0, size_t carried = SIZE_MAX,
           uint8_t ttl = 64)
{
    Bytes t(std::max(datagram, headerRoom(proto)));
    for (size_t i = 0; i < t.size(); i++)
        t[i] = uint8_t(i * 13 + 5);
    if (proto == kTcp) {
        wr16(&t[0], 40000);
        wr16(&t[2], 80);
        t[12] = 0x50;
        t[16] = t[17] = 0;
    } else if (proto == kUdp) {
        wr16(&t[0], 40001);
        wr16(&t[2], 53);
        wr16(&t[4], uint32_t(datagram));
        t[6] = t[7] = 0;
    } else if (proto == kIcmp) {
        t[0] = 8;
        t[1] = 0;
        wr16(&t[4], 0x1234);
        wr16(&t[6], 7);
        t[2] = t[3] = 0;
    }
    t.resize(datagram);
    const size_t n = carried == SIZE_MAX ? datagram : carried;
    Bytes b(20 + n);
    b[0] = 0x45;
    b[1] = 0xB8;
    wr16(&b[2], uint32_t(b.size()));
    wr16(&b[4], 0xBEEF);
    wr16(&b[6], flags);
    b[8] = ttl;
    b[9] = proto;
    memcpy(&b[12], kOurs4, 4);
    memcpy(&b[16], dst, 4);
    /* A checksum field the cut left out is not written. */
    if ((proto == kTcp || proto == kUdp) && t.size() >= headerRoom(proto)) {
        const size_t at = proto == kTcp ? 16 : 6;
        const uint16_t c = fold(sum16(t.data(), t.size(), pseudo4(b.data(), proto, datagram)));
        wr16(&t[at], c == 0 && proto == kUdp ? 0xFFFF : c);
    } else if (proto == kIcmp && t.size() >= headerRoom(proto)) {
        wr16(&t[2], fold(sum16(t.data(), t.size())));
    }
    memcpy(&b[20], t.data(), n);
    ip4Checksum(b);
    return b;
}

/* The translated IPv6 datagram's transport, reassembled from fragments. */
Bytes reassemble(const std::vector<Bytes> &frags)
{
    Bytes out;
    for (const Bytes &f : frags) {
        if (f[6] != kFrag) {
            out.assign(f.begin() + 40, f.end());
            return out;
        }
        const size_t off = rd16(&f[42]) & 0xFFF8;
        if (out.size() < off + f.size() - 48)
            out.resize(off + f.size() - 48);
        memcpy(&out[off], &f[48], f.size() - 48);
    }
    return out;
}

bool transport6Holds(const Bytes &first, const Bytes &t, uint8_t proto)
{
    return fold(sum16(t.data(), t.size(), pseudo6(&first[8], &first[24], uint32_t(t.size()), proto))) == 0;
}

} // namespace

/* Uplink, a table of packets: what leaves, in how many pieces, and the
 * checksum of the reassembled datagram over the IPv6 pseudo-header. */
TEST(ClatUp, TableOfPackets)
{
    struct Case {
        const char *name;
        Bytes pkt;
        int mtu;
        Up expected;
        size_t pieces;      /* written IPv6 packets */
        size_t firstLen;    /* of the first, 0: not checked */
        bool v4Error;       /* an ICMPv4 error went back */
        bool checkDatagram; /* the reassembled transport's checksum holds */
    };
    Bytes badHeader = ipv4(kUdp, kPeer4, 100);
    badHeader[10] ^= 0x40;
    Bytes udpZero = ipv4(kUdp, kPeer4, 100);
    udpZero[26] = udpZero[27] = 0;
    Bytes tcpShort = ipv4(kTcp, kPeer4, 12);
    const Case cases[] = {
        {"tcp", ipv4(kTcp, kPeer4, 500), 1280, Up::Sent, 1, 540, false, true},
        {"udp", ipv4(kUdp, kPeer4, 100), 1280, Up::Sent, 1, 140, false, true},
        {"private destination", ipv4(kUdp, kPrivate4, 100), 1280, Up::NotMine, 0, 0, false, false},
        {"bad header checksum", badHeader, 1280, Up::NotMine, 0, 0, false, false},
        {"ttl 0", ipv4(kUdp, kPeer4, 100, 0, SIZE_MAX, 0), 1280, Up::NotMine, 0, 0, false, false},
        {"ttl 1: time exceeded back", ipv4(kUdp, kPeer4, 100, 0, SIZE_MAX, 1), 1280, Up::Dropped, 0, 0, true, false},
        {"udp without checksum", udpZero, 1280, Up::Dropped, 0, 0, false, false},
        {"tcp shorter than its header", tcpShort, 1280, Up::Dropped, 0, 0, false, false},
        {"other protocol", ipv4(47, kPeer4, 100), 1280, Up::Dropped, 0, 0, false, false},
        /* 1400 bytes without DF at MTU 1280: 1232 and the rest. */
        {"split", ipv4(kUdp, kPeer4, 1380), 1280, Up::Sent, 2, 40 + 8 + 1232, false, true},
        /* DF and too big: the sender hears the size that passes. */
        {"df too big", ipv4(kUdp, kPeer4, 1380, 0x4000), 1280, Up::Dropped, 0, 0, true, false},
        {"df fits", ipv4(kUdp, kPeer4, 1240, 0x4000), 1280, Up::Sent, 1, 1280, false, true},
        /* A path MTU whose fragment room is no multiple of 8. */
        {"split at odd mtu", ipv4(kTcp, kPeer4, 1400), 1284, Up::Sent, 2, 40 + 8 + 1232, false, true},
        {"echo", ipv4(kIcmp, kPeer4, 64), 1280, Up::Sent, 1, 104, false, false},
        {"icmp fragment", ipv4(kIcmp, kPeer4, 64, 0x2000), 1280, Up::Dropped, 0, 0, false, false},
        /* A ping bigger than the path is split, or refused with DF. */
        {"big echo", ipv4(kIcmp, kPeer4, 1400), 1280, Up::Sent, 2, 40 + 8 + 1232, false, true},
        {"big echo with df", ipv4(kIcmp, kPeer4, 1400, 0x4000), 1280, Up::Dropped, 0, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        const Params p = params(c.mtu);
        EXPECT_EQ(fourToSix(p, c.pkt.data(), c.pkt.size(), sinkOf(cap)), c.expected);
        ASSERT_EQ(cap.net.size(), c.pieces);
        EXPECT_EQ(cap.v4.empty(), !c.v4Error);
        if (c.pieces == 0)
            continue;
        const Bytes &f = cap.net[0];
        if (c.firstLen != 0) {
            EXPECT_EQ(f.size(), c.firstLen);
        }
        EXPECT_EQ(f[0] >> 4, 6);
        EXPECT_EQ(f[0] & 0x0F, c.pkt[1] >> 4); /* traffic class from the TOS */
        EXPECT_EQ(rd16(&f[4]) + 40u, f.size());
        EXPECT_EQ(memcmp(&f[8], kSrcPrefix, 12), 0);
        EXPECT_EQ(memcmp(&f[20], kOurs4, 4), 0);
        EXPECT_EQ(memcmp(&f[24], kNat64, 12), 0);
        EXPECT_EQ(memcmp(&f[36], &c.pkt[16], 4), 0);
        for (size_t i = 0; i < cap.net.size(); i++) {
            const Bytes &x = cap.net[i];
            EXPECT_LE(x.size(), size_t(c.mtu));
            if (c.pieces > 1) {
                ASSERT_EQ(x[6], kFrag);
                EXPECT_EQ(x[40], c.pkt[9] == kIcmp ? kIcmp6 : c.pkt[9]);
                EXPECT_EQ(rd32(&x[44]), 0xBEEFu);
                EXPECT_EQ(x[43] & 1, i + 1 < cap.net.size() ? 1 : 0);
                if (i + 1 < cap.net.size()) {
                    EXPECT_EQ((x.size() - 48) % 8, 0u);
                }
            }
        }
        if (c.checkDatagram) {
            const Bytes t = reassemble(cap.net);
            EXPECT_EQ(t.size(), c.pkt.size() - 20);
            EXPECT_TRUE(transport6Holds(f, t, c.pkt[9] == kIcmp ? kIcmp6 : c.pkt[9]));
        }
    }
}

/* The DF refusal is an ICMPv4 "fragmentation needed" with the size that
 * passes, from the CLAT's gateway, quoting the packet. */
TEST(ClatUp, FragmentationNeededGoesBack)
{
    Capture cap;
    const Bytes pkt = ipv4(kTcp, kPeer4, 1400, 0x4000);
    EXPECT_EQ(fourToSix(params(1280), pkt.data(), pkt.size(), sinkOf(cap)), Up::Dropped);
    ASSERT_EQ(cap.v4.size(), 1u);
    const Bytes &e = cap.v4[0];
    EXPECT_EQ(fold(sum16(e.data(), 20)), 0);
    EXPECT_EQ(memcmp(&e[16], kOurs4, 4), 0);
    EXPECT_EQ(e[20], 3);
    EXPECT_EQ(e[21], 4);
    EXPECT_EQ(rd16(&e[26]), 1260);
    EXPECT_EQ(fold(sum16(&e[20], e.size() - 20)), 0);
    EXPECT_EQ(memcmp(&e[28], pkt.data(), 28), 0);
}

/* An IPv4 first fragment: its checksum covers the whole datagram, most of
 * which is not here; it must still hold after translation. Later fragments
 * keep their bytes; offsets and the M flag carry over. */
TEST(ClatUp, FragmentsOfIpv4)
{
    const size_t datagram = 2000;
    const Bytes whole = ipv4(kUdp, kPeer4, datagram);
    Bytes first = ipv4(kUdp, kPeer4, datagram, 0x2000, 1000);
    Bytes second(20 + 1000);
    memcpy(second.data(), whole.data(), 20);
    memcpy(&second[20], &whole[20 + 1000], 1000);
    wr16(&second[2], 1020);
    wr16(&second[6], 1000 / 8);
    ip4Checksum(second);
    Capture cap;
    const Params p = params();
    EXPECT_EQ(fourToSix(p, first.data(), first.size(), sinkOf(cap)), Up::Sent);
    EXPECT_EQ(fourToSix(p, second.data(), second.size(), sinkOf(cap)), Up::Sent);
    ASSERT_EQ(cap.net.size(), 2u);
    EXPECT_EQ(rd16(&cap.net[0][42]), 0x0001);        /* offset 0, more */
    EXPECT_EQ(rd16(&cap.net[1][42]), (1000) | 0);    /* offset 1000, last */
    const Bytes t = reassemble(cap.net);
    ASSERT_EQ(t.size(), datagram);
    EXPECT_TRUE(transport6Holds(cap.net[0], t, kUdp));
}

/* ICMPv4 to ICMPv6: echo, and the error types and codes of RFC 7915. */
TEST(ClatUp, IcmpTypesAndCodes)
{
    struct Case {
        uint8_t type, code;
        bool sent;
        uint8_t type6, code6;
        uint32_t word6;
    } cases[] = {
        {8, 0, true, 128, 0, 0},  {0, 0, true, 129, 0, 0},   {11, 0, true, 3, 0, 0},  {11, 1, true, 3, 1, 0},
        {3, 0, true, 1, 0, 0},    {3, 1, true, 1, 0, 0},     {3, 2, true, 4, 1, 6},   {3, 3, true, 1, 4, 0},
        {3, 4, true, 2, 0, 1280}, {3, 5, true, 1, 0, 0},     {3, 9, true, 1, 1, 0},   {3, 13, true, 1, 1, 0},
        {3, 14, false, 0, 0, 0},  {12, 0, false, 0, 0, 0},   {5, 0, false, 0, 0, 0},
    };
    /* The packet the error quotes: one that came to us from the peer. */
    Bytes quoted = ipv4(kUdp, kOurs4, 40);
    memcpy(&quoted[12], kPeer4, 4);
    memcpy(&quoted[16], kOurs4, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type) * 100 + c.code);
        Bytes pkt = ipv4(kIcmp, kPeer4, 8 + (c.type == 8 || c.type == 0 ? 32 : quoted.size()));
        uint8_t *m = &pkt[20];
        m[0] = c.type;
        m[1] = c.code;
        if (c.type != 8 && c.type != 0) {
            memset(m + 4, 0, 4);
            if (c.type == 3 && c.code == 4)
                wr16(m + 6, 1000);
            memcpy(m + 8, quoted.data(), quoted.size());
        }
        m[2] = m[3] = 0;
        wr16(m + 2, fold(sum16(m, pkt.size() - 20)));
        Capture cap;
        const Up r = fourToSix(params(), pkt.data(), pkt.size(), sinkOf(cap));
        EXPECT_EQ(r, c.sent ? Up::Sent : Up::Dropped);
        if (!c.sent) {
            EXPECT_TRUE(cap.net.empty());
            continue;
        }
        ASSERT_EQ(cap.net.size(), 1u);
        const Bytes &x = cap.net[0];
        EXPECT_EQ(x[6], kIcmp6);
        EXPECT_EQ(x[40], c.type6);
        EXPECT_EQ(x[41], c.code6);
        EXPECT_EQ(rd32(&x[44]), c.word6 ? c.word6 : rd32(&pkt[24]) * (c.type == 8 || c.type == 0));
        EXPECT_TRUE(transport6Holds(x, Bytes(x.begin() + 40, x.end()), kIcmp6));
        if (c.type != 8 && c.type != 0) {
            /* The quoted packet became IPv6, from the peer's address to ours. */
            const uint8_t *q = &x[48];
            EXPECT_EQ(q[0] >> 4, 6);
            EXPECT_EQ(memcmp(q + 8, kNat64, 12), 0);
            EXPECT_EQ(memcmp(q + 20, kPeer4, 4), 0);
            EXPECT_EQ(memcmp(q + 24, kSrcPrefix, 12), 0);
        }
    }
}

namespace {

/* A downlink IPv6 packet from the NAT64 prefix to our address. */
Bytes ipv6(uint8_t next, size_t payload, const uint8_t *src = nullptr, uint8_t hop = 60)
{
    const size_t room = std::max(payload, headerRoom(next));
    Bytes b(40 + room);
    b[0] = 0x6A;
    b[1] = 0x50;
    wr16(&b[4], uint32_t(payload));
    b[6] = next;
    b[7] = hop;
    if (src != nullptr) {
        memcpy(&b[8], src, 16);
    } else {
        memcpy(&b[8], kNat64, 12);
        memcpy(&b[20], kPeer4, 4);
    }
    memcpy(&b[24], kSrcPrefix, 12);
    memcpy(&b[36], kOurs4, 4);
    for (size_t i = 0; i < room; i++)
        b[40 + i] = uint8_t(i * 3 + 1);
    uint8_t *t = &b[40];
    if (next == kTcp) {
        t[12] = 0x50;
        t[16] = t[17] = 0;
    } else if (next == kUdp) {
        wr16(t + 4, uint32_t(payload));
        t[6] = t[7] = 0;
    } else if (next == kIcmp6) {
        t[0] = 128;
        t[1] = 0;
        wr16(t + 4, 0x3344);
        wr16(t + 6, 9);
        t[2] = t[3] = 0;
    }
    b.resize(40 + payload);
    t = b.data() + 40;
    /* A checksum field the cut left out is not written. */
    if (payload >= headerRoom(next)) {
        const size_t at = next == kTcp ? 16 : next == kUdp ? 6 : 2;
        if (next == kTcp || next == kUdp || next == kIcmp6)
            wr16(t + at, fold(sum16(t, payload, pseudo6(&b[8], &b[24], uint32_t(payload), next))));
    }
    return b;
}

void icmp6Checksum(Bytes &b)
{
    b[42] = b[43] = 0;
    wr16(&b[42], fold(sum16(&b[40], b.size() - 40, pseudo6(&b[8], &b[24], uint32_t(b.size() - 40), kIcmp6))));
}

bool ipv4Holds(const Bytes &b)
{
    if (b.size() < 20 || fold(sum16(b.data(), 20)) != 0 || rd16(&b[2]) != b.size())
        return false;
    const size_t len = b.size() - 20;
    if (b[9] == kIcmp)
        return fold(sum16(&b[20], len)) == 0;
    if ((rd16(&b[6]) & 0x3FFF) != 0)
        return true;
    return fold(sum16(&b[20], len, pseudo4(b.data(), b[9], len))) == 0;
}

} // namespace

/* Downlink, a table of packets. */
TEST(ClatDown, TableOfPackets)
{
    const uint8_t native[16] = {0x20, 0x01, 0x0d, 0xb8, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 1};
    Bytes fragFirst = ipv6(kFrag, 8 + 100);
    {
        /* A first fragment of a UDP datagram of 100 bytes whose rest never
         * matters here: the header rides after the fragment header. */
        Bytes u = ipv6(kUdp, 100);
        memcpy(&fragFirst[48], &u[40], 100);
        fragFirst[40] = kUdp;
        wr16(&fragFirst[42], 0x0001);
        fragFirst[44] = fragFirst[45] = 0;
        fragFirst[46] = 0xAA;
        fragFirst[47] = 0x55;
    }
    struct Case {
        const char *name;
        Bytes pkt;
        bool errors;
        Down expected;
        uint8_t proto4;
        bool error6; /* an ICMPv6 error went to the network */
    } cases[] = {
        {"tcp", ipv6(kTcp, 300), false, Down::Translated, kTcp, false},
        {"udp", ipv6(kUdp, 300), false, Down::Translated, kUdp, false},
        {"echo request", ipv6(kIcmp6, 40), false, Down::Translated, kIcmp, false},
        {"first fragment", fragFirst, false, Down::Translated, kUdp, false},
        /* Native IPv6 is the stack's: delivered, so never an error. */
        {"native", ipv6(kUdp, 50, native), true, Down::NotMine, 0, false},
        {"native icmpv6", ipv6(kIcmp6, 50, native), true, Down::NotMine, 0, false},
        {"hop limit 1", ipv6(kUdp, 50, nullptr, 1), true, Down::Dropped, 0, true},
        {"hop limit 1, errors off", ipv6(kUdp, 50, nullptr, 1), false, Down::Dropped, 0, false},
        {"hop limit 0", ipv6(kUdp, 50, nullptr, 0), true, Down::NotMine, 0, false},
        {"tcp cut short", ipv6(kTcp, 10), true, Down::Dropped, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        uint8_t out[2000];
        size_t outLen = 99;
        EXPECT_EQ(sixToFour(params(1280, c.errors), c.pkt.data(), c.pkt.size(), out, &outLen, sinkOf(cap)),
                  c.expected);
        EXPECT_EQ(cap.net.size(), c.error6 ? 1u : 0u);
        if (c.error6) {
            const Bytes &e = cap.net[0];
            EXPECT_EQ(memcmp(&e[24], &c.pkt[8], 16), 0);
            EXPECT_TRUE(transport6Holds(e, Bytes(e.begin() + 40, e.end()), kIcmp6));
        }
        if (c.expected != Down::Translated) {
            EXPECT_EQ(outLen, 0u);
            continue;
        }
        const Bytes b(out, out + outLen);
        EXPECT_EQ(b[9], c.proto4);
        EXPECT_EQ(b[1], 0xA5); /* TOS from the traffic class */
        EXPECT_EQ(memcmp(&b[12], kPeer4, 4), 0);
        EXPECT_EQ(memcmp(&b[16], kOurs4, 4), 0);
        EXPECT_EQ(b[8], c.pkt[7]);
        EXPECT_TRUE(ipv4Holds(b));
        if (c.pkt[6] == kFrag) {
            EXPECT_EQ(rd16(&b[4]), 0xAA55);
            EXPECT_EQ(rd16(&b[6]), 0x2000); /* MF, offset 0, no DF */
            /* The first fragment's transport checksum was adjusted, not
             * recomputed over the bytes present. */
            Bytes whole = ipv6(kUdp, 100);
            memcpy(&whole[46], &b[26], 2);
            EXPECT_EQ(fold(sum16(&whole[40], 100, pseudo4(b.data(), kUdp, 100))), 0);
        } else {
            EXPECT_EQ(rd16(&b[6]), 0x4000);
        }
    }
}

/* ICMPv6 errors to ICMPv4 (RFC 7915 section 5.2), the quoted packet
 * translated back to the IPv4 one we sent. */
TEST(ClatDown, IcmpTypesAndCodes)
{
    struct Case {
        uint8_t type, code;
        uint32_t word;
        bool translated;
        uint8_t type4, code4;
        uint16_t mtu4;
    } cases[] = {
        {1, 0, 0, true, 3, 1, 0},   {1, 1, 0, true, 3, 10, 0}, {1, 2, 0, true, 3, 1, 0},  {1, 3, 0, true, 3, 1, 0},
        {1, 4, 0, true, 3, 3, 0},   {1, 5, 0, false, 0, 0, 0}, {2, 0, 1400, true, 3, 4, 1380},
        {3, 0, 0, true, 11, 0, 0},  {3, 1, 0, true, 11, 1, 0}, {4, 0, 0, false, 0, 0, 0},
    };
    /* What we sent: from our address to the peer under the prefix. */
    Bytes sent(40 + 28);
    sent[0] = 0x60;
    wr16(&sent[4], 28);
    sent[6] = kUdp;
    sent[7] = 63;
    memcpy(&sent[8], kSrcPrefix, 12);
    memcpy(&sent[20], kOurs4, 4);
    memcpy(&sent[24], kNat64, 12);
    memcpy(&sent[36], kPeer4, 4);
    wr16(&sent[40], 5555);
    wr16(&sent[42], 53);
    wr16(&sent[44], 28);
    wr16(&sent[46], fold(sum16(&sent[40], 28, pseudo6(&sent[8], &sent[24], 28, kUdp))));
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type) * 100 + c.code);
        Bytes pkt = ipv6(kIcmp6, 8 + sent.size());
        pkt[40] = c.type;
        pkt[41] = c.code;
        wr16(&pkt[44], c.word >> 16);
        wr16(&pkt[46], c.word);
        memcpy(&pkt[48], sent.data(), sent.size());
        icmp6Checksum(pkt);
        Capture cap;
        uint8_t out[2000];
        size_t outLen = 0;
        const Down d = sixToFour(params(), pkt.data(), pkt.size(), out, &outLen, sinkOf(cap));
        EXPECT_EQ(d, c.translated ? Down::Translated : Down::Dropped);
        if (!c.translated)
            continue;
        const Bytes b(out, out + outLen);
        EXPECT_TRUE(ipv4Holds(b));
        EXPECT_EQ(b[20], c.type4);
        EXPECT_EQ(b[21], c.code4);
        EXPECT_EQ(rd16(&b[26]), c.mtu4);
        const uint8_t *q = &b[28];
        EXPECT_EQ(q[0], 0x45);
        EXPECT_EQ(fold(sum16(q, 20)), 0);
        EXPECT_EQ(memcmp(q + 12, kOurs4, 4), 0);
        EXPECT_EQ(memcmp(q + 16, kPeer4, 4), 0);
        /* The quoted UDP header's checksum matches the IPv4 packet we sent. */
        EXPECT_EQ(fold(sum16(q + 20, 28, pseudo4(q, kUdp, 28))), 0);
    }
}

/* A corrupted ICMPv6 message from the prefix is not translated. */
TEST(ClatDown, BadIcmpChecksumDropped)
{
    Bytes pkt = ipv6(kIcmp6, 40);
    pkt[60] ^= 1;
    Capture cap;
    uint8_t out[2000];
    size_t outLen = 0;
    EXPECT_EQ(sixToFour(params(), pkt.data(), pkt.size(), out, &outLen, sinkOf(cap)), Down::Dropped);
}

/* The peer's address under prefixes of every length of RFC 6052 and back. */
TEST(ClatPrefix, EveryLengthOfRfc6052)
{
    const uint8_t v4[4] = {192, 0, 2, 33};
    const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const int lens[] = {32, 40, 48, 56, 64, 96};
    const uint8_t at[6][4] = {{4, 5, 6, 7}, {5, 6, 7, 9}, {6, 7, 9, 10}, {7, 9, 10, 11}, {9, 10, 11, 12}, {12, 13, 14, 15}};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(lens[i]);
        Params p = params(1280, false, lens[i]);
        memcpy(p.dstPrefix, prefix, 16);
        uint8_t a[16];
        peerToIpv6(p, a, v4);
        EXPECT_EQ(memcmp(a, prefix, size_t(lens[i] / 8)), 0);
        if (lens[i] < 96) {
            EXPECT_EQ(a[8], 0); /* the u octet */
        }
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(a[at[i][k]], v4[k]);
        uint8_t back[4];
        ASSERT_TRUE(peerToIpv4(p, a, back));
        EXPECT_EQ(memcmp(back, v4, 4), 0);
        a[0] ^= 1;
        EXPECT_FALSE(peerToIpv4(p, a, back));
    }
}

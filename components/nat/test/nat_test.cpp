/* IPv4 NAT between stand-in LAN and WAN interfaces: what leaves the WAN and
 * what reaches a LAN is captured and its checksums recomputed from
 * scratch, so a wrong incremental update shows. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "ip4_nat.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

struct Captured {
    std::vector<Bytes> wan, lan[2];
};
Captured *gCap;

Bytes flatten(struct pbuf *p)
{
    sim::HostAllocScope host;
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    return b;
}

err_t wanOutput(struct netif *, struct pbuf *p, const ip4_addr_t *)
{
    Bytes b = flatten(p);
    sim::HostAllocScope host;
    gCap->wan.push_back(b);
    return ERR_OK;
}

template <int N>
err_t lanInput(struct pbuf *p, struct netif *)
{
    Bytes b = flatten(p);
    {
        sim::HostAllocScope host;
        gCap->lan[N].push_back(b);
    }
    pbuf_free(p);
    return ERR_OK;
}

err_t lanOutput(struct netif *, struct pbuf *, const ip4_addr_t *) { return ERR_OK; }

err_t initWan(struct netif *n)
{
    n->output = wanOutput;
    n->mtu = 1500;
    return ERR_OK;
}

err_t initLan(struct netif *n)
{
    n->output = lanOutput;
    n->mtu = 1500;
    return ERR_OK;
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        acc += uint32_t(p[n - 1] << 8);
    return acc;
}
uint16_t fold(uint32_t acc)
{
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc);
}
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

/* Fills in the IP header checksum and the transport checksum. */
void setChecksums(Bytes &b, bool udpZero = false)
{
    b[10] = b[11] = 0;
    const uint16_t h = fold(sum16(b.data(), 20));
    b[10] = uint8_t(h >> 8);
    b[11] = uint8_t(h);
    uint8_t *t = b.data() + 20;
    const size_t len = b.size() - 20;
    const size_t at = b[9] == kTcp ? 16 : b[9] == kUdp ? 6 : 2;
    t[at] = t[at + 1] = 0;
    if (b[9] == kUdp && udpZero)
        return;
    uint32_t acc = b[9] == kIcmp ? 0 : sum16(b.data() + 12, 8) + b[9] + uint32_t(len);
    uint16_t c = fold(sum16(t, len, acc));
    if (b[9] == kUdp && c == 0)
        c = 0xFFFF;
    t[at] = uint8_t(c >> 8);
    t[at + 1] = uint8_t(c);
}

/* All checksums of a captured packet hold (a zero UDP checksum too). */
bool checksumsHold(const Bytes &b)
{
    if (b.size() < 28 || fold(sum16(b.data(), 20)) != 0)
        return false;
    const uint8_t *t = b.data() + 20;
    const size_t len = b.size() - 20;
    if (b[9] == kUdp && rd16(t + 6) == 0)
        return true;
    uint32_t acc = b[9] == kIcmp ? 0 : sum16(b.data() + 12, 8) + b[9] + uint32_t(len);
    return fold(sum16(t, len, acc)) == 0;
}

Bytes packet(uint8_t proto, const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport,
             size_t payload = 12, bool udpZero = false)
{
    sim::HostAllocScope host;
    const size_t th = proto == kTcp ? 20 : 8;
    Bytes b(20 + th + payload);
    b[0] = 0x45;
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    b[4] = 0x12;
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    uint8_t *t = &b[20];
    if (proto == kIcmp) {
        t[0] = uint8_t(sport); /* type */
        t[4] = uint8_t(dport >> 8);
        t[5] = uint8_t(dport);
        t[7] = 1; /* seq */
    } else {
        t[0] = uint8_t(sport >> 8);
        t[1] = uint8_t(sport);
        t[2] = uint8_t(dport >> 8);
        t[3] = uint8_t(dport);
        if (proto == kTcp)
            t[12] = 0x50;
        else
            t[5] = uint8_t(8 + payload);
    }
    for (size_t i = 0; i < payload; i++)
        b[20 + th + i] = uint8_t(i * 7 + 1);
    setChecksums(b, udpZero);
    return b;
}

/* A packet split over two pbufs inside its transport header, as a chain
 * from the pool may be. */
struct pbuf *toPbuf(const Bytes &b)
{
    const uint16_t first = uint16_t(b.size() > 24 ? 24 : b.size());
    struct pbuf *p = pbuf_alloc(PBUF_RAW, first, PBUF_RAM);
    pbuf_take(p, b.data(), first);
    if (b.size() > first) {
        struct pbuf *q = pbuf_alloc(PBUF_RAW, uint16_t(b.size() - first), PBUF_RAM);
        pbuf_take(q, b.data() + first, uint16_t(b.size() - first));
        pbuf_cat(p, q);
    }
    return p;
}

/* Runs NAT's entry points the way a caller does: a packet it does not
 * take stays the caller's. */
int out(const Bytes &b)
{
    struct pbuf *p = toPbuf(b);
    LOCK_TCPIP_CORE();
    const int r = ip4_nat_out(p);
    UNLOCK_TCPIP_CORE();
    if (r == 0)
        pbuf_free(p);
    return r;
}
int in(const Bytes &b)
{
    struct pbuf *p = toPbuf(b);
    LOCK_TCPIP_CORE();
    const int r = ip4_nat_input(p);
    UNLOCK_TCPIP_CORE();
    if (r == 0)
        pbuf_free(p);
    return r;
}

const uint8_t kWan[4] = {100, 70, 1, 9}, kLan1[4] = {192, 168, 1, 2}, kLan2[4] = {192, 168, 2, 2},
              kPeer[4] = {198, 51, 100, 7};

struct World {
    struct netif wan;
    netif_ps_t lanPs[2];
    struct netif *lan[2];
    ip4_nat_entry_t cfg[2];
};
World *gWorld;

/* "net", a WAN and two LANs (of the given link types) each with its NAT
 * configuration. */
void setUpWorld(uint8_t linkMode0 = NETIF_LINK_MODE_NAT_LAN, uint8_t linkMode1 = NETIF_LINK_MODE_NAT_LAN)
{
    net_init();
    static World w; /* firmware memory, cleared by the next boot */
    memset(&w, 0, sizeof w);
    gWorld = &w;
    ip4_addr_t a, zero;
    ip4_addr_set_zero(&zero);
    LOCK_TCPIP_CORE();
    ip4_nat_init();
    IP4_ADDR(&a, kWan[0], kWan[1], kWan[2], kWan[3]);
    netif_add(&w.wan, &a, &zero, &zero, nullptr, initWan, tcpip_input);
    for (int i = 0; i < 2; i++)
        w.lan[i] = &w.lanPs[i].netif;
    IP4_ADDR(&a, kLan1[0], kLan1[1], kLan1[2], kLan1[3]);
    netif_add(w.lan[0], &a, &zero, &zero, nullptr, initLan, lanInput<0>);
    IP4_ADDR(&a, kLan2[0], kLan2[1], kLan2[2], kLan2[3]);
    netif_add(w.lan[1], &a, &zero, &zero, nullptr, initLan, lanInput<1>);
    w.lanPs[0].link_mode = linkMode0;
    w.lanPs[1].link_mode = linkMode1;
    for (int i = 0; i < 2; i++) {
        netif_ps_bind(&w.lanPs[i]);
        netif_set_up(w.lan[i]);
        ip4_nat_entry_t &c = w.cfg[i];
        c.source_net = *netif_ip4_addr(w.lan[i]);
        IP4_ADDR(&c.source_netmask, 255, 255, 255, 255);
        IP4_ADDR(&c.dest_netmask, 255, 255, 255, 255);
        c.out_if = &w.wan;
        c.in_if = w.lan[i];
        ip4_nat_add(&c);
    }
    netif_set_up(&w.wan);
    UNLOCK_TCPIP_CORE();
}

ip4_nat_stats_t stats()
{
    ip4_nat_stats_t s;
    LOCK_TCPIP_CORE();
    ip4_nat_get_stats(&s);
    UNLOCK_TCPIP_CORE();
    return s;
}

Bytes lastWan()
{
    sim::HostAllocScope host;
    return gCap->wan.empty() ? Bytes() : gCap->wan.back();
}

/* The reply of the peer to what it saw leave the WAN. */
Bytes replyTo(const Bytes &seen, size_t payload = 5)
{
    const uint8_t proto = seen[9];
    if (proto == kIcmp)
        return packet(kIcmp, &seen[16], &seen[12], 0 /* echo reply */, rd16(&seen[24]), payload);
    return packet(proto, &seen[16], &seen[12], rd16(&seen[22]), rd16(&seen[20]), payload);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

/* `b` (a TCP packet) with these flags. */
Bytes withFlags(Bytes b, uint8_t flags)
{
    b[33] = flags;
    setChecksums(b);
    return b;
}

size_t wanCount()
{
    sim::HostAllocScope host;
    return gCap->wan.size();
}

/* A connection of `host` to the peer through its three-way handshake;
 * what its SYN looked like leaving the WAN (nothing when it was refused). */
Bytes establish(const uint8_t host[4], uint16_t sport, uint16_t dport = 443)
{
    const size_t sent = wanCount();
    EXPECT_EQ(out(withFlags(packet(kTcp, host, kPeer, sport, dport, 0), kSyn)), 1);
    if (wanCount() == sent) {
        ADD_FAILURE() << "SYN from port " << sport << " refused";
        return Bytes();
    }
    const Bytes syn = lastWan();
    EXPECT_EQ(in(withFlags(replyTo(syn, 0), kSyn | kAck)), 1);
    EXPECT_EQ(out(withFlags(packet(kTcp, host, kPeer, sport, dport, 0), kAck)), 1);
    return syn;
}

class Nat : public ::testing::Test {
protected:
    void SetUp() override { gCap = &cap; }
    Captured cap;
};

} // namespace

/* TCP and UDP out and back: the outside port of the configuration's block,
 * the WAN address, every checksum right (over a pbuf chain that splits the
 * transport header); a zero UDP checksum stays zero. */
TEST_F(Nat, MapsTcpAndUdpBothWays)
{
    struct Case {
        uint8_t proto;
        bool udpZero;
        uint16_t expectedPort;
    } cases[] = {
        {kTcp, false, uint16_t(20000 + (5000 & 0x3FF))},
        {kUdp, false, 40000},
        {kUdp, true, 40000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.proto) * 10 + c.udpZero);
        cap = {};
        auto r = sim::runFirmware([&] {
            setUpWorld();
            EXPECT_EQ(out(packet(c.proto, kLan1, kPeer, 5000, 80, 33, c.udpZero)), 1);
            Bytes seen = lastWan();
            ASSERT_EQ(seen.size(), 20u + (c.proto == kTcp ? 20 : 8) + 33);
            EXPECT_EQ(memcmp(&seen[12], kWan, 4), 0);
            EXPECT_EQ(memcmp(&seen[16], kPeer, 4), 0);
            EXPECT_EQ(rd16(&seen[20]), c.expectedPort);
            EXPECT_EQ(rd16(&seen[22]), 80);
            EXPECT_TRUE(checksumsHold(seen));
            if (c.udpZero) {
                EXPECT_EQ(rd16(&seen[26]), 0);
            }

            EXPECT_EQ(in(replyTo(seen)), 1);
            sim::HostAllocScope host;
            ASSERT_EQ(gCap->lan[0].size(), 1u);
            const Bytes &back = gCap->lan[0][0];
            EXPECT_EQ(memcmp(&back[16], kLan1, 4), 0);
            EXPECT_EQ(memcmp(&back[12], kPeer, 4), 0);
            EXPECT_EQ(rd16(&back[22]), 5000);
            EXPECT_TRUE(checksumsHold(back));
        });
        ASSERT_TRUE(r.finished);
    }
}

/* Two LANs on one WAN get separate blocks; inside ports that share their
 * low ten bits, or a port another LAN already holds, never share an
 * outside port; each reply finds its own host. */
TEST_F(Nat, OutsidePortsNeverCollide)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        EXPECT_EQ(gWorld->cfg[0].port_index, 0);
        EXPECT_EQ(gWorld->cfg[1].port_index, 1);
        const uint16_t p = 4100;
        out(packet(kTcp, kLan1, kPeer, p, 443));
        const Bytes a = lastWan();
        out(packet(kTcp, kLan2, kPeer, p, 443));
        const Bytes b = lastWan();
        out(packet(kTcp, kLan1, kPeer, uint16_t(p + 1024), 443)); /* same low bits as p */
        const Bytes c = lastWan();
        EXPECT_EQ(rd16(&a[20]), 20000 + (p & 0x3FF));
        EXPECT_EQ(rd16(&b[20]), 21024 + (p & 0x3FF));
        EXPECT_NE(rd16(&c[20]), rd16(&a[20]));
        EXPECT_GE(rd16(&c[20]), 20000);
        EXPECT_LT(rd16(&c[20]), 21024);

        in(replyTo(c));
        in(replyTo(a));
        in(replyTo(b));
        sim::HostAllocScope host;
        ASSERT_EQ(gCap->lan[0].size(), 2u);
        ASSERT_EQ(gCap->lan[1].size(), 1u);
        EXPECT_EQ(rd16(&gCap->lan[0][0][22]), p + 1024);
        EXPECT_EQ(rd16(&gCap->lan[0][1][22]), p);
        EXPECT_EQ(rd16(&gCap->lan[1][0][22]), p);
    });
    ASSERT_TRUE(r.finished);
}

/* On the virtual clock with the real ageing timer: a UDP mapping unused for
 * 150 s is gone and its reply refused; an established TCP mapping idle for
 * 330 s and more is still live, is not given to a new connection, and
 * still maps. */
TEST_F(Nat, AgeingAndLiveMappingsKept)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        out(packet(kUdp, kLan1, kPeer, 7000, 53));
        const Bytes udp = lastWan();
        const Bytes tcp = establish(kLan1, 7001, 80);
        EXPECT_EQ(stats().udp_entries, 1u);
        osiThreadSleep(150 * 1000 + 100);
        EXPECT_EQ(in(replyTo(udp)), 0);
        EXPECT_EQ(stats().udp_entries, 0u);

        osiThreadSleep(200 * 1000); /* 350 s idle */
        out(packet(kTcp, kLan2, kPeer, 7001, 80));
        const Bytes other = lastWan();
        EXPECT_NE(rd16(&other[20]), rd16(&tcp[20]));
        EXPECT_EQ(stats().tcp_entries, 2u);
        EXPECT_EQ(in(replyTo(tcp)), 1);
        sim::HostAllocScope host;
        ASSERT_FALSE(gCap->lan[0].empty());
        EXPECT_EQ(rd16(&gCap->lan[0].back()[22]), 7001);
    });
    ASSERT_TRUE(r.finished);
}

/* A host that opened and closed as many connections as the table holds
 * (closed by FIN both ways, reset by either side, or never answered) opens
 * the next one at once; on the virtual clock the closed and half-open
 * mappings are gone within a few ageing steps while the new, established
 * one stays. */
TEST_F(Nat, ShortConnectionsLeaveRoomForNewOnes)
{
    enum Close { kFinBothWays, kPeerReset, kHostReset, kUnanswered };
    for (Close how : {kFinBothWays, kPeerReset, kHostReset, kUnanswered}) {
        SCOPED_TRACE(int(how));
        cap = {};
        auto r = sim::runFirmware([&] {
            setUpWorld();
            for (uint32_t i = 0; i < IP4_NAT_MAX_ENTRIES; i++) {
                const auto port = uint16_t(10000 + i);
                if (how == kUnanswered) {
                    ASSERT_EQ(out(withFlags(packet(kTcp, kLan1, kPeer, port, 443, 0), kSyn)), 1);
                    continue;
                }
                const Bytes syn = establish(kLan1, port);
                ASSERT_FALSE(syn.empty());
                if (how == kFinBothWays) {
                    out(withFlags(packet(kTcp, kLan1, kPeer, port, 443, 0), kFin | kAck));
                    in(withFlags(replyTo(syn, 0), kFin | kAck));
                    out(withFlags(packet(kTcp, kLan1, kPeer, port, 443, 0), kAck));
                } else if (how == kPeerReset) {
                    in(withFlags(replyTo(syn, 0), kRst));
                } else {
                    out(withFlags(packet(kTcp, kLan1, kPeer, port, 443, 0), kRst | kAck));
                }
            }
            EXPECT_EQ(stats().tcp_entries, uint32_t(IP4_NAT_MAX_ENTRIES));
            const size_t before = wanCount();
            const Bytes syn = establish(kLan1, 9000);
            ASSERT_EQ(wanCount(), before + 2) << "the new connection was refused";
            EXPECT_EQ(stats().table_full, 0u);

            osiThreadSleep(190 * 1000);
            EXPECT_EQ(stats().tcp_entries, 1u);
            EXPECT_EQ(in(withFlags(replyTo(syn, 4), kAck)), 1);
        });
        ASSERT_TRUE(r.finished);
    }
}

/* With an exposed host, SYNs from outside (as many as the table holds, from
 * ports never answered) take at most their share: a host still opens a
 * connection, the exposed host is still reached by a new peer, and the
 * half-open mappings are gone within a few ageing steps. */
TEST_F(Nat, OutsideSynFloodLeavesRoomForHosts)
{
    auto r = sim::runFirmware([&] {
        setUpWorld(NETIF_LINK_MODE_NC_LAN);
        zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
        dmz->status = 1;
        IP4_ADDR(&dmz->ip_addr, kLan1[0], kLan1[1], kLan1[2], kLan1[3]);
        for (uint32_t i = 0; i < IP4_NAT_MAX_ENTRIES; i++)
            in(withFlags(packet(kTcp, kPeer, kWan, uint16_t(30000 + i), 8080, 0), kSyn));
        EXPECT_LE(stats().tcp_entries, uint32_t(IP4_NAT_MAX_INBOUND));

        const size_t before = wanCount();
        const Bytes syn = establish(kLan2, 6000);
        ASSERT_EQ(wanCount(), before + 2) << "the host's connection was refused";
        EXPECT_EQ(stats().table_full, 0u);

        const uint8_t newPeer[4] = {203, 0, 113, 5};
        size_t reached;
        {
            sim::HostAllocScope host;
            reached = gCap->lan[0].size();
        }
        EXPECT_EQ(in(withFlags(packet(kTcp, newPeer, kWan, 5555, 8080, 0), kSyn)), 1);
        {
            sim::HostAllocScope host;
            ASSERT_EQ(gCap->lan[0].size(), reached + 1);
            EXPECT_EQ(memcmp(&gCap->lan[0].back()[12], newPeer, 4), 0);
        }

        osiThreadSleep(190 * 1000);
        EXPECT_EQ(stats().tcp_entries, 1u);
        EXPECT_EQ(in(withFlags(replyTo(syn, 4), kAck)), 1);
        dmz->status = 0;
    });
    ASSERT_TRUE(r.finished);
}

/* Established connections are never taken back: with the table full of
 * them a new connection is refused, and after a long idle time each one
 * still maps. */
TEST_F(Nat, EstablishedConnectionsSurviveAFullTable)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        std::vector<Bytes> syns;
        for (uint32_t i = 0; i < IP4_NAT_MAX_ENTRIES; i++) {
            const Bytes syn = establish(i % 2 == 0 ? kLan1 : kLan2, uint16_t(10000 + i));
            sim::HostAllocScope host;
            syns.push_back(syn);
        }
        const size_t before = wanCount();
        EXPECT_EQ(out(withFlags(packet(kTcp, kLan1, kPeer, 9000, 443, 0), kSyn)), 1);
        EXPECT_EQ(wanCount(), before);
        EXPECT_EQ(stats().table_full, 1u);
        EXPECT_EQ(stats().reclaimed, 0u);

        osiThreadSleep(500 * 1000);
        for (const Bytes &syn : syns)
            EXPECT_EQ(in(withFlags(replyTo(syn, 4), kAck)), 1);
        sim::HostAllocScope host;
        EXPECT_EQ(gCap->lan[0].size() + gCap->lan[1].size(), 2 * size_t(IP4_NAT_MAX_ENTRIES));
    });
    ASSERT_TRUE(r.finished);
}

/* A full table refuses new flows (dropped, not sent with the inside
 * address) and counts them; flows already mapped go on. */
TEST_F(Nat, FullTableRefusesAndReports)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        for (uint32_t i = 0; i < IP4_NAT_MAX_ENTRIES; i++)
            ASSERT_EQ(out(packet(kUdp, kLan1, kPeer, uint16_t(10000 + i), 9)), 1);
        size_t sent;
        {
            sim::HostAllocScope host;
            sent = gCap->wan.size();
        }
        EXPECT_EQ(out(packet(kUdp, kLan1, kPeer, 9999, 9)), 1);
        EXPECT_EQ(out(packet(kUdp, kLan1, kPeer, 10000, 9)), 1); /* mapped already */
        const ip4_nat_stats_t s = stats();
        EXPECT_EQ(s.udp_entries, uint32_t(IP4_NAT_MAX_ENTRIES));
        EXPECT_EQ(s.table_full, 1u);
        sim::HostAllocScope host;
        EXPECT_EQ(gCap->wan.size(), sent + 1);
        EXPECT_EQ(rd16(&gCap->wan.back()[20]), rd16(&gCap->wan[0][20]));
    });
    ASSERT_TRUE(r.finished);
}

/* Echo requests of two hosts with the same identifier to one peer leave
 * with different identifiers; each reply reaches its host with its own
 * identifier back; a second reply to one request is refused. */
TEST_F(Nat, IcmpIdentifiersKeepHostsApart)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        out(packet(kIcmp, kLan1, kPeer, 8, 0x4242));
        const Bytes a = lastWan();
        out(packet(kIcmp, kLan2, kPeer, 8, 0x4242));
        const Bytes b = lastWan();
        EXPECT_TRUE(checksumsHold(a));
        EXPECT_TRUE(checksumsHold(b));
        EXPECT_NE(rd16(&a[24]), rd16(&b[24]));
        EXPECT_EQ(in(replyTo(b)), 1);
        EXPECT_EQ(in(replyTo(a)), 1);
        EXPECT_EQ(in(replyTo(a)), 0);
        sim::HostAllocScope host;
        ASSERT_EQ(gCap->lan[0].size(), 1u);
        ASSERT_EQ(gCap->lan[1].size(), 1u);
        EXPECT_EQ(rd16(&gCap->lan[0][0][24]), 0x4242);
        EXPECT_EQ(rd16(&gCap->lan[1][0][24]), 0x4242);
        EXPECT_TRUE(checksumsHold(gCap->lan[1][0]));
    });
    ASSERT_TRUE(r.finished);
}

/* Without a mapping (and no exposed host) nothing from outside is let in:
 * a TCP SYN, a UDP datagram, an echo request, a reply to a port never
 * used, a packet to another address than the WAN's. */
TEST_F(Nat, InboundWithoutMappingRefused)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        out(packet(kTcp, kLan1, kPeer, 6000, 80));
        const Bytes seen = lastWan();
        Bytes wrongDst = replyTo(seen);
        wrongDst[19] ^= 1;
        setChecksums(wrongDst);
        const Bytes cases[] = {
            packet(kTcp, kPeer, kWan, 80, 20000),
            packet(kUdp, kPeer, kWan, 53, 40000),
            packet(kIcmp, kPeer, kWan, 8, 1),
            packet(kTcp, kPeer, kWan, 80, uint16_t(rd16(&seen[20]) + 1)),
            wrongDst,
        };
        for (const Bytes &c : cases)
            EXPECT_EQ(in(c), 0);
        EXPECT_EQ(stats().inbound_refused, 5u);
        sim::HostAllocScope host;
        EXPECT_TRUE(gCap->lan[0].empty());
    });
    ASSERT_TRUE(r.finished);
}

/* Removing a configuration takes its mappings with it. */
TEST_F(Nat, RemoveDropsMappings)
{
    auto r = sim::runFirmware([&] {
        setUpWorld();
        out(packet(kTcp, kLan1, kPeer, 6000, 80));
        const Bytes seen = lastWan();
        out(packet(kTcp, kLan2, kPeer, 6000, 80));
        LOCK_TCPIP_CORE();
        ip4_nat_remove(&gWorld->cfg[0]);
        UNLOCK_TCPIP_CORE();
        EXPECT_EQ(stats().tcp_entries, 1u);
        EXPECT_EQ(in(replyTo(seen)), 0);
        EXPECT_EQ(out(packet(kTcp, kLan1, kPeer, 6000, 80)), 0); /* no configuration any more */
    });
    ASSERT_TRUE(r.finished);
}

/* Many flows of two hosts at once, their inside ports sharing a few low
 * bit patterns: every outside port is different and in its host's block,
 * and every reply reaches its host and port. */
TEST_F(Nat, ManyParallelFlows)
{
    constexpr int kPerHost = 250;
    auto r = sim::runFirmware([&] {
        setUpWorld();
        std::vector<std::pair<int, uint16_t>> inside;
        std::vector<Bytes> seen;
        for (int i = 0; i < kPerHost; i++) {
            const uint16_t port = uint16_t(1024 * (i % 60 + 1) + i / 60);
            for (int h = 0; h < 2; h++) {
                ASSERT_EQ(out(packet(kTcp, h == 0 ? kLan1 : kLan2, kPeer, port, 443)), 1);
                const Bytes b = lastWan();
                sim::HostAllocScope host;
                inside.emplace_back(h, port);
                seen.push_back(b);
            }
        }
        std::vector<uint16_t> ports;
        for (size_t i = 0; i < seen.size(); i++) {
            const uint16_t p = rd16(&seen[i][20]);
            const uint32_t block = 20000 + 1024u * uint32_t(inside[i].first);
            EXPECT_GE(p, block);
            EXPECT_LT(p, block + 1024);
            EXPECT_TRUE(checksumsHold(seen[i]));
            sim::HostAllocScope host;
            ports.push_back(p);
        }
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << "two flows share an outside port";
        for (const Bytes &b : seen)
            EXPECT_EQ(in(replyTo(b)), 1);
        sim::HostAllocScope host;
        ASSERT_EQ(gCap->lan[0].size(), size_t(kPerHost));
        ASSERT_EQ(gCap->lan[1].size(), size_t(kPerHost));
        size_t k[2] = {0, 0};
        for (const auto &[h, port] : inside) {
            const Bytes &back = gCap->lan[h][k[h]++];
            EXPECT_EQ(rd16(&back[22]), port);
            EXPECT_TRUE(checksumsHold(back));
        }
        EXPECT_EQ(stats().no_port, 0u);
    });
    ASSERT_TRUE(r.finished);
}

/* With an exposed host on the USB host's LAN: a connection from outside
 * reaches it and its answers leave from the WAN address to the peer's
 * port; DNS queries go to the context's server and the answers come from
 * the address the host asked. */
TEST_F(Nat, DmzHostAndDnsRedirection)
{
    auto r = sim::runFirmware([&] {
        setUpWorld(NETIF_LINK_MODE_NC_LAN);
        zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
        dmz->status = 1;
        IP4_ADDR(&dmz->ip_addr, kLan1[0], kLan1[1], kLan1[2], kLan1[3]);
        IP4_ADDR(&dmz->dns_server, 9, 9, 9, 9);

        EXPECT_EQ(in(packet(kTcp, kPeer, kWan, 5555, 8080)), 1);
        Bytes toHost;
        {
            sim::HostAllocScope host;
            ASSERT_EQ(gCap->lan[0].size(), 1u);
            toHost = gCap->lan[0][0];
        }
        EXPECT_EQ(memcmp(&toHost[16], kLan1, 4), 0);
        EXPECT_EQ(memcmp(&toHost[12], kPeer, 4), 0);
        EXPECT_EQ(rd16(&toHost[22]), 8080);
        EXPECT_TRUE(checksumsHold(toHost));
        EXPECT_EQ(out(replyTo(toHost)), 1);
        const Bytes answer = lastWan();
        EXPECT_EQ(memcmp(&answer[12], kWan, 4), 0);
        EXPECT_EQ(memcmp(&answer[16], kPeer, 4), 0);
        EXPECT_EQ(rd16(&answer[20]), 8080);
        EXPECT_EQ(rd16(&answer[22]), 5555);
        EXPECT_TRUE(checksumsHold(answer));

        const uint8_t asked[4] = {10, 0, 0, 53}, real[4] = {9, 9, 9, 9};
        EXPECT_EQ(out(packet(kUdp, kLan1, asked, 3333, 53)), 1);
        const Bytes q = lastWan();
        EXPECT_EQ(memcmp(&q[16], real, 4), 0);
        EXPECT_TRUE(checksumsHold(q));
        EXPECT_EQ(in(replyTo(q)), 1);
        sim::HostAllocScope host;
        const Bytes &a = gCap->lan[0].back();
        EXPECT_EQ(memcmp(&a[12], asked, 4), 0);
        EXPECT_EQ(rd16(&a[22]), 3333);
        EXPECT_TRUE(checksumsHold(a));
        dmz->status = 0;
    });
    ASSERT_TRUE(r.finished);
}

namespace {
bool assignedForPpp(uint8_t linkMode) { return linkMode == NETIF_LINK_MODE_PPP_NETIF; }
} // namespace

/* A PPP LAN in assigned-port mode keeps the inside port outside, unless
 * another live mapping holds it: then a port of its block. */
TEST_F(Nat, AssignedPortsKeepTheInsidePort)
{
    auto r = sim::runFirmware([&] {
        setUpWorld(NETIF_LINK_MODE_PPP_NETIF, NETIF_LINK_MODE_PPP_NETIF);
        const ip4_nat_lan_policy_t policy = {assignedForPpp, nullptr};
        ip4_nat_set_lan_policy(&policy);
        out(packet(kTcp, kLan1, kPeer, 5000, 80));
        const Bytes a = lastWan();
        out(packet(kTcp, kLan2, kPeer, 5000, 80));
        const Bytes b = lastWan();
        EXPECT_EQ(rd16(&a[20]), 5000);
        EXPECT_EQ(rd16(&b[20]), 21024 + (5000 & 0x3FF));
        ip4_nat_set_lan_policy(nullptr);
    });
    ASSERT_TRUE(r.finished);
}

TEST(NatEnable, PerSimAndContextBits)
{
    struct Case {
        uint32_t cfg;
        uint8_t sim, cid;
        bool on;
    } cases[] = {
        {0x0001, 0, 1, true},  {0x0001, 0, 2, false}, {0x0100, 1, 1, true},  {0x0100, 0, 1, false},
        {0x0080, 0, 8, true},  {0x0100, 0, 15, true}, {0x0000, 0, 15, false}, {0xFFFFFFFF, 0, 0, false},
        {0xFFFFFFFF, 0, 9, false}, {0xFFFFFFFF, 3, 1, false},
    };
    for (const Case &c : cases) {
        set_nat_enable(c.cfg);
        EXPECT_EQ(get_nat_enabled(c.sim, c.cid), c.on) << std::hex << c.cfg << " " << int(c.sim) << " " << int(c.cid);
    }
    set_nat_enable(0);
}

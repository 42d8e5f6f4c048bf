/* The translator on an IPv6-only context's interface, through the modem
 * model: IPv4 sockets get the virtual address, their packets leave as IPv6
 * under the NAT64 prefix and the answers come back as IPv4; what cannot be
 * translated never goes onto the bearer as IPv4; native IPv6 is left
 * alone; the MTU an advertisement brings reaches the translator and the
 * interface. */
#include <gtest/gtest.h>

#include "../src/clat_translate.h"
#include "lwip/sockets.h"
#include "xlat_test_util.h"

using namespace xlattest;

namespace {

const uint8_t kWkp[16] = {0, 0x64, 0xff, 0x9b};
const uint8_t kPeer4[4] = {11, 0, 0, 1};
const uint8_t kSrcPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};

/* A UDP datagram from the peer (under the NAT64 prefix) to the CLAT's
 * address, as the network delivers it. */
Bytes fromPeer(const uint8_t src[16], const uint8_t dst[16], uint16_t sport, uint16_t dport, const Bytes &data,
               uint8_t next = 17)
{
    Bytes p(48 + data.size());
    p[0] = 0x60;
    wr16(&p[4], uint32_t(8 + data.size()));
    p[6] = next;
    p[7] = 60;
    memcpy(&p[8], src, 16);
    memcpy(&p[24], dst, 16);
    wr16(&p[40], sport);
    wr16(&p[42], dport);
    if (next == 17)
        wr16(&p[44], uint32_t(8 + data.size()));
    memcpy(&p[48], data.data(), data.size());
    p[46] = p[47] = 0;
    wr16(&p[46], clat::fold(clat::sum16(&p[40], 8 + data.size(),
                                        clat::pseudo6(&p[8], &p[24], uint32_t(8 + data.size()), next))));
    return p;
}

int udpSocket(int family, uint16_t port = 0)
{
    int s = lwip_socket(family, SOCK_DGRAM, 0);
    struct timeval t = {2, 0};
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (port != 0 && family == AF_INET6) {
        sockaddr_in6 a = {};
        a.sin6_len = sizeof a;
        a.sin6_family = AF_INET6;
        a.sin6_port = lwip_htons(port);
        lwip_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    return s;
}

/* The context up with a static NAT64 prefix and the advertised /64 given
 * to the translator (firmware thread). */
bool upWithPrefix()
{
    configure(false);
    if (!nettest::bringUp())
        return false;
    ip6_addr_t prefix;
    memcpy(prefix.addr, kSrcPrefix, 16);
    ip6_addr_clear_zone(&prefix);
    LOCK_TCPIP_CORE();
    const uint32_t r = zv_xlat_set_src_prefix_len(getGprsNetIf(0, 1), &prefix, 64, 0);
    UNLOCK_TCPIP_CORE();
    return r == 0 && zv_xlat_get_enable() == 1;
}

Bytes ours6()
{
    Bytes a(kSrcPrefix, kSrcPrefix + 16);
    a[12] = 192;
    a[15] = 2;
    return a;
}

} // namespace

class ClatPath : public XlatFixture {};

/* An IPv4 datagram out and its answer back. */
TEST_F(ClatPath, Ipv4DatagramOutAndBack)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        uint32_t local = 0;
        Bytes sent, answer;
        uint32_t from = 0;
        uint16_t fromPort = 0;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        struct netif *n = getGprsNetIf(0, 1);
        got.local = netif_ip4_addr(n)->addr;
        int s = udpSocket(AF_INET);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(7777);
        memcpy(&to.sin_addr, kPeer4, 4);
        const size_t before = up.count();
        ASSERT_EQ(lwip_sendto(s, "ping464", 7, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 7);
        ASSERT_TRUE(nettest::waitFor([&] { return up.count() > before; }));
        const Bytes sent = up.at(before);
        {
            sim::HostAllocScope host;
            got.sent = sent;
        }
        /* The answer to what left: swap the addresses and ports. */
        const Bytes data = {'p', 'o', 'n', 'g'};
        ASSERT_TRUE(sim::modem::packet::sendDownlink(
            0, 1, {fromPeer(&sent[24], &sent[8], rd16(&sent[42]), rd16(&sent[40]), data)}));
        char buf[32];
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        const int n2 = int(lwip_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len));
        lwip_close(s);
        sim::HostAllocScope host;
        if (n2 > 0)
            got.answer.assign(buf, buf + n2);
        got.from = from.sin_addr.s_addr;
        got.fromPort = lwip_ntohs(from.sin_port);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.local, PP_HTONL(0xC0000002UL)); /* 192.0.0.(cid + 1) */
    ASSERT_GE(got.sent.size(), 48u + 7);
    EXPECT_EQ(got.sent[0] >> 4, 6);
    EXPECT_EQ(got.sent[6], 17);
    EXPECT_EQ(Bytes(got.sent.begin() + 8, got.sent.begin() + 24), ours6());
    EXPECT_EQ(memcmp(&got.sent[24], kWkp, 12), 0);
    EXPECT_EQ(memcmp(&got.sent[36], kPeer4, 4), 0);
    EXPECT_EQ(rd16(&got.sent[42]), 7777);
    EXPECT_EQ(clat::fold(clat::sum16(&got.sent[40], got.sent.size() - 40,
                                     clat::pseudo6(&got.sent[8], &got.sent[24], uint32_t(got.sent.size() - 40), 17))),
              0);
    EXPECT_EQ(got.answer, (Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(memcmp(&got.from, kPeer4, 4), 0);
    EXPECT_EQ(got.fromPort, 7777);
}

/* IPv4 the translator cannot take (a private destination) is dropped, not
 * written onto the IPv6-only bearer as IPv4. */
TEST_F(ClatPath, NoRawIpv4OnTheBearer)
{
    Uplink up;
    ipv6OnlyContext(&up);
    size_t after = 1, before = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        int s = udpSocket(AF_INET);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(53);
        to.sin_addr.s_addr = PP_HTONL(0xC0A80101UL); /* 192.168.1.1 */
        before = up.count();
        lwip_sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        osiThreadSleep(200);
        after = up.count();
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after, before);
}

/* Native IPv6 (from outside the prefix) reaches the IPv6 socket untouched,
 * and no error goes back for it even with ICMPv6 errors on. A ping from
 * the prefix is answered by the IPv4 stack and leaves as an ICMPv6 echo
 * reply with the same identifier and sequence. */
TEST_F(ClatPath, NativeIpv6AndPing)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        Bytes native;
        size_t errorsBack = 99;
        Bytes reply;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        zv_clat_get_cfg(0)->icmpv6_err_mode = 2;
        struct netif *n = getGprsNetIf(0, 1);
        Bytes ll(16);
        memcpy(ll.data(), netif_ip6_addr(n, 0)->addr, 16);
        const uint8_t native[16] = {0x20, 0x01, 0x0d, 0xb8, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        int s = udpSocket(AF_INET6, 5353);
        const size_t before = up.count();
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {fromPeer(native, ll.data(), 999, 5353, {'v', '6'})}));
        char buf[16];
        const int k = int(lwip_recv(s, buf, sizeof buf, 0));
        lwip_close(s);
        osiThreadSleep(100);
        {
            sim::HostAllocScope host;
            if (k > 0)
                got.native.assign(buf, buf + k);
        }
        size_t errors = 0;
        for (size_t i = before; i < up.count(); i++) {
            const Bytes p = up.at(i);
            errors += p.size() > 40 && p[6] == 58 && p[40] < 128;
        }
        got.errorsBack = errors;

        /* An echo request from 11.0.0.1 under the prefix to our address. */
        uint8_t peer6[16];
        memcpy(peer6, kWkp, 12);
        memcpy(peer6 + 12, kPeer4, 4);
        const Bytes ours = ours6();
        Bytes echo = fromPeer(peer6, ours.data(), 0, 0, {1, 2, 3, 4}, 58);
        echo[40] = 128;
        echo[41] = 0;
        wr16(&echo[44], 0xABCD);
        wr16(&echo[46], 0);
        wr16(&echo[46], 0x0007); /* sequence; the checksum again below */
        echo[42] = echo[43] = 0;
        wr16(&echo[42], clat::fold(clat::sum16(&echo[40], echo.size() - 40,
                                               clat::pseudo6(&echo[8], &echo[24], uint32_t(echo.size() - 40), 58))));
        const size_t mark = up.count();
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {echo}));
        nettest::waitFor([&] { return up.count() > mark; }, 1000);
        sim::HostAllocScope host;
        if (up.count() > mark)
            got.reply = up.at(mark);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.native, (Bytes{'v', '6'}));
    EXPECT_EQ(got.errorsBack, 0u);
    ASSERT_GE(got.reply.size(), 48u);
    EXPECT_EQ(got.reply[6], 58);
    EXPECT_EQ(got.reply[40], 129);
    EXPECT_EQ(rd16(&got.reply[44]), 0xABCD);
    EXPECT_EQ(rd16(&got.reply[46]), 0x0007);
    EXPECT_EQ(memcmp(&got.reply[24], kWkp, 12), 0);
    EXPECT_EQ(clat::fold(clat::sum16(&got.reply[40], got.reply.size() - 40,
                                     clat::pseudo6(&got.reply[8], &got.reply[24], uint32_t(got.reply.size() - 40), 58))),
              0);
}

/* An advertised IPv6 MTU within 576..1480 becomes the translator's (a
 * multiple of 4) and sets the virtual interface's IPv4 MTU; 1500 is not
 * taken. */
TEST_F(ClatPath, AdvertisedMtuHandedOver)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct Case {
        uint32_t mtu6;
        uint32_t ret;
        int cfgMtu;
        uint16_t ipv4Mtu;
    };
    std::vector<Case> got;
    const uint32_t offered[] = {1500, 1280, 1402};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        struct netif *n = getGprsNetIf(0, 1);
        for (uint32_t mtu6 : offered) {
            /* A router advertisement with the MTU option, as the stack sees it. */
            uint8_t ra[16 + 8] = {134};
            ra[16] = 5;
            ra[17] = 1;
            ra[20] = uint8_t(mtu6 >> 24);
            ra[21] = uint8_t(mtu6 >> 16);
            ra[22] = uint8_t(mtu6 >> 8);
            ra[23] = uint8_t(mtu6);
            LOCK_TCPIP_CORE();
            zv_xlat_observe_ra(n, ra, sizeof ra);
            const Case c = {mtu6, zv_xlat_set_ipv6_mtu(n, mtu6), zv_clat_get_cfg(0)->mtu, n->mtu};
            UNLOCK_TCPIP_CORE();
            sim::HostAllocScope host;
            got.push_back(c);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ret, ZV_XLAT_ERR_PARAM);
    EXPECT_EQ(got[0].cfgMtu, 1280);
    EXPECT_EQ(got[0].ipv4Mtu, 1256); /* as created */
    EXPECT_EQ(got[1].cfgMtu, 1280);
    EXPECT_EQ(got[1].ipv4Mtu, 1256);
    EXPECT_EQ(got[2].cfgMtu, 1400);
    EXPECT_EQ(got[2].ipv4Mtu, 1376);
}

/* A translated packet the packet path refuses fails the send, as on the
 * plain path: no datagram is reported sent that never left. */
TEST_F(ClatPath, RefusedWriteFailsTheSend)
{
    Uplink up;
    ipv6OnlyContext(&up);
    int sentBefore = 0, sentAfter = 0;
    uint32_t failed = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        int s = udpSocket(AF_INET);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(9);
        memcpy(&to.sin_addr, kPeer4, 4);
        sentBefore = int(lwip_sendto(s, "a", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
        /* The modem's side of the context goes away under the interface. */
        drvPsIntfClose(ps->pspathIntf);
        sentAfter = int(lwip_sendto(s, "b", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
        failed = ps->ul_failed;
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sentBefore, 1);
    EXPECT_LT(sentAfter, 0);
    EXPECT_EQ(failed, 1u);
}

/* An IPv4 context beside the IPv6-only one keeps its own IPv4: its packets
 * to public addresses leave as IPv4, untranslated. */
TEST_F(ClatPath, OtherContextsAreNotTranslated)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        Bytes sent;
        uint8_t cid = 0;
    } got;
    std::mutex m;
    std::vector<std::pair<uint8_t, Bytes>> perCid;
    sim::modem::packet::setUplinkTap([&](unsigned, uint8_t cid, const Bytes &p) {
        std::lock_guard<std::mutex> l(m);
        perCid.emplace_back(cid, p);
        return false;
    });
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        /* Context 2 activated beside it: IPv4 as the world gives it. */
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.nPdpType = 1;
        ctx.nApnSize = 8;
        memcpy(ctx.pApn, "internet", 8);
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(2, &ctx, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_GprsAct(1, 2, 8, CFW_SIM_0), 0u);
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_ACT;
        ev.param1 = 2;
        osiEventSend(netGetTaskID(), &ev);
        ASSERT_TRUE(nettest::waitFor([] { return getGprsNetIf(0, 2) != nullptr; }));
        struct netif *v4 = getGprsNetIf(0, 2);
        int s = udpSocket(AF_INET);
        sockaddr_in local = {};
        local.sin_len = sizeof local;
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = netif_ip4_addr(v4)->addr;
        lwip_bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(9);
        memcpy(&to.sin_addr, kPeer4, 4);
        lwip_sendto(s, "v4", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        osiThreadSleep(100);
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    std::lock_guard<std::mutex> l(m);
    bool found = false;
    for (const auto &[cid, p] : perCid) {
        if (cid == 2 && p.size() >= 20 && p[9] == 17) {
            found = true;
            EXPECT_EQ(p[0] >> 4, 4);
            EXPECT_EQ(memcmp(&p[16], kPeer4, 4), 0);
        }
    }
    EXPECT_TRUE(found);
}

/* With a fixed NAT64 prefix, an IPv4 context that came up first does not
 * keep the translator off for the IPv6-only one that follows. */
TEST_F(ClatPath, FixedPrefixTranslatesWhateverCameFirst)
{
    Uplink up;
    ipv6OnlyContext(&up);
    uint8_t enableAfterV4 = 9, enableAfterV6 = 9;
    auto r = sim::runFirmware([&] {
        configure(false);
        ASSERT_TRUE(nettest::bringUp(2)); /* IPv4, as the world gives cid 2 */
        enableAfterV4 = zv_xlat_get_enable();
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.nPdpType = 2;
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_GprsAct(1, 1, 9, CFW_SIM_0), 0u);
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_ACT;
        ev.param1 = 1;
        osiEventSend(netGetTaskID(), &ev);
        ASSERT_TRUE(nettest::waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        enableAfterV6 = zv_xlat_get_enable();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(enableAfterV4, 1);
    EXPECT_EQ(enableAfterV6, 1);
}

/* A datagram whose TTL runs out at the translator does not go onto the
 * bearer; the module's stack gets the ICMPv4 "time exceeded" from the
 * translator's gateway address, quoting it. */
TEST_F(ClatPath, ErrorsBackReachTheModuleStack)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        size_t uplinkBefore = 0, uplinkAfter = 1;
        Bytes icmp;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upWithPrefix());
        int raw = lwip_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        struct timeval t = {2, 0};
        lwip_setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        int s = udpSocket(AF_INET);
        int ttl = 1;
        lwip_setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(33434);
        memcpy(&to.sin_addr, kPeer4, 4);
        got.uplinkBefore = up.count();
        lwip_sendto(s, "trace", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        uint8_t buf[256];
        const int n = int(lwip_recv(raw, buf, sizeof buf, 0));
        got.uplinkAfter = up.count();
        lwip_close(s);
        lwip_close(raw);
        sim::HostAllocScope host;
        if (n > 0)
            got.icmp.assign(buf, buf + n);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.uplinkAfter, got.uplinkBefore);
    ASSERT_GE(got.icmp.size(), 20u + 8 + 28);
    const uint8_t gateway[4] = {192, 0, 0, 1};
    EXPECT_EQ(memcmp(&got.icmp[12], gateway, 4), 0);
    EXPECT_EQ(got.icmp[20], 11); /* time exceeded */
    EXPECT_EQ(memcmp(&got.icmp[28 + 16], kPeer4, 4), 0); /* the quoted datagram's destination */
}

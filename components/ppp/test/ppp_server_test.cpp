/* The PPP dial-up server against a PPP peer: a second PPP control block of
 * the same stack, dialling as a client over a byte pipe that stands in for
 * the host's serial line. The server side runs through a real channel in
 * data mode (the data-mode engine) over a fake device, with the context
 * brought up through the modem model and slirp, so the peer's packets reach
 * a UDP echo server on the host's loopback and come back. */
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "../../net/test/net_test_util.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/pppos.h"
#include "osi_api.h"
#include "ppp_serial.h"
#include "net_ip_divert.h"
#include "ppp_session.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"
#include "ppp_test_peer.h"

using namespace nettest;
using namespace ppptest;

namespace {
class PppServer : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        gWire = Wire{};
        gPeer.statuses.clear();
        gPeer.datagrams.clear();
        gEnded = Ended{};
    }
};

enum class HangUp { Module, Host, ContextGoes };

struct DialResult {
    bool started = false;
    bool secondRefused = false;
    bool peerUp = false;
    bool serverUp = false;
    bool ipv6cpUp = false;
    uint32_t peerAddr = 0, contextAddr = 0;
    uint32_t peerDns[2] = {0, 0}, contextDns[2] = {0, 0};
    uint8_t linkModeUp = 0, linkModeAfter = 0;
    std::vector<std::string> echoes;
    bool ended = false;
    int endedCalls = 0;
    int modeAfter = -1;
    bool sessionGone = false;
    bool contextKept = false;
    std::vector<int> peerStatuses;
};

/* Dials, exchanges datagrams through the context with a loopback echo
 * server, hangs up from the module's side. */
DialResult dialAndHangUp(uint16_t echoPort, const std::vector<std::string> &payloads, uint32_t writeSpace,
                         HangUp how)
{
    DialResult r;
    EXPECT_TRUE(bringUp());
    zorv_data_engine_start();
    zv_dispatch *ch = openChannel();
    gPeer.ch = ch;
    gWire.writeSpace = writeSpace;

    r.started = zorv_ppp_serial_start(ch, 1, 0, 0, onEnded, nullptr) == 0;
    if (!r.started)
        return r;
    zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
    /* The context's interface now serves the link: a second dial is refused. */
    r.secondRefused = pppSessionCreate(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) ==
                      nullptr;

    LOCK_TCPIP_CORE();
    gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
    ppp_set_usepeerdns(gPeer.pcb, 1);
    ppp_connect(gPeer.pcb, 0);
    UNLOCK_TCPIP_CORE();

    pppSession_t *s = zorv_ppp_serial_session(ch);
    r.peerUp = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(s); }, 20000);
    r.serverUp = pppSessionIpcpUp(s);
    r.ipv6cpUp = pump([] { return gPeer.pcb->ipv6cp_is_up != 0; }, 5000);

    LOCK_TCPIP_CORE();
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
    r.peerAddr = ip4_addr_get_u32(netif_ip4_addr(&gPeer.netif));
    r.contextAddr = ip4_addr_get_u32(netif_ip4_addr(&ps->netif));
    for (int i = 0; i < 2; i++) {
        r.peerDns[i] = gPeer.pcb->ipcp_gotoptions.dnsaddr[i];
        r.contextDns[i] = ip4_addr_get_u32(ip_2_ip4(&ps->dns_server[0][i]));
    }
    r.linkModeUp = ps->link_mode;
    /* The peer's datagrams leave by its own link (its source address is
     * the context's, which the module's interface also carries). */
    struct udp_pcb *u = udp_new();
    udp_bind(u, IP4_ADDR_ANY, 40000);
    udp_recv(u, peerUdpRecv, nullptr);
    UNLOCK_TCPIP_CORE();

    ip_addr_t host = hostAddress();
    for (const std::string &payload : payloads) {
        LOCK_TCPIP_CORE();
        struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(payload.size()), PBUF_RAM);
        pbuf_take(p, payload.data(), uint16_t(payload.size()));
        udp_sendto_if(u, p, &host, echoPort, &gPeer.netif);
        pbuf_free(p);
        UNLOCK_TCPIP_CORE();
        const size_t want = r.echoes.size() + 1;
        pump([&] { return gPeer.datagrams.size() >= want; }, 3000);
        sim::HostAllocScope hs;
        r.echoes = gPeer.datagrams;
    }

    /* Hang-up from the module (ATH): the LCP terminate exchange, then the
     * link's end. */
    if (how == HangUp::Host) {
        LOCK_TCPIP_CORE();
        ppp_close(gPeer.pcb, 0);
        UNLOCK_TCPIP_CORE();
    } else if (how == HangUp::Module) {
        zorv_ppp_serial_hangup(ch, 0);
    } else {
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_DEACT;
        ev.param1 = 1;
        osiEventSend(netGetTaskID(), &ev);
    }
    r.ended = pump([&] { return gEnded.calls > 0; }, 10000);
    /* The peer ends after acknowledging the terminate request and waiting
     * its restart time. */
    pump([] { return !gPeer.statuses.empty() && gPeer.statuses.back() != PPPERR_NONE; }, 8000);
    r.endedCalls = gEnded.calls;
    r.modeAfter = zorv_dispatch_get_mode(ch);
    r.sessionGone = zorv_ppp_serial_session(ch) == nullptr && !pppSessionIsAlive(s);
    LOCK_TCPIP_CORE();
    r.contextKept = getGprsNetIf(0, 1) != nullptr;
    r.linkModeAfter = r.contextKept ? netif_ps_of(getGprsNetIf(0, 1))->link_mode : 0;
    udp_remove(u);
    ppp_close(gPeer.pcb, 1);
    ppp_free(gPeer.pcb);
    UNLOCK_TCPIP_CORE();
    sim::HostAllocScope hs;
    r.peerStatuses = gPeer.statuses;
    return r;
}

void checkDial(const DialResult &r, const std::vector<std::string> &payloads, HangUp how)
{
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.secondRefused) << "a second dial on a context already in PPP mode";
    ASSERT_TRUE(r.peerUp) << "LCP and IPCP did not come up";
    EXPECT_TRUE(r.serverUp);
    EXPECT_TRUE(r.ipv6cpUp) << "IPV6CP came up too";
    EXPECT_NE(r.contextAddr, 0u);
    EXPECT_EQ(r.peerAddr, r.contextAddr) << "the host gets the context's address";
    EXPECT_NE(r.contextDns[0], 0u);
    EXPECT_EQ(r.peerDns[0], r.contextDns[0]) << "the context's DNS servers are handed to the host";
    EXPECT_EQ(r.peerDns[1], r.contextDns[1]);
    EXPECT_EQ(r.linkModeUp, NETIF_LINK_MODE_PPP);
    EXPECT_EQ(r.echoes, payloads) << "each datagram reached the loopback server through the context and came back";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.endedCalls, 1) << "the end is reported once";
    EXPECT_EQ(r.modeAfter, ZV_ATC_MODE);
    EXPECT_TRUE(r.sessionGone);
    if (how == HangUp::ContextGoes) {
        EXPECT_FALSE(r.contextKept);
    } else {
        EXPECT_TRUE(r.contextKept) << "a context the dial did not activate stays active";
        EXPECT_EQ(r.linkModeAfter, NETIF_LINK_MODE_LWIP) << "the interface is given back";
    }
    ASSERT_FALSE(r.peerStatuses.empty());
    EXPECT_EQ(r.peerStatuses.front(), PPPERR_NONE) << "the peer's link came up";
    EXPECT_GE(r.peerStatuses.size(), 2u);
    EXPECT_NE(r.peerStatuses.back(), PPPERR_NONE) << "the peer's link ended on the terminate request";
}

const std::vector<std::string> kPayloads = {"x", std::string(600, 'a'), std::string(1400, '\x7e'),
                                            std::string("\x7d\x7e\x11\x13", 4)};

void dialCase(uint32_t writeSpace, HangUp how = HangUp::Module)
{
    sim::net::UdpEchoServer server;
    DialResult r;
    auto run = sim::runFirmware([&] { r = dialAndHangUp(server.port(), kPayloads, writeSpace, how); });
    ASSERT_TRUE(run.finished) << "timed out: " << run.timedOut << " panicked: " << run.panicked << " at "
                              << run.upTimeMs;
    checkDial(r, kPayloads, how);
}

} // namespace

/* Negotiation, addresses, DNS, data through the context (payloads with the
 * link's flag and escape bytes) and the hang-up. */
TEST_F(PppServer, DialExchangesDataThroughTheContextAndHangsUp) { dialCase(4096); }

/* The same over a channel that takes 7 bytes a write: what it does not take
 * is retried in order, never counted as sent. */
TEST_F(PppServer, ShortChannelWritesAreRetriedInOrder) { dialCase(7); }

/* The host hangs up (LCP terminate request from its side): the module's
 * link ends the same way. */
TEST_F(PppServer, HostHangUpEndsTheLink) { dialCase(4096, HangUp::Host); }

/* The context ends under the link: the session lets go of the interface
 * before it is freed and the link closes with the terminate exchange. */
TEST_F(PppServer, ContextEndClosesTheLink) { dialCase(4096, HangUp::ContextGoes); }

namespace {

/* A user of the stack more urgent than "net": woken by the first packet of
 * the host's stream, it notes how many of the stream's packets the stack had
 * taken when it got the core lock. */
struct StreamProbe {
    int diverted = 0;
    int seenWhenLocked = -1;
    osiThread_t *user = nullptr;
};
StreamProbe gProbe;

int countingDivert(struct pbuf *p, struct netif *)
{
    pbuf_free(p);
    if (gProbe.diverted++ == 0) {
        osiEvent_t ev = {1, 0, 0, 0};
        osiEventSend(gProbe.user, &ev);
    }
    return 1;
}

void urgentUser(void *)
{
    osiEvent_t ev = {};
    osiEventWait(osiThreadCurrent(), &ev);
    LOCK_TCPIP_CORE();
    gProbe.seenWhenLocked = gProbe.diverted;
    UNLOCK_TCPIP_CORE();
    osiThreadExit();
}

} // namespace

/* While the host's input keeps coming, the link takes the core lock a chunk
 * at a time: a more urgent user of the stack (a socket call, a timer, another
 * interface) gets it after the chunk in hand, not after the whole stream. */
TEST_F(PppServer, InputStreamLeavesTheCoreLockToOtherUsersBetweenChunks)
{
    constexpr int kPackets = 48; /* about 6 KiB on the wire: less than the channel's ring */
    bool up = false;
    int diverted = 0;
    auto run = sim::runFirmware([&] {
        gProbe = StreamProbe{};
        EXPECT_TRUE(bringUp());
        zorv_data_engine_start();
        zv_dispatch *ch = openChannel();
        gPeer.ch = ch;
        ASSERT_EQ(zorv_ppp_serial_start(ch, 1, 0, 0, onEnded, nullptr), 0);
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
        LOCK_TCPIP_CORE();
        gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
        ppp_connect(gPeer.pcb, 0);
        UNLOCK_TCPIP_CORE();
        pppSession_t *s = zorv_ppp_serial_session(ch);
        up = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(s); }, 20000);
        if (!up)
            return;
        gProbe.user = osiThreadCreate("urgent", urgentUser, nullptr, OSI_PRIORITY_ABOVE_NORMAL, 4096, 4);
        LOCK_TCPIP_CORE();
        net_ip_divert_set(countingDivert);
        struct udp_pcb *u = udp_new();
        ip_addr_t host = hostAddress();
        for (int i = 0; i < kPackets; i++) {
            struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, 100, PBUF_RAM);
            memset(p->payload, 'a' + i % 26, 100);
            udp_sendto_if(u, p, &host, 9, &gPeer.netif);
            pbuf_free(p);
        }
        udp_remove(u);
        UNLOCK_TCPIP_CORE();
        pump([&] { return gProbe.diverted >= kPackets && gProbe.seenWhenLocked >= 0; }, 3000);
        diverted = gProbe.diverted;
        zorv_ppp_serial_hangup(ch, 1);
        pump([&] { return gEnded.calls > 0; }, 10000);
        LOCK_TCPIP_CORE();
        ppp_close(gPeer.pcb, 1);
        ppp_free(gPeer.pcb);
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(up);
    EXPECT_EQ(diverted, kPackets) << "the whole stream reached the stack";
    ASSERT_GE(gProbe.seenWhenLocked, 1);
    EXPECT_LE(gProbe.seenWhenLocked, kPackets / 3) << "the urgent user waited for the whole stream";
}

namespace {

/* An advertisement from the network to fe80::<iid>: a 64-bit prefix
 * ending in `last` and an MTU option. */
std::vector<uint8_t> advertisementTo(const uint8_t iid[8], uint8_t last, uint32_t mtu)
{
    std::vector<uint8_t> p(56, 0);
    p[0] = 0x60;
    p[6] = 58;
    p[7] = 255;
    p[8] = 0xFE;
    p[9] = 0x80;
    p[23] = 1;
    p[24] = 0xFE;
    p[25] = 0x80;
    memcpy(&p[32], iid, 8);
    p[40] = 134;
    const uint8_t prefix[32] = {3, 4, 64, 0xC0, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,
                                0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, last};
    const uint8_t mtuOption[8] = {5, 1, 0, 0, uint8_t(mtu >> 24), uint8_t(mtu >> 16), uint8_t(mtu >> 8), uint8_t(mtu)};
    p.insert(p.end(), prefix, prefix + sizeof prefix);
    p.insert(p.end(), mtuOption, mtuOption + sizeof mtuOption);
    p[5] = uint8_t(p.size() - 40);
    return p;
}

} // namespace

/* An advertisement for the dialled-in host's interface identifier gives the
 * host's side its peer prefix and lowers its IPv6 MTU to the advertised
 * one; an advertisement for another identifier tells it nothing. */
TEST_F(PppServer, AdvertisementForTheHostGivesItsSideThePrefixAndMtu)
{
    bool up = false;
    uint8_t otherPrefix = 0xFF, hostPrefix = 0;
    uint16_t mtu6Other = 0, mtu6Host = 0;
    auto run = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zorv_data_engine_start();
        zv_dispatch *ch = openChannel();
        gPeer.ch = ch;
        ASSERT_EQ(zorv_ppp_serial_start(ch, 1, 0, 0, onEnded, nullptr), 0);
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
        LOCK_TCPIP_CORE();
        gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
        ppp_connect(gPeer.pcb, 0);
        UNLOCK_TCPIP_CORE();
        pppSession_t *s = zorv_ppp_serial_session(ch);
        up = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(s) && gPeer.pcb->ipv6cp_is_up; }, 20000);
        if (!up)
            return;
        LOCK_TCPIP_CORE();
        uint8_t iid[8], other[8];
        memcpy(iid, reinterpret_cast<const uint8_t *>(netif_ip6_addr(&gPeer.netif, 0)->addr) + 8, 8);
        memcpy(other, iid, 8);
        other[7] ^= 0xFF;
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        memset(&ps->his_prefix_addr, 0, sizeof ps->his_prefix_addr);
        ps->netif.mtu = 1500;
        ps->netif.mtu6 = 1500;
        const std::vector<uint8_t> toOther = advertisementTo(other, 7, 1300);
        const std::vector<uint8_t> toHost = advertisementTo(iid, 9, 1400);
        UNLOCK_TCPIP_CORE();
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {toOther}));
        }
        pump([] { return false; }, 200);
        LOCK_TCPIP_CORE();
        otherPrefix = reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7];
        mtu6Other = ps->netif.mtu6;
        UNLOCK_TCPIP_CORE();
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {toHost}));
        }
        pump([&] { return reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7] != 0; }, 1000);
        LOCK_TCPIP_CORE();
        hostPrefix = reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7];
        mtu6Host = ps->netif.mtu6;
        UNLOCK_TCPIP_CORE();
        zorv_ppp_serial_hangup(ch, 1);
        pump([&] { return gEnded.calls > 0; }, 10000);
        LOCK_TCPIP_CORE();
        ppp_close(gPeer.pcb, 1);
        ppp_free(gPeer.pcb);
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(up) << "LCP, IPCP and IPV6CP did not come up";
    EXPECT_EQ(otherPrefix, 0) << "an advertisement for another interface identifier";
    EXPECT_EQ(mtu6Other, 1500);
    EXPECT_EQ(hostPrefix, 9) << "the host's prefix";
    EXPECT_EQ(mtu6Host, 1400) << "the advertised MTU";
}

/* The PPP dial-up server on an IPv6-only context with the translator on:
 * the dialled-in host speaks IPv4 (the translator's address is its own),
 * its datagram leaves the module as IPv6 towards the NAT64 prefix and the
 * network's IPv6 answer reaches it as IPv4. */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../xlat/test/xlat_test_util.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/pppos.h"
#include "osi_api.h"
#include "ppp_serial.h"
#include "ppp_session.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"
#include "ppp_test_peer.h"

using namespace xlattest;
using namespace ppptest;

namespace {

const uint8_t kWkp[12] = {0, 0x64, 0xff, 0x9b};
const uint8_t kServer4[4] = {11, 0, 0, 1};
const uint8_t kSrcPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
constexpr uint16_t kServerPort = 7777, kPeerPort = 40000;
/* Where the host's answers came from. */
std::vector<std::pair<uint32_t, uint16_t>> gFrom;

// Adds big-endian words to a running sum, so blocks can be chained. Only the last block may have
// an odd length, because its final byte is padded to a full word.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += rd16(p + i);
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

// Returns the complement, which serves both uses: with a zero checksum field the result is the
// value to store, and over a datagram with a correct checksum it is 0.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

/* The UDP checksum over the IPv6 pseudo-header; 0 when `p`'s is right. */
uint16_t udp6Checksum(const Bytes &p)
{
    // The length comes from the vector and not from the header, so p must end exactly where the
    // datagram ends.
    const size_t udpLen = p.size() - 40;
    uint32_t sum = sum16(&p[8], 32) + uint32_t(udpLen) + 17;
    return fold(sum16(&p[40], udpLen, sum));
}

/* The network's answer to an uplink datagram: addresses and ports swapped. */
Bytes answerTo(const Bytes &sent, const std::string &data)
{
    Bytes p(48 + data.size());
    p[0] = 0x60;
    wr16(&p[4], uint32_t(8 + data.size()));
    p[6] = 17;
    p[7] = 60;
    memcpy(&p[8], &sent[24], 16);
    memcpy(&p[24], &sent[8], 16);
    wr16(&p[40], rd16(&sent[42]));
    wr16(&p[42], rd16(&sent[40]));
    wr16(&p[44], uint32_t(8 + data.size()));
    memcpy(&p[48], data.data(), data.size());
    // Comes last because it covers the ports, length and data written above, and relies on the
    // checksum field still being zero from the constructor.
    wr16(&p[46], udp6Checksum(p));
    return p;
}

class PppClat : public XlatFixture {
protected:
    void SetUp() override
    {
        XlatFixture::SetUp();
        // These globals outlive a test, so results left from an earlier one could satisfy the
        // waits in dialAndExchange() too soon.
        gWire = Wire{};
        gPeer.statuses.clear();
        gPeer.datagrams.clear();
        gEnded = Ended{};
        gFrom.clear();
    }
};

void hostUdpRecv(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr, u16_t port)
{
    {
        sim::HostAllocScope host;
        // The address is kept in network byte order and the port in host order, which is the form
        // the final comparison uses.
        gFrom.emplace_back(ip4_addr_get_u32(ip_2_ip4(addr)), port);
    }
    peerUdpRecv(arg, pcb, p, addr, port);
}

// Filled during the firmware run and checked after it. The defaults stand for failure, so an early
// return from dialAndExchange() still fails the test's checks.
struct Result {
    bool peerUp = false;
    uint32_t peerAddr = 0, contextAddr = 0;
    Bytes sent;
    std::vector<std::string> answers;
    std::vector<std::pair<uint32_t, uint16_t>> from;
    bool ended = false;
};

/* Context 1 up IPv6-only, the translator given the advertised /64. */
bool contextWithTranslator()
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

void dialAndExchange(Uplink &up, Result &r)
{
    ASSERT_TRUE(contextWithTranslator());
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
    // Both ends have to report IPCP up, since one can open before the other.
    r.peerUp = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(s); }, 20000);
    ASSERT_TRUE(r.peerUp) << "LCP and IPCP did not come up";

    LOCK_TCPIP_CORE();
    r.peerAddr = ip4_addr_get_u32(netif_ip4_addr(&gPeer.netif));
    r.contextAddr = ip4_addr_get_u32(netif_ip4_addr(getGprsNetIf(0, 1)));
    struct udp_pcb *u = udp_new();
    udp_bind(u, IP4_ADDR_ANY, kPeerPort);
    udp_recv(u, hostUdpRecv, nullptr);
    ip_addr_t server;
    IP_ADDR4(&server, kServer4[0], kServer4[1], kServer4[2], kServer4[3]);
    // Counted before sending, so this index is the first datagram to leave afterwards and earlier
    // uplink traffic is skipped.
    const size_t before = up.count();
    struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, 7, PBUF_RAM);
    pbuf_take(p, "ping464", 7);
    // Both PPP ends live in one stack, so the interface is named explicitly; ordinary routing
    // could pick another one and bypass the link.
    udp_sendto_if(u, p, &server, kServerPort, &gPeer.netif);
    pbuf_free(p);
    UNLOCK_TCPIP_CORE();

    if (pump([&] { return up.count() > before; }, 3000)) {
        const Bytes sent = up.at(before);
        {
            sim::HostAllocScope host;
            r.sent = sent;
        }
        // answerTo() reads the addresses and ports at fixed IPv6 offsets, so the 40 + 8 header
        // bytes must be there. Without an answer, r.answers stays empty and the test fails.
        if (sent.size() >= 48 && (sent[0] >> 4) == 6) {
            EXPECT_TRUE(sim::modem::packet::sendDownlink(0, 1, {answerTo(sent, "pong")}));
        }
        pump([] { return !gPeer.datagrams.empty(); }, 3000);
    }
    {
        sim::HostAllocScope host;
        r.answers = gPeer.datagrams;
        r.from = gFrom;
    }

    zorv_ppp_serial_hangup(ch, 0);
    r.ended = pump([] { return gEnded.calls > 0; }, 10000);
    // lwIP allows a control block to be freed only in its dead phase, so the peer's link is given
    // time to report its end before ppp_free() below.
    pump([] { return !gPeer.statuses.empty() && gPeer.statuses.back() != PPPERR_NONE; }, 8000);
    LOCK_TCPIP_CORE();
    udp_remove(u);
    ppp_close(gPeer.pcb, 1);
    ppp_free(gPeer.pcb);
    UNLOCK_TCPIP_CORE();
}

} // namespace

TEST_F(PppClat, HostIpv4GoesOutAsIpv6AndTheAnswerComesBackAsIpv4)
{
    Uplink up;
    ipv6OnlyContext(&up);
    Result r;
    auto run = sim::runFirmware([&] { dialAndExchange(up, r); });
    ASSERT_TRUE(run.finished) << "timed out: " << run.timedOut << " panicked: " << run.panicked;
    ASSERT_TRUE(r.peerUp);
    EXPECT_EQ(r.contextAddr, PP_HTONL(0xC0000002UL)) << "the translator's address";
    EXPECT_EQ(r.peerAddr, r.contextAddr) << "the host gets the context's (translated) address";
    // 48 header bytes plus the 7 of ping464; stopping here also keeps the indexing below within
    // the datagram.
    ASSERT_GE(r.sent.size(), 48u + 7) << "the host's datagram did not leave translated";
    EXPECT_EQ(r.sent[0] >> 4, 6) << "the host's IPv4 left as IPv6";
    EXPECT_EQ(r.sent[6], 17);
    EXPECT_EQ(memcmp(&r.sent[8], kSrcPrefix, 8), 0) << "from the advertised prefix";
    EXPECT_EQ(memcmp(&r.sent[24], kWkp, 12), 0) << "to the NAT64 prefix";
    EXPECT_EQ(memcmp(&r.sent[36], kServer4, 4), 0);
    EXPECT_EQ(rd16(&r.sent[40]), kPeerPort);
    EXPECT_EQ(rd16(&r.sent[42]), kServerPort);
    EXPECT_EQ(udp6Checksum(r.sent), 0);
    EXPECT_EQ(r.answers, (std::vector<std::string>{"pong"})) << "the IPv6 answer reached the host as IPv4";
    uint32_t server;
    memcpy(&server, kServer4, 4);
    EXPECT_EQ(r.from, (std::vector<std::pair<uint32_t, uint16_t>>{{server, kServerPort}}))
        << "from the IPv4 server the host addressed";
    EXPECT_TRUE(r.ended);
}

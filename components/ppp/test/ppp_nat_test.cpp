/* The PPP dial-up server on a context with NAT enabled: the dialled-in
 * host gets a LAN interface of its own behind the context's WAN interface,
 * its datagrams reach a UDP echo server on the host's loopback through NAT
 * while a socket of the firmware on the same context keeps working, the
 * downlink queue is bounded, and the hang-up takes the LAN side away. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../fs/vfs/test/vfs_memfs.h"
#include "../../net/test/net_test_util.h"
#include "ip4_nat.h"
#include "lwip/inet_chksum.h"
#include "lwip/prot/ip4.h"
#include "lwip/sockets.h"
#include "nat_netif.h"
#include "ppp_serial.h"
#include "ppp_session.h"
#include "ppp_test_peer.h"
#include "vfs.h"
#include "zv_datacall.h"

using namespace nettest;
using namespace ppptest;

namespace {

// The port dial() binds the peer's UDP socket to. datagramToPeer() writes the same number into its
// hand-made headers, so echoes and queue-test packets both end in peerUdpRecv and are counted
// together in gPeer.datagrams.
constexpr uint16_t kPeerPort = 40000;
constexpr uint8_t kSimCid = 0x01; /* SIM 0, context 1 */

std::string ip4Text(uint32_t addr)
{
    ip4_addr_t a;
    a.addr = addr;
    char buf[16];
    ip4addr_ntoa_r(&a, buf, sizeof buf);
    // The returned string is constructed while this scope is still alive, because the return value
    // is initialised before the locals are destroyed.
    sim::HostAllocScope host;
    return buf;
}

// Looks the interface up under the core lock but returns the pointer after releasing it, so use
// the result only while the link is up. A null result is how the tests see that the LAN side has
// gone.
struct netif *pppLan()
{
    LOCK_TCPIP_CORE();
    struct netif *n = netif_get_by_cid_type(kSimCid, NETIF_LINK_MODE_PPP_NETIF);
    UNLOCK_TCPIP_CORE();
    return n;
}

// A snapshot of the downlink queue. In these tests datagrams of 1400 and 400 bytes count as big
// and those of 100 bytes as small. Compare `dropped` as a difference between two snapshots, since
// nothing here resets it.
struct Queue {
    uint32_t big = 0, small = 0, dropped = 0;
};
Queue queueNow()
{
    Queue q;
    pppSessionNatQueueStats(&q.big, &q.small, &q.dropped);
    return q;
}

/* One dial on context 1 up to IPCP, with the peer's UDP socket. */
struct Dial {
    zv_dispatch *ch = nullptr;
    // Still kept after the hang-up, but then only as the argument of pppSessionIsAlive().
    pppSession_t *session = nullptr;
    struct udp_pcb *udp = nullptr;
    bool up = false;
    bool secondRefused = false;
};

// Starts the server side on the channel first and connects the client afterwards. The result has
// `up` false when the start fails or IPCP does not finish within the limit; after a failed start
// the session and the socket are null too.
Dial dial(zv_dispatch *ch)
{
    Dial d;
    gPeer.ch = ch;
    d.ch = ch;
    // The end counter and the peer's records are cleared before each dial because hangUp() waits
    // on them: a count or a final status left by an earlier dial would end its waits at once.
    gEnded = Ended{};
    {
        sim::HostAllocScope host;
        gPeer.statuses.clear();
        gPeer.datagrams.clear();
    }
    if (zorv_ppp_serial_start(ch, 1, 0, 0, onEnded, nullptr) != 0)
        return d;
    // The channel goes into data mode before the peer connects, so that the peer's first LCP
    // frames reach the link and not the command side.
    zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
    LOCK_TCPIP_CORE();
    gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
    ppp_set_usepeerdns(gPeer.pcb, 1);
    ppp_connect(gPeer.pcb, 0);
    UNLOCK_TCPIP_CORE();
    d.session = zorv_ppp_serial_session(ch);
    // Both ends must report IPCP, as one side can finish the negotiation before the other.
    d.up = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(d.session); }, 20000);
    /* The context's PPP LAN interface exists: a second dial is refused. */
    d.secondRefused = pppSessionCreate(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) ==
                      nullptr;
    LOCK_TCPIP_CORE();
    d.udp = udp_new();
    udp_bind(d.udp, IP4_ADDR_ANY, kPeerPort);
    udp_recv(d.udp, peerUdpRecv, nullptr);
    UNLOCK_TCPIP_CORE();
    return d;
}

/* ATH (`at_once`: without the terminate exchange); true when the link
 * ended and the session is gone. */
bool hangUp(Dial &d, int at_once = 0)
{
    zorv_ppp_serial_hangup(d.ch, at_once);
    const bool ended = pump([] { return gEnded.calls > 0; }, 10000);
    // Gives the peer time to finish its own shutdown. The result is ignored: the peer may report
    // no end when there was no terminate exchange, and the forced close below deals with that.
    pump([] { return !gPeer.statuses.empty() && gPeer.statuses.back() != PPPERR_NONE; }, 8000);
    LOCK_TCPIP_CORE();
    udp_remove(d.udp);
    // Closing with the no-carrier flag drops a link that is still running without an exchange.
    // That must come before ppp_free(), which lwIP accepts only for a control block in the dead
    // phase.
    ppp_close(gPeer.pcb, 1);
    ppp_free(gPeer.pcb);
    gPeer.pcb = nullptr;
    UNLOCK_TCPIP_CORE();
    return ended && zorv_ppp_serial_session(d.ch) == nullptr && !pppSessionIsAlive(d.session);
}

// The address IPCP gave the peer, in network byte order; meaningful only once dial() has reported
// the link up.
uint32_t peerAddress() { return ip4_addr_get_u32(netif_ip4_addr(&gPeer.netif)); }

/* A datagram of `size` bytes from the loopback server's address to the
 * peer, as the downlink would bring it. */
struct pbuf *datagramToPeer(uint16_t size)
{
    const uint16_t total = uint16_t(IP_HLEN + 8 + size);
    struct pbuf *p = pbuf_alloc(PBUF_RAW, total, PBUF_RAM);
    auto *b = static_cast<uint8_t *>(p->payload);
    memset(b, 'q', total);
    const ip_addr_t from = hostAddress();
    const uint32_t to = peerAddress();
    // The first byte gives version 4 and a header of five 32-bit words. The last two bytes are the
    // header checksum, which has to be zero while the sum is computed.
    const uint8_t head[12] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, IP_PROTO_UDP, 0, 0};
    memcpy(b, head, sizeof head);
    memcpy(b + 12, &ip_2_ip4(&from)->addr, 4);
    memcpy(b + 16, &to, 4);
    // Computed only after both addresses are in place, since they are part of the sum.
    // inet_chksum() returns it ready for the wire, so it is copied without swapping bytes.
    const uint16_t sum = inet_chksum(b, IP_HLEN);
    memcpy(b + 10, &sum, 2);
    const uint16_t udpLen = uint16_t(8 + size);
    // The source port bytes 0x30 0x39 make 12345 and the destination 40000 becomes 0x9c 0x40. The
    // zero checksum at the end means "not computed", which UDP over IPv4 allows.
    const uint8_t udp[8] = {0x30, 0x39, kPeerPort >> 8, kPeerPort & 0xff, uint8_t(udpLen >> 8), uint8_t(udpLen), 0, 0};
    memcpy(b + IP_HLEN, udp, sizeof udp);
    return p;
}

/* Hands the packet to the LAN interface as NAT would; true when queued. */
bool toLan(struct netif *lan, struct pbuf *p)
{
    LOCK_TCPIP_CORE();
    // An input function that returns ERR_OK has taken over the pbuf; on any other result it still
    // belongs to this function, which frees it below.
    const bool queued = lan->input(p, lan) == ERR_OK;
    UNLOCK_TCPIP_CORE();
    if (!queued)
        pbuf_free(p);
    return queued;
}

// Sends one datagram from a socket bound to the given local address and returns the answer. A
// socket that cannot be opened gives "(no socket)", and a timeout or receive error gives an empty
// string, so neither can pass for the expected text.
std::string firmwareEcho(uint32_t local, uint16_t port, const char *text)
{
    int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return "(no socket)";
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    // The port stays zero, so the stack picks a free one; only the source address is fixed.
    me.sin_addr.s_addr = local;
    lwip_bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    const ip_addr_t server = hostAddress();
    to.sin_addr.s_addr = ip_2_ip4(&server)->addr;
    lwip_sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    int timeout = 5000;
    // Without a receive timeout a lost datagram would block lwip_recv() and hang the whole
    // firmware run.
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[64] = {};
    const int n = lwip_recv(s, buf, sizeof buf, 0);
    lwip_close(s);
    sim::HostAllocScope host;
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

/* The NAT settings live in files. */
memfs::Fs gDisk;
// Runs inside the firmware, before any NAT setting is written. The two directories have to be
// created for each run because SetUp() starts every test with a freshly initialised file system.
void mountDisk()
{
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/nvm", 0777);
    vfs_mkdir("/config", 0777);
}

// Writes a null subnet, zeroed assignments for both kinds of host, and DMZ status 0. The address
// test calls it before each case, so that a case does not inherit the settings of the one before.
void clearNatSettings()
{
    zv_datacall_set_subnet(0, 1, nullptr);
    zv_nat_assign_cfg_s none = {};
    zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_PPP, &none);
    zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_USBNET, &none);
    zv_qdmz_cfg_get()->status = 0;
}

class PppNat : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        memfs::init(&gDisk);
        // The queue test sets writeSpace to 0, and a run that stops early would leave it so; the
        // reset keeps that from the next test.
        gWire = Wire{};
    }
};

// Filled in during the firmware run and checked after it, so that a timeout or panic is reported
// first and the expectations work on plain copies.
struct NatRun {
    bool up = false, secondRefused = false;
    uint32_t peer = 0, ours = 0, wan = 0, lanAddr = 0;
    uint8_t lanMode = 0;
    std::string lanName;
    std::vector<std::string> echoes;
    std::string firmwareAnswer;
    uint32_t udpMappings = 0, udpMappingsAfter = 0;
    Queue full, drained;
    // `before` is taken once the channel is full, `full` after both size classes have been
    // overfilled. The other two frame the hang-up.
    Queue before, waitingAtHangUp, afterHangUp;
    size_t downlinkDelivered = 0, expectDelivered = 0;
    bool ended = false, lanGone = false, wanKept = false;
    bool solicitationSeen = false;
};

} // namespace

/* The host behind NAT next to the module's own socket; the queue limits;
 * the hang-up. */
TEST_F(PppNat, HostBehindNatExchangesDataNextToTheModulesSocket)
{
    sim::net::UdpEchoServer server;
    ASSERT_NE(server.port(), 0);
    // The last payload consists of the PPP flag byte, so each of its 1400 bytes must be escaped on
    // the serial line.
    const std::vector<std::string> payloads = {"x", std::string(600, 'a'), std::string(1400, '\x7e')};
    NatRun r;
    auto run = sim::runFirmware([&] {
        mountDisk();
        clearNatSettings();
        // NAT is switched on before the context comes up, and the WAN interface is then expected
        // to exist.
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        ASSERT_NE(zorv_get_NAT_wan_NetIf(0, 1), nullptr);
        zorv_data_engine_start();
        Dial d = dial(openChannel());
        r.up = d.up;
        r.secondRefused = d.secondRefused;
        if (!d.up)
            return;
        struct netif *lan = pppLan();
        ASSERT_NE(lan, nullptr);
        r.peer = peerAddress();
        // lwIP stores the far end of a PPP link as the interface's gateway, so this is the address
        // the server side uses for itself.
        r.ours = ip4_addr_get_u32(netif_ip4_gw(&gPeer.netif));
        r.wan = ip4_addr_get_u32(netif_ip4_addr(zorv_get_NAT_wan_NetIf(0, 1)));
        r.lanAddr = ip4_addr_get_u32(netif_ip4_addr(lan));
        r.lanMode = netif_ps_of(lan)->link_mode;
        /* The host's router solicitation names its IPv6 address on the LAN
         * side, where downlink IPv6 for it is then delivered. */
        r.solicitationSeen = pump(
            [&] {
                // The comparison ignores zones because the same link-local address carries a
                // different zone on each of the two interfaces.
                return gPeer.pcb->ipv6cp_is_up && ip6_addr_isvalid(netif_ip6_addr_state(lan, 0)) &&
                       ip6_addr_cmp_zoneless(netif_ip6_addr(lan, 0), netif_ip6_addr(&gPeer.netif, 0));
            },
            8000);
        {
            sim::HostAllocScope host;
            // The interface name is two characters without a terminator, hence the explicit
            // length.
            r.lanName = std::string(lan->name, 2);
        }
        ip_addr_t host = hostAddress();
        for (const std::string &payload : payloads) {
            LOCK_TCPIP_CORE();
            struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(payload.size()), PBUF_RAM);
            pbuf_take(p, payload.data(), uint16_t(payload.size()));
            // The peer and the firmware share one stack, so ordinary routing could choose another
            // interface. Naming the peer's interface forces the datagram over the PPP link.
            udp_sendto_if(d.udp, p, &host, server.port(), &gPeer.netif);
            pbuf_free(p);
            UNLOCK_TCPIP_CORE();
            // Datagrams go one at a time: the wait is for one more than has been recorded so far,
            // and the whole list is then copied. A lost echo costs one timeout and shows up in the
            // final comparison.
            const size_t want = r.echoes.size() + 1;
            pump([&] { return gPeer.datagrams.size() >= want; }, 3000);
            sim::HostAllocScope hs;
            r.echoes = gPeer.datagrams;
        }
        r.firmwareAnswer = firmwareEcho(ip4_addr_get_u32(netif_ip4_addr(getGprsNetIf(0, 1))), server.port(),
                                        "module itself");
        ip4_nat_stats_t stats;
        ip4_nat_get_stats(&stats);
        // The three payloads share one source port and one destination, so they make a single
        // mapping; the firmware's socket adds the second.
        r.udpMappings = stats.udp_entries;

        /* The channel takes nothing: once its buffers are full, packets
         * wait in the queue, each size class up to its limit, and those
         * over it are dropped. */
        gWire.writeSpace = 0;
        // 100 stays below the limit of 129 big packets, so these cannot overflow the queue even if
        // the channel takes none of them.
        for (int i = 0; i < 100; i++)
            toLan(lan, datagramToPeer(1400));
        // Lets the link move what it can into the channel's buffers. Only then is the number
        // waiting stable enough to work out how many the channel holds.
        osiThreadSleep(30);
        r.before = queueNow();
        // 130 big packets exceed the limit of 129 whatever was waiting before, and the 258 small
        // ones below exceed theirs of 257 by exactly one.
        for (int i = 0; i < 130; i++)
            toLan(lan, datagramToPeer(400));
        for (int i = 0; i < 258; i++)
            toLan(lan, datagramToPeer(100));
        r.full = queueNow();
        {
            sim::HostAllocScope host;
            // Removes the earlier echoes so that the count below covers the downlink packets only.
            gPeer.datagrams.clear();
        }
        gWire.writeSpace = 4096;
        // The notification follows the new write space; a channel woken before it would find the
        // device still full.
        zorv_data_engine_notify(d.ch, ZV_DATA_EVENT_TX_COMPLETE);
        // Those of the first 100 that left the queue for the channel's buffers. With 40 waiting,
        // 60 are in the channel, and 60 + 129 + 257 = 446 datagrams should reach the peer.
        const size_t inChannel = 100 - r.before.big;
        pump([&] { return gPeer.datagrams.size() >= inChannel + 129 + 257; }, 10000);
        r.expectDelivered = inChannel + 129 + 257;
        r.drained = queueNow();
        r.downlinkDelivered = gPeer.datagrams.size();

        /* Hung up at once while packets wait: they are dropped with the
         * session. */
        gWire.writeSpace = 0;
        for (int i = 0; i < 100; i++)
            toLan(lan, datagramToPeer(1400));
        osiThreadSleep(30);
        r.waitingAtHangUp = queueNow();
        // Hung up without the terminate exchange, which could not get through a device that takes
        // no bytes.
        r.ended = hangUp(d, 1);
        r.afterHangUp = queueNow();
        gWire.writeSpace = 4096;
        r.lanGone = pppLan() == nullptr;
        r.wanKept = zorv_get_NAT_wan_NetIf(0, 1) != nullptr;
        ip4_nat_get_stats(&stats);
        r.udpMappingsAfter = stats.udp_entries;
        set_nat_enable(0);
    });
    ASSERT_TRUE(run.finished) << "timed out: " << run.timedOut << " panicked: " << run.panicked;
    ASSERT_TRUE(r.up) << "LCP and IPCP did not come up";
    EXPECT_TRUE(r.secondRefused);
    EXPECT_EQ(r.lanName, "PP");
    EXPECT_EQ(r.lanMode, NETIF_LINK_MODE_PPP_NETIF);
    EXPECT_EQ(ip4Text(r.peer), ip4Text(r.lanAddr)) << "the host gets the LAN interface's address";
    EXPECT_NE(r.peer, r.wan) << "the host is behind the NAT";
    EXPECT_EQ(ip4Text(r.ours), ip4Text(r.wan)) << "our end of the link is the WAN address";
    EXPECT_TRUE(r.solicitationSeen) << "the LAN side's IPv6 address is the host's, from its router solicitation";
    EXPECT_EQ(r.echoes, payloads) << "each datagram went through NAT to the loopback server and came back";
    EXPECT_EQ(r.firmwareAnswer, "module itself") << "the module's socket on the same context";
    EXPECT_EQ(r.udpMappings, 2u) << "the host's flow and the module's, each with its mapping";
    EXPECT_EQ(r.full.big, 129u);
    EXPECT_EQ(r.full.small, 257u);
    ASSERT_GT(r.before.big, 0u) << "the channel is full, packets wait";
    // At 129 the first batch would already have reached the limit, and the drop count below would
    // no longer follow from `before` alone.
    ASSERT_LT(r.before.big, 129u);
    EXPECT_EQ(r.before.small, 0u);
    // With 40 big packets waiting, 89 of the 130 still fit and 41 are dropped; one small packet
    // too many makes 42.
    EXPECT_EQ(r.full.dropped - r.before.dropped, (r.before.big + 130 - 129) + 1)
        << "the packets over each limit are dropped and counted";
    EXPECT_EQ(r.drained.big, 0u);
    EXPECT_EQ(r.drained.small, 0u);
    EXPECT_EQ(r.downlinkDelivered, r.expectDelivered) << "the queue drains to the host once the channel takes more";
    EXPECT_GT(r.waitingAtHangUp.big, 0u) << "the channel is full, packets wait";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.afterHangUp.big, 0u) << "the deleted session's packets are dropped and uncounted";
    EXPECT_TRUE(r.lanGone) << "the hang-up removes the LAN interface";
    EXPECT_TRUE(r.wanKept) << "the context the dial did not activate stays";
    EXPECT_EQ(r.udpMappingsAfter, 1u) << "the host's NAT entry and its mapping went; the module's stays";
}

/* The host's LAN address: the PPP assignment, the context's subnet, the
 * defaults by the WAN address; the USB host's assignment and the DMZ are
 * not the PPP host's. */
TEST_F(PppNat, HostAddressFollowsAssignmentSubnetAndDefault)
{
    struct Case {
        const char *what;
        bool pppAssign, usbAssign, dmz;
        const char *subnet, *mask, *wan; /* wan: nullptr keeps the context's */
        const char *prefix;              /* the address without its last octet; "" for the assignment */
        const char *maskOut;
    };
    const Case cases[] = {
        {"default behind a WAN not 192.x", false, false, false, nullptr, nullptr, nullptr, "192.168.1.",
         "255.255.255.0"},
        {"default behind a 192.x WAN", false, false, false, nullptr, nullptr, "192.168.7.9", "10.0.1.",
         "255.255.255.0"},
        {"the USB host's assignment and the DMZ do not apply", false, true, true, nullptr, nullptr, nullptr,
         "192.168.1.", "255.255.255.0"},
        {"subnet of three octets", false, false, false, "172.16.9.0", "255.255.255.0", nullptr, "172.16.9.",
         "255.255.255.0"},
        {"subnet of two octets takes the cid", false, false, false, "172.16.0.0", "255.255.0.0", nullptr,
         "172.16.1.", "255.255.0.0"},
        {"the PPP assignment beats the subnet", true, false, false, "172.16.9.0", "255.255.255.0", nullptr, "",
         "255.255.255.0"},
    };
    // One line per case is collected and the lists are compared at the end, so a failure shows all
    // cases side by side.
    std::vector<std::string> got, want;
    auto run = sim::runFirmware([&] {
        zv_datacall_install_nat_hooks(); // the subnet setting, as start-up gives it to the stack
        mountDisk();
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        /* The data-call NAT list holds the context: its subnet may be set. */
        ASSERT_EQ(zv_datacall_set_nat(1), 0);
        zorv_data_engine_start();
        zv_dispatch *ch = openChannel();
        struct netif *wan = zorv_get_NAT_wan_NetIf(0, 1);
        ASSERT_NE(wan, nullptr);
        // A copy, not a pointer: a case may overwrite the interface's address, and this value
        // restores it.
        const ip4_addr_t wanAddr = *netif_ip4_addr(wan);
        for (const Case &c : cases) {
            clearNatSettings();
            if (c.subnet != nullptr) {
                zv_nat_subnet_config_s sub = {};
                // The structure is zeroed and one byte is left out of the copy, so the text stays
                // terminated.
                strncpy(sub.subnet_addr, c.subnet, sizeof sub.subnet_addr - 1);
                strncpy(sub.subnet_mask, c.mask, sizeof sub.subnet_mask - 1);
                EXPECT_EQ(zv_datacall_set_subnet(0, 1, &sub), 0) << c.what;
            }
            zv_nat_assign_cfg_s assign = {};
            assign.mode = 2;
            assign.ip_addr = PP_HTONL(0xC0A83214UL); // 192.168.50.20
            assign.gw_addr = PP_HTONL(0xC0A83201UL);
            if (c.pppAssign) {
                EXPECT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_PPP, &assign), 0) << c.what;
            }
            if (c.usbAssign) {
                EXPECT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_USBNET, &assign), 0) << c.what;
            }
            zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
            dmz->status = c.dmz ? 1 : 0;
            IP4_ADDR(&dmz->ip_addr, 192, 168, 77, 33);
            if (c.wan != nullptr) {
                ip4_addr_t a;
                ip4addr_aton(c.wan, &a);
                LOCK_TCPIP_CORE();
                netif_set_ipaddr(wan, &a);
                UNLOCK_TCPIP_CORE();
            }
            Dial d = dial(ch);
            // Stays as it is when the dial fails, which matches no expected line and so fails the
            // case.
            std::string line = "no link";
            if (d.up && pppLan() != nullptr) {
                struct netif *lan = pppLan();
                line = ip4Text(peerAddress()) + " gw " + ip4Text(ip4_addr_get_u32(netif_ip4_gw(lan))) + " mask " +
                       ip4Text(ip4_addr_get_u32(netif_ip4_netmask(lan))) +
                       (ip4_addr_cmp(netif_ip4_addr(lan), &gPeer.netif.ip_addr.u_addr.ip4) ? "" : " (not the LAN's)");
            }
            std::string expected;
            {
                struct netif *lan = pppLan();
                // The last octet is the LAN interface's number plus 2, so number 3 gives
                // 192.168.1.5. It has to be read before the hang-up removes the interface; -1
                // marks a missing one.
                const int last = lan != nullptr ? lan->num + 2 : -1;
                sim::HostAllocScope host;
                if (*c.prefix == '\0')
                    expected = std::string("192.168.50.20 gw 192.168.50.1 mask ") + c.maskOut;
                else
                    expected = std::string(c.prefix) + std::to_string(last) + " gw " + c.prefix + "1 mask " +
                               c.maskOut;
            }
            // The session must be gone before the next case, as a second dial on a context in use
            // is refused.
            hangUp(d);
            if (c.wan != nullptr) {
                LOCK_TCPIP_CORE();
                // Put back after the hang-up, so that the next case starts from the context's own
                // address.
                netif_set_ipaddr(wan, &wanAddr);
                UNLOCK_TCPIP_CORE();
            }
            sim::HostAllocScope host;
            got.push_back(std::string(c.what) + ": " + line);
            want.push_back(std::string(c.what) + ": " + expected);
        }
        clearNatSettings();
        zv_datacall_set_nat(0);
        set_nat_enable(0);
    });
    ASSERT_TRUE(run.finished) << "timed out: " << run.timedOut << " panicked: " << run.panicked;
    EXPECT_EQ(got, want);
}

/* The context ends under the link: the session lets go of its LAN side
 * before the WAN interface goes and the link closes with the terminate
 * exchange; nothing is left behind. */
TEST_F(PppNat, ContextEndClosesTheLink)
{
    bool up = false, ended = false, lanGone = false, wanGone = false;
    int endedCalls = 0;
    Queue after;
    auto run = sim::runFirmware([&] {
        mountDisk();
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        zorv_data_engine_start();
        Dial d = dial(openChannel());
        up = d.up && pppLan() != nullptr;
        if (!up)
            return;
        // The deactivation event for context 1 goes to the net task, and the wait after it comes
        // before hangUp(). The end seen there is therefore caused by the context and not by a
        // hang-up command.
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_DEACT;
        ev.param1 = 1;
        osiEventSend(netGetTaskID(), &ev);
        ended = pump([] { return gEnded.calls > 0; }, 10000);
        // The link has already ended by now; this call is needed to clean up the peer's side.
        hangUp(d);
        // Read after hangUp(), so a second end report caused by the late hang-up would be counted
        // as well.
        endedCalls = gEnded.calls;
        lanGone = pppLan() == nullptr;
        wanGone = zorv_get_NAT_wan_NetIf(0, 1) == nullptr;
        after = queueNow();
        set_nat_enable(0);
    });
    ASSERT_TRUE(run.finished) << "timed out: " << run.timedOut << " panicked: " << run.panicked;
    ASSERT_TRUE(up);
    EXPECT_TRUE(ended);
    EXPECT_EQ(endedCalls, 1) << "the end is reported once";
    EXPECT_TRUE(lanGone);
    EXPECT_TRUE(wanGone);
    EXPECT_EQ(after.big + after.small, 0u);
}

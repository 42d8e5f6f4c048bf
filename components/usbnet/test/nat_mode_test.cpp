// NAT mode on the virtual clock: a context with NAT enabled comes up as a
// WAN interface with the module's LAN side behind it; AT+ZNETDEVCTL lends it
// to the USB host, which gets a LAN address of its own from the local DHCP
// responder and reaches an echo server on the host's loopback through the
// NAT, while a socket of the firmware on the same context still works.
#include <string.h>

#include <string>
#include <vector>

#include "../../ats/test/gprs_test_fixture.h"
#include "drv_usb.h"
#include "ecm_host_steps.h"
#include "ip4_nat.h"
#include "lwip/sockets.h"
#include "nat_netif.h"
#include "netdev.h"
#include "sim_net_peers.h"
#include "sim_usb.h"
#include "vfs.h"
#include "usb_host_frames.h"
#include "zorv_usbnet.h"
#include "zv_datacall.h"

using namespace gprstest;

using namespace usbnettest;

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

std::string ip4Text(const ip4_addr_t &a)
{
    char buf[16];
    ip4addr_ntoa_r(&a, buf, sizeof buf);
    // The scope opens before the return so that it covers building the returned string; the
    // formatting above needs no heap.
    sim::HostAllocScope host;
    return buf;
}

// One datagram from a firmware socket bound to `local` to the echo server,
// and its answer; empty when none came.
std::string firmwareEcho(const ip4_addr_t &local, uint16_t port, const char *text)
{
    // A failed socket gives a visible text instead of the empty string, so a failed comparison
    // tells it apart from an answer that never came.
    int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return "(no socket)";
    // The port stays 0, so the stack picks a free one; only the source address is fixed. Bound to
    // the LAN address, the datagram has to be translated before it can leave through the WAN side.
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = local.addr;
    lwip_bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    to.sin_addr.s_addr = PP_HTONL(0x0A000202UL); // 10.0.2.2, the host's loopback in the modem model
    lwip_sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // The limit must be set before lwip_recv, which would otherwise block for good when no answer
    // comes and keep the run from ending.
    int timeout = 5000;
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[64] = {};
    int n = lwip_recv(s, buf, sizeof buf, 0);
    lwip_close(s);
    sim::HostAllocScope host;
    // A timeout or an error gives -1 and ends up as the empty string, just like an empty datagram.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

class NatMode : public GprsFixture {};

// The lambda only collects values into the locals above, and most of them are judged after run()
// returns. An ASSERT inside the lambda leaves the lambda alone, so r.finished and the later
// expectations still get looked at.
TEST_F(NatMode, TheUsbHostSitsBehindTheContextNextToTheModulesOwnSockets)
{
    // Declared outside the run so that it is still there for the datagram count at the end.
    sim::net::UdpEchoServer server;
    ASSERT_NE(server.port(), 0);
    std::string offer, echoed, firmwareAnswer, hostIp, lanIp, wanIp;
    uint8_t lanMode = 0, wanMode = 0, ncMode = 0;
    uint32_t udpMappings = 0;
    bool lent = false, gone = false;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        // NAT has to be on before the context is activated, because the activation is what brings
        // up the WAN and LAN pair waited for below.
        set_nat_enable(1); // SIM 0, context 1
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        // plugEcmHost fills both values, and the later hostIn and hostOut calls take them. Its own
        // ASSERTs only return from the helper, hence the wrapper that stops this lambda too.
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IP");
        // Both interfaces are awaited together, since both pointers are dereferenced right after.
        ASSERT_TRUE(waitFor([] { return zorv_get_NAT_wan_NetIf(0, 1) != nullptr && getGprsNetIf(0, 1) != nullptr; }));
        struct netif *wan = zorv_get_NAT_wan_NetIf(0, 1), *lan = getGprsNetIf(0, 1);
        // Modes and addresses are copied out now: the deactivation at the end removes both
        // interfaces, and the pointers must not be used after that.
        wanMode = netif_ps_of(wan)->link_mode;
        lanMode = netif_ps_of(lan)->link_mode;
        wanIp = ip4Text(*netif_ip4_addr(wan));
        lanIp = ip4Text(*netif_ip4_addr(lan));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK"));
        // AT+ZNETDEVCTL may answer OK before the interface is lent, so the test waits for it and
        // then asserts the pointer before reading through it.
        lent = waitFor([] { return zorv_usbnet_connect_netif_get() != nullptr; });
        struct netif *nc = zorv_usbnet_connect_netif_get();
        ASSERT_NE(nc, nullptr);
        ncMode = netif_ps_of(nc)->link_mode;
        const ip4_addr_t ncAddr = *netif_ip4_addr(nc);
        hostIp = ip4Text(ncAddr);
        // lwIP keeps an address in network byte order, so its four bytes in memory can go into an
        // IP header as they are.
        std::string from(reinterpret_cast<const char *>(&ncAddr.addr), 4);
        {
            sim::HostAllocScope host;
            // The result is dropped on purpose: it takes away what the module sent earlier, so
            // that the read after the sleep finds the offer by itself.
            sim::usb::hostIn(in);
            sim::usb::hostOut(out, dhcpDiscover());
        }
        // The braces above end the host scope before this sleep, so it does not stay open while
        // the firmware's threads handle the frame.
        osiThreadSleep(50);
        {
            sim::HostAllocScope host;
            offer = sim::usb::hostIn(in);
            sim::usb::hostOut(out, udpFrame(from, server.port(), "host behind the NAT"));
        }
        // Polls at most 300 times, 10 apart, and stops at the first frame. If none comes, `echoed`
        // stays empty and the size check after the run reports it.
        for (int i = 0; i < 300 && echoed.empty(); i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            echoed = sim::usb::hostIn(in);
        }
        const ip4_addr_t lanAddr = *netif_ip4_addr(lan);
        // Runs after the host's exchange and while the interface is still lent, so both flows use
        // the NAT at the same time and the mapping count below can reach two.
        firmwareAnswer = firmwareEcho(lanAddr, server.port(), "module itself");
        ip4_nat_stats_t stats;
        ip4_nat_get_stats(&stats);
        udpMappings = stats.udp_entries;
        // Teardown goes in reverse: the host gives the interface back, the context goes down, both
        // interfaces are seen to vanish, and only then is the NAT setting cleared for the next
        // test.
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
        exchange("AT+CGACT=0,1", 1000);
        gone = waitFor([] { return zorv_get_NAT_wan_NetIf(0, 1) == nullptr && getGprsNetIf(0, 1) == nullptr; });
        set_nat_enable(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(wanMode, NETIF_LINK_MODE_NAT_WAN);
    EXPECT_EQ(lanMode, NETIF_LINK_MODE_LWIP);
    EXPECT_EQ(ncMode, NETIF_LINK_MODE_NC_LAN);
    EXPECT_NE(lanIp, wanIp) << "the module's own side is behind the NAT";
    EXPECT_NE(hostIp, lanIp);
    EXPECT_TRUE(lent);
    // 332 is the IP packet: 20 IP, 8 UDP, 236 BOOTP, 4 magic cookie and 64 bytes of options and
    // padding; 14 is the Ethernet header. It must be an ASSERT because the next check reads inside
    // the frame.
    ASSERT_EQ(offer.size(), 14u + 332u) << "the DISCOVER is answered locally";
    // yiaddr lies 16 bytes into the BOOTP part, so at 14 + 28 + 16 = 58 in the frame.
    EXPECT_EQ(ip4Text([&] { ip4_addr_t a; memcpy(&a.addr, offer.data() + 14 + 28 + 16, 4); return a; }()), hostIp)
        << "the host is offered its LAN address";
    // Guards the reads that follow: substr(42) throws on a shorter string.
    ASSERT_GE(echoed.size(), 14u + 28u) << "the echo comes back through the NAT";
    EXPECT_EQ(echoed.substr(14 + 28), "host behind the NAT");
    // Offset 14 + 16 = 30 is the IPv4 destination. It has to be the host's LAN address again,
    // which shows that the NAT translated the answer back.
    EXPECT_EQ(ip4Text([&] { ip4_addr_t a; memcpy(&a.addr, echoed.data() + 14 + 16, 4); return a; }()), hostIp);
    EXPECT_EQ(firmwareAnswer, "module itself") << "the module's socket on the same context";
    EXPECT_EQ(server.datagrams(), 2u);
    EXPECT_EQ(udpMappings, 2u) << "both went out through the NAT, each with its own mapping";
    EXPECT_TRUE(gone) << "deactivation takes both interfaces away";
}

// The LAN sides' addresses: host LAN with the DMZ, the assignment and the
// subnet, in their order of precedence, and the defaults.
TEST_F(NatMode, LanAddressesFollowDmzAssignmentSubnetAndDefault)
{
    // One row: which settings are on, their values, the WAN address, and the address, gateway and
    // mask expected. A null subnet means none is configured.
    struct Case {
        const char *what;
        bool dmz, assign, hostLan;
        const char *subnet, *mask, *wan;
        const char *ip, *gw, *maskOut;
    };
    const Case cases[] = {
        {"default behind 192.x", false, false, true, nullptr, nullptr, "192.168.7.9", "10.0.1.5", "10.0.1.1", "255.255.255.0"},
        {"default behind another", false, false, false, nullptr, nullptr, "10.20.30.40", "192.168.1.5", "192.168.1.1", "255.255.255.0"},
        {"subnet of three octets", false, false, false, "172.16.9.0", "255.255.255.0", "10.1.1.1", "172.16.9.5", "172.16.9.1", "255.255.255.0"},
        {"subnet of two octets takes the cid", false, false, false, "172.16.0.0", "255.255.0.0", "10.1.1.1", "172.16.1.5", "172.16.1.1", "255.255.0.0"},
        {"the assignment beats the subnet", false, true, true, "172.16.9.0", "255.255.255.0", "10.1.1.1", "192.168.50.20", "192.168.50.1", "255.255.255.0"},
        {"the assignment is the host's only", false, true, false, "172.16.9.0", "255.255.255.0", "10.1.1.1", "172.16.9.5", "172.16.9.1", "255.255.255.0"},
        {"the DMZ beats everything", true, true, true, "172.16.9.0", "255.255.255.0", "10.1.1.1", "192.168.77.33", "192.168.77.1", "255.255.255.0"},
    };
    // Comparing whole lists, each entry led by its row's name, shows every differing row in one
    // failure instead of stopping at the first.
    std::vector<std::string> got, want;
    auto r = run([&] {
        zv_datacall_install_nat_hooks(); // the NAT settings, as start-up gives them to the stack
        vfs_mkdir("/config", 0777);
        EXPECT_EQ(zv_datacall_set_nat(1), 0);
        set_nat_enable(1);
        for (const Case &c : cases) {
            // Zeroed first and copied with one byte less than the field, so both texts stay
            // terminated.
            zv_nat_subnet_config_s sub = {};
            if (c.subnet != nullptr) {
                strncpy(sub.subnet_addr, c.subnet, sizeof sub.subnet_addr - 1);
                strncpy(sub.subnet_mask, c.mask, sizeof sub.subnet_mask - 1);
            }
            // Every row writes all three settings, subnet, assignment and DMZ, even when they are
            // off. They outlast a row, so a skipped call would let the previous row's value
            // decide.
            EXPECT_EQ(zv_datacall_set_subnet(0, 1, c.subnet != nullptr ? &sub : nullptr), 0) << c.what;
            zv_nat_assign_cfg_s assign = {};
            if (c.assign) {
                assign.mode = 2;
                assign.ip_addr = PP_HTONL(0xC0A83214UL); // 192.168.50.20
                assign.gw_addr = PP_HTONL(0xC0A83201UL);
            }
            EXPECT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_USBNET, &assign), 0) << c.what;
            // The configuration is changed in place through the returned pointer. The address is
            // set in each row, so status alone decides whether the DMZ counts.
            zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
            dmz->status = c.dmz ? 1 : 0;
            IP4_ADDR(&dmz->ip_addr, 192, 168, 77, 33);
            ip4_addr_t wan;
            ip4addr_aton(c.wan, &wan);
            nat_lan_addr_t a;
            // The choice is called directly with a made-up WAN address; this test activates no
            // context and lends no interface.
            nat_lan_choose_address(0, 1, &wan, c.hostLan, 3, &a);
            std::string line = ip4Text(a.ip) + " " + ip4Text(a.gw) + " " + ip4Text(a.mask);
            // `got` and `want` outlive the firmware run, so they grow under the host scope.
            sim::HostAllocScope host;
            got.push_back(std::string(c.what) + ": " + line);
            want.push_back(std::string(c.what) + ": " + c.ip + " " + c.gw + " " + c.maskOut);
        }
        zv_qdmz_cfg_get()->status = 0;
        set_nat_enable(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, want);
}

// What the host is offered in NAT mode: its LAN address with router .1, and
// the first DNS server the open API's assignment names (else the
// context's); with the DMZ on, the DMZ host's address.
TEST_F(NatMode, DhcpOfferFollowsTheAssignmentAndTheDmz)
{
    // The expected values are raw address bytes, to be compared with slices of the offer as sent.
    struct Case {
        const char *what;
        bool assign, dmz;
        std::string yiaddr, router, dns;
    };
    const std::string contextDns = bytes({10, 0, 0, 53});
    const Case cases[] = {
        {"default", false, false, bytes({192, 168, 1, 4}), bytes({192, 168, 1, 1}), contextDns},
        {"assignment", true, false, bytes({192, 168, 50, 20}), bytes({192, 168, 50, 1}), bytes({9, 9, 9, 9})},
        {"DMZ before the assignment", true, true, bytes({192, 168, 77, 33}), bytes({192, 168, 77, 1}),
         bytes({9, 9, 9, 9})},
    };
    std::vector<std::string> got, want;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        set_nat_enable(1);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IP");
        ASSERT_TRUE(waitFor([] { return zorv_get_NAT_wan_NetIf(0, 1) != nullptr; }));
        for (const Case &c : cases) {
            zv_nat_assign_cfg_s assign = {};
            if (c.assign) {
                assign.mode = 2;
                assign.ip_addr = PP_HTONL(0xC0A83214UL); // 192.168.50.20
                assign.gw_addr = PP_HTONL(0xC0A83201UL);
                assign.dns_addr = PP_HTONL(0x09090909UL);
            }
            // Settings are written before the interface is lent, and each row lends it afresh, so
            // that the offer reflects this row. Without an assignment the zeroed structure clears
            // the one before.
            EXPECT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_USBNET, &assign), 0);
            zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
            dmz->status = c.dmz ? 1 : 0;
            IP4_ADDR(&dmz->ip_addr, 192, 168, 77, 33);
            EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK")) << c.what;
            // The result is not asserted; a row whose interface never arrives still adds its entry
            // to `got` and fails in the final comparison under its own name.
            waitFor([] { return zorv_usbnet_connect_netif_get() != nullptr; });
            std::string offer;
            {
                sim::HostAllocScope host;
                sim::usb::hostIn(in);
                sim::usb::hostOut(out, dhcpDiscover());
            }
            osiThreadSleep(50);
            {
                sim::HostAllocScope host;
                offer = sim::usb::hostIn(in);
            }
            EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK")) << c.what;
            // Without this wait the next row's wait for a lent interface could succeed at once on
            // the old one.
            waitFor([] { return zorv_usbnet_connect_netif_get() == nullptr; });
            sim::HostAllocScope host;
            const size_t opts = 14 + 28 + 236 + 4; // after the magic cookie
            // The furthest byte read below is at opts + 32, so the bound keeps the slices within
            // the frame.
            if (offer.size() < opts + 40) {
                got.push_back(std::string(c.what) + ": no offer");
            } else {
                // The offsets are fixed, so they rely on the order in which the responder writes
                // its options: the router's value is at 17 and the first DNS server at 29, each
                // right after its code and length bytes. A new option ahead of them would shift
                // both.
                got.push_back(std::string(c.what) + ": " + offer.substr(14 + 28 + 16, 4) + offer.substr(opts + 17, 4) +
                              offer.substr(opts + 29, 4));
            }
            want.push_back(std::string(c.what) + ": " + c.yiaddr + c.router + c.dns);
        }
        zv_qdmz_cfg_get()->status = 0;
        set_nat_enable(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, want);
}

namespace {

// A router solicitation from the host's MAC to all routers.
std::string routerSolicitation(const std::string &src, int hopLimit, int code)
{
    // ff02::2, the all-routers group; the destination MAC 33:33:00:00:00:02 below carries its low
    // 32 bits.
    const std::string dst = bytes({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    std::string icmp = bytes({133, code, 0, 0, 0, 0, 0, 0});
    // The checksum runs over the IPv6 pseudo-header (both addresses, length 8, next header 58) and
    // the message with its checksum still zero. The code is covered and the hop limit is not part
    // of it, so the frames with a bad code or hop limit still have a correct checksum and are
    // refused for that one value.
    const std::string pseudo = src + dst + bytes({0, 0, 0, 8, 0, 0, 0, 58}) + icmp;
    const uint16_t c = checksum(pseudo, 0, pseudo.size());
    icmp[2] = char(c >> 8);
    icmp[3] = char(c);
    return bytes({0x33, 0x33, 0, 0, 0, 2}) + kHostMac + bytes({0x86, 0xdd}) +
           bytes({0x60, 0, 0, 0, 0, 8, 58, hopLimit}) + src + dst + icmp;
}

// The prefix is 8 bytes, so the identifier must be 8 bytes too to make a whole address.
std::string linkLocal(const std::string &interfaceId) { return bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0}) + interfaceId; }

std::string ip6Text(const ip6_addr_t *a)
{
    char buf[48];
    ip6addr_ntoa_r(a, buf, sizeof buf);
    sim::HostAllocScope host;
    return buf;
}

} // namespace

// The host's router solicitation names the address downlink IPv6 for it is
// delivered to: only a valid one (hop limit 255, code 0) from a link-local
// unicast address does, and never with an interface identifier of the
// module's own interfaces; a multicast, global, loopback or unspecified
// source leaves the address as it was.
TEST_F(NatMode, OnlyAValidRouterSolicitationNamesTheHostsAddress)
{
    // `adopted` tells whether the row's source becomes the host's address or the earlier one
    // stays.
    struct Case {
        const char *what;
        std::string src;
        int hopLimit, code;
        bool adopted;
    };
    std::vector<Case> cases;
    {
        sim::HostAllocScope host;
        const std::string zero8(8, '\0');
        // Each refused link-local row has an identifier of its own, so a wrong adoption shows
        // which row caused it. The last row checks that a valid solicitation still counts after
        // all the refused ones.
        cases = {
            {"link-local", linkLocal(bytes({0, 0, 0, 0, 0, 0, 0x0a, 0x0b})), 255, 0, true},
            {"hop limit 64", linkLocal(bytes({0, 0, 0, 0, 0, 0, 0x0c, 0x0d})), 64, 0, false},
            {"code 1", linkLocal(bytes({0, 0, 0, 0, 0, 0, 0x0c, 0x0e})), 255, 1, false},
            {"multicast", bytes({0xff, 0x02}) + std::string(13, '\0') + bytes({1}), 255, 0, false},
            {"global", bytes({0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + bytes({0x66}), 255, 0, false},
            {"loopback", std::string(15, '\0') + bytes({1}), 255, 0, false},
            {"unspecified", std::string(16, '\0'), 255, 0, false},
            {"the module's interface identifier", "", 255, 0, false}, // filled in once the context is up
            {"another link-local", linkLocal(bytes({0, 0, 0, 0, 0, 0, 0x12, 0x34})), 255, 0, true},
        };
    }
    std::vector<std::string> got, want;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        set_nat_enable(1);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IPV4V6");
        ASSERT_TRUE(waitFor([] { return zorv_get_NAT_wan_NetIf(0, 1) != nullptr && getGprsNetIf(0, 1) != nullptr; }));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return zorv_usbnet_connect_netif_get() != nullptr; }));
        struct netif *nc = zorv_usbnet_connect_netif_get(), *lan = getGprsNetIf(0, 1);
        ASSERT_EQ(netif_ps_of(nc)->pdnType, 3) << "the context carries IPv6";
        // The module's own side with a global address; a host naming its
        // interface identifier would take its downlink.
        ip6_addr_t own;
        IP6_ADDR(&own, PP_HTONL(0x20010db8UL), PP_HTONL(0x00010000UL), PP_HTONL(0x00000099UL), PP_HTONL(0x00000001UL));
        // The lwIP core lock is needed because this thread changes an interface the stack's own
        // thread uses.
        LOCK_TCPIP_CORE();
        netif_ip6_addr_set(lan, 1, &own);
        netif_ip6_addr_set_state(lan, 1, IP6_ADDR_VALID);
        UNLOCK_TCPIP_CORE();
        {
            sim::HostAllocScope host;
            // Index 7 is the row left empty above, so a row inserted before it must move this
            // index. The low 8 bytes of 2001:db8:1::99:0:1 under the link-local prefix give
            // fe80::99:0:1, a source that only its identifier can rule out.
            cases[7].src = linkLocal(std::string(reinterpret_cast<const char *>(&own.addr[2]), 8));
        }
        // Starts as the address held before any solicitation and changes only in adopted rows. The
        // refused rows must therefore still show fe80::a0b from the first row, and only the last
        // one moves it to fe80::1234.
        std::string expected = ip6Text(netif_ip6_addr(nc, 0));
        for (const Case &c : cases) {
            std::string frame;
            {
                sim::HostAllocScope host;
                frame = routerSolicitation(c.src, c.hopLimit, c.code);
                sim::usb::hostOut(out, frame);
            }
            osiThreadSleep(50);
            if (c.adopted) {
                ip6_addr_t a;
                memcpy(a.addr, c.src.data(), 16);
                // memcpy fills just the 16 address bytes; the zone would otherwise be
                // indeterminate and could end up in the text.
                ip6_addr_clear_zone(&a);
                expected = ip6Text(&a);
            }
            const std::string now = ip6Text(netif_ip6_addr(nc, 0));
            sim::HostAllocScope host;
            got.push_back(std::string(c.what) + ": " + now);
            want.push_back(std::string(c.what) + ": " + expected);
        }
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
        exchange("AT+CGACT=0,1", 1000);
        set_nat_enable(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, want);
}

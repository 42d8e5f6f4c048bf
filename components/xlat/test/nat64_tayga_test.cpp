/* 464XLAT against real peers: an IPv6-only context bridged to a TUN device
 * in a network name space of the test's own, where radvd advertises the
 * prefix, Debian's unbound is the context's DNS64 server and Debian's
 * tayga the NAT64 gateway in front of an IPv4 server. The module learns
 * the NAT64 prefix by asking for "ipv4only.arpa", and an IPv4 TCP socket
 * of the firmware exchanges bytes with the IPv4 server through its own
 * translator and tayga. */
#include <algorithm>

#include "lwip/sockets.h"
#include "sim_test_peers.h"
#include "xlat_test_util.h"

using namespace xlattest;

namespace {

constexpr const char *kPrefix = "2001:db8:5:6::";
constexpr const char *kRouter = "2001:db8:5:6::1";
constexpr const char *kNat64Prefix = "64:ff9b::";
constexpr const char *kServer = "11.0.0.1"; /* a public address: the translator serves only those */
constexpr size_t kBytes = 64 * 1024;

struct Seen {
    bool up = false, discovered = false;
    int prefixLen = 0;
    Bytes prefix;
    int connectRc = -1;
    Bytes got;
    uint32_t sourceIsVirtual = 0;
    /* The socket-layer discovery variants against the same server. */
    int resolverRc = -9, resolverMissingRc = -9, socketRc = -9, socketMissingRc = -9;
    uint8_t resolved[16] = {};
};

void askThroughTheSocketLayer(Seen &seen)
{
    uint8_t addr[16];
    seen.resolverRc = zv_dns64_ipv4only_arpa_plat("ipv4only.arpa", seen.resolved);
    seen.resolverMissingRc = zv_dns64_ipv4only_arpa_plat("nothing.ipv4only.arpa", addr);
    seen.socketRc = zv_dns64_socket_gethostbyname("ipv4only.arpa", nullptr, 2000);
    seen.socketMissingRc = zv_dns64_socket_gethostbyname("nothing.ipv4only.arpa", nullptr, 2000);
}

/* Brings the context up and waits for the translator to learn the prefix
 * (the advertisement brings it; discovery asks unbound). */
bool discover(Seen &seen)
{
    configure(true);
    seen.up = nettest::bringUp();
    if (!seen.up)
        return false;
    seen.discovered = nettest::waitFor(
        [] {
            const zv_xlat_client *c = zv_xlat_client_get();
            return c->plat_support == 1 && c->plat_state == 0 && zv_xlat_get_enable() == 1;
        },
        20000);
    {
        const zv_xlat_config *cfg = zv_clat_get_cfg(0);
        sim::HostAllocScope host;
        seen.prefixLen = cfg->dest_prefix_len;
        seen.prefix.assign(cfg->dst_prefix, cfg->dst_prefix + 16);
    }
    return seen.discovered;
}

void exchange(Seen &seen, uint16_t port)
{
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    inet_aton(kServer, &to.sin_addr);
    seen.connectRc = lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (seen.connectRc != 0) {
        lwip_close(s);
        return;
    }
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    lwip_getsockname(s, reinterpret_cast<sockaddr *>(&local), &len);
    seen.sourceIsVirtual = local.sin_addr.s_addr == PP_HTONL(0xC0000002UL); /* 192.0.0.2 */
    struct timeval timeout = {5, 0};
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::vector<uint8_t> out = nettest::pattern(kBytes, 464);
    static uint8_t got[kBytes]; /* firmware RAM */
    size_t have = 0;
    for (size_t at = 0; at < kBytes;) {
        const size_t chunk = std::min<size_t>(kBytes - at, 4096);
        if (lwip_send(s, out.data() + at, chunk, 0) != ssize_t(chunk))
            break;
        at += chunk;
        while (have < at) {
            const ssize_t n = lwip_recv(s, got + have, at - have, 0);
            if (n <= 0)
                break;
            have += size_t(n);
        }
        if (have < at)
            break;
    }
    lwip_close(s);
    sim::HostAllocScope host;
    seen.got.assign(got, got + have);
}

} // namespace

class Xlat464Real : public XlatFixture {};

TEST_F(Xlat464Real, Ipv4SocketReachesIpv4ServerThroughTayga)
{
    if (!sim::net::inPrivateNetwork()) {
        const bool installed = sim::net::RadvdRouter::installed() && sim::net::Nat64Gateway::installed() &&
                               sim::net::Dns64Server::installed();
        return nettest::rerunInPrivateNetwork(installed, "radvd, tayga or unbound is not installed");
    }
    sim::net::TunLink link(kPrefix, kRouter);
    if (!link.ready())
        SIM_PEER_MISSING("no TUN device can be made here");
    sim::net::RadvdRouter radvd(link, kPrefix);
    ASSERT_TRUE(radvd.ready()) << "radvd did not advertise on the link";
    sim::net::Nat64Gateway tayga(kNat64Prefix, kServer);
    ASSERT_TRUE(tayga.ready()) << "tayga does not translate";
    sim::net::Dns64Server unbound(kRouter, kNat64Prefix);
    ASSERT_TRUE(unbound.ready()) << "unbound does not answer";
    sim::net::TcpEchoServer server(true, kServer);
    ASSERT_NE(server.port(), 0);

    ip6_addr_t router;
    ASSERT_TRUE(ip6addr_aton(kRouter, &router));
    uint8_t dns6[16];
    memcpy(dns6, router.addr, 16);
    Uplink up;
    ipv6OnlyContext(&up, true, dns6);
    /* A commercial card: a test SIM would hold its solicitations back. */
    sim::modem::rpc::cfw::calls().CFW_CheckTestSim = [](CFW_SIM_ID) -> uint32_t { return 0; };
    sim::modem::packet::bridgeToTun(0, 1, link.fd());
    Seen seen;
    auto r = sim::runFirmware([&] {
        if (discover(seen))
            askThroughTheSocketLayer(seen);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(seen.up);
    ASSERT_TRUE(seen.discovered);
    /* The TCP exchange on the paced clock, after a power cycle: its bytes
     * pass through tayga, a process whose queues the packet path cannot
     * see, so on the virtual clock the chip's time could race past the
     * socket's time-out while tayga waits for the host's processor. Paced,
     * time follows the wall clock while the firmware waits, and TCP's own
     * timers go on meanwhile. (The resolver's schedule, whole seconds
     * without an answer, stays on the virtual clock above.) */
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    const uint16_t port = server.port();
    Seen again;
    r = sim::runFirmware(
        [&] {
            if (discover(again))
                exchange(seen, port);
        },
        paced);
    sim::modem::packet::bridgeToTun(0, 1, -1);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(again.up);
    ASSERT_TRUE(again.discovered);
    EXPECT_EQ(seen.prefixLen, 96);
    const uint8_t wkp[16] = {0, 0x64, 0xff, 0x9b};
    EXPECT_EQ(seen.prefix, Bytes(wkp, wkp + 16));
    /* The resolver and the socket variants read the same synthesis. */
    EXPECT_EQ(seen.resolverRc, 0);
    EXPECT_EQ(Bytes(seen.resolved, seen.resolved + 12), Bytes(wkp, wkp + 12));
    EXPECT_EQ(seen.resolved[12], 192);
    EXPECT_TRUE(seen.resolved[15] == 170 || seen.resolved[15] == 171);
    EXPECT_EQ(seen.resolverMissingRc, -1) << "a name the server does not have";
    EXPECT_EQ(seen.socketRc, 0);
    EXPECT_EQ(seen.socketMissingRc, -1) << "a name the server does not have";
    ASSERT_EQ(seen.connectRc, 0);
    EXPECT_TRUE(seen.sourceIsVirtual);
    EXPECT_EQ(seen.got.size(), kBytes);
    EXPECT_TRUE(seen.got == nettest::pattern(kBytes, 464)) << "the bytes that came back differ";
    EXPECT_EQ(server.echoed(), kBytes); /* they went through the IPv4 server */
    /* Nothing but IPv6 went onto the IPv6-only bearer. */
    for (size_t i = 0; i < up.count(); i++)
        EXPECT_EQ(up.at(i)[0] >> 4, 6) << "packet " << i;
}

/* DNS failover against a real server: Debian's dnsmasq, in a network name
 * space of the test's own (it must own port 53 on the host's 127.0.0.1,
 * which the context reaches at its gateway through the modem model). The
 * context's primary server is silent (an address nothing answers in that
 * name space), its secondary is dnsmasq: the resolver asks the primary at
 * 0, 1, 2 and 4 s of the virtual clock, then the secondary at 7 s, which
 * answers. */
#include <mutex>

#include "net_netdb.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

struct Query {
    uint64_t atMs;
    std::array<uint8_t, 4> server;
};

std::mutex gMutex;
std::vector<Query> gQueries;

const std::array<uint8_t, 4> kSilent = {192, 0, 2, 1}; /* no route to it in the private network */
const std::array<uint8_t, 4> kGateway = {sim::modem::packet::kHostAddress[0], sim::modem::packet::kHostAddress[1],
                                         sim::modem::packet::kHostAddress[2], sim::modem::packet::kHostAddress[3]};

/* The context's servers as the modem announces them. */
void announceServers(const std::array<uint8_t, 4> &dns1, const std::array<uint8_t, 4> &dns2)
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && out->nPdpDnsSize != 0) {
            memcpy(out->pPdpDns, dns1.data(), 4);
            memcpy(out->pPdpDns + 4, dns2.data(), 4);
        }
        return r;
    };
}

} // namespace

class NetDnsmasq : public NetFixture {};

TEST_F(NetDnsmasq, SilentPrimaryGivesWayToALiveSecondary)
{
    if (!sim::net::inPrivateNetwork())
        return rerunInPrivateNetwork(sim::net::DnsmasqServer::installed(), "dnsmasq is not installed");

    sim::net::DnsmasqServer dnsmasq(std::vector<sim::net::DnsmasqServer::Record>{{"live.example", "192.0.2.77"}});
    ASSERT_TRUE(dnsmasq.ready());
    announceServers(kSilent, kGateway);
    gQueries.clear();
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const Bytes &p) {
        if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53) {
            std::lock_guard<std::mutex> l(gMutex);
            gQueries.push_back({sim::clock().now() / sim::kTicksPerMs, {p[16], p[17], p[18], p[19]}});
        }
        return true; /* on to slirp: the real servers decide */
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct hostent *h = lwip_gethostbyname("live.example", DNS_SIMCID(0, 1));
        sim::HostAllocScope host;
        if (h != nullptr)
            memcpy(got.data(), h->h_addr_list[0], 4);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 77}));
    ASSERT_EQ(gQueries.size(), 5u);
    const int64_t expectS[] = {0, 1, 2, 4, 7};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gQueries[i].server, i < 4 ? kSilent : kGateway);
        EXPECT_NEAR(double(gQueries[i].atMs - gQueries[0].atMs), double(expectS[i] * 1000), 1000.0);
    }
}

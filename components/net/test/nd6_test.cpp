/* IPv6 neighbour discovery on a dual-stack context: router solicitations go
 * out every third second, three of them; an advertisement with a 64-bit
 * autonomous prefix gives the interface a global address that is preferred
 * without duplicate detection (no neighbour solicitation for it). */
#include <algorithm>
#include <mutex>

#include "../src/net_internal.h"
#include "lwip/tcpip.h"
#include "net_test_util.h"
#include "ra_packet.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

// Guards gIcmp6 between the uplink tap, which appends to it, and timesOf, which reads it.
std::mutex gMutex;
std::vector<std::pair<uint64_t, uint8_t>> gIcmp6; /* time, type */

void dualStack()
{
    // Keeps the handler installed at this moment and wraps it, so the simulated world has to be
    // installed before dualStack is called.
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == 1) {
            // Type 3 makes the context dual-stack. The 16 IPv6 bytes go in at offset 4, behind the
            // four of the IPv4 address; their upper half is zero and the lower half is the
            // interface identifier.
            out->PdnType = 3;
            const uint8_t iid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
            memcpy(out->pPdpAddr + 4, iid, 16);
        }
        return r;
    };
    gIcmp6.clear();
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const Bytes &p) {
        // The ICMPv6 type is the first byte after the 40-byte IPv6 header, so 41 bytes are needed
        // to read it. Next header 58 is ICMPv6.
        if (p.size() >= 41 && (p[0] >> 4) == 6 && p[6] == 58) {
            std::lock_guard<std::mutex> l(gMutex);
            /* A neighbour solicitation from the unspecified address is a
             * duplicate-address probe: kept apart as type 0. */
            const bool probe = p[40] == 135 && std::all_of(p.begin() + 8, p.begin() + 24, [](uint8_t b) { return b == 0; });
            gIcmp6.push_back({sim::clock().now() / sim::kTicksPerMs, probe ? uint8_t(0) : p[40]});
        }
        // False stops the packet here, so no router sees the solicitations.
        return false;
    });
}

// Send times in virtual milliseconds, in sending order, of the messages recorded under one type; 0
// selects the duplicate-address probes.
std::vector<uint64_t> timesOf(uint8_t type)
{
    std::lock_guard<std::mutex> l(gMutex);
    std::vector<uint64_t> t;
    for (const auto &e : gIcmp6) {
        if (e.second == type)
            t.push_back(e.first);
    }
    return t;
}

} // namespace

class NetNd6 : public NetFixture {};

/* Solicitations every third second, three of them; a test SIM outside FTA
 * mode sends none, its series running its course all the same. */
TEST_F(NetNd6, SolicitationsEveryThirdSecondThreeOfThem)
{
    const struct {
        const char *card;
        uint32_t testSim;
        uint8_t fta;
        size_t sent;
    } rows[] = {
        {"commercial card", 0, 0, 3},
        {"test SIM", 1, 0, 0},
        {"test SIM in FTA mode", 1, 1, 3},
    };
    // Static, so that the handlers below can read the current row's values without a capture.
    static uint32_t sTestSim;
    static uint8_t sFta;
    for (const auto &row : rows) {
        // Each row starts from a fresh world. Otherwise dualStack would wrap the wrapper left by
        // the row before.
        sim::modem::world::reset();
        sim::modem::world::install();
        dualStack();
        sTestSim = row.testSim;
        sFta = row.fta;
        sim::modem::rpc::cfw::calls().CFW_CheckTestSim = [](CFW_SIM_ID) -> uint32_t { return sTestSim; };
        sim::modem::rpc::cfw::calls().CFW_NwGetFTA = [](CFW_SIM_ID) -> uint8_t { return sFta; };
        int left = -1;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(bringUp());
            // Three solicitations 3 s apart span about 6 s, so 20 s also leaves room for a fourth
            // to show up.
            osiThreadSleep(20000);
            LOCK_TCPIP_CORE();
            // Solicitations still to go. The initial -1 tells a counter that was never read from a
            // finished series.
            left = getGprsNetIf(0, 1)->rs_count;
            UNLOCK_TCPIP_CORE();
        });
        // Removed ahead of the assertions, since a failing one returns from the test at once.
        sim::modem::packet::setUplinkTap(nullptr);
        ASSERT_TRUE(r.finished) << row.card;
        const std::vector<uint64_t> rs = timesOf(133);
        ASSERT_EQ(rs.size(), row.sent) << row.card;
        EXPECT_EQ(left, 0) << row.card << ": the series ended";
        // The test SIM row has no times to index.
        if (rs.size() == 3) {
            EXPECT_NEAR(double(rs[1] - rs[0]), 3000.0, 100.0) << row.card;
            EXPECT_NEAR(double(rs[2] - rs[1]), 3000.0, 100.0) << row.card;
        }
    }
}

TEST_F(NetNd6, AdvertisedPrefixGivesAPreferredAddressWithoutDuplicateDetection)
{
    dualStack();
    uint8_t state = 0;
    bool ndStopped = false;
    std::array<uint8_t, 16> global{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {ratest::routerAdvertisement(prefix)}));
        osiThreadSleep(3000);
        LOCK_TCPIP_CORE();
        struct netif *n = getGprsNetIf(0, 1);
        // Address slot 1 holds the autoconfigured global address; slot 0 is the link-local one.
        state = netif_ip6_addr_state(n, 1);
        memcpy(global.data(), netif_ip6_addr(n, 1)->addr, 16);
        UNLOCK_TCPIP_CORE();
        osiThreadSleep(2000);
        LOCK_TCPIP_CORE();
        // Read under the core lock after two more seconds, which gives the timer time to find
        // nothing left to do and stop.
        ndStopped = netCyclicTimerStopped(kNetRowNd6);
        UNLOCK_TCPIP_CORE();
    });
    EXPECT_TRUE(ndStopped) << "an answered interface leaves neighbour discovery nothing to time";
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(state, IP6_ADDR_PREFERRED);
    // The advertised prefix 2001:db8:1:2 in the first eight bytes, then the identifier set in
    // dualStack.
    const std::array<uint8_t, 16> want = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    EXPECT_EQ(global, want);
    EXPECT_TRUE(timesOf(0).empty()) << "a duplicate-address probe was sent";
}

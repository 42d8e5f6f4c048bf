/* Helpers of the network tests: a context brought up through the modem's
 * world and the "net" thread, and peers on the host's loopback. */
#ifndef NET_TEST_UTIL_H
#define NET_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "net_bringup.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "drv_ps_path.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_net_peers.h"
#include "sim_test_peers.h"

namespace nettest {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = uint8_t(x >> 24);
    }
    return v;
}

/* For a test whose peers need a network of their own (port 53, TUN devices,
 * routes): outside one, `return rerunInPrivateNetwork(...)` runs the current
 * test again inside a new one and takes its verdict; skipped when the peers
 * are not installed (`missing` says which) or no name space can be made,
 * failed instead where peers are required (sim_test_peers.h). */
inline void rerunInPrivateNetwork(bool peersInstalled, const char *missing)
{
    if (!peersInstalled)
        SIM_PEER_MISSING(missing << " (tools/setup.sh installs them)");
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const int rc = sim::net::rerunInPrivateNetwork(::testing::internal::GetArgvs()[0],
                                                   std::string(test->test_suite_name()) + "." + test->name());
    if (rc == -1)
        SIM_PEER_MISSING("no network name space can be made here");
    EXPECT_EQ(rc, 0) << "the run inside the private network failed";
}

/* The module's view of the host: the context's gateway. */
inline ip_addr_t hostAddress()
{
    ip_addr_t a;
    IP_ADDR4(&a, sim::modem::packet::kHostAddress[0], sim::modem::packet::kHostAddress[1],
             sim::modem::packet::kHostAddress[2], sim::modem::packet::kHostAddress[3]);
    return a;
}

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::world::reset();
        sim::modem::world::install();
        sim::modem::packet::install();
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::rpc::setCallHook(nullptr);
        sim::modem::world::reset();
        sim::modem::packet::install();
    }
};

} // namespace nettest

#endif

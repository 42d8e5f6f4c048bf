/* Helpers of the network tests: a context brought up through the modem's
 * world and the "net" thread, and peers on the host's loopback. */
#ifndef NET_TEST_UTIL_H
#define NET_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "drv_ps_path.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_net_peers.h"

namespace nettest {

inline void ignoreEvent(void *, const osiEvent_t *) {}

/* Sleeps on chip time until `done` or `ms` pass; the final value. */
template <typename F>
bool waitFor(F done, uint32_t ms = 5000)
{
    for (uint32_t t = 0; !done() && t < ms; t += 10)
        osiThreadSleep(10);
    return done();
}

/* The modem link, the packet path and "net", and context `cid` of SIM 0
 * active with its interface up (firmware thread). */
inline bool bringUp(uint8_t cid = 1)
{
    if (!rpctest::startModem())
        return false;
    gCfwRpcChannel = rpcChannelOpen();
    if (gCfwRpcChannel == nullptr || !rpcRegisterEvents(gCfwRpcChannel, 500, 5999, ignoreEvent, nullptr) ||
        !rpctest::announceModem(gCfwRpcChannel))
        return false;
    drvPsPathInit();
    net_init();
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.nPdpType = 1;
    ctx.nApnSize = 8;
    memcpy(ctx.pApn, "internet", 8);
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_0) != 0 || CFW_GprsAct(1, cid, 7, CFW_SIM_0) != 0)
        return false;
    osiEvent_t ev = {};
    ev.id = EV_TCPIP_CFW_GPRS_ACT;
    ev.param1 = cid;
    ev.param3 = 0;
    osiEventSend(netGetTaskID(), &ev);
    return waitFor([cid] { return getGprsNetIf(0, cid) != nullptr; });
}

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
 * are not installed (`missing` says which) or no name space can be made. */
inline void rerunInPrivateNetwork(bool peersInstalled, const char *missing)
{
    if (!peersInstalled)
        GTEST_SKIP() << missing << " (tools/setup.sh installs them)";
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const int rc = sim::net::rerunInPrivateNetwork(::testing::internal::GetArgvs()[0],
                                                   std::string(test->test_suite_name()) + "." + test->name());
    if (rc == -1)
        GTEST_SKIP() << "no network name space can be made here";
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

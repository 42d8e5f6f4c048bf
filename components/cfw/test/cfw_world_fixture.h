/* The fixture of the tests that call modem services through the real RPC
 * channel, answered by the modem model's world: the world reset around each
 * test, and every modem event of the CFW range collected on the host. */
#ifndef CFW_WORLD_FIXTURE_H
#define CFW_WORLD_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "sim_harness.h"
#include "sim_modem_world.h"

namespace cfwtest {

inline std::vector<osiEvent_t> *&events()
{
    static std::vector<osiEvent_t> *list;
    return list;
}

inline void collect(void *, const osiEvent_t *event)
{
    sim::HostAllocScope host;
    events()->push_back(*event);
}

class WorldFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        events() = &mEvents;
        sim::modem::world::reset();
        sim::modem::world::install();
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::rpc::setCallHook(nullptr);
        sim::modem::world::reset();
        events() = nullptr;
    }

    /* Runs body with the channel up and every modem event collected. */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            ASSERT_TRUE(rpctest::startModem());
            gCfwRpcChannel = rpcChannelOpen();
            ASSERT_NE(gCfwRpcChannel, nullptr);
            ASSERT_TRUE(rpcRegisterEvents(gCfwRpcChannel, 500, 5999, collect, nullptr));
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            body();
        });
    }

    std::vector<osiEvent_t> mEvents;
};

} // namespace cfwtest

#endif

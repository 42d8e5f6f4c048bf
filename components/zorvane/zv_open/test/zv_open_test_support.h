/* Test support for the open API over the real RPC channel, answered by the
 * modem model's world. For tests inside sim::runFirmware. */
#ifndef ZV_OPEN_TEST_SUPPORT_H
#define ZV_OPEN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "../../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_modem.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"
#include "zorv_at_event.h"

namespace zvtest {

// The world installed afresh for every test, and the modem model's hooks
// cleared after it.
class ModemWorldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::world::reset();
        sim::modem::world::install();
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::rpc::setCallHook(nullptr);
        sim::modem::world::reset();
    }
};

// The modem model with its RPC end, the modem-services client, the modem's
// power-on event and the AT side's event handling the open API answers
// through.
inline void startClientOverModem()
{
    ASSERT_TRUE(rpctest::startModem());
    CFW_RpcInit();
    ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel, 12345));
    zorv_msg_process_init();
}

} // namespace zvtest

#endif

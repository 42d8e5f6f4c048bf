// The toolkit's raw mode, with the modem model's world as the card: a
// command goes to the host as "+STKPCI: 0, <hex>" once its lengths are
// checked, without a terminal response; a malformed one is answered "command
// data not understood" and never reaches the host.
#include <gtest/gtest.h>

#include <string>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_sat.h"
#include "sim_modem_world.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class SatRaw : public ModemWorldAt {
protected:
    void TearDown() override
    {
        gAtSetting.stk_work_mode = 0;
        ModemWorldAt::TearDown();
    }
};

TEST_F(SatRaw, WellFormedCommandsReachTheHostMalformedOnesAreRefused)
{
    std::string good, bad;
    world::StkCard afterGood, afterBad;
    bool queued = false;
    auto r = run([&] {
        gAtSetting.stk_work_mode = 1;
        world::StkCommand display;
        display.type = 0x21;
        display.qualifier = 0x80;
        display.text = "Hi";
        {
            sim::HostAllocScope host;
            queued = world::stkCommand(0, display);
        }
        good = take(500);
        afterGood = world::stkSnapshot(0);
        world::stkAbandon(0);
        world::StkCommand broken = display;
        {
            sim::HostAllocScope host;
            // The outer length claims more than the card sent.
            broken.raw = {0xD0, 0x20, 0x81, 0x03, 0x01, 0x21, 0x80};
            world::stkCommand(0, broken);
        }
        bad = take(500);
        afterBad = world::stkSnapshot(0);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(queued);
    EXPECT_NE(good.find("+STKPCI: 0, D009810301218082028182"), std::string::npos) << good;
    EXPECT_TRUE(afterGood.responses.empty()) << "raw mode makes no terminal response";
    EXPECT_EQ(bad.find("+STKPCI"), std::string::npos) << bad;
    ASSERT_EQ(afterBad.responses.size(), 1u);
    EXPECT_EQ(afterBad.responses[0].tag, 0x21);
    EXPECT_EQ(afterBad.responses[0].result, SAT_RESULT_NOT_UNDERSTOOD);
}

} // namespace

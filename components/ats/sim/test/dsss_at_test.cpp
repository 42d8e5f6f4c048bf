// +ZDSIM on a model whose two card slots share the modem's one SIM: the
// switch to the other slot with the radio on (radio off, slot-empty notice,
// 2 s, slot switch, slot-full notice, 2 s, radio on), with the radio off
// (the slot alone, at once), and to the slot in use (nothing to do).
#include <gtest/gtest.h>

#include <string>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zorv_at_dispatch.h"
#include "zv_common.h"

// Types the slot switch as AT commands against the simulated modem, then compares both the answers
// and the state left in the modem's world. The feature table selects DSIM_DSSS for the whole test
// program; without extern, a const defined here would be local to this file. Each test puts a
// second card in the other slot, lets the lambda given to run() type the commands and copy results
// into outer locals, and checks them only once the run has finished.
extern "C" const zv_model_feature_ctx_s zv_model_feature_ctx = {
    false, 1, DSIM_DSSS, 0x980000, 0x640000, 7, {true, 0}, {"Android", "Android", ""}, 1, false, false, 0, true,
    0, 0, 29, 29, 10, 0x8000, 0};

namespace {

using namespace attest;
namespace world = sim::modem::world;

class DsssAt : public ModemWorldAt {
protected:
    // The base start runs first, then the AT engine's thread is registered for answers to no-wait
    // requests.
    void start() override
    {
        ModemWorldAt::start();
        cfwDispatchSetNoWaitThreads(zorv_at_get_engine_id(), nullptr);
    }
};

// Its ICCID serves as the marker: finding it behind SIM 0 shows that the switch took effect.
world::SimCard otherCard()
{
    sim::HostAllocScope host;
    world::SimCard card;
    card.iccid = "89860000000000000077";
    card.imsi = "001017777777777";
    return card;
}

TEST_F(DsssAt, SwitchWithTheRadioOnTakesItOffAndOnAround)
{
    std::string before, sw, after, same, bad, form;
    uint64_t tookMs = 0, sameMs = 0;
    // 9 is no valid slot, so a run that stops early cannot pass the slot check.
    uint8_t slot = 9;
    world::SimWorld sim0;
    ASSERT_TRUE(world::setOtherSlotCard(true, otherCard()));
    auto r = run([&] {
        before = exchange("AT+ZDSIM?");
        const int64_t t0 = osiUpTime();
        // 6000 ms leaves room for the two 2 s waits, 4000 ms together.
        sw = exchange("AT+ZDSIM=1", 6000);
        tookMs = uint64_t(osiUpTime() - t0);
        slot = world::simSlotInUse();
        // The index is the SIM, not the slot: SIM 0 stays the same while the card behind it
        // changes.
        sim0 = world::snapshot(0);
        after = exchange("AT+ZDSIM?");
        const int64_t t1 = osiUpTime();
        same = exchange("AT+ZDSIM=1", 100);
        sameMs = uint64_t(osiUpTime() - t1);
        bad = exchange("AT+ZDSIM=2");
        form = exchange("AT+ZDSIM");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, okAfter("+ZDSIM: 0"));
    EXPECT_NE(sw.find(line("OK")), std::string::npos) << sw;
    EXPECT_GE(tookMs, 4000u) << "two 2 s waits for the card's notices";
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(sim0.card.iccid, "89860000000000000077") << "the other slot's card is behind SIM 0";
    EXPECT_TRUE(sim0.cardPowered) << "the slot-full notice started it";
    EXPECT_EQ(sim0.comm, 1) << "the radio is on again";
    EXPECT_EQ(after, okAfter("+ZDSIM: 1"));
    EXPECT_EQ(same, line("OK")) << "the slot in use: nothing to switch";
    EXPECT_LT(sameMs, 200u);
    EXPECT_EQ(bad, line("+CME ERROR: 53"));
    EXPECT_EQ(form, line("+CME ERROR: 52"));
}

TEST_F(DsssAt, SwitchWithTheRadioOffMovesOnlyTheSlot)
{
    std::string sw;
    uint8_t slot = 9;
    world::SimWorld sim0;
    ASSERT_TRUE(world::setOtherSlotCard(true, otherCard()));
    auto r = run([&] {
        gAtSetting.sim[0].flight_mode = 0;
        // A failed ASSERT leaves only this lambda, so sw stays empty and the checks below still
        // fail.
        ASSERT_EQ(CFW_SetComm(CFW_DISABLE_COMM, 0, cfwRequestNoWaitUTI(), CFW_SIM_0), 0u);
        osiThreadSleep(100);
        // 500 ms is shorter than a single 2 s wait, so an OK within it shows that none took place.
        sw = exchange("AT+ZDSIM=1", 500);
        slot = world::simSlotInUse();
        sim0 = world::snapshot(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sw, line("OK")) << "no 2 s wait with the radio off";
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(sim0.card.iccid, "89860000000000000077");
    EXPECT_EQ(sim0.comm, 0) << "the radio stays off";
}

} // namespace

// The module's calls as the Bluetooth hands-free gateway sees them, against
// the modem model's world: the gateway's reports (wrapped: no Bluetooth
// stack runs) follow the world's calls, registration and signal, and the
// operations the gateway is given place, answer and end the world's calls.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "bt_app_task.h"
#include "bt_hfp_gateway.h"
#include "sim_modem_world.h"
#include "zv_voice_call.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

struct Reports {
    std::vector<std::string> calls;
    std::map<int, int> indicators; /* the last value of each */
    bt_hfp_gw_call_ops_t ops = {};
} *gReports;

void report(const std::string &s)
{
    sim::HostAllocScope host;
    gReports->calls.push_back(s);
}

std::string text(const char *number, UINT8 type)
{
    return std::string(number != nullptr ? number : "-") + " " + std::to_string(type);
}

} // namespace

extern "C" {
int __wrap_bt_hfp_gw_start(const bt_hfp_gw_call_ops_t *ops)
{
    gReports->ops = *ops;
    return 0;
}
void __wrap_bt_hfp_gw_call_incoming(const char *number, UINT8 type) { report("incoming " + text(number, type)); }
void __wrap_bt_hfp_gw_call_outgoing(const char *number, UINT8 type) { report("outgoing " + text(number, type)); }
void __wrap_bt_hfp_gw_call_alerting(void) { report("alerting"); }
void __wrap_bt_hfp_gw_call_active(void) { report("active"); }
void __wrap_bt_hfp_gw_call_ended(void) { report("ended"); }
void __wrap_bt_hfp_gw_indicator(hfp_cind_t indicator, UINT8 value)
{
    sim::HostAllocScope host;
    gReports->indicators[indicator] = value;
}
}

namespace {

class VoiceCallBtGateway : public ModemWorldAt {
protected:
    void start() override
    {
        ModemWorldAt::start();
        zorv_cfw_init_done[0] = 7;
    }
    void TearDown() override
    {
        zorv_cfw_init_done[0] = -1;
        at_set_call_callback(nullptr);
        ModemWorldAt::TearDown();
    }
};

/* The modem's events reach the gateway through the Bluetooth forwarder. */
int (*const kForwarder)(const osiEvent_t *) = bt_handle_cfw_func;

TEST_F(VoiceCallBtGateway, TheWorldsCallsAndTheUnitsRequestsMeet)
{
    ASSERT_NE(kForwarder, nullptr);
    Reports reports;
    gReports = &reports;
    int started = -1, answered = -1, hungUp = -1, dialled = -1, dialledAgain = -1, endedByUnit = -1;
    std::map<int, int> atStart, roaming, weak;
    std::vector<uint8_t> statusAfterAnswer, statusWhileRinging;
    size_t callsAfterHangUp = 99, callsAfterEnd = 99;
    auto pause = [] { osiThreadSleep(600); };
    auto r = run([&] {
        started = zv_voice_call_bt_gateway_start(0);
        pause();
        atStart = reports.indicators;
        /* The network rings the module; the unit answers and hangs up. */
        world::incomingCall(0, "+15550001");
        pause();
        answered = reports.ops.answer();
        pause();
        for (auto &c : world::snapshot(0).calls)
            statusAfterAnswer.push_back(c.status);
        hungUp = reports.ops.hang_up();
        pause();
        callsAfterHangUp = world::snapshot(0).calls.size();
        /* The unit dials; the far end answers at once and later hangs up. */
        dialled = reports.ops.dial("5551234");
        pause();
        world::remoteHangUp(0);
        pause();
        /* The far end rings first; the unit gives up. */
        world::setFarEnd(0, world::FarEnd::Ring);
        dialledAgain = reports.ops.dial("5550000");
        pause();
        for (auto &c : world::snapshot(0).calls)
            statusWhileRinging.push_back(c.status);
        endedByUnit = reports.ops.hang_up();
        pause();
        callsAfterEnd = world::snapshot(0).calls.size();
        /* The network's side: roaming, then a weak signal. */
        world::setRegistration(0, world::Reg::Roaming);
        pause();
        roaming = reports.indicators;
        world::setSignal(0, -120, -15, -110, -5);
        pause();
        weak = reports.indicators;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(started, ZV_VC_SUCCESS);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(hungUp, 0);
    EXPECT_EQ(dialled, 0);
    EXPECT_EQ(dialledAgain, 0);
    EXPECT_EQ(endedByUnit, 0);
    EXPECT_EQ(statusAfterAnswer, (std::vector<uint8_t>{0}));
    EXPECT_EQ(callsAfterHangUp, 0u);
    EXPECT_EQ(statusWhileRinging, (std::vector<uint8_t>{3}));
    EXPECT_EQ(callsAfterEnd, 0u);
    EXPECT_EQ(reports.calls, (std::vector<std::string>{
                                 "incoming +15550001 145", "active", "ended",
                                 "outgoing 5551234 129", "active", "ended",
                                 "outgoing 5550000 129", "alerting", "ended"}));
    EXPECT_EQ(atStart[SERVICE_IND], 1);
    EXPECT_EQ(atStart[ROAM_IND], 0);
    EXPECT_GT(atStart[SIGNAL_IND], 0);
    EXPECT_EQ(roaming[SERVICE_IND], 1);
    EXPECT_EQ(roaming[ROAM_IND], 1);
    EXPECT_LT(weak[SIGNAL_IND], atStart[SIGNAL_IND]);
}

} // namespace

// Traffic counters and the network-status light: what the packet path's
// reports add, the file the counters are saved in (only when they changed),
// and the light's states as registration, contexts, calls and traffic move
// them, on the virtual clock with "ZMsgProcess" running.
#include <gtest/gtest.h>

#include <string.h>

#include "../../../../test/zv_open_test_support.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_gpio.h"
#include "sim_modem_world.h"
#include "sim_pwm.h"
#include "osi_trace.h"
#include "zorv_board.h"
#include "zv_log.h"
#include "zv_nw.h"

namespace {

namespace world = sim::modem::world;

class ZvNwDataCount : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        {
            sim::HostAllocScope host;
            sim::memfiles::files().clear();
        }
        ModemWorldTest::SetUp();
    }

    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            ASSERT_TRUE(sim::memfiles::mount("/config"));
            zvtest::startClientOverModem();
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }

    static std::vector<uint8_t> file()
    {
        sim::HostAllocScope host;
        auto it = sim::memfiles::files().find("datacnt.nv");
        return it == sim::memfiles::files().end() ? std::vector<uint8_t>{} : it->second;
    }
    static void dropFile()
    {
        sim::HostAllocScope host;
        sim::memfiles::files().erase("datacnt.nv");
    }
};

TEST_F(ZvNwDataCount, CountersFollowBatchesAndAreSavedOnChange)
{
    auto r = run([&] {
        for (uint8_t bad : {uint8_t(0x08), uint8_t(0x10), uint8_t(0x00), uint8_t(0x28)})
            EXPECT_EQ(zv_nw_increase_data_count(bad, 1, 1), 0x86000003u) << std::hex << int(bad);
        ASSERT_EQ(zv_nw_increase_data_count(0x01, 1000, 3000), 0u);
        ASSERT_EQ(zv_nw_increase_data_count(0x03, 10, 20), 0u);
        zv_nw_data_count_info_s c{};
        ASSERT_EQ(zv_nw_get_data_count(0, &c), 0u);
        EXPECT_EQ(c.uplink_data_count, 1010u);
        EXPECT_EQ(c.downlink_data_count, 3020u);
        EXPECT_EQ(c.pdp_data_count.uplink_pdp_count[0], 1000u);
        EXPECT_EQ(c.pdp_data_count.downlink_pdp_count[2], 20u);
        EXPECT_EQ(zv_nw_get_data_count(0, nullptr), 0x86000002u);

        ASSERT_EQ(zv_nw_save_data_count(0), 0u);
        ASSERT_EQ(file().size(), 256u);
        dropFile();
        ASSERT_EQ(zv_nw_save_data_count(0), 0u);
        EXPECT_EQ(file().size(), 256u) << "the file was gone: written again";
        // Saving again without traffic leaves the file alone (a marker in
        // SIM 1's part survives).
        {
            sim::HostAllocScope host;
            sim::memfiles::files()["datacnt.nv"][200] = 0x5A;
        }
        ASSERT_EQ(zv_nw_save_data_count(0), 0u);
        EXPECT_EQ(file()[200], 0x5A);

        // A restart: the counters come back from the file.
        ASSERT_EQ(zv_nw_reset_data_count(0), 0u);
        ASSERT_EQ(zv_nw_get_data_count(0, &c), 0u);
        EXPECT_EQ(c.uplink_data_count, 0u);
        EXPECT_EQ(file()[0], 0) << "the reset is saved";
        ASSERT_EQ(zv_nw_increase_data_count(0x01, 5, 6), 0u);
        ASSERT_EQ(zv_nw_save_data_count(0), 0u);
        ASSERT_EQ(zv_nw_increase_data_count(0x01, 100, 100), 0u);
        ASSERT_EQ(zv_nw_get_data_count_from_nv(), 0u);
        ASSERT_EQ(zv_nw_get_data_count(0, &c), 0u);
        EXPECT_EQ(c.uplink_data_count, 5u) << "what was saved, not what was lost";
        dropFile();
        EXPECT_EQ(zv_nw_get_data_count_from_nv(), 0x86000001u);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwDataCount, LightFollowsRegistrationContextsCallsAndTraffic)
{
    auto r = run([&] {
        zorv_netlight_deal_pdp_change(0, true);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 9);
        zorv_netlight_deal_network_change(0, true);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 9) << "registered with one context";
        zorv_netlight_deal_network_change(0, false);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 4) << "lost with the radio on: searching";
        zorv_netlight_deal_network_change(0, true);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 9);

        // Traffic through the packet path's report: 11, then five quiet
        // seconds bring back 9 (no socket).
        zorv_data_transmit_event_send(0x01, 100, 0);
        osiThreadSleep(20);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 11);
        osiThreadSleep(3000);
        zorv_data_transmit_event_send(0x01, 100, 0);
        osiThreadSleep(3000);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 11) << "bytes moved within the five seconds";
        osiThreadSleep(5100);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 9);

        // A call during traffic: 13, and back to 11 with a check after it.
        zorv_data_transmit_event_send(0x01, 0, 10);
        osiThreadSleep(20);
        ASSERT_EQ(zorv_netlight_get_current_status(0), 11);
        zorv_netlight_deal_call_change(0, 1);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 13);
        zorv_netlight_deal_call_change(0, 0);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 11);
        osiThreadSleep(5100);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 9);

        zorv_netlight_deal_socket_connect(0);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 10);
        zorv_netlight_deal_pdp_change(0, false);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 7);
        zorv_netlight_deal_socket_connect(0);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 7) << "no context: a socket changes nothing";

        EXPECT_EQ(zv_led_set_sim(2), int(0x820F0002));
        uint8_t sim = 9;
        ASSERT_EQ(zv_led_get_sim(&sim), 0);
        EXPECT_EQ(sim, 0);
        EXPECT_EQ(zv_netlight_state_get(&sim), -1) << "no file";
        EXPECT_EQ(zv_netlight_enable(0), 0);
        EXPECT_EQ(zv_netlight_state_get(&sim), 0);
        EXPECT_EQ(sim, 0);
    });
    EXPECT_TRUE(r.finished);
}

// The light's pins as the board shows them: the status pin's pattern (period
// and on-time in ms, or off) and the LTE mode pin (GPIO 22).
struct Pins {
    std::string pattern;
    bool lte;
};

Pins pins()
{
    sim::HostAllocScope host;
    return {sim::pwm::lightText(), sim::gpio::isOutput(22) && sim::gpio::latch(22)};
}

bool pinsShow(const char *pattern, bool lte)
{
    for (int i = 0; i < 50; i++) {
        const Pins p = pins();
        if (p.pattern == pattern && p.lte == lte)
            return true;
        osiThreadSleep(10);
    }
    return false;
}

// The pins follow the light's SIM: nothing while the light is switched off
// at start-up (states still tracked), then the pattern per state and the
// mode pin high only while registered on LTE.
TEST_F(ZvNwDataCount, LightPinsFollowTheRegistrationState)
{
    auto r = run([&] {
        zorv_ledcfg_init();
        ASSERT_EQ(zv_netlight_enable(0), 0);
        Vessik_Nw_LedcfgInit();
        zorv_netlight_deal_network_change(0, true);
        EXPECT_EQ(zorv_netlight_get_current_status(0), 7);
        osiThreadSleep(100);
        EXPECT_EQ(pins().pattern, "off") << "the light is switched off: no task drives the pins";
        EXPECT_FALSE(pins().lte);

        ASSERT_EQ(zv_netlight_enable(1), 0);
        Vessik_Nw_LedcfgInit();
        EXPECT_TRUE(pinsShow("500/234", true)) << "registered on LTE: fast, mode pin high";

        struct Step {
            const char *what;
            void (*input)();
            uint8_t state;
            const char *pattern;
            bool lte;
        };
        const Step steps[] = {
            {"a context up", [] { zorv_netlight_deal_pdp_change(0, true); }, 9, "500/234", true},
            {"a call", [] { zorv_netlight_deal_call_change(0, 1); }, 13, "125/200", true},
            {"the call ends", [] { zorv_netlight_deal_call_change(0, 0); }, 9, "500/234", true},
            {"registration lost, radio on",
             [] {
                 world::loseNetwork(0);
                 osiThreadSleep(50);
                 zorv_netlight_deal_network_change(0, false);
             },
             4, "2000/200", false},
            {"registered again (the context is still counted)",
             [] {
                 world::setRegistration(0, world::Reg::Home);
                 osiThreadSleep(50);
                 zorv_netlight_deal_network_change(0, true);
             },
             9, "500/234", true},
        };
        for (const Step &s : steps) {
            s.input();
            EXPECT_EQ(zorv_netlight_get_current_status(0), s.state) << s.what;
            EXPECT_TRUE(pinsShow(s.pattern, s.lte)) << s.what << ": " << pins().pattern << " lte=" << pins().lte;
        }

        // An application that takes the status pin as a GPIO stops the
        // generator; the light takes the pin back at the next change once
        // it is released.
        PinNetStatusUsed = PinNetStatusUsedPre = 1;
        zorv_netlight_deal_call_change(0, 1);
        EXPECT_TRUE(pinsShow("off", true));
        PinNetStatusUsed = 0;
        zorv_netlight_deal_call_change(0, 0);
        EXPECT_TRUE(pinsShow("500/234", true));
    });
    EXPECT_TRUE(r.finished);
}

// Two changes in a row, with no time between them for the light task: the
// pins end on the second (a call that ended is not left shown as a call).
// Each row starts from the state the row before left, and its second state
// shows a pattern that neither that state nor its first change shows.
TEST_F(ZvNwDataCount, LightPinsShowTheSecondOfTwoChangesInARow)
{
    auto r = run([&] {
        zorv_ledcfg_init();
        ASSERT_EQ(zv_netlight_enable(1), 0);
        Vessik_Nw_LedcfgInit();
        zorv_netlight_deal_network_change(0, true);
        zorv_netlight_deal_pdp_change(0, true);
        ASSERT_TRUE(pinsShow("500/234", true)) << "a context up on LTE";

        struct Row {
            const char *what;
            void (*first)();
            void (*second)();
            uint8_t state;
            const char *pattern;
            bool lte;
        };
        const Row rows[] = {
            {"traffic, then a call", [] { zorv_netlight_deal_data_transmit(0); },
             [] { zorv_netlight_deal_call_change(0, 1); }, 13, "125/200", true},
            {"the network is lost, then found again", [] { zorv_netlight_deal_network_change(0, false); },
             [] { zorv_netlight_deal_network_change(0, true); }, 9, "500/234", true},
            {"a call, then the network is lost", [] { zorv_netlight_deal_call_change(0, 1); },
             [] { zorv_netlight_deal_network_change(0, false); }, 4, "2000/200", false},
            {"registered again, then a call", [] { zorv_netlight_deal_network_change(0, true); },
             [] { zorv_netlight_deal_call_change(0, 1); }, 13, "125/200", true},
            {"the call ends, then traffic", [] { zorv_netlight_deal_call_change(0, 0); },
             [] { zorv_netlight_deal_data_transmit(0); }, 11, "125/62", true},
        };
        for (const Row &row : rows) {
            row.first();
            row.second();
            EXPECT_EQ(zorv_netlight_get_current_status(0), row.state) << row.what;
            EXPECT_TRUE(pinsShow(row.pattern, row.lte)) << row.what << ": " << pins().pattern << " lte=" << pins().lte;
        }
    });
    EXPECT_TRUE(r.finished);
}

// A pause in one thread's hand-over of a state to the light: the board logs
// each hand-over after the light has stored the state and before it queues
// it, so a pause taken there (through the trace observer) lets the other
// thread run exactly in that gap, on the virtual clock.
struct Pause {
    bool armed;
    bool onTestThread; // else on any other thread
    osiThread_t *testThread;
    char handOver[24]; // ", param1=<state>,"
    uint32_t ms;
};
Pause gPause = {};

void pauseAtHandOver(unsigned, const char *text)
{
    Pause &p = gPause;
    if (!p.armed || strstr(text, "led config id=") == nullptr || strstr(text, p.handOver) == nullptr)
        return;
    if ((osiThreadCurrent() == p.testThread) != p.onTestThread)
        return;
    p.armed = false;
    osiThreadSleep(p.ms);
}

void pauseNextHandOver(bool onTestThread, uint8_t state, uint32_t ms)
{
    gPause = {true, onTestThread, osiThreadCurrent(), {}, ms};
    snprintf(gPause.handOver, sizeof gPause.handOver, ", param1=%d,", int(state));
}

// What "ZLEDTASK" last handed to the light (the pins' task applies the latest
// of these): observed here instead of the pins, because the pins' task has
// too small a stack for the trace observer's formatting.
uint32_t gHandedState = 0xFF;
void keepHandedState(uint32_t, uint32_t state, uint32_t) { gHandedState = state; }

// A call ends after traffic while the five-second traffic check is due: the
// call's thread and the check's thread ("ZMsgProcess") both change the light.
// Whichever pauses between storing its state and handing it over, the light
// ends on the state the module ends in.
TEST_F(ZvNwDataCount, LightEndsOnTheLatestStateWhenTwoThreadsChangeIt)
{
    auto r = run([&] {
        zorv_ledcfg_init();
        zv_zorv_trace_enable(ZV_LOG_ALLOW_PUT); // the hand-over is logged only with the trace on
        ASSERT_EQ(zv_ledcfg_callback_register(keepHandedState), 0u);
        zorv_netlight_deal_network_change(0, true);
        zorv_netlight_deal_pdp_change(0, true);
        osiThreadSleep(20);
        ASSERT_EQ(gHandedState, 9u) << "a context up";
        osiTraceSetSink(pauseAtHandOver);

        struct Row {
            const char *what;
            bool pauseTestThread; // else the check's thread
            uint8_t pausedState;
            uint32_t pauseMs;
            void (*race)(); // runs 20 ms after the traffic started the check's timer
            uint8_t state;
        };
        const Row rows[] = {
            {"the call ends; the check runs while the call's thread hands over the traffic state", true, 11, 6000,
             [] {
                 zorv_netlight_deal_call_change(0, 1);
                 zorv_netlight_deal_call_change(0, 0);
             },
             9},
            {"the check ends the traffic state; a call starts while the check hands it over", false, 9, 100,
             [] {
                 osiThreadSleep(5050);
                 zorv_netlight_deal_call_change(0, 1);
             },
             13},
        };
        for (const Row &row : rows) {
            zorv_data_transmit_event_send(0x01, 100, 0);
            osiThreadSleep(20);
            ASSERT_EQ(zorv_netlight_get_current_status(0), 11) << row.what;
            pauseNextHandOver(row.pauseTestThread, row.pausedState, row.pauseMs);
            row.race();
            // Both threads are done; "ZLEDTASK" hands over what was queued.
            osiThreadSleep(200);
            EXPECT_FALSE(gPause.armed) << row.what << ": the pause was not taken";
            EXPECT_EQ(zorv_netlight_get_current_status(0), row.state) << row.what;
            EXPECT_EQ(gHandedState, row.state) << row.what;
        }
        osiTraceSetSink(nullptr);
    });
    EXPECT_TRUE(r.finished) << "panicked " << r.panicked;
}

} // namespace

// The power and sleep commands typed on UART1: their answers, the sleep
// settings they leave, and AT+CFUN=1,1 resetting the module with the
// automatically saved settings kept across the reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ats_uart_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "zv_nw.h"
#include "zv_power.h"

namespace {

using namespace attest;

class PowerAt : public ModemWorldAt {};

// The table is a script, not a set of separate cases: a query row reads what the set rows before
// it left. AT+ZSCLK=2 without a time reads back as 2,5, and after AT+ZSCLK=2,10 the same query
// gives 2,10.
TEST_F(PowerAt, AnswersAndSettings)
{
    std::vector<Exchange> got;
    const std::vector<Exchange> expected = {
        {"AT+ZPOWD=?", okAfter("+ZPOWD: (0,1)")},
        {"AT+ZPOWD?", line("+CME ERROR: 49")},
        {"AT+ZPOWD=3", line("ERROR")},
        {"AT+ZPOWD=1,1", line("ERROR")},
        {"AT+ZRESET=?", line("OK")},
        {"AT+ZRESET=1", line("+CME ERROR: 49")},
        {"AT+ZRESET?", line("+CME ERROR: 49")},
        {"AT+RESET?", line("+CME ERROR: 49")},
        {"AT+ZRDY?", okAfter("+ZRDY: 0xffff")},
        {"AT+ZRDY", line("ERROR")},
        {"ATS24?", okAfter("+ATS24: 1")},
        {"ATS24=5", line("OK")},
        {"ATS24?", okAfter("+ATS24: 5")},
        {"ATS24=0", line("ERROR")},
        {"ATS24=256", line("ERROR")},
        {"AT+ZSCLK=?", okAfter("+ZSCLK: (0-3),(1-255),<periodic_TAU_time>,<active_time>")},
        {"AT+ZSCLK=1", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 1")},
        {"AT+ZSCLK=2", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 2,5")},
        {"AT+ZSCLK=2,10", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 2,10")},
        {"AT+ZSCLK=1,10", line("ERROR")},
        {"AT+ZSCLK=4", line("ERROR")},
        {"AT+ZSCLK=2,10,\"00100001\"", line("+CME ERROR: 53")},
        {"AT+ZSCLK=3,7,\"00100001\",\"00100010\"", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 3,7,\"00100001\",\"00100010\"")},
        {"AT+ZSCLK=3,7,\"00000001\",\"00100110\"", line("ERROR")}, // 600 s - 360 s: too close
        {"AT+ZSCLK=0", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 0")},
        {"AT+CFUN=8", line("+CME ERROR: 53")},
        {"AT+CFUN=?", okAfter("+CFUN: (0,1,4),(0,1)")},
    };
    std::string beforeSleepBit;
    auto r = run([&] {
        // The fixture's start has already marked start-up done. Clearing the mark lets one sleep
        // command be typed as if start-up were unfinished; it must be restored before the table,
        // whose AT+ZSCLK rows expect OK.
        zorv_init_done = 0;
        beforeSleepBit = exchange("AT+ZSCLK=1");
        zorv_init_done = ZORV_INIT_DONE_VALUE;
        for (const Exchange &e : expected) {
            std::string answer = exchange(e.typed);
            // The rows in `got` are compared after the firmware run, so their copies are made in
            // host memory.
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeSleepBit, line("ERROR")) << "sleep is set only once its start-up step is done";
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
}

// Two boots share one disk: the first changes a setting and resets the module, the second reads it
// back. The disk is emptied only in SetUp, and start() mounts it again as it is, so what the first
// boot saved is still there.
TEST_F(PowerAt, CfunResetKeepsTheSavedSettings)
{
    std::string reset, busy;
    // No saved value is expected to be -1, so a second boot that never reached its read would fail
    // the check.
    int idleAfter = -1;
    sim::CycleOptions options;
    options.run.limitMs = 60000;
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      // A setting of the automatic save, changed while running.
                                      gAtSetting.pm2idletime = 7;
                                      // A wait of 10 ms is enough for the OK yet short enough to
                                      // type the next command before the reset happens.
                                      reset = exchange("AT+CFUN=1,1", 10);
                                      busy = exchange("AT+ZRESET", 10);
                                      osiThreadSleep(20000); // the reset ends this boot
                                  },
                                  [&] {
                                      start();
                                      // start() sets the port speed and flow control itself but
                                      // not this field, so a 7 here comes from the loaded
                                      // settings.
                                      idleAfter = gAtSetting.pm2idletime;
                                  }},
                                 options);
    ASSERT_EQ(cycles.boots.size(), 2u);
    EXPECT_EQ(cycles.boots[0].end, sim::BootEnd::Reset);
    // The first boot would sleep for 20 s if nothing stopped it, so an up time below 5 s shows
    // that the reset cut it short.
    EXPECT_LT(cycles.boots[0].upTimeMs, 5000u) << "the deregistration answered at once";
    EXPECT_EQ(reset, line("OK"));
    EXPECT_EQ(busy, line("+CME ERROR: 50")) << "a reset is already under way";
    EXPECT_EQ(idleAfter, 7) << "saved before the reset, back after it";
}

} // namespace

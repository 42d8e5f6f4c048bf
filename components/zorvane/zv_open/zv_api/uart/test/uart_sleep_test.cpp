// A port opened while the system may sleep by itself gets the auto-sleep
// delay (in the device's milliseconds); the delay reads back in seconds.
#include <gtest/gtest.h>

#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_pm.h"
#include "zv_sleep.h"
#include "zv_uart.h"

namespace {
// Each case runs the firmware once: it sets a delay of 7 seconds, opens port 3 with sleep allowed
// or not, and compares the delays handed to the device with the expected list. The wrapper records
// a delay here, then forwards the call. The list outlives a run, so each case empties it first.
std::vector<int> gTimeouts;
}

// Linked with --wrap: what the family hands the device.
extern "C" void __real_atDeviceSetAutoSleep(atDevice_t *th, int timeout);
extern "C" void __wrap_atDeviceSetAutoSleep(atDevice_t *th, int timeout)
{
    {
        // The vector may allocate, so the host scope covers the push and ends before the real
        // call.
        sim::HostAllocScope host;
        gTimeouts.push_back(timeout);
    }
    __real_atDeviceSetAutoSleep(th, timeout);
}

namespace {

TEST(UartApiSleep, AnOpenWhileSleepIsAllowedGivesTheDeviceTheDelay)
{
    struct Case {
        const char *what;
        bool allowed;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"sleep allowed", true, {7000}},
        {"sleep not allowed", false, {}},
    };
    for (const Case &c : cases) {
        gTimeouts.clear();
        // Starting values the checks below reject, so a call that was never reached fails.
        int open = -1, read = -1, readNull = 0;
        uint8_t seconds = 0;
        const bool allowed = c.allowed;
        auto r = sim::runFirmware([&] {
            zv_uart_init();
            zorv_at_engine_init();
            ASSERT_TRUE(zorv_set_sleep_delay_time(7, ZORV_AUTO_SLEEP_DELAY));
            // Set before the open, which is where the delay is handed over.
            zv_allowsleep_flag = allowed;
            open = zv_uart_open(ZV_UART_PORT_3);
            read = zv_uart_get_sleep_delay_time(&seconds);
            readNull = zv_uart_get_sleep_delay_time(nullptr);
            zv_uart_close(ZV_UART_PORT_3);
            zv_allowsleep_flag = false;
        });
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(open, 0) << c.what;
        // Compares the whole list: 7 s must arrive once as 7000, or not at all.
        EXPECT_EQ(gTimeouts, c.expected) << c.what;
        EXPECT_EQ(read, 0) << c.what;
        EXPECT_EQ(seconds, 7) << c.what;
        EXPECT_EQ(readNull, int(ZV_UART_INVALID_PARAM_ERR)) << c.what;
    }
}

} // namespace

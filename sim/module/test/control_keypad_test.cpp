/* The control socket's "key" command: its good and bad lines, and keys
 * pressed, let go and tapped there reaching the firmware's keypad driver
 * with the driver's own key codes (corners and both code ranges). */
#include <gtest/gtest.h>

#include <string>

#include "control_socket.h"
#include "drv_keypad.h"
#include "osi_api.h"
#include "sim_harness.h"

namespace {

using sim::module::control::execute;

TEST(ControlKeypad, BadLinesAreRefused)
{
    for (const char *line : {"key", "key 7", "key 36 press", "key -1 press", "key x press", "key 7 hold",
                             "key 7 press 10", "key 7 release 10", "key 7 tap 0", "key 7 tap 60001", "key 7 tap 5x",
                             "key 7 tap 10 more"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(execute(line).rfind("ERROR", 0), 0u);
    }
}

/* Outside a run nothing has started the scanner: the answer says so. */
TEST(ControlKeypad, AKeyNobodyScansIsSaidToBeUnseen)
{
    EXPECT_EQ(execute("key 7 press"), "OK not scanned: the firmware has not started the keypad driver");
    EXPECT_EQ(execute("key 7 release").rfind("OK", 0), 0u);
}

struct Event {
    uint32_t code;
    keyState_t state;
    int64_t ms;
};
Event gEvents[32];
unsigned gCount;

void onKey(uint32_t code, keyState_t state, void *)
{
    if (gCount < 32)
        gEvents[gCount++] = {code, state, osiUpTime()};
}

TEST(ControlKeypad, KeysReachTheDriverByTheirCodes)
{
    std::string answers[4];
    auto r = sim::runFirmware([&] {
        gCount = 0;
        drvKeypadInit();
        drvKeypadSetCB(onKey, KEY_STATE_PRESS | KEY_STATE_RELEASE, nullptr);
        answers[0] = execute("key 7 press");
        osiThreadSleep(20);
        answers[1] = execute("key 7 release");
        osiThreadSleep(20);
        answers[2] = execute("key 33 tap 50");
        osiThreadSleep(100);
        answers[3] = execute("key 0 tap");
        osiThreadSleep(200);
    });
    ASSERT_TRUE(r.finished);
    for (const std::string &a : answers)
        EXPECT_EQ(a, "OK");
    ASSERT_EQ(gCount, 6u);
    const Event want[] = {{7, KEY_STATE_PRESS, 0},  {7, KEY_STATE_RELEASE, 0}, {33, KEY_STATE_PRESS, 0},
                          {33, KEY_STATE_RELEASE, 0}, {0, KEY_STATE_PRESS, 0}, {0, KEY_STATE_RELEASE, 0}};
    for (unsigned i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gEvents[i].code, want[i].code);
        EXPECT_EQ(gEvents[i].state, want[i].state);
    }
    /* a tap is let go by the module's clock: 50 ms, and 100 ms by default */
    EXPECT_NEAR(double(gEvents[3].ms - gEvents[2].ms), 50.0, 5.0);
    EXPECT_NEAR(double(gEvents[5].ms - gEvents[4].ms), 100.0, 5.0);
}

} // namespace

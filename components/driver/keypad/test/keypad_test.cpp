/* Keypad driver against the matrix scanner model: key codes, the events of
 * a sequence of scans (a key let go while another goes down in one scan
 * included), the event mask, and the all-released report. */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "drv_keypad.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_keypad.h"

namespace {

// Feeds simulated key scans to the keypad driver and checks codes, events and pressed state. The
// callback gathers events in a global array, which a test clears before it changes the keys and
// reads after a short sleep. Results are copied out of the simulated firmware run and compared
// once it has finished. Key bits are numbered as out line times 8 plus in line, so bit(2, 3) is
// bit 19.
uint64_t bit(unsigned out, unsigned in) { return uint64_t(1) << (out * 8 + in); }

TEST(Keypad, KeyCodesOfTheMatrix)
{
    struct Case {
        unsigned out, in;
        int code;
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 5, 5}, {2, 3, 13}, {5, 5, 30}, {1, 0, 31}, {5, 0, 35}, {6, 0, -1}, {0, 6, -1}, {7, 7, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(drvKeypadCode(c.out * 8 + c.in), c.code) << c.out << "," << c.in;
}

struct Event {
    uint32_t code;
    keyState_t event;
};
Event gEvents[64];
unsigned gEventCount;

void record(uint32_t code, keyState_t event, void *)
{
    // The driver calls this from its interrupt handler, so events go into a fixed array; those
    // past 64 are dropped.
    if (gEventCount < 64)
        gEvents[gEventCount++] = {code, event};
}

using Events = std::vector<std::pair<uint32_t, int>>;

TEST(Keypad, ScansReportEveryPressAndRelease)
{
    struct Step {
        const char *what;
        uint64_t keys;
        Events events;
    };
    // Events come in bit order, releases first: 13 is let go before 31 goes down. Pair (6,6)
    // changes the scan but has no code, so nothing is reported.
    const Step steps[] = {
        {"press (2,3)", bit(2, 3), {{13, KEY_STATE_PRESS}}},
        {"same keys again", bit(2, 3), {}},
        {"add (0,0)", bit(2, 3) | bit(0, 0), {{0, KEY_STATE_PRESS}}},
        {"let (2,3) go as (1,0) goes down",
         bit(0, 0) | bit(1, 0),
         {{13, KEY_STATE_RELEASE}, {31, KEY_STATE_PRESS}}},
        {"a key outside the scanned lines", bit(0, 0) | bit(1, 0) | bit(6, 6), {}},
        {"all up", 0, {{0, KEY_STATE_RELEASE}, {31, KEY_STATE_RELEASE}}},
    };
    std::vector<Events> got(OSI_ARRAY_SIZE(steps));
    std::vector<std::vector<bool>> down(OSI_ARRAY_SIZE(steps));
    auto r = sim::runFirmware([&] {
        drvKeypadInit();
        drvKeypadSetCB(record, KEY_STATE_PRESS | KEY_STATE_RELEASE, nullptr);
        for (size_t i = 0; i < OSI_ARRAY_SIZE(steps); i++) {
            gEventCount = 0;
            sim::keypad::scan(steps[i].keys);
            osiThreadSleep(1);
            sim::HostAllocScope host;
            for (unsigned e = 0; e < gEventCount; e++)
                got[i].push_back({gEvents[e].code, gEvents[e].event});
            for (uint32_t c = 0; c < DRV_KEYPAD_CODES; c++)
                down[i].push_back(drvKeypadPressed(c));
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < OSI_ARRAY_SIZE(steps); i++) {
        SCOPED_TRACE(steps[i].what);
        Events want;
        for (auto &e : steps[i].events)
            want.push_back(e);
        EXPECT_EQ(got[i], want);
        for (uint32_t c = 0; c < DRV_KEYPAD_CODES; c++) {
            bool expected = false;
            for (unsigned n = 0; n < 64; n++)
                expected |= (steps[i].keys >> n & 1) && drvKeypadCode(n) == int(c);
            EXPECT_EQ(down[i][c], expected) << "code " << c;
        }
    }
}

TEST(Keypad, MaskSelectsTheEventsButTheStateFollowsTheKeys)
{
    Events got;
    // Both start with the value the test rejects, so a body that never ran cannot pass.
    bool downAfterPress = false, downAfterRelease = true;
    auto r = sim::runFirmware([&] {
        drvKeypadInit();
        drvKeypadSetCB(record, KEY_STATE_RELEASE, nullptr);
        gEventCount = 0;
        sim::keypad::key(3, 2, true);
        osiThreadSleep(1);
        // Pair (3,2) is code 5 * 3 + 2 = 17; its press is masked out of the callback, yet the
        // state shows it.
        downAfterPress = drvKeypadPressed(17);
        sim::keypad::key(3, 2, false);
        osiThreadSleep(1);
        downAfterRelease = drvKeypadPressed(17);
        sim::HostAllocScope host;
        for (unsigned e = 0; e < gEventCount; e++)
            got.push_back({gEvents[e].code, gEvents[e].event});
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(downAfterPress);
    EXPECT_FALSE(downAfterRelease);
    EXPECT_EQ(got, (Events{{17, KEY_STATE_RELEASE}}));
}

} // namespace

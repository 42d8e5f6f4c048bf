/* System clock constraints: the lists, the resulting frequency (read back
 * from the clock controller model) and the dump. */
#include <gtest/gtest.h>

#include <vector>

#include "hal_clock.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "sim_clocks.h"
#include "sim_harness.h"

namespace {

// Each scenario runs inside sim::runFirmware and keeps its readings in captured locals, which are
// checked once the run has returned. Where a frequency matters, bootClock first brings the clock
// to its boot setting and osiClockManStart then lets the manager choose; requests and releases on
// the registrations follow, with a reading of the clock model after the steps of interest. The
// dump scenario needs no running clock, since it only looks at the lists and their serialised
// form.
constexpr uint32_t kMHz = 1000000;

/* The manager as stage 2 finds it: kernel started, PLL running at the
 * boot frequency. */
void bootClock()
{
    // The manager is initialised before the clock moves, and the switch comes last because the PLL
    // must be locked before the system clock runs from it. A failed lock leaves this helper early,
    // with the switch not done.
    osiClockManInit();
    halSysPllStart();
    ASSERT_TRUE(halSysPllWaitLocked(HAL_SYSPLL_LOCK_TIMEOUT_US));
    halSysClkSwitchToPll();
}

// Exactly the first four characters are read, so a shorter name is filled up with a space, as in
// "LCD ".
uint32_t tag(const char *s) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

// Put together byte by byte because the dump's records start at offset 2, where a direct 32-bit
// read would be misaligned. The top byte is widened first: shifting a promoted int such as 0x80
// left by 24 would run into its sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(ClockConstraints, WithoutConstraintsTheStartSetsTheFrequencyNearest400MHz)
{
    uint64_t beforeStart = 0, afterRequestBeforeStart = 0, afterStart = 0;
    auto r = sim::runFirmware([&] {
        bootClock();
        beforeStart = sim::clocks::sysClockHz();
        osiClockConstrainRegistry_t cap;
        osiClockConstrainInit(&cap, tag("TEST"));
        osiRequestMaxSysClk(&cap, 100 * kMHz); /* not started: recorded only */
        afterRequestBeforeStart = sim::clocks::sysClockHz();
        // Given back before the start, so the 100 MHz cap plays no part in the 400 MHz the manager
        // then chooses.
        osiReleaseClk(&cap);
        osiClockManStart();
        afterStart = sim::clocks::sysClockHz();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(beforeStart, 200u * kMHz);
    EXPECT_EQ(afterRequestBeforeStart, 200u * kMHz);
    EXPECT_EQ(afterStart, 400u * kMHz);
}

TEST(ClockConstraints, TheLowestMaximumCapsTheClock)
{
    std::vector<uint64_t> freqs;
    bool slowWithCaps = true, slowAfter = false;
    auto r = sim::runFirmware([&] {
        // The vector grows during the run but is read after it, so its storage is taken under the
        // host scope.
        sim::HostAllocScope host;
        bootClock();
        osiClockManStart();
        osiClockConstrainRegistry_t a, b;
        osiClockConstrainInit(&a, tag("CAPA"));
        osiClockConstrainInit(&b, tag("CAPB"));
        osiRequestMaxSysClk(&a, 200 * kMHz);
        freqs.push_back(sim::clocks::sysClockHz());
        osiRequestMaxSysClk(&b, 100 * kMHz);
        freqs.push_back(sim::clocks::sysClockHz());
        slowWithCaps = osiIsSlowSysClkAllowed();
        // With the 100 MHz cap gone, the 200 MHz one still held by the other registration decides
        // again.
        osiReleaseClk(&b);
        freqs.push_back(sim::clocks::sysClockHz());
        osiRequestMaxSysClk(&a, 300 * kMHz); /* moved to its new place */
        freqs.push_back(sim::clocks::sysClockHz());
        osiReleaseClk(&a);
        freqs.push_back(sim::clocks::sysClockHz());
        slowAfter = osiIsSlowSysClkAllowed();
    });
    EXPECT_TRUE(r.finished);
    // The clock moves in steps and stays at or below the cap: 100 MHz gives 83333333 and 300 MHz
    // gives 285714285, while 200 MHz is met exactly.
    const std::vector<uint64_t> want = {200u * kMHz, 83333333, 200u * kMHz, 285714285, 400u * kMHz};
    EXPECT_EQ(freqs, want);
    EXPECT_FALSE(slowWithCaps);
    EXPECT_TRUE(slowAfter);
}

TEST(ClockConstraints, StayingActiveBlocksSlowClockWithoutChangingFrequency)
{
    uint64_t before = 0, during = 0, afterMove = 0;
    // Both flags start as the opposite of what is expected, so a run that ends early cannot pass
    // by its initial values.
    bool slowDuring = true, slowAfter = false;
    auto r = sim::runFirmware([&] {
        bootClock();
        osiClockManStart();
        osiClockConstrainRegistry_t lcd;
        osiClockConstrainInit(&lcd, tag("LCD "));
        before = sim::clocks::sysClockHz();
        osiRequestSysClkActive(&lcd);
        during = sim::clocks::sysClockHz();
        slowDuring = osiIsSlowSysClkAllowed();
        /* A registration holding a maximum becomes an activity request: the
         * cap goes away. */
        osiRequestMaxSysClk(&lcd, 100 * kMHz);
        osiRequestSysClkActive(&lcd);
        afterMove = sim::clocks::sysClockHz();
        osiReleaseClk(&lcd);
        slowAfter = osiIsSlowSysClkAllowed();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(before, 400u * kMHz);
    EXPECT_EQ(during, 400u * kMHz);
    EXPECT_FALSE(slowDuring);
    EXPECT_EQ(afterMove, 400u * kMHz);
    EXPECT_TRUE(slowAfter);
}

TEST(ClockConstraints, ReapplyRestoresTheComputedFrequency)
{
    uint64_t changed = 0, reapplied = 0;
    auto r = sim::runFirmware([&] {
        bootClock();
        osiClockManStart();
        halChangeSysClk(100 * kMHz); /* someone else touched the divider */
        changed = sim::clocks::sysClockHz();
        // No constraint has changed here, so the frequency has to be set from the manager's own
        // result even without a new request.
        osiReapplySysClk();
        reapplied = sim::clocks::sysClockHz();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(changed, 83333333u);
    EXPECT_EQ(reapplied, 400u * kMHz);
}

TEST(ClockConstraints, DumpListsEveryRegistrationInListOrder)
{
    int needed = 0, tooSmall = 0, written = 0, empty = 0;
    // The fill value shows where writing stopped: five records need 62 of the 64 bytes, which
    // leaves two to check.
    std::vector<uint8_t> dump(64, 0xee);
    auto r = sim::runFirmware([&] {
        osiClockManInit();
        // A null buffer of size 0 only asks for the length. Without registrations that is 2, the
        // count field alone.
        empty = osiClockConstrainDump(nullptr, 0);
        osiClockConstrainRegistry_t m1, m2, m3, act1, act2;
        osiClockConstrainInit(&m1, tag("MAX1"));
        osiClockConstrainInit(&m2, tag("MAX2"));
        osiClockConstrainInit(&m3, tag("MAX3"));
        osiClockConstrainInit(&act1, tag("ACT1"));
        osiClockConstrainInit(&act2, tag("ACT2"));
        osiRequestMaxSysClk(&m1, 200 * kMHz);
        osiRequestMaxSysClk(&m2, 300 * kMHz); /* above the highest: first */
        osiRequestMaxSysClk(&m3, 200 * kMHz); /* equal to the lowest: appended */
        osiRequestSysClkActive(&act1);
        osiRequestSysClkActive(&act2); /* newest first */
        needed = osiClockConstrainDump(nullptr, 0);
        // A buffer one byte short, 61 for 62, is refused as a whole with -1 and not filled with
        // fewer records.
        tooSmall = osiClockConstrainDump(dump.data(), needed - 1);
        written = osiClockConstrainDump(dump.data(), int(dump.size()));
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(empty, 2);
    EXPECT_EQ(needed, 2 + 12 * 5);
    EXPECT_EQ(tooSmall, -1);
    EXPECT_EQ(written, needed);
    EXPECT_EQ(dump[0] | dump[1] << 8, 5);
    struct Row {
        const char *tag;
        uint32_t type, freq;
    };
    const Row rows[] = {{"MAX2", OSI_SYSCLK_CONSTRAIN_HARD_MAX, 300 * kMHz},
                        {"MAX1", OSI_SYSCLK_CONSTRAIN_HARD_MAX, 200 * kMHz},
                        {"MAX3", OSI_SYSCLK_CONSTRAIN_HARD_MAX, 200 * kMHz},
                        {"ACT2", OSI_SYSCLK_CONSTRAIN_ACTIVE, 0},
                        {"ACT1", OSI_SYSCLK_CONSTRAIN_ACTIVE, 0}};
    for (size_t i = 0; i < std::size(rows); i++) {
        // Records of 12 bytes follow the 2-byte count: tag, type and frequency, four bytes each.
        // The second record, for example, starts at offset 14.
        const uint8_t *p = dump.data() + 2 + 12 * i;
        EXPECT_EQ(le32(p), tag(rows[i].tag)) << i;
        EXPECT_EQ(le32(p + 4), rows[i].type) << i;
        EXPECT_EQ(le32(p + 8), rows[i].freq) << i;
    }
    EXPECT_EQ(dump[2 + 12 * 5], 0xee); /* nothing beyond */
}

} // namespace

/* System clocks on the simulated chip (virtual clock). */
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/time.h>

#include "osi_thread.h"
#include "osi_time.h"
#include "sim_harness.h"

namespace {

// One microsecond is two ticks, which is why tick / 2 stands against osiUpTimeUS() below.
constexpr int64_t kTicksPerMs = 2000;
constexpr int64_t kTicksPerSecond = 2000000;
/* Register reads move the virtual counter on a little. */
constexpr int64_t kReadTicks = 200;

// An ASSERT inside body only leaves the lambda. The outcome of the run is therefore judged here as
// well, where a panic or a hang of the firmware shows up.
void expectRun(const std::function<void()> &body, const sim::RunOptions &options = {})
{
    sim::RunResult r = sim::runFirmware(body, options);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    EXPECT_FALSE(r.timedOut);
}

TEST(TimeTest, EpochTimeAcceptsOnly2000To2100)
{
    struct Case {
        int64_t ms;
        bool accepted;
    };
    // In UTC, 946684800000 ms is the first instant of 2000 and still accepted. 4102444800000 ms is
    // the first instant of 2100 and already refused.
    const Case cases[] = {
        {946684799999LL, false}, {946684800000LL, true},  {4102444799999LL, true},
        {4102444800000LL, false}, {0, false},             {-1, false},
        {1700000000123LL, true},  {INT64_MAX, false},     {INT64_MIN, false},
    };
    expectRun([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.ms);
            const int64_t before = osiEpochTick();
            EXPECT_EQ(osiSetEpochTime(c.ms), c.accepted);
            // An accepted value may read up to 1 ms later, because the reads move the clock. For
            // 4102444799999 less than a millisecond may pass, or the second would become
            // 4102444800. A refused value must leave the clock running on from the last accepted
            // one.
            if (c.accepted) {
                EXPECT_GE(osiEpochTime(), c.ms);
                EXPECT_LE(osiEpochTime(), c.ms + 1);
                EXPECT_EQ(osiEpochSecond(), c.ms / 1000);
            } else {
                EXPECT_GE(osiEpochTick(), before);
                EXPECT_LT(osiEpochTick(), before + kReadTicks) << "unchanged";
            }
        }
    });
}

TEST(TimeTest, TimeZoneOffsetIsKeptAcrossEpochChanges)
{
    // Seconds east of UTC: +8 h, -5 h, -3 h 30 min, 0 and +5 h 45 min. The zero follows a non-zero
    // offset, so it has to replace that one.
    const int offsets[] = {28800, -18000, -12600, 0, 20700};
    expectRun([&] {
        for (int offset : offsets) {
            SCOPED_TRACE(offset);
            ASSERT_TRUE(osiSetEpochTime(1600000000000LL));
            osiSetTimeZoneOffset(offset);
            EXPECT_EQ(osiTimeZoneOffset(), offset);
            // The epoch was just set to a whole second, so both reads fall into the same second
            // and the difference is exact.
            EXPECT_EQ(osiLocalSecond() - osiEpochSecond(), offset);
            EXPECT_NEAR(double(osiLocalTick() - osiEpochTick()), double(offset * kTicksPerSecond), kReadTicks);

            // The offset is not set again here, so the local readings below must use the stored
            // one.
            ASSERT_TRUE(osiSetEpochTime(1700000000000LL));
            EXPECT_EQ(osiTimeZoneOffset(), offset);
            EXPECT_EQ(osiLocalSecond(), 1700000000LL + offset);
            EXPECT_EQ(osiLocalTime() / 1000, 1700000000LL + offset);
        }
    });
}

TEST(TimeTest, UpTimeOnlyMovesForwardAndCarriesTheOtherClocks)
{
    expectRun([] {
        ASSERT_TRUE(osiSetEpochTime(1700000000000LL));
        osiSetTimeZoneOffset(3600);

        const int64_t up = osiUpHWTick();
        osiSetUpTime(osiUpTime() - 1000);
        osiSetUpHWTick(up - 1);
        osiSetUpHWTick(INT64_MIN);
        EXPECT_LT(osiUpHWTick() - up, kReadTicks) << "backward moves are ignored";

        const int64_t epoch = osiEpochTick();
        const int64_t local = osiLocalTick();
        // The jump of 5000 ms is 10000000 ticks, and all three clocks must make it. Going through
        // whole milliseconds drops a fraction, hence the tolerance of 2 ms.
        osiSetUpTime(osiUpTime() + 5000);
        EXPECT_NEAR(double(osiUpHWTick() - up), double(5000 * kTicksPerMs), 2 * kTicksPerMs);
        EXPECT_NEAR(double(osiEpochTick() - epoch), double(5000 * kTicksPerMs), 2 * kTicksPerMs);
        EXPECT_NEAR(double(osiLocalTick() - local), double(5000 * kTicksPerMs), 2 * kTicksPerMs);
        EXPECT_EQ(osiTimeZoneOffset(), 3600);

        // 12345 ticks are about 6.17 ms, so this target would not survive rounding to whole
        // milliseconds.
        const int64_t target = osiUpHWTick() + 12345;
        osiSetUpHWTick(target);
        EXPECT_GE(osiUpHWTick(), target);
        EXPECT_LT(osiUpHWTick(), target + kReadTicks);
    });
}

TEST(TimeTest, ClockReadingsAgree)
{
    expectRun([] {
        osiSetUpHWTick(osiUpHWTick() + 0x123456789LL); /* beyond 32 bits */
        const int64_t tick = osiUpHWTick();
        const uint32_t low = osiUpHWTick32();
        // The unsigned difference is taken modulo 2^32, so it stays small even if the low word
        // wraps between the two reads.
        EXPECT_LT(low - uint32_t(tick), uint32_t(kReadTicks)) << "low word of the up tick";
        EXPECT_NEAR(double(osiUpTime()), double(tick / kTicksPerMs), 1);
        EXPECT_NEAR(double(osiUpTimeUS()), double(tick / 2), kReadTicks);

        ASSERT_TRUE(osiSetEpochTime(1700000000000LL));
        // Taken right after the epoch was set, so this up-time belongs to epoch 1700000000000 and
        // serves as the base for the conversions.
        const int64_t up_ms = osiUpTime();
        EXPECT_NEAR(double(osiEpochToUpTime(1700000000000LL)), double(up_ms), 1);
        EXPECT_NEAR(double(osiEpochToUpTime(1700000060000LL)), double(up_ms + 60000), 1);

        osiThreadSleep(500);
        EXPECT_NEAR(double(osiEpochTime() - 1700000000000LL), double(osiUpTime() - up_ms), 1)
            << "epoch time runs with up-time";
    });
}

TEST(TimeTest, GettimeofdayGivesEpochSecondsAndMicroseconds)
{
    expectRun([] {
        ASSERT_TRUE(osiSetEpochTime(1700000000123LL));
        struct timeval tv = {};
        EXPECT_EQ(osiGettimeofday(&tv, nullptr), 0);
        EXPECT_EQ(tv.tv_sec, 1700000000);
        EXPECT_GE(tv.tv_usec, 123000);
        EXPECT_LT(tv.tv_usec, 124000);
        EXPECT_EQ(osiGettimeofday(nullptr, nullptr), 0);

        // The sleep ends on a kernel tick after 880 to 900 ms. Added to .123 s that gives 1.003 to
        // 1.023 s, just past the next second.
        osiThreadSleep(900);
        EXPECT_EQ(osiGettimeofday(&tv, nullptr), 0);
        EXPECT_EQ(tv.tv_sec, 1700000001) << "the microseconds carry into the seconds";
        EXPECT_LT(tv.tv_usec, 1000000);
    });
}

TEST(TimeTest, ElapsedTimerAcrossTheWrapOfTheLowWord)
{
    expectRun([] {
        /* Shortly before the low 32 bits of the up tick wrap (every ~35.8
         * minutes; here the third time, so the high word is not 0 either).
         * The kernel tick steps over the jump at its next interrupt; a sleep
         * started before that would end at once, so let it pass first. */
        osiSetUpHWTick((int64_t(3) << 32) - 200 * kTicksPerMs);
        osiThreadSleep(40);
        osiElapsedTimer_t timer;
        osiElapsedTimerStart(&timer);
        // The jump left 400000 ticks before the wrap. A timer value above this bound shows that
        // the start lies after the jump and before the wrap.
        EXPECT_GT(timer, 0xffffffffu - 200 * kTicksPerMs);

        // About 160 ms are left before the wrap, so a 300 ms sleep is sure to cross it.
        osiThreadSleep(300);
        EXPECT_LT(osiUpHWTick32(), timer) << "the low word wrapped";
        const uint32_t ms = osiElapsedTime(&timer);
        /* A 300 ms sleep ends on a kernel tick: 280..300 ms later. */
        EXPECT_GE(ms, 280u);
        EXPECT_LE(ms, 301u);
        // Read a little after ms, yet it has to lie in the same millisecond: 298 ms allows 298000
        // to 298999 us.
        const uint32_t us = osiElapsedTimeUS(&timer);
        EXPECT_GE(us, ms * 1000);
        EXPECT_LT(us, (ms + 1) * 1000);

        osiElapsedTimerStart(nullptr);
        EXPECT_EQ(osiElapsedTime(nullptr), 0u);
        EXPECT_EQ(osiElapsedTimeUS(nullptr), 0u);
    });
}

TEST(TimeTest, TraceClocksFollowThe32kCounter)
{
    expectRun([] {
        const uint32_t trace_tick = osiTraceTick();
        const uint32_t trace_ms = osiTraceTimeMs();
        const uint32_t tick16k = osiHWTick16K();
        osiThreadSleep(1000);
        // Both tick counters run at 16384 per second. The 3 percent allow about 491 ticks or 30
        // ms, more than the one kernel tick of 20 ms by which the sleep may end early.
        EXPECT_NEAR(double(osiTraceTick() - trace_tick), 16384, 16384 * 0.03);
        EXPECT_NEAR(double(osiHWTick16K() - tick16k), 16384, 16384 * 0.03);
        EXPECT_NEAR(double(osiTraceTimeMs() - trace_ms), 1000, 30);
        EXPECT_NEAR(double(osiTraceTimeMs()), double(osiUpTime()), 30) << "both count from power-on";
    });
}

} // namespace

/* Paced virtual time, as the virtual module keeps it: the host taking the
 * processor away from a running firmware thread moves no time; an idle core
 * follows the wall clock; a lag the host cannot make up is given up, bounded
 * and counted. The real clock, for contrast, lets a host stall through. */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "osi_api.h"
#include "sim_chip.h"
#include "sim_harness.h"

namespace {

uint64_t wallNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

/* The firmware thread keeps the CPU while its host thread sleeps, as when
 * the host deschedules it. */
void hostStall(int ms)
{
    sim::HostAllocScope host;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

sim::RunOptions onClock(sim::ClockMode mode)
{
    sim::RunOptions options;
    options.clock = mode;
    return options;
}

struct StallSeen {
    int64_t ticksAcrossStall = -1;
};

StallSeen stallBetweenTwoReads(sim::ClockMode mode)
{
    static StallSeen seen;
    seen = {};
    auto r = sim::runFirmware(
        [] {
            int64_t before = osiUpHWTick();
            hostStall(30);
            seen.ticksAcrossStall = osiUpHWTick() - before;
        },
        onClock(mode));
    EXPECT_TRUE(r.finished);
    return seen;
}

TEST(PacedClock, HostStallBetweenTwoReadsMovesNoTime)
{
    // A register access costs one tick (the counter read) and nothing else
    // happens between the reads: the 30 ms the host took are not seen.
    StallSeen paced = stallBetweenTwoReads(sim::ClockMode::Paced);
    EXPECT_GE(paced.ticksAcrossStall, 1);
    EXPECT_LE(paced.ticksAcrossStall, 8);
    // The same on the real clock: the stall is in the counter.
    StallSeen real = stallBetweenTwoReads(sim::ClockMode::Real);
    EXPECT_GE(real.ticksAcrossStall, 30 * int64_t(sim::kTicksPerMs));
}

TEST(PacedClock, KernelCallsAndRegisterAccessesCostTheirDocumentedTime)
{
    static int64_t ticks = -1;
    auto r = sim::runFirmware(
        [] {
            osiMutex_t *m = osiMutexCreate();
            int64_t before = osiUpHWTick();
            for (int i = 0; i < 100; i++) {
                osiMutexLock(m);
                osiMutexUnlock(m);
            }
            ticks = osiUpHWTick() - before;
            osiMutexDelete(m);
        },
        onClock(sim::ClockMode::Paced));
    EXPECT_TRUE(r.finished);
    // At least the 200 kernel calls; the wrapper's own register accesses
    // (critical sections are not register accesses) add little.
    EXPECT_GE(ticks, 200 * int64_t(sim::Clock::kKernelCallTicks));
    EXPECT_LT(ticks, 2000 * int64_t(sim::Clock::kKernelCallTicks));
}

TEST(PacedClock, IdleCoreFollowsTheWallClock)
{
    // An idle core's time moves on at the wall clock's pace: a sleep takes
    // its up-time, and when it ends time is not ahead of the wall clock (it
    // did not leap to the wake-up as virtual time would). A busy host only
    // puts the wall clock further ahead: no speed of the host fails this.
    static uint64_t wallStartNs = 0;
    static int64_t upTimeTaken = 0;
    static int64_t aheadOfWallTicks = INT64_MAX;
    wallStartNs = wallNs(); // before the run's clock starts at zero
    auto r = sim::runFirmware(
        [] {
            // The start-up's work left time trailing the wall clock (by less
            // than the bound): an idle spell longer than that catches up.
            osiThreadSleep(int(2 * sim::Clock::kMaxPaceLag / sim::kTicksPerMs));
            int64_t upBefore = osiUpTime();
            osiThreadSleep(200);
            upTimeTaken = osiUpTime() - upBefore;
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            const sim::Tick now = sim::clock().now();
            aheadOfWallTicks = int64_t(now) - int64_t((wallNs() - wallStartNs) / 500);
        },
        onClock(sim::ClockMode::Paced));
    EXPECT_TRUE(r.finished);
    // The sleep counts whole ticks of 20 ms from inside the current one.
    EXPECT_GE(upTimeTaken, 180);
    // Time since the start is at most the wall clock's, give or take the
    // cost of the few calls made since the core woke.
    EXPECT_LE(aheadOfWallTicks, int64_t(sim::kTicksPerMs)) << "time ran ahead of the wall clock";
}

TEST(PacedClock, WorkHandedToTheIdleChipHappensAtTheWallClocksTime)
{
    // A host thread (a terminal's reader, a control command) looks at the
    // time while the core sleeps: it is the wall clock's, not the time the
    // core last woke at, or a guard time measured against it would shrink.
    static int64_t seenAfterMs = -1;
    auto r = sim::runFirmware(
        [] {
            osiThreadSleep(int(2 * sim::Clock::kMaxPaceLag / sim::kTicksPerMs)); // catch up with the start-up
            sim::Tick start;
            std::thread *outside;
            {
                sim::HostAllocScope host;
                std::lock_guard<sim::ChipLock> lock(sim::chipLock());
                start = sim::clock().now();
                outside = new std::thread([start] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    std::lock_guard<sim::ChipLock> lock(sim::chipLock());
                    seenAfterMs = int64_t((sim::clock().now() - start) / sim::kTicksPerMs);
                });
            }
            osiThreadSleep(400);
            sim::HostAllocScope host;
            outside->join();
            delete outside;
        },
        onClock(sim::ClockMode::Paced));
    EXPECT_TRUE(r.finished);
    EXPECT_GE(seenAfterMs, 140);
    EXPECT_LE(seenAfterMs, 400);
}

TEST(PacedClock, AModelsEventHoldsTimeWhileItWorks)
{
    // A model's event fires while the core idles and the host takes its
    // time over the event's work (a loaded host, a large frame to build):
    // the time the event sees, and so what it schedules next, is the
    // event's own, or a model that steps itself along (a DMA channel moving
    // a frame a burst per tick) would run at the host's pace.
    static sim::Tick firedAt = 0, seenAfterWork = 0, nextAt = 0;
    auto r = sim::runFirmware(
        [] {
            {
                std::lock_guard<sim::ChipLock> lock(sim::chipLock());
                sim::Tick at = sim::clock().now() + 5 * sim::kTicksPerMs;
                sim::clock().schedule(at, [] {
                    firedAt = sim::clock().now();
                    hostStall(30);
                    seenAfterWork = sim::clock().now();
                    sim::clock().schedule(seenAfterWork + 1, [] { nextAt = sim::clock().now(); });
                });
            }
            osiThreadSleep(100);
        },
        onClock(sim::ClockMode::Paced));
    EXPECT_TRUE(r.finished);
    EXPECT_NE(firedAt, 0u);
    EXPECT_EQ(seenAfterWork, firedAt) << "time moved by "
                                      << (int64_t(seenAfterWork) - int64_t(firedAt)) << " ticks during the event";
    EXPECT_EQ(nextAt, firedAt + 1);
}

TEST(PacedClock, LagBeyondTheBoundIsGivenUpAndCounted)
{
    static sim::Clock::PaceStats stats{};
    static int64_t upTimeAcross = 0;
    auto r = sim::runFirmware(
        [] {
            int64_t upBefore = osiUpTime();
            hostStall(400); // busy as far as the module can tell
            osiThreadSleep(1);
            upTimeAcross = osiUpTime() - upBefore;
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            stats = sim::clock().paceStats();
        },
        onClock(sim::ClockMode::Paced));
    EXPECT_TRUE(r.finished);
    EXPECT_GE(stats.slips, 1u);
    // 400 ms behind, of which at most the bound is made up.
    int64_t boundMs = int64_t(sim::Clock::kMaxPaceLag / sim::kTicksPerMs);
    EXPECT_GE(int64_t(stats.slipped / sim::kTicksPerMs), 400 - boundMs - 20);
    EXPECT_LE(upTimeAcross, boundMs + 50);
}

} // namespace

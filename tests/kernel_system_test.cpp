/* The system booted from the reset entry: threads, work queues, timers and
 * interrupts together, and the properties of the one-core kernel. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hal_chip.h"
#include "hal_boot.h"
#include "hal_wdt.h"
#include "portmacro.h"
#include "osi_api.h"
#include "sim_chip.h"
#include "sim_harness.h"

namespace {

/* A host-side log that survives power cycles (see sim_harness.h). */
struct Log {
    std::vector<std::string> lines;
    void add(const std::string &line)
    {
        sim::HostAllocScope host;
        lines.push_back(line);
    }
    void add(const char *what, uint64_t value)
    {
        sim::HostAllocScope host;
        lines.push_back(std::string(what) + " " + std::to_string(value));
    }
};

std::vector<std::string> threadNames()
{
    osiThreadStatus_t status[32];
    int n = osiThreadGetAllStatus(status, 32);
    sim::HostAllocScope host;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++)
        names.emplace_back(status[i].name);
    return names;
}

bool contains(const std::vector<std::string> &names, const char *name)
{
    for (auto &n : names)
        if (n == name)
            return true;
    return false;
}

TEST(KernelSystem, BootsToThreadsWorkQueuesAndTimers)
{
    auto r = sim::runFirmware([] {
        /* The kernel's own threads and the system work queues exist. */
        auto names = threadNames();
        for (const char *name : {"IDLE", "Tmr Svc", "tmr_wq", "wq_hi", "wq_lo", "wq_fs", "test"})
            EXPECT_TRUE(contains(names, name)) << name;

        /* Two threads exchange events. */
        static osiThread_t *main;
        main = osiThreadCurrent();
        osiThread_t *echo = osiThreadCreate(
            "echo",
            [](void *) {
                for (;;) {
                    osiEvent_t ev;
                    osiEventWait(osiThreadCurrent(), &ev);
                    if (ev.id == OSI_EVENT_ID_QUIT)
                        break;
                    if (ev.id == 0)
                        continue;
                    ev.param1 += 1;
                    osiEventSend(main, &ev);
                }
                osiThreadExit();
            },
            nullptr, OSI_PRIORITY_NORMAL, 4096, 8);
        ASSERT_NE(echo, nullptr);
        for (uint32_t i = 0; i < 20; i++) {
            osiEvent_t ev = {100, i, 0, 0};
            ASSERT_TRUE(osiEventSend(echo, &ev));
            osiEvent_t back;
            do
                ASSERT_TRUE(osiEventWait(main, &back));
            while (back.id == 0);
            EXPECT_EQ(back.id, 100u);
            EXPECT_EQ(back.param1, i + 1);
        }
        osiSendQuitEvent(echo, true);

        /* A work queue runs its items in order. */
        static uint32_t order[5];
        static int done;
        done = 0;
        osiWork_t *works[5];
        for (uintptr_t i = 0; i < 5; i++)
            works[i] = osiWorkCreate([](void *ctx) { order[done++] = uint32_t(uintptr_t(ctx)); }, nullptr,
                                     reinterpret_cast<void *>(i));
        for (int i = 4; i >= 0; i--)
            osiWorkEnqueue(works[i], osiSysWorkQueueLowPriority());
        osiThreadSleep(20);
        ASSERT_EQ(done, 5);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(order[i], uint32_t(4 - i));
        for (auto *w : works)
            osiWorkDelete(w);

        /* Timers of each kind fire. */
        static int fired[5];
        static bool isrContext;
        osiTimer_t *isrTimer = osiTimerCreate(nullptr, [](void *) { fired[0]++, isrContext = osiIsInIsr(); }, nullptr);
        osiTimer_t *threadTimer = osiTimerCreate(osiThreadCurrent(), [](void *) { fired[1]++; }, nullptr);
        osiTimer_t *wqTimer = osiTimerCreate(OSI_TIMER_IN_SERVICE, [](void *) { fired[2]++; }, nullptr);
        osiWork_t *work = osiWorkCreate([](void *) { fired[3]++; }, nullptr, nullptr);
        osiTimer_t *workTimer = osiTimerCreateWork(work, osiSysWorkQueueHighPriority());
        osiTimer_t *periodic = osiTimerCreate(nullptr, [](void *) { fired[4]++; }, nullptr);
        EXPECT_TRUE(osiTimerStart(isrTimer, 10));
        EXPECT_TRUE(osiTimerStart(threadTimer, 20));
        EXPECT_TRUE(osiTimerStart(wqTimer, 30));
        EXPECT_TRUE(osiTimerStart(workTimer, 40));
        EXPECT_TRUE(osiTimerStartPeriodic(periodic, 100));
        int64_t start = osiUpTime();
        while (osiUpTime() - start < 1050) {
            osiEvent_t ev;
            osiEventTryWait(osiThreadCurrent(), &ev, 50);
        }
        EXPECT_EQ(fired[0], 1);
        EXPECT_TRUE(isrContext);
        EXPECT_EQ(fired[1], 1);
        EXPECT_EQ(fired[2], 1);
        EXPECT_EQ(fired[3], 1);
        EXPECT_EQ(fired[4], 10);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

/* Interrupt handlers of the test lines. */
struct IrqProbe {
    osiSemaphore_t *sem = nullptr;
    volatile int count = 0;
    volatile uint32_t nesting = 0;
    unsigned line = 0;
    unsigned raiseInside = 0;
};

void probeHandler(void *ctx)
{
    auto *p = static_cast<IrqProbe *>(ctx);
    sim::irqSetLevel(p->line, false);
    p->count = p->count + 1;
    p->nesting = ulPortInterruptNesting;
    if (p->raiseInside != 0) {
        sim::irqSetLevel(p->raiseInside, true);
        osiDelayUS(1); /* register reads: preemption points inside the handler */
    }
    if (p->sem != nullptr)
        osiSemaphoreRelease(p->sem);
}

TEST(KernelSystem, InterruptReadiesHigherPriorityThreadAtNextPreemptionPoint)
{
    /* Steps are logged without allocating: a heap call masks interrupts and
     * so is itself a preemption point. */
    static const char *steps[8];
    static int count;
    count = 0;
    auto r = sim::runFirmware([] {
        static IrqProbe probe;
        probe = IrqProbe();
        probe.sem = osiSemaphoreCreate(1, 0);
        probe.line = HAL_SYSIRQ_SIM_TEST_A;
        osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, probeHandler, &probe);
        osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);
        osiThreadCreate(
            "high",
            [](void *) {
                osiSemaphoreAcquire(probe.sem);
                steps[count++] = "high runs";
                osiThreadExit();
            },
            nullptr, OSI_PRIORITY_HIGH, 4096, 0);
        steps[count++] = "line raised";
        sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true);
        steps[count++] = "no preemption point yet";
        (void)osiUpTime(); /* a register read */
        steps[count++] = "after the preemption point";
    });
    EXPECT_TRUE(r.finished);
    std::vector<std::string> got(steps, steps + count);
    std::vector<std::string> want = {"line raised", "no preemption point yet", "high runs",
                                     "after the preemption point"};
    EXPECT_EQ(got, want);
}

TEST(KernelSystem, CriticalSectionHoldsOffInterrupts)
{
    auto r = sim::runFirmware([] {
        static IrqProbe probe;
        probe = IrqProbe();
        probe.line = HAL_SYSIRQ_SIM_TEST_A;
        osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, probeHandler, &probe);
        osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);

        uint32_t critical = osiEnterCritical();
        sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true);
        for (int i = 0; i < 10; i++)
            (void)osiUpTime();
        osiThreadYield();
        EXPECT_EQ(probe.count, 0);
        EXPECT_TRUE(osiIrqPending());
        osiExitCritical(critical);
        EXPECT_EQ(probe.count, 1); /* taken as the mask lifts */
        EXPECT_FALSE(osiIsInIsr());
    });
    EXPECT_TRUE(r.finished);
}

TEST(KernelSystem, InterruptsNestByPriority)
{
    auto r = sim::runFirmware([] {
        static IrqProbe outer, better, worse;
        outer = IrqProbe();
        better = IrqProbe();
        worse = IrqProbe();
        outer.line = HAL_SYSIRQ_SIM_TEST_A;
        better.line = HAL_SYSIRQ_SIM_TEST_B;
        worse.line = HAL_SYSIRQ_SIM_TEST_B + 1;
        osiIrqSetHandler(outer.line, probeHandler, &outer);
        osiIrqSetHandler(better.line, probeHandler, &better);
        osiIrqSetHandler(worse.line, probeHandler, &worse);
        osiIrqSetPriority(outer.line, 0x80);
        osiIrqSetPriority(better.line, 0x40);
        osiIrqSetPriority(worse.line, 0xc0);
        for (unsigned line : {outer.line, better.line, worse.line})
            osiIrqEnable(line);

        /* A better line raised inside a handler nests; a worse one waits. */
        outer.raiseInside = better.line;
        sim::irqSetLevel(outer.line, true);
        (void)osiUpTime();
        EXPECT_EQ(outer.count, 1);
        EXPECT_EQ(better.count, 1);
        EXPECT_EQ(better.nesting, 2u);

        outer.raiseInside = worse.line;
        sim::irqSetLevel(outer.line, true);
        (void)osiUpTime();
        EXPECT_EQ(outer.count, 2);
        EXPECT_EQ(worse.count, 1);
        EXPECT_EQ(worse.nesting, 1u);
    });
    EXPECT_TRUE(r.finished);
}

/* Three threads, timers and events, each step logged with its up-time. */
void scenario(Log *log)
{
    static Log *out;
    out = log;
    static osiThread_t *threads[3];
    for (uintptr_t i = 0; i < 3; i++) {
        threads[i] = osiThreadCreate(
            "worker",
            [](void *arg) {
                auto n = uintptr_t(arg);
                osiTimer_t *t = osiTimerCreate(osiThreadCurrent(),
                                               [](void *a) { out->add("timer", uintptr_t(a) * 1000000 + osiUpTimeUS()); },
                                               arg);
                osiTimerStartPeriodic(t, 15 + 10 * n);
                for (;;) {
                    osiEvent_t ev;
                    osiEventWait(osiThreadCurrent(), &ev);
                    if (ev.id == OSI_EVENT_ID_QUIT)
                        break;
                    if (ev.id != 0)
                        out->add("event", n * 1000000 + ev.param1 * 1000 + uint64_t(osiUpTime()));
                }
                osiTimerDelete(t);
                osiThreadExit();
            },
            reinterpret_cast<void *>(i), OSI_PRIORITY_NORMAL + uint32_t(i), 4096, 16);
    }
    for (uint32_t round = 0; round < 30; round++) {
        osiEvent_t ev = {200, round, 0, 0};
        osiEventSend(threads[round % 3], &ev);
        osiThreadSleep(7 * (round % 4));
    }
    for (auto *t : threads)
        osiSendQuitEvent(t, true);
    out->add("end", uint64_t(osiUpTimeUS()));
}

TEST(KernelSystem, SameScenarioTwiceGivesTheSameSequence)
{
    Log first, second;
    auto r1 = sim::runFirmware([&] { scenario(&first); });
    auto r2 = sim::runFirmware([&] { scenario(&second); });
    ASSERT_TRUE(r1.finished);
    ASSERT_TRUE(r2.finished);
    EXPECT_GT(first.lines.size(), 60u);
    EXPECT_EQ(first.lines, second.lines);
}

TEST(KernelSystem, LongTimeoutCostsNoWallTimeOnTheVirtualClock)
{
    auto r = sim::runFirmware([] {
        int64_t start = osiUpTime();
        osiEvent_t ev;
        EXPECT_FALSE(osiEventTryWait(osiThreadCurrent(), &ev, 30000));
        int64_t waited = osiUpTime() - start;
        /* 1500 ticks: from 1499 to 1500 tick periods, as any tick wait. */
        EXPECT_GE(waited, 29980);
        EXPECT_LE(waited, 30020);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_GE(r.upTimeMs, 29980u);
}

TEST(KernelSystem, RealClockFollowsTheHost)
{
    sim::RunOptions options;
    options.clock = sim::ClockMode::Real;
    auto wallStart = std::chrono::steady_clock::now();
    auto r = sim::runFirmware(
        [] {
            int64_t start = osiUpTime();
            /* A sleep of n ticks ends on the n-th tick boundary: at least
             * n - 1 whole tick periods later. */
            osiThreadSleep(200);
            EXPECT_GE(osiUpTime() - start, 180);
        },
        options);
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_TRUE(r.finished) << "panicked " << r.panicked << " timed out " << r.timedOut << " watchdog "
                            << r.watchdogReset << " up-time " << r.upTimeMs << " panic caller " << r.panicCaller;
    EXPECT_GE(wall, std::chrono::milliseconds(180));
}

/* On the real clock a busy host takes the processor away from the firmware
 * at any moment, for milliseconds; between a status read and the read of
 * the counter its time-out is checked against is the worst (the boot's PLL
 * wait gave up on a PLL that had locked meanwhile, and the boot panicked).
 * Host stalls of up to 3 ms are injected from power-on until the test body
 * runs, in a few different patterns: every boot reaches the body. */
TEST(KernelSystem, RealClockBootSurvivesTheHostTakingTheProcessorAway)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE("stall pattern " + std::to_string(seed));
        sim::RunOptions options;
        options.clock = sim::ClockMode::Real;
        sim::busSetHostStalls(2, 3000, seed);
        uint64_t stalls = 0;
        auto r = sim::runFirmware(
            [&] {
                stalls = sim::busHostStalls();
                sim::busSetHostStalls(0, 0, 0);
            },
            options);
        sim::busSetHostStalls(0, 0, 0);
        EXPECT_TRUE(r.finished) << "panicked " << r.panicked << " timed out " << r.timedOut << " watchdog "
                                << r.watchdogReset << " up-time " << r.upTimeMs << " panic caller " << std::hex
                                << r.panicCaller;
        EXPECT_GT(stalls, 0u) << "the host never stalled the boot";
    }
}

TEST(KernelSystem, PanicStopsTheCoreAndRecordsTheCaller)
{
    auto r = sim::runFirmware([] {
        osiPanic();
    });
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(r.finished);
    EXPECT_NE(r.panicCaller, 0u);
}

TEST(KernelSystem, UnfedWatchdogResetsTheChip)
{
    auto r = sim::runFirmware([] {
        halSysWdtConfig(1000);
        halSysWdtStart();
        osiThreadSleep(500);
        halSysWdtFeed();
        osiThreadSleep(800); /* fed in time: still running */
        EXPECT_GE(osiUpTime(), 1300);
        /* Not fed: the watchdog resets the chip. Busy, since the sleep code
         * stops the watchdog while the system sleeps. */
        for (;;)
            osiDelayUS(1000);
        ADD_FAILURE() << "still running after the watchdog time";
    });
    EXPECT_TRUE(r.watchdogReset);
    EXPECT_FALSE(r.finished);
}

TEST(KernelSystem, InterruptControllerDumpAndLineLimits)
{
    auto r = sim::runFirmware([] {
        EXPECT_FALSE(osiIrqSetHandler(123, probeHandler, nullptr));
        EXPECT_TRUE(osiIrqEnable(122));
        EXPECT_FALSE(osiIrqEnable(123));
        osiThreadSleep(50); /* a few kernel ticks */
        EXPECT_EQ(osiIrqDump(nullptr, 0), 1724);
        static uint8_t dump[1724];
        EXPECT_EQ(osiIrqDump(dump, 100), -1);
        EXPECT_EQ(osiIrqDump(dump, sizeof(dump)), 1724);
        EXPECT_EQ(dump[0], 123);
        /* The OS timer's line has a handler and has counted interrupts. */
        const uint8_t *entry = dump + 2 + HAL_SYSIRQ_TIMER_OS * 14;
        EXPECT_EQ(entry[0], HAL_SYSIRQ_TIMER_OS);
        uint32_t count = entry[2] | entry[3] << 8 | entry[4] << 16 | uint32_t(entry[5]) << 24;
        uint32_t handler = entry[6] | entry[7] << 8 | entry[8] << 16 | uint32_t(entry[9]) << 24;
        EXPECT_GT(count, 0u);
        EXPECT_NE(handler, 0u);
        /* A register wait of 100 us writes nothing and lets time pass. */
        int64_t before = osiUpTimeUS();
        halApplyRegisters(1, 100, 0);
        EXPECT_GE(osiUpTimeUS() - before, 100);
        osiDelayUS(0);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

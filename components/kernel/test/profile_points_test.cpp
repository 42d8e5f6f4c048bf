/* The profile ring as the system fills it by itself: thread switches from
 * the kernel's switch hooks, interrupt lines from the dispatcher (a spurious
 * acknowledge too) and the idle task's light and deep sleeps. */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hal_chip.h"
#include "hal_gic.h"
#include "osi_api.h"
#include "osi_profile.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_idle_sleep.h"
#include "task.h"

namespace {

constexpr unsigned kExit = OSI_PROFILE_EXIT_FLAG;
constexpr unsigned kHandlerMark = 0x1234;

/* Codes (gap entries left out) recorded since the last osiProfileInit. */
std::vector<unsigned> recordedCodes()
{
    unsigned count = osiProfileGetContext()->pos;
    std::vector<uint32_t> raw(count);
    osiProfileGetLastest(raw.data(), int(count * 4));
    std::vector<unsigned> codes;
    for (uint32_t entry : raw) {
        if ((entry & 0xffffu) != PROFCODE_GAP)
            codes.push_back(entry & 0xffffu);
    }
    return codes;
}

int countOf(const std::vector<unsigned> &codes, unsigned code)
{
    return int(std::count(codes.begin(), codes.end(), code));
}

/* True when `codes` holds `want` in this order, other codes in between
 * allowed. */
bool inOrder(const std::vector<unsigned> &codes, const std::vector<unsigned> &want)
{
    size_t n = 0;
    for (unsigned c : codes) {
        if (n < want.size() && c == want[n])
            n++;
    }
    return n == want.size();
}

} // namespace

TEST(ProfilePoints, ThreadSwitchesAreFramedWithTheThreadNumber)
{
    auto r = sim::runFirmware([] {
        osiProfileInit();
        osiThread_t *worker = osiThreadCreate(
            "prof", [](void *) { osiThreadExit(); }, nullptr, OSI_PRIORITY_HIGH, 2048, 4);
        ASSERT_NE(worker, nullptr);
        /* The worker has the CPU at once and ends; the test thread comes
         * back after it. */
        osiThreadSleep(10);
        unsigned self = uxTaskGetTCBNumber(reinterpret_cast<TaskHandle_t>(osiThreadCurrent()));
        std::vector<unsigned> codes = recordedCodes();
        sim::HostAllocScope host;
        EXPECT_TRUE(inOrder(codes, {(PROFCODE_THREAD_BASE + self) | kExit, PROFCODE_THREAD_BASE + self}));
        /* Every switch out of a thread is followed by a switch in. */
        int outs = 0, ins = 0;
        for (unsigned c : codes) {
            if ((c & ~kExit) >= PROFCODE_THREAD_BASE && (c & ~kExit) <= PROFCODE_THREAD_LAST)
                (c & kExit) ? outs++ : ins++;
        }
        EXPECT_GE(outs, 2);
        EXPECT_LE(std::abs(outs - ins), 1);
    });
    EXPECT_TRUE(r.finished);
}

TEST(ProfilePoints, InterruptLinesAndSpuriousAcknowledges)
{
    auto r = sim::runFirmware([] {
        static volatile int handled = 0;
        handled = 0;
        const uint32_t line = HAL_SYSIRQ_SIM_TEST_A;
        osiIrqSetHandler(line, [](void *) {
            sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, false);
            osiProfileEnter(kHandlerMark);
            handled = handled + 1;
        }, nullptr);
        osiIrqEnable(line);
        osiProfileInit();
        sim::irqSetLevel(line, true);
        osiThreadSleep(5);
        EXPECT_EQ(handled, 1);

        /* The controller's "no interrupt" value: one mark for line 123,
         * nothing else happens. */
        uint32_t critical = osiEnterCritical();
        vApplicationIRQHandler(GICC_IAR_SPURIOUS);
        osiExitCritical(critical);

        std::vector<unsigned> codes = recordedCodes();
        sim::HostAllocScope host;
        const unsigned enter = PROFCODE_IRQ_BASE + line;
        EXPECT_TRUE(inOrder(codes, {enter, kHandlerMark, enter | kExit}));
        EXPECT_EQ(countOf(codes, enter), 1);
        EXPECT_EQ(countOf(codes, enter | kExit), 1);
        EXPECT_EQ(countOf(codes, PROFCODE_IRQ_BASE + OSI_PROFILE_SPURIOUS_IRQ), 1);
        EXPECT_EQ(countOf(codes, (PROFCODE_IRQ_BASE + OSI_PROFILE_SPURIOUS_IRQ) | kExit), 0);
        EXPECT_EQ(codes.back(), PROFCODE_IRQ_BASE + OSI_PROFILE_SPURIOUS_IRQ);
    });
    EXPECT_TRUE(r.finished);
}

TEST(ProfilePoints, LightAndDeepSleepsAreFramed)
{
    struct Seen {
        int lightIn = 0, lightOut = 0, deepIn = 0, deepOut = 0;
        unsigned pm1 = 0, sleep32k = 0;
    };
    static Seen seen[3];
    auto count = [](Seen &s) {
        std::vector<unsigned> codes = recordedCodes();
        s.lightIn = countOf(codes, PROFCODE_LIGHT_SLEEP);
        s.lightOut = countOf(codes, PROFCODE_LIGHT_SLEEP | kExit);
        s.deepIn = countOf(codes, PROFCODE_DEEP_SLEEP);
        s.deepOut = countOf(codes, PROFCODE_DEEP_SLEEP | kExit);
        sim::IdleSleepStats stats = sim::idleSleepStats();
        s.pm1 = stats.pm1;
        s.sleep32k = stats.sleep32k;
    };
    auto r = sim::runFirmware([&] {
        osiPmSource_t *lock = osiPmSourceCreate(OSI_MAKE_TAG('P', 'R', 'O', 'F'), nullptr, nullptr);
        osiPmWakeLock(lock);
        osiPmStart();

        /* A wake lock: light sleeps only. */
        osiProfileInit();
        osiThreadSleep(1000);
        count(seen[0]);

        /* Without it the core suspends. */
        osiPmWakeUnlock(lock);
        osiProfileInit();
        osiThreadSleep(1000);
        count(seen[1]);

        /* The 32 kHz sleep is a deep one too. */
        osiSet32KSleepFlag(0x800);
        osiProfileInit();
        osiThreadSleep(1000);
        count(seen[2]);
        osiClear32KSleepFlag(0x800);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_GE(seen[0].lightIn, 1);
    EXPECT_EQ(seen[0].lightIn, seen[0].lightOut);
    EXPECT_EQ(seen[0].deepIn, 0);
    EXPECT_EQ(seen[0].pm1, 0u);

    EXPECT_GE(seen[1].deepIn, 1);
    EXPECT_EQ(seen[1].deepIn, seen[1].deepOut);
    EXPECT_GE(seen[1].pm1, unsigned(seen[1].deepIn)) << "each deep mark is a power-down";

    EXPECT_GE(seen[2].deepIn, 1);
    EXPECT_EQ(seen[2].deepIn, seen[2].deepOut);
    EXPECT_GE(seen[2].sleep32k, unsigned(seen[2].deepIn));
}

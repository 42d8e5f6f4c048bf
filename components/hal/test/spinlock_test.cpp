/* Hardware spinlocks against the model of the lock block, with the modem
 * processor played by the model's modem side or by a host thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hal_chip.h"
#include "hal_spinlock.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "sim_harness.h"
#include "sim_spinlock.h"

namespace {

using sim::spinlock::Holder;

constexpr sim::Tick kTicksPerUs = 2;

bool irqMasked() { return (cpuGetCpsr() & CPSR_I) != 0; }

TEST(HwSpinlock, AcquireMasksInterruptsUntilRelease)
{
    bool maskedBefore = true, maskedWhileHeld = false, maskedAfter = true;
    Holder held = Holder::None, afterRelease = Holder::Ap;
    auto r = sim::runFirmware([&] {
        maskedBefore = irqMasked();
        uint32_t state = halHwspinlockAcquire(3);
        maskedWhileHeld = irqMasked();
        held = sim::spinlock::holder(3);
        halHwspinlockRelease(state, 3);
        maskedAfter = irqMasked();
        afterRelease = sim::spinlock::holder(3);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(maskedBefore);
    EXPECT_TRUE(maskedWhileHeld);
    EXPECT_FALSE(maskedAfter);
    EXPECT_EQ(held, Holder::Ap);
    EXPECT_EQ(afterRelease, Holder::None);
}

TEST(HwSpinlock, NestedInsideACriticalSectionKeepsItMasked)
{
    bool maskedAfter = false;
    auto r = sim::runFirmware([&] {
        uint32_t outer = osiEnterCritical();
        uint32_t state = halHwspinlockAcquire(4);
        halHwspinlockRelease(state, 4);
        maskedAfter = irqMasked();
        osiExitCritical(outer);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(maskedAfter);
}

TEST(HwSpinlock, InCriticalTakesAFreeLockAndGivesUpAfterOneMillisecond)
{
    bool first = false, second = true, third = false;
    int64_t waitedUs = 0;
    sim::spinlock::Stats stats;
    auto r = sim::runFirmware([&] {
        uint32_t cs = osiEnterCritical();
        first = halHwspinlockAcquireInCritical(6);
        int64_t start = osiUpTimeUS();
        second = halHwspinlockAcquireInCritical(6); /* held by this side: nobody frees it */
        waitedUs = osiUpTimeUS() - start;
        halHwspinlockReleaseInCritical(6);
        third = halHwspinlockAcquireInCritical(6);
        halHwspinlockReleaseInCritical(6);
        osiExitCritical(cs);
        stats = sim::spinlock::stats(6);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(third);
    EXPECT_GE(waitedUs, int64_t(HAL_SPINLOCK_CRITICAL_TIMEOUT_US));
    EXPECT_LT(waitedUs, int64_t(HAL_SPINLOCK_CRITICAL_TIMEOUT_US) + 100);
    EXPECT_EQ(stats.apTakes, 2u);
    EXPECT_GT(stats.apBusyReads, 0u);
    EXPECT_EQ(stats.apReleases, 2u);
}

TEST(HwSpinlock, WaitsWhileTheModemHoldsTheLock)
{
    const sim::Tick holdUs = 700;
    int64_t waitedUs = 0;
    bool inCritical = false;
    Holder held = Holder::None;
    sim::spinlock::Stats stats;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_EFUSE, holdUs * kTicksPerUs));
        int64_t start = osiUpTimeUS();
        uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_EFUSE);
        waitedUs = osiUpTimeUS() - start;
        held = sim::spinlock::holder(HAL_SPINLOCK_ID_EFUSE);
        halHwspinlockRelease(state, HAL_SPINLOCK_ID_EFUSE);

        /* The in-critical variant waits too, within its 1 ms. */
        ASSERT_TRUE(sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_EFUSE, holdUs * kTicksPerUs));
        uint32_t cs = osiEnterCritical();
        inCritical = halHwspinlockAcquireInCritical(HAL_SPINLOCK_ID_EFUSE);
        halHwspinlockReleaseInCritical(HAL_SPINLOCK_ID_EFUSE);
        osiExitCritical(cs);
        stats = sim::spinlock::stats(HAL_SPINLOCK_ID_EFUSE);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_GE(waitedUs, int64_t(holdUs));
    EXPECT_LT(waitedUs, int64_t(holdUs) + 100);
    EXPECT_EQ(held, Holder::Ap);
    EXPECT_TRUE(inCritical);
    EXPECT_EQ(stats.apReleasesOfModem, 0u);
}

TEST(HwSpinlock, ALockTheModemNeverReleasesIsFatalAfter100ms)
{
    int64_t startUs = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_UL_BUFFERS, 0));
        startUs = osiUpTimeUS();
        uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_UL_BUFFERS);
        halHwspinlockRelease(state, HAL_SPINLOCK_ID_UL_BUFFERS);
    });
    EXPECT_FALSE(r.finished);
    EXPECT_TRUE(r.panicked);
    ASSERT_GE(startUs, 0);
    EXPECT_GE(int64_t(r.upTimeMs) * 1000 - startUs, int64_t(HAL_SPINLOCK_TIMEOUT_US) - 1000);
}

TEST(HwSpinlock, InCriticalGivesUpOnALockTheModemHolds)
{
    bool got = true;
    Holder after = Holder::None;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(sim::spinlock::modemTryAcquire(HAL_SPINLOCK_ID_ADI));
        uint32_t cs = osiEnterCritical();
        got = halHwspinlockAcquireInCritical(HAL_SPINLOCK_ID_ADI);
        osiExitCritical(cs);
        after = sim::spinlock::holder(HAL_SPINLOCK_ID_ADI);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(got);
    EXPECT_EQ(after, Holder::Modem);
}

TEST(HwSpinlock, ALockNumberOutsideTheBlockIsFatal)
{
    auto r = sim::runFirmware([] { (void)halHwspinlockAcquire(HAL_SPINLOCK_COUNT); });
    EXPECT_TRUE(r.panicked);
}

/* Both processors increment one shared word many times under lock 9; the
 * modem side is a host thread running truly in parallel. Every increment
 * must survive. */
TEST(HwSpinlock, ExcludesAModemThreadRunningInParallel)
{
    constexpr int kRounds = 200;
    auto *shared = reinterpret_cast<volatile uint32_t *>(uintptr_t(CONFIG_RAM_PHY_ADDRESS + 0x10000));
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> modemRounds{0};
    uint32_t result = 0;

    std::thread modem([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kRounds; i++) {
            while (!sim::spinlock::modemTryAcquire(HAL_SPINLOCK_ID_UL_BUFFERS))
                std::this_thread::yield();
            uint32_t v = *shared;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            *shared = v + 1;
            sim::spinlock::modemRelease(HAL_SPINLOCK_ID_UL_BUFFERS);
            modemRounds++;
            std::this_thread::yield();
        }
        done = true;
    });

    auto r = sim::runFirmware([&] {
        *shared = 0;
        go = true;
        for (int i = 0; i < kRounds; i++) {
            uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_UL_BUFFERS);
            uint32_t v = *shared;
            osiDelayUS(50);
            *shared = v + 1;
            halHwspinlockRelease(state, HAL_SPINLOCK_ID_UL_BUFFERS);
        }
        while (!done.load())
            osiThreadSleep(1);
        result = *shared;
    });
    go = true; /* in case the body never ran */
    modem.join();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(modemRounds.load(), kRounds);
    EXPECT_EQ(result, uint32_t(2 * kRounds));
}

} // namespace

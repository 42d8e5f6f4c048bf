/* Hardware spinlocks against the model of the lock block, with the modem
 * processor played by the model's modem side, driven by the chip's clock. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

/* The modem frees the lock just as the wait runs out of time: whatever the
 * moment, a wait that gives up leaves a lock the modem still holds (one that
 * looked at the lock, then found the time up, gave up on a lock freed in
 * between: on a busy host, a failure of the caller for nothing). Each
 * counter read moves the virtual clock on by one tick, so the release
 * times step across the last reads. */
TEST(HwSpinlock, AWaitThatGivesUpLeavesALockTheModemStillHolds)
{
    constexpr sim::Tick kLimit = HAL_SPINLOCK_CRITICAL_TIMEOUT_US * kTicksPerUs;
    std::vector<std::string> wrong;
    auto r = sim::runFirmware([&] {
        for (sim::Tick hold = kLimit - 6; hold <= kLimit + 6; hold++) {
            ASSERT_TRUE(sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_ADI, hold));
            uint32_t cs = osiEnterCritical();
            const bool got = halHwspinlockAcquireInCritical(HAL_SPINLOCK_ID_ADI);
            const Holder after = sim::spinlock::holder(HAL_SPINLOCK_ID_ADI);
            if (got)
                halHwspinlockReleaseInCritical(HAL_SPINLOCK_ID_ADI);
            osiExitCritical(cs);
            if (!got && after != Holder::Modem) {
                sim::HostAllocScope host;
                wrong.push_back("released after " + std::to_string(hold) + " ticks: gave up on a free lock");
            }
            osiThreadSleep(5); /* the modem's hold ends */
        }
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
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

/* The modem's side of a shared counter, run by the chip's clock: each round
 * tries lock 9 every 10 us until it gets it, reads the shared word, and
 * writes it back incremented 50 us later before it releases the lock. The
 * application core's side spins on the counter while it waits and while it
 * holds the lock, so the clock moves through the modem's steps in the middle
 * of the core's own read-modify-write: without exclusion increments are lost.
 * Every run interleaves the same way. */
class ModemCounter {
public:
    ModemCounter(volatile uint32_t *shared, int rounds) : shared_(shared), left_(rounds) {}

    /* From a firmware thread. */
    void start()
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        at(1, &ModemCounter::tryTake);
    }
    int done()
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        return done_;
    }
    int busyTries()
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        return busyTries_;
    }

private:
    static constexpr sim::Tick kRetry = 10 * kTicksPerUs;
    static constexpr sim::Tick kHold = 50 * kTicksPerUs;

    /* Clock events run with the chip lock held. */
    void at(sim::Tick after, void (ModemCounter::*step)())
    {
        sim::clock().schedule(sim::clock().now() + after, [this, step] { (this->*step)(); });
    }
    void tryTake()
    {
        if (!sim::spinlock::modemTryAcquire(HAL_SPINLOCK_ID_UL_BUFFERS)) {
            busyTries_++;
            at(kRetry, &ModemCounter::tryTake);
            return;
        }
        value_ = *shared_;
        at(kHold, &ModemCounter::writeBack);
    }
    void writeBack()
    {
        *shared_ = value_ + 1;
        sim::spinlock::modemRelease(HAL_SPINLOCK_ID_UL_BUFFERS);
        done_++;
        if (--left_ > 0)
            at(kRetry, &ModemCounter::tryTake);
    }

    volatile uint32_t *shared_;
    int left_;
    int done_ = 0;
    int busyTries_ = 0;
    uint32_t value_ = 0;
};

TEST(HwSpinlock, ExcludesTheModemInTheMiddleOfAReadModifyWrite)
{
    constexpr int kRounds = 200;
    struct Seen {
        uint32_t result = 0;
        int modemRounds = 0;
        int modemBusyTries = 0;
        sim::spinlock::Stats stats;
    };
    static Seen seen;
    seen = Seen{};
    auto r = sim::runFirmware([] {
        auto *shared = reinterpret_cast<volatile uint32_t *>(uintptr_t(CONFIG_RAM_PHY_ADDRESS + 0x10000));
        *shared = 0;
        static ModemCounter *modem;
        {
            sim::HostAllocScope host;
            modem = new ModemCounter(shared, kRounds);
        }
        modem->start();
        for (int i = 0; i < kRounds; i++) {
            uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_UL_BUFFERS);
            uint32_t v = *shared;
            osiDelayUS(50);
            *shared = v + 1;
            halHwspinlockRelease(state, HAL_SPINLOCK_ID_UL_BUFFERS);
        }
        while (modem->done() < kRounds)
            osiThreadSleep(1);
        seen.result = *shared;
        seen.modemRounds = modem->done();
        seen.modemBusyTries = modem->busyTries();
        seen.stats = sim::spinlock::stats(HAL_SPINLOCK_ID_UL_BUFFERS);
        sim::HostAllocScope host;
        delete modem;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(seen.modemRounds, kRounds);
    EXPECT_EQ(seen.result, uint32_t(2 * kRounds));
    /* Both sides found the other holding the lock: the rounds did overlap. */
    EXPECT_GT(seen.modemBusyTries, 0);
    EXPECT_GT(seen.stats.apBusyReads, 0u);
}

} // namespace

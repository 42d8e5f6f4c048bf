/* The PMIC watchdog: argument checks, a fed watchdog that keeps the system
 * up, and a hung firmware that starves the feeder and gets reset. */
#include <gtest/gtest.h>

#include "drv_wdt.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

TEST(PmicWatchdog, StartRefusesBadTimesAndASecondStart)
{
    bool shortReset = true, feedTooLong = true, noFeed = false, again = true, afterStop = false;
    uint16_t loadLow = 0, loadHigh = 0;
    auto r = sim::runFirmware([&] {
        shortReset = drvWatchdogStart(9, DRV_WDT_NO_FEED);
        feedTooLong = drvWatchdogStart(5000, 10000);
        noFeed = drvWatchdogStart(20000, DRV_WDT_NO_FEED);
        loadLow = sim::pmicRegister(PMIC_WDG_LOAD_LOW);
        loadHigh = sim::pmicRegister(PMIC_WDG_LOAD_HIGH);
        again = drvWatchdogStart(30000, 1000);
        drvWatchdogStop();
        afterStop = drvWatchdogStart(30000, 1000);
        drvWatchdogStop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(shortReset);
    EXPECT_FALSE(feedTooLong);
    EXPECT_TRUE(noFeed);
    EXPECT_EQ((uint32_t(loadHigh) << 16) | loadLow, 20000u * 32768u / 1000u);
    EXPECT_FALSE(again);
    EXPECT_TRUE(afterStop);
}

TEST(PmicWatchdog, FedWatchdogKeepsTheSystemUp)
{
    auto r = sim::runFirmware([&] {
        drvWatchdogStart(1000, 300);
        osiThreadSleep(5000);
        drvWatchdogStop();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(sim::pmicLastShutdown().event, sim::PmicPowerEvent::None);
}

/* A thread that spins above the low-priority work queue starves the feeder:
 * the PMIC resets the chip about one reset time later. */
TEST(PmicWatchdog, HungFirmwareIsReset)
{
    auto r = sim::runFirmware([&] {
        drvWatchdogStart(1000, 300);
        for (;;)
            osiDelayUS(1000);
    });
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(sim::pmicLastShutdown().event, sim::PmicPowerEvent::WatchdogReset);
    EXPECT_GE(r.upTimeMs, 1000u);
    EXPECT_LT(r.upTimeMs, 2000u);
}

} // namespace

// The image's watchdog: fed through "DEMO_TASK" it keeps the module running
// past its period; a second start, a zero period and a feed before the start
// are refused.
#include <gtest/gtest.h>

#include "osi_api.h"
#include "sim_harness.h"
#include "vessik_wdt.h"
#include "zv_rtos.h"

namespace {

TEST(VessikWdt, FedTheModuleRunsPastThePeriod)
{
    int early = 0, zero = 0, start = -1, twice = 0, feeds = 0, deinit = -1;
    auto r = sim::runFirmware([&] {
        zorv_api_task_init();
        early = Vessik_WDT_Feed();
        zero = Vessik_WDT_Init(0);
        start = Vessik_WDT_Init(3);
        twice = Vessik_WDT_Init(3);
        for (int i = 0; i < 10; i++) {
            feeds += Vessik_WDT_Feed() == 0;
            osiThreadSleep(1000);
        }
        deinit = Vessik_WDT_Deinit();
        osiThreadSleep(10000);
    });
    ASSERT_TRUE(r.finished) << "no reset while fed, none after the deinit";
    EXPECT_FALSE(r.watchdogReset);
    EXPECT_EQ(early, -1);
    EXPECT_EQ(zero, -1);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(twice, -1);
    EXPECT_EQ(feeds, 10);
    EXPECT_EQ(deinit, 0);
}

} // namespace

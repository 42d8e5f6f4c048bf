// Preemption anywhere: a read-modify-write that spans a call into firmware
// code, with no kernel call or register access in between, is never split in
// the default run; in the instrumented build with a seed (label "preempt")
// the core takes turns there and two tasks of one priority lose updates.
// The mode thereby shows a missing critical section.

#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "calclib.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "task.h"

namespace {

constexpr uint32_t kRounds = 2000;

struct Shared {
    volatile uint32_t count;
    volatile int done;
};
Shared gShared;

void bump(void *)
{
    for (uint32_t n = 0; n < kRounds; n++) {
        uint32_t v = gShared.count;
        (void)crc32Calc(&n, sizeof(n)); // firmware code, nothing else
        gShared.count = v + 1;
    }
    gShared.done = gShared.done + 1;
    vTaskSuspend(nullptr);
}

TEST(SimKernelPreempt, UnprotectedUpdateAcrossAFirmwareCallIsSplitOnlyInTheSeededMode)
{
    gShared = {};
    auto r = sim::runFirmware([] {
        xTaskCreate(bump, "bump1", 1024, nullptr, 20, nullptr);
        xTaskCreate(bump, "bump2", 1024, nullptr, 20, nullptr);
        while (gShared.done < 2)
            vTaskDelay(1);
    });
    ASSERT_TRUE(r.finished);
    const sim::kernel::PreemptAnywhereStats stats = sim::kernel::preemptAnywhereStats();
    const uint32_t lost = 2 * kRounds - gShared.count;
    if (stats.seeded && stats.entries > 0) {
        EXPECT_GT(stats.chosen, 0u);
        EXPECT_GT(lost, 0u) << "no turn was taken inside the update";
    } else {
        EXPECT_EQ(lost, 0u);
    }
}

} // namespace

// The application RTOS API's event groups on the virtual clock: argument
// checks, a set from an interrupt (a timer whose callback runs there)
// releasing a better task, the task-only calls refused in an interrupt.
#include <gtest/gtest.h>

#include "osi_api.h"
#include "sim_harness.h"
#include "zv_rtos.h"

namespace {

// Checks event groups from both sides: calls made in an interrupt while a task waits, and argument
// errors and results in task context. Each test runs its firmware body in the simulator, gathers
// results in variables declared outside it and judges them once the run has finished. In the first
// test a timer callback works on the group that a waiting task shares, and two small structs carry
// the handles in and the results out. Those results start at values such as 0xDEAD or -1, so a
// call that never ran cannot pass for a success.
struct IsrWork {
    zv_egroup_t group;
    uint32_t setRc = 0xDEAD, clearRc = 0xDEAD, waitRc = 0xDEAD, syncRc = 0xDEAD, getRc = 0xDEAD;
    zv_event_bits_t afterSet = 0xDEAD, afterClear = 0xDEAD;
};

// Runs in interrupt context.
void fromInterrupt(void *arg)
{
    auto *w = static_cast<IsrWork *>(arg);
    zv_event_bits_t bits = 0;
    // Wait and sync are expected to be refused here even with a zero timeout, each with its own
    // error code.
    w->waitRc = zv_rtos_event_group_wait(w->group, 0x1, false, false, &bits, 0);
    w->syncRc = zv_rtos_event_group_sync(w->group, 0x1, 0x1, &bits, 0);
    // The clear comes before the set, so bit 0x100 is gone when the waiter is released: 0x101
    // becomes 0x1, then 0x7 after the set.
    w->clearRc = zv_rtos_event_group_clear(w->group, 0x100, &w->afterClear);
    w->setRc = zv_rtos_event_group_set(w->group, 0x6, &w->afterSet);
    w->getRc = zv_rtos_event_group_get(w->group, &bits);
}

struct Waiter {
    zv_egroup_t group;
    zv_event_bits_t bits = 0xDEAD;
    uint32_t rc = 0xDEAD;
    int64_t at = -1;
};

void waiterTask(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    // Needs both bits of 0x6 and clears them on leaving, so the group drops from 0x7 to 0x1 while
    // the reported bits remain 0x7.
    w->rc = zv_rtos_event_group_wait(w->group, 0x6, true, true, &w->bits, OSI_WAIT_FOREVER);
    w->at = osiUpTime();
    zv_rtos_task_delete(nullptr);
}

TEST(ZvRtosEventGroup, SetFromAnInterruptReleasesTheWaiter)
{
    IsrWork isr;
    Waiter waiter;
    int64_t start = 0;
    zv_event_bits_t left = 0xDEAD;
    // An ASSERT that fails inside the body returns only from the lambda; the checks after the run
    // still execute and then see the starting values.
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_api_task_init(), 0);
        zv_egroup_t g = nullptr;
        ASSERT_EQ(zv_rtos_event_group_create(&g), 0u);
        zv_event_bits_t bits = 0;
        ASSERT_EQ(zv_rtos_event_group_set(g, 0x101, &bits), 0u);
        ASSERT_EQ(bits, 0x101u);
        isr.group = g;
        waiter.group = g;
        zv_task_t t = nullptr;
        ASSERT_EQ(zv_rtos_task_create(&t, 4096, 40, "egwait", waiterTask, &waiter, 4), 0u);
        zv_timer_t timer = nullptr;
        // No owner task is given, so the callback runs in the interrupt instead of in a task's
        // event wait.
        ASSERT_EQ(zv_rtos_timer_create(&timer, nullptr, fromInterrupt, &isr), 0u);
        start = osiUpTime();
        ASSERT_EQ(zv_rtos_timer_start(timer, 200, 0), 0u);
        // Leaves time for the expiry at 200 ms and for the waiter to finish before the group is
        // read and deleted.
        osiThreadSleep(500);
        ASSERT_EQ(zv_rtos_event_group_get(g, &left), 0u);
        zv_rtos_timer_delete(timer);
        zv_rtos_event_group_delete(g);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(isr.waitRc, 0x81000163u);
    EXPECT_EQ(isr.syncRc, 0x81000164u);
    EXPECT_EQ(isr.clearRc, 0u);
    EXPECT_EQ(isr.afterClear, 0x1u) << "an interrupt's clear stores the bits after it";
    EXPECT_EQ(isr.setRc, 0u);
    EXPECT_EQ(isr.getRc, 0u);
    EXPECT_EQ(waiter.rc, 0u);
    EXPECT_EQ(waiter.bits, 0x7u) << "the bits that released the wait";
    EXPECT_EQ(waiter.at - start, 200) << "released in the interrupt, not at the next tick";
    EXPECT_EQ(left, 0x1u) << "the wait cleared its bits on exit";
}

TEST(ZvRtosEventGroup, ArgumentsAndTaskResults)
{
    uint32_t nullCreate = 0, nullWait = 0, nullBitsOut = 0, nullSet = 0, nullClear = 0, nullSync = 0, nullGet = 0,
             nullDelete = 0, timedOutRc = 0xDEAD;
    zv_event_bits_t timedOutBits = 0xDEAD, beforeClear = 0xDEAD, afterClear = 0xDEAD;
    int64_t waited = -1;
    auto r = sim::runFirmware([&] {
        zv_event_bits_t bits = 0;
        nullCreate = zv_rtos_event_group_create(nullptr);
        nullWait = zv_rtos_event_group_wait(nullptr, 1, false, false, &bits, 0);
        nullSet = zv_rtos_event_group_set(nullptr, 1, &bits);
        nullClear = zv_rtos_event_group_clear(nullptr, 1, &bits);
        nullSync = zv_rtos_event_group_sync(nullptr, 1, 1, &bits, 0);
        nullGet = zv_rtos_event_group_get(nullptr, &bits);
        nullDelete = zv_rtos_event_group_delete(nullptr);
        zv_egroup_t g = nullptr;
        ASSERT_EQ(zv_rtos_event_group_create(&g), 0u);
        nullBitsOut = zv_rtos_event_group_wait(g, 1, false, false, nullptr, 0);
        ASSERT_EQ(zv_rtos_event_group_set(g, 0x30, &bits), 0u);
        const int64_t start = osiUpTime();
        // Asks for all of 0x11 while only 0x30 is set. Bit 0x10 is present but 0x1 never comes, so
        // the wait lasts its full 100 ms; if any one bit were enough, it would return at once.
        timedOutRc = zv_rtos_event_group_wait(g, 0x11, false, true, &timedOutBits, 100);
        waited = osiUpTime() - start;
        // In a task the clear reports the bits from before it, 0x30, unlike the interrupt case
        // above. The following get shows the effect: 0x30 without 0x10 is 0x20.
        zv_rtos_event_group_clear(g, 0x10, &beforeClear);
        zv_rtos_event_group_get(g, &afterClear);
        zv_rtos_event_group_delete(g);
    });
    ASSERT_TRUE(r.finished);
    for (uint32_t rc : {nullCreate, nullWait, nullBitsOut, nullSet, nullClear, nullSync, nullGet, nullDelete})
        EXPECT_EQ(rc, 0x81000001u);
    EXPECT_EQ(timedOutRc, 0u) << "a wait that times out still answers 0";
    EXPECT_EQ(timedOutBits, 0x30u);
    EXPECT_NEAR(waited, 100, 20) << "five 20 ms ticks, counted from within a tick";
    EXPECT_EQ(beforeClear, 0x30u);
    EXPECT_EQ(afterClear, 0x20u);
}

} // namespace

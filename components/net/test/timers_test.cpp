/* The stack's timers on "net" and callbacks queued to it. */
#include <gtest/gtest.h>

#include <vector>

#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "net_thread.h"
#include "sim_harness.h"

namespace {

std::vector<int> gOrder;
std::vector<int64_t> gWhen;
osiThread_t *gRanOn;

void record(void *arg)
{
    sim::HostAllocScope host;
    gOrder.push_back(int(reinterpret_cast<intptr_t>(arg)));
    gWhen.push_back(osiUpTime());
    gRanOn = osiThreadCurrent();
}

} // namespace

/* Re-arming the same handler and argument moves the one entry; entries due
 * in the same millisecond run in the order they were armed, on "net". */
TEST(NetTimers, OrderAndReplacement)
{
    gOrder.clear();
    gWhen.clear();
    uint32_t base = 0, afterTwice = 0;
    int64_t armedAt = 0;
    bool onNet = false;
    auto r = sim::runFirmware([&] {
        net_init();
        base = sys_timer_count();
        armedAt = osiUpTime();
        sys_timeout(50, record, reinterpret_cast<void *>(1));
        sys_timeout(100, record, reinterpret_cast<void *>(1)); /* replaces the first */
        afterTwice = sys_timer_count();
        sys_timeout(70, record, reinterpret_cast<void *>(2));
        sys_timeout(70, record, reinterpret_cast<void *>(3));
        sys_timeout(70, record, reinterpret_cast<void *>(4));
        osiThreadSleep(200);
        onNet = gRanOn == netGetTaskID();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterTwice, base + 1);
    EXPECT_EQ(gOrder, (std::vector<int>{2, 3, 4, 1}));
    ASSERT_EQ(gWhen.size(), 4u);
    EXPECT_GE(gWhen[0] - armedAt, 70);
    EXPECT_GE(gWhen[3] - armedAt, 100);
    EXPECT_LT(gWhen[3] - armedAt, 110);
    EXPECT_TRUE(onNet);
}

/* Untimeout removes the entry; the kernel timer follows the earliest one. */
TEST(NetTimers, UntimeoutAndRearm)
{
    gOrder.clear();
    gWhen.clear();
    int64_t armedFirst = 0, armedAfterRemove = 0, now = 0;
    uint32_t base = 0, afterRemove = 0;
    auto r = sim::runFirmware([&] {
        net_init();
        base = sys_timer_count();
        now = osiUpTime();
        sys_timeout(5, record, reinterpret_cast<void *>(7));
        sys_timeout(300, record, reinterpret_cast<void *>(8));
        armedFirst = sys_timer_armed_expiry();
        sys_untimeout(record, reinterpret_cast<void *>(7));
        afterRemove = sys_timer_count();
        armedAfterRemove = sys_timer_armed_expiry();
        osiThreadSleep(400);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(armedFirst - now, 5);
    EXPECT_EQ(afterRemove, base + 1);
    EXPECT_GE(armedAfterRemove, armedFirst) << "armed for what is now first";
    EXPECT_EQ(gOrder, (std::vector<int>{8}));
}

/* A callback queued before "net" exists is refused and loses nothing; once
 * it runs, callbacks run on "net" under the core lock. */
TEST(NetTimers, CallbacksNeedTheThread)
{
    gOrder.clear();
    err_t early = ERR_OK, later = ERR_MEM;
    bool onNet = false;
    auto r = sim::runFirmware([&] {
        early = tcpip_callback(record, reinterpret_cast<void *>(1));
        net_init();
        later = tcpip_callback(record, reinterpret_cast<void *>(2));
        osiThreadSleep(10);
        onNet = gRanOn == netGetTaskID();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(early, ERR_MEM);
    EXPECT_EQ(later, ERR_OK);
    EXPECT_EQ(gOrder, (std::vector<int>{2}));
    EXPECT_TRUE(onNet);
}

/* A semaphore wait that times out says 0; one that takes says 1. */
TEST(NetTimers, SemaphoreWaitResults)
{
    u32_t timedOut = 9, taken = 9;
    auto r = sim::runFirmware([&] {
        sys_sem_t sem;
        ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
        timedOut = sys_arch_sem_wait(&sem, 20);
        sys_sem_signal(&sem);
        taken = sys_arch_sem_wait(&sem, 0);
        sys_sem_free(&sem);
        EXPECT_EQ(sys_sem_new(nullptr, 0), ERR_ARG);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(timedOut, 0u);
    EXPECT_EQ(taken, 1u);
}

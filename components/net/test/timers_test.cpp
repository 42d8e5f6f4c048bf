/* The stack's timers on "net" and callbacks queued to it. */
#include <gtest/gtest.h>

#include <vector>

#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "../src/net_internal.h"
#include "lwip/ip4_frag.h"
#include "net_test_util.h"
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

/* The cyclic timers of modules with nothing to time stop: a stack with no
 * work leaves no timer armed, so nothing runs while the module idles. */
TEST(NetTimers, IdleModulesStopTheirTimers)
{
    uint32_t afterStart = 0, afterIdle = 0;
    std::vector<bool> stopped;
    auto r = sim::runFirmware([&] {
        net_init();
        afterStart = sys_timer_count();
        osiThreadSleep(61000); /* past the slowest row's first tick */
        LOCK_TCPIP_CORE();
        afterIdle = sys_timer_count();
        {
            sim::HostAllocScope host;
            for (int row = 0; row < kNetRowCount; row++)
                stopped.push_back(netCyclicTimerStopped(NetCyclicRow(row)));
        }
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterStart, uint32_t(kNetRowCount)) << "every row runs once from the start";
    EXPECT_EQ(afterIdle, 0u);
    EXPECT_EQ(stopped, std::vector<bool>(kNetRowCount, true));
}

namespace {

/* An IPv4 first fragment (more fragments follow) from the host to `dst`. */
std::vector<uint8_t> firstFragment(const ip4_addr_t &dst)
{
    std::vector<uint8_t> p = {0x45, 0, 0, 28, 0x12, 0x34, 0x20, 0x00, 64, 17, 0, 0};
    const auto &host = sim::modem::packet::kHostAddress;
    p.insert(p.end(), host, host + 4);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(&dst.addr);
    p.insert(p.end(), d, d + 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    p.resize(28, 0xAB); /* the first 8 bytes of a UDP datagram */
    return p;
}

bool rowStopped(NetCyclicRow row)
{
    LOCK_TCPIP_CORE();
    const bool stopped = netCyclicTimerStopped(row);
    UNLOCK_TCPIP_CORE();
    return stopped;
}

} // namespace

class NetTimersWithContext : public nettest::NetFixture {};

/* A fragment wakes the reassembly timer, which runs until no datagram can be
 * left (the library's maximum age) and stops again. */
TEST_F(NetTimersWithContext, FragmentWakesReassemblyUntilItAges)
{
    bool idleBefore = false, runningAfter = false, runningNearAge = false, idleAfterAge = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(nettest::bringUp());
        osiThreadSleep(2000);
        idleBefore = rowStopped(kNetRowIpReass);
        LOCK_TCPIP_CORE();
        const ip4_addr_t own = *netif_ip4_addr(getGprsNetIf(0, 1));
        UNLOCK_TCPIP_CORE();
        std::vector<uint8_t> fragment;
        {
            sim::HostAllocScope host;
            fragment = firstFragment(own);
        }
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {fragment}));
        osiThreadSleep(1500);
        runningAfter = !rowStopped(kNetRowIpReass);
        osiThreadSleep((IP_REASS_MAXAGE - 2) * 1000);
        runningNearAge = !rowStopped(kNetRowIpReass);
        osiThreadSleep(4000);
        idleAfterAge = rowStopped(kNetRowIpReass);
        sim::HostAllocScope host;
        fragment.clear();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(idleBefore);
    EXPECT_TRUE(runningAfter);
    EXPECT_TRUE(runningNearAge) << "a datagram may still wait for its other fragments";
    EXPECT_TRUE(idleAfterAge);
}

// The application RTOS API, the task and timer registry and the software
// watchdog, on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osi_api.h"
#include "osi_pm.h"
#include "sim_harness.h"
#include "zv_common.h"
#include "zv_rtos.h"

namespace {

// Tests the RTOS calls, the timer registry and the software watchdog by running small firmware
// bodies on simulated time. The helper tasks and callbacks each play one part: draining events,
// ignoring them, loading the processor or answering the watchdog. Callbacks report through global
// pointers that a test sets before its run, because their signatures leave no room for a result.
// Except in the CPU test, which measures idle load first, each body starts with
// zorv_api_task_init, as task creation and the registries depend on it.
void idleTask(void *)
{
    for (;;) {
        zv_event_t ev;
        zv_event_wait(&ev, OSI_WAIT_FOREVER);
    }
}

// A task that never takes its events.
void sleepyTask(void *)
{
    for (;;)
        osiThreadSleep(100000);
}

TEST(ZvRtos, TaskCreationLimits)
{
    struct Row {
        uint32_t stack;
        uint8_t prio;
        uint32_t expected;
    };
    // Pairs on either side of each limit: priority 48 passes while 49 and 0 fail, and a stack of
    // 131072 bytes passes while one byte more, or none, fails.
    const std::vector<Row> rows = {
        {4096, 48, 0}, {4096, 49, 0x81000002u}, {4096, 0, 0x81000002u},
        {131072, 10, 0}, {131073, 10, 0x81000002u}, {0, 10, 0x81000002u},
    };
    std::vector<uint32_t> got;
    uint32_t noName = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_api_task_init(), 0);
        for (const Row &row : rows) {
            zv_task_t t = nullptr;
            const uint32_t rc = zv_rtos_task_create(&t, row.stack, row.prio, "limits", idleTask, nullptr, 4);
            // Opened after the API call, so it covers only the push_back, which may have to grow
            // the vector.
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        zv_task_t t;
        noName = zv_rtos_task_create(&t, 4096, 10, nullptr, idleTask, nullptr, 4);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].expected) << "stack " << rows[i].stack << " prio " << int(rows[i].prio);
    EXPECT_EQ(noName, 0x81000002u);
}

TEST(ZvRtos, EventsToTasks)
{
    uint32_t id9 = 0, id10 = 0, full = 0, waitEmpty = 0, nullEvent = 0, fillCount = 0;
    int64_t waited = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_api_task_init(), 0);
        zv_task_t sleepy = nullptr;
        // The last argument is the queue length. With a receiver that never takes an event, each
        // accepted send uses up a slot for good.
        ASSERT_EQ(zv_rtos_task_create(&sleepy, 4096, 10, "sleepy", sleepyTask, nullptr, 3), 0u);
        const zv_event_t ev9 = {9, 0, 0, 0};
        const zv_event_t ev10 = {10, 1, 2, 3};
        id9 = zv_rtos_event_send(sleepy, &ev9);
        id10 = zv_rtos_event_send(sleepy, &ev10);
        // Two more sends succeed: the refused id 9 took no slot and the first id 10 took one of
        // three. The send that ends the loop is already a refusal, and the next one records its
        // code.
        while (zv_rtos_event_send(sleepy, &ev10) == 0)
            fillCount++;
        full = zv_rtos_event_send(sleepy, &ev10);
        zv_event_t got;
        const int64_t start = osiUpTime();
        // The body's own queue is empty and the timeout is 0, so the call has to come back without
        // any time passing.
        waitEmpty = zv_event_wait(&got, 0);
        waited = osiUpTime() - start;
        nullEvent = zv_event_wait(nullptr, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(id9, 0x81000001u) << "ids below the application minimum are the kernel's";
    EXPECT_EQ(id10, 0u);
    EXPECT_EQ(fillCount, 2u) << "a queue of 3";
    EXPECT_EQ(full, 0x810000C8u);
    EXPECT_EQ(waitEmpty, 0x810000C9u);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(nullEvent, 0x81000001u);
}

std::vector<int> *gFired;

void timerFired(void *arg)
{
    sim::HostAllocScope host;
    // The argument is the timer's number cast to a pointer, not an address.
    gFired->push_back(int(uintptr_t(arg)));
}

// Stays in its event wait, which is where the callbacks of timers bound to this task get to run.
void timerOwner(void *)
{
    for (;;) {
        zv_event_t ev;
        zv_event_wait(&ev, OSI_WAIT_FOREVER);
    }
}

TEST(ZvRtos, TimersAndTheirTasks)
{
    std::vector<int> fired;
    gFired = &fired;
    uint32_t badCyclic = 0, zeroTime = 0;
    bool boundBefore = false, boundAfter = true;
    size_t firedAfterDelete = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_api_task_init(), 0);
        zv_task_t owner = nullptr;
        ASSERT_EQ(zv_rtos_task_create(&owner, 4096, 20, "owner", timerOwner, nullptr, 8), 0u);
        zv_timer_t t1 = nullptr, t2 = nullptr;
        ASSERT_EQ(zv_rtos_timer_create(&t1, owner, timerFired, (void *)1), 0u);
        ASSERT_EQ(zv_rtos_timer_create(&t2, owner, timerFired, (void *)2), 0u);
        // The third argument picks one shot (0) or periodic (1). The value 2 and a zero period are
        // refused, and the valid start of t1 afterwards shows that the refusals did no harm.
        badCyclic = zv_rtos_timer_start(t1, 100, 2);
        zeroTime = zv_rtos_timer_start(t1, 0, 0);
        ASSERT_EQ(zv_rtos_timer_start(t1, 100, 1), 0u);
        ASSERT_EQ(zv_rtos_timer_start(t2, 250, 0), 0u);
        // Ends between expiries: t1 has fired at 100, 200 and 300 and t2 at 250, which makes four,
        // and t1 is next due at 400.
        osiThreadSleep(330);
        zv_timer_t bound = nullptr;
        // The lookup takes no lock of its own, so the test holds the timer registry's mutex around
        // it.
        osiMutexLock(zorv_timer_info_mutex());
        boundBefore = zv_task_is_binded_timer(owner, &bound);
        osiMutexUnlock(zorv_timer_info_mutex());
        // Arms the one-shot again so that both timers are running when their owner is deleted.
        // During the 1000 ms sleep below both would come due, so an unchanged count shows that
        // neither survived.
        ASSERT_EQ(zv_rtos_timer_start(t2, 250, 0), 0u);
        ASSERT_EQ(zv_rtos_task_delete(owner), 0u);
        {
            sim::HostAllocScope host;
            firedAfterDelete = fired.size();
        }
        osiThreadSleep(1000);
        osiMutexLock(zorv_timer_info_mutex());
        boundAfter = zv_task_is_binded_timer(owner, &bound);
        osiMutexUnlock(zorv_timer_info_mutex());
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(badCyclic, 0x81000001u);
    EXPECT_EQ(zeroTime, 0x81000001u);
    EXPECT_TRUE(boundBefore);
    EXPECT_FALSE(boundAfter) << "every timer bound to a deleted task goes with it";
    EXPECT_EQ(fired.size(), firedAfterDelete) << "no timer expires into a deleted task";
    EXPECT_EQ(firedAfterDelete, 4u) << "t1 at 100, 200, 300 and t2 at 250";
}

// Alternates 200 ms of spinning with 200 ms of sleep, a load of 200 / 400 = 50 percent; the test
// accepts 30 to 70.
void busyTask(void *)
{
    for (;;) {
        osiDelayUS(200000); // busy 200 ms
        osiThreadSleep(200); // then idle 200 ms
    }
}

TEST(ZvRtos, CpuUsageFromTheIdleTask)
{
    uint32_t first = 99, idleOnly = 999, halfBusy = 999;
    auto r = sim::runFirmware([&] {
        first = zv_rtos_get_cpu_using();
        osiThreadSleep(3100);
        idleOnly = zv_rtos_get_cpu_using();
        zv_task_t t;
        ASSERT_EQ(zorv_api_task_init(), 0);
        ASSERT_EQ(zv_rtos_task_create(&t, 4096, 10, "busy", busyTask, nullptr, 4), 0u);
        // Covers about fifteen of the 400 ms periods, so the point at which measuring begins
        // matters little.
        osiThreadSleep(6000);
        halfBusy = zv_rtos_get_cpu_using();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 0u) << "the first call starts the measurement";
    EXPECT_LE(idleOnly, 5u);
    EXPECT_GE(halfBusy, 30u);
    EXPECT_LE(halfBusy, 70u);
}

// ---- software watchdog ----

std::vector<std::string> *gQueries;

// Stores the query id and whether a task handle came with it; the silent-task test counts the
// entries to learn how often it was asked.
void dogCb(uint32_t id, zv_task_t task)
{
    sim::HostAllocScope host;
    gQueries->push_back(std::to_string(id) + "@" + (task != nullptr ? "task" : "null"));
}
// A second function with its own address, since unregistering selects records by callback.
void dogCb2(uint32_t, zv_task_t) {}

// Feeds the dog whenever it is asked (the query runs on the watchdog's
// thread; the task answers from its own).
osiSemaphore_t *gAsked;
// Only wakes the feeder. Feeding here would be looked up under the watchdog's own thread and fail.
void askedCb(uint32_t, zv_task_t) { osiSemaphoreRelease(gAsked); }
void feeder(void *)
{
    for (;;) {
        if (osiSemaphoreTryAcquire(gAsked, OSI_WAIT_FOREVER))
            zv_rtos_feed_dog();
    }
}

TEST(ZvSoftWatchdog, RegistrationRules)
{
    uint32_t again = 0, reenable = 0, disableTwice = 0, notOurs = 0, twice = 0, unregFirst = 1, unregNone = 0,
             feedUnregistered = 0;
    uint32_t zeroArgs = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_api_task_init(), 0);
        zeroArgs = zv_rtos_sw_dog_enable(0, 3);
        ASSERT_EQ(zv_rtos_sw_dog_enable(1000, 3), 0u);
        again = zv_rtos_sw_dog_enable(1000, 3);
        ASSERT_EQ(zv_rtos_sw_dog_disable(), 0u);
        disableTwice = zv_rtos_sw_dog_disable();
        reenable = zv_rtos_sw_dog_enable(1000, 3);
        zv_rtos_sw_dog_disable();

        // A kernel thread the RTOS family did not create is not in the registry.
        notOurs = zv_rtos_swdog_register(dogCb, osiThreadCurrent());
        zv_task_t a, b, c;
        ASSERT_EQ(zv_rtos_task_create(&a, 4096, 10, "a", idleTask, nullptr, 4), 0u);
        ASSERT_EQ(zv_rtos_task_create(&b, 4096, 10, "b", idleTask, nullptr, 4), 0u);
        ASSERT_EQ(zv_rtos_task_create(&c, 4096, 10, "c", idleTask, nullptr, 4), 0u);
        ASSERT_EQ(zv_rtos_swdog_register(dogCb, a), 0u);
        // Refused although the callback differs, because a task can be registered only once.
        twice = zv_rtos_swdog_register(dogCb2, a);
        ASSERT_EQ(zv_rtos_swdog_register(dogCb2, b), 0u);
        ASSERT_EQ(zv_rtos_swdog_register(dogCb2, c), 0u);
        unregFirst = zv_rtos_swdog_unregister(dogCb);
        // Task a held the only record with dogCb, so the second removal finds nothing, while b and
        // c remain under dogCb2.
        unregNone = zv_rtos_swdog_unregister(dogCb);
        // Called from the test body's thread, which was never registered.
        feedUnregistered = zv_rtos_feed_dog();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(zeroArgs, 0x81000001u);
    EXPECT_EQ(again, 0x8100012Fu);
    EXPECT_EQ(disableTwice, 0x81000130u);
    EXPECT_EQ(reenable, 0u);
    EXPECT_EQ(notOurs, 0x8100012Cu);
    EXPECT_EQ(twice, 0x8100012Cu);
    EXPECT_EQ(unregFirst, 0u);
    EXPECT_EQ(unregNone, 0x8100012Du);
    EXPECT_EQ(feedUnregistered, 0x8100012Eu);
}

// Runs two boots: the first ends in the watchdog's reset, and the second proves the restart and
// reads its recorded cause. The query list belongs to the test, so it outlives the first boot.
TEST(ZvSoftWatchdog, AFedTaskLivesASilentOneResetsTheModule)
{
    std::vector<std::string> queries;
    gQueries = &queries;
    uint64_t fedUntil = 0;
    uint32_t causesAfter = 0;
    uint8_t swResetAfter = 0;
    bool body2ran = false;
    sim::CycleOptions options;
    options.run.limitMs = 60000;
    auto result = sim::runCycles(
        {[&] {
             ASSERT_EQ(zorv_api_task_init(), 0);
             // At most one pending request, none at the start, so the feeder sleeps until the
             // first query.
             gAsked = osiSemaphoreCreate(1, 0);
             zv_task_t fed = nullptr, silent = nullptr;
             ASSERT_EQ(zv_rtos_task_create(&fed, 4096, 20, "fed", feeder, nullptr, 4), 0u);
             ASSERT_EQ(zv_rtos_swdog_register(askedCb, fed), 0u);
             ASSERT_EQ(zv_rtos_sw_dog_enable(1000, 3), 0u);
             // Ten cycles with only a feeding task: no reset.
             osiThreadSleep(10500);
             fedUntil = osiUpTime();
             // Created about 500 ms before the next cycle. Its count reaches 1 near 11000 ms, 2
             // near 12000 and 3 near 13000, so the reset falls about 2500 ms after fedUntil,
             // inside the window checked below.
             ASSERT_EQ(zv_rtos_task_create(&silent, 4096, 20, "silent", sleepyTask, nullptr, 4), 0u);
             ASSERT_EQ(zv_rtos_swdog_register(dogCb, silent), 0u);
             // Far longer than three cycles, so the body would return normally only if the
             // watchdog failed to act.
             osiThreadSleep(20000); // the reset ends this boot
         },
         [&] {
             body2ran = true;
             causesAfter = osiGetBootCauses();
             swResetAfter = zorv_sw_rst;
         }},
        options);
    ASSERT_EQ(result.boots.size(), 2u);
    EXPECT_EQ(result.boots[0].end, sim::BootEnd::Reset) << "the watchdog reset the module";
    EXPECT_GE(fedUntil, 10500u);
    // The silent task counts 1, 2, 3: the third cycle after it registered resets.
    EXPECT_GE(result.boots[0].upTimeMs, fedUntil + 2000);
    EXPECT_LT(result.boots[0].upTimeMs, fedUntil + 3500);
    EXPECT_EQ(queries.size(), 3u) << "asked at each cycle, the last one as the reset starts";
    ASSERT_TRUE(body2ran);
    EXPECT_NE(causesAfter & OSI_BOOTCAUSE_PIN_RESET, 0u) << "a reset, not a power-on";
    EXPECT_EQ(swResetAfter, 1) << "the boot after knows it followed a software reset";
}

} // namespace

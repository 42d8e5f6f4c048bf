// Threads, events, message queues, mutexes, semaphores, status reports and the
// thread dump, run on the simulated one-core kernel with the virtual clock.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "FreeRTOS.h"
#include "hal_chip.h"
#include "hal_gic.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_profile.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "sim_harness.h"
#include "task.h"
#include "zv_rtos.h"

namespace {

// Helpers spawned with a lower number than this (8, 12, 16, 20) wait until the test thread blocks,
// while those with a higher one (32, 40) take over inside the call that makes them ready. Many
// expectations below rest on that difference. The dump test spells the same priority out as 24.
constexpr uint32_t kTestPriority = OSI_PRIORITY_NORMAL; // the harness's "test" thread
constexpr uint32_t kHelperStack = 4096;

// Runs `fn` (kept alive by the caller) on a new firmware thread that exits
// when it returns.
template <typename F>
osiThread_t *spawn(const char *name, uint32_t priority, F *fn, uint32_t event_count = 8,
                   uint32_t stack_size = kHelperStack)
{
    // The lambda captures nothing, so it converts to the plain function pointer the C call takes,
    // and `fn` travels as its void argument. Only the pointer is handed over: the callable, and
    // whatever locals it captures by reference, must outlive the thread's use of them.
    return osiThreadCreate(
        name,
        [](void *arg) {
            (*static_cast<F *>(arg))();
            // A FreeRTOS task function must not return, so a callable that simply ends is followed
            // by an explicit exit.
            osiThreadExit();
        },
        fn, priority, stack_size, event_count);
}

// Braced initialisation follows the member order of osiEvent_t, id first and then the three
// parameters. Parameters left out are 0.
osiEvent_t makeEvent(uint32_t id, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) { return {id, p1, p2, p3}; }

// Keeps the low 32 bits of an address, the width of makeEvent's parameters. On a 64-bit host the
// pointer survives the trip only if it lies below 4 GiB.
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Waits are counted in 50 Hz ticks from wherever the current tick period
// stands, so a wait lasts its time-out give or take one tick.
constexpr int64_t kTickMs = 20;
// The clock is read once, so both bounds judge the same value; 100 ms accepts 80 to 120. `start`
// must come from osiUpTime, in milliseconds. `ms` is expanded twice and should have no side
// effects.
#define EXPECT_ELAPSED_ABOUT(start, ms)                  \
    do {                                                 \
        const int64_t elapsed_ = osiUpTime() - (start);  \
        EXPECT_GE(elapsed_, (ms)-kTickMs);               \
        EXPECT_LE(elapsed_, (ms) + kTickMs);             \
    } while (0)

// A thread created without events has a null queue, and the count of a null queue is 0, so such a
// thread simply reports 0.
uint32_t pendingEvents(osiThread_t *thread) { return osiMessageQueuePendingCount(osiThreadEventQueue(thread)); }

// Drains the caller's queue without waiting; returns how many events were taken.
int drainOwnEvents()
{
    // A callback event would be counted too, because the wait returns true with id 0 after running
    // it.
    osiEvent_t event;
    int count = 0;
    while (osiEventTryWait(osiThreadCurrent(), &event, 0))
        count++;
    return count;
}

} // namespace

// ---------------------------------------------------------------- ticks

TEST(OsiTick, MsToOSTickRoundsUpAndKeepsTheSpecialValues)
{
    // Ticks last 20 ms, so the count is ms / 20 rounded up: 21 gives 2. The 32-bit edge follows
    // from (ms * 50 + 999) / 1000: for 85899325 the dividend is 4294967249 and still fits, for
    // 85899326 it is 4294967299 and would wrap, giving a tiny tick count instead of 4294967.
    struct Case {
        uint32_t ms;
        uint32_t ticks;
    } const cases[] = {
        {0, 0},
        {1, 1},
        {19, 1},
        {20, 1},
        {21, 2},
        {40, 2},
        {41, 3},
        {1000, 50},
        {85899325, 4294967},        // the largest value that fits 32-bit arithmetic
        {85899326, 4294967},        // the first that needs 64 bits
        {100000000, 5000000},
        {0xfffffffe, 214748365},
        {0xffffffff, 0xffffffff},   // forever stays forever
    };
    for (const Case &c : cases)
        EXPECT_EQ(osiMsToOSTick(c.ms), c.ticks) << "ms=" << c.ms;
}

// ---------------------------------------------------------------- threads

TEST(OsiThread, CreateRunsTheEntryAndTheEventQueueFollowsTheEventCount)
{
    // The lambda is the body of the firmware's "test" thread, and runFirmware returns to the host
    // when the run is over. A failed ASSERT leaves only the lambda, so the check of r.finished
    // after it still takes place.
    auto r = sim::runFirmware([] {
        EXPECT_EQ(osiThreadCreate("nofunc", nullptr, nullptr, 16, kHelperStack, 4), nullptr);

        osiSemaphore_t *ran = osiSemaphoreCreate(2, 0);
        // Each helper stores its own handle here, to be compared with the one its creation
        // returned. The array is a local of the test thread, so both helpers must have written it
        // before the lambda ends; the two acquires below see to that.
        osiThread_t *seen[2] = {nullptr, nullptr};
        auto first = [&] {
            seen[0] = osiThreadCurrent();
            osiSemaphoreRelease(ran);
        };
        auto second = [&] {
            seen[1] = osiThreadCurrent();
            osiSemaphoreRelease(ran);
        };

        osiThread_t *with_queue = spawn("withq", 16, &first, 4);
        ASSERT_NE(with_queue, nullptr);
        ASSERT_NE(osiThreadEventQueue(with_queue), nullptr);
        EXPECT_EQ(osiMessageQueueSpaceCount(osiThreadEventQueue(with_queue)), 4u);

        osiThread_t *without_queue = spawn("noq", 16, &second, 0);
        ASSERT_NE(without_queue, nullptr);
        EXPECT_EQ(osiThreadEventQueue(without_queue), nullptr);
        const osiEvent_t event = makeEvent(100);
        // With no queue there is nowhere to put an event, so both send forms must report failure
        // rather than wait.
        EXPECT_FALSE(osiEventSend(without_queue, &event));
        EXPECT_FALSE(osiEventTrySend(without_queue, &event, 0));
        EXPECT_EQ(osiThreadEventQueue(nullptr), nullptr);

        // Both are below the test thread: they run once it blocks.
        EXPECT_EQ(seen[0], nullptr);
        EXPECT_EQ(seen[1], nullptr);
        // The 1000 ms limit turns a helper that never runs into a failed expectation instead of an
        // endless wait.
        EXPECT_TRUE(osiSemaphoreTryAcquire(ran, 1000));
        EXPECT_TRUE(osiSemaphoreTryAcquire(ran, 1000));
        EXPECT_EQ(seen[0], with_queue);
        EXPECT_EQ(seen[1], without_queue);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiThread, NullNameBecomesTaskAndExitReturnsTheMemory)
{
    auto r = sim::runFirmware([] {
        osiMemPoolStat_t before, after;
        osiThreadSleep(100); // let start-up clean-ups settle
        ASSERT_TRUE(osiMemPoolStat(nullptr, &before));

        // Static, so it starts as all zeros. strncpy may leave a full buffer unterminated; copying
        // at most sizeof - 1 characters keeps the last byte 0.
        static char name[configMAX_TASK_NAME_LEN];
        auto body = [] { strncpy(name, pcTaskGetName(nullptr), sizeof(name) - 1); };
        osiThread_t *thread = spawn(nullptr, 32, &body, 8);
        ASSERT_NE(thread, nullptr);
        EXPECT_STREQ(name, "(task)"); // a higher priority ran at once and has exited

        osiThreadSleep(100); // the idle task frees the deleted task and its queue
        ASSERT_TRUE(osiMemPoolStat(nullptr, &after));
        // The comparison is exact: a control block, stack or event queue left behind by the exited
        // thread would show as a smaller pool. That is why the pool has to be quiet before the
        // first reading.
        EXPECT_EQ(after.avail_size, before.avail_size);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiThread, HigherPriorityMadeReadyRunsBeforeTheCallerContinues)
{
    auto r = sim::runFirmware([] {
        // Every helper stores the next value of this counter when it runs, so the numbers give the
        // true order of execution. -1 means the helper has not run yet.
        int order = 0;
        int created_at = -1, woken_at = -1, low_at = -1, raised_at = -1;
        osiSemaphore_t *wake = osiSemaphoreCreate(1, 0);

        auto high = [&] {
            created_at = order++;
            osiSemaphoreAcquire(wake);
            woken_at = order++;
        };
        auto low = [&] { low_at = order++; };
        auto raised = [&] { raised_at = order++; };

        ASSERT_NE(spawn("high", 32, &high), nullptr);
        EXPECT_EQ(created_at, 0); // creation switched to it at once

        osiSemaphoreRelease(wake);
        EXPECT_EQ(woken_at, 1); // the release switched to it

        ASSERT_NE(spawn("low", 16, &low), nullptr);
        // Both "low" (16) and "raised" (8) are now ready but below the caller. Left alone, "low"
        // would run first and take number 2; the priority change has to let the other one overtake
        // it.
        osiThread_t *later = spawn("raised", 8, &raised);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(low_at, -1);
        EXPECT_EQ(raised_at, -1);
        EXPECT_TRUE(osiThreadSetPriority(later, 40));
        EXPECT_EQ(raised_at, 2); // raised above the caller: runs at once
        EXPECT_EQ(low_at, -1);

        osiThreadSleep(20);
        EXPECT_EQ(low_at, 3);
        // To FreeRTOS itself a null task handle means the calling task. Here null must be refused,
        // so the caller's own priority is read back to show that 10 was not applied to it.
        EXPECT_FALSE(osiThreadSetPriority(nullptr, 10));
        EXPECT_EQ(osiThreadPriority(osiThreadCurrent()), kTestPriority);
        EXPECT_EQ(osiThreadPriority(nullptr), 0u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiThread, SuspendResumeAndSleep)
{
    auto r = sim::runFirmware([] {
        int laps = 0;
        auto ticker = [&] {
            for (;;) {
                laps++;
                osiThreadSleep(100);
            }
        };
        osiThread_t *thread = spawn("ticker", 16, &ticker);
        ASSERT_NE(thread, nullptr);

        const int64_t start = osiUpTime();
        osiThreadSleep(1000);
        EXPECT_ELAPSED_ABOUT(start, 1000);
        const int laps_running = laps;
        // The ticker first runs when the test thread goes to sleep, then every 100 ms: laps at
        // about 0, 100, up to 900 ms make 10.
        EXPECT_GE(laps_running, 10);

        osiThreadSuspend(thread);
        osiThreadSleep(1000);
        // The ticker was suspended in the middle of its own sleep. The end of that sleep must not
        // wake it, so the lap count has to stay exactly the same for a whole second.
        EXPECT_EQ(laps, laps_running);

        osiThreadResume(thread);
        osiThreadSleep(250);
        EXPECT_GT(laps, laps_running);
        // The ticker loops for ever and writes `laps`, a local of this lambda, so it has to be
        // deleted before the lambda returns. The cast works because a thread handle is the
        // FreeRTOS task handle under another type.
        vTaskDelete(reinterpret_cast<TaskHandle_t>(thread));

        const int64_t before_us = osiUpTimeUS();
        osiThreadSleepUS(1500);
        EXPECT_GE(osiUpTimeUS() - before_us, 1500);
        EXPECT_LT(osiUpTimeUS() - before_us, 25000); // far below one tick period

        EXPECT_GT(osiThreadStackUnused(osiThreadCurrent()), 0u);
        EXPECT_LE(osiThreadStackUnused(osiThreadCurrent()), 16384u);
        EXPECT_EQ(osiThreadStackUnused(nullptr), 0u);
        EXPECT_EQ(osiThreadCurrent_Ex(), osiThreadCurrent());
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- events

TEST(OsiEvent, EventsArriveInOrderAtLowerAndHigherPriorityReceivers)
{
    for (uint32_t priority : {16u, 32u}) {
        SCOPED_TRACE(priority);
        auto r = sim::runFirmware([priority] {
            // Statics keep their values from one pass of the priority loop to the next, hence the
            // reset of `count` at the start of each firmware run.
            static uint32_t received[16];
            static int count;
            count = 0;
            osiSemaphore_t *finished = osiSemaphoreCreate(1, 0);
            auto receiver = [&] {
                osiEvent_t event;
                while (osiEventWait(osiThreadCurrent(), &event) && event.id != OSI_EVENT_ID_QUIT) {
                    // The bound keeps surplus events from writing past the array. Too many or too
                    // few are caught later by the exact check on `count`.
                    if (event.id != OSI_EVENT_ID_NONE && count < 16)
                        received[count++] = event.id + event.param1 + event.param2 + event.param3;
                }
                osiSemaphoreRelease(finished);
            };
            osiThread_t *thread = spawn("rx", priority, &receiver, 4);
            ASSERT_NE(thread, nullptr);

            // Ten events go through a queue of four. At priority 16 the receiver gets to run only
            // when the queue is full and the send blocks; at 32 it takes each event as soon as it
            // is sent. For n = 3 the receiver stores 103 + 3 + 6 + 9 = 121, which is 100 + 7 * 3.
            for (uint32_t n = 0; n < 10; n++) {
                const osiEvent_t event = makeEvent(100 + n, n, 2 * n, 3 * n);
                EXPECT_TRUE(osiEventSend(thread, &event));
            }
            EXPECT_TRUE(osiSendQuitEvent(thread, true));
            EXPECT_EQ(pendingEvents(thread), 0u); // it has taken the quit
            // The waited quit only shows that the event was taken. The receiver still uses locals
            // of this lambda until it releases `finished`, so the results are read after that.
            osiSemaphoreAcquire(finished);

            ASSERT_EQ(count, 10);
            for (uint32_t n = 0; n < 10; n++)
                EXPECT_EQ(received[n], 100 + 7 * n);
        });
        EXPECT_TRUE(r.finished);
    }
}

namespace {
// recordCallback receives the record's own address as its context and stores it back, which lets a
// test show that the argument arrived unchanged. `thread` tells on which thread the callback ran.
struct CallbackRecord {
    int calls = 0;
    void *ctx = nullptr;
    osiThread_t *thread = nullptr;
};
void recordCallback(void *ctx)
{
    auto *record = static_cast<CallbackRecord *>(ctx);
    record->calls++;
    record->ctx = ctx;
    record->thread = osiThreadCurrent();
}
} // namespace

TEST(OsiEvent, KernelEventsAreConsumedInsideTheWait)
{
    auto r = sim::runFirmware([] {
        osiThread_t *self = osiThreadCurrent();
        osiEvent_t event;
        CallbackRecord record;

        // Callback: run on the waiting thread, id 0.
        EXPECT_TRUE(osiThreadCallback(self, recordCallback, &record));
        // The test thread is both sender and receiver here, so the callback is still queued at
        // this point and runs inside this call. The wait returns true even though the event has
        // been dealt with, and id 0 tells the caller there is nothing left to do.
        ASSERT_TRUE(osiEventTryWait(self, &event, 0));
        EXPECT_EQ(event.id, 0u);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.ctx, &record);
        EXPECT_EQ(record.thread, self);
        EXPECT_FALSE(osiThreadCallback(self, nullptr, &record));
        EXPECT_FALSE(osiThreadCallback(nullptr, recordCallback, &record));

        // A callback event with no function is consumed too.
        event = makeEvent(OSI_EVENT_ID_CALLBACK, 0, word(&record));
        ASSERT_TRUE(osiEventSend(self, &event));
        // The 77 is a marker: finding id 0 afterwards shows that the wait overwrote the caller's
        // event. The queued event had its first parameter 0 and the record in the second, so
        // `calls` stays at 1.
        event = makeEvent(77);
        ASSERT_TRUE(osiEventTryWait(self, &event, 0));
        EXPECT_EQ(event.id, 0u);
        EXPECT_EQ(record.calls, 1);

        // Quit without waiting comes back as it is.
        EXPECT_TRUE(osiSendQuitEvent(self, false));
        ASSERT_TRUE(osiEventTryWait(self, &event, 0));
        EXPECT_EQ(event.id, (uint32_t)OSI_EVENT_ID_QUIT);
        EXPECT_EQ(event.param1, 0u);

        // A waited quit to oneself could never finish: refused, nothing sent.
        EXPECT_FALSE(osiSendQuitEvent(self, true));
        EXPECT_FALSE(osiSendQuitEvent(nullptr, false));
        EXPECT_EQ(pendingEvents(self), 0u);

        // Application events are handed over unchanged.
        event = makeEvent(0x1234, 1, 2, 3);
        ASSERT_TRUE(osiEventSend(self, &event));
        osiEvent_t got = {};
        ASSERT_TRUE(osiEventWait(self, &got));
        EXPECT_EQ(memcmp(&got, &event, sizeof(event)), 0);

        // Timer expiry on this thread: the callback runs inside the wait.
        osiTimer_t *timer = osiTimerCreate(self, recordCallback, &record);
        ASSERT_NE(timer, nullptr);
        const int64_t start = osiUpTime();
        ASSERT_TRUE(osiTimerStart(timer, 100));
        // No time-out is given, so it is the timer's expiry that ends this wait. `calls` goes from
        // 1 to 2 and the id is 0 again, as for a callback posted by hand.
        ASSERT_TRUE(osiEventWait(self, &event));
        EXPECT_EQ(event.id, 0u);
        EXPECT_EQ(record.calls, 2);
        EXPECT_ELAPSED_ABOUT(start, 100);
        osiTimerDelete(timer);

        // Nothing arrives: false after the time-out.
        const int64_t idle_start = osiUpTime();
        EXPECT_FALSE(osiEventTryWait(self, &event, 200));
        EXPECT_ELAPSED_ABOUT(idle_start, 200);
        EXPECT_FALSE(osiEventTryWait(nullptr, &event, 0));
        EXPECT_FALSE(osiEventTryWait(self, nullptr, 0));
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiEvent, WaitedQuitReturnsOnceTheReceiverTookIt)
{
    auto r = sim::runFirmware([] {
        static volatile uint32_t last_id;
        last_id = 0;
        osiSemaphore_t *finished = osiSemaphoreCreate(1, 0);
        auto receiver = [&] {
            // For these 500 ms the quit event sits in the queue untouched. A sender that returned
            // as soon as the event was queued would be back after about 0 ms, which the
            // elapsed-time check would catch.
            osiThreadSleep(500); // busy elsewhere first
            osiEvent_t event;
            osiEventWait(osiThreadCurrent(), &event);
            last_id = event.id;
            osiSemaphoreRelease(finished);
        };
        osiThread_t *thread = spawn("rx", 16, &receiver, 4);
        ASSERT_NE(thread, nullptr);

        const int64_t start = osiUpTime();
        EXPECT_TRUE(osiSendQuitEvent(thread, true));
        EXPECT_ELAPSED_ABOUT(start, 500);
        EXPECT_EQ(pendingEvents(thread), 0u);
        osiSemaphoreAcquire(finished);
        EXPECT_EQ(last_id, (uint32_t)OSI_EVENT_ID_QUIT);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiEvent, SendToOwnFullQueueFailsAtOnce)
{
    sim::RunOptions options;
    // Gives the test thread itself an event queue of four, small enough for the loop below to
    // fill.
    options.eventCount = 4;
    auto r = sim::runFirmware(
        [] {
            osiThread_t *self = osiThreadCurrent();
            const osiEvent_t event = makeEvent(200);
            for (int n = 0; n < 4; n++)
                EXPECT_TRUE(osiEventSend(self, &event));
            // Only this thread reads its queue, so no amount of waiting inside the send could free
            // a slot. An unchanged tick count shows that the send did not block at all, unlike a
            // send to another thread's full queue.
            const TickType_t before = xTaskGetTickCount();
            EXPECT_FALSE(osiEventSend(self, &event));
            EXPECT_FALSE(osiEventTrySend(self, &event, 0));
            EXPECT_EQ(xTaskGetTickCount(), before);
            // Exactly the four accepted events come out, so the two refused sends left nothing
            // behind.
            EXPECT_EQ(drainOwnEvents(), 4);
        },
        options);
    EXPECT_TRUE(r.finished);
}

TEST(OsiEvent, SendToAnotherFullQueueWaitsOneSecond)
{
    auto r = sim::runFirmware([] {
        osiSemaphore_t *hold = osiSemaphoreCreate(1, 0);
        // This thread never reads its event queue. It stays blocked on `hold`, so the single slot
        // remains taken throughout both timed sends.
        auto receiver = [&] { osiSemaphoreAcquire(hold); };
        osiThread_t *thread = spawn("full", 16, &receiver, 1);
        ASSERT_NE(thread, nullptr);

        const osiEvent_t event = makeEvent(300);
        ASSERT_TRUE(osiEventSend(thread, &event));
        const int64_t start = osiUpTime();
        EXPECT_FALSE(osiEventSend(thread, &event));
        EXPECT_ELAPSED_ABOUT(start, 1000);

        // The try form waits only as long as asked.
        const int64_t try_start = osiUpTime();
        EXPECT_FALSE(osiEventTrySend(thread, &event, 100));
        EXPECT_ELAPSED_ABOUT(try_start, 100);
        osiSemaphoreRelease(hold);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiEvent, SendToAnotherFullQueueSucceedsWhenTheReceiverDrainsInTime)
{
    auto r = sim::runFirmware([] {
        static uint32_t ids[2];
        osiSemaphore_t *finished = osiSemaphoreCreate(1, 0);
        auto receiver = [&] {
            // After 300 ms the first wait frees the only slot, and the blocked send of event 302
            // goes through. That is well inside the one second a send to another thread will wait,
            // so it succeeds after about 300 ms.
            osiThreadSleep(300);
            osiEvent_t event;
            for (uint32_t &id : ids) {
                osiEventWait(osiThreadCurrent(), &event);
                id = event.id;
            }
            osiSemaphoreRelease(finished);
        };
        osiThread_t *thread = spawn("slow", 16, &receiver, 1);
        ASSERT_NE(thread, nullptr);

        const osiEvent_t first = makeEvent(301), second = makeEvent(302);
        ASSERT_TRUE(osiEventSend(thread, &first));
        const int64_t start = osiUpTime();
        EXPECT_TRUE(osiEventSend(thread, &second));
        EXPECT_ELAPSED_ABOUT(start, 300);
        osiSemaphoreAcquire(finished);
        EXPECT_EQ(ids[0], 301u);
        EXPECT_EQ(ids[1], 302u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiEvent, HandlesOutsideExternalRamAreRefused)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "handles are not range-checked in the sanitizer build";
#endif
    auto r = sim::runFirmware([] {
        const osiEvent_t event = makeEvent(400);
        // The third and fourth values probe the exact edges of external RAM: the last word below
        // its base, and the first address past its end. Every refusal must come from looking at
        // the handle's value alone, since nothing can be read at such addresses.
        const uintptr_t bad_handles[] = {0x10, 0x60000000u, CONFIG_RAM_PHY_ADDRESS - 4,
                                         CONFIG_RAM_PHY_ADDRESS + CONFIG_RAM_SIZE, 0xfffffff0u};
        for (uintptr_t handle : bad_handles)
            EXPECT_FALSE(osiEventSend(reinterpret_cast<osiThread_t *>(handle), &event)) << std::hex << handle;
        EXPECT_FALSE(osiEventSend(nullptr, &event));
        EXPECT_FALSE(osiEventSend(osiThreadCurrent(), nullptr));
        // The test thread itself lies in external RAM and gets it.
        EXPECT_TRUE(OSI_HANDLE_IN_RAM(osiThreadCurrent()));
        EXPECT_TRUE(osiEventSend(osiThreadCurrent(), &event));
        EXPECT_EQ(drainOwnEvents(), 1);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- message queues

namespace {
// Twelve bytes are copied per message. `text` holds at most seven characters and a terminator.
struct Message {
    uint32_t seq;
    char text[8];
};
} // namespace

TEST(OsiMessageQueue, CopiesMessagesInOrderAndHonoursTimeOuts)
{
    auto r = sim::runFirmware([] {
        EXPECT_EQ(osiMessageQueueCreate(0, sizeof(Message)), nullptr);
        EXPECT_EQ(osiMessageQueueCreate(3, 0), nullptr);

        osiMessageQueue_t *mq = osiMessageQueueCreate(3, sizeof(Message));
        ASSERT_NE(mq, nullptr);
        EXPECT_EQ(osiMessageQueueSpaceCount(mq), 3u);
        EXPECT_EQ(osiMessageQueuePendingCount(mq), 0u);

        // Each message goes out of scope right after its put, and the values are read back only
        // after all three are queued. They can match only if the queue holds copies.
        for (uint32_t n = 0; n < 3; n++) {
            Message msg = {n, "msg"};
            // Overwrites the terminator of "msg". The bytes after it are zero from the
            // initialisation, so the text is still a proper string, such as "msg1".
            msg.text[3] = static_cast<char>('0' + n);
            EXPECT_TRUE(osiMessageQueueTryPut(mq, &msg, 0));
        }
        EXPECT_EQ(osiMessageQueuePendingCount(mq), 3u);
        EXPECT_EQ(osiMessageQueueSpaceCount(mq), 0u);

        Message extra = {9, "x"};
        int64_t start = osiUpTime();
        EXPECT_FALSE(osiMessageQueueTryPut(mq, &extra, 0));
        // The virtual clock must not have moved, which means a zero time-out returns without
        // blocking. `start` therefore still serves as the starting point of the 100 ms wait that
        // follows.
        EXPECT_EQ(osiUpTime(), start);
        EXPECT_FALSE(osiMessageQueueTryPut(mq, &extra, 100));
        EXPECT_ELAPSED_ABOUT(start, 100);

        for (uint32_t n = 0; n < 3; n++) {
            Message msg = {};
            ASSERT_TRUE(osiMessageQueueTryGet(mq, &msg, 0));
            EXPECT_EQ(msg.seq, n);
            EXPECT_EQ(msg.text[3], static_cast<char>('0' + n));
        }
        Message none;
        start = osiUpTime();
        EXPECT_FALSE(osiMessageQueueTryGet(mq, &none, 60));
        EXPECT_ELAPSED_ABOUT(start, 60);

        // Reset drops what is queued.
        EXPECT_TRUE(osiMessageQueuePut(mq, &extra));
        EXPECT_TRUE(osiMessageQueuePut(mq, &extra));
        // Two of the three slots are taken at this point. After the reset the queue must be as
        // good as new, with 0 pending and 3 free.
        EXPECT_TRUE(osixQueueReset(mq));
        EXPECT_EQ(osiMessageQueuePendingCount(mq), 0u);
        EXPECT_EQ(osiMessageQueueSpaceCount(mq), 3u);

        // NULL queue or message.
        EXPECT_FALSE(osiMessageQueueTryPut(nullptr, &extra, 0));
        EXPECT_FALSE(osiMessageQueueTryPut(mq, nullptr, 0));
        EXPECT_FALSE(osiMessageQueueGet(nullptr, &none));
        EXPECT_FALSE(osiMessageQueueTryGet(mq, nullptr, 0));
        EXPECT_EQ(osiMessageQueuePendingCount(nullptr), 0u);
        EXPECT_EQ(osiMessageQueueSpaceCount(nullptr), 0u);
        EXPECT_FALSE(osixQueueReset(nullptr));
        osiMessageQueueDelete(nullptr);
        osiMessageQueueDelete(mq);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiMessageQueue, GetWaitsForAProducer)
{
    auto r = sim::runFirmware([] {
        osiMessageQueue_t *mq = osiMessageQueueCreate(2, sizeof(Message));
        ASSERT_NE(mq, nullptr);
        auto producer = [&] {
            osiThreadSleep(200);
            Message msg = {42, "late"};
            osiMessageQueuePut(mq, &msg);
        };
        ASSERT_NE(spawn("prod", 16, &producer), nullptr);
        const int64_t start = osiUpTime();
        Message msg = {};
        ASSERT_TRUE(osiMessageQueueGet(mq, &msg));
        EXPECT_EQ(msg.seq, 42u);
        EXPECT_STREQ(msg.text, "late");
        EXPECT_ELAPSED_ABOUT(start, 200);
        // The put wakes this thread, which outranks the producer, so the producer may still be
        // inside its put. The sleep lets it finish and exit before the queue is deleted.
        osiThreadSleep(20);
        osiMessageQueueDelete(mq);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- mutexes

TEST(OsiMutex, RecursiveLockNeedsOneUnlockPerLock)
{
    auto r = sim::runFirmware([] {
        osiMutex_t *mutex = osiMutexCreate();
        ASSERT_NE(mutex, nullptr);
        osiSemaphore_t *ask = osiSemaphoreCreate(1, 0);
        osiSemaphore_t *answered = osiSemaphoreCreate(1, 0);
        // Both flags are shared between the two threads and changed across kernel calls; volatile
        // makes each side read them from memory every time.
        volatile bool got = false;
        volatile bool stop = false;
        // A higher-priority prober: tries the lock without waiting each time it is asked.
        auto prober = [&] {
            for (;;) {
                osiSemaphoreAcquire(ask);
                if (stop)
                    return;
                // A second thread has to ask, because the owner's own try would always succeed on
                // a recursive mutex. A lock that is obtained is given back at once, so a probe
                // leaves the mutex as it found it.
                got = osiMutexTryLock(mutex, 0);
                if (got)
                    osiMutexUnlock(mutex);
                osiSemaphoreRelease(answered);
            }
        };
        ASSERT_NE(spawn("probe", 32, &prober), nullptr);
        // The prober has the higher priority, so the release already switches to it and the answer
        // is there when the release returns. The acquire collects that answer, leaving the
        // semaphore empty for the next probe.
        auto probe = [&] {
            osiSemaphoreRelease(ask);
            osiSemaphoreAcquire(answered);
            return static_cast<bool>(got);
        };

        EXPECT_TRUE(probe());
        osiMutexLock(mutex);
        EXPECT_TRUE(osiMutexTryLock(mutex, 0));
        osiMutexLock(mutex);
        // Lock, try-lock and lock have taken the mutex three times. The probe must fail at depths
        // 3, 2 and 1 alike and succeed only after the third unlock.
        for (int held = 3; held > 0; held--) {
            EXPECT_FALSE(probe()) << "depth " << held;
            osiMutexUnlock(mutex);
        }
        EXPECT_TRUE(probe());

        // `stop` has to be set before the release: the prober takes over inside that call and
        // tests the flag straight away. It has returned by the time the mutex is deleted below.
        stop = true;
        osiSemaphoreRelease(ask);
        osiMutexLock(nullptr);
        osiMutexUnlock(nullptr);
        EXPECT_FALSE(osiMutexTryLock(nullptr, 0));
        osiMutexDelete(nullptr);
        osiMutexDelete(mutex);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiMutex, ContendedLockWaitsForTheHolderWhichInheritsThePriority)
{
    auto r = sim::runFirmware([] {
        osiMutex_t *mutex = osiMutexCreate();
        osiSemaphore_t *locked = osiSemaphoreCreate(1, 0);
        volatile uint32_t holding_priority = 0, after_priority = 0;
        auto holder = [&] {
            osiMutexLock(mutex);
            osiSemaphoreRelease(locked);
            osiThreadSleep(200);
            // Read while the test thread is blocked on the mutex, so the holder must be running at
            // the waiter's priority of 24 rather than its own 8. Read after the unlock, the boost
            // would already be gone.
            holding_priority = osiThreadPriority(osiThreadCurrent());
            osiMutexUnlock(mutex);
            after_priority = osiThreadPriority(osiThreadCurrent());
        };
        ASSERT_NE(spawn("holder", 8, &holder), nullptr);
        osiSemaphoreAcquire(locked);

        const int64_t start = osiUpTime();
        EXPECT_FALSE(osiMutexTryLock(mutex, 100));
        EXPECT_ELAPSED_ABOUT(start, 100);
        // The try-lock has used up the first 100 ms of the holder's 200 ms sleep. This lock waits
        // for the rest, so the time from the same `start` comes to about 200 ms, not 300.
        osiMutexLock(mutex);
        EXPECT_ELAPSED_ABOUT(start, 200);
        EXPECT_EQ(holding_priority, kTestPriority);
        osiMutexUnlock(mutex);
        // The unlock drops the holder back to 8 while the test thread is ready at 24. The holder
        // gets to record `after_priority` only when the test thread sleeps here.
        osiThreadSleep(20);
        EXPECT_EQ(after_priority, 8u);
        osiMutexDelete(mutex);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- semaphores

TEST(OsiSemaphore, InitialAndMaximumCounts)
{
    auto r = sim::runFirmware([] {
        struct Case {
            // Columns are the maximum, the initial count and how many acquires succeed straight
            // after creation. 1/2 still yields a semaphore, an empty one, whereas 2/3 further down
            // is refused with a null result.
            uint32_t max_count, init_count;
            int initially_available;
        } const cases[] = {
            {1, 0, 0}, {1, 1, 1}, {1, 2, 0}, // a binary semaphore is given only by init 1
            {3, 0, 0}, {3, 2, 2}, {5, 5, 5},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.max_count << "/" << c.init_count);
            osiSemaphore_t *sem = osiSemaphoreCreate(c.max_count, c.init_count);
            ASSERT_NE(sem, nullptr);
            int taken = 0;
            // The cap ends the loop at 11 if acquires never stopped succeeding. All the expected
            // counts are lower, so that case fails the comparison instead of hanging.
            while (taken <= 10 && osiSemaphoreTryAcquire(sem, 0))
                taken++;
            EXPECT_EQ(taken, c.initially_available);
            // Releases beyond the maximum are lost.
            for (uint32_t n = 0; n < c.max_count + 2; n++)
                osiSemaphoreRelease(sem);
            taken = 0;
            while (taken <= 10 && osiSemaphoreTryAcquire(sem, 0))
                taken++;
            EXPECT_EQ(taken, static_cast<int>(c.max_count));
            osiSemaphoreDelete(sem);
        }
        EXPECT_EQ(osiSemaphoreCreate(0, 0), nullptr);
        EXPECT_EQ(osiSemaphoreCreate(2, 3), nullptr);
        EXPECT_FALSE(osiSemaphoreAcquire(nullptr));
        EXPECT_FALSE(osiSemaphoreTryAcquire(nullptr, 0));
        osiSemaphoreRelease(nullptr);
        osiSemaphoreDelete(nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiSemaphore, AcquireWaitsForARelease)
{
    auto r = sim::runFirmware([] {
        osiSemaphore_t *sem = osiSemaphoreCreate(4, 0);
        auto releaser = [&] {
            osiThreadSleep(300);
            osiSemaphoreRelease(sem);
        };
        ASSERT_NE(spawn("rel", 16, &releaser), nullptr);
        const int64_t start = osiUpTime();
        EXPECT_FALSE(osiSemaphoreTryAcquire(sem, 100));
        EXPECT_ELAPSED_ABOUT(start, 100);
        // Takes up where the timed-out attempt left off: 100 ms have gone by, and the release at
        // 300 ms ends this wait, counted from the same `start`.
        EXPECT_TRUE(osiSemaphoreAcquire(sem));
        EXPECT_ELAPSED_ABOUT(start, 300);
        // Lets the lower-priority releaser get out of its release call and exit before the
        // semaphore goes away.
        osiThreadSleep(20);
        osiSemaphoreDelete(sem);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- status

namespace {
// Finds an entry by thread handle, since names need not be unique. The result points into the
// caller's array, so it describes the thread only until that array is filled again; null means the
// thread is not listed.
const osiThreadStatus_t *findStatus(const osiThreadStatus_t *list, int count, osiThread_t *thread)
{
    for (int n = 0; n < count; n++)
        if (list[n].handler == thread)
            return &list[n];
    return nullptr;
}
} // namespace

TEST(OsiThreadStatus, ReportsEveryThreadWithStateAndStack)
{
    auto r = sim::runFirmware([] {
        osiSemaphore_t *never = osiSemaphoreCreate(1, 0);
        // Nobody releases `never`, and the 100 s time-out lies far beyond the test, so both
        // threads stay where they are put. They differ only in that one of them is suspended on
        // top of its wait.
        auto blocked = [&] { osiSemaphoreTryAcquire(never, 100000); };
        osiThread_t *waiting = spawn("st_wait", 12, &blocked);
        osiThread_t *suspended = spawn("st_susp", 12, &blocked);
        ASSERT_NE(waiting, nullptr);
        ASSERT_NE(suspended, nullptr);
        // Both helpers are below the test thread and have not run yet. Without this sleep they
        // would be reported as ready, not blocked.
        osiThreadSleep(20);
        osiThreadSuspend(suspended);

        static osiThreadStatus_t list[64];
        EXPECT_EQ(osiThreadGetAllStatus(nullptr, 5), -1);
        EXPECT_EQ(osiThreadGetAllStatus(list, 0), 0);
        const int count = osiThreadGetAllStatus(list, 64);
        EXPECT_EQ(count, static_cast<int>(uxTaskGetNumberOfTasks()));
        // An array that is too small gets a partial list and the number of entries written,
        // whereas FreeRTOS's own uxTaskGetSystemState returns 0 in that case. The list is then
        // filled again in full, because the lookups below use it.
        EXPECT_EQ(osiThreadGetAllStatus(list, 1), 1);
        ASSERT_EQ(osiThreadGetAllStatus(list, 64), count);

        const osiThreadStatus_t *self = findStatus(list, count, osiThreadCurrent());
        ASSERT_NE(self, nullptr);
        EXPECT_STREQ(self->name, "test");
        EXPECT_EQ(self->state, OSI_THREAD_STATE_RUNNING);
        EXPECT_EQ(self->curr_priority, kTestPriority);
        EXPECT_EQ(self->base_priority, kTestPriority);
        EXPECT_GE(self->stack_alloc_size, 16384);
        EXPECT_GT(self->stack_min_remained, 0u);
        EXPECT_LE(self->stack_min_remained, 16384u);

        const osiThreadStatus_t *wait_status = findStatus(list, count, waiting);
        ASSERT_NE(wait_status, nullptr);
        EXPECT_STREQ(wait_status->name, "st_wait");
        EXPECT_EQ(wait_status->state, OSI_THREAD_STATE_BLOCKED);
        EXPECT_EQ(wait_status->curr_priority, 12u);
        EXPECT_GE(wait_status->stack_alloc_size, static_cast<int32_t>(kHelperStack));

        const osiThreadStatus_t *susp_status = findStatus(list, count, suspended);
        ASSERT_NE(susp_status, nullptr);
        EXPECT_EQ(susp_status->state, OSI_THREAD_STATE_SUSPENDED);
        EXPECT_NE(wait_status->thread_number, susp_status->thread_number);

        // The idle task's static stack carries a heap-style header.
        const osiThreadStatus_t *idle =
            findStatus(list, count, reinterpret_cast<osiThread_t *>(xTaskGetIdleTaskHandle()));
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(idle->stack_alloc_size, 4087);
        EXPECT_EQ(idle->curr_priority, 0u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiThreadStatus, OpenApiTaskStatusCountsPendingEvents)
{
    auto r = sim::runFirmware([] {
        osiSemaphore_t *never = osiSemaphoreCreate(1, 0);
        auto blocked = [&] { osiSemaphoreTryAcquire(never, 100000); };
        // Host code runs on these stacks in the simulation: room to spare.
        constexpr uint32_t kStack = 32768;
        osiThread_t *thread = spawn("zv_task", 20, &blocked, 5, kStack);
        ASSERT_NE(thread, nullptr);
        const osiEvent_t event = makeEvent(500);
        osiThreadSleep(20); // it runs and blocks
        // The thread is stuck on the semaphore and never reads its queue, so all three events are
        // still pending when its status is taken.
        for (int n = 0; n < 3; n++)
            ASSERT_TRUE(osiEventSend(thread, &event));

        zv_task_status_t info = {};
        EXPECT_EQ(zorv_get_task_status(thread, nullptr), 0x81000001u);
        ASSERT_EQ(zorv_get_task_status(thread, &info), 0u);
        EXPECT_EQ(info.xHandle, static_cast<zv_task_t>(thread));
        EXPECT_STREQ(info.pcTaskName, "zv_task");
        EXPECT_EQ(info.eCurrentState, Blocked);
        EXPECT_EQ(info.uxCurrentPriority, 20u);
        EXPECT_EQ(info.eventPendingCnt, 3u);
        EXPECT_GT(info.usStackHighWaterMark, 0u);
        EXPECT_LE(info.usStackHighWaterMark, kStack);

        // A null task is accepted and means the calling thread, while a null result structure is
        // an error. The test thread has received no events here, so its pending count is 0.
        ASSERT_EQ(zorv_get_task_status(nullptr, &info), 0u); // the caller
        EXPECT_STREQ(info.pcTaskName, "test");
        EXPECT_EQ(info.eCurrentState, Running);
        EXPECT_EQ(info.eventPendingCnt, 0u);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- thread dump

namespace {
// A dump file in host memory.
struct FakeDumpFile {
    // Copied by fakeOpen so that the test can check the name the dump asked for.
    char path[64];
    uint8_t data[8192];
    // Bytes stored so far, and also the position at which the next write goes. Opening sets it
    // back to 0.
    uint32_t size;
    int opens;
    int closes;
    // Makes fakeOpen return null, the way a file system would refuse the file. The attempt still
    // counts in `opens`.
    bool fail_open;
};
// There is a single file, and its address serves as the handle. Each dump test clears it first, so
// counts and content belong to that test alone.
FakeDumpFile gDumpFile;

void *fakeOpen(const char *path)
{
    gDumpFile.opens++;
    if (gDumpFile.fail_open)
        return nullptr;
    snprintf(gDumpFile.path, sizeof(gDumpFile.path), "%s", path);
    gDumpFile.size = 0; // created and truncated
    return &gDumpFile;
}
// Appends as much as still fits and returns the number of bytes stored. With 8190 bytes in the
// file, a write of 10 stores 2 and returns 2, so the array is never overrun.
int fakeWrite(void *handle, const void *data, uint32_t size)
{
    auto *file = static_cast<FakeDumpFile *>(handle);
    const uint32_t room = sizeof(file->data) - file->size;
    const uint32_t n = size < room ? size : room;
    memcpy(file->data + file->size, data, n);
    file->size += n;
    return static_cast<int>(n);
}
void fakeClose(void *handle) { static_cast<FakeDumpFile *>(handle)->closes++; }
const osiDumpFileOps_t kFakeDumpOps = {fakeOpen, fakeWrite, fakeClose};

char gTraceSeen[256];
void captureDumpTrace(unsigned tag, const char *text)
{
    (void)tag;
    // Other traces pass by unrecorded. Of those that mention the dump file, the last one seen is
    // kept.
    if (strstr(text, "dump file") != nullptr)
        snprintf(gTraceSeen, sizeof(gTraceSeen), "%s", text);
}
} // namespace

TEST(OsiThreadDump, WritesCountHeaderAndOneLinePerTask)
{
    gDumpFile = {};
    // Statics, because the firmware lambda captures nothing and the host part of the test reads
    // these after the run has ended.
    static int task_lines, test_lines, tasks_now;
    static uint16_t count_after;
    auto r = sim::runFirmware([] {
        zv_rtos_kernel_hooks_install(); // as the open API's start does
        osiSetDumpFileOps(&kFakeDumpOps);
        zv_dump_config = {true, false, false, 1000};
        // The dump raises the count by one to 0x0106, which must appear in the file as the bytes
        // 06 01. With a count below 256 the upper byte would be 0, and an error in it could go
        // unnoticed.
        zv_current_dump_cnt = 0x0105; // both bytes of the count matter
        // Taken right before the dump, with no thread created or ended in between, so the number
        // of task lines can be compared with it exactly.
        tasks_now = static_cast<int>(uxTaskGetNumberOfTasks());
        osiShowThreadState();
        count_after = zv_current_dump_cnt;

        // Parse the lines here, where the kernel state they describe still exists.
        const char *text = reinterpret_cast<const char *>(gDumpFile.data + 2);
        // The text starts after the two count bytes and ends at `size`; nothing terminates it.
        // That is why the line search uses memchr with the remaining length rather than a string
        // function.
        const char *end = reinterpret_cast<const char *>(gDumpFile.data + gDumpFile.size);
        task_lines = test_lines = 0;
        while (text < end) {
            const char *eol = static_cast<const char *>(memchr(text, '\n', end - text));
            ASSERT_NE(eol, nullptr);
            ASSERT_EQ(eol[-1], '\r');
            // Leaves out the carriage return as well as the newline, so the 97-character limit
            // below applies to the visible text only.
            std::string line(text, eol - 1);
            long number, curr, base;
            unsigned long stack;
            int state, alloc, unused;
            char name[32];
            // All eight conversions must succeed for a line to count as a task line. The name is
            // read up to the closing parenthesis and at most 31 characters, which with the
            // terminator fills `name`.
            if (sscanf(line.c_str(), "TASK %ld (%31[^)]) state/%d prio/%ld/%ld stack/0x%lx/%d/%d", &number, name,
                       &state, &curr, &base, &stack, &alloc, &unused) == 8) {
                task_lines++;
                EXPECT_LE(line.size(), 97u);
                if (strcmp(name, "test") == 0) {
                    test_lines++;
                    EXPECT_EQ(state, 0);
                    EXPECT_EQ(curr, 24);
                    EXPECT_EQ(base, 24);
                    EXPECT_GE(alloc, 16384);
                    EXPECT_GT(unused, 0);
                }
            } else {
                // Only the first line after the count may have another form, as the header. Any
                // later line that does not parse as a task is reported with its text.
                EXPECT_EQ(text, reinterpret_cast<const char *>(gDumpFile.data + 2)) << "unexpected line " << line;
            }
            text = eol + 1;
        }
        osiSetDumpFileOps(nullptr);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_STREQ(gDumpFile.path, "/user/dump_file.txt");
    EXPECT_EQ(gDumpFile.opens, 1);
    EXPECT_EQ(gDumpFile.closes, 1);
    EXPECT_EQ(count_after, 0x0106);
    ASSERT_GE(gDumpFile.size, 2u);
    EXPECT_EQ(gDumpFile.data[0], 0x06); // little-endian count
    EXPECT_EQ(gDumpFile.data[1], 0x01);
    EXPECT_EQ(task_lines, tasks_now);
    EXPECT_EQ(test_lines, 1);
}

TEST(OsiThreadDump, SettingsDecideWhetherTheFileIsWritten)
{
    struct Case {
        // The limit is compared with the count before the dump. With a maximum of 100, a count of
        // 99 still writes and ends at 100; starting at 100 opens nothing and leaves the count
        // alone. A maximum of 0 switches the limit off, so 5000 is written too.
        bool save;
        uint16_t max_count;
        uint16_t count;
        bool written;
    } const cases[] = {
        {false, 100, 0, false}, // saving is off
        {true, 100, 99, true},
        {true, 100, 100, false}, // the maximum is reached
        {true, 0, 5000, true},   // no maximum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.save << " " << c.max_count << " " << c.count);
        gDumpFile = {};
        static uint16_t count_after;
        auto r = sim::runFirmware([&c] {
            zv_rtos_kernel_hooks_install();
            osiSetDumpFileOps(&kFakeDumpOps);
            zv_dump_config = {c.save, false, false, c.max_count};
            zv_current_dump_cnt = c.count;
            osiShowThreadState();
            count_after = zv_current_dump_cnt;
        });
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(gDumpFile.opens, c.written ? 1 : 0);
        EXPECT_EQ(count_after, c.written ? c.count + 1 : c.count);
    }
}

TEST(OsiThreadDump, FailedOpenIsTracedAndLeavesTheCount)
{
    for (bool with_ops : {false, true}) {
        SCOPED_TRACE(with_ops);
        gDumpFile = {};
        gDumpFile.fail_open = true;
        // Cleared on each pass, so a trace from the pass before cannot satisfy the check below.
        gTraceSeen[0] = '\0';
        static uint16_t count_after;
        auto r = sim::runFirmware([with_ops] {
            osiTraceSetSink(captureDumpTrace);
            zv_rtos_kernel_hooks_install();
            // Two ways for the open to fail: no file operations at all, and operations whose open
            // returns null. Both must give the same trace and leave the count at 7.
            osiSetDumpFileOps(with_ops ? &kFakeDumpOps : nullptr);
            zv_dump_config = {true, false, false, 100};
            zv_current_dump_cnt = 7;
            osiShowThreadState();
            count_after = zv_current_dump_cnt;
            osiTraceSetSink(nullptr);
        });
        EXPECT_TRUE(r.finished);
        EXPECT_NE(strstr(gTraceSeen, "dump file open failed"), nullptr) << gTraceSeen;
        EXPECT_EQ(count_after, 7);
        // A handle that was never obtained must not be closed.
        EXPECT_EQ(gDumpFile.closes, 0);
    }
}

TEST(OsiThreadDump, NoSettingsNoFile)
{
    gDumpFile = {};
    auto r = sim::runFirmware([] {
        // Without settings the dump has no permission to save, so even working file operations
        // must not be called. Unlike the other dump tests, this one does not install the kernel
        // hooks.
        osiSetDumpSettings(nullptr);
        osiSetDumpFileOps(&kFakeDumpOps);
        osiShowThreadState();
        osiSetDumpFileOps(nullptr);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(gDumpFile.opens, 0);
}

// ---------------------------------------------------------------- kernel hooks

namespace {
// Plain file-scope variables, since the hooks receive nothing but the task. They are only counted
// and stored here, because the hooks run in the middle of a thread switch.
int gSwitchesIn, gSwitchesOut;
void *gLastSwitchedIn;
void countSwitchIn(void *task)
{
    gSwitchesIn++;
    gLastSwitchedIn = task;
}
void countSwitchOut(void *) { gSwitchesOut++; }
} // namespace

TEST(OsiKernelHooks, SwitchHooksRunAtEverySwitchOnceSet)
{
    static int in_while_set, out_while_set, in_after_clear;
    static void *last_in;
    auto r = sim::runFirmware([] {
        gSwitchesIn = gSwitchesOut = 0;
        osiProfileSetThreadSwitchHooks(countSwitchIn, countSwitchOut);
        osiThreadSleep(100); // switched out to the idle task and back in
        // Copied before the hooks are removed. The second sleep switches threads as well, so a
        // final count equal to this copy shows that the cleared hooks are no longer called.
        in_while_set = gSwitchesIn;
        out_while_set = gSwitchesOut;
        last_in = gLastSwitchedIn;
        osiProfileSetThreadSwitchHooks(nullptr, nullptr);
        osiThreadSleep(100);
        in_after_clear = gSwitchesIn;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_GE(in_while_set, 2); // the idle task, then this one
    EXPECT_GE(out_while_set, 2);
    EXPECT_NE(last_in, nullptr);
    EXPECT_EQ(in_after_clear, in_while_set);
}

TEST(OsiKernelHooks, IdleTimeIsCountedWhileTheMeasurementRuns)
{
    auto r = sim::runFirmware([] {
        zv_rtos_kernel_hooks_install(); // as the open API's start does
        // The idle hook runs only when the idle task does, so the test thread has to block once
        // before the idle reference can be expected to be set.
        osiThreadSleep(100);
        // The kernel's idle hook has told the open API which task is idle.
        EXPECT_EQ(zv_idle_task_ref, static_cast<zv_task_t>(xTaskGetIdleTaskHandle()));
        zv_idle_task_ref = xTaskGetIdleTaskHandle();

        // No measuring timer: nothing is counted.
        zv_cpu_using_info = {};
        osiThreadSleep(200);
        EXPECT_EQ(zv_cpu_using_info.total_idle_tick, 0u);

        static uint8_t dummy_timer;
        // A non-null pointer is all it takes to turn the counting on. The byte behind it is no
        // real timer, so the pointer must not be used as one and goes back to null right after the
        // sleep.
        zv_cpu_using_timer = reinterpret_cast<osiTimer_t *>(&dummy_timer);
        osiThreadSleep(1000); // every thread sleeps: the idle task has the whole second
        zv_cpu_using_timer = nullptr;
        // One second at 20 ms per tick is 50 ticks. The range 48 to 51 leaves room for the partly
        // used ticks at the start and end of the measurement.
        EXPECT_GE(zv_cpu_using_info.total_idle_tick, 48u);
        EXPECT_LE(zv_cpu_using_info.total_idle_tick, 51u);
        EXPECT_GE(zv_cpu_using_info.idle_out_tick, zv_cpu_using_info.idle_in_tick);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiKernelHooks, IdleHookRemembersTheFirstCaller)
{
    auto r = sim::runFirmware([] {
        zv_idle_task_ref = nullptr;
        // Called from the test thread, which the hook therefore takes for the idle task. The
        // second call, with the reference already set, must leave it alone.
        zv_idle_task_hook();
        EXPECT_EQ(zv_idle_task_ref, static_cast<zv_task_t>(osiThreadCurrent()));
        static int dummy;
        zv_idle_task_ref = &dummy;
        zv_idle_task_hook();
        EXPECT_EQ(zv_idle_task_ref, static_cast<zv_task_t>(&dummy));
        zv_idle_task_ref = nullptr;
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiKernelHooks, StaticTaskMemoryHasTheFakeBlockHeader)
{
    auto r = sim::runFirmware([] {
        StaticTask_t *record[2];
        StackType_t *stack[2];
        uint32_t words[2];
        vApplicationGetIdleTaskMemory(&record[0], &stack[0], &words[0]);
        vApplicationGetTimerTaskMemory(&record[1], &stack[1], &words[1]);
        for (int n = 0; n < 2; n++) {
            // The two header words lie directly below the stack, at [-2] and [-1], and together
            // with the 1022 usable words make 1024. osiMemAllocSize must give an answer for this
            // static memory as it does for a heap block; 4087 is also what the status test expects
            // for the idle task.
            EXPECT_EQ(words[n], 1022u);
            EXPECT_EQ(stack[n][-2], 0u);
            EXPECT_EQ(stack[n][-1], 512u);
            EXPECT_EQ(osiMemAllocSize(stack[n]), 4087);
        }
        // The idle and timer tasks exist side by side, so sharing a control block or a stack would
        // let one overwrite the other.
        EXPECT_NE(record[0], record[1]);
        EXPECT_NE(stack[0], stack[1]);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiKernelHooks, StackOverflowHookPanics)
{
    auto r = sim::runFirmware([] {
        // The hook takes a non-const `char *`, so the name is a writable array rather than a
        // string literal.
        static char name[] = "victim";
        vApplicationStackOverflowHook(nullptr, name);
    });
    EXPECT_TRUE(r.panicked);
    // The panic ends the run inside the hook, so the lambda never gets to its end.
    EXPECT_FALSE(r.finished);
}

TEST(OsiKernelHooks, TickEntryStepsOverSleptTicksAndPanicsWhenTimeRunsBack)
{
    auto r = sim::runFirmware([] {
        // Driving the tick entry by hand, with the real tick source quiet
        // because time does not move while this thread runs.
        const uint32_t critical = osiEnterCritical();
        const TickType_t start = xTaskGetTickCount();
        osiTickHandler(start);          // the same value again: nothing
        EXPECT_EQ(xTaskGetTickCount(), start);
        osiTickHandler(start + 5);      // four slept ticks stepped over, one counted
        EXPECT_EQ(xTaskGetTickCount(), start + 5);
        osiTickHandler(start + 6);
        EXPECT_EQ(xTaskGetTickCount(), start + 6);
        osiTickHandler(start + 2);      // runs backwards: stops the system
        osiExitCritical(critical);
    });
    EXPECT_TRUE(r.panicked);
}

// ---------------------------------------------------------------- kernel properties

TEST(OsiKernelProperty, TwoFirmwareThreadsNeverRunAtOnce)
{
    auto r = sim::runFirmware([] {
        // Holds the number of the worker inside its claimed stretch, 1 to 3, or 0 when nobody is.
        static volatile int owner;
        static volatile int overlaps;
        owner = 0;
        overlaps = 0;
        osiSemaphore_t *finished = osiSemaphoreCreate(3, 0);
        // Each worker releases this 75 times and tries to take it 75 times. Releases beyond the
        // maximum of 100 are simply lost, which does no harm, as the calls serve only as chances
        // to switch threads.
        osiSemaphore_t *ping = osiSemaphoreCreate(100, 0);
        osiMutex_t *mutex = osiMutexCreate();

        // Each round claims `owner`, spins checking nobody else wrote it, and
        // ends with a kernel call that may switch thread.
        auto worker = [&](int me) {
            for (int round = 0; round < 300; round++) {
                // From here until `owner` returns to 0 there is no kernel call. Seeing another
                // number during the 2000 checks means that a second thread executed within this
                // stretch.
                owner = me;
                for (int spin = 0; spin < 2000; spin++) {
                    if (owner != me)
                        overlaps = overlaps + 1;
                }
                owner = 0;
                switch (round % 4) {
                case 0:
                    osiThreadYield();
                    break;
                case 1:
                    osiSemaphoreRelease(ping);
                    break;
                case 2:
                    osiSemaphoreTryAcquire(ping, 0);
                    break;
                default:
                    osiMutexLock(mutex);
                    osiMutexUnlock(mutex);
                    break;
                }
                // Rounds 49, 99, and so on up to 299 end with a real sleep, so the worker at
                // priority 16 also gets mixed in with the two at the test thread's priority.
                if (round % 50 == 49)
                    osiThreadSleep(20);
            }
            osiSemaphoreRelease(finished);
        };
        auto first = [&] { worker(1); };
        auto second = [&] { worker(2); };
        auto third = [&] { worker(3); };
        ASSERT_NE(spawn("px1", kTestPriority, &first), nullptr);
        ASSERT_NE(spawn("px2", kTestPriority, &second), nullptr);
        ASSERT_NE(spawn("px3", 16, &third), nullptr);
        // One release comes from each worker. The workers use this lambda's locals by reference,
        // so it must not return before all three are done; the 60 s limit turns a stuck worker
        // into a failure.
        for (int n = 0; n < 3; n++)
            EXPECT_TRUE(osiSemaphoreTryAcquire(finished, 60000));
        EXPECT_EQ(overlaps, 0);
    });
    EXPECT_TRUE(r.finished);
}

namespace {
struct IrqContext {
    osiSemaphore_t *sem;
    osiThread_t *receiver;
    // The flags are written in the interrupt handler and read by the test thread, hence volatile.
    // The handler only records what it saw, and the test does the checking afterwards.
    volatile bool in_isr;
    volatile bool current_ex_null;
    volatile bool sent;
};
void testIrqHandler(void *ctx)
{
    auto *irq = static_cast<IrqContext *>(ctx);
    irq->in_isr = osiIsInIsr();
    // In a thread this call gives the same result as osiThreadCurrent, as the sleep test shows.
    // Inside an interrupt there is no current thread to name, and it must return null.
    irq->current_ex_null = osiThreadCurrent_Ex() == nullptr;
    const osiEvent_t event = {600, 1, 2, 3};
    irq->sent = osiEventSend(irq->receiver, &event);
    osiSemaphoreRelease(irq->sem);
}
} // namespace

TEST(OsiKernelProperty, ThreadMadeReadyByAnInterruptRunsAtTheNextPreemptionPoint)
{
    auto r = sim::runFirmware([] {
        static IrqContext irq;
        irq = {};
        irq.sem = osiSemaphoreCreate(1, 0);
        irq.receiver = osiThreadCurrent();
        volatile bool woken = false;
        auto high = [&] {
            osiSemaphoreAcquire(irq.sem);
            woken = true;
        };
        // At priority 40 the thread runs at once and is already blocked on the semaphore when the
        // interrupt is raised. The release in the handler can therefore make it ready.
        ASSERT_NE(spawn("irq_hi", 40, &high), nullptr);

        const uint32_t line = HAL_SYSIRQ_SIM_TEST_A;
        ASSERT_TRUE(osiIrqSetHandler(line, testIrqHandler, &irq));
        ASSERT_TRUE(osiIrqEnable(line));
        hal::gicd().ispendr[line / 32].write(1u << (line % 32));
        (void)osiThreadPriority(osiThreadCurrent()); // a preemption point at the latest
        EXPECT_TRUE(irq.in_isr);
        EXPECT_TRUE(irq.current_ex_null);
        EXPECT_TRUE(woken);

        ASSERT_TRUE(irq.sent);
        osiEvent_t event;
        // A zero time-out is enough, because the handler has already queued the event while the
        // test thread was interrupted.
        ASSERT_TRUE(osiEventTryWait(osiThreadCurrent(), &event, 0));
        EXPECT_EQ(event.id, 600u);
        osiIrqDisable(line);
    });
    EXPECT_TRUE(r.finished);
}

// Work queues and notifications on the simulated one-core kernel.

#include <gtest/gtest.h>

#include <string.h>

#include "FreeRTOS.h"
#include "hal_chip.h"
#include "hal_gic.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_thread.h"
#include "osi_work.h"
#include "sim_harness.h"
#include "task.h"

namespace {

// Below the test thread (24): its queue runs only when the test blocks, so
// the test can arrange works before any of them runs.
constexpr uint32_t kLowPriority = OSI_PRIORITY_LOW;
constexpr uint32_t kWorkStack = 4096;

// What the works did, in order: run appends the work's letter, complete the
// letter in lower case.
char gLog[64];
// Both the length of the log and the index of the next free character.
int gLogLength;

// The log is global and outlasts a simulated run, so a test that compares it clears it first.
// Zeroing the whole array also supplies the terminator that the string comparisons rely on.
void resetLog()
{
    memset(gLog, 0, sizeof(gLog));
    gLogLength = 0;
}

// The last byte is never written: 63 letters fit in the 64 bytes, further ones are dropped, and
// the log stays a terminated string.
void logChar(char c)
{
    if (gLogLength < static_cast<int>(sizeof(gLog)) - 1)
        gLog[gLogLength++] = c;
}

// The context of a tagged work. The work refers to it by pointer, so a Tag must live until its
// work has run or has been taken off its queue.
struct Tag {
    char letter;
    osiThread_t *ran_on = nullptr;
    int runs = 0;
};

// Reads the current thread at run time, which lets a test check which queue's thread executed the
// work.
void runTagged(void *ctx)
{
    auto *tag = static_cast<Tag *>(ctx);
    tag->runs++;
    tag->ran_on = osiThreadCurrent();
    logChar(tag->letter);
}

// Needs an upper-case letter: 'C' lies 2 above 'A' and becomes 'a' + 2, which is 'c'.
void completeTagged(void *ctx) { logChar(static_cast<char>(static_cast<Tag *>(ctx)->letter - 'A' + 'a')); }

// The caller deletes the queue and then sleeps, because the queue's thread runs below the test
// thread and gets no time otherwise.
osiWorkQueue_t *createLowQueue(const char *name = "wq_test")
{
    return osiWorkQueueCreate(name, 1, kLowPriority, kWorkStack);
}

// Lets every lower-priority thread run until it blocks.
void letOthersRun() { osiThreadSleep(40); }

// In the sanitizer build the C library's allocator serves the heap, so the
// heap's own figures do not move.
#ifdef SIM_SANITIZE
constexpr bool kHeapIsMeasured = false;
#else
// Needed only around checks that expect the figure to drop. Checks that it is back at an earlier
// reading also hold when it does not move.
constexpr bool kHeapIsMeasured = true;
#endif

// Useful only as a difference between two readings taken in the same run.
uint32_t heapAvailable()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(nullptr, &stat);
    return stat.avail_size;
}

} // namespace

// ---------------------------------------------------------------- works

TEST(OsiWork, RunsQueuedWorksInOrderWithTheirCompletion)
{
    // A failing ASSERT inside the lambda returns from the lambda only, not from the surrounding
    // test body.
    auto r = sim::runFirmware([] {
        resetLog();
        osiWorkQueue_t *wq = createLowQueue();
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(osiThreadEventQueue(wq->thread), nullptr); // work-queue threads have no event queue

        Tag a{'A'}, b{'B'}, c{'C'};
        // B gets no completion function, which is why the expected log has no lower-case b.
        osiWork_t *works[] = {osiWorkCreate(runTagged, completeTagged, &a), osiWorkCreate(runTagged, nullptr, &b),
                              osiWorkCreate(runTagged, completeTagged, &c)};
        for (osiWork_t *work : works) {
            ASSERT_NE(work, nullptr);
            EXPECT_TRUE(osiWorkEnqueue(work, wq));
            EXPECT_EQ(work->wq, wq);
        }
        EXPECT_STREQ(gLog, ""); // nothing runs before the test blocks
        letOthersRun();
        // Each completion directly follows its own run: A runs and completes before B starts.
        EXPECT_STREQ(gLog, "AaBCc");
        EXPECT_EQ(a.ran_on, wq->thread);
        // A work that has run belongs to no queue any more, so it can be deleted without
        // cancelling it first.
        for (osiWork_t *work : works)
            EXPECT_EQ(work->wq, nullptr);

        EXPECT_EQ(osiWorkFunction(works[0]), runTagged);
        EXPECT_EQ(osiWorkContext(works[1]), &b);
        EXPECT_EQ(osiWorkFunction(nullptr), nullptr);
        EXPECT_EQ(osiWorkContext(nullptr), nullptr);
        for (osiWork_t *work : works)
            osiWorkDelete(work);
        osiWorkQueueDelete(wq);
        letOthersRun();
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiWork, NullArgumentsAreRefused)
{
    auto r = sim::runFirmware([] {
        Tag a{'A'};
        // The run function is required, while the completion function may be null, as the next
        // creation shows.
        EXPECT_EQ(osiWorkCreate(nullptr, completeTagged, &a), nullptr);
        osiWork_t *work = osiWorkCreate(runTagged, nullptr, &a);
        ASSERT_NE(work, nullptr);
        osiWorkQueue_t *wq = createLowQueue();
        ASSERT_NE(wq, nullptr);
        EXPECT_FALSE(osiWorkEnqueue(nullptr, wq));
        EXPECT_FALSE(osiWorkEnqueue(work, nullptr));
        EXPECT_FALSE(osiWorkEnqueueLast(nullptr, wq));
        EXPECT_FALSE(osiWorkEnqueueLast(work, nullptr));
        osiWorkCancel(nullptr);
        osiWorkDelete(nullptr);
        osiWorkQueueDelete(nullptr);
        // Gives the queue's thread the chance to run anything a refused call might still have
        // queued, so that the zero run count below means something.
        letOthersRun();
        EXPECT_EQ(a.runs, 0);
        osiWorkDelete(work);
        osiWorkQueueDelete(wq);
        letOthersRun();
    });
    EXPECT_TRUE(r.finished);
}

// A work holds at most one place in a queue, so both ways of queueing A again still give one run.
// With A and B pending, a plain enqueue succeeds and leaves A in front, giving "AB", while the
// other variant moves A behind B, giving "BA".
TEST(OsiWork, EnqueueKeepsAQueuedWorkInPlaceAndEnqueueLastMovesIt)
{
    struct Case {
        bool last;        // re-enqueue A with osiWorkEnqueueLast
        const char *log;  // after enqueueing A, B, then A again
    } const cases[] = {{false, "AB"}, {true, "BA"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        auto r = sim::runFirmware([&c] {
            resetLog();
            osiWorkQueue_t *wq = createLowQueue();
            Tag a{'A'}, b{'B'};
            osiWork_t *work_a = osiWorkCreate(runTagged, nullptr, &a);
            osiWork_t *work_b = osiWorkCreate(runTagged, nullptr, &b);
            EXPECT_TRUE(osiWorkEnqueue(work_a, wq));
            EXPECT_TRUE(osiWorkEnqueue(work_b, wq));
            EXPECT_TRUE(c.last ? osiWorkEnqueueLast(work_a, wq) : osiWorkEnqueue(work_a, wq));
            letOthersRun();
            EXPECT_STREQ(gLog, c.log);
            EXPECT_EQ(a.runs, 1);
            EXPECT_EQ(b.runs, 1);
            osiWorkDelete(work_a);
            osiWorkDelete(work_b);
            osiWorkQueueDelete(wq);
            letOthersRun();
        });
        EXPECT_TRUE(r.finished);
    }
}

TEST(OsiWork, EnqueueOnASecondQueueMovesTheWork)
{
    auto r = sim::runFirmware([] {
        resetLog();
        osiWorkQueue_t *first = createLowQueue("wq_one");
        osiWorkQueue_t *second = createLowQueue("wq_two");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        Tag a{'A'}, b{'B'};
        osiWork_t *work_a = osiWorkCreate(runTagged, nullptr, &a);
        osiWork_t *work_b = osiWorkCreate(runTagged, nullptr, &b);
        // The test does not block between these calls, so A is still pending on the first queue
        // when it is queued on the second.
        EXPECT_TRUE(osiWorkEnqueue(work_a, first));
        EXPECT_TRUE(osiWorkEnqueue(work_b, first));
        EXPECT_TRUE(osiWorkEnqueue(work_a, second));
        EXPECT_EQ(work_a->wq, second);
        EXPECT_EQ(first->work_list.first, work_b); // A left the first queue
        // The list's last field holds the address of the final next pointer, not of a work. With B
        // alone in the list it must point into B; if it still referred to A, the following append
        // would link its work onto the wrong list.
        EXPECT_EQ(first->work_list.last, &work_b->next);
        letOthersRun();
        EXPECT_EQ(a.runs, 1);
        EXPECT_EQ(a.ran_on, second->thread);
        EXPECT_EQ(b.ran_on, first->thread);
        osiWorkDelete(work_a);
        osiWorkDelete(work_b);
        osiWorkQueueDelete(first);
        osiWorkQueueDelete(second);
        letOthersRun();
    });
    EXPECT_TRUE(r.finished);
}

namespace {
// A handshake that holds a work in the middle of its run: the work releases started on entry and
// then waits for go, so the test can act while the work is running.
struct BlockingWork {
    osiSemaphore_t *started;
    osiSemaphore_t *go;
    int runs = 0;
    int completions = 0;
};
// The count goes up before started is released, because the release can wake the higher-priority
// test thread at once.
void runBlocking(void *ctx)
{
    auto *work = static_cast<BlockingWork *>(ctx);
    work->runs++;
    osiSemaphoreRelease(work->started);
    osiSemaphoreAcquire(work->go);
}
void completeBlocking(void *ctx) { static_cast<BlockingWork *>(ctx)->completions++; }
} // namespace

TEST(OsiWork, CancelStopsAQueuedWorkButNotARunningOne)
{
    auto r = sim::runFirmware([] {
        resetLog();
        osiWorkQueue_t *wq = createLowQueue();
        // Both semaphores start empty, so an acquire on either one blocks until the other side
        // releases it.
        BlockingWork blocking{osiSemaphoreCreate(1, 0), osiSemaphoreCreate(1, 0)};
        Tag a{'A'}, b{'B'};
        osiWork_t *running = osiWorkCreate(runBlocking, completeBlocking, &blocking);
        osiWork_t *work_a = osiWorkCreate(runTagged, nullptr, &a);
        osiWork_t *work_b = osiWorkCreate(runTagged, nullptr, &b);
        EXPECT_TRUE(osiWorkEnqueue(running, wq));
        EXPECT_TRUE(osiWorkEnqueue(work_a, wq));
        EXPECT_TRUE(osiWorkEnqueue(work_b, wq));

        // A lies between the blocking work and B. Taking it out must keep the list joined, which B
        // running later confirms.
        osiWorkCancel(work_a);
        EXPECT_EQ(work_a->wq, nullptr);
        osiWorkCancel(work_a); // not queued: nothing to do

        // Blocking here is what lets the queue's thread start the first work. The limited wait
        // turns a work that never starts into a failed assertion instead of a hang.
        ASSERT_TRUE(osiSemaphoreTryAcquire(blocking.started, 1000));
        EXPECT_EQ(running->wq, nullptr); // off the list while it runs
        // The running work is on no list, so there is nothing to remove: the run goes on to its
        // end and the completion is still called.
        osiWorkCancel(running);
        // Without this release the queue's thread would stay inside the blocking work and never
        // reach B.
        osiSemaphoreRelease(blocking.go);
        letOthersRun();
        EXPECT_EQ(blocking.runs, 1);
        EXPECT_EQ(blocking.completions, 1);
        EXPECT_EQ(a.runs, 0);
        EXPECT_STREQ(gLog, "B");

        osiWorkDelete(running);
        osiWorkDelete(work_a);
        osiWorkDelete(work_b);
        osiWorkQueueDelete(wq);
        letOthersRun();
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiWork, DeletingAQueueDropsPendingWorksAndFreesEverything)
{
    auto r = sim::runFirmware([] {
        resetLog();
        // Lets lower-priority threads and the idle task settle first, so that memory they release
        // late does not shift the reading taken next.
        letOthersRun();
        const uint32_t heap_before = heapAvailable();

        osiWorkQueue_t *wq = createLowQueue();
        ASSERT_NE(wq, nullptr);
        Tag tags[3] = {{'A'}, {'B'}, {'C'}};
        osiWork_t *works[3];
        for (int n = 0; n < 3; n++) {
            works[n] = osiWorkCreate(runTagged, completeTagged, &tags[n]);
            EXPECT_TRUE(osiWorkEnqueue(works[n], wq));
        }
        // The test has not blocked since queueing the works, so all three are still pending when
        // the queue goes.
        osiWorkQueueDelete(wq);
        letOthersRun();
        EXPECT_STREQ(gLog, "");
        for (osiWork_t *work : works) {
            // Deleting the queue unlinks its works but does not free them; they stay with the
            // test, which deletes each one itself.
            EXPECT_EQ(work->wq, nullptr);
            osiWorkDelete(work);
        }
        letOthersRun(); // the idle task frees the queue thread's stack
        EXPECT_EQ(heapAvailable(), heap_before);
    });
    EXPECT_TRUE(r.finished);
}

namespace {
// Carries the queue pointer separately because a work's own wq field is already null while the
// work runs.
struct SelfDeleting {
    Tag tag;
    osiWorkQueue_t *wq;
};
// Deletes the queue from the thread that serves it. The current work must still return and have
// its completion called, so the thread cannot end inside this call.
void runAndDeleteOwnQueue(void *ctx)
{
    auto *self = static_cast<SelfDeleting *>(ctx);
    runTagged(&self->tag);
    osiWorkQueueDelete(self->wq);
}
void completeSelfDeleting(void *ctx) { completeTagged(&static_cast<SelfDeleting *>(ctx)->tag); }
} // namespace

TEST(OsiWork, QueueDeletedFromItsOwnWorkFinishesThatWorkOnly)
{
    auto r = sim::runFirmware([] {
        resetLog();
        osiWorkQueue_t *wq = createLowQueue();
        // Lives on the test's stack and is used by both callbacks, so the sleep below has to come
        // before the lambda returns.
        SelfDeleting first{{'A'}, wq};
        Tag b{'B'};
        osiWork_t *work_a = osiWorkCreate(runAndDeleteOwnQueue, completeSelfDeleting, &first);
        osiWork_t *work_b = osiWorkCreate(runTagged, nullptr, &b);
        EXPECT_TRUE(osiWorkEnqueue(work_a, wq));
        EXPECT_TRUE(osiWorkEnqueue(work_b, wq));
        letOthersRun();
        EXPECT_STREQ(gLog, "Aa");
        // B was pending when A deleted the queue, so it was unlinked without running. Both works
        // still need deleting, but the queue must not be deleted a second time.
        EXPECT_EQ(work_b->wq, nullptr);
        osiWorkDelete(work_a);
        osiWorkDelete(work_b);
    });
    EXPECT_TRUE(r.finished);
}

namespace {
// The work pointer is filled in after construction, because creating the work already needs the
// address of this context. The times field is the total number of runs, the first included.
struct Repeating {
    Tag tag;
    osiWork_t *work;
    osiWorkQueue_t *wq;
    int times;
};
// The run count goes up before the comparison. With times at 3 the work queues itself after runs 1
// and 2 and stops after run 3.
void runRepeating(void *ctx)
{
    auto *self = static_cast<Repeating *>(ctx);
    runTagged(&self->tag);
    if (self->tag.runs < self->times)
        osiWorkEnqueue(self->work, self->wq);
}
} // namespace

TEST(OsiWork, WorkMayQueueItselfAgainFromItsRun)
{
    auto r = sim::runFirmware([] {
        resetLog();
        osiWorkQueue_t *wq = createLowQueue();
        Repeating repeating{{'A'}, nullptr, wq, 3};
        repeating.work = osiWorkCreate(runRepeating, nullptr, &repeating);
        Tag b{'B'};
        osiWork_t *work_b = osiWorkCreate(runTagged, nullptr, &b);
        EXPECT_TRUE(osiWorkEnqueue(repeating.work, wq));
        EXPECT_TRUE(osiWorkEnqueue(work_b, wq));
        // While A runs it is off the list, so its enqueue adds it behind B. The list goes from A,
        // B to B, A, then to A alone, and the third run follows directly because nothing else is
        // waiting.
        letOthersRun();
        // The second run of A comes after B, which was queued before A queued itself.
        EXPECT_STREQ(gLog, "ABAA");
        osiWorkDelete(repeating.work);
        osiWorkDelete(work_b);
        osiWorkQueueDelete(wq);
        letOthersRun();
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiWork, SystemWorkQueuesExistOnceWithTheirPriorities)
{
    auto r = sim::runFirmware([] {
        struct Case {
            osiWorkQueue_t *wq;
            const char *name;
            uint32_t priority;
        } const cases[] = {
            {osiSysWorkQueueHighPriority(), "wq_hi", 40},
            {osiSysWorkQueueLowPriority(), "wq_lo", 8},
            {osiSysWorkQueueFileSystem(), "wq_fs", 16},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NE(c.wq, nullptr);
            ASSERT_NE(c.wq->thread, nullptr);
            // The thread pointer is the FreeRTOS task handle under another type, hence the cast.
            EXPECT_STREQ(pcTaskGetName(reinterpret_cast<TaskHandle_t>(c.wq->thread)), c.name);
            EXPECT_EQ(osiThreadPriority(c.wq->thread), c.priority);
            EXPECT_EQ(osiThreadEventQueue(c.wq->thread), nullptr);
        }

        // A repeated initialization that created its threads again would show up as a higher task
        // count.
        const UBaseType_t tasks = uxTaskGetNumberOfTasks();
        osiSysWorkQueueInit(); // already done at kernel start: nothing new
        EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks);
        EXPECT_EQ(osiSysWorkQueueHighPriority(), cases[0].wq);

        // Above the test thread, "wq_hi" runs a work as soon as it is queued.
        Tag hi{'H'}, lo{'L'};
        osiWork_t *work_hi = osiWorkCreate(runTagged, nullptr, &hi);
        osiWork_t *work_lo = osiWorkCreate(runTagged, nullptr, &lo);
        // The low-priority work is queued first and still runs last. The queue at priority 8 waits
        // until the test at 24 blocks, while the one at 40 preempts the test during the second
        // enqueue.
        EXPECT_TRUE(osiWorkEnqueue(work_lo, osiSysWorkQueueLowPriority()));
        EXPECT_TRUE(osiWorkEnqueue(work_hi, osiSysWorkQueueHighPriority()));
        EXPECT_EQ(hi.runs, 1);
        EXPECT_EQ(lo.runs, 0);
        letOthersRun();
        EXPECT_EQ(lo.runs, 1);
        // Only the works are deleted here; the system queues belong to the kernel and stay.
        osiWorkDelete(work_hi);
        osiWorkDelete(work_lo);
    });
    EXPECT_TRUE(r.finished);
}

namespace {
// Shared between the handler and the test: the handler stores the enqueue result here for the test
// to check afterwards.
struct IrqWork {
    osiWork_t *work;
    bool enqueued;
};
// Uses the high-priority queue so that the work runs once the interrupt is left, before the
// interrupted test thread continues.
void enqueueFromIrq(void *ctx)
{
    auto *irq = static_cast<IrqWork *>(ctx);
    irq->enqueued = osiWorkEnqueue(irq->work, osiSysWorkQueueHighPriority());
}
} // namespace

TEST(OsiWork, InterruptHandlerDefersWorkToThreadContext)
{
    auto r = sim::runFirmware([] {
        static Tag tag{'I'};
        static IrqWork irq;
        // Static so that the work function below can use it without a capture; a lambda with
        // captures would not convert to a plain function pointer.
        static bool ran_in_isr;
        // Statics are initialized once per process, so a repeated run of the test has to set them
        // again.
        tag = Tag{'I'};
        // Starts as true, so the final check passes only if the work really ran and stored false.
        ran_in_isr = true;
        irq = {osiWorkCreate(
                   [](void *ctx) {
                       ran_in_isr = osiIsInIsr();
                       runTagged(ctx);
                   },
                   nullptr, &tag),
               false};
        const uint32_t line = HAL_SYSIRQ_SIM_TEST_B;
        ASSERT_TRUE(osiIrqSetHandler(line, enqueueFromIrq, &irq));
        ASSERT_TRUE(osiIrqEnable(line));
        // Raises the interrupt from software. Each set-pending register covers 32 interrupts with
        // one bit each, so a number such as 37 would select register 1, bit 5. Bits written as
        // zero have no effect.
        hal::gicd().ispendr[line / 32].write(1u << (line % 32));
        (void)osiThreadPriority(osiThreadCurrent()); // a preemption point at the latest
        EXPECT_TRUE(irq.enqueued);
        EXPECT_EQ(tag.runs, 1);
        EXPECT_FALSE(ran_in_isr);
        // Disabled before the work is deleted, so that a further interrupt cannot queue a work
        // that has been freed.
        osiIrqDisable(line);
        osiWorkDelete(irq.work);
    });
    EXPECT_TRUE(r.finished);
}

// ---------------------------------------------------------------- notifications

namespace {
struct NotifyRecord {
    int calls = 0;
    osiThread_t *thread = nullptr;
    osiNotify_t *retrigger = nullptr; // triggered again from the first callback
};
// Triggers again only on the first call; doing so on each call would keep a draining loop going
// without end.
void recordNotify(void *ctx)
{
    auto *record = static_cast<NotifyRecord *>(ctx);
    record->calls++;
    record->thread = osiThreadCurrent();
    if (record->calls == 1 && record->retrigger != nullptr)
        osiNotifyTrigger(record->retrigger);
}

// Takes events without waiting until the queue is empty and returns how many there were. Callbacks
// run inside the wait call on this thread, so their effects are visible as soon as this returns.
int drainOwnEvents()
{
    osiEvent_t event;
    int count = 0;
    while (osiEventTryWait(osiThreadCurrent(), &event, 0)) {
        EXPECT_EQ(event.id, 0u); // notification events are consumed in the wait
        count++;
    }
    return count;
}

uint32_t ownPendingEvents() { return osiMessageQueuePendingCount(osiThreadEventQueue(osiThreadCurrent())); }
} // namespace

TEST(OsiNotify, BurstOfTriggersGivesOneCallback)
{
    auto r = sim::runFirmware([] {
        NotifyRecord record;
        osiNotify_t *notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
        ASSERT_NE(notify, nullptr);
        EXPECT_EQ(notify->status, OSI_NOTIFY_IDLE);
        // The first trigger queues an event and marks the notification as queued. The other nine
        // find it in that state and add no further event.
        for (int n = 0; n < 10; n++)
            osiNotifyTrigger(notify);
        EXPECT_EQ(notify->status, OSI_NOTIFY_QUEUED_ACTIVE);
        EXPECT_EQ(ownPendingEvents(), 1u);
        EXPECT_EQ(drainOwnEvents(), 1);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.thread, osiThreadCurrent());
        EXPECT_EQ(notify->status, OSI_NOTIFY_IDLE);

        // Idle again: the next trigger delivers again.
        osiNotifyTrigger(notify);
        EXPECT_EQ(drainOwnEvents(), 1);
        EXPECT_EQ(record.calls, 2);
        osiNotifyDelete(notify);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiNotify, TriggerDuringTheCallbackGivesASecondOne)
{
    auto r = sim::runFirmware([] {
        NotifyRecord record;
        osiNotify_t *notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
        // Can only be set once the notification exists, since creating it needs the address of the
        // record.
        record.retrigger = notify;
        osiNotifyTrigger(notify);
        // By the time the callback runs, the notification no longer counts as queued, so the
        // trigger inside it sends a second event. The same draining loop picks that one up, and
        // the second callback does not trigger again.
        EXPECT_EQ(drainOwnEvents(), 2);
        EXPECT_EQ(record.calls, 2);
        osiNotifyDelete(notify);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiNotify, DeleteWhileQueuedIsFinishedByTheReceiverWithoutCallback)
{
    auto r = sim::runFirmware([] {
        const uint32_t heap_before = heapAvailable();
        NotifyRecord record;
        osiNotify_t *notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
        osiNotifyTrigger(notify);
        osiNotifyDelete(notify);
        // Reading the status after the delete is valid only because the event is still queued.
        // Once the event has been drained the memory is gone and the pointer must not be used.
        EXPECT_EQ(notify->status, OSI_NOTIFY_QUEUED_DELETE); // still owned by the queued event
        if (kHeapIsMeasured) {
            EXPECT_LT(heapAvailable(), heap_before);
        }
        EXPECT_EQ(drainOwnEvents(), 1);
        EXPECT_EQ(record.calls, 0);
        EXPECT_EQ(heapAvailable(), heap_before);

        // An idle notification is freed at once.
        notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
        osiNotifyDelete(notify);
        EXPECT_EQ(heapAvailable(), heap_before);
        osiNotifyDelete(nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiNotify, CancelWithdrawsThePendingCallbackUntilTheNextTrigger)
{
    auto r = sim::runFirmware([] {
        NotifyRecord record;
        osiNotify_t *notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
        osiNotifyTrigger(notify);
        osiNotifyCancel(notify);
        EXPECT_EQ(notify->status, OSI_NOTIFY_QUEUED_CANCEL);
        // Cancelling leaves the event in the queue and only changes the status, so the wait still
        // returns one event, but without a callback.
        EXPECT_EQ(drainOwnEvents(), 1);
        EXPECT_EQ(record.calls, 0);
        EXPECT_EQ(notify->status, OSI_NOTIFY_IDLE);

        // Triggered again while the cancelled event waits: that event delivers it.
        osiNotifyTrigger(notify);
        osiNotifyCancel(notify);
        osiNotifyTrigger(notify);
        // The last trigger only turned the status back to active. A second event here would mean
        // that the cancelled one had been forgotten.
        EXPECT_EQ(ownPendingEvents(), 1u);
        EXPECT_EQ(drainOwnEvents(), 1);
        EXPECT_EQ(record.calls, 1);
        osiNotifyCancel(nullptr);
        osiNotifyTrigger(nullptr);
        osiNotifyDelete(notify);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiNotify, CallbackRunsOnTheNotificationsThread)
{
    auto r = sim::runFirmware([] {
        EXPECT_EQ(osiNotifyCreate(nullptr, recordNotify, nullptr), nullptr);
        EXPECT_EQ(osiNotifyCreate(osiThreadCurrent(), nullptr, nullptr), nullptr);

        NotifyRecord record;
        osiSemaphore_t *finished = osiSemaphoreCreate(1, 0);
        // Captures by reference and is itself handed to the new thread by address, so the test
        // must not leave this scope before the thread is done with it.
        auto receiver = [&] {
            osiEvent_t event;
            while (osiEventWait(osiThreadCurrent(), &event) && event.id != OSI_EVENT_ID_QUIT) {
            }
            osiSemaphoreRelease(finished);
        };
        // At priority 16 the receiver stays below the test thread, so both triggers happen before
        // it can take the first event, and they merge into one callback.
        osiThread_t *thread = osiThreadCreate(
            "notified",
            [](void *arg) {
                (*static_cast<decltype(receiver) *>(arg))();
                // A FreeRTOS task function must not return, so the thread ends itself once the
                // receiver loop is over.
                osiThreadExit();
            },
            &receiver, 16, kWorkStack, 4);
        ASSERT_NE(thread, nullptr);
        osiNotify_t *notify = osiNotifyCreate(thread, recordNotify, &record);
        osiNotifyTrigger(notify);
        osiNotifyTrigger(notify);
        letOthersRun();
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.thread, thread);
        // The receiver has already consumed the event, so the notification is idle and this frees
        // it without the receiver's help.
        osiNotifyDelete(notify);
        EXPECT_TRUE(osiSendQuitEvent(thread, false));
        // Waits until the receiver has left its loop, which keeps the captured locals alive for as
        // long as it uses them.
        osiSemaphoreAcquire(finished);
    });
    EXPECT_TRUE(r.finished);
}

TEST(OsiNotify, TriggerThatCannotBeQueuedLeavesTheNotificationIdle)
{
    sim::RunOptions options;
    // Leaves room for just two events, so the two fillers below fill the test thread's queue.
    options.eventCount = 2;
    auto r = sim::runFirmware(
        [] {
            NotifyRecord record;
            osiNotify_t *notify = osiNotifyCreate(osiThreadCurrent(), recordNotify, &record);
            // The id is not zero, which tells a filler apart from a consumed notification event,
            // whose id reads as 0.
            const osiEvent_t filler = {1000, 0, 0, 0};
            ASSERT_TRUE(osiEventSend(osiThreadCurrent(), &filler));
            ASSERT_TRUE(osiEventSend(osiThreadCurrent(), &filler));
            osiNotifyTrigger(notify); // the own queue is full: the event is lost
            // A status that stayed queued with no event behind it would block the notification for
            // good, since later triggers would wait for a delivery that never comes.
            EXPECT_EQ(notify->status, OSI_NOTIFY_IDLE);

            osiEvent_t event;
            // Takes the first filler, which frees one slot. The notification event then lines up
            // behind the second filler, so two more waits are needed, and only the last one runs
            // the callback.
            ASSERT_TRUE(osiEventTryWait(osiThreadCurrent(), &event, 0));
            osiNotifyTrigger(notify); // room again: delivered
            ASSERT_TRUE(osiEventTryWait(osiThreadCurrent(), &event, 0));
            ASSERT_TRUE(osiEventTryWait(osiThreadCurrent(), &event, 0));
            EXPECT_EQ(event.id, 0u);
            EXPECT_EQ(record.calls, 1);
            osiNotifyDelete(notify);
        },
        options);
    EXPECT_TRUE(r.finished);
}

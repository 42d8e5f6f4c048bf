// The porting layer's operating-system family on the virtual clock: the
// priority mapping, the return conventions, both timer families, and the
// refusal of handles the layer never gave out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "task.h"
#include "vessik_handles.h"
#include "vessik_os.h"

namespace {

// Never returns, so threads made with it keep their handle record for the rest of the run; a body
// that returned would let the start function remove the record and change the live count checked
// below.
void parkForever(void *)
{
    for (;;)
        Vessik_msleep(100000);
}

// thread starts at a value that is neither 0 nor a likely handle, so a callback that recorded 0
// from an interrupt is told apart from one that never ran.
struct Seen {
    int calls = 0;
    uintptr_t arg = 0;
    uint32_t thread = 0xDEAD;
};

// The timer's argument is the Seen record itself, so comparing arg with the record's address shows
// that argv reached the callback unchanged.
void countCall(void *arg)
{
    Seen *seen = static_cast<Seen *>(arg);
    seen->calls++;
    seen->arg = uintptr_t(arg);
    seen->thread = Vessik_Thread_GetID();
}

TEST(VessikOs, ThreadPrioritiesMapAndBadRecordsAreRefused)
{
    struct Row {
        uint32_t priority;
        bool made;
        uint32_t kernel;
    };
    // The kernel counts urgency the other way round: its priority is the least urgent image
    // priority, 124, minus the image's, so 90 gives 34 and 95 gives 29. 89 and 125 lie one step
    // outside the range; their kernel column is not compared.
    const std::vector<Row> rows = {{89, false, 0}, {90, true, 34}, {95, true, 29}, {124, true, 0}, {125, false, 0}};
    std::vector<uint32_t> handles, kernels;
    std::string defaultName;
    // The refusal results start at 1, so the 0 expected later has to come from the call.
    uint32_t noEntry = 1, noRecord = 1, hugeStack = 1, live = 0;
    auto r = sim::runFirmware([&] {
        for (const Row &row : rows) {
            Vessik_ThreadAttr a = {"prio", 0, row.priority, parkForever, nullptr};
            const uint32_t h = Vessik_Thread_Create(&a);
            sim::HostAllocScope host;
            handles.push_back(h);
            // A handle is the kernel thread's address, so it casts straight back. A refused row
            // stores 0 to keep the vectors in step with rows.
            kernels.push_back(h != 0 ? osiThreadPriority(reinterpret_cast<osiThread_t *>(uintptr_t(h))) : 0);
        }
        // A null name and a stack size of 0 both take the layer's defaults.
        Vessik_ThreadAttr unnamed = {nullptr, 0, 100, parkForever, nullptr};
        const uint32_t h = Vessik_Thread_Create(&unnamed);
        {
            sim::HostAllocScope host;
            defaultName = pcTaskGetName(reinterpret_cast<TaskHandle_t>(uintptr_t(h)));
        }
        Vessik_ThreadAttr entryless = {"x", 0, 100, nullptr, nullptr};
        noEntry = Vessik_Thread_Create(&entryless);
        noRecord = Vessik_Thread_Create(nullptr);
        // 0x100000 is 1048576 bytes, above the limit of 0xFFFF * 4 = 262140, so the create returns
        // 0 before it asks the kernel for a thread.
        Vessik_ThreadAttr huge = {"x", 0x100000, 100, parkForever, nullptr};
        hugeStack = Vessik_Thread_Create(&huge);
        // Three rows succeed (90, 95, 124) and the unnamed thread makes four; the refused creates
        // must leave no record behind.
        live = vessikHandleCount(VESSIK_HANDLE_THREAD);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(handles[i] != 0, rows[i].made) << "image priority " << rows[i].priority;
        if (rows[i].made) {
            EXPECT_EQ(kernels[i], rows[i].kernel) << "image priority " << rows[i].priority;
        }
    }
    EXPECT_EQ(defaultName, "VessikThrd");
    EXPECT_EQ(noEntry, 0u);
    EXPECT_EQ(noRecord, 0u);
    EXPECT_EQ(hugeStack, 0u) << "a stack the kernel cannot count is refused, not cut";
    EXPECT_EQ(live, 4u);
}

// Shared by the test and its worker thread. The test sets sem before it creates the thread and
// reads the other fields once the worker has released it.
struct Worker {
    uint32_t sem = 0;
    void *specific = nullptr;
    uint32_t self = 0;
    int ran = 0;
};

void workerBody(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    w->self = Vessik_Thread_GetID();
    Vessik_Thread_SetSpecific(w);
    w->specific = Vessik_Thread_GetSpecific();
    w->ran++;
    // Released last, so a successful acquire in the test means that the fields above are already
    // written.
    Vessik_Semaphore_Release(w->sem);
}

TEST(VessikOs, ThreadsRunTheirEntryAndAreForgottenWhenTheyEnd)
{
    Worker w;
    uint32_t handle = 0, liveAfter = 99;
    int waited = -2;
    void *mine = nullptr, *stackOfStranger = reinterpret_cast<void *>(1);
    auto r = sim::runFirmware([&] {
        w.sem = Vessik_Semaphore_Create(1, 0);
        // The main thread stores its own value before the worker exists, so reading it back
        // afterwards shows whether the worker's store overwrote it.
        Vessik_Thread_SetSpecific(&handle);
        Vessik_ThreadAttr a = {"worker", 2048, 90, workerBody, &w};
        handle = Vessik_Thread_Create(&a);
        waited = Vessik_Semaphore_Acquire(w.sem, 1000);
        // The worker releases the semaphore while its entry is still running, and its record goes
        // only after the entry returns. The sleep lets that finish before the records are counted.
        Vessik_msleep(100);
        liveAfter = vessikHandleCount(VESSIK_HANDLE_THREAD);
        mine = Vessik_Thread_GetSpecific();
        // A thread that ended is no longer a handle: deleting it again is refused.
        Vessik_Thread_Delete(handle);
        // This value is neither the caller's own handle nor a recorded one, so the lookup refuses
        // it and the kernel is not asked about a made-up address.
        stackOfStranger = Vessik_Thread_GetStaskPtr(0x80001234u);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(w.ran, 1);
    // The creator and the thread itself must see one value, because the start function finds its
    // record by the current thread's handle.
    EXPECT_EQ(w.self, handle);
    EXPECT_EQ(w.specific, &w) << "slot 1 of the worker";
    EXPECT_EQ(mine, &handle) << "each thread has its own value";
    EXPECT_EQ(liveAfter, 0u);
    EXPECT_EQ(stackOfStranger, nullptr);
}

TEST(VessikOs, SemaphoresMutexesAndQueuesKeepTheirConventions)
{
    int semTimeout = 0, firstLock = -1, secondLock = 0, afterUnlock = -1, twiceUnlocked[2] = {-1, -1};
    int put[3] = {-1, -1, -1}, got = -1, empty = 0;
    uint8_t msg[8] = {};
    int stale = 0, madeUp = 0, nullMsg = 0;
    auto r = sim::runFirmware([&] {
        const uint32_t sem = Vessik_Semaphore_Create(2, 0);
        // The count starts at 0 and nobody releases it, so the wait runs out after 50 ms.
        semTimeout = Vessik_Semaphore_Acquire(sem, 50);
        Vessik_Semaphore_Delete(sem);
        // Deleting took the handle's record away, so this acquire fails at the lookup and does not
        // reach the deleted semaphore.
        stale = Vessik_Semaphore_Acquire(sem, 0);

        const uint32_t m = Vessik_Mutex_Create();
        firstLock = Vessik_Mutex_Lock(m, 0);
        // There is no owner and no nesting: the thread that holds the mutex waits like another
        // would and times out after 10 ms.
        secondLock = Vessik_Mutex_Lock(m, 10);
        Vessik_Mutex_Unlock(m);
        afterUnlock = Vessik_Mutex_Lock(m, 0);
        // Unlocking a free mutex has no effect: two locks let one through.
        Vessik_Mutex_Unlock(m);
        Vessik_Mutex_Unlock(m);
        twiceUnlocked[0] = Vessik_Mutex_Lock(m, 0);
        twiceUnlocked[1] = Vessik_Mutex_Lock(m, 0);
        Vessik_Mutex_Delete(m);

        const uint32_t q = Vessik_MsgQ_Create(2, 4);
        const uint8_t big[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        put[0] = Vessik_MsgQ_Put(q, big, 4, 0);
        put[1] = Vessik_MsgQ_Put(q, big + 4, 4, 0);
        // Both slots are taken and nobody reads, so the third put waits 20 ms and fails.
        put[2] = Vessik_MsgQ_Put(q, big, 4, 20);
        got = Vessik_MsgQ_Get(q, msg, 4, 0);
        Vessik_MsgQ_Get(q, msg + 4, 4, 0);
        // The two gets above emptied the queue, so this one times out and msg keeps the eight
        // bytes compared below.
        empty = Vessik_MsgQ_Get(q, msg, 4, 30);
        // The queue is empty here, so the refusal comes from the null pointer and not from a lack
        // of room.
        nullMsg = Vessik_MsgQ_Put(q, nullptr, 4, 0);
        Vessik_MsgQ_Delete(q);
        madeUp = Vessik_MsgQ_Put(0x80001000u, big, 4, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(semTimeout, -1);
    EXPECT_EQ(stale, -1) << "a deleted semaphore is refused";
    EXPECT_EQ(firstLock, 0) << "a mutex starts free";
    EXPECT_EQ(secondLock, -1);
    EXPECT_EQ(afterUnlock, 0);
    EXPECT_EQ(twiceUnlocked[0], 0);
    EXPECT_EQ(twiceUnlocked[1], -1);
    EXPECT_EQ(put[0], 0);
    EXPECT_EQ(put[1], 0);
    EXPECT_EQ(put[2], -1) << "the queue stays full";
    EXPECT_EQ(got, 0);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(msg, want, 8), 0) << "messages come out in order";
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(nullMsg, -1);
    EXPECT_EQ(madeUp, -1);
}

// The kernel copies a queue's own message size, so the layer checks the
// caller's size against it: a message that does not fit, a source shorter
// than a message and a buffer too small for one are refused and leave the
// queue as it was. Buffers are exactly the size passed, so a sanitizer build
// also catches any copy past them.
TEST(VessikOs, QueueMessagesMustFitTheCallersBuffers)
{
    // put and get are the expected results. A row whose put is refused expects -1 from the get as
    // well, since the queue is then still empty.
    struct Row {
        const char *what;
        uint32_t queueSize;
        uint32_t putSize;
        uint32_t getSize;
        int put;
        int get;
    };
    const std::vector<Row> rows = {
        {"exact sizes", 8, 8, 8, 0, 0},
        {"a larger buffer takes one message", 8, 8, 16, 0, 0},
        {"a smaller buffer is refused", 8, 8, 2, 0, -1},
        {"an empty buffer is refused", 8, 8, 0, 0, -1},
        {"a shorter message is refused", 8, 2, 8, -1, -1},
        {"a longer message is refused", 8, 12, 8, -1, -1},
        {"one-byte messages", 1, 1, 1, 0, 0},
        {"one byte short of a word", 4, 3, 4, -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The 0xEE fill marks bytes that no get has written, so a stray write past the message or
        // on a refused get shows up in the comparison.
        std::vector<uint8_t> src(row.putSize), dst(row.getSize, 0xEE);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = uint8_t(i + 1);
        // Neither call returns -2, so a result left at -2 means the call was not made.
        int put = -2, get = -2, later = -2;
        std::vector<uint8_t> kept(row.queueSize, 0);
        auto r = sim::runFirmware([&] {
            // With a single slot, the message a refused get leaves behind is the only one the
            // later get can find.
            const uint32_t q = Vessik_MsgQ_Create(1, row.queueSize);
            put = Vessik_MsgQ_Put(q, src.data(), row.putSize, 0);
            get = Vessik_MsgQ_Get(q, dst.data(), row.getSize, 0);
            // A refused get leaves the message for a buffer that holds it.
            if (put == 0 && get != 0)
                later = Vessik_MsgQ_Get(q, kept.data(), row.queueSize, 0);
            Vessik_MsgQ_Delete(q);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(put, row.put);
        EXPECT_EQ(get, row.get);
        // For an 8-byte message read into 16 bytes, the first eight must be 1 to 8 and the other
        // eight still 0xEE.
        std::vector<uint8_t> want(row.getSize, 0xEE);
        if (row.get == 0)
            std::copy_n(src.begin(), row.queueSize, want.begin());
        EXPECT_EQ(dst, want) << "only one message is written, and only when it fits";
        // Applies to the 2-byte and the empty buffer: the put went through and the get was
        // refused, so the whole message must still be there.
        if (row.put == 0 && row.get != 0) {
            EXPECT_EQ(later, 0);
            EXPECT_EQ(kept, src);
        }
    }
}

TEST(VessikOs, ServiceTimersKeepTheirFirstCallback)
{
    Seen first, second, periodic;
    int neverStarted = 0, nullAttr = 0, stopped = -1;
    uint32_t left = 99;
    auto r = sim::runFirmware([&] {
        const uint32_t t = Vessik_OSTimer_Create();
        // The cell holds no kernel timer until the first start, so there is nothing to stop and
        // the result is -1.
        neverStarted = Vessik_OSTimer_Stop(t);
        nullAttr = Vessik_OSTimer_Start(t, nullptr);
        Vessik_OSTimerAttr a = {100, false, countCall, &first};
        Vessik_OSTimer_Start(t, &a);
        Vessik_msleep(200);
        // The cell already holds a timer, so this start reuses it and ignores both the callback
        // and the argument given here; first is counted again and second stays at 0.
        Vessik_OSTimerAttr b = {100, false, countCall, &second};
        Vessik_OSTimer_Start(t, &b);
        Vessik_msleep(200);
        Vessik_OSTimer_Delete(t);

        const uint32_t p = Vessik_OSTimer_Create();
        Vessik_OSTimerAttr c = {100, true, countCall, &periodic};
        Vessik_OSTimer_Start(p, &c);
        // Calls fall at 100, 200 and so on to 1000 ms, which makes ten. The extra 50 ms keep the
        // check away from the tenth and the eleventh, due at 1100.
        Vessik_msleep(1050);
        stopped = Vessik_OSTimer_Stop(p);
        // A timer that kept running would add about five calls in this time.
        Vessik_msleep(500);
        Vessik_OSTimer_Delete(p);
        Vessik_OSTimer_Delete(0); // ignored
        // Deleting a timer that was not started must still free its cell and record, though there
        // is no kernel timer to delete.
        const uint32_t never = Vessik_OSTimer_Create();
        Vessik_OSTimer_Delete(never);
        left = vessikHandleCount(VESSIK_HANDLE_TIMER);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(neverStarted, -1);
    EXPECT_EQ(nullAttr, -1);
    EXPECT_EQ(first.calls, 2) << "the second start still runs the first callback";
    EXPECT_EQ(second.calls, 0);
    EXPECT_NE(first.thread, 0u) << "service timers run on a thread";
    EXPECT_EQ(periodic.calls, 10);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(left, 0u);
}

TEST(VessikOs, InterruptTimersRunInInterruptContext)
{
    Seen seen;
    uint32_t noCallback = 0;
    int started = -1, deinitNull = 0, deinitTwice = 0, startAfter = 0;
    auto r = sim::runFirmware([&] {
        // The cell is made first and then deleted again, because no kernel timer is created
        // without a callback. The result is uint32_t(-1); 0 is kept for a cell that could not be
        // made.
        noCallback = Vessik_Timer_init(nullptr, nullptr);
        const uint32_t t = Vessik_Timer_init(countCall, &seen);
        started = Vessik_Timer_Start(t, 50, 1);
        // With a 50 ms period the calls come at 50, 100, 150, 200 and 250 ms, so five are counted,
        // and the stop comes before the sixth at 300.
        Vessik_msleep(260);
        Vessik_Timer_Stop(t);
        Vessik_msleep(200);
        deinitNull = Vessik_Timer_Deinit(0);
        Vessik_Timer_Deinit(t);
        // The first deinit removed the record, so this call and the start after it find no cell
        // and return -1.
        deinitTwice = Vessik_Timer_Deinit(t);
        startAfter = Vessik_Timer_Start(t, 50, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(noCallback, 0xFFFFFFFFu);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(seen.calls, 5);
    EXPECT_EQ(seen.arg, uintptr_t(&seen));
    EXPECT_EQ(seen.thread, 0u) << "Vessik_Thread_GetID is 0 in an interrupt handler";
    EXPECT_EQ(deinitNull, -1);
    EXPECT_EQ(deinitTwice, -1);
    EXPECT_EQ(startAfter, -1);
}

TEST(VessikOs, FreeMemoryFollowsTheHeap)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "the sanitizers own the allocations: the firmware heap's figures do not move";
#endif
    uint32_t before = 0, during = 0;
    auto r = sim::runFirmware([&] {
        before = Vessik_GetAvailableMemorySize();
        // The volatile pointer keeps the compiler from dropping an allocation that is otherwise
        // only filled and freed.
        void *volatile p = malloc(64 * 1024);
        memset(p, 0x5a, 64 * 1024);
        during = Vessik_GetAvailableMemorySize();
        free(p);
    });
    ASSERT_TRUE(r.finished);
    // 0xFFFFFFFF is the query's failure value. It has to be ruled out first, since a failed first
    // reading would make the difference below look large enough.
    EXPECT_NE(before, 0xFFFFFFFFu);
    // At least, not exactly, 64 KiB: the heap may also spend bytes on its own bookkeeping.
    EXPECT_GE(before - during, 64u * 1024);
}

} // namespace

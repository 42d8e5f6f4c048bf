/* Software timers on the simulated chip (virtual clock: time stands still
 * while firmware runs and jumps to the next hardware event when all idle). */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "hal_timer.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_timer.h"
#include "osi_work.h"
#include "sim_harness.h"
#include "task.h"

namespace {

constexpr int64_t kTicksPerMs = 2000;
constexpr int64_t kKernelTick = 40000; /* 2 MHz ticks per 50 Hz kernel tick */
/* Register reads and kernel calls between an expiry and the code that
 * observes it may move the virtual counter on a little. */
constexpr int64_t kLatencyTicks = kTicksPerMs;

/* ---- observing expiries ---- */

struct Hit {
    int64_t tick;
    bool in_isr;
    osiThread_t *thread; /* NULL in interrupt context */
    int tag;
};

// The hits go into a fixed array, so recording allocates nothing and works in interrupt context
// too. The object must outlive each timer that has its address as context.
struct Recorder {
    static constexpr int kMaxHits = 64;
    Hit hits[kMaxHits];
    int count = 0;
    // Copied into the next hit. It stays 0 unless recordTaggedHit() sets it.
    int tag = 0;

    void record()
    {
        // Hits beyond the 64th are dropped, and count then stays at 64.
        if (count >= kMaxHits)
            return;
        bool isr = osiIsInIsr();
        // The current thread is asked for only outside an interrupt, where it is meaningful.
        hits[count++] = Hit{osiUpHWTick(), isr, isr ? nullptr : osiThreadCurrent(), tag};
    }
};

void recordHit(void *ctx) { static_cast<Recorder *>(ctx)->record(); }

/* A log shared by several timers, each with its own tag. */
struct TaggedHit {
    Recorder *log;
    int tag;
};

// Setting the tag and recording are two steps, so callbacks that share a log must not interrupt
// each other. The tests keep to this by using one log for timers of one kind only.
void recordTaggedHit(void *ctx)
{
    auto *tagged = static_cast<TaggedHit *>(ctx);
    tagged->log->tag = tagged->tag;
    tagged->log->record();
}

void releaseSemaphore(void *ctx) { osiSemaphoreRelease(static_cast<osiSemaphore_t *>(ctx)); }

// A hit from interrupt context has no thread and gives an empty name. The cast relies on an
// osiThread_t pointer being the FreeRTOS task handle.
std::string threadName(osiThread_t *thread)
{
    return thread == nullptr ? std::string() : std::string(pcTaskGetName(reinterpret_cast<TaskHandle_t>(thread)));
}

/* Runs the calling thread's event loop for `ms` of up-time, so that expiry
 * events of thread timers are consumed (and their callbacks run) meanwhile. */
void pumpEvents(uint32_t ms)
{
    const int64_t deadline = osiUpTime() + ms;
    osiThread_t *self = osiThreadCurrent();
    // An event ends a wait early, so each round waits only for what is left until the deadline.
    // Expiries therefore do not lengthen the total time.
    for (int64_t now = osiUpTime(); now < deadline; now = osiUpTime()) {
        osiEvent_t event;
        osiEventTryWait(self, &event, uint32_t(deadline - now));
    }
}

/* Consumes what is queued for the calling thread, without waiting. */
void drainEvents()
{
    osiEvent_t event;
    while (osiEventTryWait(osiThreadCurrent(), &event, 0)) {
    }
}

// Counts without consuming, so a test can see expiries whose callbacks have not run yet.
uint32_t pendingEvents() { return osiMessageQueuePendingCount(osiThreadEventQueue(osiThreadCurrent())); }

/* ---- timers of each type ---- */

enum class Kind { Isr, Thread, Service, Work };

/* A timer whose expiry is recorded, of any type. Work timers enqueue a work
 * on `wq` whose run records. */
struct Probe {
    // Its address is the callback context and also the key by which Dump::find() looks up the
    // timer.
    Recorder rec;
    osiWork_t *work = nullptr;
    osiTimer_t *timer = nullptr;

    // A thread timer belongs to the thread that builds the probe, so the same thread has to pump
    // or drain the events. The queue matters for Kind::Work only.
    Probe(Kind kind, osiWorkQueue_t *wq = nullptr)
    {
        switch (kind) {
        case Kind::Isr:
            // Without an owner thread the callback runs in interrupt context.
            timer = osiTimerCreate(nullptr, recordHit, &rec);
            break;
        case Kind::Thread:
            timer = osiTimerCreate(osiThreadCurrent(), recordHit, &rec);
            break;
        case Kind::Service:
            timer = osiTimerCreate(OSI_TIMER_IN_SERVICE, recordHit, &rec);
            break;
        case Kind::Work:
            // The recorder hangs on the work and not on the timer, so the hit is taken in the
            // thread of the work queue.
            work = osiWorkCreate(recordHit, nullptr, &rec);
            timer = osiTimerCreateWork(work, wq);
            break;
        }
    }
    ~Probe()
    {
        // The timer goes first, so that no expiry can enqueue a work that is already deleted. For
        // the other kinds work is still null.
        osiTimerDelete(timer);
        osiWorkDelete(work);
    }
    // A copy would delete the same timer twice, and the callback would go on recording into the
    // original.
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
};

/* ---- the binary dump ---- */

struct DumpEntry {
    // The low five bits hold the type: 0 interrupt, 1 thread, 3 work. 0x20 means started and 0x80
    // periodic, so a running periodic interrupt timer reads 0xa0.
    uint8_t flags;
    // Only the low 32 bits of the callback address are dumped, and likewise for ctx. Pointers have
    // to be cut the same way before they are compared.
    uint32_t cb;
    uint32_t ctx;
    int64_t expiry; /* -1 when not started */
    uint32_t period;
    // In ticks. Unlimited relaxation shows as 0xffffffff, since only the low word is dumped.
    uint32_t relaxed;
};

struct Dump {
    int size = 0;
    uint16_t count = 0;
    int64_t now = 0;
    std::vector<DumpEntry> entries;

    // The result points into entries and is valid only as long as this Dump lives. It is null when
    // no timer has that context.
    const DumpEntry *find(const void *cb_ctx) const
    {
        for (const DumpEntry &e : entries) {
            if (e.ctx == uint32_t(uintptr_t(cb_ctx)))
                return &e;
        }
        return nullptr;
    }
};

// Moves the caller's pointer past the bytes it reads, so calls in a row walk through the dump. The
// bytes 0x40 0x9c give 0x9c40, which is 40000.
uint64_t readLe(const uint8_t *&p, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned n = 0; n < bytes; n++)
        v |= uint64_t(*p++) << (8 * n);
    return v;
}

Dump takeDump()
{
    Dump dump;
    // With no buffer the call only reports the size needed. The timers must not change before the
    // second call, or the two sizes would differ.
    dump.size = osiTimerDump(nullptr, 0);
    std::vector<uint8_t> buf(dump.size + 64, 0xee);
    EXPECT_EQ(osiTimerDump(buf.data(), int(buf.size())), dump.size);
    const uint8_t *p = buf.data();
    dump.count = uint16_t(readLe(p, 2));
    dump.now = int64_t(readLe(p, 8));
    for (unsigned n = 0; n < dump.count; n++) {
        // The reads must keep the order of the record. A stopped timer takes 1 + 4 + 4 + 4 + 4 =
        // 17 bytes. A started one has 8 bytes of expiry in the middle and takes 25.
        DumpEntry e;
        e.flags = uint8_t(readLe(p, 1));
        e.cb = uint32_t(readLe(p, 4));
        e.ctx = uint32_t(readLe(p, 4));
        e.expiry = (e.flags & 0x20) ? int64_t(readLe(p, 8)) : -1;
        e.period = uint32_t(readLe(p, 4));
        e.relaxed = uint32_t(readLe(p, 4));
        dump.entries.push_back(e);
    }
    // A field read with the wrong width, or an expiry taken or left out wrongly, would leave the
    // pointer off the end.
    EXPECT_EQ(p - buf.data(), dump.size) << "entry sizes add up to the reported size";
    return dump;
}

/* The kernel-tick timer: the periodic interrupt timer whose period is one tick. */
const DumpEntry *kernelTickEntry(const Dump &dump)
{
    // A periodic interrupt timer of 20 ms made by a test would match as well, so a test that calls
    // this must not have one.
    for (const DumpEntry &e : dump.entries) {
        if ((e.flags & 0x1f) == 0 && (e.flags & 0x80) && e.period == kKernelTick)
            return &e;
    }
    return nullptr;
}

/* Expiry of the next kernel tick; -1 when the kernel-tick timer is not armed. */
int64_t nextKernelTick()
{
    // The dump is kept in a local variable because the entry found points into it.
    Dump dump = takeDump();
    const DumpEntry *tick = kernelTickEntry(dump);
    return tick != nullptr && tick->expiry >= 0 ? tick->expiry : -1;
}

// A hang or panic does not show as a failed check inside body, so each run is judged by its result
// once it has returned.
void expectRun(const std::function<void()> &body, const sim::RunOptions &options = {})
{
    sim::RunResult r = sim::runFirmware(body, options);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    EXPECT_FALSE(r.timedOut);
}

/* ------------------------------------------------------------------------ */

TEST(TimerTest, OneShotRunsOnceInItsContextAtItsExpiry)
{
    struct Case {
        const char *name;
        Kind kind;
        bool microseconds;
        uint32_t delay;
        bool in_isr;
        const char *thread;
    };
    const Case cases[] = {
        {"interrupt", Kind::Isr, false, 10, true, nullptr},
        {"interrupt, microseconds", Kind::Isr, true, 1500, true, nullptr},
        {"thread", Kind::Thread, false, 25, false, "test"},
        {"timer work queue", Kind::Service, false, 7, false, "tmr_wq"},
        {"work", Kind::Work, false, 40, false, "test_wq"},
        {"thread, zero delay", Kind::Thread, false, 0, false, "test"},
    };
    expectRun([&] {
        // Created inside the run, as it needs the kernel. It is deleted after the loop, when each
        // probe that could enqueue on it is gone.
        osiWorkQueue_t *wq = osiWorkQueueCreate("test_wq", 1, 30, 4096);
        ASSERT_NE(wq, nullptr);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Probe probe(c.kind, wq);
            ASSERT_NE(probe.timer, nullptr);
            // 1500 us become 3000 ticks and 25 ms become 50000.
            const int64_t delay_tick = c.microseconds ? int64_t(c.delay) * 2 : int64_t(c.delay) * kTicksPerMs;
            // Read before the start call, so the expiry can't lie before start + delay_tick.
            const int64_t start = osiUpHWTick();
            ASSERT_TRUE(c.microseconds ? osiTimerStartMicrosecond(probe.timer, c.delay)
                                       : osiTimerStart(probe.timer, c.delay));
            // This holds for a delay of zero too: a thread timer counts as running until its
            // expiry event is consumed.
            EXPECT_TRUE(osiTimerIsRunning(probe.timer));
            // The unit is milliseconds, so 1500 us are cut to 1. The extra 50 ms are more than two
            // kernel ticks and would also let a wrong second expiry show up.
            pumpEvents(c.delay / (c.microseconds ? 1000 : 1) + 50);

            ASSERT_EQ(probe.rec.count, 1);
            const Hit &hit = probe.rec.hits[0];
            EXPECT_GE(hit.tick, start + delay_tick);
            EXPECT_LT(hit.tick, start + delay_tick + kLatencyTicks);
            EXPECT_EQ(hit.in_isr, c.in_isr);
            if (c.thread != nullptr) {
                EXPECT_EQ(threadName(hit.thread), c.thread);
            }
            EXPECT_FALSE(osiTimerIsRunning(probe.timer));
        }
        osiWorkQueueDelete(wq);
    });
}

TEST(TimerTest, PeriodicRunsOnItsGridAndShortPeriodsAreRaisedTo10ms)
{
    struct Case {
        const char *name;
        Kind kind;
        uint32_t period_ms;
        int64_t expected_period_ms;
    };
    const Case cases[] = {
        {"interrupt, 5 ms", Kind::Isr, 5, 10},
        {"interrupt, 0 ms", Kind::Isr, 0, 10},
        {"thread, 30 ms", Kind::Thread, 30, 30},
        {"timer work queue, 10 ms", Kind::Service, 10, 10},
    };
    expectRun([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Probe probe(c.kind);
            const int64_t start = osiUpHWTick();
            ASSERT_TRUE(osiTimerStartPeriodic(probe.timer, c.period_ms));
            // Five and a half periods, so that the stop below falls midway between two expiries.
            // For 10 ms this is 55 ms, with expiries at 10, 20, 30, 40 and 50.
            pumpEvents(uint32_t(c.expected_period_ms * 5 + c.expected_period_ms / 2));

            ASSERT_EQ(probe.rec.count, 5);
            for (int k = 0; k < probe.rec.count; k++) {
                // Each due time is counted from the start and not from the hit before, so a delay
                // that adds up from period to period would be noticed.
                const int64_t due = start + (k + 1) * c.expected_period_ms * kTicksPerMs;
                EXPECT_GE(probe.rec.hits[k].tick, due) << "expiry " << k;
                EXPECT_LT(probe.rec.hits[k].tick, due + kLatencyTicks) << "expiry " << k;
            }
            EXPECT_TRUE(osiTimerIsRunning(probe.timer));
            ASSERT_TRUE(osiTimerStop(probe.timer));
            EXPECT_FALSE(osiTimerIsRunning(probe.timer));
            pumpEvents(uint32_t(c.expected_period_ms * 3));
            EXPECT_EQ(probe.rec.count, 5) << "no expiry after stop";
        }
    });
}

TEST(TimerTest, LateInterruptPeriodicRunsOnceThenKeepsItsGrid)
{
    expectRun([] {
        constexpr int64_t kPeriod = 100 * kTicksPerMs;
        Probe probe(Kind::Isr);
        const int64_t start = osiUpHWTick();
        ASSERT_TRUE(osiTimerStartPeriodic(probe.timer, 100));
        // Stops midway between the expiries at 100 and 200 ms.
        pumpEvents(150);
        ASSERT_EQ(probe.rec.count, 1);

        /* Up-time jumps 3.5 periods (as after a sleep with the counter
         * stopped): the timer is late by more than three periods. */
        osiSetUpHWTick(osiUpHWTick() + kPeriod * 7 / 2);
        // The clock now stands near 500 ms after the start, and the expiry of 200 ms is still
        // open. It runs at once, then those of 600 and 700 ms follow before the wait ends near
        // 760.
        pumpEvents(260);

        ASSERT_EQ(probe.rec.count, 4) << "one late expiry, then two on the grid";
        const int64_t late = probe.rec.hits[1].tick;
        EXPECT_GE(late - (start + 2 * kPeriod), 3 * kPeriod) << "the late expiry ran once, not in a burst";
        // The first grid point after the late hit. With the hit just past 500 ms the division
        // gives 5, so next is 600 ms after the start.
        const int64_t next = start + kPeriod * ((late - start) / kPeriod + 1);
        for (int k = 2; k < 4; k++) {
            const int64_t due = next + (k - 2) * kPeriod;
            EXPECT_GE(probe.rec.hits[k].tick, due) << "expiry " << k;
            EXPECT_LT(probe.rec.hits[k].tick, due + kLatencyTicks) << "expiry " << k;
        }
    });
}

TEST(TimerTest, BusyThreadGetsOnePeriodicCallbackThenTheGridContinues)
{
    expectRun([] {
        constexpr int64_t kPeriod = 30 * kTicksPerMs;
        Probe probe(Kind::Thread);
        /* Start just after a kernel tick, so that the sleep below (whole
         * ticks) ends 10 ms away from any expiry. */
        osiThreadSleep(20);
        const int64_t start = osiUpHWTick();
        ASSERT_TRUE(osiTimerStartPeriodic(probe.timer, 30));

        /* Not waiting on events for more than three periods: one expiry event
         * per period is queued, each re-arm voiding the ones before it. */
        osiThreadSleep(100);
        // The expiries at 30, 60 and 90 ms each left an event, since the interrupt side keeps
        // re-arming while the thread sleeps.
        EXPECT_EQ(pendingEvents(), 3u);
        EXPECT_TRUE(osiTimerIsRunning(probe.timer));
        // All three events are consumed here, but only the newest is still valid and runs the
        // callback.
        drainEvents();
        ASSERT_EQ(probe.rec.count, 1);
        const int64_t woke = probe.rec.hits[0].tick;

        pumpEvents(70);
        ASSERT_EQ(probe.rec.count, 3);
        // The thread woke near 100 ms, so the division gives 3 and the grid goes on at 120 ms. The
        // wait of 70 ms then covers 120 and 150, which makes three hits in all.
        const int64_t next = start + kPeriod * ((woke - start) / kPeriod + 1);
        for (int k = 1; k < 3; k++) {
            const int64_t due = next + (k - 1) * kPeriod;
            EXPECT_GE(probe.rec.hits[k].tick, due) << "expiry " << k;
            EXPECT_LT(probe.rec.hits[k].tick, due + kLatencyTicks) << "expiry " << k;
        }
    });
}

TEST(TimerTest, QueuedExpiryOfAStoppedOrRestartedThreadTimerIsVoid)
{
    struct Case {
        const char *name;
        uint32_t restart_ms; /* 0: stop instead */
    };
    const Case cases[] = {{"stop", 0}, {"restart", 50}};
    expectRun([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Probe probe(Kind::Thread);
            ASSERT_TRUE(osiTimerStart(probe.timer, 10));
            osiThreadSleep(40); /* the expiry event is queued, not consumed */
            ASSERT_EQ(pendingEvents(), 1u);
            EXPECT_TRUE(osiTimerIsRunning(probe.timer)) << "expired, but its event is queued";

            // Read before the restart, so it is a lower bound for the new expiry.
            int64_t restarted = osiUpHWTick();
            if (c.restart_ms == 0)
                ASSERT_TRUE(osiTimerStop(probe.timer));
            else
                ASSERT_TRUE(osiTimerStart(probe.timer, c.restart_ms));
            // Even the stopped timer still reports running, because its stale event is in the
            // queue. The state becomes exact only after the drain below.
            EXPECT_TRUE(osiTimerIsRunning(probe.timer));

            drainEvents();
            EXPECT_EQ(probe.rec.count, 0) << "the queued expiry is stale";
            EXPECT_EQ(osiTimerIsRunning(probe.timer), c.restart_ms != 0);

            // The wait is 30 ms after a stop and 80 ms after a restart, long enough for the new
            // expiry of 50 ms and for a wrong one to show.
            pumpEvents(c.restart_ms + 30);
            if (c.restart_ms == 0) {
                EXPECT_EQ(probe.rec.count, 0);
            } else {
                ASSERT_EQ(probe.rec.count, 1);
                EXPECT_GE(probe.rec.hits[0].tick, restarted + c.restart_ms * kTicksPerMs);
                EXPECT_LT(probe.rec.hits[0].tick, restarted + c.restart_ms * kTicksPerMs + kLatencyTicks);
            }
        }
    });
}

TEST(TimerTest, DeletedThreadTimerIsFreedByItsQueuedExpiryWithoutCallback)
{
    struct Case {
        const char *name;
        bool periodic;
    };
    const Case cases[] = {{"one-shot", false}, {"periodic", true}};
    expectRun([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Recorder rec;
            // The system has timers of its own, so the counts below are compared with this base
            // and not with fixed numbers.
            const uint16_t timers_before = takeDump().count;
            osiTimer_t *timer = osiTimerCreate(osiThreadCurrent(), recordHit, &rec);
            ASSERT_NE(timer, nullptr);
            ASSERT_TRUE(c.periodic ? osiTimerStartPeriodic(timer, 20) : osiTimerStart(timer, 10));
            // The thread sleeps without reading its queue. The one-shot timer leaves one event and
            // the periodic one several, hence the check for at least one.
            osiThreadSleep(90);
            ASSERT_GE(pendingEvents(), 1u);

            const uint32_t pending = pendingEvents();
            // The queued events still refer to the record, so deleting may not free it yet. It
            // only stops the timer, and the drain below releases the memory.
            osiTimerDelete(timer);
            EXPECT_EQ(takeDump().count, timers_before + 1) << "kept until its events are consumed";
            /* Its owner may never consume them (a thread on its way out
             * deletes its timers): a deleted timer must queue nothing more. */
            osiThreadSleep(60);
            EXPECT_EQ(pendingEvents(), pending);
            // Both heap readings sit directly around the drain, so their difference shows what
            // consuming the events gave back.
            osiMemPoolStat_t before;
            ASSERT_TRUE(osiMemPoolStat(nullptr, &before));
            drainEvents();
            osiMemPoolStat_t after;
            ASSERT_TRUE(osiMemPoolStat(nullptr, &after));

            EXPECT_EQ(rec.count, 0);
#if !defined(SIM_SANITIZE) /* there the C library's allocator holds the record */
            EXPECT_GT(after.avail_size, before.avail_size) << "the record went back to the heap";
#endif
            // Draining has removed the record from the timer lists as well, not only freed its
            // memory.
            EXPECT_EQ(takeDump().count, timers_before);
            pumpEvents(60);
            EXPECT_EQ(rec.count, 0) << "a deleted periodic timer queues nothing more";
        }
    });
}

TEST(TimerTest, DeleteWithoutPendingExpiryReleasesAtOnce)
{
    expectRun([] {
        const uint16_t timers_before = takeDump().count;
        Recorder rec;
        osiTimer_t *timer = osiTimerCreate(nullptr, recordHit, &rec);
        ASSERT_TRUE(osiTimerStart(timer, 10));
        EXPECT_EQ(takeDump().count, timers_before + 1);
        // An interrupt timer puts no event into a queue, so nothing holds the record back and the
        // count falls at once.
        osiTimerDelete(timer);
        EXPECT_EQ(takeDump().count, timers_before);
        pumpEvents(30);
        EXPECT_EQ(rec.count, 0) << "a deleted armed timer never fires";

        /* Static timers live in caller memory: created, run and deleted
         * there, the memory is untouched afterwards. */
        alignas(OSI_TIMER_ALIGN) uint8_t buf[OSI_TIMER_SIZE + 8];
        // The pattern makes a write past the end visible. The record overwrites the first
        // OSI_TIMER_SIZE bytes, so only the eight guard bytes behind it are compared at the end.
        memset(buf, 0x5a, sizeof(buf));
        osiTimer_t *stat = osiTimerCreateStatic(buf, nullptr, recordHit, &rec);
        ASSERT_EQ(static_cast<void *>(stat), static_cast<void *>(buf));
        ASSERT_TRUE(osiTimerStart(stat, 5));
        pumpEvents(30);
        // The recorder is shared with the timer deleted above. That one never fired, so the single
        // hit comes from the static timer.
        EXPECT_EQ(rec.count, 1);
        osiTimerDelete(stat);
        EXPECT_EQ(takeDump().count, timers_before);
        for (size_t n = OSI_TIMER_SIZE; n < sizeof(buf); n++)
            EXPECT_EQ(buf[n], 0x5a) << "byte " << n << " behind the record";
    });
}

TEST(TimerTest, InvalidArgumentsAreRefused)
{
    expectRun([] {
        EXPECT_EQ(osiTimerSize(), 56u);
        EXPECT_FALSE(osiTimerStart(nullptr, 10));
        EXPECT_FALSE(osiTimerStartRelaxed(nullptr, 10, 10));
        EXPECT_FALSE(osiTimerStartMicrosecond(nullptr, 10));
        EXPECT_FALSE(osiTimerStartPeriodic(nullptr, 10));
        EXPECT_FALSE(osiTimerStartPeriodicRelaxed(nullptr, 10, 10));
        EXPECT_FALSE(osiTimerChangeRelaxed(nullptr, 10));
        EXPECT_FALSE(osiTimerStop(nullptr));
        EXPECT_FALSE(osiTimerIsRunning(nullptr));
        osiTimerDelete(nullptr);
        osiTimerEventInvoke(nullptr);
        EXPECT_EQ(osiTimerCreateStatic(nullptr, nullptr, recordHit, nullptr), nullptr);
        // The buffer is aligned itself, so buf + 1 is certain to be misaligned.
        alignas(8) uint8_t buf[OSI_TIMER_SIZE + 8];
        EXPECT_EQ(osiTimerCreateStatic(buf + 1, nullptr, recordHit, nullptr), nullptr) << "misaligned";

        // An event with the timer id but zeros in the other fields names no timer. Invoking it
        // must turn the id into OSI_EVENT_ID_NONE.
        osiEvent_t empty = {OSI_EVENT_ID_TIMER, 0, 0, 0};
        osiTimerEventInvoke(&empty);
        EXPECT_EQ(empty.id, uint32_t(OSI_EVENT_ID_NONE));

        /* A work timer without work or queue expires harmlessly. */
        osiTimer_t *work_timer = osiTimerCreateWork(nullptr, nullptr);
        ASSERT_NE(work_timer, nullptr);
        // With nothing to enqueue the expiry still has to complete, so the timer must leave the
        // running state.
        ASSERT_TRUE(osiTimerStart(work_timer, 5));
        pumpEvents(20);
        EXPECT_FALSE(osiTimerIsRunning(work_timer));
        osiTimerDelete(work_timer);
    });
}

TEST(TimerTest, ChangeRelaxedOnlyAffectsStartedTimers)
{
    expectRun([] {
        Recorder rec;
        osiTimer_t *timer = osiTimerCreate(nullptr, recordHit, &rec);
        ASSERT_TRUE(osiTimerStartRelaxed(timer, 1000, 30));
        ASSERT_TRUE(osiTimerStop(timer));
        // Copied out of the dump, which is gone at the end of the statement. A stopped timer stays
        // in the list, so the lookup finds it.
        const DumpEntry stopped = *takeDump().find(&rec);
        EXPECT_FALSE(osiTimerChangeRelaxed(timer, 500));
        const DumpEntry unchanged = *takeDump().find(&rec);
        EXPECT_EQ(unchanged.relaxed, stopped.relaxed);
        // The refused change must leave the 30 ms of the last start, 60000 ticks.
        EXPECT_EQ(unchanged.relaxed, 30u * kTicksPerMs);

        // The relaxation belongs to one start and is not carried over: the 30 ms from before must
        // be gone.
        ASSERT_TRUE(osiTimerStart(timer, 1000));
        EXPECT_EQ(takeDump().find(&rec)->relaxed, 0u) << "the plain start is strict";
        EXPECT_TRUE(osiTimerChangeRelaxed(timer, 500));
        EXPECT_EQ(takeDump().find(&rec)->relaxed, 500u * kTicksPerMs);
        EXPECT_TRUE(osiTimerChangeRelaxed(timer, OSI_TIMER_RELAXED_UNLIMITED));
        EXPECT_EQ(takeDump().find(&rec)->relaxed, 0xffffffffu) << "low word of INT64_MAX";
        // The only test timer may be late without limit and the kernel tick is left out, so
        // nothing asks for a wake-up.
        EXPECT_EQ(osiTimerDeepSleepTime(OSI_TIMER_IDLE_TICK_IGNORE), INT64_MAX);
        osiTimerDelete(timer);
    });
}

TEST(TimerTest, SleepTimeFollowsStrictAndRelaxedTimers)
{
    struct Timer {
        Kind kind;
        uint32_t ms;
        // How much later than its expiry the timer may be served. 0 is strict, and kUnlimited
        // means it never wakes the system.
        uint32_t relaxed_ms;
    };
    constexpr uint32_t kUnlimited = OSI_TIMER_RELAXED_UNLIMITED;
    struct Case {
        const char *name;
        std::vector<Timer> timers;
        int64_t expected_ms; /* INT64_MAX: none */
    };
    // Each expected value is the smallest ms + relaxed_ms, with unlimited timers left out. For
    // example, 100 + 50 against a thread timer of 120 + 10 gives min(150, 130) = 130. If no timer
    // is left, the result is INT64_MAX.
    const Case cases[] = {
        {"no timer", {}, INT64_MAX},
        {"only unlimited relaxation", {{Kind::Isr, 100, kUnlimited}, {Kind::Thread, 50, kUnlimited}}, INT64_MAX},
        {"strict", {{Kind::Isr, 100, 0}}, 100},
        {"relaxed", {{Kind::Isr, 100, 50}}, 150},
        {"relaxed, bounded by a later strict one", {{Kind::Isr, 100, 50}, {Kind::Isr, 120, 0}}, 120},
        {"the first strict one ends the scan", {{Kind::Isr, 100, 0}, {Kind::Isr, 110, 0}}, 100},
        {"unlimited skipped, then strict", {{Kind::Isr, 30, kUnlimited}, {Kind::Isr, 70, 0}}, 70},
        {"thread list strict", {{Kind::Thread, 80, 0}, {Kind::Isr, 100, 50}}, 80},
        {"thread list relaxed", {{Kind::Service, 80, 30}}, 110},
        {"thread list tightens the interrupt list", {{Kind::Isr, 100, 50}, {Kind::Thread, 120, 10}}, 130},
        {"thread timer after the bound", {{Kind::Isr, 100, 0}, {Kind::Thread, 120, 0}}, 100},
    };
    expectRun([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Probes can't be copied or moved, so the vector holds pointers and the loop at the
            // end deletes them.
            std::vector<Probe *> probes;
            for (const Timer &t : c.timers) {
                probes.push_back(new Probe(t.kind));
                ASSERT_TRUE(osiTimerStartRelaxed(probes.back()->timer, t.ms, t.relaxed_ms));
            }
            const int64_t up = osiUpTime();
            // The kernel tick is left out here. Otherwise it would bound the sleep to a few
            // milliseconds and hide the timers of the case.
            const int64_t deep = osiTimerDeepSleepTime(OSI_TIMER_IDLE_TICK_IGNORE);
            const int64_t psm = osiTimerPsmWakeUpTime();
            if (c.expected_ms == INT64_MAX) {
                EXPECT_EQ(deep, INT64_MAX);
                EXPECT_EQ(psm, INT64_MAX);
            } else {
                // The deep sleep time is a duration, while the other value is a point in up-time
                // and needs up subtracted. One millisecond is allowed for the clock moving on
                // since the starts and for rounding down.
                EXPECT_LE(deep, c.expected_ms);
                EXPECT_GE(deep, c.expected_ms - 1);
                EXPECT_LE(psm - up, c.expected_ms);
                EXPECT_GE(psm - up, c.expected_ms - 1);
            }
            // No timer has expired yet, so no queued event holds a record back and the next case
            // begins without timers of this one.
            for (Probe *p : probes)
                delete p;
        }
    });
}

TEST(TimerTest, KernelTickBoundsSleepByItsIdleTicks)
{
    expectRun([] {
        const DumpEntry *tick = nullptr;
        // Must outlive tick, which points into it.
        Dump dump = takeDump();
        tick = kernelTickEntry(dump);
        ASSERT_NE(tick, nullptr);
        EXPECT_EQ(tick->expiry % kKernelTick, 0) << "kernel ticks fall on multiples of the tick period";
        EXPECT_EQ(tick->relaxed, 0u);
        const int64_t next_tick = tick->expiry;

        const int64_t now = osiUpHWTick();
        EXPECT_NEAR(osiTimerDeepSleepTime(0), (next_tick - now) / kTicksPerMs, 1);
        // Ten idle ticks move the bound by 10 * 40000 ticks, which is 200 ms after the next kernel
        // tick.
        EXPECT_NEAR(osiTimerDeepSleepTime(10), (next_tick + 10 * kKernelTick - now) / kTicksPerMs, 1);
        EXPECT_EQ(osiTimerDeepSleepTime(OSI_TIMER_IDLE_TICK_IGNORE), INT64_MAX);

        Probe strict(Kind::Isr);
        ASSERT_TRUE(osiTimerStart(strict.timer, 100));
        // The kernel tick allows at least 200 ms here, so the strict timer at 100 ms decides.
        const int64_t deep = osiTimerDeepSleepTime(10);
        EXPECT_LE(deep, 100) << "a strict timer before the stretched tick";
        EXPECT_GE(deep, 99);
    });
}

TEST(TimerTest, DumpOfAnIdleSystemAndOfStartedTimers)
{
    expectRun([] {
        // A header of 10 bytes (count and time), 25 for the started kernel tick and 17 for the
        // stopped carrier make 52.
        EXPECT_EQ(osiTimerDump(nullptr, 0), 10 + 25 + 17) << "the kernel tick and the stopped carrier";
        // One byte less than needed. The dump is refused as a whole, not cut short.
        uint8_t small[51];
        EXPECT_EQ(osiTimerDump(small, sizeof(small)), -1);

        Dump idle = takeDump();
        ASSERT_EQ(idle.count, 2);
        EXPECT_EQ(idle.entries[0].flags, 0x00 | 0x20 | 0x80) << "kernel tick: interrupt type, started, periodic";
        EXPECT_EQ(idle.entries[0].period, uint32_t(kKernelTick));
        // The carrier is the one hardware-side timer behind all thread timers. It is stopped as
        // long as none of them is started.
        EXPECT_EQ(idle.entries[1].flags, 3) << "carrier: work type, stopped";
        EXPECT_EQ(idle.entries[1].relaxed, 0xffffffffu);
        // The dump took its time first, so it may lie slightly behind the tick read now.
        EXPECT_GE(idle.now, osiUpHWTick() - kLatencyTicks);

        Recorder periodic_rec, thread_rec;
        osiTimer_t *periodic = osiTimerCreate(nullptr, recordHit, &periodic_rec);
        osiTimer_t *thread = osiTimerCreate(osiThreadCurrent(), recordHit, &thread_rec);
        const int64_t start = osiUpHWTick();
        ASSERT_TRUE(osiTimerStartPeriodicRelaxed(periodic, 100, 5));

        Dump dump = takeDump();
        // The two new timers add 25 bytes for the started periodic one and 17 for the thread
        // timer, which is listed although it was only created.
        EXPECT_EQ(dump.size, 52 + 25 + 17);
        ASSERT_EQ(dump.count, 4);
        const DumpEntry *p = dump.find(&periodic_rec);
        ASSERT_NE(p, nullptr);
        // 0x20 for started plus 0x80 for periodic, with type 0 for interrupt.
        EXPECT_EQ(p->flags, 0xa0);
        EXPECT_EQ(p->cb, uint32_t(uintptr_t(recordHit)));
        EXPECT_GE(p->expiry, start + 100 * kTicksPerMs);
        EXPECT_LT(p->expiry, start + 100 * kTicksPerMs + kLatencyTicks);
        EXPECT_EQ(p->period, 100u * kTicksPerMs);
        EXPECT_EQ(p->relaxed, 5u * kTicksPerMs);
        EXPECT_EQ(dump.entries.back().ctx, uint32_t(uintptr_t(&thread_rec))) << "thread list after interrupt list";
        EXPECT_EQ(dump.entries.back().flags, 1);

        /* A started thread timer arms the carrier. */
        ASSERT_TRUE(osiTimerStart(thread, 40));
        dump = takeDump();
        EXPECT_EQ(dump.size, 10 + 4 * 25) << "all four started";
        const DumpEntry *carrier = nullptr;
        // The carrier was not created by the test, so there is no context to look it up by. It is
        // found by its type instead.
        for (const DumpEntry &e : dump.entries) {
            if ((e.flags & 0x1f) == 3)
                carrier = &e;
        }
        ASSERT_NE(carrier, nullptr);
        // 0x20 for started plus type 3. The periodic bit is clear, so the carrier is armed for one
        // expiry at a time.
        EXPECT_EQ(carrier->flags, 0x23);
        // The carrier takes over the expiry of the only started thread timer, so that its own
        // expiry serves that timer.
        EXPECT_EQ(carrier->expiry, dump.find(&thread_rec)->expiry);

        osiTimerDelete(periodic);
        osiTimerDelete(thread);
        EXPECT_EQ(osiTimerDump(nullptr, 0), 52) << "the carrier stops with the last thread timer";
    });
}

TEST(TimerTest, ThirtySecondOneShotCompletes)
{
    expectRun([] {
        // The count starts at 0, so the acquire below blocks until the timer callback releases it
        // from the interrupt.
        osiSemaphore_t *sem = osiSemaphoreCreate(1, 0);
        osiTimer_t *timer = osiTimerCreate(nullptr, releaseSemaphore, sem);
        const int64_t start = osiUpTime();
        ASSERT_TRUE(osiTimerStart(timer, 30000));
        // There is no timeout here. If the timer never fired, the thread would hang and the
        // failure would show in expectRun().
        ASSERT_TRUE(osiSemaphoreAcquire(sem));
        const int64_t elapsed = osiUpTime() - start;
        EXPECT_GE(elapsed, 30000);
        EXPECT_LE(elapsed, 30001);
        osiTimerDelete(timer);
        osiSemaphoreDelete(sem);
    });
}

TEST(TimerTest, ExpiriesRunInExpiryOrderAndEqualOnesInStartOrder)
{
    // Equal delays are spread out and the zero comes late, so neither the start order nor the
    // reverse gives the right result by chance.
    const uint32_t delays[] = {30, 10, 20, 10, 30, 20, 10, 0, 30};
    constexpr int kCount = sizeof(delays) / sizeof(delays[0]);
    const Kind kinds[] = {Kind::Isr, Kind::Thread, Kind::Service};
    expectRun([&] {
        for (Kind kind : kinds) {
            SCOPED_TRACE(int(kind));
            Recorder log;
            TaggedHit tags[kCount];
            osiTimer_t *timers[kCount];
            osiThread_t *owner = kind == Kind::Isr      ? nullptr
                                 : kind == Kind::Thread ? osiThreadCurrent()
                                                        : OSI_TIMER_IN_SERVICE;
            for (int n = 0; n < kCount; n++) {
                // The tag is the index and so also the place in the start order. The timers keep
                // the address of the array element, so the array must outlive them.
                tags[n] = TaggedHit{&log, n};
                timers[n] = osiTimerCreate(owner, recordTaggedHit, &tags[n]);
            }
            /* Started together, so that equal delays mean equal expiries. */
            uint32_t critical = osiEnterCritical();
            for (int n = 0; n < kCount; n++)
                osiTimerStart(timers[n], delays[n]);
            osiExitCritical(critical);
            pumpEvents(60);

            std::vector<int> expected;
            // Sorts by delay and keeps the index order among equal ones. The result is 7, then 1,
            // 3, 6, then 2, 5, then 0, 4, 8.
            for (uint32_t d : {0u, 10u, 20u, 30u}) {
                for (int n = 0; n < kCount; n++) {
                    if (delays[n] == d)
                        expected.push_back(n);
                }
            }
            std::vector<int> got;
            for (int n = 0; n < log.count; n++)
                got.push_back(log.hits[n].tag);
            EXPECT_EQ(got, expected);
            for (int n = 0; n < kCount; n++)
                osiTimerDelete(timers[n]);
        }
    });
}

/* Starts `first` and then `second` so that both expire at the same tick.
 * Every counter read moves the virtual clock on, so the delays are tuned until
 * the dump shows equal expiries. */
bool startWithEqualExpiry(osiTimer_t *first, const void *first_ctx, osiTimer_t *second, const void *second_ctx)
{
    // 40 ms leave enough time to read the dump and compare before either timer expires.
    constexpr uint32_t kDelayUs = 40000;
    // If the second start comes d ticks after the first, the expiries meet when d equals 2 *
    // extra_us. Since d may be odd or too large, extra counter reads between the starts shift it,
    // which gives 16 combinations to try.
    for (int pad = 0; pad < 4; pad++) {
        for (uint32_t extra_us = 0; extra_us < 4; extra_us++) {
            // An interrupt between the two starts would change their distance, so both starts and
            // the dump are done with interrupts held off.
            uint32_t critical = osiEnterCritical();
            // Each round starts both timers anew, always first before second, so the start order
            // holds whichever round succeeds.
            osiTimerStartMicrosecond(first, kDelayUs + extra_us);
            for (int n = 0; n < pad; n++)
                osiUpHWTick();
            osiTimerStartMicrosecond(second, kDelayUs);
            Dump dump = takeDump();
            osiExitCritical(critical);
            if (dump.find(first_ctx)->expiry == dump.find(second_ctx)->expiry)
                return true;
        }
    }
    // No combination matched. Both timers are still armed then, and the caller has to give up.
    return false;
}

TEST(TimerTest, TimersWithEqualExpiryRunInStartOrder)
{
    const Kind kinds[] = {Kind::Isr, Kind::Thread};
    expectRun([&] {
        for (Kind kind : kinds) {
            SCOPED_TRACE(int(kind));
            osiThread_t *owner = kind == Kind::Isr ? nullptr : osiThreadCurrent();
            Recorder log;
            TaggedHit a{&log, 1}, b{&log, 2};
            osiTimer_t *ta = osiTimerCreate(owner, recordTaggedHit, &a);
            osiTimer_t *tb = osiTimerCreate(owner, recordTaggedHit, &b);
            /* Both start orders, so that the order is not the creation order. */
            for (bool a_first : {true, false}) {
                // The log serves both start orders, so the hits of the first round must be
                // dropped.
                log.count = 0;
                bool equal = a_first ? startWithEqualExpiry(ta, &a, tb, &b) : startWithEqualExpiry(tb, &b, ta, &a);
                ASSERT_TRUE(equal) << "could not line up two expiries";
                const Dump dump = takeDump();
                const DumpEntry *listed_first = nullptr;
                // Only the entry that comes first in the list matters. Other timers in the dump
                // are skipped by their context.
                for (const DumpEntry &e : dump.entries) {
                    if (e.ctx == uint32_t(uintptr_t(&a)) || e.ctx == uint32_t(uintptr_t(&b))) {
                        listed_first = &e;
                        break;
                    }
                }
                ASSERT_NE(listed_first, nullptr);
                EXPECT_EQ(listed_first->ctx, uint32_t(uintptr_t(a_first ? &a : &b))) << "list order";
                // Covers the 40 ms delay with room to spare, so both timers have expired and are
                // idle before the order is swapped.
                pumpEvents(60);
                ASSERT_EQ(log.count, 2);
                EXPECT_EQ(log.hits[0].tag, a_first ? 1 : 2) << "expiry order";
            }
            osiTimerDelete(ta);
            osiTimerDelete(tb);
        }
    });
}

TEST(TimerTest, LightSleepStretchesTheKernelTickUpToTheNextTimer)
{
    expectRun([] {
        auto &hw = hal::hwTimer();
        auto armedDelay = [&] {
            // The load value is split over two registers: the control register holds its high
            // bits, the other its low 32. It is the delay as loaded, not the time left.
            uint64_t high = hw.ostimer_ctrl & OSTIMER_CTRL_LOADVAL_H_MASK;
            return int64_t((high << 32) | hw.ostimer_loadval_l);
        };
        auto armed = [&] { return (hw.ostimer_ctrl & OSTIMER_CTRL_ENABLE) != 0; };

        // With no idle ticks to skip there is nothing to stretch, so the call refuses.
        EXPECT_FALSE(osiTimerLightSleep(0));

        /* Inside one critical section nothing fires and time barely moves. */
        const int64_t next_tick = nextKernelTick();
        ASSERT_GT(next_tick, 0);
        uint32_t critical = osiEnterCritical();
        // The hardware is loaded with a delay relative to now, so now is read directly before. The
        // tolerance of 100 ticks covers the reads in between.
        int64_t now = osiUpHWTick();
        EXPECT_TRUE(osiTimerLightSleep(5));
        EXPECT_TRUE(armed());
        // Five skipped ticks add 200000 ticks, or 100 ms, to the wait for the next one.
        EXPECT_NEAR(armedDelay(), next_tick + 5 * kKernelTick - now, 100);

        EXPECT_TRUE(osiTimerLightSleep(OSI_TIMER_IDLE_TICK_IGNORE));
        EXPECT_FALSE(armed()) << "nothing but the kernel tick: off";

        // Puts the regular kernel tick back. The expiry is still next_tick, since stretching
        // changed only what was armed in the hardware.
        osiTimerWakeupProcess();
        now = osiUpHWTick();
        EXPECT_TRUE(armed());
        EXPECT_NEAR(armedDelay(), next_tick - now, 100) << "back to the kernel tick";
        osiExitCritical(critical);

        Probe later(Kind::Isr);
        ASSERT_TRUE(osiTimerStart(later.timer, 70));
        critical = osiEnterCritical();
        const int64_t later_expiry = takeDump().find(&later.rec)->expiry;
        now = osiUpHWTick();
        // 100 idle ticks would allow 2000 ms, but the timer is due after 70 ms and so sets the
        // limit.
        EXPECT_TRUE(osiTimerLightSleep(100));
        EXPECT_NEAR(armedDelay(), later_expiry - now, 100) << "no later than the next interrupt timer";
        // Leaving the kernel tick out does not switch the hardware off this time, because a timer
        // is waiting.
        EXPECT_TRUE(osiTimerLightSleep(OSI_TIMER_IDLE_TICK_IGNORE));
        EXPECT_NEAR(armedDelay(), later_expiry - now, 100);
        // Must come before the critical section ends. Otherwise the hardware would still be armed
        // for the later timer and kernel ticks would be left out.
        osiTimerWakeupProcess();
        osiExitCritical(critical);

        /* Ticks go on after the wake-up processing. */
        const int64_t before = osiUpTime();
        // The sleep depends on regular kernel ticks. Up to 120 ms allows one tick too many, and
        // the timer of 70 ms fires meanwhile.
        osiThreadSleep(100);
        EXPECT_LE(osiUpTime() - before, 120);
        EXPECT_EQ(later.rec.count, 1);
    });
}

TEST(TimerTest, LightSleepRefusedUnlessTheKernelTickIsNextAndAhead)
{
    expectRun([] {
        /* An interrupt timer due before the next kernel tick. */
        const int64_t next_tick = nextKernelTick();
        ASSERT_GT(next_tick, 0);
        // The first division turns ticks into microseconds, the second takes half of the way. With
        // 40000 ticks to go this gives 10000 us, midway to the tick.
        const int64_t before_tick_us = (next_tick - osiUpHWTick()) / 2 / 2;
        // With a shorter distance the timer could expire before the call under test is reached.
        ASSERT_GT(before_tick_us, 10);
        Probe early(Kind::Isr);
        ASSERT_TRUE(osiTimerStartMicrosecond(early.timer, uint32_t(before_tick_us)));
        EXPECT_FALSE(osiTimerLightSleep(5));
        // Stopped so that the next refusal can come only from the overdue kernel tick.
        ASSERT_TRUE(osiTimerStop(early.timer));

        /* The kernel tick already due (its interrupt is held off). */
        uint32_t critical = osiEnterCritical();
        // Two tick periods ahead is past the next kernel tick in any case, and the critical
        // section keeps its interrupt from running.
        osiSetUpHWTick(osiUpHWTick() + 2 * kKernelTick);
        EXPECT_FALSE(osiTimerLightSleep(5));
        osiExitCritical(critical);

        // Measured after the jump, so only the sleep counts: 40 ms plus at most one tick.
        const int64_t before = osiUpTime();
        osiThreadSleep(40);
        EXPECT_LE(osiUpTime() - before, 60) << "ticks unaffected";
    });
}

} // namespace

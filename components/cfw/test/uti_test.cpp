/* Transaction ids and modem-event routing, with UTIs from the modem model
 * and events that come through the RPC channel. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "sim_harness.h"

namespace {

namespace modem = sim::modem::rpc;

/* What the event threads saw, in order. */
struct Seen {
    // Name of the thread that handled the event, taken from gThreads; "?" if it is not listed
    // there.
    std::string thread;
    uint32_t id;
    uint16_t uti;
    bool byCallback; /* consumed by a UTI callback, else handled by the thread itself */
    uintptr_t ctx;
};
// Filled by the event threads and polled by deliver(), which waits for its size to grow. SetUp
// empties it for each test.
std::vector<Seen> gSeen;

struct NamedThread {
    const char *name;
    osiThread_t *thread;
};
// Slot 0 is the main thread, slot 1 the worker, slot 2 the UTI handle thread of the one test that
// starts it. Unused slots stay null and are skipped by nameOf().
NamedThread gThreads[4];

std::string nameOf(osiThread_t *thread)
{
    for (const NamedThread &t : gThreads) {
        if (t.thread != nullptr && t.thread == thread)
            return t.name;
    }
    return "?";
}

// Runs on the thread that handles the event, so the current thread tells where the dispatcher sent
// it. The host scope covers the strings and the vector, which are read after the firmware run has
// ended.
void record(const osiEvent_t *event, bool byCallback, uintptr_t ctx)
{
    sim::HostAllocScope host;
    gSeen.push_back({nameOf(osiThreadCurrent()), event->id, CFW_EVENT_UTI(event->param3), byCallback, ctx});
}

void onAnswer(void *ctx, const osiEvent_t *event)
{
    record(event, true, uintptr_t(ctx));
}

/* A thread that receives modem events, by the dispatcher's convention. */
void eventThread(void *)
{
    for (;;) {
        osiEvent_t event;
        // A failed wait or an id of 0 brings nothing to record; counting it would upset the totals
        // deliver() waits for.
        if (!osiEventWait(osiThreadCurrent(), &event) || event.id == 0)
            continue;
        if (event.id == OSI_EVENT_ID_QUIT)
            break;
        // The indication check comes first: an indication never reaches the UTI callback here,
        // even if its UTI is registered. When no callback takes an answer, the thread records it
        // as its own.
        if (!cfwIsCfwIndicate(event.id) && cfwInvokeUtiCallback(&event))
            continue;
        record(&event, false, 0);
    }
    osiThreadExit();
}

// The thread is entered in gThreads before a test sends events, so nameOf() knows it by the time
// it records one.
osiThread_t *startEventThread(int slot, const char *name)
{
    osiThread_t *thread = osiThreadCreate(name, eventThread, nullptr, OSI_PRIORITY_NORMAL, 4096, 16);
    gThreads[slot] = {name, thread};
    return thread;
}

/* UTIs the modem hands out: the next of `sequence`, then counting up. */
struct UtiSource {
    // Used up from the front before next is consulted. A test fills it to make the modem repeat a
    // UTI.
    std::vector<uint8_t> sequence;
    uint8_t next = 1;
    // Counts both kinds of hand-out, which shows how often the module asked.
    int fetches = 0;
};

class Uti : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSeen.clear();
        memset(gThreads, 0, sizeof gThreads);
        // The modem model answers the module's UTI request from mSource. The hook holds this
        // fixture's address, so it must not outlive the test.
        modem::cfw::calls().CFW_GetFreeUTI = [this](uint32_t, uint8_t *uti) {
            mSource.fetches++;
            if (!mSource.sequence.empty()) {
                *uti = mSource.sequence.front();
                mSource.sequence.erase(mSource.sequence.begin());
            } else {
                *uti = mSource.next++;
            }
            return 0u;
        };
    }
    // Drops the hook that points into this fixture before the fixture goes away.
    void TearDown() override { modem::cfw::calls() = {}; }

    /* The modem-service client up, with a main thread "main" and a worker "worker". */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        // The order matters: the channel exists once CFW_RpcInit has run, the modem is announced
        // on it, and the main thread is set in the dispatcher that the same call brought up.
        // Traces are attached first so that start-up is captured too.
        return sim::runFirmware([&] {
            mTraces.attach();
            ASSERT_TRUE(rpctest::startModem());
            CFW_RpcInit();
            ASSERT_NE(gCfwRpcChannel, nullptr);
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            // Events without a matching registration end up on this thread.
            cfwDispatchSetMainThread(startEventThread(0, "main"));
            mWorker = startEventThread(1, "worker");
            body();
        });
    }

    /* Sends an event from the modem and waits until the threads saw `count` events. */
    static bool deliver(uint32_t id, uint16_t uti, size_t count)
    {
        // The UTI travels in param3. count is the total since SetUp, not the number of new events,
        // so callers pass 1, 2, 3 and so on; a count already reached returns at once and proves
        // nothing.
        modem::sendEvent(id, 0, 0, CFW_EVENT_PARAM3(0, 0, uti));
        return rpctest::waitFor([count] { return gSeen.size() >= count; });
    }

    UtiSource mSource;
    osiThread_t *mWorker = nullptr;
    rpctest::TraceCapture mTraces;
};

TEST_F(Uti, SixtyFourPendingThenReleaseAndReuse)
{
    struct {
        uint16_t count64 = 0, overflow = 0, countAfterOverflow = 0, afterRelease = 0, countAfterReuse = 0;
    } got;
    auto r = run([&] {
        for (int i = 0; i < 64; i++)
            cfwRequestUTIEx(onAnswer, nullptr, mWorker, false);
        got.count64 = gCfwCtx->pending_uti_count;
        // The modem is asked before the table turns out to be full, so this failed request uses up
        // UTI 65.
        got.overflow = cfwRequestUTIEx(onAnswer, nullptr, mWorker, false);
        got.countAfterOverflow = gCfwCtx->pending_uti_count;
        // Frees one of the 64 places; the request after it fills the table again.
        cfwReleaseUTI(10);
        got.afterRelease = cfwRequestUTIEx(onAnswer, nullptr, mWorker, false);
        got.countAfterReuse = gCfwCtx->pending_uti_count;
        ASSERT_TRUE(deliver(504, got.afterRelease, 1));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.count64, 64);
    EXPECT_EQ(got.overflow, CFW_UTI_INVALID) << "a request that cannot be registered fails";
    EXPECT_EQ(got.countAfterOverflow, 64) << "the pending registrations are left alone";
    EXPECT_TRUE(mTraces.contains("no UTI: 64 requests already wait for answers")) << mTraces.all();
    ASSERT_EQ(gSeen.size(), 1u);
    // The source counted 1 to 64 for the loop and 65 for the refused request, so the next one is
    // 66. The freed UTI 10 is not handed out again by this source.
    EXPECT_EQ(got.afterRelease, 66);
    EXPECT_EQ(got.countAfterReuse, 64);
    EXPECT_EQ(gSeen[0].thread, "worker");
    EXPECT_TRUE(gSeen[0].byCallback);
}

TEST_F(Uti, UtisInUseAreFetchedAgain)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> sequence;
        uint16_t first, second;
        int fetches;
        bool duplicate;
    };
    // In the first case the first request takes 5; the second fetches 5, finds it in use and
    // fetches 6: three fetches in all. In the second case one fetch serves the first request and
    // 65 go to the second.
    const Case cases[] = {
        {"one in use", {5, 5, 6}, 5, 6, 3, false},
        /* Always the same UTI: 65 fetches for the second request, then it
         * fails rather than register the UTI a second time (its answer
         * would go to the first request). */
        {"never a free one", std::vector<uint8_t>(66, 9), 9, CFW_UTI_INVALID, 66, true},
    };
    for (const Case &c : cases) {
        // The fetch counter and the sequence would otherwise carry over from the previous case.
        mSource = UtiSource();
        mSource.sequence = c.sequence;
        uint16_t first = 0, second = 0, count = 0;
        // A capture per case, so that the trace expected in one case cannot be found in another.
        rpctest::TraceCapture traces;
        auto r = run([&] {
            traces.attach();
            first = cfwRequestUTI(onAnswer, nullptr);
            second = cfwRequestUTI(onAnswer, nullptr);
            count = gCfwCtx->pending_uti_count;
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(second, c.second) << c.name;
        EXPECT_EQ(mSource.fetches, c.fetches) << c.name;
        // A failed second request leaves just the first registration.
        EXPECT_EQ(count, c.duplicate ? 1 : 2) << c.name;
        EXPECT_EQ(traces.contains("no UTI: none free after 65 fetches"), c.duplicate) << c.name;
    }
}

TEST_F(Uti, AutoRemoveDeliversOnce)
{
    uint16_t uti = 0, countAfter = 99;
    auto r = run([&] {
        // The last argument asks for auto-remove: the first answer takes the registration away, so
        // the same UTI sent again goes to the main thread.
        uti = cfwRequestUTIEx(onAnswer, (void *)0x1234, mWorker, true);
        ASSERT_TRUE(deliver(504, uti, 1));
        ASSERT_TRUE(deliver(504, uti, 2));
        countAfter = gCfwCtx->pending_uti_count;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].thread, "worker");
    EXPECT_TRUE(gSeen[0].byCallback) << "the callback runs on the registered thread";
    EXPECT_EQ(gSeen[0].ctx, 0x1234u);
    EXPECT_EQ(gSeen[0].uti, uti);
    EXPECT_EQ(gSeen[1].thread, "main") << "the second answer finds no registration";
    EXPECT_FALSE(gSeen[1].byCallback);
    EXPECT_EQ(countAfter, 0);
}

TEST_F(Uti, WithoutAutoRemoveUntilReleased)
{
    auto r = run([&] {
        const uint16_t uti = cfwRequestUTIEx(onAnswer, nullptr, mWorker, false);
        // Events 601, 602 and 603 carry the same UTI. Waiting for each means that the third has
        // been handled before the release below; event 604 then finds no registration.
        for (size_t i = 1; i <= 3; i++)
            ASSERT_TRUE(deliver(600 + uint32_t(i), uti, i));
        cfwReleaseUTI(uti);
        ASSERT_TRUE(deliver(604, uti, 4));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gSeen.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(gSeen[i].thread, "worker") << i;
        EXPECT_TRUE(gSeen[i].byCallback) << i;
    }
    EXPECT_EQ(gSeen[3].thread, "main");
}

TEST_F(Uti, IndicationWithAMatchingUti)
{
    uint16_t countAfter = 0;
    auto r = run([&] {
        // Auto-remove is on, yet the registration must stay: it goes with a callback's answer, and
        // event 5002 is an indication that never gets to the callback.
        const uint16_t uti = cfwRequestUTIEx(onAnswer, nullptr, mWorker, true);
        ASSERT_TRUE(deliver(5002, uti, 1));
        countAfter = gCfwCtx->pending_uti_count;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].thread, "worker") << "routed by its UTI";
    EXPECT_FALSE(gSeen[0].byCallback) << "but handled as an indication";
    EXPECT_EQ(countAfter, 1) << "the registration stays";
}

TEST_F(Uti, WhichIdsAreRoutedByUti)
{
    struct Case {
        uint32_t id;
        bool byUti;
    };
    // The edges of the range 500 to 5999 from both sides, one id inside it, and two single ids
    // above it.
    const Case cases[] = {{499, false}, {500, true}, {5999, true}, {6000, false}, {11002, true}, {11330, true}, {2000, true}};
    auto r = run([&] {
        size_t count = 0;
        for (const Case &c : cases) {
            // Each event carries a UTI that is registered at that moment. If it still lands on the
            // main thread, the id decided that and not the lack of a registration.
            const uint16_t uti = cfwRequestUTIEx(onAnswer, nullptr, mWorker, false);
            ASSERT_TRUE(deliver(c.id, uti, ++count));
            cfwReleaseUTI(uti);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gSeen.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < gSeen.size(); i++) {
        EXPECT_EQ(gSeen[i].id, cases[i].id);
        EXPECT_EQ(gSeen[i].thread, cases[i].byUti ? "worker" : "main") << cases[i].id;
        EXPECT_EQ(gSeen[i].byCallback, cases[i].byUti) << cases[i].id;
    }
}

TEST_F(Uti, RequestsOfThreadsThatNeverWaitGoToTheUtiHandleThread)
{
    // Static because the thread's function is a lambda without captures and can reach no locals.
    static uint16_t fromAtc;
    static bool done;
    // A static keeps its value if the test is repeated in one process.
    done = false;
    auto r = run([&] {
        osiThread_t *handle = startEventThread(2, "ZUTIHandle");
        cfwDispatchSetUtiHandleThread(handle);
        osiThread_t *atc = osiThreadCreate(
            "ZV_ATC",
            [](void *) {
                osiEvent_t event;
                // Holds the request back until cfwDispatchSetNoWaitThreads has marked this thread;
                // an earlier request would be registered for the thread itself.
                osiEventWait(osiThreadCurrent(), &event); /* until the test lets it go */
                // Names no thread, so the registration would normally be for the caller. For a
                // marked thread the UTI handle thread takes its place.
                fromAtc = cfwRequestUTI(onAnswer, (void *)1);
                done = true;
                osiThreadExit();
            },
            nullptr, OSI_PRIORITY_NORMAL, 4096, 4);
        cfwDispatchSetNoWaitThreads(atc, nullptr);
        // The content does not matter, the event just ends the wait.
        const osiEvent_t go = {100, 0, 0, 0};
        osiEventSend(atc, &go);
        ASSERT_TRUE(rpctest::waitFor([] { return done; }));
        ASSERT_TRUE(deliver(504, fromAtc, 1));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].thread, "ZUTIHandle");
    EXPECT_TRUE(gSeen[0].byCallback);
    EXPECT_EQ(gSeen[0].ctx, 1u);
    EXPECT_TRUE(mTraces.contains("uti convert to zorvane uti task")) << mTraces.all();
}

/* A waiter that ends its wait: what the answer's callback writes into its
 * context, and when. */
struct WaiterCtx {
    osiSemaphore_t *done;
    bool written;
    int64_t writtenAt;
};

/* An answer whose handling takes half a second before it writes. */
void slowAnswer(void *ctx, const osiEvent_t *event)
{
    // Opens a window in which the registration is already gone but the context is not yet written.
    // The wait has to cope with ending inside it.
    osiThreadSleep(500);
    auto *w = static_cast<WaiterCtx *>(ctx);
    w->written = true;
    w->writtenAt = osiUpTime();
    record(event, true, uintptr_t(ctx));
    // Comes last, so that a waiter woken by it finds the context written and the event recorded.
    osiSemaphoreRelease(w->done);
}

/* Settling a wait: a registration still pending goes (its answer then finds
 * nobody), one of the same UTI made for another context stays, and an
 * answer whose callback runs as the wait ends is let finish first. */
TEST_F(Uti, SettlingAWaitLeavesNoCallbackRunningWithItsContext)
{
    struct Outcome {
        bool pendingGone = false, othersKept = false, answeredInTime = false, gaveUp = true;
        bool writtenBeforeSettled = false, waitedCounted = false, ownThreadReturned = false;
        int64_t writtenAt = -1, settledAt = -1;
    } got;
    auto r = run([&] {
        WaiterCtx w = {osiSemaphoreCreate(1, 0), false, -1};
        ASSERT_NE(w.done, nullptr);
        /* No answer yet: the registration goes. */
        uint16_t uti = cfwRequestUTIEx(slowAnswer, &w, mWorker, true);
        // Removes the registration by UTI and context together. With both matching and no callback
        // running, it has nothing to wait for.
        cfwSettleUTI(uti, &w, mWorker);
        got.pendingGone = gCfwCtx->pending_uti_count == 0;
        ASSERT_TRUE(deliver(504, uti, 1)); /* to the main thread */
        /* The UTI registered for another context is not this wait's. */
        int other = 0;
        // The same worker but another context: settling for &w must leave this one, and it is
        // released by hand so that the next steps start from an empty table.
        uti = cfwRequestUTIEx(onAnswer, &other, mWorker, true);
        cfwSettleUTI(uti, &w, mWorker);
        got.othersKept = gCfwCtx->pending_uti_count == 1;
        cfwReleaseUTI(uti);
        /* An answer in time; then none at all. */
        uti = cfwRequestUTIEx(slowAnswer, &w, mWorker, true);
        modem::sendEvent(504, 0, 0, CFW_EVENT_PARAM3(0, 0, uti));
        // The callback takes about 500 ms, well inside the limit of 2000, so the semaphore ends
        // the wait and is back at 0 for the next one.
        got.answeredInTime = cfwWaitAnswer(uti, &w, mWorker, w.done, 2000);
        uti = cfwRequestUTIEx(slowAnswer, &w, mWorker, true);
        // No event is sent, so the wait runs out after 300 ms. It must also have removed the
        // registration itself, as nobody else does.
        got.gaveUp = !cfwWaitAnswer(uti, &w, mWorker, w.done, 300) && gCfwCtx->pending_uti_count == 0;
        /* The answer is taken and its callback runs as the wait ends. */
        w.written = false;
        uti = cfwRequestUTIEx(slowAnswer, &w, mWorker, true);
        modem::sendEvent(504, 0, 0, CFW_EVENT_PARAM3(0, 0, uti));
        // With auto-remove the count drops to 0 when the answer is taken, while the callback still
        // has most of its 500 ms sleep ahead. That is the moment the test needs.
        ASSERT_TRUE(rpctest::waitFor([] { return gCfwCtx->pending_uti_count == 0; }));
        got.writtenBeforeSettled = w.written;
        // A limit of 0 leaves no time for the answer, so returning true shows that the call stayed
        // until the running callback was done, and counted its answer.
        got.waitedCounted = cfwWaitAnswer(uti, &w, mWorker, w.done, 0);
        got.settledAt = osiUpTime();
        // Read after the wait has returned; the comparison with settledAt below shows which came
        // first.
        got.writtenAt = w.writtenAt;
        /* On the callback's own thread nothing can be running: no wait. */
        static bool returned;
        returned = false;
        osiThreadCallback(
            mWorker, [](void *) {
                // UTI 77 was not registered. What matters is the thread: were the call to wait
                // here for the worker to finish its callback, it would wait for itself.
                cfwSettleUTI(77, nullptr, osiThreadCurrent());
                returned = true;
            },
            nullptr);
        got.ownThreadReturned = rpctest::waitFor([] { return returned; }, 1000);
        // Each registration that used w has been settled by now, so no callback can still release
        // this semaphore.
        osiSemaphoreDelete(w.done);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(got.pendingGone);
    ASSERT_GE(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].thread, "main") << "the answer of a settled wait finds nobody";
    EXPECT_FALSE(gSeen[0].byCallback);
    EXPECT_TRUE(got.othersKept);
    EXPECT_TRUE(got.answeredInTime);
    EXPECT_TRUE(got.gaveUp);
    EXPECT_FALSE(got.writtenBeforeSettled) << "the callback had not written yet when the wait ended";
    EXPECT_TRUE(got.waitedCounted) << "the answer that came as the wait ended counts";
    EXPECT_GE(got.settledAt, got.writtenAt) << "the wait ended before the callback was done with its context";
    EXPECT_TRUE(got.ownThreadReturned);
}

TEST_F(Uti, RemovingTheMiddleOfThree)
{
    uint16_t count = 0, slots[2] = {};
    bool releasedUnknown = false;
    auto r = run([&] {
        for (int i = 0; i < 3; i++)
            cfwRequestUTIEx(onAnswer, nullptr, mWorker, false); /* UTIs 1, 2, 3 */
        // The table holds 1, 2, 3. Taking out 2 moves the last entry down, giving 1, 3, so the
        // order of the registrations is not kept in general.
        cfwReleaseUTI(2);
        count = gCfwCtx->pending_uti_count;
        slots[0] = gCfwCtx->pending_uti_regs[0].uti;
        slots[1] = gCfwCtx->pending_uti_regs[1].uti;
        // A UTI that is not registered changes nothing.
        cfwReleaseUTI(200);
        releasedUnknown = gCfwCtx->pending_uti_count == 2;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slots[0], 1);
    EXPECT_EQ(slots[1], 3) << "the last one moved into the freed slot";
    EXPECT_TRUE(releasedUnknown);
}

TEST_F(Uti, ReleasingAContextsRegistrationsLeavesTheOthers)
{
    int released = -1, releasedNull = -1;
    uint16_t count = 0, left = 0, gone = 0, other = 0;
    auto r = run([&] {
        void *const mine = (void *)0x1234, *const theirs = (void *)0x5678;
        // The table becomes mine, theirs, mine, mine with UTIs 1 to 4. Removing slot 0 moves the
        // last entry, also mine, into it, so a forward scan that went straight on to slot 1 would
        // miss that one.
        gone = cfwRequestUTIEx(onAnswer, mine, mWorker, true);
        other = cfwRequestUTIEx(onAnswer, theirs, mWorker, true);
        cfwRequestUTIEx(onAnswer, mine, mWorker, false);
        cfwRequestUTIEx(onAnswer, mine, mWorker, true);
        // No registration here has a null context, and the call must not take that for a match
        // with the others.
        releasedNull = cfwReleaseUTIsOf(nullptr);
        released = cfwReleaseUTIsOf(mine);
        count = gCfwCtx->pending_uti_count;
        left = gCfwCtx->pending_uti_regs[0].uti;
        ASSERT_TRUE(deliver(504, gone, 1));
        ASSERT_TRUE(deliver(504, other, 2));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(releasedNull, 0);
    EXPECT_EQ(released, 3) << "with and without auto-remove";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(left, other);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].thread, "main") << "a released context's answer reaches no callback";
    EXPECT_FALSE(gSeen[0].byCallback);
    EXPECT_TRUE(gSeen[1].byCallback);
    EXPECT_EQ(gSeen[1].ctx, 0x5678u);
}

TEST_F(Uti, NoWaitUtiAndDroppedEvents)
{
    uint16_t uti = 0, count = 99;
    auto r = run([&] {
        // Fetches a UTI from the modem but registers nothing: an answer to it has no receiver of
        // its own.
        uti = cfwRequestNoWaitUTI();
        count = gCfwCtx->pending_uti_count;
        cfwDispatchSetMainThread(nullptr);
        modem::sendEvent(504, 0, 0, CFW_EVENT_PARAM3(0, 0, uti));
        // Outside the ids routed by UTI, so it depends on the main thread alone.
        modem::sendEvent(7000, 0, 0, 0);
        // A dropped event leaves nothing in gSeen to wait for, so the test gives both events a
        // fixed time to arrive.
        osiThreadSleep(500);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(uti, 1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(gSeen.empty()) << "no registration and no main thread: dropped";
}

TEST_F(Uti, NoDispatcherNoUti)
{
    uint16_t uti = 0;
    int fetches = -1;
    // The fixture's run() would call CFW_RpcInit and with it set up the dispatcher, so this test
    // starts the firmware by hand.
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        gCfwRpcChannel = rpcChannelOpen(); /* the channel without CFW_RpcInit's dispatcher */
        ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
        ASSERT_EQ(gCfwCtx, nullptr);
        uti = cfwRequestUTI(onAnswer, nullptr);
        // The channel is up and the modem announced, so a fetch could have been answered. A count
        // of 0 shows that the dispatcher is checked first.
        fetches = mSource.fetches;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(uti, CFW_UTI_INVALID);
    EXPECT_EQ(fetches, 0) << "nothing asked of the modem";
    EXPECT_TRUE(mTraces.contains("no UTI: no dispatcher")) << mTraces.all();
}

#ifdef SIM_SANITIZE
constexpr bool kHeapIsMeasured = false; /* the C library's allocator serves the heap */
#else
constexpr bool kHeapIsMeasured = true;
#endif

// Null selects the default pool. The tests compare values taken at rest; a block that is not given
// back makes the later value smaller.
uint32_t heapAvailable()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(nullptr, &stat);
    return stat.avail_size;
}

/* Events that carry blocks and that the dispatcher drops, or that a
 * registration without callback consumes, give their blocks back. */
TEST_F(Uti, EventsNobodyReadsGiveTheirBlocksBack)
{
    if (!kHeapIsMeasured)
        GTEST_SKIP() << "the sanitizer owns malloc: the firmware heap is not used";
    constexpr int kEvents = 20;
    uint8_t sms[256] = {}, extra[8] = {}, registration[6] = {};
    uint32_t before = 0, afterDropped = 0, afterConsumed = 0;
    auto r = run([&] {
        auto dropped = [&](int n, uint32_t last) {
            // Without a main thread, an event that matches no registration is dropped along with
            // its blocks.
            cfwDispatchSetMainThread(nullptr);
            for (int i = 0; i < n; i++)
                modem::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 1, CFW_EVENT_PARAM3(0, 0, 0), sms, extra);
            /* Events are routed in order: once this one is dropped, so are the others. */
            modem::sendEvent(last, 0, 0, 0);
            // The trace names the id, and captured traces stay. Each call therefore needs an id of
            // its own (7000, then 7001), or it would find the old trace and return too early.
            const std::string trace = "event " + std::to_string(last) + " dropped: no main thread";
            const bool done = rpctest::waitFor([&] { return mTraces.contains(trace); });
            // Put back so that the next step has a main thread again.
            cfwDispatchSetMainThread(gThreads[0].thread);
            return done;
        };
        auto consumed = [&](int n) {
            for (int i = 0; i < n; i++) {
                // No callback, with auto-remove: the worker's event loop hands the answer to the
                // registration, which takes it and goes. The 20 registrations of one round stay
                // below the limit of 64.
                const uint16_t uti = cfwRequestUTIEx(nullptr, nullptr, mWorker, true);
                modem::cfw::sendEvent_EV_CFW_NW_SET_REGISTRATION_RSP(0, 0, CFW_EVENT_PARAM3(0, 0, uti), registration,
                                                                     nullptr);
            }
            // The count reaches 0 when the last registration goes, which may be before its blocks
            // are freed; the 50 ms give the worker time for that. The comma makes the whole
            // expression true.
            return rpctest::waitFor([] { return gCfwCtx->pending_uti_count == 0; }) &&
                   (osiThreadSleep(50), true);
        };
        /* Once through both paths, so that what they set up once is in place. */
        ASSERT_TRUE(dropped(1, 7000));
        ASSERT_TRUE(consumed(1));
        // Measured after one round through both paths, so one-time allocations are not taken for
        // lost blocks.
        before = heapAvailable();
        ASSERT_TRUE(dropped(kEvents, 7001));
        afterDropped = heapAvailable();
        ASSERT_TRUE(consumed(kEvents));
        afterConsumed = heapAvailable();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterDropped, before) << "events dropped for want of a main thread";
    EXPECT_EQ(afterConsumed, before) << "answers taken by registrations without callback";
}

TEST_F(Uti, InitialisingTwiceKeepsTheDispatcher)
{
    cfwContext_t *first = nullptr, *second = nullptr;
    auto r = run([&] {
        first = gCfwCtx;
        // CFW_RpcInit has already set the dispatcher up. A new context here would lose the main
        // thread and the pending registrations.
        cfwDispatchInit();
        second = gCfwCtx;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
}

TEST(UtiIds, Classification)
{
    for (uint32_t id : {500u, 799u, 2000u, 5000u, 5999u, 11002u, 11330u})
        EXPECT_TRUE(cfwIsCfwEvent(id)) << id;
    // 0xF0000006 is no CFW event but does count as an indication below: the two questions are
    // answered independently.
    for (uint32_t id : {0u, 499u, 6000u, 11001u, 11003u, 11329u, 11331u, 0xF0000006u})
        EXPECT_FALSE(cfwIsCfwEvent(id)) << id;
    // Ids such as 857 and 863 are edges, with 856 and 864 just outside; 551 and 553 enclose 552,
    // which is none. 5000 is a CFW event as well, so it can be routed by UTI and still be handled
    // as an indication.
    for (uint32_t id : {551u, 553u, 857u, 863u, 1351u, 1399u, 1401u, 1503u, 1508u, 1511u, 1512u, 1513u, 5000u,
                        5089u, 0xF0000006u})
        EXPECT_TRUE(cfwIsCfwIndicate(id)) << id;
    for (uint32_t id : {550u, 552u, 856u, 864u, 1350u, 1400u, 1402u, 1509u, 1510u, 1514u, 4999u, 5090u, 5093u,
                        0xF0000005u})
        EXPECT_FALSE(cfwIsCfwIndicate(id)) << id;
}

TEST(UtiIds, EventNamesAreEmpty)
{
    for (uint32_t id : {0u, 504u, 5002u, 0xFFFFFFFFu}) {
        const char *name = CFW_EventName(id);
        // The name is an empty string and not null, for an unknown id too, so callers can print it
        // unchecked.
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "");
    }
    // Two SIMs with 100 records each.
    EXPECT_EQ(cfwSmsDMaxRecCount(), 200);
}

} // namespace

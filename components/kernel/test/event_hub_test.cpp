// Event hubs, one-shot dispatch maps and order lists.

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <vector>

#include "osi_event_hub.h"
#include "osi_order_list.h"
#include "sim_harness.h"

namespace {

// Runs a scenario in the simulated firmware and fails the test unless it finishes without a panic.
// Hub scenarios go through runHub, which turns the return value and the number left by a handler
// into one result. Dispatch scenarios hand a DispatchProbe to the callback as context, so the
// callback can count its calls and register itself again in the same map. Order list scenarios
// store Rec records and read the keys back in list order with keysOf, or ask for bounds directly.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

// Which handler ran last, and for which id.
int gLastHandler;
uint32_t gLastId;
void handlerA(const osiEvent_t *e) { gLastHandler = 1, gLastId = e->id; }
void handlerB(const osiEvent_t *e) { gLastHandler = 2, gLastId = e->id; }
void handlerC(const osiEvent_t *e) { gLastHandler = 3, gLastId = e->id; }

// Gives -1 when the hub does not know the id, 0 when it does but no handler ran, and otherwise the
// handler's number. The number is cleared first, or a handler from an earlier run would be
// mistaken for this one.
int runHub(osiEventHub_t *hub, uint32_t id)
{
    gLastHandler = 0;
    const osiEvent_t event = {id, 0, 0, 0};
    return osiEventHubRun(hub, &event) ? gLastHandler : -1;
}

// Passes alternating ids and handlers on as a va_list. The compiler does not convert variadic
// arguments to the types the callee reads, so ids are written as unsigned literals, and the caller
// has to close the list with 0u.
bool batchRegister(osiEventHub_t *hub, uint32_t id, ...)
{
    va_list ap;
    va_start(ap, id);
    const bool ok = osiEventHubVBatchRegister(hub, id, ap);
    va_end(ap);
    return ok;
}

// A template, since hubs and dispatch maps are separate types that both have count and regs[].id.
// Equal neighbours fail too, so this also proves that no id is stored twice; a map with fewer than
// two entries passes.
template <typename Map>
bool sortedById(const Map *map)
{
    for (uint32_t n = 1; n < map->count; n++) {
        if (map->regs[n - 1].id >= map->regs[n].id)
            return false;
    }
    return true;
}

TEST(EventHubTest, RegisterReplaceAndRun)
{
    expectRun([] {
        osiEventHub_t *hub = osiEventHubCreate(3);
        ASSERT_NE(hub, nullptr);
        EXPECT_TRUE(osiEventHubRegister(hub, 30, handlerA));
        EXPECT_TRUE(osiEventHubRegister(hub, 10, handlerB));
        EXPECT_TRUE(osiEventHubRegister(hub, 10, handlerC)); // replaces
        EXPECT_EQ(hub->count, 2u);
        // The hub still has a free place here (two of three used), so it is the id itself that is
        // refused.
        EXPECT_FALSE(osiEventHubRegister(hub, 0xffffffffu, handlerA));
        // A null handler is accepted and takes the third and last place.
        EXPECT_TRUE(osiEventHubRegister(hub, 20, nullptr));
        EXPECT_FALSE(osiEventHubRegister(hub, 40, handlerA)); // full
        EXPECT_FALSE(osiEventHubRegister(hub, 30, handlerB)); // full, even when present
        EXPECT_TRUE(sortedById(hub));
        EXPECT_EQ(runHub(hub, 30), 1);
        EXPECT_EQ(runHub(hub, 10), 3);
        EXPECT_EQ(runHub(hub, 20), 0); // registered without handler: true, nothing called
        EXPECT_EQ(runHub(hub, 25), -1);
        // Neither refused registrations nor runs change the capacity.
        EXPECT_EQ(hub->max_count, 3u);

        EXPECT_TRUE(zorv_osiEventHubVBatchUnRegister(hub, 10));
        EXPECT_FALSE(zorv_osiEventHubVBatchUnRegister(hub, 10));
        EXPECT_EQ(runHub(hub, 10), -1);
        // Taking 10 out of the front must leave the entries behind it in order, or the search
        // would miss 30.
        EXPECT_EQ(runHub(hub, 30), 1);
        EXPECT_TRUE(osiEventHubRegister(hub, 5, handlerB));
        EXPECT_TRUE(sortedById(hub));
        // The ids go from the front to the back, 5, 20, 30, so each removal but the last has
        // entries left to close up.
        EXPECT_TRUE(zorv_osiEventHubVBatchUnRegister(hub, 5));
        EXPECT_TRUE(zorv_osiEventHubVBatchUnRegister(hub, 20));
        EXPECT_TRUE(zorv_osiEventHubVBatchUnRegister(hub, 30));
        EXPECT_FALSE(zorv_osiEventHubVBatchUnRegister(hub, 30)); // empty
        EXPECT_EQ(hub->max_count, 3u);
        osiEventHubDelete(hub);
    });
}

TEST(EventHubTest, ManyIdsAreFoundByBinarySearch)
{
    expectRun([] {
        constexpr uint32_t kCount = 200;
        osiEventHub_t *hub = osiEventHubCreate(kCount);
        ASSERT_NE(hub, nullptr);
        // Ids in a scrambled order, some with the top bit set (unsigned order).
        for (uint32_t n = 0; n < kCount; n++) {
            // 7919 shares no factor with 200, so the remainder takes each value from 0 to 199 once
            // and no id repeats. For n = 0 the id is 3; for n = 1 the remainder is 119, giving 360
            // with the top bit set. A signed comparison would sort such ids before the small ones.
            const uint32_t id = ((n * 7919u) % kCount + 1) * 3u + ((n & 1) ? 0x80000000u : 0);
            ASSERT_TRUE(osiEventHubRegister(hub, id, (n % 2) ? handlerA : handlerB));
        }
        EXPECT_TRUE(sortedById(hub));
        for (uint32_t n = 0; n < kCount; n++) {
            // The same formula as in the registering loop; the two must change together, and so
            // must the handler choice by odd and even n.
            const uint32_t id = ((n * 7919u) % kCount + 1) * 3u + ((n & 1) ? 0x80000000u : 0);
            ASSERT_EQ(runHub(hub, id), (n % 2) ? 1 : 2) << id;
            // Ids are multiples of three, apart from the top bit, so the next number is never
            // registered and the search has to miss between two neighbours.
            ASSERT_EQ(runHub(hub, id + 1), -1);
        }
        osiEventHubDelete(hub);
    });
}

TEST(EventHubTest, BatchRegisterStopsAtZeroOrWhenFull)
{
    expectRun([] {
        osiEventHub_t *hub = osiEventHubCreate(4);
        ASSERT_NE(hub, nullptr);
        EXPECT_TRUE(batchRegister(hub, 9u, handlerA, 3u, handlerB, 9u, handlerC, 0u));
        EXPECT_EQ(hub->count, 2u); // 9 appeared twice: its last handler counts
        EXPECT_TRUE(sortedById(hub));
        EXPECT_EQ(runHub(hub, 9), 3);
        EXPECT_EQ(runHub(hub, 3), 2);
        // The invalid id ends the batch without undoing what came before: 1 stays registered and 2
        // is not reached, so the count goes from 2 to 3.
        EXPECT_FALSE(batchRegister(hub, 1u, handlerA, 0xffffffffu, handlerA, 2u, handlerA, 0u));
        EXPECT_EQ(hub->count, 3u);
        // Filling up works the same way: 7 takes the fourth place and stays although the call
        // reports failure for 8.
        EXPECT_FALSE(batchRegister(hub, 7u, handlerA, 8u, handlerB, 0u)); // room for one
        EXPECT_EQ(hub->count, 4u);
        EXPECT_TRUE(sortedById(hub));
        EXPECT_EQ(runHub(hub, 7), 1);
        EXPECT_EQ(runHub(hub, 8), -1);
        // The hub is full by now, but a batch holding only the terminator has nothing to place and
        // succeeds.
        EXPECT_TRUE(batchRegister(hub, 0u));
        osiEventHubDelete(hub);
    });
}

// The callback's context: the map it may register in again, what it has seen so far, and whether
// the next call shall register once more.
struct DispatchProbe {
    osiEventDispatch_t *d = nullptr;
    int calls = 0;
    uint32_t param = 0;
    bool reregister = false;
};
void dispatchCallback(void *ctx, const osiEvent_t *event)
{
    auto *probe = static_cast<DispatchProbe *>(ctx);
    probe->calls++;
    probe->param = event->param1;
    if (probe->reregister) {
        // Cleared before registering, so one request gives one more registration. Were it left
        // set, each later run would leave a new entry behind.
        probe->reregister = false;
        EXPECT_TRUE(osiEventDispatchRegister(probe->d, event->id, dispatchCallback, probe));
    }
}

TEST(EventDispatchTest, RunsEachRegistrationOnce)
{
    expectRun([] {
        DispatchProbe probe;
        probe.d = osiEventDispatchCreate(2);
        osiEventDispatch_t *d = probe.d;
        ASSERT_NE(d, nullptr);
        const osiEvent_t event = {500, 77, 0, 0};
        EXPECT_FALSE(osiEventDispatchRun(d, &event)); // nothing registered
        EXPECT_EQ(probe.calls, 0);
        // Unlike a hub, a dispatch map takes no entry without a callback.
        EXPECT_FALSE(osiEventDispatchRegister(d, 500, nullptr, &probe));
        ASSERT_TRUE(osiEventDispatchRegister(d, 500, dispatchCallback, &probe));
        // One of the two places is still free, so the refusal is for the id: a pending
        // registration is not replaced, while a hub would take the newer handler.
        EXPECT_FALSE(osiEventDispatchRegister(d, 500, dispatchCallback, &probe)); // duplicate
        ASSERT_TRUE(osiEventDispatchRegister(d, 400, dispatchCallback, &probe));
        EXPECT_FALSE(osiEventDispatchRegister(d, 600, dispatchCallback, &probe)); // full
        EXPECT_TRUE(sortedById(d));

        EXPECT_TRUE(osiEventDispatchRun(d, &event));
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.param, 77u);
        EXPECT_FALSE(osiEventDispatchRun(d, &event)); // one-shot
        EXPECT_EQ(probe.calls, 1);

        // The callback may take the same id again: it was removed first,
        // and even a full map has room for it.
        ASSERT_TRUE(osiEventDispatchRegister(d, 500, dispatchCallback, &probe));
        probe.reregister = true;
        // The first run calls the callback, which registers again; the second uses up that
        // registration. With the call made earlier this brings the count to 3.
        EXPECT_TRUE(osiEventDispatchRun(d, &event));
        EXPECT_TRUE(osiEventDispatchRun(d, &event));
        EXPECT_EQ(probe.calls, 3);

        EXPECT_TRUE(osiEventDispatchUnregister(d, 400));
        EXPECT_FALSE(osiEventDispatchUnregister(d, 400));
        const osiEvent_t other = {400, 0, 0, 0};
        EXPECT_FALSE(osiEventDispatchRun(d, &other));
        // The second run consumed 500 and 400 was unregistered, so the map is empty without any
        // clean-up of its own.
        EXPECT_EQ(d->count, 0u);
        EXPECT_EQ(d->max_count, 2u);
        osiEventDispatchDelete(d);
    });
}

// ---- order lists ----

struct Rec {
    // Has to stay the first member: osiUintCompare is given pointers to plain uint32_t keys as
    // well as to whole records.
    uint32_t key;
    uint32_t payload;
};

// Keys of the list in order.
std::vector<uint32_t> keysOf(osiOrderList_t *d)
{
    std::vector<uint32_t> keys;
    for (uint32_t n = 0; n < d->count; n++) {
        Rec r;
        // The list holds its records as bytes packed one after the other, 8 apart for a Rec, so
        // each is copied out before its key is read.
        memcpy(&r, d->records + n * sizeof(Rec), sizeof(Rec));
        keys.push_back(r.key);
    }
    return keys;
}

TEST(OrderListTest, CreateNeedsMoreThanThreeRecords)
{
    expectRun([] {
        // The first three calls each have one bad argument: too few records, no compare function,
        // no record size. The fourth, with four records, shows the smallest capacity that is
        // accepted.
        EXPECT_EQ(osiOrderListCreate(sizeof(Rec), osiUintCompare, 3, false), nullptr);
        EXPECT_EQ(osiOrderListCreate(sizeof(Rec), nullptr, 8, false), nullptr);
        EXPECT_EQ(osiOrderListCreate(0, osiUintCompare, 8, false), nullptr);
        osiOrderList_t *d = osiOrderListCreate(sizeof(Rec), osiUintCompare, 4, false);
        EXPECT_NE(d, nullptr);
        osiOrderListDelete(d);
    });
}

TEST(OrderListTest, InsertKeepsOrderAndOverwritesEqual)
{
    // Keys are copied out under a host allocation and compared after the run.
    std::vector<uint32_t> keys_full;
    uint32_t payload_of_5 = 0;
    bool refused = false;
    expectRun([&] {
        osiOrderList_t *d = osiOrderListCreate(sizeof(Rec), osiUintCompare, 5, false);
        ASSERT_NE(d, nullptr);
        for (uint32_t key : {5u, 1u, 9u, 3u}) {
            const Rec r = {key, key * 10};
            ASSERT_NE(osiOrderListInsert(d, &r), nullptr);
        }
        // Equal to a stored key, so the record is overwritten and the count stays at 4. That is
        // why 7 still finds the fifth place and only 8 is refused.
        const Rec again = {5, 555};
        // The result points to the record inside the list, so reading the payload through it shows
        // what was really stored.
        auto *stored = static_cast<Rec *>(osiOrderListInsert(d, &again));
        ASSERT_NE(stored, nullptr);
        payload_of_5 = stored->payload;
        const Rec seven = {7, 70};
        ASSERT_NE(osiOrderListInsert(d, &seven), nullptr);
        const Rec eight = {8, 80};
        refused = osiOrderListInsert(d, &eight) == nullptr;
        sim::HostAllocScope host;
        keys_full = keysOf(d);
        osiOrderListDelete(d);
    });
    EXPECT_EQ(payload_of_5, 555u);
    EXPECT_TRUE(refused);
    EXPECT_EQ(keys_full, (std::vector<uint32_t>{1, 3, 5, 7, 9}));
}

TEST(OrderListTest, FullListWithReplaceDropsTheSmallest)
{
    struct Case {
        const char *name;
        uint32_t key;
        std::vector<uint32_t> expected;
    };
    // Each case starts from 2, 4, 6, 8, 10 in a full list of five. A new key pushes out 2 and
    // takes its sorted place: for 7, the records 4 and 6 move down one. An equal key needs no
    // place, so 2 stays.
    const std::vector<Case> cases = {
        {"above the last: appended", 12, {4, 6, 8, 10, 12}},
        {"below the second: replaces the first", 3, {3, 4, 6, 8, 10}},
        {"between: the smallest goes", 7, {4, 6, 7, 8, 10}},
        {"equal: overwritten", 8, {2, 4, 6, 8, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> keys;
        expectRun([&] {
            osiOrderList_t *d = osiOrderListCreate(sizeof(Rec), osiUintCompare, 5, true);
            ASSERT_NE(d, nullptr);
            for (uint32_t key : {2u, 4u, 6u, 8u, 10u}) {
                const Rec r = {key, 0};
                ASSERT_NE(osiOrderListInsert(d, &r), nullptr);
            }
            const Rec r = {c.key, 1};
            auto *stored = static_cast<Rec *>(osiOrderListInsert(d, &r));
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->key, c.key);
            // The first five records carry payload 0. For the equal key 8 this is the only sign
            // that the new record replaced the old one, as the keys look the same either way.
            EXPECT_EQ(stored->payload, 1u);
            sim::HostAllocScope host;
            keys = keysOf(d);
            osiOrderListDelete(d);
        });
        EXPECT_EQ(keys, c.expected);
    }
}

TEST(OrderListTest, BoundsAndFindLessOrEqual)
{
    expectRun([] {
        osiOrderList_t *d = osiOrderListCreate(sizeof(Rec), osiUintCompare, 8, false);
        ASSERT_NE(d, nullptr);
        for (uint32_t key : {10u, 20u, 30u}) {
            const Rec r = {key, 0};
            ASSERT_NE(osiOrderListInsert(d, &r), nullptr);
        }
        auto keyAt = [](void *p) { return static_cast<Rec *>(p)->key; };
        // The end lies behind the three records in use, 24 bytes from the start, not behind the
        // eight there is room for.
        uint8_t *end = d->records + 3 * sizeof(Rec);
        const uint32_t k5 = 5, k10 = 10, k25 = 25, k30 = 30, k35 = 35;
        // The lower bound is the first record not below the key and the upper bound the first one
        // above it. For 10 they differ (10 and 20); for a key that is not stored, such as 25, the
        // lower bound is the next record, 30.
        EXPECT_EQ(keyAt(osiOrderListLowerBound(d, &k10)), 10u);
        EXPECT_EQ(keyAt(osiOrderListUpperBound(d, &k10)), 20u);
        EXPECT_EQ(keyAt(osiOrderListLowerBound(d, &k25)), 30u);
        EXPECT_EQ(osiOrderListLowerBound(d, &k35), end);
        EXPECT_EQ(osiOrderListUpperBound(d, &k30), end);
        // With nothing at or below the key the result is null, whereas the bounds give the end
        // position when they find nothing.
        EXPECT_EQ(osiOrderListFindLE(d, &k5), nullptr);
        EXPECT_EQ(keyAt(osiOrderListFindLE(d, &k10)), 10u);
        EXPECT_EQ(keyAt(osiOrderListFindLE(d, &k25)), 20u);
        EXPECT_EQ(keyAt(osiOrderListFindLE(d, &k35)), 30u);
        osiOrderListDelete(d);
    });
}

TEST(OrderListTest, UintCompareIsUnsigned)
{
    // As a signed number 0x80000000 would be negative and sort before 1, so this pair tells the
    // two kinds of comparison apart.
    const uint32_t small = 1, big = 0x80000000u;
    EXPECT_LT(osiUintCompare(&small, &big), 0);
    EXPECT_GT(osiUintCompare(&big, &small), 0);
    EXPECT_EQ(osiUintCompare(&big, &big), 0);
}

} // namespace

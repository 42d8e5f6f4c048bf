/* The stack's memory: heap blocks it frees are kept by usable size and
 * handed out again, within bounds, and given back to the heap on demand. */
#include <gtest/gtest.h>

#include <vector>

#include "lwip/mem.h"
#include "osi_mem.h"
#include "sim_harness.h"

extern "C" unsigned lwip_port_cached_bytes(void);
extern "C" void lwip_port_release_cache(void);

namespace {

uint32_t heapAvail()
{
    osiMemPoolStat_t s = {};
    osiMemPoolStat(nullptr, &s);
    return s.avail_size;
}

} // namespace

TEST(LwipMemCache, BlocksAreReusedByUsableSizeWithinBounds)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "every block goes straight back under the sanitizers";
#endif
    struct Reuse {
        size_t first, second;
        bool same; /* the second request gets the first one's block */
    };
    /* Requests share a block when the heap rounds them to the same size
     * (n + 8 rounded down to 8, at least 16): 1 and 8 give 15 usable bytes, 20
     * and 23 give 23, 593..599 give 599, 600 gives 607. */
    const Reuse cases[] = {
        {596, 596, true}, {593, 599, true}, {599, 600, false}, {1, 8, true}, {20, 23, true}, {1552, 1552, true},
    };
    std::vector<int> got;
    uint32_t cachedAfterKeep = 0, cachedAfterTake = 0, availBefore = 0, availAfterRelease = 0;
    unsigned cachedOfNine = 0, cachedAfterRelease = 0, cachedOfLarge = 0;
    int usable600 = 0;
    auto r = sim::runFirmware([&] {
        lwip_port_release_cache();
        /* Blocks above 1600 usable bytes are never kept. */
        mem_free(mem_malloc(1700));
        cachedOfLarge = lwip_port_cached_bytes();
        for (const Reuse &c : cases) {
            void *a = mem_malloc(mem_size_t(c.first));
            mem_free(a);
            void *b = mem_malloc(mem_size_t(c.second));
            {
                sim::HostAllocScope host;
                got.push_back(a == b ? 1 : 0);
            }
            mem_free(b);
        }
        lwip_port_release_cache();

        /* One size: eight blocks are kept, the ninth goes back to the heap. */
        availBefore = heapAvail();
        void *blocks[9];
        for (auto &b : blocks)
            b = mem_malloc(600);
        usable600 = osiMemAllocSize(blocks[0]);
        for (auto &b : blocks)
            mem_free(b);
        cachedOfNine = lwip_port_cached_bytes();
        cachedAfterKeep = cachedOfNine;
        void *again = mem_malloc(600);
        cachedAfterTake = lwip_port_cached_bytes();
        mem_free(again);
        lwip_port_release_cache();
        cachedAfterRelease = lwip_port_cached_bytes();
        availAfterRelease = heapAvail();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], cases[i].same ? 1 : 0) << cases[i].first << " then " << cases[i].second;
    EXPECT_EQ(cachedOfLarge, 0u);
    EXPECT_EQ(usable600, 607);
    EXPECT_EQ(cachedOfNine, 8u * 607u);
    EXPECT_EQ(cachedAfterTake, cachedAfterKeep - 607u);
    /* Released, every block is the heap's again. */
    EXPECT_EQ(cachedAfterRelease, 0u);
    EXPECT_EQ(availAfterRelease, availBefore);
}

/* More sizes than slots: a block of a new size takes the slot used least
 * recently, whose block goes back to the heap, so sizes seen once never keep
 * the sizes in steady use out. */
TEST(LwipMemCache, ANewSizeTakesTheSlotUsedLeastRecently)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "every block goes straight back under the sanitizers";
#endif
    unsigned cachedAfterNine = 0, cachedAfterReuse = 0;
    unsigned hotUsable = 0, onceUsable[8] = {};
    bool hotKept = false;
    auto r = sim::runFirmware([&] {
        lwip_port_release_cache();
        /* A size in steady use, then eight sizes seen once each (each block's
         * usable size as the heap gave it: one it did not split is larger). */
        void *hot = mem_malloc(600);
        hotUsable = unsigned(osiMemAllocSize(hot));
        mem_free(hot);
        for (unsigned k = 0; k < 8; k++) {
            void *hot2 = mem_malloc(600); /* the steady size stays recent */
            void *once = mem_malloc(150 + 100 * k);
            onceUsable[k] = unsigned(osiMemAllocSize(once));
            mem_free(once);
            mem_free(hot2);
        }
        cachedAfterNine = lwip_port_cached_bytes();
        void *again = mem_malloc(600);
        hotKept = again == hot;
        cachedAfterReuse = lwip_port_cached_bytes();
        mem_free(again);
        lwip_port_release_cache();
    });
    ASSERT_TRUE(r.finished);
    /* Nine sizes, eight slots: the first size seen once (150) lost its slot. */
    unsigned expected = hotUsable;
    for (unsigned k = 1; k < 8; k++)
        expected += onceUsable[k];
    EXPECT_EQ(cachedAfterNine, expected);
    EXPECT_TRUE(hotKept);
    EXPECT_EQ(cachedAfterReuse, expected - hotUsable);
}

TEST(LwipMemCache, TheCacheGivesWayWhenTheHeapRunsShort)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "every block goes straight back under the sanitizers";
#endif
    bool servedAfterRelease = false;
    unsigned cachedBefore = 0, cachedAfter = 0, keptUsable = 0;
    auto r = sim::runFirmware([&] {
        lwip_port_release_cache();
        void *kept[4];
        for (auto &b : kept) {
            b = mem_malloc(1550);
            keptUsable += unsigned(osiMemAllocSize(b));
        }
        for (auto &b : kept)
            mem_free(b);
        cachedBefore = lwip_port_cached_bytes();
        /* Take the rest of the heap, then ask the stack for a block that
         * rounds to another size: only a cached block, given back, can
         * serve it. */
        std::vector<void *> hog;
        {
            sim::HostAllocScope host;
            hog.reserve(4096);
        }
        for (size_t size = 1 << 20; size >= 16; size /= 2) {
            while (void *p = malloc(size)) {
                sim::HostAllocScope host;
                hog.push_back(p);
            }
        }
        void *p = mem_malloc(1500);
        servedAfterRelease = p != nullptr;
        cachedAfter = lwip_port_cached_bytes();
        mem_free(p);
        for (void *h : hog)
            free(h);
        lwip_port_release_cache();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(cachedBefore, keptUsable);
    EXPECT_TRUE(servedAfterRelease);
    EXPECT_EQ(cachedAfter, 0u);
}

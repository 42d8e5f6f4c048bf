// Tests of the heap: block pools, the malloc family, corruption detection,
// statistics, the event ring and the recycler.
//
// Most cases run on a pool of their own over a test buffer: the system heap
// also serves the harness and the test framework on the firmware thread, so
// only a private pool has a known layout. Cases about the default heap's
// malloc are skipped in the sanitizer build, where the C library owns malloc.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "FreeRTOS.h"
#include "osi_mem.h"
#include "sim_harness.h"

namespace {

// The pools in these tests are laid over this one area, so a new makePool() call takes over the
// bytes of the pool before it. Pointers from an earlier pool must not be used after that.
constexpr size_t kPoolBytes = 64 * 1024;
alignas(8) uint8_t gPoolArea[kPoolBytes];
constexpr uintptr_t kCaller = 0x60012344; // an even code address recorded as is

// Block header words in front of a data pointer.
uint32_t *headerOf(void *p) { return static_cast<uint32_t *>(p) - 2; }
// The low 22 bits of the second header word hold the block size in units of 8 bytes, header
// included. A 40-byte request takes a 56-byte block, so the field reads 7.
uint32_t blockBytesOf(void *p) { return (headerOf(p)[1] & 0x3fffffu) * 8; }

osiBlockPool_t *makePool(size_t bytes = kPoolBytes) { return osiBlockPoolInit(gPoolArea, bytes, 0); }

// An align of 0 asks for nothing beyond the pool's usual 8-byte alignment. Blocks made here carry
// kCaller, which the scan test expects to read back.
uint8_t *alloc(osiBlockPool_t *pool, size_t size, size_t align = 0)
{
    return static_cast<uint8_t *>(osiBlockPoolAlloc(pool, size, align, kCaller));
}

osiMemPoolStat_t statOf(osiBlockPool_t *pool)
{
    osiMemPoolStat_t s = {};
    osiMemPoolStat(&pool->head, &s);
    return s;
}

uint32_t areaBytes(osiBlockPool_t *pool) { return (uint32_t)(pool->head.pool_end - pool->head.pool_start); }

// True when every block of the pool is free again and merged into one.
bool poolIsOneFreeBlock(osiBlockPool_t *pool)
{
    // avail_size counts whole blocks with their headers, while max_block_size leaves out the
    // 8-byte header. Both match the area only if nothing is allocated and no split is left over,
    // so this doubles as a leak check.
    osiMemPoolStat_t s = statOf(pool);
    return s.avail_size == areaBytes(pool) && s.max_block_size == areaBytes(pool) - 8;
}

// Errors the scan reports inside one pool (other pools are not the test's).
std::vector<osiMemErrorBlock_t> scanErrorsIn(osiBlockPool_t *pool)
{
    // The scan covers the other heaps too, and their errors take up some of these 32 entries
    // before the filter below drops them.
    osiMemErrorBlock_t found[32];
    int n = osiMemScanError(found, 32);
    std::vector<osiMemErrorBlock_t> in_pool;
    for (int i = 0; i < n; i++) {
        uintptr_t a = (uintptr_t)found[i].address;
        // pool_end is exclusive: it is the first address past the pool.
        if (a >= pool->head.pool_start && a < pool->head.pool_end)
            in_pool.push_back(found[i]);
    }
    return in_pool;
}

// The step of 7 is odd, so the pattern repeats only after 256 bytes and content that was moved by
// a few bytes shows up. Seed 0x31 gives 0x31, 0x38, 0x3f and so on.
void fill(uint8_t *p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(seed + i * 7);
}

bool holds(const uint8_t *p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++) {
        // The cast is needed because the sum is an int: seed 0xff at index 1 is 262, stored as 6.
        if (p[i] != (uint8_t)(seed + i * 7))
            return false;
    }
    return true;
}

#ifdef SIM_SANITIZE
// A constant rather than an #ifdef at each use, so both branches are compiled in both builds.
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// This has to be a macro, because GTEST_SKIP returns from the function it stands in. Use it in the
// test body, as inside the firmware lambda it would end just the lambda. The do/while makes it one
// statement, which the unbraced if in MemFreeChecks relies on.
#define SKIP_WHEN_MALLOC_IS_HOSTS() \
    do {                            \
        if (kSanitizer)             \
            GTEST_SKIP() << "malloc belongs to the C library in the sanitizer build"; \
    } while (0)

// ---- request rounding ----

struct RoundingCase {
    size_t request;
    int usable;     // osiMemAllocSize
    uint32_t block; // bytes taken from the pool
};
// A block is the request plus 8 header bytes and 1 guard byte, rounded up to 8, with a minimum of
// 24. A request of 100 needs 109, so it takes 112 and leaves 112 - 9 = 103 usable. A request of 1
// needs 10, which rounds to 16 and is raised to 24.
const RoundingCase kRounding[] = {
    {1, 15, 24}, {8, 15, 24}, {15, 15, 24}, {16, 23, 32}, {23, 23, 32}, {24, 31, 40}, {100, 103, 112},
};

TEST(MemRounding, PoolBlocksHoldRequestAndGuardByte)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        for (const auto &c : kRounding) {
            uint32_t before = statOf(pool).avail_size;
            uint8_t *p = alloc(pool, c.request);
            ASSERT_NE(p, nullptr) << c.request;
            EXPECT_EQ(osiMemAllocSize(p), c.usable) << c.request;
            EXPECT_EQ(before - statOf(pool).avail_size, c.block) << c.request;
            // The guard sits in the last byte of the block, behind the usable size and not
            // directly behind the request: for a request of 1 it is p[15].
            EXPECT_EQ(p[c.usable], OSI_MEM_GUARD_BYTE) << c.request;
            EXPECT_TRUE(OSI_IS_ALIGNED(p, 8));
            osiFree(p);
        }
        EXPECT_EQ(alloc(pool, 0), nullptr);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
    });
    // A panic in the firmware code leaves finished false, so this check catches a crash that no
    // expectation inside the lambda could report.
    EXPECT_TRUE(r.finished);
}

TEST(MemRounding, DefaultHeapMallocFamily)
{
    SKIP_WHEN_MALLOC_IS_HOSTS();
    auto r = sim::runFirmware([] {
        for (const auto &c : kRounding) {
            void *p = osiMalloc(c.request);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(osiMemAllocSize(p), c.usable) << c.request;
            osiFree(p);
        }
        EXPECT_EQ(osiMalloc(0), nullptr);
        // Unlike osiMalloc(0), a realloc of null to zero bytes returns a real block of the
        // smallest size, which has to be freed.
        void *p = osiRealloc(nullptr, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(osiMemAllocSize(p), 15); // a 16-byte data area
        osiFree(p);
        void *k = pvPortMalloc(10);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(osiMemAllocSize(k), 15);
        EXPECT_TRUE(osiMemIsHeapPointer(k));
        EXPECT_TRUE(OSI_HANDLE_IN_RAM(k));
        vPortFree(k);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemMalloc, ServedByTheBuildsAllocator)
{
    auto r = sim::runFirmware([] {
        void *p = osiMalloc(10);
        ASSERT_NE(p, nullptr);
        // The system heap normally; the sanitizer's allocator in that build.
        EXPECT_EQ(osiMemIsHeapPointer(p), !kSanitizer);
        // Only a lower bound is checked here, because the rounding of the sanitizer's allocator
        // differs from the pool's.
        EXPECT_GE(osiMemAllocSize(p), 10);
        void *q = osiRealloc(p, 200);
        ASSERT_NE(q, nullptr);
        EXPECT_GE(osiMemAllocSize(q), 200);
        osiFree(q);
        osiFree(nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemMalloc, CallocZeroesAndRejectsBadProducts)
{
    auto r = sim::runFirmware([] {
        EXPECT_EQ(osiCalloc(0, 8), nullptr);
        EXPECT_EQ(osiCalloc(8, 0), nullptr);
        // In 32 bits this product would wrap to 0, and the next one to 0xfffffffe.
        EXPECT_EQ(osiCalloc(0x10000, 0x10000), nullptr); // 2^32 does not fit
        EXPECT_EQ(osiCalloc(0xffffffffu, 2), nullptr);
        // The rest depends on osiCalloc using the default pool, which it does not in the sanitizer
        // build. This return ends the lambda normally, so the run still counts as finished.
        if (kSanitizer)
            return;
        EXPECT_EQ(osiMalloc(0x7fffffff), nullptr);
        // Dirty a block, give it back and get it again through calloc.
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        osiMemPool_t *system = gOsiDefaultHeap;
        // The pool has no other blocks, so after the free the same request gets the same address
        // again. That is how the test knows that calloc was handed the dirty bytes.
        uint8_t *dirty = alloc(pool, 300);
        memset(dirty, 0xaa, 300);
        osiFree(dirty);
        osiPoolSetDefault(&pool->head);
        auto *z = static_cast<uint8_t *>(osiCalloc(30, 10));
        // The system heap goes back in before the ASSERT: a failed ASSERT returns at once and
        // would leave the test pool as the default.
        osiPoolSetDefault(system);
        ASSERT_EQ(z, dirty);
        EXPECT_TRUE(std::all_of(z, z + 300, [](uint8_t b) { return b == 0; }));
        osiFree(z);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemPool, SetDefaultRoutesMallocAndIgnoresBadPools)
{
    SKIP_WHEN_MALLOC_IS_HOSTS();
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        osiMemPool_t *system = gOsiDefaultHeap;
        ASSERT_NE(system, &pool->head); // the first pool stays the default
        osiPoolSetDefault(nullptr);
        // A pool of the fixed type is refused as the default, just as null is.
        osiMemPool_t fake = {};
        fake.type = OSI_MEM_POOL_TYPE_FIXED;
        osiPoolSetDefault(&fake);
        // The result is kept in a variable and checked once the system heap is back. The test
        // framework allocates from the default heap, and its blocks would otherwise end up in the
        // private pool.
        bool unchanged = gOsiDefaultHeap == system;
        osiPoolSetDefault(&pool->head);
        void *p = osiMalloc(40);
        osiPoolSetDefault(system);
        EXPECT_TRUE(unchanged);
        EXPECT_GE((uintptr_t)p, pool->head.pool_start);
        EXPECT_LT((uintptr_t)p, pool->head.pool_end);
        // The default is the system heap again, yet the block returns to its own pool: the heap
        // index in its header decides, not the current default.
        osiFree(p);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
    });
    EXPECT_TRUE(r.finished);
}

// ---- pool creation and registry ----

TEST(MemPool, InitPlacesAlignedBoundsAndRejectsBadInput)
{
    auto r = sim::runFirmware([] {
        EXPECT_EQ(osiBlockPoolInit(nullptr, 4096, 0), nullptr);
        // 16 bytes remain after the control structure, less than the smallest block of 24.
        EXPECT_EQ(osiBlockPoolInit(gPoolArea, sizeof(osiBlockPool_t) + 16, 0), nullptr); // no room for a block
        EXPECT_EQ(osiBlockPoolInit(gPoolArea, 4096, 64, 10, 0), nullptr);                // fixed pools not built
        // A start and size that are not multiples of 8. The control structure moves up from offset
        // 3 to offset 8, and the end, 3 + 10001 = 10004, moves down to 10000. The head still keeps
        // the pointer and size as they were passed in.
        osiBlockPool_t *pool = osiBlockPoolInit(gPoolArea + 3, 10001, 0);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ((uintptr_t)pool, (uintptr_t)gPoolArea + 8);
        EXPECT_EQ(pool->head.ptr, gPoolArea + 3);
        EXPECT_EQ(pool->head.size, 10001u);
        EXPECT_EQ(pool->head.pool_start, OSI_ALIGN_UP((uintptr_t)pool + sizeof(osiBlockPool_t), 8u));
        EXPECT_EQ(pool->head.pool_end, ((uintptr_t)gPoolArea + 3 + 10001) & ~7u);
        EXPECT_EQ(gOsiHeaps[pool->head.index], &pool->head);
        EXPECT_NE(gOsiDefaultHeap, &pool->head);
        osiMemPoolStat_t s = statOf(pool);
        EXPECT_EQ((uintptr_t)s.start, pool->head.pool_start);
        EXPECT_EQ(s.size, areaBytes(pool));
        EXPECT_EQ(s.index, pool->head.index);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
        EXPECT_TRUE(osiMemIsHeapPointer((void *)pool->head.pool_start));
        EXPECT_TRUE(osiMemIsHeapPointer((void *)(pool->head.pool_end - 1)));
        EXPECT_FALSE(osiMemIsHeapPointer((void *)pool->head.pool_end));
        // The control structure lies in the caller's memory but below pool_start, so it does not
        // count as heap.
        EXPECT_FALSE(osiMemIsHeapPointer(pool));
        EXPECT_FALSE(osiMemIsHeapPointer(nullptr));
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemPool, RegistryHoldsSixteenPools)
{
    auto r = sim::runFirmware([] {
        constexpr size_t kSmall = 512;
        int created = 0;
        int used = 0;
        // Slots taken before the test, such as the system heap's, count towards the limit.
        for (auto *p : gOsiHeaps)
            used += p != nullptr;
        osiMemPool_t *system = gOsiDefaultHeap;
        std::vector<uint32_t> indexes;
        // The area has room for 128 pools of 512 bytes, so it is the registry and not the memory
        // that ends this loop.
        for (size_t off = 0; off + kSmall <= kPoolBytes && created < OSI_MEM_POOL_MAX; off += kSmall) {
            osiBlockPool_t *pool = osiBlockPoolInit(gPoolArea + off, kSmall, 0);
            if (pool == nullptr)
                break;
            indexes.push_back(pool->head.index);
            // Each pool allocates with its own heap index in the headers.
            void *p = alloc(pool, 10);
            ASSERT_NE(p, nullptr);
            // The heap index fills the top four bits of the second header word, which gives the
            // values 0 to 15.
            EXPECT_EQ(headerOf(p)[1] >> 28, pool->head.index);
            osiFree(p);
            created++;
        }
        EXPECT_EQ(created + used, OSI_MEM_POOL_MAX);
        std::sort(indexes.begin(), indexes.end());
        EXPECT_EQ(std::unique(indexes.begin(), indexes.end()), indexes.end());
        // The loop did not reach the last 512 bytes of the area, so this refusal comes from the
        // full registry.
        EXPECT_EQ(osiBlockPoolInit(gPoolArea + kPoolBytes - kSmall, kSmall, 0), nullptr);
        EXPECT_EQ(gOsiDefaultHeap, system);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemPool, AllocSizeReadsTheHeader)
{
    auto r = sim::runFirmware([] {
        ASSERT_NE(gOsiHeaps[0], nullptr); // the system heap takes the first slot
        EXPECT_EQ(osiMemAllocSize(nullptr), 0);
        // The kernel's static stacks carry a heap-style header {0, 512}.
        alignas(8) static uint32_t stack[16];
        stack[0] = 0;
        stack[1] = 512;
        // 512 units of 8 bytes are 4096, less 8 for the header and 1 for the guard. Heap index 0
        // has to name a registered pool for this to work, hence the check of the first slot above.
        EXPECT_EQ(osiMemAllocSize(&stack[2]), 4087);
        int empty_slot = -1;
        for (int n = OSI_MEM_POOL_MAX - 1; n >= 0 && empty_slot < 0; n--) {
            if (gOsiHeaps[n] == nullptr)
                empty_slot = n;
        }
        ASSERT_GE(empty_slot, 0);
        // The same size with the index of an unregistered slot: the header cannot belong to a
        // heap, and the answer is -1.
        stack[1] = 512 | ((uint32_t)empty_slot << 28);
        EXPECT_EQ(osiMemAllocSize(&stack[2]), -1);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemPool, HandleRangeCheck)
{
    if (kSanitizer) {
        EXPECT_FALSE(OSI_HANDLE_IN_RAM((void *)nullptr));
        EXPECT_TRUE(OSI_HANDLE_IN_RAM((void *)0x10));
        return;
    }
    // The firmware build accepts 0x80000000 up to but not including 0x81000000, a 16 MiB window;
    // the values sit on both sides of each edge. The sanitizer build above just tells null from
    // non-null.
    const struct {
        uintptr_t p;
        bool in_ram;
    } cases[] = {{0, false},         {0x7fffffff, false}, {0x80000000, true},
                 {0x80ffffff, true}, {0x81000000, false}, {0xffffffff, false}};
    for (const auto &c : cases)
        EXPECT_EQ(OSI_HANDLE_IN_RAM((void *)c.p), c.in_ram) << std::hex << c.p;
}

// ---- realloc ----

// What lies right above the block being reallocated.
constexpr int kRestOfPool = -1; // the pool's big free block
constexpr int kUsedBlock = 0;   // a used block
// > 0: a free hole left by a request of that size, with a used block above it

struct ReallocCase {
    const char *name;
    size_t from;
    size_t to;
    int above;
    bool same_pointer;
};
// In block sizes, 100 takes 112 and 40 takes 56. Shrinking to 40 leaves 56 to split off and stays.
// Shrinking to 72 needs 88 and leaves 24, which is not enough to stay in place. Growing 40 to 100
// over a hole of 40 needs 112 and finds 56 + 56, an exact fit, while 110 needs 120 and has to
// move. Both 17 and 22 take 32 bytes, and that realloc still moves, so callers cannot count on
// keeping the pointer even when the block would do.
const ReallocCase kRealloc[] = {
    {"shrink in place", 100, 40, kRestOfPool, true},
    {"shrink in place under a used block", 100, 40, kUsedBlock, true},
    {"shrink leaving exactly 24 bytes moves", 100, 72, kUsedBlock, false},
    {"shrink without room to split moves", 100, 90, kRestOfPool, false},
    {"same size moves", 100, 100, kUsedBlock, false},
    {"grow over the free block above", 40, 200, kRestOfPool, true},
    {"grow into a hole that fits exactly", 40, 100, 40, true},
    {"grow into a larger hole splits it", 40, 100, 200, true},
    {"grow past a hole moves", 40, 110, 40, false},
    {"grow under a used block moves", 40, 200, kUsedBlock, false},
    {"grow within the rounding moves", 17, 22, kUsedBlock, false},
};

TEST(MemRealloc, InPlaceOrMovedWithContent)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        for (const auto &c : kRealloc) {
            SCOPED_TRACE(c.name);
            // The pool is one free block at this point, so p, the hole and the blocker lie next to
            // each other in this order. The order of these calls is what builds the layout named
            // in the table.
            uint8_t *p = alloc(pool, c.from);
            uint8_t *hole = c.above > 0 ? alloc(pool, c.above) : nullptr;
            uint8_t *blocker = c.above != kRestOfPool ? alloc(pool, 8) : nullptr;
            // Without a hole this is a free of null, which does nothing.
            osiFree(hole);
            ASSERT_NE(p, nullptr);
            fill(p, c.from, 0x31);
            auto *q = static_cast<uint8_t *>(osiRealloc(p, c.to));
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(q == p, c.same_pointer);
            EXPECT_TRUE(holds(q, std::min(c.from, c.to), 0x31));
            EXPECT_GE(osiMemAllocSize(q), (int)c.to);
            // The guard has to be written again at the new end, whether the block shrank, grew or
            // moved.
            EXPECT_EQ(q[osiMemAllocSize(q)], OSI_MEM_GUARD_BYTE);
            EXPECT_TRUE(scanErrorsIn(pool).empty());
            osiFree(q);
            osiFree(blocker);
            EXPECT_TRUE(poolIsOneFreeBlock(pool));
        }
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemRealloc, FailureKeepsTheOldBlockAndZeroFrees)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        uint8_t *p = alloc(pool, 100);
        uint8_t *blocker = alloc(pool, 8);
        fill(p, 100, 0x55);
        // Both sizes exceed the pool. A null result here means that p is untouched and still owned
        // by the caller.
        EXPECT_EQ(osiRealloc(p, kPoolBytes), nullptr);
        EXPECT_EQ(osiRealloc(p, 0x7fffffff), nullptr);
        EXPECT_TRUE(holds(p, 100, 0x55));
        EXPECT_EQ(osiMemAllocSize(p), 103);
        // Null means success in this case: the block is gone, and freeing p again would be a
        // double free.
        EXPECT_EQ(osiRealloc(p, 0), nullptr); // frees
        osiFree(blocker);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
        EXPECT_TRUE(scanErrorsIn(pool).empty());
    });
    EXPECT_TRUE(r.finished);
}

// ---- aligned allocation ----

TEST(MemMemalign, RejectsNonPowersOfTwo)
{
    auto r = sim::runFirmware([] {
        // Zero is refused here, while osiBlockPoolAlloc takes an align of 0 as no special
        // alignment.
        for (size_t align : {0u, 3u, 12u, 48u, 100u})
            EXPECT_EQ(osiMemalign(align, 10), nullptr) << align;
        void *p = osiMemalign(64, 10);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(OSI_IS_ALIGNED(p, 64));
        osiFree(p);
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(alloc(pool, 10, 3), nullptr);
        EXPECT_EQ(alloc(pool, 10, 24), nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemMemalign, AlignsForEveryStartOffset)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        const size_t aligns[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 4096};
        const size_t sizes[] = {1, 10, 16, 100, 1000};
        // A block of varying size in front moves the free block's start
        // through every 8-byte offset modulo the alignment.
        for (size_t align : aligns) {
            for (size_t size : sizes) {
                // Fronts 1 and 9 both take a 24-byte block, and from there each step adds 8, up to
                // 144 bytes for a front of 129.
                for (size_t front = 1; front <= 136; front += 8) {
                    uint8_t *before = alloc(pool, front);
                    uint8_t *p = alloc(pool, size, align);
                    ASSERT_NE(p, nullptr) << align << " " << size << " " << front;
                    EXPECT_TRUE(OSI_IS_ALIGNED(p, std::max<size_t>(align, 8))) << align;
                    EXPECT_GE(osiMemAllocSize(p), (int)size);
                    // The whole request is written before the scan, so a block that overlaps a
                    // neighbour's header or a guard byte shows up as an error.
                    memset(p, 0x77, size);
                    EXPECT_TRUE(scanErrorsIn(pool).empty()) << align << " " << size << " " << front;
                    osiFree(before);
                    osiFree(p);
                    ASSERT_TRUE(poolIsOneFreeBlock(pool)) << align << " " << size << " " << front;
                }
            }
        }
        EXPECT_EQ(alloc(pool, 10, 1u << 25), nullptr);
    });
    EXPECT_TRUE(r.finished);
}

// ---- merging ----

TEST(MemFree, ThreeNeighboursMergeInEveryOrder)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (const auto &order : orders) {
            SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
            uint8_t *b[3] = {alloc(pool, 40), alloc(pool, 100), alloc(pool, 60)};
            uint8_t *top = alloc(pool, 8); // keeps the three apart from the rest of the pool
            ASSERT_NE(top, nullptr);
            // The requests take 56, 112 and 72 bytes, 240 together.
            uint32_t merged = blockBytesOf(b[0]) + blockBytesOf(b[1]) + blockBytesOf(b[2]);
            uint32_t avail = statOf(pool).avail_size;
            for (int i : order)
                osiFree(b[i]);
            EXPECT_EQ(statOf(pool).avail_size, avail + merged);
            EXPECT_TRUE(scanErrorsIn(pool).empty());
            // One block of exactly the merged size sits where the first was.
            uint8_t *whole = alloc(pool, merged - 9);
            EXPECT_EQ(whole, b[0]);
            EXPECT_EQ(blockBytesOf(whole), merged);
            osiFree(whole);
            osiFree(top);
            EXPECT_TRUE(poolIsOneFreeBlock(pool));
        }
    });
    EXPECT_TRUE(r.finished);
}

// ---- statistics ----

TEST(MemStat, LargestFreeBlockAndArguments)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        osiMemPoolStat_t s;
        EXPECT_FALSE(osiMemPoolStat(&pool->head, nullptr));
        // A null pool selects the default heap, but a null output is refused.
        EXPECT_TRUE(osiMemPoolStat(nullptr, &s)); // the default heap
        EXPECT_EQ(s.index, gOsiDefaultHeap->index);
        EXPECT_EQ(statOf(pool).max_block_size, areaBytes(pool) - 8);

        // Three free blocks of one size class with the largest not first:
        // 296 goes first, 264 and then 280 to the tail; taking 296 leaves 264 first.
        uint8_t *a = alloc(pool, 295), *s1 = alloc(pool, 1);
        uint8_t *b = alloc(pool, 263), *s2 = alloc(pool, 1);
        uint8_t *c = alloc(pool, 279), *s3 = alloc(pool, 1);
        // This takes everything that is left, so the three blocks freed below are the pool's
        // entire free memory.
        uint8_t *rest = alloc(pool, statOf(pool).max_block_size - 1);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(statOf(pool).max_block_size, 0u);
        EXPECT_EQ(statOf(pool).avail_size, 0u);
        EXPECT_EQ(alloc(pool, 1), nullptr);
        osiFree(a);
        osiFree(b);
        osiFree(c);
        // The list's first block is taken when it is large enough, even
        // though a later one fits exactly.
        EXPECT_EQ(alloc(pool, 263), a);
        osiFree(a);
        EXPECT_EQ(statOf(pool).max_block_size, 296u);
        EXPECT_EQ(alloc(pool, 295), a);
        // The list now starts with 264 and 280 comes after it, so the statistics have to look past
        // the first block of a class.
        EXPECT_EQ(statOf(pool).max_block_size, 280u);
        // With their headers the two free blocks are 272 and 288 bytes.
        EXPECT_EQ(statOf(pool).avail_size, 272u + 288u);
        for (uint8_t *p : {a, s1, s2, s3, rest})
            osiFree(p);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
    });
    EXPECT_TRUE(r.finished);
}

// ---- corruption scan ----

TEST(MemScan, ReportsEachKindOfDamage)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        EXPECT_TRUE(scanErrorsIn(pool).empty());
        // The six blocks lie in this order in the pool, and the scan reports in address order, so
        // the expected table follows it. The block with the broken size is last, since the size
        // field is what tells where the next block starts.
        uint8_t *guard = alloc(pool, 15);
        uint8_t *index = alloc(pool, 30);
        uint8_t *prev = alloc(pool, 30);
        uint8_t *free_block = alloc(pool, 30);
        uint8_t *keep = alloc(pool, 30);
        uint8_t *size = alloc(pool, 30);
        ASSERT_NE(size, nullptr);
        // A 30-byte request takes a 40-byte block that starts 8 bytes before the data. The footer
        // is its last four bytes, so it begins at free_block + 28.
        osiFree(free_block);

        guard[15] = 0; // one byte past a 15-byte request
        // Flips the lowest bit of the heap index, which then names another slot.
        headerOf(index)[1] ^= 1u << 28;
        // Bit 31 of the first word says that the block below is in use. The caller address shares
        // this word, and the scan still has to report it correctly.
        headerOf(prev)[0] ^= 0x80000000u;
        *reinterpret_cast<uint32_t *>(free_block - 8 + 40 - 4) = 0x1234; // the footer
        // One unit is 8 bytes, less than the smallest block of 24; the index bits above the size
        // stay as they were.
        headerOf(size)[1] = (headerOf(size)[1] & ~0x3fffffu) | 1u;

        auto errors = scanErrorsIn(pool);
        const struct {
            uint8_t *p;
            uint32_t flags;
        } expected[] = {{guard, OSI_MEM_ERR_GUARD},
                        {index, OSI_MEM_ERR_HEAP_INDEX},
                        {prev, OSI_MEM_ERR_PREV_USED},
                        {free_block, OSI_MEM_ERR_FOOTER},
                        {size, OSI_MEM_ERR_SIZE}};
        ASSERT_EQ(errors.size(), OSI_ARRAY_SIZE(expected));
        for (size_t i = 0; i < errors.size(); i++) {
            EXPECT_EQ(errors[i].address, expected[i].p) << i;
            EXPECT_EQ(errors[i].flags, expected[i].flags) << i;
            EXPECT_EQ(errors[i].caller, kCaller) << i;
        }
        (void)keep;
        // The output limit is respected.
        osiMemErrorBlock_t two[2];
        EXPECT_EQ(osiMemScanError(two, 2), 2);
        EXPECT_EQ(osiMemScanError(two, 0), 0);
        EXPECT_EQ(osiMemScanError(nullptr, 2), 0);
    });
    EXPECT_TRUE(r.finished);
}

// ---- corruption found by free ----

struct FreeCase {
    const char *name;
    bool panics;
    bool needs_firmware_malloc; // a pointer the sanitizer's free would take
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*run)(osiBlockPool_t *pool);
};

const FreeCase kFreeCases[] = {
    {"Intact", false, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 15);
         // The last byte of the request belongs to the caller; the guard is the next one.
         p[14] = 0;
         osiFree(p);
     }},
    {"GuardByteOverwritten", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 15);
         p[15] = 0;
         osiFree(p);
     }},
    {"DoubleFree", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 15);
         osiFree(p);
         osiFree(p);
     }},
    {"FreeOfFreeBlockEndingInGuardValue", true, false,
     [](osiBlockPool_t *pool) {
         // b keeps a from merging with the free rest of the pool, so a's header still gives its
         // own size after the free.
         uint8_t *a = alloc(pool, 40), *b = alloc(pool, 40);
         (void)b;
         osiFree(a);
         a[osiMemAllocSize(a)] = OSI_MEM_GUARD_BYTE; // only the state says it is free
         osiFree(a);
     }},
    {"DoubleFreeAfterMerge", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *a = alloc(pool, 40), *b = alloc(pool, 40);
         // Freeing b then merges it into a's block, leaving b's old header in the middle of free
         // memory. The second free has to notice that.
         osiFree(a);
         osiFree(b);
         osiFree(b);
     }},
    {"InteriorPointer", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 100);
         // The header of p + 16 would be read from p[8] to p[15]; zeroing makes its content known.
         // The offset of 16 keeps the pointer aligned, so the alignment check is not what catches
         // this case.
         memset(p, 0, 100);
         osiFree(p + 16);
     }},
    {"HeapIndexOfEmptySlot", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 15);
         uint32_t slot = OSI_MEM_POOL_MAX - 1;
         while (gOsiHeaps[slot] != nullptr)
             slot--;
         // The lower 28 bits, size included, stay intact, so the index is the one thing wrong with
         // this block.
         headerOf(p)[1] = (headerOf(p)[1] & 0x0fffffffu) | (slot << 28);
         osiFree(p);
     }},
    {"BrokenFooterBelow", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *a = alloc(pool, 40), *b = alloc(pool, 40);
         osiFree(a);
         // The word just below b's header is the footer of the free block a. Freeing b would merge
         // downwards through it, to an address that is no block.
         headerOf(b)[-1] = 0x1234;
         osiFree(b);
     }},
    {"BelowNotFree", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *a = alloc(pool, 40), *b = alloc(pool, 40);
         // The footer of a free block holds the address of its header. With that forged and the
         // bit in b's header cleared, the remaining contradiction is that a itself is still in
         // use.
         headerOf(b)[-1] = (uint32_t)(uintptr_t)headerOf(a); // a footer that would be right
         headerOf(b)[0] &= ~0x80000000u;
         osiFree(b);
     }},
    {"FirstWordOfPool", true, false,
     [](osiBlockPool_t *pool) { osiFree(reinterpret_cast<void *>(pool->head.pool_start)); }},
    {"UnalignedInPool", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 40);
         // Block pointers are multiples of 8, so an offset of 4 cannot be one.
         osiFree(p + 4);
     }},
    {"OutsideAnyPool", true, true,
     [](osiBlockPool_t *) {
         // Aligned to 8, so the pointer is rejected for lying outside the pools and not for its
         // alignment.
         alignas(8) static uint32_t stray[4];
         osiFree(&stray[2]);
     }},
    {"ReallocOfCorruptBlock", true, false,
     [](osiBlockPool_t *pool) {
         uint8_t *p = alloc(pool, 15);
         p[15] = 0;
         // A realloc has to make the same checks as a free before it touches the block, even when
         // the new size is smaller.
         osiRealloc(p, 8);
     }},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FreeCase. Without
// it a failure prints the raw bytes of the struct.
void PrintTo(const FreeCase &c, std::ostream *os) { *os << c.name; }

class MemFreeChecks : public testing::TestWithParam<FreeCase> {};

TEST_P(MemFreeChecks, PanicOnCorruption)
{
    const FreeCase &c = GetParam();
    if (c.needs_firmware_malloc)
        SKIP_WHEN_MALLOC_IS_HOSTS();
    auto r = sim::runFirmware([&] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        c.run(pool);
    });
    // Both flags are compared: a case that should panic must do so, and must not reach the end of
    // its code either.
    EXPECT_EQ(r.panicked, c.panics);
    EXPECT_EQ(r.finished, !c.panics);
}

// The names become part of the test name, as in DoubleFree, so they must be unique and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Mem, MemFreeChecks, testing::ValuesIn(kFreeCases),
                         [](const testing::TestParamInfo<FreeCase> &info) { return std::string(info.param.name); });

// ---- event ring ----

TEST(MemRecords, NewestFirstWithCallerEncoding)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        std::vector<osiMemRecord_t> all(2000); // allocated before the events looked at
        // A record stores the caller address shifted right by one, with bit 31 set for an
        // allocation. Address 0x1000 gives 0x80000800 here, and the free from 0x2002 gives 0x1001.
        void *p = osiBlockPoolAlloc(pool, 20, 0, 0x1000);
        osiFreeFrom(p, 0x2002);
        void *q = osiBlockPoolAlloc(pool, 20, 0, 0x3004);
        osiMemRecord_t rec[3];
        int n = osiMemRecordGetLast(rec, 3);
        osiFreeFrom(q, 0x4000);
        // Both reads come before the first expectation, because the framework's own heap use would
        // add newer events in front of these.
        int got = osiMemRecordGetLast(all.data(), 2000);
        ASSERT_EQ(n, 3);
        EXPECT_EQ(rec[0].caller, 0x80001802u);
        EXPECT_EQ(rec[0].ptr, q);
        EXPECT_EQ(rec[1].caller, 0x1001u);
        EXPECT_EQ(rec[1].ptr, p);
        EXPECT_EQ(rec[2].caller, 0x80000800u);
        EXPECT_EQ(rec[2].ptr, p);

        EXPECT_EQ(got, OSI_MEM_RECORD_COUNT);
        EXPECT_EQ(all[0].caller, 0x2000u);
        EXPECT_EQ(all[0].ptr, q);
        EXPECT_EQ(osiMemRecordGetLast(nullptr, 3), 0);
        EXPECT_EQ(osiMemRecordGetLast(rec, 0), 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST(MemRecords, RingWrapsAfterAThousandEvents)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        std::vector<osiMemRecord_t> all(OSI_MEM_RECORD_COUNT);
        // 600 allocations and frees: 1200 events, more than the ring holds.
        for (uint32_t i = 0; i < 600; i++) {
            // Round i records i with bit 31 set for the allocation and i + 1 for the free, so each
            // value tells which round it came from.
            void *p = osiBlockPoolAlloc(pool, 8, 0, 2 * i);
            osiFreeFrom(p, 2 * i + 2);
        }
        osiMemRecordGetLast(all.data(), OSI_MEM_RECORD_COUNT);
        for (uint32_t k = 0; k < OSI_MEM_RECORD_COUNT; k++) {
            // Counting back from the newest event, even entries are frees and odd ones
            // allocations. Entry 0 is the free of round 599 with value 600, entry 1 its
            // allocation, and entry 2 the free of round 598 with value 599.
            uint32_t i = 599 - k / 2;
            uint32_t want = (k % 2 == 0) ? i + 1 : (i | 0x80000000u);
            ASSERT_EQ(all[k].caller, want) << k;
        }
    });
    EXPECT_TRUE(r.finished);
}

// ---- recycler ----

TEST(MemRecycler, PutRefusesDuplicatesAndOverflowAndEmptyFreesOnce)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(osiMemRecyclerCreate(0), nullptr);
        osiMemRecycler_t *d = osiMemRecyclerCreate(2);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->size, 2u);
        EXPECT_GE(osiMemAllocSize(d), (int)(5 * sizeof(uint32_t)));
        uint8_t *a = alloc(pool, 10), *b = alloc(pool, 10), *c = alloc(pool, 10);
        // Putting null succeeds but takes no slot, as the count of 2 below shows.
        EXPECT_TRUE(osiMemRecyclerPut(d, nullptr));
        EXPECT_FALSE(osiMemRecyclerPut(nullptr, a));
        EXPECT_TRUE(osiMemRecyclerPut(d, a));
        // A block that is already held is refused, as emptying the recycler would otherwise free
        // it twice.
        EXPECT_FALSE(osiMemRecyclerPut(d, a));
        EXPECT_TRUE(osiMemRecyclerPut(d, b));
        // After a refusal the caller still owns the block; c is put again once there is room.
        EXPECT_FALSE(osiMemRecyclerPut(d, c)); // full
        EXPECT_EQ(d->count, 2u);
        EXPECT_EQ(d->max_count, 2u);
        osiMemRecyclerEmpty(d); // a second free of a or b would panic
        EXPECT_EQ(d->count, 0u);
        // Emptying resets count but not max_count, which keeps the highest fill level.
        EXPECT_EQ(d->max_count, 2u);
        EXPECT_TRUE(osiMemRecyclerPut(d, c));
        // c is still held at this point. Deleting has to free it as well, or the pool would not be
        // one block again.
        osiMemRecyclerDelete(d);
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
        osiMemRecyclerEmpty(nullptr);
        osiMemRecyclerDelete(nullptr);
    });
    EXPECT_TRUE(r.finished);
}

// ---- randomized use against a shadow model ----

TEST(MemStress, RandomUseKeepsContentsAndEndsAsOneBlock)
{
    auto r = sim::runFirmware([] {
        osiBlockPool_t *pool = makePool();
        ASSERT_NE(pool, nullptr);
        // The model's record of one block: its address, the requested size and the seed of the
        // pattern written into it. A null p marks a free slot.
        struct Live {
            uint8_t *p = nullptr;
            size_t size = 0;
            uint8_t seed = 0;
        };
        Live live[64];
        // A fixed seed makes each run take the same steps, so a step number in a failure can be
        // reproduced. It must not be 0, because the shifts and XORs below would then yield nothing
        // but 0.
        uint32_t rng = 12345;
        auto next = [&rng] {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            return rng;
        };
        auto randomSize = [&] {
            uint32_t k = next() % 10;
            // Six in ten sizes are up to 64, three in ten up to 1024 and one in ten up to 8192.
            // The mix fragments the pool and fills it at times.
            return k < 6 ? 1 + next() % 64 : k < 9 ? 1 + next() % 1024 : 1 + next() % 8192;
        };
        int failures = 0;
        for (int step = 0; step < 20000; step++) {
            Live &l = live[next() % 64];
            uint32_t op = next() % 3;
            // The content is checked before the slot is changed, so damage done by work on other
            // blocks since the last visit is noticed.
            if (l.p != nullptr && !holds(l.p, l.size, l.seed)) {
                ADD_FAILURE() << "content lost at step " << step;
                // ADD_FAILURE does not stop the test, so the return is needed to avoid going on
                // with a damaged pool.
                return;
            }
            if (l.p == nullptr) {
                size_t size = randomSize();
                // A quarter of the allocations ask for an alignment of 16 to 512; the others pass
                // 0.
                size_t align = (next() % 4 == 0) ? (size_t)16 << (next() % 6) : 0;
                l.p = alloc(pool, size, align);
                if (l.p == nullptr) {
                    failures++;
                    continue;
                }
                if (align != 0 && !OSI_IS_ALIGNED(l.p, align)) {
                    ADD_FAILURE() << "misaligned at step " << step;
                    return;
                }
                l.size = size;
            } else if (op == 0) {
                osiFree(l.p);
                l.p = nullptr;
                continue;
            } else {
                size_t size = randomSize();
                auto *q = static_cast<uint8_t *>(osiRealloc(l.p, size));
                if (q == nullptr) {
                    failures++;
                    continue; // the old block stays valid and is still checked
                }
                // Just the part common to the old and the new size has to survive, and it is still
                // in the old pattern.
                if (!holds(q, std::min(size, l.size), l.seed)) {
                    ADD_FAILURE() << "realloc lost content at step " << step;
                    return;
                }
                l.p = q;
                l.size = size;
            }
            if (osiMemAllocSize(l.p) < (int)l.size) {
                ADD_FAILURE() << "short block at step " << step;
                return;
            }
            // A new seed for each write, so stale content from an earlier use of the same memory
            // is unlikely to pass as current.
            l.seed = (uint8_t)next();
            fill(l.p, l.size, l.seed);
            if (step % 500 == 0 && !scanErrorsIn(pool).empty()) {
                ADD_FAILURE() << "scan error at step " << step;
                return;
            }
        }
        // Without a failed request the paths for a full pool were not tried, and the run would
        // prove less than it seems to.
        EXPECT_GT(failures, 0); // the pool ran full at times
        for (Live &l : live) {
            if (l.p != nullptr) {
                EXPECT_TRUE(holds(l.p, l.size, l.seed));
                osiFree(l.p);
            }
        }
        EXPECT_TRUE(poolIsOneFreeBlock(pool));
        EXPECT_TRUE(scanErrorsIn(pool).empty());
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

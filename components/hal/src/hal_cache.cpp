/* Cache maintenance by CP15 operations (ARMv7-A). */
#include "hal_cache.h"

namespace {

#if defined(__arm__)
inline void dataBarrier() { __asm__ volatile("dsb" ::: "memory"); }
inline void memoryBarrier() { __asm__ volatile("dmb" ::: "memory"); }
inline void instructionBarrier() { __asm__ volatile("isb" ::: "memory"); }
inline void cleanLine(uintptr_t mva) { __asm__ volatile("mcr p15, 0, %0, c7, c10, 1" ::"r"(mva) : "memory"); }
// Discards the line without writing it back, unlike cleanLine, which saves a dirty line and keeps
// it.
inline void invalidateLine(uintptr_t mva) { __asm__ volatile("mcr p15, 0, %0, c7, c6, 1" ::"r"(mva) : "memory"); }
inline void cleanBySetWay(uint32_t setWay) { __asm__ volatile("mcr p15, 0, %0, c7, c10, 2" ::"r"(setWay) : "memory"); }
inline void cleanInvalidateBySetWay(uint32_t setWay)
{
    __asm__ volatile("mcr p15, 0, %0, c7, c14, 2" ::"r"(setWay) : "memory");
}
inline void invalidateICacheAndBranchPredictor()
{
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 0\n"
                     "mcr p15, 0, %0, c7, c5, 6" ::"r"(0)
                     : "memory");
}
inline uint32_t readClidr()
{
    uint32_t v;
    __asm__ volatile("mrc p15, 1, %0, c0, c0, 1" : "=r"(v));
    return v;
}
inline uint32_t readCcsidr(uint32_t level)
{
    uint32_t v;
    // Selects the cache that the next CCSIDR read describes: the level goes in bits 3..1, and bit
    // 0 stays 0 for a data or unified cache. Without the isb the read could still describe the
    // previous selection.
    __asm__ volatile("mcr p15, 2, %0, c0, c0, 0" ::"r"(level << 1) : "memory");
    instructionBarrier();
    __asm__ volatile("mrc p15, 1, %0, c0, c0, 0" : "=r"(v));
    return v;
}
#else
/* No caches on the host: only keep the compiler from moving accesses. */
inline void dataBarrier() { __asm__ volatile("" ::: "memory"); }
inline void memoryBarrier() { __asm__ volatile("" ::: "memory"); }
inline void instructionBarrier() { __asm__ volatile("" ::: "memory"); }
inline void cleanLine(uintptr_t) {}
inline void invalidateLine(uintptr_t) {}
inline void cleanBySetWay(uint32_t) {}
inline void cleanInvalidateBySetWay(uint32_t) {}
inline void invalidateICacheAndBranchPredictor() {}
#endif

template <typename LineOp>
void forEachLine(const void *address, size_t size, LineOp op)
{
    if (size == 0)
        return;
    uintptr_t start = OSI_ALIGN_DOWN(uintptr_t(address), uintptr_t(HAL_CACHE_LINE_SIZE));
    uintptr_t end = uintptr_t(address) + size;
    for (uintptr_t line = start; line < end; line += HAL_CACHE_LINE_SIZE)
        op(line);
}

/* Applies a set/way operation to every line of every level that holds data. */
template <typename SetWayOp>
void forEachSetWay(SetWayOp op)
{
#if defined(__arm__)
    uint32_t clidr = readClidr();
    uint32_t levels = (clidr >> 24) & 7; /* level of coherence */
    for (uint32_t level = 0; level < levels; level++) {
        // Three bits per level: 0 means no cache, 1 instruction only, and 2 or more includes a
        // data or unified cache.
        uint32_t type = (clidr >> (3 * level)) & 7;
        if (type < 2)
            continue; /* no data cache at this level */
        uint32_t ccsidr = readCcsidr(level);
        // The line field is log2 of the words per line minus 2, so 1 gives shift 5, or 32 bytes.
        // Ways and sets are stored minus one.
        uint32_t lineShift = (ccsidr & 7) + 4;
        uint32_t ways = ((ccsidr >> 3) & 0x3ff) + 1;
        uint32_t sets = ((ccsidr >> 13) & 0x7fff) + 1;
        // The way number occupies the top bits: 4 ways give clz(3) = 30, bits 31..30. One way is
        // handled apart because clz of 0 is undefined.
        uint32_t wayShift = ways > 1 ? uint32_t(__builtin_clz(ways - 1)) : 0;
        for (uint32_t way = 0; way < ways; way++) {
            for (uint32_t set = 0; set < sets; set++)
                op((way << wayShift) | (set << lineShift) | (level << 1));
        }
    }
#else
    (void)op;
#endif
}

} // namespace

extern "C" void osiDCacheClean(const void *address, size_t size)
{
    // Earlier stores must be ordered before the cleaning; the closing dsb waits until the lines
    // have reached memory.
    memoryBarrier();
    forEachLine(address, size, cleanLine);
    dataBarrier();
}

extern "C" void osiDCacheInvalidate(const void *address, size_t size)
{
    // Whole lines are dropped, so unsaved data sharing the first or last line with the range is
    // lost as well.
    forEachLine(address, size, invalidateLine);
    dataBarrier();
}

extern "C" void osiDCacheCleanAll(void)
{
    memoryBarrier();
    forEachSetWay([](uint32_t setWay) { cleanBySetWay(setWay); });
    dataBarrier();
}

extern "C" void osiDCacheCleanInvalidateAll(void)
{
    memoryBarrier();
    forEachSetWay([](uint32_t setWay) { cleanInvalidateBySetWay(setWay); });
    dataBarrier();
}

extern "C" void osiICacheSyncAll(void)
{
    // New code must leave the data cache before the instruction cache refetches it. The dsb
    // completes the invalidation and the isb discards instructions already fetched.
    osiDCacheCleanAll();
    invalidateICacheAndBranchPredictor();
    dataBarrier();
    instructionBarrier();
}

extern "C" void osiICacheInvalidateAll(void)
{
    // Does no data-cache cleaning; code just written by the CPU needs osiICacheSyncAll.
    invalidateICacheAndBranchPredictor();
    dataBarrier();
    instructionBarrier();
}

/* The stack's memory (mem_clib_malloc and mem_clib_free, lwipopts.h): the
 * system heap, with a small cache of freed blocks in front of it.
 *
 * Every packet takes a handful of heap blocks of the same few sizes (a pool
 * pbuf for each packet received, a segment record and a RAM pbuf for each
 * one sent, a header pbuf for each acknowledgement) and gives them back
 * moments later. A block freed by the stack is kept here, by its usable
 * size, and handed out again to the next request that rounds to that size,
 * so the steady flow of packets does not walk the heap's lists, split and
 * merge blocks at every packet. What the cache keeps stays a heap block
 * allocated to the stack: bounded in count and in bytes, and given back to
 * the heap whenever the heap cannot serve a request of the stack. */
#include <stdint.h>
#include <stdlib.h>

#include "lwip/opt.h"
#include "osi_irq.h"
#include "osi_mem.h"

namespace {

#ifndef SIM_SANITIZE

/* Each slot holds blocks of one usable size; a request looks through the
 * few slots in turn. A block of a size that has no slot takes the slot used
 * least recently, whose blocks go back to the heap: sizes seen once do not
 * keep a slot from the sizes every packet uses. */
constexpr unsigned kSlots = 8;
constexpr unsigned kDepth = 8;
/* Larger blocks are rare on the packet path and go straight back. */
constexpr int kLargestCached = 1600;
/* The most the cache holds back from the heap in all. */
constexpr uint32_t kMaxCachedBytes = 24 * 1024;

struct Slot {
    int usable; /* 0: never used */
    unsigned count;
    uint32_t lastUse; /* of gUseClock */
    void *blocks[kDepth];
};

Slot gSlots[kSlots];
uint32_t gCachedBytes;
uint32_t gUseClock;

/* The heap's usable bytes for a request of n bytes: a data area of n + 8
 * rounded down to 8, at least 16, less the guard byte. A block that the heap
 * did not split may be larger: it is cached under its own size, and serves
 * requests that round to that. */
int usableFor(size_t n)
{
    size_t data = (n + 8) & ~size_t(7);
    if (data < 16)
        data = 16;
    return int(data) - 1;
}

void *take(size_t n)
{
    const int usable = usableFor(n);
    if (usable > kLargestCached)
        return nullptr;
    void *p = nullptr;
    uint32_t status = osiEnterCritical();
    for (Slot &s : gSlots) {
        if (s.usable == usable) {
            if (s.count > 0) {
                p = s.blocks[--s.count];
                gCachedBytes -= uint32_t(usable);
            }
            s.lastUse = ++gUseClock;
            break;
        }
    }
    osiExitCritical(status);
    return p;
}

/* Keeps p (usable bytes `usable`) when there is room; a slot taken over
 * from another size hands its blocks to `evicted` (count returned). */
bool keepLocked(void *p, int usable, void **evicted, unsigned *evictedCount)
{
    Slot *slot = nullptr;
    Slot *oldest = &gSlots[0];
    for (Slot &s : gSlots) {
        if (s.usable == usable) {
            slot = &s;
            break;
        }
        if (s.lastUse < oldest->lastUse)
            oldest = &s; /* a slot never used has 0 */
    }
    if (slot == nullptr) {
        slot = oldest;
        for (unsigned i = 0; i < slot->count; i++)
            evicted[i] = slot->blocks[i];
        *evictedCount = slot->count;
        gCachedBytes -= slot->count * uint32_t(slot->usable);
        slot->count = 0;
        slot->usable = usable;
    }
    slot->lastUse = ++gUseClock;
    if (slot->count >= kDepth || gCachedBytes + uint32_t(usable) > kMaxCachedBytes)
        return false;
    slot->blocks[slot->count++] = p;
    gCachedBytes += uint32_t(usable);
    return true;
}

bool keep(void *p)
{
    /* Only heap blocks: where the stack runs on a host thread of a test,
     * its blocks come from the host's allocator. */
    if (!osiMemIsHeapPointer(p))
        return false;
    const int usable = osiMemAllocSize(p);
    if (usable <= 0 || usable > kLargestCached)
        return false;
    void *evicted[kDepth];
    unsigned evictedCount = 0;
    uint32_t status = osiEnterCritical();
    const bool kept = keepLocked(p, usable, evicted, &evictedCount);
    osiExitCritical(status);
    for (unsigned i = 0; i < evictedCount; i++)
        free(evicted[i]);
    return kept;
}

/* The heap could not serve the stack: everything cached goes back. */
void releaseAll()
{
    for (Slot &s : gSlots) {
        for (;;) {
            void *p = nullptr;
            uint32_t status = osiEnterCritical();
            if (s.count > 0) {
                p = s.blocks[--s.count];
                gCachedBytes -= uint32_t(s.usable);
            }
            osiExitCritical(status);
            if (p == nullptr)
                break;
            free(p);
        }
    }
}

#else

/* Under the sanitizers every block goes straight back, so that a use after
 * free is still caught. */
void *take(size_t) { return nullptr; }
bool keep(void *) { return false; }
void releaseAll() {}

#endif

} // namespace

extern "C" {

void *lwip_port_malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    if (void *p = take(size))
        return p;
    void *p = malloc(size);
    if (p == nullptr) {
        releaseAll();
        p = malloc(size);
    }
    return p;
}

void lwip_port_free(void *ptr)
{
    if (ptr == nullptr)
        return;
    if (!keep(ptr))
        free(ptr);
}

/* Blocks the cache holds for the stack (the heap counts them as in use). */
unsigned lwip_port_cached_bytes(void)
{
#ifndef SIM_SANITIZE
    return gCachedBytes;
#else
    return 0;
#endif
}

/* Gives every cached block back to the heap. */
void lwip_port_release_cache(void) { releaseAll(); }

} // extern "C"

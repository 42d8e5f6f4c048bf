// The block pool behind the system heap, the pool registry, the malloc
// family, statistics, the corruption scan and the allocation-event ring.
//
// Block layout (every block starts on an 8-byte boundary):
//   word 0: bits 0..30 allocating code address >> 1, bit 31 prev_used
//   word 1: bits 0..21 block size in 8-byte units (header included),
//           bits 22..27 ref_count (1 allocated, 0 free), bits 28..31 heap index
//   allocated: data, the last byte of the block is the guard byte 0xFD
//   free:      next link, back link (address of the previous link field), ...,
//              last word = the block's own address (the footer)
// The footer and prev_used are the boundary tags: freeing a block finds and
// merges both neighbours without walking anything.

#include <stdarg.h>
#include <string.h>

#include "FreeRTOS.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_panic.h"

#ifdef SIM_SANITIZE
#include <stdlib.h>
#endif

// The firmware is ILP32 in both builds: link fields and footers are one word.
static_assert(sizeof(void *) == 4, "block links are 32-bit words");

struct osiBlockHeader {
    uint32_t tag;  // caller >> 1, prev_used
    uint32_t info; // size, ref_count, heap index
    // Only while the block is free:
    osiBlockHeader *next;
    osiBlockHeader **back; // the link field that points to this block
};
static_assert(offsetof(osiBlockHeader, next) == 8, "links follow the two header words");

osiMemPool_t *gOsiHeaps[OSI_MEM_POOL_MAX];
osiMemPool_t *gOsiDefaultHeap;
osiMemRecord_t gOsiMemRecords[OSI_MEM_RECORD_COUNT];
uint32_t gOsiMemRecordPos;

#ifdef SIM_SANITIZE
// The sanitizer runtime's allocator interface: tells whether it owns a
// pointer and how large that allocation is.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace {

using Block = osiBlockHeader;

constexpr uint32_t kUnit = 8;
constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kMinDataBytes = 16;
// The smallest free block (header, two links, footer) and so the smallest
// remainder worth splitting off.
constexpr uint32_t kSplitMinBytes = 24;
constexpr uint32_t kSizeMask = 0x3fffffu;
constexpr uint32_t kMaxBlockBytes = kSizeMask * kUnit;
constexpr uint32_t kRefShift = 22;
constexpr uint32_t kRefMask = 0x3fu << kRefShift;
constexpr uint32_t kHeapShift = 28;
constexpr uint32_t kPrevUsed = 0x80000000u;
constexpr uint8_t kGuard = OSI_MEM_GUARD_BYTE;

// Registry slot where the next registration starts looking.
uint32_t gLastPoolIndex;

class CriticalSection {
public:
    CriticalSection() : status_(osiEnterCritical()) {}
    ~CriticalSection() { osiExitCritical(status_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
    uint32_t status_;
};

// ---- block header fields ----

uint32_t blockBytes(const Block *b) { return (b->info & kSizeMask) * kUnit; }
uint32_t dataBytes(const Block *b) { return blockBytes(b) - kHeaderBytes; }
bool isUsed(const Block *b) { return (b->info & kRefMask) != 0; }
uint32_t heapIndex(const Block *b) { return b->info >> kHeapShift; }
bool prevUsed(const Block *b) { return (b->tag & kPrevUsed) != 0; }
uint32_t callerOf(const Block *b) { return b->tag << 1; }

void setPrevUsed(Block *b, bool used) { b->tag = used ? (b->tag | kPrevUsed) : (b->tag & ~kPrevUsed); }
void setCaller(Block *b, uintptr_t caller) { b->tag = (b->tag & kPrevUsed) | ((uint32_t)caller >> 1); }

uint32_t makeInfo(uint32_t bytes, bool used, uint32_t heap)
{
    return (bytes / kUnit) | (used ? (1u << kRefShift) : 0) | (heap << kHeapShift);
}

Block *blockAt(uintptr_t addr) { return reinterpret_cast<Block *>(addr); }
Block *blockOfData(const void *data) { return blockAt((uintptr_t)data - kHeaderBytes); }
void *dataOf(Block *b) { return reinterpret_cast<uint8_t *>(b) + kHeaderBytes; }
uintptr_t addrOf(const Block *b) { return (uintptr_t)b; }
Block *blockAbove(const Block *b) { return blockAt(addrOf(b) + blockBytes(b)); }

uint8_t *guardOf(const Block *b) { return reinterpret_cast<uint8_t *>(addrOf(b) + blockBytes(b) - 1); }
uint32_t *footerOf(const Block *b) { return reinterpret_cast<uint32_t *>(addrOf(b) + blockBytes(b) - 4); }
bool footerValid(const Block *b) { return *footerOf(b) == (uint32_t)addrOf(b); }

// ---- pools ----

osiBlockPool_t *asBlockPool(osiMemPool_t *pool)
{
    if (pool == nullptr || pool->type != OSI_MEM_POOL_TYPE_BLOCK)
        return nullptr;
    return reinterpret_cast<osiBlockPool_t *>(pool);
}

osiBlockPool_t *registeredBlockPool(uint32_t index)
{
    return index < OSI_MEM_POOL_MAX ? asBlockPool(gOsiHeaps[index]) : nullptr;
}

bool inBlockArea(const osiBlockPool_t *pool, uintptr_t addr)
{
    return addr >= pool->head.pool_start && addr < pool->head.pool_end;
}

// The registered block pool whose block area holds `addr`.
osiBlockPool_t *poolContaining(const void *addr)
{
    for (uint32_t n = 0; n < OSI_MEM_POOL_MAX; n++) {
        osiBlockPool_t *pool = registeredBlockPool(n);
        if (pool != nullptr && inBlockArea(pool, (uintptr_t)addr))
            return pool;
    }
    return nullptr;
}

bool isLastBlock(const osiBlockPool_t *pool, const Block *b) { return addrOf(b) + blockBytes(b) >= pool->head.pool_end; }

// ---- allocation-event ring ----

void recordEvent(uint32_t caller, void *ptr)
{
    osiMemRecord_t &r = gOsiMemRecords[gOsiMemRecordPos % OSI_MEM_RECORD_COUNT];
    r.caller = caller;
    r.ptr = ptr;
    gOsiMemRecordPos++;
}

void recordAlloc(uintptr_t caller, void *ptr) { recordEvent(((uint32_t)caller >> 1) | OSI_MEM_RECORD_ALLOC_FLAG, ptr); }
void recordFree(uintptr_t caller, void *ptr) { recordEvent((uint32_t)caller >> 1, ptr); }

// ---- free lists ----

uint32_t floorLog2(uint32_t v) { return 31u - (uint32_t)__builtin_clz(v); }
uint32_t listIndexOf(uint32_t data_bytes) { return floorLog2(data_bytes); }

osiBlockFreeList_t &listOf(osiBlockPool_t *pool, const Block *b) { return pool->free_list[listIndexOf(dataBytes(b))]; }

void listInit(osiBlockFreeList_t &list)
{
    list.first = nullptr;
    list.last = &list.first;
}

// A block at least as large as the list's first goes to the head, any other
// to the tail: the head stays a good first guess for the constant-time check.
void listInsert(osiBlockPool_t *pool, Block *b)
{
    uint32_t index = listIndexOf(dataBytes(b));
    osiBlockFreeList_t &list = pool->free_list[index];
    if (list.first == nullptr || blockBytes(b) >= blockBytes(list.first)) {
        b->next = list.first;
        if (b->next != nullptr)
            b->next->back = &b->next;
        else
            list.last = &b->next;
        list.first = b;
        b->back = &list.first;
    } else {
        b->next = nullptr;
        b->back = list.last;
        *list.last = b;
        list.last = &b->next;
    }
    pool->free_bitmap |= 1u << index;
}

void listRemove(osiBlockPool_t *pool, Block *b)
{
    osiBlockFreeList_t &list = listOf(pool, b);
    if (b->next != nullptr)
        b->next->back = b->back;
    else
        list.last = b->back;
    *b->back = b->next;
    if (list.first == nullptr)
        pool->free_bitmap &= ~(1u << listIndexOf(dataBytes(b)));
}

// A free block with at least `data` data bytes, or NULL.
Block *findFree(osiBlockPool_t *pool, uint32_t data)
{
    uint32_t index = listIndexOf(data);
    Block *first = pool->free_list[index].first;
    if (first != nullptr && dataBytes(first) >= data)
        return first;
    uint32_t above = index + 1 < 32 ? pool->free_bitmap & (~0u << (index + 1)) : 0;
    if (above != 0)
        return pool->free_list[__builtin_ctz(above)].first;
    for (Block *b = first; b != nullptr; b = b->next) {
        if (dataBytes(b) >= data)
            return b;
    }
    return nullptr;
}

// ---- block state changes ----

// A free block keeps the code address of its last owner (0 for new ones),
// which tells whom a damaged free block belonged to.
void makeFree(osiBlockPool_t *pool, Block *b, uint32_t bytes, bool prev_used, uintptr_t caller = 0)
{
    b->tag = prev_used ? kPrevUsed : 0;
    setCaller(b, caller);
    b->info = makeInfo(bytes, false, pool->head.index);
    *footerOf(b) = (uint32_t)addrOf(b);
}

void setAbovePrevUsed(osiBlockPool_t *pool, Block *b, bool used)
{
    if (!isLastBlock(pool, b))
        setPrevUsed(blockAbove(b), used);
}

// Turns [addr, addr + bytes), whose block below is in use, into a free block,
// merged with the block above when that one is free too.
void releaseRange(osiBlockPool_t *pool, uintptr_t addr, uint32_t bytes)
{
    uintptr_t above_addr = addr + bytes;
    if (above_addr < pool->head.pool_end) {
        Block *above = blockAt(above_addr);
        if (!isUsed(above)) {
            listRemove(pool, above);
            bytes += blockBytes(above);
        } else {
            setPrevUsed(above, false);
        }
    }
    Block *b = blockAt(addr);
    makeFree(pool, b, bytes, true);
    listInsert(pool, b);
}

// Block size for a request of n bytes: n data bytes and the guard byte, in
// whole 8-byte units, at least 16 data bytes. 0 when no block can be so large.
uint32_t blockBytesFor(size_t n)
{
    if (n >= kMaxBlockBytes)
        return 0;
    uint32_t data = ((uint32_t)n + kHeaderBytes) & ~(kUnit - 1);
    if (data < kMinDataBytes)
        data = kMinDataBytes;
    if (data + kHeaderBytes > kMaxBlockBytes)
        return 0;
    return data + kHeaderBytes;
}

// Makes the first `bytes` of the free block b (already off its list) the
// allocated block, returning the rest to the pool when worth it.
void *carveUsed(osiBlockPool_t *pool, Block *b, uint32_t bytes, bool prev_used, uintptr_t caller)
{
    uint32_t have = blockBytes(b);
    if (have - bytes >= kSplitMinBytes)
        releaseRange(pool, addrOf(b) + bytes, have - bytes);
    else
        bytes = have;
    b->tag = prev_used ? kPrevUsed : 0;
    setCaller(b, caller);
    b->info = makeInfo(bytes, true, pool->head.index);
    setAbovePrevUsed(pool, b, true);
    *guardOf(b) = kGuard;
    pool->head.avail_size -= bytes;
    void *data = dataOf(b);
    recordAlloc(caller, data);
    return data;
}

void *poolAlloc(osiBlockPool_t *pool, size_t size, uintptr_t caller)
{
    uint32_t bytes = blockBytesFor(size);
    if (bytes == 0)
        return nullptr;
    CriticalSection cs;
    Block *b = findFree(pool, bytes - kHeaderBytes);
    if (b == nullptr)
        return nullptr;
    listRemove(pool, b);
    return carveUsed(pool, b, bytes, prevUsed(b), caller);
}

bool isPowerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Aligned allocation: take a block large enough to slide the data address up
// to the next multiple of the alignment, give the part below back as a free
// block (at least 24 bytes, so one more alignment step when it would be
// smaller), then split the excess above as usual.
void *poolAllocAligned(osiBlockPool_t *pool, size_t align, size_t size, uintptr_t caller)
{
    uint32_t bytes = blockBytesFor(size);
    if (bytes == 0 || align >= kMaxBlockBytes)
        return nullptr;
    uint64_t aligned_data = ((uint64_t)size + 1 + align - 1) & ~((uint64_t)align - 1);
    uint64_t search = align + aligned_data + kSplitMinBytes;
    if (search + kHeaderBytes > kMaxBlockBytes)
        return nullptr;

    CriticalSection cs;
    Block *b = findFree(pool, (uint32_t)search);
    if (b == nullptr)
        return nullptr;
    listRemove(pool, b);
    bool prev_used = prevUsed(b);
    uintptr_t data = (uintptr_t)dataOf(b);
    uint32_t left = (uint32_t)(((data + align - 1) & ~(uintptr_t)(align - 1)) - data);
    if (left != 0 && left < kSplitMinBytes)
        left += (uint32_t)align;
    if (left != 0) {
        uint32_t total = blockBytes(b);
        makeFree(pool, b, left, prev_used);
        listInsert(pool, b);
        b = blockAt(addrOf(b) + left);
        b->info = makeInfo(total - left, false, pool->head.index);
        prev_used = false;
    }
    return carveUsed(pool, b, bytes, prev_used, caller);
}

// Checks a block handed back by its owner; every failure is heap corruption
// or a wild pointer and stops the system.
Block *checkedUsedBlock(osiBlockPool_t *pool, void *ptr)
{
    if (!OSI_IS_ALIGNED(ptr, kUnit) || (uintptr_t)ptr < pool->head.pool_start + kHeaderBytes)
        osiPanic();
    Block *b = blockOfData(ptr);
    if (registeredBlockPool(heapIndex(b)) != pool)
        osiPanic();
    uint32_t bytes = blockBytes(b);
    if (bytes < kHeaderBytes + kMinDataBytes || addrOf(b) + bytes > pool->head.pool_end)
        osiPanic();
    if (*guardOf(b) != kGuard)
        osiPanic();
    if (!isUsed(b))
        osiPanic();
    return b;
}

// The free block below b, found through its footer; it must end exactly at b.
Block *checkedFreeBelow(osiBlockPool_t *pool, Block *b)
{
    if (addrOf(b) < pool->head.pool_start + kSplitMinBytes)
        osiPanic();
    uintptr_t below_addr = *reinterpret_cast<uint32_t *>(addrOf(b) - 4);
    if (below_addr < pool->head.pool_start || below_addr >= addrOf(b) || !OSI_IS_ALIGNED(below_addr, kUnit))
        osiPanic();
    Block *below = blockAt(below_addr);
    if (isUsed(below) || addrOf(below) + blockBytes(below) != addrOf(b))
        osiPanic();
    return below;
}

void poolFreeBlock(osiBlockPool_t *pool, Block *b, uintptr_t caller)
{
    Block *below = prevUsed(b) ? nullptr : checkedFreeBelow(pool, b);
    uint32_t bytes = blockBytes(b);
    void *data = dataOf(b);
    pool->head.avail_size += bytes;
    b->info &= ~kRefMask;
    if (!isLastBlock(pool, b)) {
        Block *above = blockAbove(b);
        if (!isUsed(above)) {
            listRemove(pool, above);
            bytes += blockBytes(above);
        }
    }
    Block *start = b;
    bool prev_used = prevUsed(b);
    uintptr_t owner = callerOf(b);
    if (below != nullptr) {
        listRemove(pool, below);
        bytes += blockBytes(below);
        start = below;
        prev_used = prevUsed(below);
        owner = callerOf(below);
    }
    makeFree(pool, start, bytes, prev_used, owner);
    setAbovePrevUsed(pool, start, false);
    listInsert(pool, start);
    recordFree(caller, data);
}

// Free of a pointer known to lie in a pool's block area.
void poolFree(osiBlockPool_t *pool, void *ptr, uintptr_t caller)
{
    CriticalSection cs;
    poolFreeBlock(pool, checkedUsedBlock(pool, ptr), caller);
}

// Shrinks b in place to `bytes`, giving the tail back to the pool.
void shrinkInPlace(osiBlockPool_t *pool, Block *b, uint32_t bytes)
{
    uint32_t tail = blockBytes(b) - bytes;
    b->info = makeInfo(bytes, true, pool->head.index);
    *guardOf(b) = kGuard;
    pool->head.avail_size += tail;
    releaseRange(pool, addrOf(b) + bytes, tail);
}

// Grows b in place over the free block above when both together are large
// enough; false (nothing changed) otherwise.
bool growInPlace(osiBlockPool_t *pool, Block *b, uint32_t bytes)
{
    if (isLastBlock(pool, b))
        return false;
    Block *above = blockAbove(b);
    uint32_t total = blockBytes(b) + blockBytes(above);
    if (isUsed(above) || total < bytes)
        return false;
    listRemove(pool, above);
    pool->head.avail_size -= blockBytes(above);
    b->info = makeInfo(total, true, pool->head.index);
    if (total - bytes >= kSplitMinBytes)
        shrinkInPlace(pool, b, bytes);
    else
        setAbovePrevUsed(pool, b, true);
    *guardOf(b) = kGuard;
    return true;
}

// Reallocation of a block that lies in a pool. NULL leaves the block as it is.
void *poolRealloc(osiBlockPool_t *pool, void *ptr, size_t size, uintptr_t caller)
{
    uint32_t old_data;
    void *moved;
    {
        CriticalSection cs;
        bool header_in_pool = (uintptr_t)ptr >= pool->head.pool_start + kHeaderBytes;
        if (header_in_pool && registeredBlockPool(heapIndex(blockOfData(ptr))) == nullptr)
            return nullptr;
        Block *b = checkedUsedBlock(pool, ptr);
        uint32_t bytes = blockBytesFor(size);
        if (bytes == 0)
            return nullptr;
        old_data = dataBytes(b);
        uint32_t new_data = bytes - kHeaderBytes;
        bool in_place = false;
        if (new_data + kSplitMinBytes < old_data) {
            shrinkInPlace(pool, b, bytes);
            in_place = true;
        } else if (new_data > old_data) {
            in_place = growInPlace(pool, b, bytes);
        }
        if (in_place) {
            setCaller(b, caller);
            recordAlloc(caller, ptr);
            return ptr;
        }
        moved = poolAlloc(pool, size, caller);
        if (moved == nullptr)
            return nullptr;
    }
    // The copy runs with interrupts enabled; the old block is still ours.
    size_t keep = old_data - 1; // the data bytes before the guard byte
    memcpy(moved, ptr, size < keep ? size : keep);
    poolFree(pool, ptr, caller);
    return moved;
}

bool productFits(size_t nmemb, size_t size, size_t *product)
{
    uint64_t p = (uint64_t)nmemb * (uint64_t)size;
    if (p == 0 || p > 0xffffffffu)
        return false;
    *product = (size_t)p;
    return true;
}

// Largest free block: its list is the highest non-empty one.
uint32_t maxFreeData(osiBlockPool_t *pool)
{
    if (pool->free_bitmap == 0)
        return 0;
    uint32_t max = 0;
    for (Block *b = pool->free_list[floorLog2(pool->free_bitmap)].first; b != nullptr; b = b->next) {
        if (dataBytes(b) > max)
            max = dataBytes(b);
    }
    return max;
}

uint32_t scanFlags(osiBlockPool_t *pool, Block *b, bool below_used)
{
    uint32_t flags = 0;
    uint32_t bytes = blockBytes(b);
    if (bytes < kMinDataBytes || addrOf(b) + bytes > pool->head.pool_end)
        flags |= OSI_MEM_ERR_SIZE;
    if (heapIndex(b) != pool->head.index)
        flags |= OSI_MEM_ERR_HEAP_INDEX;
    if (prevUsed(b) != below_used)
        flags |= OSI_MEM_ERR_PREV_USED;
    if ((flags & OSI_MEM_ERR_SIZE) == 0) {
        if (isUsed(b) && *guardOf(b) != kGuard)
            flags |= OSI_MEM_ERR_GUARD;
        if (!isUsed(b) && !footerValid(b))
            flags |= OSI_MEM_ERR_FOOTER;
    }
    return flags;
}

// Walks one pool; a block with a broken size ends the walk (nothing after it
// can be found). Returns the number of entries written.
int scanPool(osiBlockPool_t *pool, osiMemErrorBlock_t *out, int room)
{
    int found = 0;
    CriticalSection cs;
    bool below_used = true;
    uintptr_t addr = pool->head.pool_start;
    while (addr < pool->head.pool_end && found < room) {
        Block *b = blockAt(addr);
        uint32_t flags = scanFlags(pool, b, below_used);
        if (flags != 0) {
            out[found].address = dataOf(b);
            out[found].caller = callerOf(b);
            out[found].flags = flags;
            found++;
        }
        if (flags & OSI_MEM_ERR_SIZE)
            break;
        below_used = isUsed(b);
        addr += blockBytes(b);
    }
    return found;
}

bool takeRegistrySlot(osiMemPool_t *pool)
{
    for (uint32_t n = 0; n < OSI_MEM_POOL_MAX; n++) {
        uint32_t index = (gLastPoolIndex + n) % OSI_MEM_POOL_MAX;
        if (gOsiHeaps[index] == nullptr) {
            pool->index = (uint8_t)index;
            gOsiHeaps[index] = pool;
            gLastPoolIndex = index;
            return true;
        }
    }
    return false;
}

#ifdef SIM_SANITIZE
// The sanitizer build: the C library's allocator (the sanitizer's) serves the
// default heap so that every firmware allocation is checked; pointers that lie
// in a block pool still go to that pool.
void *hostMalloc(size_t size) { return malloc(size); }
void *hostMemalign(size_t align, size_t size)
{
    if (align < sizeof(void *))
        return malloc(size);
    void *p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
#endif

void *mallocDefault(size_t size, uintptr_t caller)
{
#ifdef SIM_SANITIZE
    (void)caller;
    return hostMalloc(size);
#else
    osiBlockPool_t *pool = asBlockPool(gOsiDefaultHeap);
    return pool != nullptr ? poolAlloc(pool, size, caller) : nullptr;
#endif
}

void *memalignDefault(size_t align, size_t size, uintptr_t caller)
{
#ifdef SIM_SANITIZE
    (void)caller;
    return hostMemalign(align, size);
#else
    osiBlockPool_t *pool = asBlockPool(gOsiDefaultHeap);
    if (pool == nullptr)
        return nullptr;
    return align <= kUnit ? poolAlloc(pool, size, caller) : poolAllocAligned(pool, align, size, caller);
#endif
}

} // namespace

extern "C" {

osiBlockPool_t *osiBlockPoolInit(void *ptr, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    unsigned fixed_list = va_arg(ap, unsigned);
    va_end(ap);
    // Fixed-size pools are not built: the system never asks for them.
    if (ptr == nullptr || fixed_list != 0)
        return nullptr;

    uintptr_t begin = (uintptr_t)ptr;
    uintptr_t end = begin + size;
    if (end < begin)
        return nullptr;
    uintptr_t head = OSI_ALIGN_UP(begin, (uintptr_t)kUnit);
    uintptr_t start = OSI_ALIGN_UP(head + sizeof(osiBlockPool_t), (uintptr_t)kUnit);
    end = OSI_ALIGN_DOWN(end, (uintptr_t)kUnit);
    if (start < head || end < start || end - start < kSplitMinBytes)
        return nullptr;
    // One block cannot describe more: the rest of a larger area stays unused.
    if (end - start > kMaxBlockBytes)
        end = start + kMaxBlockBytes;

    osiBlockPool_t *pool = reinterpret_cast<osiBlockPool_t *>(head);
    pool->head.type = OSI_MEM_POOL_TYPE_BLOCK;
    pool->head.reserved = 0;
    pool->head.ptr = ptr;
    pool->head.size = (uint32_t)size;
    pool->head.pool_start = start;
    pool->head.pool_end = end;
    pool->fixed_count = 0;
    pool->fixed = nullptr;

    CriticalSection cs;
    if (!takeRegistrySlot(&pool->head))
        return nullptr;
    pool->free_bitmap = 0;
    for (osiBlockFreeList_t &list : pool->free_list)
        listInit(list);
    Block *b = blockAt(start);
    makeFree(pool, b, (uint32_t)(end - start), true);
    pool->head.avail_size = (uint32_t)(end - start);
    listInsert(pool, b);
    if (gOsiDefaultHeap == nullptr)
        gOsiDefaultHeap = &pool->head;
    return pool;
}

void osiPoolSetDefault(osiMemPool_t *pool)
{
    if (asBlockPool(pool) != nullptr)
        gOsiDefaultHeap = pool;
}

void *osiBlockPoolAlloc(osiBlockPool_t *pool, size_t size, size_t alignment, uintptr_t caller)
{
    if (pool == nullptr || size == 0 || (alignment != 0 && !isPowerOfTwo(alignment)))
        return nullptr;
    return alignment <= kUnit ? poolAlloc(pool, size, caller) : poolAllocAligned(pool, alignment, size, caller);
}

void *osiMallocFrom(size_t size, uintptr_t caller)
{
    return size != 0 ? mallocDefault(size, caller) : nullptr;
}

void *osiCallocFrom(size_t nmemb, size_t size, uintptr_t caller)
{
    size_t bytes;
    if (!productFits(nmemb, size, &bytes))
        return nullptr;
    void *p = mallocDefault(bytes, caller);
    if (p != nullptr)
        memset(p, 0, bytes); // outside the critical section
    return p;
}

void *osiMemalignFrom(size_t alignment, size_t size, uintptr_t caller)
{
    if (!isPowerOfTwo(alignment) || size == 0)
        return nullptr;
    return memalignDefault(alignment, size, caller);
}

void osiFreeFrom(void *ptr, uintptr_t caller)
{
    if (ptr == nullptr)
        return;
    osiBlockPool_t *pool = poolContaining(ptr);
    if (pool != nullptr) {
        poolFree(pool, ptr, caller);
        return;
    }
#ifdef SIM_SANITIZE
    free(ptr);
#else
    osiPanic(); // not a heap block: a wild pointer
#endif
}

void *osiReallocFrom(void *ptr, size_t size, uintptr_t caller)
{
    if (ptr == nullptr)
        return mallocDefault(size != 0 ? size : 1, caller);
    if (size == 0) {
        osiFreeFrom(ptr, caller);
        return nullptr;
    }
    osiBlockPool_t *pool = poolContaining(ptr);
    if (pool != nullptr)
        return poolRealloc(pool, ptr, size, caller);
#ifdef SIM_SANITIZE
    return realloc(ptr, size);
#else
    osiPanic(); // not a heap block: a wild pointer
    return nullptr;
#endif
}

void *osiMalloc(size_t size) { return osiMallocFrom(size, OSI_CALLER_ADDRESS()); }
void *osiCalloc(size_t nmemb, size_t size) { return osiCallocFrom(nmemb, size, OSI_CALLER_ADDRESS()); }
void *osiRealloc(void *ptr, size_t size) { return osiReallocFrom(ptr, size, OSI_CALLER_ADDRESS()); }
void *osiMemalign(size_t alignment, size_t size) { return osiMemalignFrom(alignment, size, OSI_CALLER_ADDRESS()); }
void osiFree(void *ptr) { osiFreeFrom(ptr, OSI_CALLER_ADDRESS()); }

// The kernel's own allocations (task records, stacks, queues) share the heap.
void *pvPortMalloc(size_t size) { return osiMallocFrom(size, OSI_CALLER_ADDRESS()); }
void vPortFree(void *ptr) { osiFreeFrom(ptr, OSI_CALLER_ADDRESS()); }

int osiMemAllocSize(const void *ptr)
{
    if (ptr == nullptr)
        return 0;
#ifdef SIM_SANITIZE
    // Blocks of the sanitizer's allocator have no header in front of them;
    // anything else (pool blocks, static stacks with a heap-style header) has.
    if (poolContaining(ptr) == nullptr && __sanitizer_get_ownership(ptr))
        return (int)__sanitizer_get_allocated_size(ptr);
#endif
    const Block *b = blockOfData(ptr);
    if (gOsiHeaps[heapIndex(b)] == nullptr)
        return -1;
    return (int)(blockBytes(b) - kHeaderBytes - 1);
}

bool osiMemIsHeapPointer(const void *p) { return poolContaining(p) != nullptr; }

bool osiMemPoolStat(osiMemPool_t *pool, osiMemPoolStat_t *stat)
{
    osiBlockPool_t *bp = asBlockPool(pool != nullptr ? pool : gOsiDefaultHeap);
    if (stat == nullptr || bp == nullptr)
        return false;
    CriticalSection cs;
    stat->start = reinterpret_cast<void *>(bp->head.pool_start);
    stat->size = (uint32_t)(bp->head.pool_end - bp->head.pool_start);
    stat->index = bp->head.index;
    stat->avail_size = bp->head.avail_size;
    stat->max_block_size = maxFreeData(bp);
    return true;
}

int osiMemScanError(osiMemErrorBlock_t *errblocks, int count)
{
    if (errblocks == nullptr || count <= 0)
        return 0;
    int found = 0;
    for (uint32_t n = 0; n < OSI_MEM_POOL_MAX && found < count; n++) {
        osiBlockPool_t *pool = registeredBlockPool(n);
        if (pool != nullptr)
            found += scanPool(pool, errblocks + found, count - found);
    }
    return found;
}

int osiMemRecordGetLast(osiMemRecord_t *records, int count)
{
    if (records == nullptr || count <= 0)
        return 0;
    if (count > OSI_MEM_RECORD_COUNT)
        count = OSI_MEM_RECORD_COUNT;
    CriticalSection cs;
    uint32_t pos = gOsiMemRecordPos;
    for (int n = 0; n < count; n++)
        records[n] = gOsiMemRecords[(pos - 1 - (uint32_t)n) % OSI_MEM_RECORD_COUNT];
    return count;
}

#if defined(__arm__)
// Bounds of the image's constructor table, placed by the linker script.
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
#endif

void osiInvokeGlobalCtors(void)
{
#if defined(__arm__)
    for (void (**ctor)(void) = __init_array_start; ctor < __init_array_end; ctor++)
        (*ctor)();
#else
    // On the host the firmware is part of the process image, whose start-up
    // code has already run every constructor before the simulated boot.
#endif
}

} // extern "C"

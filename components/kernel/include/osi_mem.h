/* The system heap and its memory pools.
 *
 * One interrupt-safe heap serves malloc and its family, the kernel's own
 * allocations and the language runtime's operator new and delete. It is a
 * block pool: segregated free lists (one per power of two of the data size),
 * boundary tags so that neighbours merge in constant time, a guard byte behind
 * every allocation and the allocating code address in every block header.
 * The last 1024 allocation and free events are kept in a ring for post-mortem
 * analysis, and a scan checks every registered pool for corruption.
 *
 * Firmware code calls the osi* names. The C-library names (malloc, free, ...)
 * are bound to them only in the target build; on the host the simulated chip
 * routes the firmware threads' malloc to the *From variants. */
#ifndef OSI_MEM_H
#define OSI_MEM_H

#include "hal_chip.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Number of registry slots; a pool's slot is the 4-bit heap index in its blocks. */
#define OSI_MEM_POOL_MAX 16
/* Entries of the allocation-event ring. */
#define OSI_MEM_RECORD_COUNT 1024
/* Free lists of a block pool: list L holds blocks with floor(log2(data bytes)) == L. */
#define OSI_BLOCK_POOL_LIST_COUNT 25

#define OSI_MEM_POOL_TYPE_BLOCK 0
#define OSI_MEM_POOL_TYPE_FIXED 1 /* reserved: fixed-size pools are not built */

/* The byte behind every allocation; overwriting it is detected by free. */
#define OSI_MEM_GUARD_BYTE 0xfd

/* Event ring: allocation events have bit 31 of `caller` set, free events not. */
#define OSI_MEM_RECORD_ALLOC_FLAG 0x80000000u

/* Flags of a block reported by osiMemScanError. */
#define OSI_MEM_ERR_SIZE 0x01u       /* size below 16 bytes, or the block runs past the pool end */
#define OSI_MEM_ERR_HEAP_INDEX 0x02u /* the heap index is not the pool's */
#define OSI_MEM_ERR_PREV_USED 0x04u  /* prev_used disagrees with the block below */
#define OSI_MEM_ERR_FOOTER 0x10u     /* free block whose footer does not point back to it */
#define OSI_MEM_ERR_GUARD 0x20u      /* allocated block with an overwritten guard byte */

/* Kernel handles are heap blocks: they lie in external RAM. With the
 * sanitizer build the heap belongs to the C library, so any non-NULL handle
 * passes. */
#ifdef SIM_SANITIZE
#define OSI_HANDLE_IN_RAM(p) ((p) != NULL)
#else
#define OSI_HANDLE_IN_RAM(p)                                \
    ((uintptr_t)(p) >= (uintptr_t)CONFIG_RAM_PHY_ADDRESS && \
     (uintptr_t)(p) < (uintptr_t)CONFIG_RAM_PHY_ADDRESS + (uintptr_t)CONFIG_RAM_SIZE)
#endif

/* The head every pool starts with. */
typedef struct osiMemPool {
    uint8_t type;        /* OSI_MEM_POOL_TYPE_* */
    uint8_t index;       /* registry slot */
    uint16_t reserved;
    void *ptr;           /* memory given at creation */
    uint32_t size;
    uintptr_t pool_start; /* 8-byte aligned bounds of the block area */
    uintptr_t pool_end;
    uint32_t avail_size; /* bytes in free blocks, headers included */
} osiMemPool_t;

struct osiBlockHeader;

/* A free list: the first block and the address of the last link field
 * (the head's own `first` when the list is empty). */
typedef struct osiBlockFreeList {
    struct osiBlockHeader *first;
    struct osiBlockHeader **last;
} osiBlockFreeList_t;

typedef struct osiBlockPool {
    osiMemPool_t head;
    uint32_t fixed_count; /* fixed-size pools in front of this one (always 0) */
    void *fixed;
    uint32_t free_bitmap; /* bit L set when free_list[L] is not empty */
    osiBlockFreeList_t free_list[OSI_BLOCK_POOL_LIST_COUNT];
} osiBlockPool_t;

typedef struct osiMemPoolStat {
    void *start;             /* start of the block area */
    uint32_t size;           /* bytes of the block area */
    uint32_t index;          /* registry slot */
    uint32_t avail_size;     /* bytes in free blocks, headers included */
    uint32_t max_block_size; /* data bytes of the largest free block, 0 when none */
} osiMemPoolStat_t;

typedef struct osiMemErrorBlock {
    void *address;   /* data address of the bad block */
    uint32_t caller; /* the allocating code address recorded in the block */
    uint32_t flags;  /* OSI_MEM_ERR_* */
} osiMemErrorBlock_t;

typedef struct osiMemRecord {
    uint32_t caller; /* code address >> 1; bit 31 set for an allocation */
    void *ptr;       /* data address */
} osiMemRecord_t;

/* A bounded set of pointers freed together. One heap block of (size + 3) words. */
typedef struct osiMemRecycler {
    uint32_t size;      /* capacity */
    uint32_t count;     /* pointers stored */
    uint32_t max_count; /* largest count seen */
    void *ptrs[];
} osiMemRecycler_t;

extern osiMemPool_t *gOsiHeaps[OSI_MEM_POOL_MAX];
extern osiMemPool_t *gOsiDefaultHeap;
extern osiMemRecord_t gOsiMemRecords[OSI_MEM_RECORD_COUNT];
extern uint32_t gOsiMemRecordPos; /* next ring entry to write (counts up, wraps by mask) */

/* Creates a block pool over [ptr, ptr + size) and registers it; it becomes
 * the default heap when there is none. The variable arguments are a
 * zero-terminated list of fixed-pool descriptions; only the empty list (a
 * single 0) is accepted. NULL when the area is too small, the list is not
 * empty or no registry slot is free. */
osiBlockPool_t *osiBlockPoolInit(void *ptr, size_t size, ...);
/* Makes a block pool the default heap (NULL and other pool types are ignored). */
void osiPoolSetDefault(osiMemPool_t *pool);
/* Allocation from one given block pool: size bytes whose data address is a
 * multiple of `alignment` (0 or up to 8: no constraint). NULL for size 0, a
 * NULL pool, an alignment that is not a power of two, or no room. Free with
 * osiFree. */
void *osiBlockPoolAlloc(osiBlockPool_t *pool, size_t size, size_t alignment, uintptr_t caller);

void *osiMalloc(size_t size);
void *osiCalloc(size_t nmemb, size_t size);
void *osiRealloc(void *ptr, size_t size);
void *osiMemalign(size_t alignment, size_t size);
void osiFree(void *ptr);

/* The same, with the code address to record given by the caller (the C-library
 * bindings and the host's malloc routing pass their own return address). */
void *osiMallocFrom(size_t size, uintptr_t caller);
void *osiCallocFrom(size_t nmemb, size_t size, uintptr_t caller);
void *osiReallocFrom(void *ptr, size_t size, uintptr_t caller);
void *osiMemalignFrom(size_t alignment, size_t size, uintptr_t caller);
void osiFreeFrom(void *ptr, uintptr_t caller);

/* Usable bytes of a block: 0 for NULL, -1 when its heap index names no pool. */
int osiMemAllocSize(const void *ptr);
/* True when p lies in the block area of a registered block pool. */
bool osiMemIsHeapPointer(const void *p);

/* Statistics of a pool (NULL: the default heap). False for a NULL `stat` or no pool. */
bool osiMemPoolStat(osiMemPool_t *pool, osiMemPoolStat_t *stat);
/* Checks every registered block pool; writes at most `count` bad blocks and
 * returns how many were written. */
int osiMemScanError(osiMemErrorBlock_t *errblocks, int count);
/* Copies min(count, 1024) ring entries, newest first; returns how many. */
int osiMemRecordGetLast(osiMemRecord_t *records, int count);

osiMemRecycler_t *osiMemRecyclerCreate(int depth);
/* True for NULL p (nothing stored); false for a NULL recycler, a full one or
 * a pointer already stored. */
bool osiMemRecyclerPut(osiMemRecycler_t *d, void *p);
/* Frees every stored pointer. */
void osiMemRecyclerEmpty(osiMemRecycler_t *d);
/* Empties the recycler and frees it. NULL is ignored. */
void osiMemRecyclerDelete(osiMemRecycler_t *d);

/* Runs the static constructors of the firmware image, in table order. */
void osiInvokeGlobalCtors(void);

OSI_EXTERN_C_END

#endif

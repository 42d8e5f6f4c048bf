/* Cache maintenance of the application core (32-byte lines).
 *
 * Buffers shared with other bus masters are 32-byte aligned so that
 * invalidating their lines never discards neighbouring data. In the host
 * build there are no caches: the calls only order memory accesses. */
#ifndef HAL_CACHE_H
#define HAL_CACHE_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define HAL_CACHE_LINE_SIZE 32u

/* Clean (write back) every data-cache line overlapping the range. */
void osiDCacheClean(const void *address, size_t size);
/* Invalidate every data-cache line overlapping the range. */
void osiDCacheInvalidate(const void *address, size_t size);
/* Clean the whole data cache by set and way, every level that holds data. */
void osiDCacheCleanAll(void);
/* The same, invalidating the lines as well. */
void osiDCacheCleanInvalidateAll(void);
/* Clean the whole data cache and invalidate the instruction cache, so that
 * code just written to memory can execute. */
void osiICacheSyncAll(void);
/* Invalidate the whole instruction cache (and branch predictor), e.g. after
 * the flash that code executes from has changed. */
void osiICacheInvalidateAll(void);

OSI_EXTERN_C_END

#endif

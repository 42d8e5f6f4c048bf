// The memory recycler: a bounded set of heap pointers collected while a job
// runs and freed together when it ends, so the job's error paths need no
// bookkeeping of their own.

#include "osi_irq.h"
#include "osi_mem.h"

namespace {

// Words of the recycler record in front of the pointer array.
constexpr uint32_t kRecyclerHeadWords = 3;
static_assert(sizeof(osiMemRecycler_t) == kRecyclerHeadWords * sizeof(uint32_t), "record is three words");

bool contains(const osiMemRecycler_t *d, const void *p)
{
    for (uint32_t n = 0; n < d->count; n++) {
        if (d->ptrs[n] == p)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

osiMemRecycler_t *osiMemRecyclerCreate(int depth)
{
    // The record lives in one heap block, which cannot exceed 32 MiB.
    if (depth <= 0 || depth > 0x100000)
        return nullptr;
    uint32_t words = (uint32_t)depth + kRecyclerHeadWords;
    osiMemRecycler_t *d = static_cast<osiMemRecycler_t *>(osiMalloc(words * sizeof(uint32_t)));
    if (d == nullptr)
        return nullptr;
    d->size = (uint32_t)depth;
    d->count = 0;
    d->max_count = 0;
    return d;
}

bool osiMemRecyclerPut(osiMemRecycler_t *d, void *p)
{
    if (p == nullptr)
        return true;
    if (d == nullptr)
        return false;
    uint32_t status = osiEnterCritical();
    bool stored = d->count < d->size && !contains(d, p);
    if (stored) {
        d->ptrs[d->count++] = p;
        if (d->count > d->max_count)
            d->max_count = d->count;
    }
    osiExitCritical(status);
    return stored;
}

void osiMemRecyclerEmpty(osiMemRecycler_t *d)
{
    if (d == nullptr)
        return;
    uint32_t status = osiEnterCritical();
    for (uint32_t n = 0; n < d->count; n++)
        osiFree(d->ptrs[n]);
    d->count = 0;
    osiExitCritical(status);
}

void osiMemRecyclerDelete(osiMemRecycler_t *d)
{
    if (d == nullptr)
        return;
    osiMemRecyclerEmpty(d);
    osiFree(d);
}

} // extern "C"

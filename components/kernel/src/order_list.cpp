// Sorted array of fixed-size records in one heap block. A full list with
// `replace` keeps the largest records: inserting drops the smallest.

#include "osi_order_list.h"

#include <string.h>

#include "osi_mem.h"

namespace {

uint8_t *recordAt(osiOrderList_t *d, uint32_t index) { return d->records + index * d->record_size; }

// Binary search for the first record not less than `val`; gives `count` when every record is
// smaller or the list is empty.
uint32_t lowerBoundIndex(osiOrderList_t *d, const void *val)
{
    uint32_t low = 0;
    uint32_t high = d->count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (d->compar(recordAt(d, mid), val) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// First record greater than `val`. In 10 20 30, the value 20 gives 2 here and 1 from
// lowerBoundIndex.
uint32_t upperBoundIndex(osiOrderList_t *d, const void *val)
{
    uint32_t low = 0;
    uint32_t high = d->count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (d->compar(val, recordAt(d, mid)) < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// Callers shift records before this copy, so `val` must not point into the list itself.
void *storeAt(osiOrderList_t *d, uint32_t index, const void *val)
{
    memcpy(recordAt(d, index), val, d->record_size);
    return recordAt(d, index);
}

// Room for one more record below the list's end: the records from `index` on move up.
void *insertAt(osiOrderList_t *d, uint32_t index, const void *val)
{
    memmove(recordAt(d, index + 1), recordAt(d, index), (d->count - index) * d->record_size);
    d->count++;
    return storeAt(d, index, val);
}

// A full list: the smallest record makes way by moving the records below
// `index` down by one; the new record takes the place freed at index - 1.
void *insertDroppingSmallest(osiOrderList_t *d, uint32_t index, const void *val)
{
    memmove(recordAt(d, 0), recordAt(d, 1), (index - 1) * d->record_size);
    return storeAt(d, index - 1, val);
}

void *insertNotFull(osiOrderList_t *d, const void *val)
{
    if (d->count == 0 || d->compar(val, recordAt(d, d->count - 1)) > 0)
        return insertAt(d, d->count, val);
    // The last record is not below `val` here, so the index is less than `count` and safe to read.
    const uint32_t index = lowerBoundIndex(d, val);
    // An equal record is overwritten in place, which keeps keys unique and `count` unchanged.
    if (d->compar(recordAt(d, index), val) == 0)
        return storeAt(d, index, val);
    return insertAt(d, index, val);
}

void *insertFull(osiOrderList_t *d, const void *val)
{
    // Below record 1, the value fits slot 0 without any move.
    if (d->compar(val, recordAt(d, 1)) < 0)
        return storeAt(d, 0, val);
    if (d->compar(val, recordAt(d, d->count - 1)) > 0)
        return insertDroppingSmallest(d, d->count, val);
    const uint32_t index = lowerBoundIndex(d, val);
    if (d->compar(recordAt(d, index), val) == 0)
        return storeAt(d, index, val);
    // The index is at least 2 here. Inserting 25 into 10 20 30 40 finds index 2, moves 20 to slot
    // 0 and stores at slot 1: 20 25 30 40.
    return insertDroppingSmallest(d, index, val);
}

} // namespace

extern "C" {

osiOrderList_t *osiOrderListCreate(uint32_t record_size, osiCompareFunc_t compar, uint32_t max_count, bool replace)
{
    if (max_count <= 3 || compar == nullptr || record_size == 0)
        return nullptr;
    // Dividing instead of multiplying keeps the size check itself from overflowing.
    if (record_size > (UINT32_MAX - sizeof(osiOrderList_t)) / max_count)
        return nullptr;
    // The zeroed block also sets `count` to 0, so the list starts empty.
    auto *d = static_cast<osiOrderList_t *>(osiCalloc(1, sizeof(osiOrderList_t) + record_size * max_count));
    if (d == nullptr)
        return nullptr;
    d->compar = compar;
    d->replace = replace;
    d->record_size = record_size;
    d->max_count = max_count;
    return d;
}

void osiOrderListDelete(osiOrderList_t *d) { osiFree(d); }

// The result points into the list's own block; a later insert may move or overwrite that record.
void *osiOrderListInsert(osiOrderList_t *d, const void *val)
{
    if (d == nullptr || val == nullptr)
        return nullptr;
    if (d->count < d->max_count)
        return insertNotFull(d, val);
    if (!d->replace)
        return nullptr;
    return insertFull(d, val);
}

void *osiOrderListLowerBound(osiOrderList_t *d, const void *val)
{
    if (d == nullptr || val == nullptr)
        return nullptr;
    // With no match this is the address just past the last record, not null, so callers must check
    // before reading it.
    return recordAt(d, lowerBoundIndex(d, val));
}

void *osiOrderListUpperBound(osiOrderList_t *d, const void *val)
{
    if (d == nullptr || val == nullptr)
        return nullptr;
    return recordAt(d, upperBoundIndex(d, val));
}

void *osiOrderListFindLE(osiOrderList_t *d, const void *val)
{
    if (d == nullptr || val == nullptr)
        return nullptr;
    // The record before the first greater one is the answer: in 10 20 30, 25 gives index 2 and so
    // 20, while 5 gives index 0 and null.
    const uint32_t index = upperBoundIndex(d, val);
    return index == 0 ? nullptr : recordAt(d, index - 1);
}

// Orders records by a uint32_t in their first four bytes; memcpy allows unaligned records.
int osiUintCompare(const void *a, const void *b)
{
    uint32_t x;
    uint32_t y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    // Compared, not subtracted: 0 - 0xFFFFFFFF would wrap to 1 and report the smaller value as
    // greater.
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // extern "C"

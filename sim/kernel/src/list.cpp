/*
 * Keeps the kernel's circular, doubly linked task lists, in which the list's own end item is a
 * sentinel, so linking needs no case for an empty list. An item's container names its list while
 * it is linked, and both inserts and the removal finish in noteCount, which keeps the ready bitmap
 * in step. The index is the round-robin cursor that listNextOwner advances.
 */
#include "core.h"

namespace sim::kernel {

namespace {
/* A ready list's bit in the ready bitmap follows whether it holds a task. */
void noteCount(const List *list)
{
    if (list < &gCore.ready[0] || list >= &gCore.ready[configMAX_PRIORITIES])
        return;
    // Priority 37 would be bit 5 of word 1.
    const unsigned priority = unsigned(list - &gCore.ready[0]);
    uint32_t &half = gCore.readyMask[priority / 32];
    const uint32_t bit = uint32_t(1) << (priority % 32);
    const uint32_t mask = list->count > 0 ? half | bit : half & ~bit;
    __atomic_store_n(&half, mask, __ATOMIC_RELAXED);
    /* A task made ready (or moved to another priority) may outrank the
     * CPU's holder: its next preemption point looks. */
    if (list->count > 0)
        coreAttention();
}
} // namespace

void listInit(List *list)
{
    list->count = 0;
    list->end.value = UINT64_MAX;
    list->end.next = &list->end;
    list->end.prev = &list->end;
    list->end.owner = nullptr;
    list->end.container = nullptr;
    list->index = &list->end;
}

void listInsertEnd(List *list, ListItem *item)
{
    // Linking before the cursor makes the new item the last one a round reaches.
    ListItem *index = list->index;
    item->next = index;
    item->prev = index->prev;
    index->prev->next = item;
    index->prev = item;
    item->container = list;
    list->count++;
    noteCount(list);
}

void listInsertSorted(List *list, ListItem *item)
{
    ListItem *after = &list->end;
    if (item->value != UINT64_MAX) {
        after = &list->end;
        // Passing equal values keeps them in order of arrival.
        while (after->next != &list->end && after->next->value <= item->value)
            after = after->next;
    } else {
        after = list->end.prev;
    }
    item->next = after->next;
    item->prev = after;
    after->next->prev = item;
    after->next = item;
    item->container = list;
    list->count++;
    noteCount(list);
}

void listRemove(ListItem *item)
{
    List *list = item->container;
    if (list == nullptr)
        return;
    item->next->prev = item->prev;
    item->prev->next = item->next;
    // Stepping back lets the next advance reach the removed item's successor.
    if (list->index == item)
        list->index = item->prev;
    item->container = nullptr;
    list->count--;
    noteCount(list);
}

void *listNextOwner(List *list)
{
    // On an empty list this yields the sentinel's null owner.
    list->index = list->index->next;
    if (list->index == &list->end)
        list->index = list->index->next;
    return list->index->owner;
}

} // namespace sim::kernel

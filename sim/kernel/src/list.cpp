#include "core.h"

namespace sim::kernel {

namespace {
/* A ready list's bit in the ready bitmap follows whether it holds a task. */
void noteCount(const List *list)
{
    if (list < &gCore.ready[0] || list >= &gCore.ready[configMAX_PRIORITIES])
        return;
    uint64_t bit = uint64_t(1) << (list - &gCore.ready[0]);
    uint64_t mask = gCore.readyMask;
    mask = list->count > 0 ? mask | bit : mask & ~bit;
    __atomic_store_n(&gCore.readyMask, mask, __ATOMIC_RELAXED);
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
    if (list->index == item)
        list->index = item->prev;
    item->container = nullptr;
    list->count--;
    noteCount(list);
}

void *listNextOwner(List *list)
{
    list->index = list->index->next;
    if (list->index == &list->end)
        list->index = list->index->next;
    return list->index->owner;
}

} // namespace sim::kernel

#include "core.h"

namespace sim::kernel {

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
}

void *listNextOwner(List *list)
{
    list->index = list->index->next;
    if (list->index == &list->end)
        list->index = list->index->next;
    return list->index->owner;
}

} // namespace sim::kernel

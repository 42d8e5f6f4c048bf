// The copying linked list used by the AT parser's queues and the open API's
// bookkeeping lists.
#include <stdlib.h>
#include <string.h>

#include "zorv_linklist.h"

namespace {

// Gives null both for a null handler and for a handle that is still null, so callers need one
// check for the two cases.
linklist_t *listOf(linklist_handler_t *handler) { return handler != nullptr ? *handler : nullptr; }

linklist *newNode(const void *data, uint32_t size) {
    // One block for the node and its payload copy.
    auto *n = static_cast<linklist *>(malloc(sizeof(linklist) + size));
    if (n == nullptr)
        return nullptr;
    n->next = nullptr;
    n->size = size;
    // The payload starts right behind the node, so one free releases both.
    n->data = n + 1;
    // Null data with a non-zero size gives a zeroed payload rather than a failure.
    if (size > 0 && data != nullptr)
        memcpy(n->data, data, size);
    else if (size > 0)
        memset(n->data, 0, size);
    return n;
}

// The node before index i (the sentinel for 0).
linklist *nodeBefore(linklist_t *l, uint32_t i) {
    linklist *p = l->header;
    // Takes i steps from the sentinel: with A, B, C and i = 2 it stops on B. The walk never tests
    // for the end, so callers check i against node_cnt first.
    for (uint32_t k = 0; k < i; k++)
        p = p->next;
    return p;
}

} // namespace

extern "C" {

int linklist_init(linklist_handler_t *handler) {
    if (handler == nullptr)
        return -1;
    auto *l = static_cast<linklist_t *>(calloc(1, sizeof(linklist_t)));
    if (l == nullptr)
        return -1;
    // The sentinel carries no payload; it lets the first node be linked and unlinked like the
    // others.
    l->header = static_cast<linklist *>(calloc(1, sizeof(linklist)));
    if (l->header == nullptr) {
        free(l);
        return -1;
    }
    l->tail = l->header;
    *handler = l;
    return 0;
}

int linklist_push(linklist_handler_t *handler, push_dir_t dir, const void *data, uint32_t size) {
    linklist_t *l = listOf(handler);
    // The direction is checked before allocating, so a refused push has nothing to free.
    if (l == nullptr || (dir != DIR_FIFO && dir != DIR_LIFO))
        return -1;
    linklist *n = newNode(data, size);
    if (n == nullptr)
        return -1;
    l->curt = n;
    if (dir == DIR_FIFO) {
        linklist *tail = l->node_cnt == 0 ? l->header : l->tail;
        tail->next = n;
        l->tail = n;
    } else {
        n->next = l->header->next;
        l->header->next = n;
        // A node pushed in front becomes the tail only when it is the sole node.
        if (l->node_cnt == 0)
            l->tail = n;
    }
    l->node_cnt++;
    return 0;
}

int linklist_pop(linklist_handler_t *handler, void **data_pp, uint32_t *data_len) {
    linklist_t *l = listOf(handler);
    if (l == nullptr || data_pp == nullptr || l->node_cnt == 0)
        return -1;
    linklist *first = l->header->next;
    // malloc(0) may return null, which would look like a failed allocation, so an empty payload
    // still asks for one byte.
    void *copy = malloc(first->size > 0 ? first->size : 1);
    if (copy == nullptr)
        return -1;
    // The copy is made before the node is unlinked, so a failed malloc leaves the list unchanged.
    // The caller frees it.
    memcpy(copy, first->data, first->size);
    *data_pp = copy;
    if (data_len != nullptr)
        *data_len = first->size;
    return linklist_node_delete(handler, 0);
}

int linklist_get_node_cnt(linklist_handler_t *handler, uint32_t *nodeCnt) {
    linklist_t *l = listOf(handler);
    if (l == nullptr || nodeCnt == nullptr)
        return -1;
    *nodeCnt = l->node_cnt;
    return 0;
}

int linklist_node_find(linklist_handler_t *handler, uint32_t i, linklist **dest_node) {
    linklist_t *l = listOf(handler);
    if (l == nullptr || dest_node == nullptr || i >= l->node_cnt)
        return -1;
    *dest_node = nodeBefore(l, i)->next;
    // The node still belongs to the list; the pointer dies when that node is deleted.
    return 0;
}

int linklist_node_find_next(linklist_handler_t *handler, linklist **dest_node) {
    linklist_t *l = listOf(handler);
    if (l == nullptr || dest_node == nullptr || l->node_cnt == 0)
        return -1;
    // Null starts the walk at the first node. At the end the call returns -1 and leaves *dest_node
    // on the last node.
    linklist *next = *dest_node == nullptr ? l->header->next : (*dest_node)->next;
    if (next == nullptr)
        return -1;
    *dest_node = next;
    return 0;
}

int linklist_node_delete(linklist_handler_t *handler, uint32_t i) {
    linklist_t *l = listOf(handler);
    if (l == nullptr || i >= l->node_cnt)
        return -1;
    linklist *prev = nodeBefore(l, i);
    linklist *victim = prev->next;
    prev->next = victim->next;
    // When the only node goes, prev is the sentinel, so the tail returns to its initial state.
    if (victim == l->tail)
        l->tail = prev;
    if (victim == l->curt)
        l->curt = nullptr;
    // victim->next must be read before this wipe, while victim->size is still read in time as part
    // of the argument.
    memset(victim, 0, sizeof(linklist) + victim->size);
    free(victim);
    l->node_cnt--;
    return 0;
}

int linklist_clean(linklist_handler_t *handler) {
    linklist_t *l = listOf(handler);
    if (l == nullptr)
        return -1;
    // The count is taken once, because each delete lowers node_cnt.
    for (uint32_t n = l->node_cnt; n > 0; n--)
        linklist_node_delete(handler, 0);
    return 0;
}

int linklist_deinit(linklist_handler_t *handler) {
    linklist_t *l = listOf(handler);
    if (l == nullptr)
        return -1;
    // Must run before the header is freed, since each delete starts its walk there.
    linklist_clean(handler);
    free(l->header);
    free(l);
    *handler = nullptr;
    return 0;
}

} // extern "C"

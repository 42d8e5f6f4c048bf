/* Lists with head, tail and length, and the singly linked lists with
 * caller-supplied matching. */
#include "bt_host_kernel.h"
#include "bt_osi.h"

// Keeps pointers in two kinds of list: list_t, which tracks head, tail and length, and
// bt_host_gen_ll, where the caller holds just the head pointer. The functions allocate and free
// the nodes, while the data stays the caller's. None of them takes a lock, so a list shared
// between threads needs one outside.
extern "C" list_t *list_new(void) { return static_cast<list_t *>(osi_calloc(sizeof(list_t))); }

extern "C" size_t list_length(const list_t *list) { return list->length; }

// The list must not be empty, as the head is followed without a test.
extern "C" void *list_front(const list_t *list) { return list->head->data; }

extern "C" list_node_t *list_begin(const list_t *list) { return list->head; }

// Answers 0 with the list unchanged when no node can be allocated.
extern "C" int bt_list_append(list_t *list, void *data)
{
    auto *node = static_cast<list_node_t *>(osi_calloc(sizeof(list_node_t)));
    if (node == nullptr)
        return 0;
    node->data = data;
    if (list->tail == nullptr)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    list->length++;
    return 1;
}

// Drops the first node whose pointer equals data; contents are not compared. Removing B from A, B
// moves the tail back to A, and removing a sole node leaves head and tail null.
extern "C" int list_remove(list_t *list, void *data)
{
    list_node_t *prev = nullptr;
    for (list_node_t *n = list->head; n != nullptr; prev = n, n = n->next) {
        if (n->data != data)
            continue;
        if (prev == nullptr)
            list->head = n->next;
        else
            prev->next = n->next;
        if (list->tail == n)
            list->tail = prev;
        list->length--;
        osi_free(n);
        return 1;
    }
    return 0;
}

// The node must belong to this list. Its successor is returned so that a loop can go on after
// deleting.
extern "C" list_node_t *list_free_node(list_t *list, list_node_t *node)
{
    /* Unlinks it too, so that the list stays consistent. */
    list_node_t *next = node->next;
    list_node_t *prev = nullptr;
    for (list_node_t *n = list->head; n != nullptr && n != node; n = n->next)
        prev = n;
    if (prev == nullptr)
        list->head = next;
    else
        prev->next = next;
    if (list->tail == node)
        list->tail = prev;
    list->length--;
    osi_free(node);
    return next;
}

// Stops at the first node for which the callback answers 0 and returns it; null means the walk
// reached the end.
extern "C" list_node_t *list_foreach(const list_t *list, list_iter_cb callback, void *context)
{
    for (list_node_t *n = list->head; n != nullptr;) {
        // Fetched before the call, so the callback may remove its own node.
        list_node_t *next = n->next;
        if (!callback(n->data, context))
            return n;
        n = next;
    }
    return nullptr;
}

extern "C" void list_clear(list_t *list)
{
    for (list_node_t *n = list->head; n != nullptr;) {
        list_node_t *next = n->next;
        osi_free(n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->length = 0;
}

extern "C" void list_free(list_t *list)
{
    if (list == nullptr)
        return;
    list_clear(list);
    osi_free(list);
}

extern "C" int bt_host_ll_add(bt_host_gen_ll **list, void *data)
{
    auto *e = static_cast<bt_host_gen_ll *>(osi_calloc(sizeof(bt_host_gen_ll)));
    if (e == nullptr)
        return BT_NORESOURCES;
    e->data = data;
    // Points at the pointer to be filled, the head or some next field, so an empty list needs no
    // special case.
    bt_host_gen_ll **link = list;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = e;
    return BT_SUCCESS;
}

// Removes the first match only. Without one, the caller's data pointer is left untouched, whereas
// bt_host_ll_search sets it to null.
extern "C" int bt_host_ll_remove(bt_host_gen_ll **list, void **data, const void *key, bt_host_ll_cmp cmp)
{
    for (bt_host_gen_ll **link = list; *link != nullptr; link = &(*link)->next) {
        bt_host_gen_ll *e = *link;
        if (!cmp(key, e->data))
            continue;
        *link = e->next;
        if (data != nullptr)
            *data = e->data;
        osi_free(e);
        return BT_SUCCESS;
    }
    return BT_INVALIDPARAM;
}

extern "C" int bt_host_ll_search(bt_host_gen_ll **list, void **data, const void *key, bt_host_ll_cmp cmp)
{
    for (bt_host_gen_ll *e = *list; e != nullptr; e = e->next) {
        if (cmp(key, e->data)) {
            *data = e->data;
            return BT_SUCCESS;
        }
    }
    *data = nullptr;
    return BT_INVALIDPARAM;
}

extern "C" int bt_host_ll_traverse(bt_host_gen_ll *list, bt_host_ll_fn fn, void *arg)
{
    for (bt_host_gen_ll *e = list; e != nullptr;) {
        bt_host_gen_ll *next = e->next;
        fn(e->data, arg);
        e = next;
    }
    return BT_SUCCESS;
}

// The optional fn can dispose of the data. The head is reset only after the loop, so fn must not
// use the list.
extern "C" int bt_host_ll_remove_all(bt_host_gen_ll **list, bt_host_ll_fn fn, void *arg)
{
    for (bt_host_gen_ll *e = *list; e != nullptr;) {
        bt_host_gen_ll *next = e->next;
        if (fn != nullptr)
            fn(e->data, arg);
        osi_free(e);
        e = next;
    }
    *list = nullptr;
    return BT_SUCCESS;
}

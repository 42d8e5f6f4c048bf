/* A singly linked list that copies its payloads. It has no lock of its own:
 * every user guards its list with its own mutex. Every function returns 0 on
 * success and -1 on failure (NULL handle, empty list, bad index, no memory). */
#ifndef ZORV_LINKLIST_H
#define ZORV_LINKLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct node {
    struct node *next;
    uint32_t size; /* payload bytes */
    void *data;    /* the payload, copied in */
} linklist;

typedef struct {
    uint32_t node_cnt;
    linklist *header; /* sentinel; its `next` is the first real node */
    linklist *tail;
    linklist *curt; /* the node being added */
} linklist_t;
typedef linklist_t *linklist_handler_t;

typedef enum {
    DIR_FIFO = 0, /* append at the tail */
    DIR_LIFO = 1, /* insert at the head */
} push_dir_t;

int linklist_init(linklist_handler_t *handler);
int linklist_push(linklist_handler_t *handler, push_dir_t dir, const void *data, uint32_t size);
/* `*data_pp` is a new copy of the first payload; the caller frees it. */
int linklist_pop(linklist_handler_t *handler, void **data_pp, uint32_t *data_len);
int linklist_get_node_cnt(linklist_handler_t *handler, uint32_t *nodeCnt);
int linklist_node_find(linklist_handler_t *handler, uint32_t i, linklist **dest_node);
/* The node after `*dest_node`, or the first one when `*dest_node` is NULL. */
int linklist_node_find_next(linklist_handler_t *handler, linklist **dest_node);
int linklist_node_delete(linklist_handler_t *handler, uint32_t i);
int linklist_clean(linklist_handler_t *handler);
int linklist_deinit(linklist_handler_t *handler);

#ifdef __cplusplus
}
#endif
#endif

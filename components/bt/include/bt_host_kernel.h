/* The host stack's small kernel: the inter-module message queue that the
 * "Bluetooth Task" drains, the HCI packet buffer, two list kinds, and the
 * stack's own timers counted in tenths of a second on a 100 ms tick. All
 * memory comes from osi_malloc/osi_free (bt_osi.h). Everything runs on the
 * Bluetooth Task except host_send_message, which any thread may call. */
#ifndef BT_HOST_KERNEL_H
#define BT_HOST_KERNEL_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

/* ---- messages ---- */

typedef struct {
    UINT16 msg_id;
    UINT8 msg_data[64]; /* inline area; host_send_message leaves it unfilled */
    void *data;         /* length 0: an opaque datum; otherwise an owned copy */
    UINT8 dest_id;
    UINT8 source_id;
    UINT8 length;
} module_message_t;

void bthost_message_initialise(void);
void bthost_message_shutdown(void);
/* 0, 1 (BT_FAIL: the stack is not enabled) or 7 (BT_NORESOURCES). */
int host_send_message(UINT16 msg_id, UINT8 thisModule, UINT8 destModule, UINT8 length, void *data);
UINT32 bthost_get_message_length(void);
/* The oldest message, now owned by the caller (and its payload when
 * length > 0), or NULL. */
module_message_t *bthost_get_front_message(void);

/* ---- HCI packet buffers ---- */

#define HCI_BUF_FLAG_HOST 4
#define HCI_BUF_FLAG_RECEIVED 8

#define HCI_PKT_COMMAND 1
#define HCI_PKT_ACL 2
#define HCI_PKT_SCO 3
#define HCI_PKT_EVENT 4

typedef struct {
    UINT8 *data; /* first byte of the current content */
    UINT8 transport;
    UINT16 len;  /* length of the current content */
    UINT16 size; /* allocated length */
    UINT16 flags;
    UINT16 hci_handle_flags;
    UINT8 hci_type;
    UINT8 *tail; /* received buffer: its start, freed with it */
    UINT8 *base; /* host buffer: the allocation's true start */
} hci_data_t;

hci_data_t *host_buf_get_hci_buf(UINT8 type, UINT16 handle, UINT16 length);
int host_buf_reserve_header(hci_data_t *buf, UINT16 size);
int host_buf_release_header(hci_data_t *buf, UINT16 size);
void host_buf_hci_buf_free(hci_data_t *buf);
void host_buf_free(hci_data_t *buf);

/* ---- lists owning their nodes, never the data ---- */

typedef struct list_node_t {
    struct list_node_t *next;
    void *data;
} list_node_t;

typedef struct {
    list_node_t *head;
    list_node_t *tail;
    size_t length;
} list_t;

typedef BOOL (*list_iter_cb)(void *data, void *context);

list_t *list_new(void);
size_t list_length(const list_t *list);
void *list_front(const list_t *list);
list_node_t *list_begin(const list_t *list);
int bt_list_append(list_t *list, void *data);
int list_remove(list_t *list, void *data);
list_node_t *list_free_node(list_t *list, list_node_t *node);
list_node_t *list_foreach(const list_t *list, list_iter_cb callback, void *context);
void list_clear(list_t *list);
void list_free(list_t *list);

/* ---- singly linked lists with caller-supplied matching ---- */

typedef struct bt_host_gen_ll {
    struct bt_host_gen_ll *next;
    void *data;
    UINT8 flag;
} bt_host_gen_ll;

typedef int (*bt_host_ll_cmp)(const void *key, const void *data);
typedef void (*bt_host_ll_fn)(void *data, void *arg);

int bt_host_ll_add(bt_host_gen_ll **list, void *data);
int bt_host_ll_remove(bt_host_gen_ll **list, void **data, const void *key, bt_host_ll_cmp cmp);
int bt_host_ll_search(bt_host_gen_ll **list, void **data, const void *key, bt_host_ll_cmp cmp);
int bt_host_ll_traverse(bt_host_gen_ll *list, bt_host_ll_fn fn, void *arg);
int bt_host_ll_remove_all(bt_host_gen_ll **list, bt_host_ll_fn fn, void *arg);

/* ---- timers in tenths of a second ---- */

#define UKI_TIMER_ONESHOT 1
#define UKI_TIMER_PERIODIC 2

typedef void (*uki_timer_cb)(void *param);

typedef struct {
    UINT8 flags;
    UINT8 next;
    UINT8 module_id;
    UINT32 timeout_tenths;
    UINT32 time_expiry;
    uki_timer_cb cb;
    void *paramters;
} uki_timer_t;

typedef struct {
    UINT32 time_tenths;
    UINT8 curr_process_timer;
    UINT8 max_timers;
    UINT8 execute_counter;
    void *timer_mutex;
} timer_info_t;

int uki_timer_initialise(void);
void uki_timer_reset(void);
void uki_timer_shutdown(void);
UINT8 uki_timer_create(UINT32 timeout_tenths, uki_timer_cb cb, void *callbackArg, UINT8 flags);
int uki_cancel_timer(UINT8 handle);
int uki_change_timer(UINT8 handle, UINT32 timeout_tenths);
void uki_handle_expired_timers(UINT32 ticks);
int uki_main_executer_timer_callback(void *tenths);
void host_set_first_timer_flag(UINT8 flag);
/* Tests and diagnostics: the stack clock and the timer state. */
const timer_info_t *uki_timer_info(void);

/* Osi events the Bluetooth Task handles. */
#define BT_EVENT_MSG_PENDING 262
#define BT_EVENT_HOST_TICK 272
#define BT_EVENT_HCI_RECV 0x3000200u

OSI_EXTERN_C_END

#endif

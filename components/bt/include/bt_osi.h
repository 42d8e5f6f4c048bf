/* The three tables through which the host stack reaches the platform (OS,
 * HAL towards the controller, log), the stack-side wrappers over them, and
 * the platform's implementations that the Bluetooth start-up installs. */
#ifndef BT_OSI_H
#define BT_OSI_H

#include <stdarg.h>

#include "bt_host_kernel.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum { MOD_TYPE_APP = 0, MOD_TYPE_BT = 1, MOD_TYPE_BT_MESH = 2, MOD_TYPE_MAX = 3 } OSI_MOD_ID;

typedef struct {
    UINT32 nEventId;
    UINT32 nParam1;
} osi_event_t;

typedef void (*osi_task_entry_t)(void *args);

typedef struct {
    struct {
        osi_task_entry_t task_entry;
        void *args;
        const char *name;
        UINT16 stack_size;
        UINT8 priority;
    } task_info;
    UINT8 task_mod;
    void *queue;
    void *task_handle;
    BOOL exclusive;
} task_context_t;

typedef void (*osi_timer_cb_t)(void *args);

typedef struct {
    int (*osiThreadCreate)(task_context_t *task);
    void (*osiThreadDelete)(void *thread);
    void *(*osiQueueCreate)(UINT32 count, UINT32 size);
    void (*osiQueueDelete)(void *queue);
    int (*osiQueuePut)(void *thread, const osi_event_t *event, UINT32 timeout);
    int (*osiQueueGet)(void *thread, osi_event_t *event, UINT32 timeout);
    void (*osiThreadSleep)(UINT32 ms);
    void *(*osiMalloc)(size_t size);
    void (*osiFree)(void *ptr);
    void *(*osiTimerCreate)(void *arg, UINT32 ignored, UINT32 ms, UINT32 type, osi_timer_cb_t cb);
    int (*osiTimerStart)(void *timer);
    int (*osiTimerChange)(void *timer, UINT32 ms);
    int (*osiTimerStop)(void *timer);
    void (*osiTimerDelete)(void *timer);
    void *(*osiMutexCreate)(void);
    int (*osiMutexLock)(void *mutex, int timeout);
    void (*osiMutexUnlock)(void *mutex);
    void (*osiMutexDelete)(void *mutex);
    UINT32 (*osiRand)(void);
} bt_stack_osi_interface_t;

typedef struct {
    void *id;
    osi_timer_cb_t cb;
    void *args;
    UINT32 type; /* 1 single-shot, 2 periodic */
} osi_timer_t;

/* ---- stack-side wrappers ---- */
void bt_stack_osi_interface_init(const bt_stack_osi_interface_t *p_if);
void *osi_malloc(size_t size);
void *osi_calloc(size_t size);
void osi_free(void *ptr);
int osi_thread_create(osi_task_entry_t entry, UINT8 mod, void *args, UINT16 stack_size, UINT8 priority, UINT32 flags,
                      const char *name);
void *osi_get_task_handle(UINT8 mod);
int osi_send_event(UINT8 mod, const osi_event_t *event, UINT32 timeout, UINT32 option);
int osi_wait_event(UINT8 mod, osi_event_t *event, UINT32 timeout);
int osi_mutex_new(void **m);
int osi_mutex_lock(void **m);
int osi_mutex_unlock(void **m);
int osi_mutex_free(void **m);
void osi_sleep(UINT32 ms);
UINT32 osi_rand(void);
void osi_timer_init(void);
osi_timer_t *osi_timer_create(UINT32 type, UINT32 milli_seconds, osi_timer_cb_t cb, void *args);
int osi_timer_cancel(osi_timer_t *timer);
void osi_timer_free(void);

/* ---- the platform's OS table ---- */
const bt_stack_osi_interface_t *bt_port_osi_interface(void);

/* ---- HAL towards the controller ---- */
typedef struct {
    void *(*malloc_cb)(size_t size);
    void (*free_cb)(void *ptr);
    void (*recv_cb)(UINT8 type, UINT8 *buf, UINT16 length);
    void (*state_changed_callback)(int state);
} bt_stack_hal_callback_t;

typedef struct {
    UINT8 *cmd_buf; /* a complete HCI command: opcode, length, parameters */
    UINT8 cmd_len;
} vendor_cmd_t;

typedef struct {
    void (*init)(const bt_stack_hal_callback_t *p_cb);
    int (*send)(UINT8 type, const UINT8 *data, UINT16 length);
    void (*recv)(UINT8 type, UINT8 *buffer, UINT16 length);
    int (*check_vendor_event)(hci_data_t *hci_data);
    int (*supply_vendor_cmd_for_power_On)(vendor_cmd_t **list);
    int (*supply_vendor_cmd_for_power_Off)(vendor_cmd_t **list);
    void (*clean_up)(void);
} bt_stack_hal_interface_t;

void bt_stack_hal_init(const bt_stack_hal_interface_t *p_if);
bt_stack_hal_interface_t *bt_stack_hal_get_interface(void);
void bt_stack_hal_register(const bt_stack_hal_callback_t *p_cb);
void bt_stack_hal_close(void);
/* Takes ownership of p_buf (allocated with osi_malloc). */
void bt_stack_hal_data_recv(UINT8 type, UINT8 *p_buf, UINT16 length);
int bt_stack_hal_check_vendor_event(hci_data_t *hci_data);

/* ---- log ---- */
typedef struct {
    void (*output)(const char *fmt, va_list args);
    void (*cleanup)(void);
} bt_stack_log_interface_t;

void bt_stack_log_init(const bt_stack_log_interface_t *log_if);
void bt_stack_log_print(const char *fmt, ...);
void bt_log_output(const char *fmt, ...);
const bt_stack_log_interface_t *bt_port_log_interface(void);
void bt_assert(void);

/* ---- callback holders for the RF-test and call-control code ---- */
typedef struct {
    void (*app_bt_normal_start)(void);
    void (*app_bt_normal_stop)(void);
    void (*app_bt_start_cp_unsleep)(void);
    void (*app_bt_stop_cp_en_sleep)(void);
    void (*at_print_data)(const char *data, UINT32 len);
    void (*at_smp_save_key_nv)(void);
} at_platform_cb_t;

/* The call-control callbacks: each gets the modem event that the
 * forwarder (bt_handle_cfw_func) was offered, before the AT side handles
 * it. Reading the event (the caller's number, the signal level, the
 * registration) is the registrant's, which knows the modem's records. */
typedef struct {
    void (*cfw_nw_signal_quality_ind)(const osiEvent_t *event);
    void (*cfw_nw_reg_status_ind)(const osiEvent_t *event);
    void (*cfw_call_alerting_ind)(const osiEvent_t *event);
    void (*cfw_call_income_ind)(const osiEvent_t *event);
    void (*cfw_call_released_ind)(const osiEvent_t *event);
    void (*cfw_call_answer_rsp)(const osiEvent_t *event);
    void (*cfw_call_released_rsp)(const osiEvent_t *event);
    void (*cfw_call_outgo_ind)(const osiEvent_t *event);
    void (*cfw_call_answer_ind)(const osiEvent_t *event);
    void (*cfw_multi_call_rsp)(const osiEvent_t *event);
} at_cfw_cb_t;

void at_set_platform_callback(const at_platform_cb_t *at_cb);
const at_platform_cb_t *at_get_platform_callback(void);
/* Copies each non-null callback of cb into the stored set; NULL clears it. */
void at_set_call_callback(const at_cfw_cb_t *cb);
const at_cfw_cb_t *at_get_call_callback(void);

#define BT_LOG(...) bt_stack_log_print(__VA_ARGS__)

OSI_EXTERN_C_END

#endif

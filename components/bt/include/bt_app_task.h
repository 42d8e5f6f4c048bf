/* The Bluetooth application task "T_BT_SCHED": switches Bluetooth on and off
 * (controller bring-up, host stack enable and disable), turns the host's
 * state changes into events for the open Bluetooth API's thread, and answers
 * the platform's sleep question. bt_ap_init runs once at boot. */
#ifndef BT_APP_TASK_H
#define BT_APP_TASK_H

#include "bt_app_if.h"
#include "osi_api.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    BT_STOPED = 0,
    BT_STOPING = 1,
    BT_STARTING = 2,
    BT_STARTED = 3,
} BT_STATE_E;

typedef enum {
    BT_TASK_STOP = 0,
    BT_TASK_STARTED = 1,
} BT_SCHED_TASK_STATE_E;

/* Task events (parameter in param1). */
#define BT_SCHED_EV_START 256
#define BT_SCHED_EV_STOP 257
#define BT_SCHED_EV_RX_DATA 258      /* a 16-byte heap message, second word the sub-id */
#define BT_SCHED_EV_GATT_CLI_START 262
#define BT_SCHED_EV_ERROR 263
#define BT_SCHED_RX_SUBID_DATA 4098

/* What the task tells the open API's thread (zv_event_t ids, params 0). */
#define BT_APP_EV_ON 0x820B0001u
#define BT_APP_EV_OFF 0x820B0002u
#define BT_APP_EV_ERROR_STOP 0x820B0003u
#define BT_APP_EV_GATT_CLI_START 0x820B006Eu

/* Return values of app_bt_start and app_bt_stop. */
#define BT_APP_RESULT_PENDING 2

void bt_ap_init(void);
void bt_app_task_create(void);
/* 2 (pending) when the start was posted; 0 when not stopped. */
int app_bt_start(void);
/* 2 (pending) when the stop was posted; 1 when neither started nor starting. */
int app_bt_stop(void);
int app_npi_bt_start(void);
int app_npi_bt_stop(void);
void app_bt_chip_assert(void);
void app_bt_err_ind(void);
void app_bt_start_cfm(void);
void app_bt_stop_cfm(void);
BT_STATE_E bt_state_get(void);
/* True unless Bluetooth is stopped (turning on counts). */
BOOL app_bt_state_get(void);
int zorv_bt_public_addr_get(UINT8 *addr);
BOOL bt_SendMsgToSchedTask(UINT32 event, void *msg_ptr);
/* The open API's thread that receives the events above (NULL detaches). */
void zv_bt_ble_app_set_bt_thread(void *thread);
/* How the events reach that thread: the open API's event send, named at
 * start-up (its result is ignored here). Without it (NULL) no event is sent. */
typedef uint32_t (*bt_app_event_sender_t)(void *thread, const void *event);
void bt_app_set_event_sender(bt_app_event_sender_t sender);
void zv_bt_ble_app_send_event(UINT32 event);
void bt_state_changed_callback(bt_state_t state);
void bt_function_error_callback(UINT16 opcode, UINT8 err_code);
BOOL bt_deep_sleep_enable_check(void);
/* The callback table handed to the host at boot. The open API fills its
 * classic slots (zv_bt_inquiry_cb_set) when it starts, and then hands the
 * table to the host again when bt_ap_init has run already. */
bt_stack_common_callbacks_t *bt_app_comm_callbacks(void);
void bt_app_comm_callbacks_apply(void);
/* A modem event for the call-control callbacks (id, param1..3 as posted);
 * 0 (the caller does not use the answer). */
int bt_handle_cfw_func(const osiEvent_t *event);

OSI_EXTERN_C_END

#endif

/* The open hands-free API: the module as the hands-free unit of a phone
 * (the audio gateway). The application connects or is connected to, then
 * answers, rejects and dials calls, runs voice recognition and three-way
 * calling and sets the gains; the gateway's indicators, ring and gain
 * changes come as events ZORV_BT_HFP_* (200..211) with a
 * zv_bt_hfp_event_info_t {state, addr} payload. When a call becomes active
 * the Bluetooth voice path of the audio device is started.
 *
 * Calls run in the caller's thread and answer at once; the gateway's
 * answers come as events. Operations name the gateway by address and are
 * refused for any other than the one connected. */
#ifndef ZV_BT_HFP_H
#define ZV_BT_HFP_H

#include <stdint.h>

#include "audio_device.h"
#include "zv_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BTHFP_CONNECTION_STATE_DISCONNECTED = 0,
    BTHFP_CONNECTION_STATE_CONNECTING = 1,
    BTHFP_CONNECTION_STATE_CONNECTED = 2,
    BTHFP_CONNECTION_STATE_DISCONNECTING = 3,
} bthfp_connection_state_t;

typedef enum {
    BTHFP_CALL_NO_CALL_IN_PROGRESS = 0,
    BTHFP_CALL_CALL_IN_PROGRESS = 1,
} bthfp_call_state_t;

typedef enum {
    BTHFP_CALLSETUP_NONE = 0,
    BTHFP_CALLSETUP_INCOMING = 1,
    BTHFP_CALLSETUP_OUTGOING = 2,
    BTHFP_CALLSETUP_ALERTING = 3,
} bthfp_callsetup_state_t;

typedef enum {
    ZORV_BT_HFP_CALL_ANSWER_REJECT = 0,
    ZORV_BT_HFP_CALL_ANSWER_ACCEPT = 1,
    ZORV_BT_HFP_CALL_REJECT = 2,
} zorv_bt_hfp_call_operation_e;

typedef enum {
    ZORV_BT_HFP_VOICE_REC_DISABLE = 0,
    ZORV_BT_HFP_VOICE_REC_ENABLE = 1,
} zorv_bt_hfp_voice_recognition_e;

/* The hands-free context. `hfp_conn` is the gateway's classic connection
 * record (kept after its link goes); `addr` the gateway whose service level
 * connection came up last. */
typedef struct {
    zv_task_t thread;
    void *hfp_conn;
    zv_bt_addr_s addr;
    uint8_t slc_conn; /* bthfp_connection_state_t */
    uint8_t acl_conn;
    uint8_t audio_work_mode; /* auBtVoiceWorkMode_t */
    uint8_t call_state;      /* bthfp_call_state_t */
    uint8_t call_setup_state; /* bthfp_callsetup_state_t */
} zorv_bt_hfp_ctx_t;
extern zorv_bt_hfp_ctx_t zorv_bt_hfp_ctx;

int32_t zv_bt_hfp_init(zv_bt_callback cb);
int32_t zv_bt_hfp_release(void);
int32_t zv_bt_hfp_connect(zv_bt_addr_s addr);
int32_t zv_bt_hfp_disconnect(zv_bt_addr_s addr);
/* 1..15, during a call: the speaker gain, then 50 ms later the microphone. */
int32_t zv_bt_hfp_set_volume(zv_bt_addr_s addr, uint8_t vol);
/* Hangs up the active call. */
int32_t zv_bt_hfp_reject_call(zv_bt_addr_s addr);
/* Answers the incoming call. */
int32_t zv_bt_hfp_answer_accept_call(zv_bt_addr_s addr);
/* Refuses the call being set up. */
int32_t zv_bt_hfp_answer_reject_call(zv_bt_addr_s addr);
/* Digits 0..9 only. */
int32_t zv_bt_hfp_dial(zv_bt_addr_s addr, const char *number);
int32_t zv_bt_hfp_redial(zv_bt_addr_s addr);
int32_t zv_bt_hfp_vr_enable(zv_bt_addr_s addr);
int32_t zv_bt_hfp_vr_disable(zv_bt_addr_s addr);
/* AT+CHLD with `cmd` in decimal. */
int32_t zv_bt_hfp_ctrl_three_way_call(zv_bt_addr_s addr, uint8_t cmd);

/* At Bluetooth on: the profile's callbacks into the stack. */
void zorv_bt_stack_hfp_init(void);
/* The gateway's ACL link up (1) or down. */
void zorv_bt_hfp_set_acl_state(void *conn, int state);

#ifdef __cplusplus
}
#endif

#endif

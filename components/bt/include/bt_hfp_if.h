/* The hands-free profile's operation table and the flat forwarders the
 * open hands-free API calls through. The operations run in the caller's
 * task and take no lock (the caller serialises its calls); the callbacks
 * registered through `init` run on the Bluetooth Task. */
#ifndef BT_HFP_IF_H
#define BT_HFP_IF_H

#include "bt_hfp.h"

OSI_EXTERN_C_BEGIN

/* Called with the connection (NULL when none is known) when a connect
 * with a time-out has not brought the SLC up by then. */
typedef void (*bt_hfp_connect_timeout_cb_t)(bt_conn_t *p_conn);

typedef struct {
    int (*init)(const bt_hfp_cb_t *callbacks);
    int (*set_role)(bt_hfp_role_t role);
    int (*connect)(const UINT8 *addr, UINT32 timeout_ms, bt_hfp_connect_timeout_cb_t cb);
    int (*disconnect)(bt_conn_t *p_conn);
    int (*audio_switch)(bt_conn_t *p_conn, UINT8 on);
    int (*call_answer)(bt_conn_t *p_conn, UINT8 cmd, UINT8 hold_value);
    int (*call_outgoing)(bt_conn_t *p_conn, const char *number);
    int (*adjust_volume)(bt_conn_t *p_conn, bthfp_volume_type_t kind, UINT8 level);
    int (*send_raw_data)(bt_conn_t *p_conn, const UINT8 *data, UINT16 length);
    int (*send_ciev)(bt_conn_t *p_conn, hfp_cind_t indicator, UINT8 value);
    int (*send_ring)(bt_conn_t *p_conn);
    int (*set_voice_recognition)(bt_conn_t *p_conn, UINT8 status);
    int (*audio_disconnect)(bt_conn_t *p_conn);
    int (*send_ok)(bt_conn_t *p_conn);
    int (*send_error)(bt_conn_t *p_conn);
    int (*close)(bt_conn_t *p_conn);
} bt_hfp_if_t;

/* The constant table (never NULL). */
const bt_hfp_if_t *bthfp_get_interface(void);

/* Call commands of `call_answer`. */
#define BTHFP_CALL_ANSWER 0
#define BTHFP_CALL_HANGUP 1
#define BTHFP_CALL_REFUSE 2
#define BTHFP_CALL_HOLD 3

/* ---- flat forwarders (one slot each; BT_FAIL without the table) ---- */
int bt_hfp_connect_req(const UINT8 *addr, UINT32 timeout_ms, bt_hfp_connect_timeout_cb_t cb);
int bt_hfp_disconnect_req(bt_conn_t *p_conn);
int bt_hfp_call_resp(bt_conn_t *p_conn, UINT8 cmd, UINT8 chld_val);
int bt_hfp_call_num(bt_conn_t *p_conn, const char *call_num);
int bt_hfp_adjust_vol(bt_conn_t *p_conn, bthfp_volume_type_t type, UINT8 vol);
int bt_hfp_voice_recognition_enable(bt_conn_t *p_conn);
int bt_hfp_voice_recognition_disable(bt_conn_t *p_conn);

/* The classic interface's SCO wrappers: log, call the application's slot,
 * then hand the event to the hands-free profile. The device manager calls
 * them. */
void bt_stack_sco_connection_complete_cb(bt_conn_t *p_conn, UINT8 status);
void bt_stack_sco_disconnection_cb(bt_conn_t *p_conn, UINT8 reason, UINT16 handle);

OSI_EXTERN_C_END

#endif

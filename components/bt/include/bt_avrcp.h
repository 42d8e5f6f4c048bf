/* AVCTP and AVRCP (module 12): the remote-control profile over L2CAP (the
 * control channel on PSM 0x0017, the browsing channel on PSM 0x001B), in
 * the target or the controller role. It sends pass-through keys, the
 * absolute-volume command and capability and notification requests,
 * answers the peer's unit info, subunit info, pass-through, capability,
 * notification and absolute-volume commands, and reports connections, keys
 * and vendor-dependent data through the AVRCP callbacks. The layer's
 * operation table and its callback record are below too. Everything runs on
 * the Bluetooth Task except the table's operations, which run in the
 * caller's task (one caller at a time). */
#ifndef BT_AVRCP_H
#define BT_AVRCP_H

#include "bt_mgr.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_AVCTP 12

#define AVCTP_PSM 0x0017
#define AVCTP_BROWSING_PSM 0x001B
/* The security gate's level for the AVCTP control channel (as A2DP's). */
#define AVCTP_SECURITY_LEVEL 2

/* A message from the stack interface whose 6-byte payload goes on to the
 * adaptation module as AVRCP_ADP_FORWARD_MSG. */
#define AVRCP_ADP_REQUEST_MSG 0x0319
#define AVRCP_ADP_FORWARD_MSG 3085

/* AV/C operation ids of the pass-through keys this module's users send. */
#define AVRCP_OP_VOLUME_UP 0x41
#define AVRCP_OP_VOLUME_DOWN 0x42
#define AVRCP_OP_PLAY 0x44
#define AVRCP_OP_STOP 0x45
#define AVRCP_OP_PAUSE 0x46
#define AVRCP_OP_FORWARD 0x4B
#define AVRCP_OP_BACKWARD 0x4C

/* Vendor-dependent PDU ids. */
#define AVRCP_PDU_GET_CAPABILITIES 0x10
#define AVRCP_PDU_GET_PLAY_STATUS 0x30
#define AVRCP_PDU_REGISTER_NOTIFICATION 0x31
#define AVRCP_PDU_SET_ABSOLUTE_VOLUME 0x50

/* Notification event ids. */
#define AVRCP_EVENT_PLAYBACK_STATUS_CHANGED 0x01
#define AVRCP_EVENT_TRACK_CHANGED 0x02
#define AVRCP_EVENT_PLAYBACK_POS_CHANGED 0x05
#define AVRCP_EVENT_VOLUME_CHANGED 0x0D

typedef enum {
    BT_AVRCP_ROLE_TG = 0,
    BT_AVRCP_ROLE_CT = 1,
} bt_avrcp_role_t;

typedef enum {
    AVRCP_PLAYBACK_STATUS_STOPPED = 0,
    AVRCP_PLAYBACK_STATUS_PLAYING = 1,
    AVRCP_PLAYBACK_STATUS_PAUSED = 2,
    AVRCP_PLAYBACK_STATUS_FWD_SEEK = 3,
    AVRCP_PLAYBACK_STATUS_REV_SEEK = 4,
    AVRCP_PLAYBACK_STATUS_ERROR = 255,
} avrcp_playback_status_t;

typedef struct {
    UINT16 event_id;             /* bit i - 1 set: event i (1..13) supported */
    UINT8 support_absoulte_vol;  /* 1: the absolute-volume command may be sent */
    UINT8 reserved;
} avrcp_config_t;

/* A channel's state (`status`, `browsing_status`). */
#define AVRCP_CHANNEL_IDLE 0
#define AVRCP_CHANNEL_CONNECTING 1
#define AVRCP_CHANNEL_CONNECTED 2

/* The AVRCP record of one connection. */
typedef struct _BT_AVRCP_T {
    UINT8 cur_play_status; /* avrcp_playback_status_t */
    UINT32 cur_song_pos;   /* milliseconds */
    UINT8 play_volume;     /* 0..127 */
    UINT16 cid;
    UINT8 status;
    UINT8 role;
    UINT16 browse_cid;
    UINT8 browsing_status;
    UINT8 transaction_label; /* 1..15 */
    UINT8 numberofevents;
    UINT8 Registerd_numberofevents;
    UINT8 supported_events_id[13];
    UINT8 numberofattribures;
    UINT8 attribures_index;
    UINT8 supported_attributes_type[4];
    UINT32 supported_attributes_value_type[4];
    UINT16 UID_Counter;
    UINT16 NumberofItems;
    UINT8 folder_depth;
    UINT8 avrcp_adp_state;
    UINT8 volume_changed_event_support;
    UINT8 play_back_change_support;
    UINT16 ver_info;
    UINT16 peer_ver_info;
    UINT16 local_feature;
    UINT16 peer_feature;
    UINT16 event_bit_val;
    UINT8 sdp_status; /* 1: the peer's AVRCP service was found */
    UINT8 my_profile;
    UINT8 need_connect_after_sdp;
} bt_avrcp_t;

typedef struct {
    UINT8 state_flag; /* 0 pressed, 1 released */
    UINT8 operation_id;
    UINT8 operation_data_len;
} bt_passthrough_data_t;

typedef struct {
    UINT8 company_id[3];
    UINT8 pdu_id;
    UINT8 pack_type;
    UINT16 param_len;
    UINT8 *param; /* big-endian fields as on the air */
} bt_vendor_data_t;

/* The callbacks (an empty slot: not wanted). The records passed live only
 * during the call. */
typedef struct {
    void (*bt_avrcp_connection_cb)(bt_conn_t *p_conn, UINT8 channel, UINT8 status);
    void (*bt_avrcp_disconnection_cb)(bt_conn_t *p_conn, UINT8 channel);
    void (*bt_avrcp_passthrough_data_cb)(bt_conn_t *p_conn, bt_passthrough_data_t *key);
    void (*bt_avrcp_vendor_data_cb)(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data);
} bt_avrcp_cb_t;

/* Called when a connect with a time-out has not connected (the connection,
 * or NULL when it is gone). */
typedef void (*bt_avrcp_connect_timeout_cb_t)(bt_conn_t *p_conn);

/* The operation table, in slot order. */
typedef struct {
    int (*init)(const bt_avrcp_cb_t *callbacks);
    int (*set_role)(bt_avrcp_role_t role);
    int (*set_config)(avrcp_config_t config);
    int (*connect)(bt_conn_t *p_conn, UINT32 timeout_ms, bt_avrcp_connect_timeout_cb_t cb);
    int (*disconnect)(bt_conn_t *p_conn);
    int (*send_notification_resp)(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data);
    int (*send_notification_req)(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data);
    int (*send_passthrough)(bt_conn_t *p_conn, bt_passthrough_data_t *key);
    int (*set_absolute_volume)(bt_conn_t *p_conn, UINT8 volume);
    int (*close)(bt_conn_t *p_conn);
} bt_avrcp_if_t;

const bt_avrcp_if_t *btavrcp_get_interface(void);
/* Never NULL; slots may be empty. */
const bt_avrcp_cb_t *btavrcp_get_callback(void);

/* ---- the layer ---- */

void avrcp_set_role(bt_avrcp_role_t role);
void avrcp_set_config(const avrcp_config_t *cfg);
UINT8 avrcp_absolute_volume_support(void);
UINT16 avrcp_support_event_id(void);

int bt_avctp_layer_ctrl(UINT8 flags);
void bt_avctp_module_ctrl(UINT8 flags); /* the module table's form */
void bt_avctp_module_msg_dispatch(module_message_t *msg);

int avrcp_connect_req(bt_conn_t *p_conn);
int avrcp_disconnect_req(bt_conn_t *p_conn);
UINT8 avrcp_get_next_transaction_label(bt_conn_t *p_conn);

int avrcp_send_unit_info_resp(bt_conn_t *p_conn);
int avrcp_send_subunit_info_resp(bt_conn_t *p_conn);
int avrcp_volume_change_notify_req(bt_conn_t *p_conn);
int avrcp_send_absolute_volume_req(bt_conn_t *p_conn, UINT8 volume);
int avrcp_send_absolute_volume_resp(bt_conn_t *p_conn, const bt_vendor_data_t *vendor_data);
int avrcp_absolute_volume_reject_resp(bt_conn_t *p_conn);
int avrcp_send_get_cap_req(bt_conn_t *p_conn);
int avrcp_send_get_cap_resp(bt_conn_t *p_conn);
int avrcp_send_notification_req(bt_conn_t *p_conn, const bt_vendor_data_t *vendor_data);
int avrcp_send_notification_resp(bt_conn_t *p_conn, const bt_vendor_data_t *vendor_data);
int avrcp_send_notification_resp_interim(bt_conn_t *p_conn, const bt_vendor_data_t *vendor_data);
int avrcp_send_passthrough_req(bt_conn_t *p_conn, const bt_passthrough_data_t *key);
int avrcp_send_passthrough_resp(bt_conn_t *p_conn, const bt_passthrough_data_t *key);

/* The AVRCP record of a connection (NULL when it has none). The device
 * manager's records have no field for it: the layer keeps its own list. */
bt_avrcp_t *bt_avrcp_record_of(const bt_conn_t *p_conn);
/* Frees and detaches a connection's record (the interface's close). */
void avrcp_free_record(bt_conn_t *p_conn);
/* Stops the interface's connect timer (the layer stops). */
void bt_avrcp_connect_timer_stop(void);

/* ---- the frame decoder (pure: no state, no I/O) ---- */

#define AVCTP_PID_AV_REMOTE_CONTROL 0x110E

#define AVCTP_PACKET_SINGLE 0
#define AVCTP_PACKET_START 1
#define AVCTP_PACKET_CONTINUE 2
#define AVCTP_PACKET_END 3

#define AVC_OPCODE_VENDOR_DEPENDENT 0x00
#define AVC_OPCODE_UNIT_INFO 0x30
#define AVC_OPCODE_SUBUNIT_INFO 0x31
#define AVC_OPCODE_PASS_THROUGH 0x7C

#define AVC_CTYPE_CONTROL 0x00
#define AVC_CTYPE_STATUS 0x01
#define AVC_CTYPE_NOTIFY 0x03
#define AVC_RSP_ACCEPTED 0x09
#define AVC_RSP_REJECTED 0x0A
#define AVC_RSP_STABLE 0x0C
#define AVC_RSP_CHANGED 0x0D
#define AVC_RSP_INTERIM 0x0F

/* What decoding says of one AVCTP frame. */
typedef enum {
    AVCTP_FRAME_OK = 0,
    AVCTP_FRAME_SHORT,          /* not even the AVCTP header and AV/C head */
    AVCTP_FRAME_BAD_PID,        /* not the A/V remote control profile */
    AVCTP_FRAME_FRAGMENT,       /* start, continue or end packet: dropped */
    AVCTP_FRAME_BAD_OPERANDS,   /* an opcode's fixed operands are cut short */
    AVCTP_FRAME_BAD_PARAM_LEN,  /* a vendor PDU's length runs past the frame */
} avctp_frame_status_t;

typedef struct {
    UINT8 label;
    UINT8 packet_type;
    UINT8 is_response;
    UINT8 ctype; /* command type or response code (low nibble) */
    UINT8 subunit;
    UINT8 opcode;
    bt_passthrough_data_t key;  /* pass-through */
    bt_vendor_data_t vendor;    /* vendor dependent: param points into the frame */
} avctp_frame_t;

/* Decodes `len` bytes; every field the status names as good is filled. */
avctp_frame_status_t avctp_decode_frame(const UINT8 *data, UINT16 len, avctp_frame_t *frame);

OSI_EXTERN_C_END

#endif

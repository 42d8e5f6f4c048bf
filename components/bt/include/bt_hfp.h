/* The Hands-Free Profile (module 13), hands-free unit and audio gateway:
 * the service record of the role, the peer's service found by SDP, the
 * RFCOMM channel opened or accepted through the stack entity, the
 * service-level connection run as an AT exchange, the parser of every AT
 * line that arrives and the formatter of every line that leaves, the
 * indicator table, and the HFP callbacks. Everything runs on the Bluetooth
 * Task. AT lines from the peer are untrusted: the line buffer and every
 * number and text field taken from them are bounded. */
#ifndef BT_HFP_H
#define BT_HFP_H

#include "bt_mgr.h"
#include "bt_rfcomm.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_HFP 13
/* A 6-byte notification handed on to the adaptation module as 3367. */
#define HFP_NOTIFY_MSG 0x0319
#define HFP_NOTIFY_ADP_MSG 3367

#define HFP_RX_LINE_SIZE 256
#define HFP_PHONE_NUM_SIZE 16 /* 15 characters and the terminator */
#define HFP_DIAL_NUM_MAX 19
#define HFP_INDICATOR_COUNT 7

typedef enum { BT_HFP_ROLE_AG = 0, BT_HFP_ROLE_HF = 1 } bt_hfp_role_t;

typedef enum {
    SERVICE_IND = 1,
    CALL_IND = 2,
    CALLSETUP_IND = 3,
    CALLHELD_IND = 4,
    BATTCHG_IND = 5,
    SIGNAL_IND = 6,
    ROAM_IND = 7,
    MAX_IND = 8,
} hfp_cind_t;

typedef enum {
    HF_CALL_NUM = 5,
    HF_CALL_MEM = 6,
    HF_CALL_REDIAL = 7,
    HF_CALL_ACCEPT = 10,
    HF_CALL_REJECT = 11,
    HF_VR_START = 22,
    HF_VR_STOP = 23,
} bt_call_type_t;

typedef enum { BTHFP_VOLUME_TYPE_SPK = 0, BTHFP_VOLUME_TYPE_MIC = 1 } bthfp_volume_type_t;

/* Line types: the fourth argument of a row handler and the third of
 * hfp_at_cmd_send. */
#define HFP_AT_PLAIN 0  /* ATA, RING */
#define HFP_AT_FINAL 1  /* OK, ERROR */
#define HFP_AT_SET 2    /* AT+X=v */
#define HFP_AT_RESULT 3 /* +X: v */
#define HFP_AT_TEST 4   /* AT+X=? */
#define HFP_AT_READ 5   /* AT+X? */

/* Indices of the AT command table (cmd_pending_index values too; 36 and
 * 42 mark the test forms of CIND and CHLD). */
#define HFP_CMD_OK 0
#define HFP_CMD_ERROR 1
#define HFP_CMD_RING 2
#define HFP_CMD_ATA 3
#define HFP_CMD_ATD 4
#define HFP_CMD_CCWA 5
#define HFP_CMD_CHLD 6
#define HFP_CMD_CHUP 7
#define HFP_CMD_CIEV 8
#define HFP_CMD_CIND 9
#define HFP_CMD_CLCC 10
#define HFP_CMD_CLIP 11
#define HFP_CMD_CMER 14
#define HFP_CMD_BLDN 19
#define HFP_CMD_BTRH 21
#define HFP_CMD_BVRA 22
#define HFP_CMD_BRSF 23
#define HFP_CMD_VGM 25
#define HFP_CMD_VGS 26
#define HFP_CMD_CIND_TEST 36
#define HFP_CMD_CHLD_TEST 42

/* scm_state */
#define HFP_SCM_IDLE 0
#define HFP_SCM_CONNECTING 11
#define HFP_SCM_CONNECTED 12
#define HFP_SCM_ACCEPTING 14
#define HFP_SCM_SDP 15
#define HFP_SCM_DISCONNECTING 17

/* slc_status */
#define HFP_SLC_NONE 0
#define HFP_SLC_UP 2
#define HFP_SLC_FAILED 3

typedef struct {
    UINT8 index; /* hfp_cind_t */
    UINT8 value;
} hfp_indicator_t;

/* One per connection, from the first connect request or indication until
 * the interface's close or the layer stop. */
typedef struct _BT_HFP_T {
    UINT32 local_feature;
    UINT32 peer_feature;
    UINT8 role;
    UINT8 slc_status;
    UINT8 active_profile; /* profile bits: 1 headset gateway, 2 headset, 4 hands-free gateway, 8 hands-free unit */
    UINT8 peer_profile;
    UINT8 *pending_data; /* one copy of outgoing data held back by flow control */
    UINT8 pending_data_len;
    UINT8 cmd_pending_index;
    UINT8 call_state;
    UINT8 hfp_sdp_status;
    hfp_indicator_t indicator[HFP_INDICATOR_COUNT];
    UINT8 slc_timer;
    UINT8 ring_timer;
    UINT8 at_cmd_timer; /* the start of the SLC exchange */
    char phone_num[HFP_PHONE_NUM_SIZE];
    UINT8 num_length;
    UINT8 flags; /* AG: bit 0 caller id, bit 1 indicator events, bit 2 call waiting */
    UINT8 current_pbap;
    UINT8 current_pbap_which;
    UINT8 set_code;
    UINT16 ver_info;
    UINT16 peer_ver_info;
    UINT8 scm_state;
    UINT8 srv_ch;
    UINT8 hfp_port[4];
    UINT8 rf_role; /* 2 RFCOMM client, 3 RFCOMM server */
    UINT16 dlci;
    UINT8 *rx_buf;
    UINT16 rx_buf_len;
    UINT8 is_assemble;
    UINT8 sdp_repeats; /* searches repeated after empty answers */
} bt_hfp_t;

#define HFP_FLAG_CLIP 0x01
#define HFP_FLAG_CMER 0x02
#define HFP_FLAG_CCWA 0x04

/* The callbacks, in slot order; an empty slot is skipped. Texts are freed
 * after the call: a receiver copies what it keeps. */
typedef struct {
    void (*slc_connection_cb)(bt_conn_t *p_conn); /* read slc_status: 2 up, 3 failed */
    void (*slc_disconnection_cb)(bt_conn_t *p_conn);
    void (*ciev_cb)(bt_conn_t *p_conn, UINT8 indicator, UINT8 value);
    void (*ring_cb)(bt_conn_t *p_conn);
    void (*sco_connection_cb)(bt_conn_t *p_conn);
    void (*sco_disconnection_cb)(bt_conn_t *p_conn);
    void (*call_identification_cb)(bt_conn_t *p_conn, const char *number, UINT8 type);
    void (*current_call_list_cb)(bt_conn_t *p_conn, UINT8 entry, UINT8 index, UINT8 dir, UINT8 status, UINT8 mode,
                                 UINT8 mpty, const char *number, UINT8 type);
    void (*volume_cb)(bt_conn_t *p_conn, UINT8 kind, UINT8 value);
    void (*subscriber_cb)(void);
    void (*at_cb)(bt_conn_t *p_conn, const char *text, UINT16 length);
    void (*dial_cb)(bt_conn_t *p_conn, UINT8 call, const char *number);
    void (*call_status_cb)(bt_conn_t *p_conn, UINT8 call);
    void (*error_cb)(bt_conn_t *p_conn, UINT8 code, UINT8 detail);
} bt_hfp_cb_t;

/* The features of each role (read at connection). */
typedef struct {
    UINT32 hf_feature;
    UINT32 ag_feature;
} hfp_config_t;
extern const hfp_config_t hfp_config;

void hfp_set_role(bt_hfp_role_t role);
bt_hfp_role_t hfp_get_role(void);
void bt_hfp_layer_ctrl(UINT8 flags);
void bt_hfp_module_msg_dispatch(module_message_t *msg);
int hfp_register_service(void);

int hfp_connect_req(bt_conn_t *p_conn, UINT8 active_profile);
int hfp_service_discover(bt_conn_t *p_conn, UINT8 active_profile);
int hfp_connect_slc(bt_conn_t *p_conn);
int hfp_release_slc(bt_conn_t *p_conn);
/* Formats the line of the table row `cmd_index` by role and type and sends
 * it; the caller sets cmd_pending_index when a result is awaited. */
int hfp_at_cmd_send(bt_conn_t *p_conn, UINT8 cmd_index, UINT8 cmd_type, const char *param);
int hfp_send_raw_data(bt_conn_t *p_conn, const UINT8 *data, UINT16 data_len);
void hfp_rfcomm_flowctrl(const UINT8 *address, UINT8 dlci, UINT8 flow_state);
int hfp_rfcomm_disconnect_ind(const UINT8 *address, UINT8 dlci);

/* The callback record (never NULL) and its registration, which the
 * profile interface's init slot calls. */
const bt_hfp_cb_t *bthfp_get_callback(void);
int bt_hfp_cb_register(const bt_hfp_cb_t *callbacks);

/* The HFP record of a connection (NULL when none), and its release by the
 * profile interface's close (the layer stop then no longer frees it). */
bt_hfp_t *bt_hfp_record_of(const bt_conn_t *p_conn);
int bt_hfp_free_record(bt_conn_t *p_conn);
/* The RFCOMM server channel registered for the role (0 when none). */
UINT8 bt_hfp_server_channel(void);

/* The voice link: opened and closed over the classic device manager; its
 * completion and loss reach the profile's SCO callbacks through these,
 * which the classic interface's SCO wrappers call. */
int hfp_audio_connect(bt_conn_t *p_conn);
int hfp_audio_disconnect(bt_conn_t *p_conn);
void hfp_sco_connection_ind(bt_conn_t *p_conn, UINT8 status);
void hfp_sco_disconnection_ind(bt_conn_t *p_conn);

/* ---- the AT line parser: pure functions over bytes (the fuzz target
 * drives them too) ---- */

#define HFP_AT_MAX_ARGS 2
typedef struct {
    UINT8 type;
    UINT8 argc;
    char *argv[HFP_AT_MAX_ARGS]; /* point into the text, which is cut in place */
} hfp_at_line_t;

/* Classifies a NUL-terminated line in place (cuts it into arguments). */
void hfp_at_classify(char *text, hfp_at_line_t *line);
/* The table row whose text occurs in `arg` (-1 when none): its index. */
int hfp_at_find_row(const char *arg);
/* A decimal number at the start of `text` after blanks; 0 when none;
 * values above `max` give `max`. */
UINT32 hfp_at_number(const char *text, UINT32 max);
/* Indicator names of an AT+CIND=? answer into `ind` (positions from 1);
 * returns the positions filled. */
UINT8 hfp_at_parse_cind_names(const char *text, hfp_indicator_t *ind);
/* Seven comma-separated values; returns how many were read. */
UINT8 hfp_at_parse_cind_values(const char *text, UINT8 *values);
/* +CLIP: the number (at most 15 characters) and its type; 0 on success. */
int hfp_at_parse_clip(const char *text, char *number, UINT8 *type);
/* ATD: the number or memory location (at most 19 characters) and the
 * call code; 0 on success. */
int hfp_at_parse_dial(const char *text, char *number, UINT8 *call);

/* +CLCC: one call entry (the number at most 15 characters); 0 on success. */
typedef struct {
    UINT8 index, dir, status, mode, mpty, type;
    char number[HFP_PHONE_NUM_SIZE];
} hfp_call_entry_t;
int hfp_at_parse_clcc(const char *text, hfp_call_entry_t *entry);

/* Feeds received bytes as an RFCOMM data indication would (tests, fuzz). */
void hfp_receive_data(bt_conn_t *p_conn, const UINT8 *data, UINT16 length);
/* Attaches a new record to a connection as a connect request would
 * (NULL when it cannot be allocated). */
bt_hfp_t *hfp_alloc_record(bt_conn_t *p_conn);

OSI_EXTERN_C_END

#endif

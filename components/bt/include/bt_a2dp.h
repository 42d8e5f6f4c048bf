/* AVDTP and A2DP (module 11): the stream end points, the signalling and
 * media channels over L2CAP PSM 0x0019, the one A2DP service record of the
 * configured role (source or sink), SBC configuration negotiated by the
 * source, RTP framing of media packets, and the callbacks that report
 * channels, received signals and received media to the profile interface.
 * SBC frames are neither decoded nor encoded here. Every entry point runs
 * on the Bluetooth Task; every length from the peer is checked against the
 * bytes that arrived. */
#ifndef BT_A2DP_H
#define BT_A2DP_H

#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_sdp.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_AVDTP 11
#define AVDTP_PSM 0x0019
/* The security gate's level for AVDTP channels: 2, an unauthenticated (or
 * better) link key and encryption. */
#define A2DP_SECURITY_LEVEL 2

#ifndef BT_UNSUPPORTED
#define BT_UNSUPPORTED 8
#endif
#ifndef BT_DISALLOWED
#define BT_DISALLOWED 19
#endif

#define AVDTP_MAX_LOCAL_SEPS 6
#define AVDTP_MAX_PEER_SEPS 16
#define AVDTP_SERVICE_CAPS_MAX 64

/* `bt_avdtp_t.state` bits: the channels of one peer. */
#define AVDTP_STATE_SIGNAL 0x01
#define AVDTP_STATE_MEDIA 0x02
#define AVDTP_STATE_REPORT 0x04

/* `bt_a2dp_t.sdp_status` once the peer's A2DP service has been found. */
#define A2DP_SDP_FOUND 2

typedef enum {
    BT_A2DP_ROLE_SOURCE = 0,
    BT_A2DP_ROLE_SINK = 1,
} bt_a2dp_role_t;

typedef enum {
    SEP_CODEC_SBC = 0,
    SEP_CODEC_MPEG1_2_AUDIO = 1,
    SEP_CODEC_MPEG2_4_AAC = 2,
    SEP_CODEC_ATRAC = 3,
} sep_codec_type_t;

typedef enum {
    AVDTP_MESSAGE_TYPE_COMMAND = 0,
    AVDTP_MESSAGE_TYPE_GEN_REJECT = 1,
    AVDTP_MESSAGE_TYPE_ACCEPT = 2,
    AVDTP_MESSAGE_TYPE_REJECT = 3,
} avdtp_msg_type_t;

typedef enum {
    A2DP_NULL = 0,
    A2DP_DISCOVER = 1,
    A2DP_GET_CAPABILITIES = 2,
    A2DP_SET_CONFIGURATION = 3,
    A2DP_GET_CONFIGURATION = 4,
    A2DP_RECONFIGURE = 5,
    A2DP_OPEN = 6,
    A2DP_START = 7,
    A2DP_CLOSE = 8,
    A2DP_SUSPEND = 9,
    A2DP_ABORT = 10,
    A2DP_SECURITY_CONTROL = 11,
    A2DP_GET_ALL_CAPABILITIES = 12,
    A2DP_DELAYREPORT = 13,
} a2dp_signal_id_t;

typedef enum {
    avdtp_bad_header_format = 1,
    avdtp_bad_length = 17,
    avdtp_bad_acp_seid = 18,
    avdtp_sep_in_use = 19,
    avdtp_sep_not_in_use = 20,
    avdtp_bad_serv_category = 23,
    avdtp_bad_payload_format = 24,
    avdtp_not_supported_command = 25,
    avdtp_invalid_capabilities = 26,
    avdtp_bad_recovery_type = 34,
    avdtp_bad_media_transport_format = 35,
    avdtp_bad_recovery_format = 37,
    avdtp_bad_rohc_format = 38,
    avdtp_bad_cp_format = 39,
    avdtp_bad_multiplexing_format = 40,
    avdtp_unsupported_configuration = 41,
    avdtp_bad_state = 49,
} avdtp_err_code_t;

/* One local or remote stream end point. */
typedef struct {
    UINT8 state; /* 1 once registered */
    UINT8 seid;  /* 1-based */
    UINT8 in_use;
    UINT8 role; /* TSEP: 0 source, 1 sink */
    UINT8 c_p;
    UINT8 media_type; /* 0 audio */
    UINT8 codec_type; /* sep_codec_type_t */
    UINT16 service_caps_size;
    UINT8 service_caps[AVDTP_SERVICE_CAPS_MAX];
} avdtp_sep_t;

/* The raw A2DP SBC codec-information fields; in a configuration each mask
 * holds exactly one bit. */
typedef struct {
    UINT8 min_bit_pool;
    UINT8 max_bit_pool;
    UINT8 block_len;
    UINT8 subband_num;
    UINT8 alloc_method;
    UINT8 sample_rate;
    UINT8 channel_mode;
} avdtp_sbc_caps_t;

typedef struct {
    UINT8 raw[8];
} avdtp_mp3_caps_t;
typedef struct {
    UINT8 raw[8];
} avdtp_aac_caps_t;
typedef struct {
    UINT8 raw[8];
} avdtp_atrac_caps_t;

typedef struct {
    UINT8 codec_type;
    UINT8 content_protection;
    UINT8 acp_seid;
    UINT8 int_seid;
    union {
        avdtp_sbc_caps_t sbc;
        avdtp_mp3_caps_t mp3;
        avdtp_aac_caps_t aac;
        avdtp_atrac_caps_t atrac;
    } codec;
} avdtp_sep_cfg_t;

/* The signalling state of one peer. */
typedef struct {
    UINT8 state;     /* AVDTP_STATE_* bits */
    UINT8 sep_state; /* progress of the stream negotiation (for inspection) */
    UINT8 signal_label;
    avdtp_sep_t *p_sep;
    avdtp_sep_t *p_peer_sep;
    UINT8 peer_sep_count;
    UINT8 sep_count;
    UINT16 signal_cid;
    UINT16 media_cid;
    UINT16 report_cid;
    avdtp_sep_cfg_t sep_cfg;
    /* The command of ours awaiting its answer (signal id 0: none): answers
     * with another label or signal are not ours and are dropped. */
    UINT8 pending_signal;
    UINT8 pending_label;
} bt_avdtp_t;

/* The A2DP record of one peer (the connection record it serves is
 * `p_conn`; NULL while the record is free). */
typedef struct _BT_A2DP_T {
    bt_avdtp_t avdtp;
    UINT32 a2dp_check_timer;
    UINT16 profile_ver;
    UINT8 role;
    UINT16 sdp_feature;
    UINT8 sdp_status;
    bt_conn_t *p_conn;
} bt_a2dp_t;

/* A received signalling message (the bytes after the 2-byte header). */
typedef struct {
    UINT8 label;
    UINT8 pack_type;
    UINT8 msg_type;
    UINT8 signal_id;
    UINT32 msg_len;
    const UINT8 *msg;
} avdtp_signal_data_t;

/* A media packet, both directions: the RTP header fields, the SBC media
 * payload header byte and the payload after it. */
typedef struct {
    UINT8 rtp_ver;
    UINT8 padding;
    UINT8 header_ext;
    UINT8 csrc_count;
    UINT8 marker;
    UINT8 payload_type;
    UINT16 seq_num;
    UINT32 time_stamp;
    UINT32 sync_src;
    UINT8 pkt_header;
    UINT16 pkt_len;
    UINT8 *pkt;
} avdtp_media_data_t;

/* The profile's callbacks, in slot order; an empty slot is skipped. */
typedef struct {
    void (*a2dp_signaling_connction_cb)(bt_conn_t *p_conn);
    void (*a2dp_signaling_disconnection_cb)(bt_conn_t *p_conn);
    void (*a2dp_media_connction_cb)(bt_conn_t *p_conn);
    void (*a2dp_media_disconnection_cb)(bt_conn_t *p_conn);
    void (*a2dp_media_data_cb)(bt_conn_t *p_conn, avdtp_media_data_t *media);
    void (*a2dp_signaling_cb)(bt_conn_t *p_conn, UINT8 signal_id);
    void (*error_cb)(bt_conn_t *p_conn, UINT8 code, UINT8 detail);
} bt_a2dp_cb_t;

/* The A2DP operations, in slot order. */
typedef struct {
    int (*init)(const bt_a2dp_cb_t *callbacks);
    int (*set_role)(bt_a2dp_role_t role);
    int (*connect)(bt_conn_t *p_conn);
    int (*disconnect)(bt_conn_t *p_conn);
    int (*a2dp_send_media_data)(bt_conn_t *p_conn, avdtp_media_data_t *media);
    int (*a2dp_send_signaling)(bt_conn_t *p_conn, a2dp_signal_id_t signal_id);
    int (*cleanup)(bt_conn_t *p_conn);
} bt_a2dp_if_t;

const bt_a2dp_if_t *bta2dp_get_interface(void);
/* The stored callback record (never null; slots may be empty). */
const bt_a2dp_cb_t *bta2dp_get_callback(void);
int a2dp_init_if(const bt_a2dp_cb_t *callbacks);

/* ---- the layer ---- */

void a2dp_set_role(bt_a2dp_role_t role);
bt_a2dp_role_t a2dp_get_role(void);
void host_avdtp_layer_ctrl(UINT8 flags);
void bt_avdtp_module_msg_dispatch(module_message_t *msg);
int a2dp_register_service(void);
/* The record serving a connection, or NULL. */
bt_a2dp_t *a2dp_get_record(const bt_conn_t *p_conn);

int a2dp_connect_req(bt_conn_t *p_conn);
int a2dp_disconnect_req(bt_conn_t *p_conn);
int a2dp_send_signal_data(bt_conn_t *p_conn, a2dp_signal_id_t signal_id);
int a2dp_send_media_data(bt_conn_t *p_conn, avdtp_media_data_t *media);

/* Command senders on the signalling channel: the L2CAP result. */
int avdtp_discover_req(bt_avdtp_t *p_avdtp);
int avdtp_get_capabilities_req(bt_avdtp_t *p_avdtp, UINT8 seid);
int avdtp_get_all_capabilities_req(bt_avdtp_t *p_avdtp, UINT8 seid);
int avdtp_set_configuration_req(bt_avdtp_t *p_avdtp);
int avdtp_open_req(bt_avdtp_t *p_avdtp);
int avdtp_start_req(bt_avdtp_t *p_avdtp);
int avdtp_close_req(bt_avdtp_t *p_avdtp);
int avdtp_suspend_req(bt_avdtp_t *p_avdtp);
int avdtp_abort_req(bt_avdtp_t *p_avdtp);

/* SBC parameters from a service-capability list: 0 or BT_INVALIDPARAM. */
int avdtp_get_sbc_caps(const UINT8 *caps_buf, UINT16 caps_len, avdtp_sbc_caps_t *sbc_caps);
/* The SBC configuration a source chooses from its own and the peer's
 * capabilities. */
void avdtp_negotiate_sbc(const avdtp_sbc_caps_t *local, const avdtp_sbc_caps_t *remote, avdtp_sbc_caps_t *cfg);
/* Decodes the 2-byte header of a signalling packet: 0, or BT_INVALIDPARAM
 * for a packet shorter than its header. */
int avdtp_decode_signal(const UINT8 *data, UINT16 len, avdtp_signal_data_t *out);
/* Decodes a media packet (RTP header and payload header byte): 0, or
 * BT_INVALIDPARAM for a packet shorter than 13 bytes. */
int avdtp_decode_media(UINT8 *data, UINT16 len, avdtp_media_data_t *out);

OSI_EXTERN_C_END

#endif

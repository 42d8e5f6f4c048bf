/* RFCOMM (module 8): the TS 07.10-based multiplexer over L2CAP PSM 0x0003.
 * One session per peer device on one L2CAP channel carries data link
 * connections (DLCs) named by a DLCI; DLCI 0 is the control channel.
 * Frames carry a CRC-8 FCS; data channels use credit-based flow control
 * when both sides agree to it in parameter negotiation. Every length and
 * field from the peer is checked against the bytes that arrived.
 *
 * Above it, the RFCOMM stack entity (RSE) is the port layer of the
 * profiles: a module registers a server port or connects a client port,
 * writes, and receives its events as host messages 0x3000..0x3004. */
#ifndef BT_RFCOMM_H
#define BT_RFCOMM_H

#include "bt_l2cap.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_RFCOMM 8
#define RFCOMM_PSM 0x0003

#define BT_FLOWCTRL 6

/* Frame control bytes (P/F clear) and the P/F bit. */
#define RFCOMM_SABM 0x2F
#define RFCOMM_UA 0x63
#define RFCOMM_DM 0x0F
#define RFCOMM_DISC 0x43
#define RFCOMM_UIH 0xEF
#define RFCOMM_PF 0x10

/* Control-channel message types (type byte with EA set, C/R clear). */
#define RFCOMM_MCC_PN 0x81
#define RFCOMM_MCC_RPN 0x91
#define RFCOMM_MCC_MSC 0xE1
#define RFCOMM_MCC_RLS 0x51
#define RFCOMM_MCC_TEST 0x21
#define RFCOMM_MCC_FCON 0xA1
#define RFCOMM_MCC_FCOFF 0x61
#define RFCOMM_MCC_NSC 0x11

/* Room a write buffer keeps in front of the information field: address,
 * control, two length bytes and a credit byte. */
#define RFCOMM_HEADER_ROOM 5

typedef enum { BT_RFCOMM_FLOW_DATA_STOP = 0, BT_RFCOMM_FLOW_DATA_GO = 1 } bt_t_rfcomm_flow_state;
typedef enum { BT_RFCOMM_CB_CFM = 0, BT_RFCOMM_CB_IND = 1 } bt_t_rfcomm_cb_type;
typedef enum { CREDIT_NOTSELECTED = 0, CREDIT_REQUESTED = 1, CREDIT_OFF = 2, CREDIT_ON = 3 } bt_rfcomm_credit_state;

typedef struct {
    UINT8 port_speed;
    UINT16 max_frame_size;
    UINT8 enable_credit_flow_control;
} bt_t_rfcomm_start_sys_params;

typedef struct {
    UINT16 max_frame_size;
    UINT8 credit_flow_enabled;
    UINT8 priority;
    UINT8 local_credits; /* initial credits we grant */
    UINT8 peer_credits;  /* initial credits the peer grants */
} bt_t_rfcomm_dlc_params;

typedef struct {
    UINT8 port_speed;
    UINT8 data_bits;
    UINT8 stop_bits;
    UINT8 parity_enable;
    UINT8 paritytype;
    UINT16 param_mask;
    UINT8 flow_mask;
    UINT8 xon;
    UINT8 xoff;
} bt_t_rfcomm_port_params;

/* Modem signals: RTC 1, RTR 2, IC 4, DV 8. */
typedef struct {
    UINT8 modem_signal;
    UINT8 break_signal;
    UINT8 flow_state;
} bt_t_rfcomm_control_params;

typedef struct bt_rfcomm_l2cap_inst bt_rfcomm_l2cap_inst;

typedef struct {
    void (*rfstart_conf)(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params, UINT8 accept,
                         bt_rfcomm_l2cap_inst *session);
    void (*close_ind)(bt_rfcomm_l2cap_inst *session);
} bt_rfcomm_multi_cb;

typedef void (*bt_rfcomm_rfstart_ind_cb)(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params,
                                         UINT8 accept, bt_rfcomm_l2cap_inst *session);

/* The ten callbacks of a DLC, in order. */
typedef struct {
    int (*dlc_estab_ind)(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                         bt_rfcomm_l2cap_inst *session);
    int (*dlc_estab_conf)(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
                          bt_rfcomm_l2cap_inst *session);
    /* The receiver owns the buffer (its data and len are the information field). */
    int (*dlc_data_ind)(UINT8 dlci, hci_data_t *buffer, bt_rfcomm_l2cap_inst *session);
    int (*dlc_rel_ind)(UINT8 dlci, bt_rfcomm_l2cap_inst *session);
    int (*portneg)(UINT8 dlci, const bt_t_rfcomm_port_params *params, bt_rfcomm_l2cap_inst *session, UINT8 cbtype);
    int (*control)(UINT8 dlci, const bt_t_rfcomm_control_params *params, bt_rfcomm_l2cap_inst *session,
                   UINT8 cbtype);
    int (*linestat)(UINT8 dlci, UINT8 line_status, bt_rfcomm_l2cap_inst *session, UINT8 cbtype);
    int (*agg_flow_ind)(UINT8 dlci, UINT8 flow_state, bt_rfcomm_l2cap_inst *session);
    int (*dlc_paramneg)(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, bt_rfcomm_l2cap_inst *session,
                        UINT8 cbtype);
    int (*credit_flow_ind)(UINT8 dlci, UINT8 flow_state, bt_rfcomm_l2cap_inst *session);
} bt_rfcomm_dlc_cb;

typedef struct {
    UINT8 init_credit;
    UINT8 max_credit;
    UINT8 min_credit;
    UINT8 credit_issue;
    UINT16 max_frame_size;
} rfcomm_config_t;

extern const rfcomm_config_t rfcomm_config;

/* ---- frames: pure functions over bytes (used by the fuzz target too) ---- */

UINT8 bt_rfcomm_fcs(const UINT8 *p, UINT16 len);
/* True when the FCS byte after the `covered` bytes checks. */
BOOL bt_rfcomm_fcs_ok(const UINT8 *p, UINT16 covered, UINT8 fcs);

/* A parsed frame; `info` points into the frame. */
typedef struct {
    UINT8 dlci;
    UINT8 cr;
    UINT8 control; /* with P/F */
    UINT8 credits; /* UIH with P/F: the credit byte */
    BOOL has_credits;
    const UINT8 *info;
    UINT16 info_len;
} bt_rfcomm_frame_t;

/* 0, or -1 for a frame that is short, has an inconsistent length, or
 * whose FCS does not check. */
int bt_rfcomm_parse_frame(const UINT8 *p, UINT16 len, bt_rfcomm_frame_t *frame);

/* A parsed control-channel message; `value` points into the message. */
typedef struct {
    UINT8 type; /* type byte with C/R cleared */
    UINT8 command;
    const UINT8 *value;
    UINT16 value_len;
} bt_rfcomm_mcc_t;

int bt_rfcomm_parse_mcc(const UINT8 *p, UINT16 len, bt_rfcomm_mcc_t *msg);

/* ---- layer ---- */

void bt_rfcomm_layer_ctrl(UINT8 flags);
void bt_rfcomm_module_msg_dispatch(module_message_t *msg);
void bt_rfcomm_core_init(void);
void bt_rfcomm_core_shutdown(void);

/* ---- server channels and sessions ---- */

int bt_rfcomm_ue_allocate_server_channel(UINT8 *schan);
int bt_rfcomm_ue_deallocate_server_channel(UINT8 schan);
int bt_rfcomm_ue_register_server(UINT8 schan, const bt_rfcomm_dlc_cb *dlc_cbs);
int bt_rfcomm_ue_get_channel_state(UINT8 schan);
int bt_rfcomm_check_channel_state(UINT8 schan);

int bt_rfcomm_ue_start_req(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params,
                           const bt_rfcomm_multi_cb *callbacks, bt_rfcomm_l2cap_inst **session);
int bt_rfcomm_ue_start_resp(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params, UINT8 accept,
                            const bt_rfcomm_multi_cb *callbacks, bt_rfcomm_l2cap_inst *session);
void bt_rfcomm_ue_register_rfstart_ind_cb(bt_rfcomm_rfstart_ind_cb cb);
int bt_rfcomm_ue_get_multiplexer_state(const UINT8 *bd_addr, bt_rfcomm_l2cap_inst **session);
int bt_rfcomm_ue_get_l2cap_cid_from_multiplexer(bt_rfcomm_l2cap_inst *session, UINT16 *cid);
/* The session's `initiating` flag (1: this side opened DLCI 0), -1 when unknown. */
int bt_rfcomm_session_initiating(bt_rfcomm_l2cap_inst *session);
/* The session's peer address, or NULL. */
const UINT8 *bt_rfcomm_session_addr(bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_session_credit_state(bt_rfcomm_l2cap_inst *session);
/* The largest frame the session's L2CAP channel carries (0 when unknown). */
UINT16 bt_rfcomm_session_max_frame_size(bt_rfcomm_l2cap_inst *session);

/* A write buffer whose data points at the information field (room for
 * frame_size bytes); set len to the bytes written. */
int bt_rfcomm_ue_get_write_buffer(const UINT8 *bd_addr, UINT8 dlci, UINT16 frame_size, UINT8 flags,
                                  hci_data_t **buf);
int bt_rfcomm_ue_release_write_buffer(hci_data_t *buf);

/* ---- DLC operations ---- */

int bt_rfcomm_ue_dlc_estab_req(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                               const bt_rfcomm_dlc_cb *callbacks, bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_dlc_estab_resp(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                                UINT8 accept, bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_dlc_rel_req(UINT8 dlci, bt_rfcomm_l2cap_inst *session);
/* 0 (the buffer now belongs to the stack), BT_FLOWCTRL (the caller keeps
 * it and retries after credits), or an error (the caller keeps it). */
int bt_rfcomm_ue_data_req(UINT8 dlci, hci_data_t *buffer, bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_portneg_resp(UINT8 dlci, const bt_t_rfcomm_port_params *params, UINT8 accept,
                              bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_control_req(UINT8 dlci, const bt_t_rfcomm_control_params *params, bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_parneg_req(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, bt_rfcomm_l2cap_inst *session,
                            UINT8 locking);
int bt_rfcomm_ue_parneg_credit_req(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 init_credits,
                                   bt_rfcomm_l2cap_inst *session, UINT8 locking);
int bt_rfcomm_ue_parneg_resp(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
                             bt_rfcomm_l2cap_inst *session);
int bt_rfcomm_ue_parneg_credit_resp(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
                                    UINT8 init_credits, bt_rfcomm_l2cap_inst *session);
/* The DLC's owner gives the peer its credits back itself as it takes the
 * received data, rather than the DLC as frames arrive: the peer never has
 * more frames on their way than a grant allows, counting those the owner
 * still holds (without credit-based flow control, the peer is stopped with
 * the modem status's flow bit while the owner holds a grant's worth). */
int bt_rfcomm_ue_credits_by_owner(UINT8 dlci, bt_rfcomm_l2cap_inst *session);
/* Such an owner has taken `frames` of the DLC's received frames. */
int bt_rfcomm_ue_data_taken(UINT8 dlci, bt_rfcomm_l2cap_inst *session, UINT16 frames);
/* Diagnostics: a DLC's current credits (-1 without the DLC). */
int bt_rfcomm_dlc_credits(bt_rfcomm_l2cap_inst *session, UINT8 dlci, UINT8 *local, UINT8 *peer);

/* 1 after an L2CAP disconnection of a session (read and cleared by the RSE). */
extern UINT8 kvrbt_rfcomm_disconnection_reason;

/* ---- the RFCOMM stack entity (RSE) ---- */

#define RSE_CONNECT_IND 0x3000
#define RSE_CONNECT_CFM 0x3001
#define RSE_DATA_IND 0x3002
#define RSE_FLOW_IND 0x3003
#define RSE_DISCONNECT_IND 0x3004

/* The 16-byte payload of every RSE message. */
typedef struct {
    UINT8 schan;
    UINT8 address[6];
    UINT8 status;
    UINT8 dlci;
    UINT16 max_frame_size;
    hci_data_t *p_buf;
} st_t_RSE_Msg_Para_t;

/* A port record: a registered server port (portnum = its server channel,
 * no address, DLCI 0), a client port (portnum 0), or a connection made from
 * a server port (portnum = channel + 0xFF00, or + 0xEF00 when a port
 * negotiation made it). Data may be written while both flow states are GO. */
typedef struct kvrbt_rfcomm_se_user {
    struct kvrbt_rfcomm_se_user *next;
    UINT8 remote_device_addr[6];
    UINT32 portnum;
    bt_rfcomm_l2cap_inst *multi_inst;
    UINT8 dlci;
    UINT8 local_flow_state;
    UINT8 agg_flow_state;
    bt_t_rfcomm_port_params port_params;
    bt_t_rfcomm_dlc_params dlc_params;
    UINT8 moudle_id;
} kvrbt_rfcomm_se_user;

/* The connection record of (address, DLCI) into *port (server ports are
 * never found): BT_SUCCESS, or BT_INVALIDPARAM with *port NULL. The record
 * stays the entity's; it lives until its DLC is released. */
int bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(kvrbt_rfcomm_se_user **port, const UINT8 *bd_addr, UINT8 dlci);
/* The first record whose port number is `portnum` into *port: BT_SUCCESS,
 * or BT_INVALIDPARAM with *port NULL. */
int bt_rfcomm_se_lookup_stack_entity_by_portnum(kvrbt_rfcomm_se_user **port, UINT32 portnum);

int rse_srv_register_port(UINT8 *schan, UINT8 module_id);
int rse_cliconnect_port(const UINT8 *bd_addr, UINT8 rem_schan, UINT16 max_frame_size, UINT8 module_id);
int rse_srv_connect_response(const UINT8 *bd_addr, UINT8 dlci, UINT8 accept);
int rse_srv_disconnect_port(const UINT8 *bd_addr, UINT8 schan);
int rse_clidisconnect_port(const UINT8 *bd_addr, UINT8 schan);
int rse_write(const UINT8 *bd_addr, UINT8 dlci, hci_data_t *buffer);
int rse_get_write_buffer(const UINT8 *bd_addr, UINT8 dlci, UINT16 length, UINT8 flags, hci_data_t **buffer);
int rse_free_write_buffer(hci_data_t *buffer);
int rse_get_cid_from_connection(const UINT8 *bd_addr, UINT8 dlci, UINT16 *cid);
/* The ports of module `module_id` opened from now on give the peer its
 * credits back as the module reports its data taken (rse_data_taken), not
 * as the data arrives (on 0: as it arrives, the default). */
void rse_set_credits_by_owner(UINT8 module_id, UINT8 on);
/* The owner of a port has taken `frames` of its received data frames. */
int rse_data_taken(const UINT8 *bd_addr, UINT8 dlci, UINT16 frames);
void bt_rse_layer_ctrl(UINT8 flags);
int bt_rfcomm_entity_init(void);

/* SPP's hook for the negotiated frame size (set by SPP). */
extern void (*bt_rfcomm_mtu_result_hook)(UINT16 max_frame_size);

OSI_EXTERN_C_END

#endif

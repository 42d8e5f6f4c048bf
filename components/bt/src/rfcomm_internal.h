/* RFCOMM's records shared by its session, channel and control-channel
 * code. Host task only; the core lock guards the session and server lists
 * and the channel masks. */
#ifndef RFCOMM_INTERNAL_H
#define RFCOMM_INTERNAL_H

#include "bt_rfcomm.h"

typedef enum {
    BT_RFCOMM_L2CAP_IDLE = 0,
    BT_RFCOMM_L2CAP_W4CONN = 1,
    BT_RFCOMM_L2CAP_CONN = 2,
    BT_RFCOMM_L2CAP_W4RL = 3,
} BT_RFCOMM_L2CAP_STATE;

typedef enum {
    BT_RFCOMM_DLC_SENDPN = 0,
    BT_RFCOMM_DLC_CLOSED = 1,
    BT_RFCOMM_DLC_W4UA = 2,
    BT_RFCOMM_DLC_W4PE = 3,
    BT_RFCOMM_DLC_CONN = 4,
    BT_RFCOMM_DLC_W4RL = 5,
} BT_RFCOMM_DLC_STATE;

typedef enum {
    BT_RFCOMM_L2CAP_CONNECT_IND = 0,
    BT_RFCOMM_L2CAP_CONNECT_CFM = 1,
    BT_RFCOMM_L2CAP_DISC_REQ = 2,
    BT_RFCOMM_L2CAP_DISC_CFM = 3,
    BT_RFCOMM_L2CAP_DISC_RESP = 4,
    BT_RFCOMM_L2CAP_DISC_IND = 5,
    BT_RFCOMM_L2CAP_DATA_IND = 6,
    BT_RFCOMM_L2CAP_CONFIG_IND = 7,
    BT_RFCOMM_L2CAP_CONFIG_CFM = 8,
    BT_RFCOMM_L2CAP_CONNECT_CONFIG_CFM = 9,
    BT_RFCOMM_RFSTART_REQ = 10,
    BT_RFCOMM_RFSTART_RESP = 11,
    BT_RFCOMM_RFCLOSE_REQ = 12,
    BT_RFCOMM_DLC_ESTAB_REQ = 13,
    BT_RFCOMM_DLC_ESTAB_CONF = 14,
    BT_RFCOMM_DLC_ESTAB_RESP = 15,
    BT_RFCOMM_DLC_RELEASE_REQ = 16,
    BT_RFCOMM_DLC_RELEASE_RESP = 17,
    BT_RFCOMM_DLC_FLOW_REQ = 18,
    BT_RFCOMM_DATA_REQ = 19,
    BT_RFCOMM_DLC_DATA_REQ = 20,
    BT_RFCOMM_DLC_SABM = 21,
    BT_RFCOMM_DLC_UA = 22,
    BT_RFCOMM_DLC_DISC = 23,
    BT_RFCOMM_DLC_UIH = 24,
    BT_RFCOMM_DLC_DM = 25,
    BT_RFCOMM_DLC_PN = 26,
    BT_RFCOMM_TIMEOUT = 27,
    BT_RFCOMM_DLC_ESTAB_SEC = 28,
    BT_RFCOMM_DLC_CLOSE_NOW = 29,
} BT_RFCOMM_EVENT;

struct bt_rfcomm_dlc_inst {
    bt_rfcomm_dlc_inst *next;
    UINT8 dlci;
    UINT8 dlc_state;
    bt_rfcomm_l2cap_inst *rfcomm_l2cap_ptr;
    bt_rfcomm_dlc_cb cb;
    UINT8 cb_valid;
    UINT8 pfbit_timer;
    UINT32 resp_count;
    bt_t_rfcomm_dlc_params dlc_params;
    bt_t_rfcomm_port_params port_params;
    UINT8 cur_local_credits;
    UINT8 cur_peer_credits;
    /* Set when the owner gives the peer its credits back as it takes the
     * data (bt_rfcomm_ue_data_taken), rather than as the frames arrive. */
    UINT8 auto_credit_issue;
    UINT8 held;         /* frames handed to such an owner and not yet taken */
    UINT8 flow_stopped; /* without credits: the peer was told to stop (MSC) */
    UINT8 outgoing_sec_state;
    UINT32 sec_token; /* names the DLC in a pending security answer */
    UINT8 rel_reported;
    UINT8 tx_retry_timer; /* the link refused a frame: GO again after it */
};

struct bt_rfcomm_l2cap_inst {
    bt_rfcomm_l2cap_inst *next;
    UINT8 bd_addr[6];
    bt_rfcomm_dlc_inst *dlc_head;
    UINT16 cid;
    UINT8 connector;
    UINT8 l2cap_state;
    UINT8 dlc_count;
    UINT8 initiating;
    bt_rfcomm_multi_cb cb;
    bt_t_rfcomm_start_sys_params sys_params;
    UINT8 credit_state;
};

struct bt_rfcomm_server_inst {
    bt_rfcomm_server_inst *next;
    UINT8 server_chan;
    bt_rfcomm_dlc_cb dlc_cbs;
};

/* What an event carries (fields it does not name are 0). */
struct bt_rfcomm_event_info {
    UINT8 bd_addr[6];
    UINT16 cid;
    UINT8 dlci;
    UINT8 flow;
    hci_data_t *buffer;
    const bt_rfcomm_frame_t *frame;
    UINT8 accept;
    const bt_rfcomm_dlc_cb *dlc_cb;
    const bt_rfcomm_multi_cb *multi_cb;
    UINT8 cb_valid;
    const bt_t_rfcomm_dlc_params *dlc_params;
    const bt_t_rfcomm_start_sys_params *sys_params;
    const l2cap_ctrl_cb_args_t *l2cap;
    int status;
};

struct bt_rfcomm_inst_t {
    void *lock;
    bt_rfcomm_l2cap_inst *head;
    bt_rfcomm_server_inst *server_list;
    bt_rfcomm_rfstart_ind_cb rfstart_ind_cb;
    UINT32 channel_allocation_state;
    UINT32 channel_registered_state;
    UINT8 initial_credit_state;
};

extern bt_rfcomm_inst_t bt_rfcomm_inst;

/* Sessions. */
bool bt_rfcomm_session_linked(const bt_rfcomm_l2cap_inst *s);
bt_rfcomm_l2cap_inst *bt_rfcomm_find_session_by_addr(const UINT8 *addr);
int bt_rfcomm_l2cap_do_event(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info);
int bt_rfcomm_remove_l2cap_inst(bt_rfcomm_l2cap_inst *s, bool do_callback);
bt_rfcomm_server_inst *bt_rfcomm_find_server(UINT8 schan);

/* Frames. */
int bt_rfcomm_send_ctrl_frame(bt_rfcomm_l2cap_inst *s, UINT8 dlci, UINT8 control);
/* Writes a UIH frame whose information is already in `buf` (data/len).
 * The header is put in front; on failure it is stripped again. */
int bt_rfcomm_send_uih(bt_rfcomm_l2cap_inst *s, UINT8 dlci, hci_data_t *buf, bool withCredits, UINT8 credits);
int bt_rfcomm_cc_send(bt_rfcomm_l2cap_inst *s, UINT8 type, bool command, const UINT8 *value, UINT16 len);
void bt_rfcomm_cc_data_ind(bt_rfcomm_l2cap_inst *s, const UINT8 *p, UINT16 len);
void bt_rfcomm_cc_cancel_timer(bt_rfcomm_dlc_inst *dlc0);

/* DLCs. */
bt_rfcomm_dlc_inst *bt_rfcomm_find_dlc(bt_rfcomm_l2cap_inst *s, UINT8 dlci);
int bt_rfcomm_dlc_init(bt_rfcomm_l2cap_inst *s, UINT8 dlci, bt_rfcomm_dlc_inst **dlc);
int bt_rfcomm_dlc_do_event(bt_rfcomm_dlc_inst *dlc, UINT8 event, const bt_rfcomm_event_info *info);
/* Unlinks, cancels the timer and reports the release once; the caller frees. */
void bt_rfcomm_remove_dlc_instance(bt_rfcomm_dlc_inst *dlc);
void bt_rfcomm_incoming_servicelevel_sec_callback(UINT32 token, int status);
void bt_rfcomm_dlc_incoming_sec_callback(UINT32 token, int status);
void bt_rfcomm_cc_process_pn(bt_rfcomm_l2cap_inst *s, const UINT8 *v, bool command);

#endif

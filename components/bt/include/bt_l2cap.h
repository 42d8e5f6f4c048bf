/* L2CAP (module 4): link and channel records, reassembly of inbound PDUs,
 * framing and segmentation of outbound ones to the controller's ACL size,
 * the connection, configuration and disconnection state machines, the
 * configuration helper, and the small data interface of the modules that
 * own channels. Every length, CID and identifier from the peer is checked
 * before use. */
#ifndef BT_L2CAP_H
#define BT_L2CAP_H

#include "bt_l2cap_codec.h"
#include "bt_main.h"

OSI_EXTERN_C_BEGIN

#define L2CAP_MAX_LINKS 4
#define L2CAP_FIRST_DYNAMIC_CID 0x0040

#define BT_RETRY 13

/* Events L2CAP sends to the module owning a channel (host message ids). */
#define L2CA_CONNECT_IND 0x2000
#define L2CA_CONNECT_CFM 0x2001
#define L2CA_CONFIG_IND 0x2002
#define L2CA_CONFIG_CFM 0x2003
#define L2CA_DISCONNECT_IND 0x2004
#define L2CA_DISCONNECT_CFM 0x2005
#define L2CA_DATA_LOST_IND 0x2006
#define L2CA_DATA_IND 0x2007
#define L2CA_TIMEOUT_IND 0x200A
#define L2CA_CONFIGURED_IND 0x200B

/* Result of a local failure (link lost or peer silent). */
#define L2CAP_LOCAL_FAILURE 0xEEEE

/* Channel states. */
#define KVRBT_L2_CLOSED 0
#define KVRBT_L2_OPEN 1
#define KVRBT_L2_CONFIG 2
#define KVRBT_L2_W4_LP_CONNECT_CFM 4
#define KVRBT_L2_W4_L2CA_CONNECT_RSP 5
#define KVRBT_L2_W4_L2CAP_CONNECT_RSP 6
#define KVRBT_L2_W4_L2CAP_DISCON_RSP 8

/* The argument record of every event (fields an event does not name are 0). */
typedef struct {
    UINT8 BDAddress[6];
    UINT16 psm;
    UINT16 cid;
    UINT16 mtu;
    UINT16 flushTimeout;
    UINT16 status;
    UINT16 result;
    UINT8 timerType;
    UINT8 identifier;
    l2cap_flow_spec_t *flow;
    hci_data_t *p_buf; /* L2CA_DATA_IND: the payload; the receiver frees it */
    UINT16 mtu_in;
    UINT16 aclhandle;
} l2cap_ctrl_cb_args_t;

/* What an owner asks of a channel opened through the configuration helper. */
typedef struct {
    UINT16 inMTUmin;
    UINT16 inMTUmax;
    UINT16 outMTUmin;
    UINT16 outMTUmax;
    UINT16 flushTO;
    UINT16 linkTO;
} l2_config_req_params_t;

/* ACL connect confirm from the device manager (message 4097). */
typedef struct {
    UINT8 result;
    UINT16 handle;
    UINT8 address[6];
    void *tid;
} l2cap_connect_cfm_msg_t;

void bt_l2cap_module_msg_dispatch(module_message_t *msg);
void host_l2cap_layer_ctrl(UINT8 flag);
/* One inbound ACL fragment (flags: the packet-boundary bits). Takes the
 * buffer. 0 or an error. */
int host_l2cap_sar_data_ind(UINT16 handle, hci_data_t *buf, UINT16 flags);
/* Builds one signalling command with `data_len` bytes of data and sends it
 * on the handle's signalling channel. */
int l2cap_send_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len);
/* The HCI layer returned ACL credits: fragments waiting for them go out. */
void l2cap_tx_credits_returned(void);

/* Upper data interface. */
int l2cap_get_write_buffer(UINT16 cid, UINT16 len, hci_data_t **buf);
int l2cap_get_flushable_writebuffer(UINT16 cid, UINT16 len, hci_data_t **buf);
/* Sends `buf->len` bytes after the reserved header room. On success the
 * buffer belongs to L2CAP; on failure the caller still owns it. */
int l2cap_write(UINT16 cid, hci_data_t *buf);
int l2cap_free_write_buffer(hci_data_t *buf);
int l2cap_have_buffer(UINT16 cid, UINT16 len);
int host_l2cap_utils_out_mtu(UINT16 cid, UINT16 *mtu);
int l2cap_retrieve_handle(UINT16 cid, UINT16 *handle);
/* Asks the peer for information (1 connectionless MTU, 2 extended features,
 * 3 fixed channels), setting up the ACL link first when there is none.
 * 0 sent, BT_PENDING waiting for the link, BT_RETRY while the link is
 * busy with another request, or an error. */
int l2cap_getinfo(const UINT8 *bdaddr, UINT16 info_type, UINT8 srcModule);

/* Channel operations of the owners. */
int l2cap_connect_ex(const UINT8 *bdaddr, UINT16 psm, UINT8 module_id, UINT16 *cid);
int l2cap_connect_response(const UINT8 *bdaddr, UINT16 cid, UINT16 response, UINT16 status);
int l2cap_configure(UINT16 cid, UINT16 inMTU, UINT16 outFlushTimeout, UINT16 linkTimeout,
                    const l2cap_flow_spec_t *outFlow);
int l2cap_configure_response(UINT16 cid, UINT16 outMTU, UINT16 response, const l2cap_flow_spec_t *inFlow);
int l2_disconnect(UINT16 cid);

/* The configuration helper and the hooks its owners call. */
int l2cap_connect_and_config(const UINT8 *bdaddr, UINT16 psm, UINT8 module_id, const l2_config_req_params_t *params);
int l2cap_connect_response_and_config(const UINT8 *bdaddr, UINT16 cid, UINT16 response, UINT16 status,
                                      const l2_config_req_params_t *params);
void l2cap_configure_helper_conn_confirm(UINT16 event, const l2cap_ctrl_cb_args_t *args);
void l2cap_configure_helper_indication(UINT16 event, const l2cap_ctrl_cb_args_t *args);
void l2cap_configure_helper_confirmation(UINT16 event, const l2cap_ctrl_cb_args_t *args);

/* LE fixed channels (ATT 4, LE signalling 5, SMP 6), created and released
 * by their owners; received PDUs reach the owner as fixed-channel data. */
int l2cap_alloc_fixed_channel(UINT16 cid);
int l2cap_free_fixed_channel(UINT16 cid);
/* Points a fixed channel at the link its next writes go to. */
int l2cap_fixed_channel_set_handle(UINT16 cid, UINT16 handle);
int l2cap_fixed_channel_set_out_mtu(UINT16 cid, UINT16 mtu);
int l2cap_send_le_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len);

/* What L2CAP asks of the LE stack: whether a handle is an LE link (its peer
 * address and the LE role, 1 central, when asked) and applying a peer's
 * connection parameters {interval min, max, latency, timeout}. */
typedef struct {
    int (*find_link)(UINT16 handle, UINT8 *addr, UINT8 *role);
    void (*conn_param_update)(UINT16 handle, const UINT16 *params);
} l2cap_le_hooks_t;
void l2cap_set_le_hooks(const l2cap_le_hooks_t *hooks);

/* The module that owns incoming channels of a PSM (0: not supported). */
UINT8 host_l2cap_psm_get_module_id(UINT16 psm);
/* Tests and diagnostics: a channel's state, or -1 without a channel. */
int l2cap_channel_state(UINT16 cid);

OSI_EXTERN_C_END

#endif

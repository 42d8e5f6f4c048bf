/* The Serial Port Profile (module 16): one "SerialPort" SDP record, the
 * RFCOMM server port behind it, client connections to a peer's serial port
 * found by SDP, data split into RFCOMM frames, and the state, data, flow,
 * frame-size and resend callbacks. */
#ifndef BT_SPP_H
#define BT_SPP_H

#include "bt_mgr.h"
#include "bt_rfcomm.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_SPP 16

typedef enum {
    BTSPP_CONNECTION_STATE_DISCONNECTED = 0,
    BTSPP_CONNECTION_STATE_CONNECTING = 1,
    BTSPP_CONNECTION_STATE_CONNECTED = 2,
    BTSPP_CONNECTION_STATE_DISCONNECTING = 3,
} btspp_connection_state_t;

typedef struct _BT_SPP_T {
    UINT8 address[6];
    UINT8 schan;
    UINT8 dlci;
    UINT8 spp_state;
    UINT16 uuid16;
    const UINT8 *uuid128;
    UINT8 isUsed;
    UINT8 isServer;
    UINT16 sendCount;
    UINT16 full_length;
    UINT16 full_send_count;
    UINT16 max_frame_size;
    UINT16 profile_ver;
    UINT16 sdp_feature;
    UINT8 sdp_status; /* 0 none, 1 searching, 2 found, 3 not found */
    UINT8 need_connect_after_sdp;
    UINT8 sdp_rf_serverChannel;
    UINT16 now_port;
} bt_spp_t;

typedef struct {
    UINT8 max_ports;
    UINT8 max_devices;
    UINT8 server_num;
    UINT16 max_data_len;
} spp_config_t;

extern const spp_config_t spp_config;

typedef struct {
    /* profile_ver is meaningful for CONNECTED. */
    void (*connection_state_callback)(bt_conn_t *p_conn, UINT8 state, UINT16 profile_ver);
    /* data lives until the callback returns. */
    void (*data_recv_callback)(UINT16 port, const UINT8 *data, UINT16 length);
    void (*flowctrl_ind_callback)(UINT8 flow_state);
    void (*mtu_result_callback)(UINT16 max_frame_size);
    void (*resend_callback)(UINT16 remaining_length);
} bt_spp_cb_t;

typedef struct {
    int (*init)(const bt_spp_cb_t *callbacks);
    int (*connect)(const UINT8 *addr);
    int (*send)(bt_conn_t *p_conn, const UINT8 *data, UINT16 length, UINT16 port);
    int (*disconnect)(bt_conn_t *p_conn);
} bt_spp_if_t;

const bt_spp_if_t *btspp_get_interface(void);
const bt_spp_cb_t *btspp_get_callback(void);

int sppif_init(const bt_spp_cb_t *callbacks);
int spp_connect_req_by_addr(const UINT8 *addr);
int spp_send_data_to_peer(bt_conn_t *p_conn, const UINT8 *data, UINT16 length, UINT16 port);
int spp_disconnect_req_by_addr(bt_conn_t *p_conn);

void bt_spp_layer_ctrl(UINT8 flags);
void bt_spp_module_msg_dispatch(module_message_t *msg);

/* Received data and the peer's credits: a port's peer gets credits back
 * for the data of each data callback once that data is taken, so it never
 * has more on its way than one grant, counting what is not taken yet. The
 * data is taken when the callback returns, unless the callbacks' owner
 * keeps it past the callback: then (on 1) the owner reports each callback's
 * data taken with bt_spp_data_taken, from any thread. */
void bt_spp_owner_takes_data(UINT8 on);
int bt_spp_data_taken(UINT16 port);
#define SPP_DATA_TAKEN_MSG 0x3100 /* payload: the port (UINT16) */

/* The port record of a peer's connection (NULL when none is attached). */
bt_spp_t *bt_spp_port_of(const bt_conn_t *p_conn);
/* The server channel SPP listens on (0 when not started). */
UINT8 bt_spp_server_channel(void);

OSI_EXTERN_C_END

#endif

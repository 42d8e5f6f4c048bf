/* OBEX over RFCOMM for Object Push (0x1105) and File Transfer (0x1106):
 * the client (module 9) finds the peer's service by SDP, opens an RFCOMM
 * port and sends requests; the server (module 10) owns the RFCOMM ports of
 * the two SDP records and answers. One OBEX record per peer, header lists,
 * a packet builder that splits packets into RFCOMM frames paced by the
 * controller's ACL credits, and a header decoder that hands each received
 * header to the profile. All OBEX fields are big-endian; every length from
 * the peer is checked against the bytes that arrived.
 *
 * On top, the File Transfer and Object Push interfaces and their callbacks. */
#ifndef BT_OBEX_H
#define BT_OBEX_H

#include "bt_mgr.h"
#include "bt_rfcomm.h"

OSI_EXTERN_C_BEGIN

#define BT_MODULE_OBEX_CLI 9
#define BT_MODULE_OBEX_SRV 10

#define OBEX_UUID_OPP 0x1105
#define OBEX_UUID_FTP 0x1106

/* Opcodes and response codes. */
#define OBEX_CONNECT 0x80
#define OBEX_DISCONNECT 0x81
#define OBEX_PUT 0x02
#define OBEX_PUT_FINAL 0x82
#define OBEX_GET 0x03
#define OBEX_GET_FINAL 0x83
#define OBEX_SETPATH 0x85
#define OBEX_ABORT 0xFF
#define OBEX_CONTINUE 0x90
#define OBEX_SUCCESS 0xA0
#define OBEX_INTERNAL_ERROR 0xD0

/* Header identifiers. */
#define OBEX_HI_NAME 0x01
#define OBEX_HI_TYPE 0x42
#define OBEX_HI_TARGET 0x46
#define OBEX_HI_BODY 0x48
#define OBEX_HI_END_OF_BODY 0x49
#define OBEX_HI_WHO 0x4A
#define OBEX_HI_LENGTH 0xC3
#define OBEX_HI_CONNECTION_ID 0xCB
/* Body bytes that arrive in later RFCOMM frames of a packet. */
#define OBEX_HI_BODY_MORE 0x32

typedef struct _BT_OBEX_header_T {
    UINT8 header_type;
    UINT32 data_length;
    UINT8 *data;
    struct _BT_OBEX_header_T *next;
} bt_obex_header_t;

typedef struct {
    UINT8 *file_name; /* UTF-16 */
    UINT16 file_name_len;
    char *file_type;
    UINT8 accept;
    UINT8 final_chunk;
    UINT16 chunk_remand_length;
    UINT32 file_length;
    UINT32 remand_length;
} bt_obex_file_inf;

typedef struct _BT_OBEX_T {
    UINT8 address[6];
    UINT8 tx_data_timer;
    UINT8 dlci;
    UINT8 obex_status;
    UINT8 sdp_status;
    UINT8 sdp_rfcom_ch;
    UINT16 sdp_psm;
    UINT16 sdp_feature;
    UINT16 sdp_profile_ver;
    UINT16 max_packet_len;
    UINT16 rfcom_packet_len;
    UINT16 active_uuid;
    UINT16 sdp_uuid; /* the service the SDP result names */
    UINT32 connection_id;
    bt_obex_header_t *header;
    bt_obex_file_inf file_infor;
    /* The packet being sent: its code, its headers' size and what of it went. */
    UINT8 tx_code;
    UINT16 tx_packet_len;
    UINT16 tx_header_len;
    UINT16 tx_sent;
    UINT8 tx_body_open;
    UINT8 is_server;
} bt_obex_t;

typedef struct {
    UINT16 local_mtu;
    UINT8 server_transport;
    UINT16 pbap_buf_size;
} obex_config_t;

extern const obex_config_t obex_config;

/* The profile callbacks (both profiles share this shape; OPP has no get). */
typedef void (*obex_connected_cb)(bt_conn_t *p_conn, UINT8 status, UINT16 max_packet_len);
typedef void (*obex_disconnected_cb)(bt_conn_t *p_conn, UINT8 status, UINT16 uuid);
typedef void (*obex_put_cb)(bt_conn_t *p_conn, UINT8 status, UINT32 remand_length);
typedef void (*obex_get_cb)(bt_conn_t *p_conn, UINT8 status, UINT32 remand_length);
typedef void (*obex_header_cb)(bt_conn_t *p_conn, UINT8 opcode, UINT8 header_id, const UINT8 *data, UINT32 len);
typedef void (*obex_error_cb)(bt_conn_t *p_conn, UINT8 code, UINT8 reserved);

typedef struct {
    obex_connected_cb ftp_connected_cb;
    obex_disconnected_cb ftp_disconnect_cb;
    obex_put_cb ftp_put_cb;
    obex_get_cb ftp_get_cb;
    obex_header_cb ftp_header_cb;
    obex_error_cb error_cb;
} bt_ftp_cb_t;

typedef struct {
    obex_connected_cb opp_connected_cb;
    obex_disconnected_cb opp_disconnect_cb;
    obex_put_cb opp_put_cb;
    obex_header_cb opp_header_cb;
    obex_error_cb error_cb;
} bt_opp_cb_t;

typedef struct {
    int (*init)(const bt_ftp_cb_t *callbacks);
    int (*connect)(bt_conn_t *p_conn);
    int (*disconnect)(bt_conn_t *p_conn);
    int (*set_file_infor)(bt_conn_t *p_conn, const UINT8 *file_name, UINT16 file_name_len, const char *file_type,
                          UINT32 file_length);
    int (*get_folder)(bt_conn_t *p_conn);
    int (*set_path)(bt_conn_t *p_conn, const UINT8 *folder, UINT16 folder_len, UINT8 flags);
    int (*pull_object)(bt_conn_t *p_conn, UINT8 flag);
    int (*push_object)(bt_conn_t *p_conn, const UINT8 *file_data, UINT32 remand_length, UINT8 flag);
    int (*delete_object)(bt_conn_t *p_conn);
    int (*creat_folder)(bt_conn_t *p_conn);
    int (*copy_object)(bt_conn_t *p_conn);
    int (*move_rename_object)(bt_conn_t *p_conn);
    int (*set_permission)(bt_conn_t *p_conn);
    int (*response)(bt_conn_t *p_conn, UINT8 code, const UINT8 *file_data, UINT32 remand_length, UINT8 flag);
    int (*autoaccept)(bt_conn_t *p_conn, UINT8 accept);
} bt_ftp_if_t;

typedef struct {
    int (*init)(const bt_opp_cb_t *callbacks);
    int (*connect)(bt_conn_t *p_conn);
    int (*disconnect)(bt_conn_t *p_conn);
    int (*set_file_infor)(bt_conn_t *p_conn, const UINT8 *file_name, UINT16 file_name_len, const char *file_type,
                          UINT32 file_length);
    int (*put)(bt_conn_t *p_conn, const UINT8 *file_data, UINT32 remand_length, UINT8 flag);
    int (*response)(bt_conn_t *p_conn, UINT8 code);
    int (*autoaccept)(bt_conn_t *p_conn, UINT8 accept);
} bt_opp_if_t;

const bt_ftp_if_t *btftp_get_interface(void);
const bt_ftp_cb_t *btftp_get_callback(void);
const bt_opp_if_t *btopp_get_interface(void);
const bt_opp_cb_t *btopp_get_callback(void);

/* ---- core ---- */

/* The OBEX record of a peer's connection (NULL when none). */
bt_obex_t *bt_obex_of(const bt_conn_t *p_conn);
/* The record, made when missing (NULL without memory). */
bt_obex_t *bt_obex_alloc(bt_conn_t *p_conn);

int obex_register_service(UINT16 uuid);
/* The RFCOMM channel of a registered service (0 when none). */
UINT8 obex_service_channel(UINT16 uuid);
bt_obex_header_t *obex_build_header(UINT8 hi, const UINT8 *data, UINT32 len);
void obex_free_headers(bt_obex_header_t *list);
UINT32 obex_get_header_length(const bt_obex_header_t *list);
bt_obex_header_t *obex_order_header(UINT8 *buffer, UINT32 space, bt_obex_header_t *list, UINT32 *used);
int obex_send_reqres(bt_conn_t *p_conn, UINT8 header_offset, UINT8 code, bt_obex_header_t *list, UINT8 flag);
int obex_connect(const UINT8 *address);
int obex_connect_relate(const UINT8 *address, UINT8 code);
int obex_disconnect(const UINT8 *address, UINT8 dlci);
int obex_setpath(bt_conn_t *p_conn, bt_obex_header_t *list, UINT8 flags);
int obex_get(bt_conn_t *p_conn, bt_obex_header_t *list);
int obex_send(bt_conn_t *p_conn, UINT8 code, bt_obex_header_t *list, const UINT8 *file_data, UINT32 remand_length);
int obex_cli_service_discover(bt_conn_t *p_conn, UINT16 uuid);
int obex_rfcom_connect(bt_conn_t *p_conn, UINT8 channel);
/* Walks the headers of one received frame, `len` bytes of a packet whose
 * opcode is the frame's first byte. */
void obex_decode_header(bt_conn_t *p_conn, const UINT8 *frame, UINT16 len);

void bt_obex_cli_layer_ctrl(UINT8 flags);
void bt_obex_srv_layer_ctrl(UINT8 flags);
void bt_obex_cli_module_msg_dispatch(module_message_t *msg);
void bt_obex_srv_module_msg_dispatch(module_message_t *msg);

/* ---- shared profile operations ---- */

int obex_register_service_if(UINT16 uuid);
bt_obex_header_t *obex_build_header_if(UINT8 hi, const UINT8 *data, UINT32 len);
int obex_connect_if(bt_conn_t *p_conn, UINT16 uuid);
int obex_set_file_infor_if(bt_conn_t *p_conn, const UINT8 *file_name, UINT16 file_name_len, const char *file_type,
                           UINT32 file_length);
int obex_get_if(bt_conn_t *p_conn, bt_obex_header_t *list);
int obex_set_path_if(bt_conn_t *p_conn, bt_obex_header_t *list, UINT8 flags);
int obex_get_folder(bt_conn_t *p_conn);
int obex_put_if(bt_conn_t *p_conn, bt_obex_header_t *list, const UINT8 *file_data, UINT32 remand_length);
int obex_response_if(bt_conn_t *p_conn, UINT8 code, bt_obex_header_t *list, const UINT8 *file_data,
                     UINT32 remand_length);

OSI_EXTERN_C_END

#endif

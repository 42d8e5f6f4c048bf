/* The attribute protocol of the LE stack: the one GATT server database of
 * the device with its ATT server on the ATT fixed channel, and the GATT
 * client's single-request procedures whose responses go back to the
 * application unparsed. */
#ifndef BLE_ATT_H
#define BLE_ATT_H

#include "ble_stack.h"

OSI_EXTERN_C_BEGIN

#define L2CAP_ATT_CID 0x0004
#define L2CAP_LE_SIG_CID 0x0005
#define L2CAP_SMP_CID 0x0006

/* Permission bits of an attribute. */
#define BLE_PERM_READ 0x0001
#define BLE_PERM_WRITE 0x0002
#define BLE_PERM_READ_AUTHEN 0x0004
#define BLE_PERM_READ_AUTHOR 0x0008
#define BLE_PERM_READ_ENC 0x0010
#define BLE_PERM_READ_MITM 0x0020
#define BLE_PERM_WRITE_AUTHEN 0x0040
#define BLE_PERM_WRITE_AUTHOR 0x0080
#define BLE_PERM_WRITE_ENC 0x0100
#define BLE_PERM_WRITE_MITM 0x0200
#define BLE_PERM_NONE 0x0400
#define BLE_PERM_KEY_SIZE_MASK 0xF000

/* Format bits. */
#define BLE_FMT_UUID16 0x01
#define BLE_FMT_FIXED 0x02
#define BLE_FMT_GROUP 0x08
#define BLE_FMT_APPEND 0x20

typedef struct att_list att_list_t;

typedef int (*ble_gatt_write_cb_t)(ble_conn_t *p_conn, att_list_t *node);
typedef int (*ble_gatt_read_cb_t)(ble_conn_t *p_conn, att_list_t *node);

typedef struct {
    UINT16 length;
    UINT16 permisssion;
    uintptr_t uuid; /* the 16-bit UUID, or a pointer to 16 bytes least significant first */
    UINT32 fmt;
    UINT8 *attValue;
    ble_gatt_write_cb_t cb;
    ble_gatt_read_cb_t read_cb;
} ble_gatt_element_t;

struct att_list {
    UINT16 handle;
    UINT16 valueLen;
    UINT16 proxy_addr;
    ble_gatt_element_t *attribute;
    struct att_list *next;
};

typedef struct {
    UINT16 last_att_handle;
    att_list_t *p_att_db_head;
    att_list_t *p_att_db_tail;
} ble_att_server_info_t;

typedef struct {
    uintptr_t uuid;
    UINT16 att_handle;
    UINT16 len;
    UINT8 *data;
} ble_gatt_rw_t;

typedef struct {
    uintptr_t uuid;
    UINT16 type; /* 1 16-bit UUID, 2 128-bit UUID */
    UINT16 start_handle;
    UINT16 end_handle;
} ble_gatt_discover_t;

/* Fixed-channel data handed to the ATT and SMP modules (message 8199). */
#define L2CA_FIXED_DATA_IND 8199
typedef struct {
    UINT16 handle;
    UINT16 cid;
    hci_data_t *p_buf; /* the PDU; the receiver frees it */
} l2cap_fixed_data_msg_t;

/* ---- server ---- */
int ble_stack_add_service(ble_gatt_element_t *p_service, UINT16 num);
int ble_stack_clear_service(void);
int ble_stack_send_notification(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_stack_send_indication(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_att_send(ble_conn_t *p_conn, UINT8 opcode, const UINT8 *data, UINT16 len);
int ble_att_err(ble_conn_t *p_conn, UINT8 req_code, UINT16 att_handle, UINT8 err_code);
void ble_att_layer_ctrl(UINT8 flags);
void ble_att_msg_dispatch(module_message_t *msg);
int ble_stack_att_recv(ble_conn_t *p_conn, const UINT8 *pdu, UINT16 len);
/* The per-connection CCC table (at connection complete / disconnection). */
int ble_stack_add_ccb(ble_conn_t *p_conn);
void ble_stack_free_ccb(ble_conn_t *p_conn);
const ble_att_server_info_t *ble_att_server_info(void);

/* ---- client ---- */
int ble_gatt_lock(ble_conn_t *p_conn);
void ble_gatt_unlock(ble_conn_t *p_conn);
int ble_gatt_exchange_mtu_req(ble_conn_t *p_conn, UINT16 mtu);
int ble_gatt_discover_all_primary_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_discover_primary_service_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_find_include_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_discover_all_char(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_discover_char_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_discover_all_char_desc(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_read_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_read_char_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_gatt_read_long_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_read_multiple_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_char_without_rsp(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_char_signed(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_char_req(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_char_long(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_char_reliable(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_gatt_write_execute_req(ble_conn_t *p_conn, UINT8 flag);
/* Responses, notifications and indications of the client path. */
int ble_att_rsp_handle(ble_conn_t *p_conn, const UINT8 *pdu, UINT16 len);
int ble_att_exchange_mtu_rsp_handle(ble_conn_t *p_conn, const UINT8 *pdu, UINT16 len);

OSI_EXTERN_C_END

#endif

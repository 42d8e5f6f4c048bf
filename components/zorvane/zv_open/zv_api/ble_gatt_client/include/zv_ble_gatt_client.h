/* The open API's GATT client: each call starts one procedure in the LE
 * stack's GATT client on the connected peer and returns at once; the
 * peer's answers come back through one stack callback, are copied into heap
 * payloads and posted as events, which the client's handler on the API
 * thread adjusts before the application sees them. The role also owns the
 * LE scan report path with its same-device filter. */
#ifndef ZV_BLE_GATT_CLIENT_H
#define ZV_BLE_GATT_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_ble.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint16_t zv_gatt_client_type; /* 1 16-bit UUID, 2 128-bit UUID */
    uint16_t zv_gatt_client_uuid_s;
    uint8_t zv_gatt_client_uuid_l[16];
} zorv_gatt_client_info_t;

typedef struct {
    zorv_gatt_client_info_t read_by_uuid_info;
    uint16_t mtu;
    uint16_t get_value_len;
    uint8_t *att_data; /* 512 bytes */
    uint16_t att_handle;
    uint16_t att_offset;
} zorv_gatt_client_conext_t;

typedef struct {
    uint8_t addr[6];
    uint8_t event_type_adv;
    uint8_t event_type_rsp;
} zorv_gatt_scan_info_s;

typedef enum {
    ZORV_GATT_SCAN_NOT_FULL = 0,
    ZORV_GATT_SCAN_FULL = 1,
} zorv_gatt_scan_full_e;

#define ZORV_GATT_SCAN_SLOTS 255
#define ZORV_GATT_LONG_READ_SIZE 512

extern zv_task_t zv_ble_gatt_client_thread;
extern zv_bt_ble_connection_info_s zv_ble_gatt_client_conn_info;
extern uint16_t zv_gatt_client_start_handle;
extern uint16_t zv_gatt_client_end_handle;
extern zorv_gatt_client_conext_t zorv_gatt_client_ctx;
extern zorv_gatt_scan_info_s *zv_gatt_scan_addr;
extern uint32_t zv_gatt_scan_count;
extern uint8_t zorv_gatt_scan_full;

int32_t zv_ble_gatt_client_init(zv_bt_callback cb);
int32_t zv_ble_gatt_client_release(void);
zv_bt_ble_connection_info_s zv_ble_gatt_client_get_conn_info(void);
void zv_ble_client_clear_scan_device(void);

int32_t zv_ble_gatt_discover_all_service(uint16_t conn_id);
int32_t zv_ble_gatt_discover_by_uuid(uint16_t conn_id, zv_ble_gatt_uuid_s uuid);
int32_t zv_ble_gatt_discover_all_includes(uint16_t conn_id, uint16_t start_handle, uint16_t end_handle);
int32_t zv_ble_gatt_discover_all_characteristic(uint16_t conn_id, uint16_t start_handle, uint16_t end_handle);
int32_t zv_ble_gatt_discover_chara_desc(uint16_t conn_id, uint16_t start_handle, uint16_t end_handle);
int32_t zv_ble_gatt_read_chara_value_by_uuid(uint16_t conn_id, zv_ble_gatt_uuid_s uuid, uint16_t start_handle,
                                             uint16_t end_handle);
int32_t zv_ble_gatt_read_chara_value_by_handle(uint16_t conn_id, uint16_t handle, uint16_t offset, uint8_t islong);
int32_t zv_ble_gatt_read_mul_chara_value(uint16_t conn_id, const uint8_t *handle, uint16_t length);
int32_t zv_ble_gatt_read_chara_desc(uint16_t conn_id, uint16_t handle, uint8_t islong);
int32_t zv_ble_gatt_write_chara_desc(uint16_t conn_id, uint16_t handle, uint16_t length, const uint8_t *value);
int32_t zv_ble_gatt_write_chara_value(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value,
                                      uint16_t offset, uint8_t islong);
int32_t zv_ble_gatt_write_chara_value_no_rsp(uint16_t conn_id, uint16_t att_handle, uint16_t length,
                                             const uint8_t *value);

/* The client's part of the API thread's loop: true when it consumed the
 * event (it is then neither delivered nor released by the loop). */
bool zv_blt_gatt_client_event_handler(zv_event_t *event);

/* The stack callbacks of the role (exposed for the stack's tables). */
void zv_ble_gatt_client_connection_cb(ble_conn_t *p_conn, UINT8 reason);
void zv_ble_gatt_client_cb(ble_conn_t *p_conn);
void zv_ble_gatt_client_scan_cb(const UINT8 *report, UINT16 length);
bool zv_ble_gatt_check_scan_device(const uint8_t *addr, uint8_t event_type);

OSI_EXTERN_C_END

#endif

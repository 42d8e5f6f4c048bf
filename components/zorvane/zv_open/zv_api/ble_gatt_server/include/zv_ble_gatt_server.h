/* The open API's GATT server: the application describes services,
 * characteristics, values and descriptors keyed by its own numbers; a
 * commit turns the description into one attribute table in the LE stack's
 * element format (optionally behind the reserved GAP/GATT base service) and
 * registers it. Peer reads and writes come back as events 105 and 106; the
 * application changes values and sends notifications and indications on
 * the handles the commit assigned. */
#ifndef ZV_BLE_GATT_SERVER_H
#define ZV_BLE_GATT_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_ble.h"

OSI_EXTERN_C_BEGIN

typedef struct zv_ble_gatt_chara_desc_data_s {
    uint16_t permission;
    zv_ble_gatt_uuid_s uuid;
    uint8_t *value;
    uint16_t value_len;
    struct zv_ble_gatt_chara_desc_data_s *next;
} zv_ble_gatt_chara_desc_data_s;

typedef struct {
    uint16_t permission;
    zv_ble_gatt_uuid_s uuid;
    uint8_t *value;
    uint16_t value_len;
} zv_ble_gatt_chara_value_data_s;

typedef struct zv_ble_gatt_chara_data_s {
    uint8_t property;
    uint16_t chara_id;
    zv_ble_gatt_uuid_s uuid;
    uint8_t *value;
    uint16_t value_len;
    zv_ble_gatt_chara_value_data_s chara_value;
    uint16_t desc_num;
    zv_ble_gatt_chara_desc_data_s *head;
    struct zv_ble_gatt_chara_data_s *next;
} zv_ble_gatt_chara_data_s;

typedef struct zv_ble_gatt_service_data_s {
    uint16_t server_id;
    zv_ble_gatt_uuid_s uuid;
    uint8_t primary;
    uint16_t char_num;
    struct zv_ble_gatt_service_data_s *next;
    zv_ble_gatt_chara_data_s *head;
} zv_ble_gatt_service_data_s;

typedef struct {
    uint16_t servie_num;
    zv_ble_gatt_service_data_s *head;
} zv_ble_gatt_service_s;

typedef struct {
    uint16_t gatt_hanlde;
    uint8_t recv_type;
    uint8_t std_open;
    uint8_t std_open_ba;
    zv_ble_gatt_service_s service;
} zorv_ble_gatt_server_info_s;

/* The registered table's element is the stack's. */
typedef ble_gatt_element_t zv_ble_gatt_element_s;

typedef enum {
    ZORV_BLE_GATT_CHARA_VALUE = 0,
    ZORV_BLE_GATT_CHARA_DESC = 1,
} zorv_ble_gatt_chara_type_e;

typedef struct zorv_ble_gatt_chara_info_t {
    uint16_t handle;
    zv_ble_gatt_uuid_s uuid;
    uint8_t chara_type;
    uint8_t prop;
    uint8_t permission;
    uint8_t *value;
    uint16_t length;
    struct zorv_ble_gatt_chara_info_t *next;
} zorv_ble_gatt_chara_info_t;

typedef enum {
    ZORV_GATT_SERVER_CHANGED = 0,
    ZORV_GATT_SERVER_COMPLETED = 1,
} zorv_gatt_server_service_state_e;

typedef enum {
    ZORV_GATT_SERVER_SEVICE_NOT_CLEAN = 0,
    ZORV_GATT_SERVER_SERVICE_CLEAN = 1,
} zorv_gatt_server_service_clean_e;

typedef enum {
    ZV_RESERVED_SERVICE_DEL = 0,
    ZV_RESERVED_SERVICE_KEEP = 1,
} zv_ble_sys_service_mode_e;

typedef enum {
    ZORV_BTBLE_DISCONNECTED = 0,
    ZORV_BTBLE_CONNECTED = 1,
} zorv_btble_state_e;

typedef struct {
    uint16_t conn_id;
    uint8_t addr[6];
    uint8_t state;
    uint16_t cid;
    uint16_t handle;
} zv_bt_ble_connect_info_t;

typedef struct zorv_bt_ble_connect_info_list_t {
    struct zorv_bt_ble_connect_info_list_t *next;
    zv_bt_ble_connect_info_t info;
} zorv_bt_ble_connect_info_list_t;

extern zorv_ble_gatt_server_info_s zorv_ble_server_info;
extern zv_ble_gatt_element_s *zv_gatt_element;
extern zorv_ble_gatt_chara_info_t *g_ble_gatt_chara_info_list;
extern zorv_bt_ble_connect_info_list_t *g_bt_ble_connect_info_list;
extern uint16_t g_zorv_bt_ble_cid;
extern uint8_t zorv_gatt_server_service_state;
extern uint8_t zorv_gatt_server_service_clean;
extern zv_bt_ble_connection_info_s zv_ble_gatt_server_conn_info;

int32_t zv_ble_gatt_server_init(zv_bt_callback cb);
int32_t zv_ble_gatt_server_release(void);
int32_t zv_ble_gatt_add_service(uint16_t server_id, zv_ble_gatt_uuid_s uuid, uint8_t primary);
int32_t zv_ble_gatt_add_chara(uint16_t server_id, uint16_t chara_id, uint8_t prop, zv_ble_gatt_uuid_s uuid);
int32_t zv_ble_gatt_add_chara_value(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                    zv_ble_gatt_uuid_s uuid, uint16_t value_len, const uint8_t *value);
int32_t zv_ble_gatt_add_chara_desc(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                   zv_ble_gatt_uuid_s uuid, uint16_t value_len, const uint8_t *value);
int32_t zv_ble_gatt_change_chara_value(uint16_t server_id, uint16_t chara_id, uint16_t value_len,
                                       const uint8_t *value);
int32_t zv_ble_gatt_add_or_clear_service_complete(uint8_t type, zv_ble_sys_service_mode_e mode);
int32_t zv_ble_clean_service(void);
int32_t zv_ble_send_notification_data(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value);
int32_t zv_ble_send_indication_data(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value);
zv_bt_ble_connection_info_s zv_ble_gatt_server_get_conn_info(void);

/* The server's part of the API thread's event loop. */
bool zv_blt_gatt_server_event_handler(zv_event_t *event);

/* Internal: the characteristic of a service, with the lookup's result. */
int32_t zorv_ble_gatt_get_chara(uint16_t server_id, uint16_t chara_id, zv_ble_gatt_chara_data_s **chara);

OSI_EXTERN_C_END

#endif

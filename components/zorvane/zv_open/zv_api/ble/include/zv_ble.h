/* The open API's LE family besides GATT: LE addresses, connecting as
 * central, disconnecting, MTU exchange, advertising (parameters, data, scan
 * response, iBeacon data and its stored configuration), scanning and the
 * security manager. Every call runs in the caller's thread and returns at
 * once; outcomes arrive as events on the API thread. */
#ifndef ZV_BLE_H
#define ZV_BLE_H

#include <stdbool.h>
#include <stdint.h>

#include "ats_prod.h"
#include "ble_stack_interface.h"
#include "bt_app_if.h"
#include "bt_app_task.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_BLE_SCAN_NONE_STATE = 0,
    ZV_BLE_SCAN_STATE = 1,
} zv_ble_scan_state_e;

typedef struct {
    uint8_t pair_mode;
    uint8_t user_comfirm_flag;
} zv_ble_ctx_s;

typedef enum {
    ZV_BT_BLE_CONN_DISCONNECTED = 0,
    ZV_BT_BLE_CONN_CONNECTED = 1,
} zv_bt_ble_connection_state_e;

typedef struct {
    uint8_t conn_state;
    uint8_t addr[6];
} zv_bt_ble_connection_info_s;

typedef struct {
    uint8_t date_len;
    uint8_t data[31];
} zv_bleadv_set_data_s;

typedef enum {
    ZV_BLE_SMP_DISPLAY_ONLY = 0,
    ZV_BLE_SMP_DISPLAY_YES_NO = 1,
    ZV_BLE_SMP_KEYBOARD_ONLY = 2,
    ZV_BLE_SMP_NO_INPUT_NO_OUTPUT = 3,
    ZV_BLE_SMP_KEYBOARD_DISPLAY = 4,
} zv_ble_smp_io_capability_e;

typedef struct {
    uint8_t io_cap;
    uint8_t auth_req;
    uint32_t passkey;
    uint32_t timeout;
} zv_ble_smp_cfg_s;

typedef enum {
    ZV_SMP_PAIR_CANCELED = 0,
    ZV_SMP_PAIR_CONFIRM_WHIHOUT_PIN = 1,
    ZV_SMP_PAIR_CONFIRM_WHIH_PIN = 2,
} zv_ble_smp_pair_operate_e;

typedef struct {
    uint8_t pair_op;
    uint32_t pin;
} zv_ble_smp_user_confirm_s;

typedef struct {
    zv_bt_addr_s addr;
    uint8_t irk[16];
} zv_ble_smp_dev_info_s;

/* State shared by the LE families. */
extern uint8_t zv_ble_scan_state;
extern zv_ble_ctx_s zorv_ble_ctx;
extern ble_conn_t *zv_gatt_conn;

/* Addresses and links. */
int32_t zv_ble_get_public_addr(zv_bt_addr_s *addr);
int32_t zv_ble_set_public_addr(zv_bt_addr_s addr);
int32_t zv_ble_get_random_addr(zv_bt_addr_s *addr);
int32_t zv_ble_conncet_public_addr(zv_bt_addr_s addr);
int32_t zv_ble_conncet_random_addr(zv_bt_addr_s addr);
int32_t zv_ble_cancel_connect(zv_bt_addr_s addr);
int32_t zv_ble_disconnect(uint16_t conn_id);
int32_t zv_ble_get_connection_state(zv_bt_addr_s addr, zv_bt_ble_connection_state_e *state);
int32_t zv_ble_exchange_mtu(uint16_t conn_id, uint16_t mtu);

/* Advertising. */
int32_t zv_bleadv_set_param(zv_bleadv_param_s param);
int32_t zv_bleadv_set_data(zv_bleadv_set_data_s data);
int32_t zv_bleadv_set_scan_rsp_data(zv_bleadv_set_data_s data);
int32_t zv_ble_set_ibeacon_data(const uint8_t *uuid_l, uint16_t major, uint16_t minor);
int32_t zv_ble_write_ibeacon_cfg(zv_ble_ibeacon_cfg_s cfg);
int32_t zv_ble_read_ibeacon_cfg(zv_ble_ibeacon_cfg_s *cfg);
int32_t zv_bleadv_start(void);
int32_t zv_bleadv_stop(void);

/* Scanning. */
int32_t zv_blescan_set_param(zv_blescan_scan_s param);
int32_t zv_blescan_start(void);
int32_t zv_blescan_stop(void);
bool zorv_ble_scan_is_stop(void);

/* Security manager. */
int32_t zv_ble_smp_set_cfg(const zv_ble_smp_cfg_s *cfg);
int32_t zv_ble_smp_get_cfg(zv_ble_smp_cfg_s *cfg);
int32_t zv_ble_smp_start_paring(uint16_t conn_id);
int32_t zv_ble_smp_user_confirm(uint16_t conn_id, const zv_ble_smp_user_confirm_s *confirm);
int32_t zv_ble_smp_get_paired_dev_info(uint8_t paired_num, uint8_t *real_paired_num, zv_ble_smp_dev_info_s *dev_list);
int32_t zv_ble_smp_remove_paired_dev(const zv_bt_addr_s *addr);
int32_t zv_ble_smp_clean_paired_dev(void);

/* The security-manager callbacks that the GATT server and client inits
 * register (the same in both roles). */
extern const ble_stack_smp_callbacks_t zv_ble_smp_callbacks;

/* The usual checks (initialised, then started) and the link check. */
int32_t zorv_ble_usual_check(void);
int32_t zorv_ble_link_check(uint16_t conn_id);

/* Magnitude of an RSSI reading as the events carry it. */
uint8_t zorv_ble_rssi_magnitude(uint8_t rssi);

OSI_EXTERN_C_END

#endif

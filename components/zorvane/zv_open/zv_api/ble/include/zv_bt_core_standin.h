/* LOCAL STAND-IN for the open Bluetooth API's core (the API thread and its
 * event loop, the shared LE record, error codes, event ids and payload
 * records, the role bits) and for the flat application interface and the
 * application task's few calls the LE families need. It exists only until
 * the core lands on this branch; then this header and
 * zv_bt_core_standin.cpp go and the LE families include the core's header.
 * Names and values are the core's. */
#ifndef ZV_BT_CORE_STANDIN_H
#define ZV_BT_CORE_STANDIN_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack_interface.h"
#include "zv_common.h"
#include "zv_rtos.h"

/* Gives the LE calls and their users one vocabulary: error codes, event ids, the records passed
   with them, and the prototypes of the layer below. A zv_ call tests the core's initialised and
   started states, turns its arguments into a ble_ record, hands that to a ble_ function and maps
   the int result to a code from this header. What must outlive one call, such as the link id and
   the accepted parameters, is kept in zv_bt_ble_info. C linkage lets C and C++ sources share the
   declarations. */
OSI_EXTERN_C_BEGIN

#define ZV_BT_CODE(n) ((int32_t)(0x820B0000u + (uint32_t)(n)))

typedef enum {
    /* Success is 0 and each other code has the top bit set, so it is negative as an int32_t:
       ZV_BT_ERROR is 0x820B0001. Callers can therefore test a result simply for non-zero. */
    ZV_BT_SUCCESS = 0,
    ZV_BT_ERROR = ZV_BT_CODE(1),
    ZV_BT_PENDING = ZV_BT_CODE(2),
    ZV_BT_BUSY_ERR = ZV_BT_CODE(3),
    ZV_BT_NO_RESOURCE_ERR = ZV_BT_CODE(4),
    ZV_BT_INVALID_PARM_ERR = ZV_BT_CODE(10),
    ZV_BT_SYS_FAIL_ERR = ZV_BT_CODE(24),
    ZV_BT_SYS_DONE_ERR = ZV_BT_CODE(25),
    ZV_BT_SYS_INVALID_PARAM_ERR = ZV_BT_CODE(27),
    ZV_BT_SYS_NORESOURCES_ERR = ZV_BT_CODE(30),
    ZV_BT_DISCONNECT = ZV_BT_CODE(48),
    ZV_BT_ALREADY_CONNECTED_ERR = ZV_BT_CODE(49),
    ZV_BT_NOT_START_ERR = ZV_BT_CODE(52),
    /* zv_ble.cpp separates the argument errors: TYPE for a selector outside its allowed choices,
       LENGTH for a payload that is too long, and DATA for a number outside its range or in the
       wrong order. */
    ZV_BT_PRAMA_TYPE_ERR = ZV_BT_CODE(54),
    ZV_BT_PRAMA_LENGTH_ERR = ZV_BT_CODE(55),
    ZV_BT_PRAMA_DATA_ERR = ZV_BT_CODE(56),
    ZV_BT_PRAMA_NULL_ERR = ZV_BT_CODE(58),
    ZV_BT_MEM_ADDR_NULL_ERR = ZV_BT_CODE(65),
    ZV_BT_WIFI_USING_ERR = ZV_BT_CODE(67),
    /* Not initialised and not started are different states. zorv_ble_usual_check() tests this one
       first, so it hides ZV_BT_NOT_START_ERR when both apply. */
    ZV_BT_NOT_INIT_ERR = ZV_BT_CODE(68),
    ZV_BT_NOT_REGISTER_CB_ERR = ZV_BT_CODE(69),
    ZV_BT_TASK_NOT_EXIT_ERR = ZV_BT_CODE(70),
    ZV_BT_ALREADY_REGISTERED_ERR = ZV_BT_CODE(72),
    ZV_BT_SERVICE_ALREADY_EXITED_ERR = ZV_BT_CODE(73),
    ZV_BT_SERVICE_NOT_EXITED_ERR = ZV_BT_CODE(74),
    ZV_BT_SERVICE_NOT_CLEAN_ERR = ZV_BT_CODE(75),
    ZV_BT_CHARA_ALREADY_EXITED_ERR = ZV_BT_CODE(76),
    ZV_BT_CHARA_NOT_EXITED_ERR = ZV_BT_CODE(77),
    ZV_BT_NOT_CONN_ID_ERR = ZV_BT_CODE(78),
    ZV_BLE_PUBLIC_ADDR_NOT_USED_ERR = ZV_BT_CODE(79),
    ZV_BLE_HANDLE_ERR = ZV_BT_CODE(81),
    ZV_BLE_PROP_ERR = ZV_BT_CODE(82),
    /* zv_ble.cpp returns this for the stored iBeacon configuration too, for a failed read as well
       as a failed write. */
    ZV_BLE_WRITE_NAME_FILE_ERR = ZV_BT_CODE(83),
} zv_errcode_bt_e;

/* Event ids of the LE families. */
#define ZV_BT_EVENT(n) (0x820B0000u + (uint32_t)(n))
/* Event ids share the base of the error codes but are unsigned: this one is 0x820B0064. The codes
   above end at 83 and the events start at 100, so no number has two meanings; keep new values on
   their own side. */
#define ZORV_BLE_CONNECT_IND ZV_BT_EVENT(100)
#define ZORV_BLE_DISCONNECT_IND ZV_BT_EVENT(101)
#define ZORV_BLE_UPDATE_CONN_PARAM_IND ZV_BT_EVENT(102)
#define ZORV_BLE_SCAN_REPORT_IND ZV_BT_EVENT(103)
#define ZORV_BLE_GATT_MTU ZV_BT_EVENT(104)
#define ZORV_BLE_GATT_SERVER_WRITE_IND ZV_BT_EVENT(105)
#define ZORV_BLE_GATT_SERVER_READ_IND ZV_BT_EVENT(106)
#define ZORV_BLE_GATT_RECV_NOTIFICATION_IND ZV_BT_EVENT(107)
#define ZORV_BLE_GATT_RECV_INDICATION_IND ZV_BT_EVENT(108)
#define ZORV_BLE_GATT_SEND_END ZV_BT_EVENT(109)
#define ZORV_BLE_GATT_CLIENT_START_IND ZV_BT_EVENT(110)
#define ZORV_BLE_GATT_DISCOVER_SERVICE_IND ZV_BT_EVENT(111)
#define ZORV_BLE_GATT_DISCOVER_CHARA_IND ZV_BT_EVENT(112)
#define ZORV_BLE_GATT_DISCOVER_DESC_IND ZV_BT_EVENT(113)
#define ZORV_BLE_GATT_WRITE_RSP_IND ZV_BT_EVENT(114)
#define ZORV_BLE_GATT_WRITE_NO_RSP_IND ZV_BT_EVENT(115)
#define ZORV_BLE_GATT_READ_RSP_IND ZV_BT_EVENT(116)
#define ZORV_BLE_GATT_READ_BY_UUID_RSP_IND ZV_BT_EVENT(117)
#define ZORV_BLE_GATT_READ_MULTI_RSP_IND ZV_BT_EVENT(118)
#define ZORV_BLE_GATT_WRITE_DESC_RSP_IND ZV_BT_EVENT(119)
#define ZORV_BLE_GATT_READ_DESC_RSP_IND ZV_BT_EVENT(120)
#define ZORV_BLE_GATT_ATT_ERROR_IND ZV_BT_EVENT(121)
/* The ids have gaps here, from 121 to 124 and then to 140, so they cannot index a dense table. */
#define ZORV_BLE_READ_RSSI_IND ZV_BT_EVENT(124)
#define ZORV_BLE_SMP_PAIR_COMPLETE_IND ZV_BT_EVENT(140)
#define ZORV_BLE_SMP_USER_CONFIRM_IND ZV_BT_EVENT(141)

/* Holds the six bytes only. Whether the address is public or random is not recorded, so it must
   travel separately, as with the two connect calls of zv_ble.cpp. */
typedef struct {
    uint8_t addr[6];
} zv_bt_addr_s;

typedef void (*zv_bt_callback)(zv_event_t *event, void *ctx);

/* The long form is 0, so a zero-filled UUID record counts as a long UUID; set the type explicitly
   for a short one. */
typedef enum {
    ZV_BLE_GATT_LONG_UUID = 0,
    ZV_BLE_GATT_SHORT_UUID = 1,
} zv_ble_gatt_uuid_type_e;

/* Both forms have their own storage and are not a union, so filling one leaves the other as it
   was; uuid_type tells which one counts. */
typedef struct {
    uint8_t uuid_type;
    uint8_t uuid_l[16];
    uint16_t uuid_s;
} zv_ble_gatt_uuid_s;

/* checkAdvParam() in zv_ble.cpp accepts values up to ZV_BLEADV_LDCDA, so a type added after it is
   refused until that bound moves too. */
typedef enum {
    ZV_BLEADV_INV = 0,
    ZV_BLEADV_HDCDA = 1,
    ZV_BLEADV_SCAN_IND = 2,
    ZV_BLEADV_NONCONN_IND = 3,
    ZV_BLEADV_LDCDA = 4,
} zv_bleadv_type_info_e;

typedef uint8_t zv_bleadv_fliter_info_e;

/* The intervals count units of 0.625 ms, so 160 is 100 ms. max_adv stands before min_adv, which
   matters to an initialiser without field names. */
typedef struct {
    uint32_t max_adv;
    uint32_t min_adv;
    uint8_t adv_type;
    uint8_t own_addr_type;
    uint8_t channel_map;
    uint8_t filter;
    uint8_t discov_mode;
    uint8_t no_br_edr;
    uint8_t enable_adv;
} zv_bleadv_param_s;

typedef enum {
    ZV_BLESCAN_PASSIVE = 0,
    ZV_BLESCAN_ACTIVE = 1,
} zv_blescan_scan_mode_e;

typedef uint8_t zv_blescan_fliter_e;

/* Interval and window also count 0.625 ms units, and the window may not be longer than the
   interval. An interval or window of 0 in the stored copy means that none was set, and connecting
   then uses its own default. */
typedef struct {
    uint8_t scan_mode;
    uint32_t interval;
    uint32_t window;
    uint8_t filter;
    uint8_t own_addr_type;
} zv_blescan_scan_s;

typedef struct {
    uint8_t reserved[8];
} zv_bleadv_typical_addr_param_s;

/* While the value is ZV_BLE_PUBLIC_ADDR_NO_USE, advertising parameters with own address type 0 are
   refused. */
typedef enum {
    ZV_BLE_PUBLIC_ADDR_NO_USE = 0,
    ZV_BLE_PUBLIC_ADDR_USE = 1,
} zv_ble_public_addr_use_e;

/* The one record that the LE calls share. It has room for a single link, which is why a second
   connect request is refused while conn_id holds a real id. */
typedef struct {
    zv_ble_gatt_uuid_s uuid;
    zv_bt_addr_s conn_addr;
    /* 0xFFFF means no link. Zero does not, so zero-filling the record is not enough to mark it as
       disconnected. */
    uint16_t conn_id;
    uint16_t mtu;
    /* The MTU last asked for, kept apart from mtu; 0xFFFF is put back when the request is not
       accepted. */
    uint16_t mtu_req;
    zv_bleadv_typical_addr_param_s adv_typical_param;
    /* This copy and scan_param are replaced only after the layer below has taken the new values,
       so a refused set call leaves the earlier ones in place. */
    zv_bleadv_param_s adv_param;
    zv_blescan_scan_s scan_param;
    uint8_t cur_state;
    uint8_t public_addr_used;
} zv_bt_ble_info_s;

extern zv_bt_ble_info_s zv_bt_ble_info;

/* ON is 0 and OFF is 1, the reverse of a boolean: a zero-filled record has the filter on, and
   testing the field for true asks whether it is off. */
typedef enum {
    ZV_BT_SAME_DEV_FILTER_ON = 0,
    ZV_BT_SAME_DEV_FILTER_OFF = 1,
} zv_bt_same_dev_filter_switch_e;

typedef struct {
    uint8_t zorv_bt_same_dev_filter_switch;
} zorv_bt_filter_info_s;

extern zorv_bt_filter_info_s zorv_bt_filter_info;

/* Payload records. */
typedef struct {
    uint16_t conn_id;
    uint16_t max_interval;
    uint16_t min_interval;
    uint16_t latency;
    uint16_t timeout;
} zv_ble_update_conn_infos_s;

/* raw_data has room for the 31 bytes of a legacy advertising payload, with data_length telling how
   many count. rssi is an unsigned byte, so a signed reading has to be converted first, as
   zorv_ble_rssi_magnitude() does. */
typedef struct {
    uint8_t name_length;
    uint8_t name[32];
    uint8_t addr_type;
    zv_bt_addr_s addr;
    uint8_t event_type;
    uint8_t data_length;
    uint8_t rssi;
    uint8_t raw_data[31];
} zv_ble_scan_report_info_s;

/* data is a pointer, so copying the record does not copy the bytes behind it. Unlike
   zv_ble_gatt_uuid_s, there is no field that says which UUID form is filled in. */
typedef struct {
    uint16_t len;
    uint8_t *data;
    uint16_t uuid_s;
    uint8_t uuid_l[16];
    uint16_t att_handle;
} zv_ble_gatt_data_s;

typedef struct {
    uint16_t length;
    uint8_t *pay_load;
} zv_att_general_rsp_s;

typedef struct {
    uint16_t start_handle;
    uint16_t end_handle;
    uint16_t uuid_s;
    uint8_t uuid_l[16];
} zv_ble_uuid_handle_s;

/* The array has a fixed 16 places and num tells how many are used, so whoever fills it must stop
   at 16. With 22 bytes an entry the record takes 356 bytes, which counts on a small thread stack. */
typedef struct {
    int32_t num;
    zv_ble_uuid_handle_s uuid_handle[16];
} zv_ble_uuid_handle_pdu_s;

/* Role bits. */
#define ZV_BT_BLE_ROLE_GATT_SERVER 0x01u
/* Each role is one bit, so a device can hold both at once; a further role needs the next free bit,
   0x04, and not the next number. */
#define ZV_BT_BLE_ROLE_GATT_CLIENT 0x02u

/* ---- core ---- */
bool zv_bt_ble_is_inited(void);
int32_t zv_bt_ble_register_event_cb(zv_bt_callback cb);
bool zv_bt_ble_check_event_cb(void);
zv_task_t zv_bt_ble_get_event_task(void);
void zv_bt_ble_set_role(uint32_t role_bit);
void zv_bt_ble_clear_role(uint32_t role_bit);
bool zv_bt_ble_check_role(uint32_t role_bit);
int32_t zv_bt_ble_profile_init(void);
int32_t zv_ble_gatt_release(void);
int32_t zv_bt_ble_lock(void);
void zv_bt_ble_unlock(void);
bool zv_bt_ble_send_event(const zv_event_t *event);
/* Takes the raw int of a ble_ call. Callers sort out the results they count as success first,
   since that set differs between calls. */
int32_t zv_bt_sys_abs_err_to_zv_error(int result);
int32_t zv_bt_ble_set_addr(zv_bt_addr_s addr);

/* ---- application task ---- */
bool app_bt_state_get(void);
int bt_SendMsgToSchedTask(uint32_t event, void *msg_ptr);

/* ---- flat application interface, LE part ---- */
int bt_public_addr_get(uint8_t *addr);
/* The type selects the address: zv_ble_get_random_addr() passes 1. */
int ble_get_addr(uint8_t *addr, uint8_t type);
int ble_exchange_mtu(ble_conn_t *p_conn, uint16_t mtu);
int ble_add_srv(ble_gatt_element_t *p_element, uint16_t size);
int ble_clear_srv(void);
int ble_adv_data_set(const uint8_t *data, uint8_t len);
int ble_set_adv_param(const ble_adv_param_t *param);
int ble_adv_enable(void);
int ble_adv_disable(void);
int ble_srv_send_notification(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_srv_send_indication(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_scan_rsp_data_set(const uint8_t *data, uint8_t length);
int ble_set_scan_param(const ble_scan_param_t *param);
int ble_start_scan(uint8_t filter_enable);
int ble_stop_scan(void);
int ble_connect_req(const ble_conn_param_t *param);
/* Takes no address, so it applies to whatever connect request is pending. */
int ble_connect_cancel(void);
int ble_disconnect_req(ble_conn_t *p_conn, uint8_t reason);
int ble_cli_discover_all_primary_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_discover_primary_service_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_find_include_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_discover_all_characteristic(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_discover_all_characteristic_descriptor(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_read_char_value_by_handle(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_cli_read_char_value_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
int ble_cli_read_long_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_cli_write_char_value_without_rsp(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_cli_write_char_value(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_cli_write_long_char_value(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_cli_write_execute_char_value(ble_conn_t *p_conn, uint8_t flag);
int ble_smp_start_pair(ble_conn_t *p_conn);
int ble_app_smp_user_confirm(ble_conn_t *p_conn, uint8_t mode, uint32_t passkey);
int ble_app_smp_configpara_set(uint8_t io_cap, uint8_t auth_req, uint32_t pass_key, uint32_t pairing_timeout);
int ble_app_smp_configpara_get(smp_config_t *config);
int ble_beacon_data_set(const uint8_t *uuid, const uint8_t *major, const uint8_t *minor);

/* Test hooks of the stand-in: Bluetooth counts as started while set. */
void zv_bt_standin_set_started(bool started);
void zv_bt_init(void);

OSI_EXTERN_C_END

#endif

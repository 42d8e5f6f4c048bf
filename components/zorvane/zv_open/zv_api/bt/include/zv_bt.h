/* The open Bluetooth API's core: the API thread "zv_bt_thread" that delivers
 * every Bluetooth event to the one application callback, the event ids and
 * payload records, the error codes and the conversions of stack results onto
 * them, the role bits of the profiles, the common profile initialisation and
 * switching Bluetooth on and off.
 *
 * API calls run in the caller's thread and answer at once; what arrives later
 * comes as an event (zv_event_t, id 0x820B0000 + n). The event record lives on
 * the API thread's stack during the callback only, and its payload (param2) is
 * released after the callback returns: copy what you keep. */
#ifndef ZV_BT_H
#define ZV_BT_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_bt_power.h"
#include "zv_common.h"
#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_BT_BASE 0x820B0000u
#define ZV_BT_CODE(n) ((int32_t)(ZV_BT_BASE + (n)))

typedef enum {
    ZV_BT_SUCCESS = 0,
    ZV_BT_ERROR = ZV_BT_CODE(1),
    ZV_BT_PENDING = ZV_BT_CODE(2),
    ZV_BT_BUSY_ERR = ZV_BT_CODE(3),
    ZV_BT_NO_RESOURCE_ERR = ZV_BT_CODE(4),
    ZV_BT_NOT_FOUND_ERR = ZV_BT_CODE(5),
    ZV_BT_DEVICE_NOT_FOUND_ERR = ZV_BT_CODE(6),
    ZV_BT_CONNECTION_FAILED_ERR = ZV_BT_CODE(7),
    ZV_BT_TIMEOUT_ERR = ZV_BT_CODE(8),
    ZV_BT_NO_CONNECTION_ERR = ZV_BT_CODE(9),
    ZV_BT_INVALID_PARM_ERR = ZV_BT_CODE(10),
    ZV_BT_NOT_SUPPORTED_ERR = ZV_BT_CODE(11),
    ZV_BT_CANCELLED_ERR = ZV_BT_CODE(12),
    ZV_BT_IN_PROGRESS_ERR = ZV_BT_CODE(13),
    ZV_BT_RESTRICTED_ERR = ZV_BT_CODE(14),
    ZV_BT_INVALID_HANDLE_ERR = ZV_BT_CODE(15),
    ZV_BT_PACKET_TOO_SMALL_ERR = ZV_BT_CODE(16),
    ZV_BT_NO_PAIR_ERR = ZV_BT_CODE(17),
    ZV_BT_FAILED_ERR = ZV_BT_CODE(18),
    ZV_BT_DISCONNECT_ERR = ZV_BT_CODE(19),
    ZV_BT_NO_CONNECT_ERR = ZV_BT_CODE(20),
    ZV_BT_IN_USE_ERR = ZV_BT_CODE(21),
    ZV_BT_MEDIA_BUSY_ERR = ZV_BT_CODE(22),
    ZV_BT_OFF_ERR = ZV_BT_CODE(23),
    ZV_BT_SYS_FAIL_ERR = ZV_BT_CODE(24),
    ZV_BT_SYS_DONE_ERR = ZV_BT_CODE(25),
    ZV_BT_SYS_PENDING_ERR = ZV_BT_CODE(26),
    ZV_BT_SYS_INVALID_PARAM_ERR = ZV_BT_CODE(27),
    ZV_BT_SYS_ISECFAIL_ERR = ZV_BT_CODE(28),
    ZV_BT_SYS_FLOWCTRL_ERR = ZV_BT_CODE(29),
    ZV_BT_SYS_NORESOURCES_ERR = ZV_BT_CODE(30),
    ZV_BT_SYS_UNSUPPORTED_ERR = ZV_BT_CODE(31),
    ZV_BT_SYS_HW_ERR = ZV_BT_CODE(32),
    ZV_BT_SYS_HOST_ERR = ZV_BT_CODE(33),
    ZV_BT_SYS_UNKOWN_ERR = ZV_BT_CODE(34),
    ZV_BT_SYS_NOT_READY_ERR = ZV_BT_CODE(35),
    ZV_BT_SYS_READY_ERR = ZV_BT_CODE(36),
    ZV_BT_SYS_AUTHORISE_FAIL_ERR = ZV_BT_CODE(37),
    ZV_BT_SYS_AUTHEN_FAIL_ERR = ZV_BT_CODE(38),
    ZV_BT_SYS_ENCRYPT_FAIL_ERR = ZV_BT_CODE(39),
    ZV_BT_SYS_TIMEOUT_ERR = ZV_BT_CODE(40),
    ZV_BT_SYS_PROTOCOL_ERR = ZV_BT_CODE(41),
    ZV_BT_SYS_DISALLOWED_ERR = ZV_BT_CODE(42),
    ZV_BT_SYS_BUFF_SAMLL_ERR = ZV_BT_CODE(43),
    ZV_BT_SYS_DISCONNECT_ERR = ZV_BT_CODE(44),
    ZV_BT_SYS_INVALID_ERRCODE_ERR = ZV_BT_CODE(45),
    ZV_BT_SYS_NO_CONNECTION_ERR = ZV_BT_CODE(46),
    ZV_BT_REGISTER_MSG_ERR = ZV_BT_CODE(47),
    ZV_BT_DISCONNECT = ZV_BT_CODE(48),
    ZV_BT_ALREADY_CONNECTED_ERR = ZV_BT_CODE(49),
    ZV_BT_ALREADY_STARTED_ERR = ZV_BT_CODE(50),
    ZV_BT_ALREADY_STOPED_ERR = ZV_BT_CODE(51),
    ZV_BT_NOT_START_ERR = ZV_BT_CODE(52),
    ZV_BT_NOT_STOP_ERR = ZV_BT_CODE(53),
    ZV_BT_PRAMA_TYPE_ERR = ZV_BT_CODE(54),
    ZV_BT_PRAMA_LENGTH_ERR = ZV_BT_CODE(55),
    ZV_BT_PRAMA_DATA_ERR = ZV_BT_CODE(56),
    ZV_BT_PRAMA_SIZE_ERR = ZV_BT_CODE(57),
    ZV_BT_PRAMA_NULL_ERR = ZV_BT_CODE(58),
    ZV_BT_NOT_INQURY_ERR = ZV_BT_CODE(59),
    ZV_BT_SPP_NOT_CONNECT_ERR = ZV_BT_CODE(60),
    ZV_BT_SPP_NOT_SUPPORT_ERR = ZV_BT_CODE(61),
    ZV_BT_GET_PAIR_INFO_ERR = ZV_BT_CODE(62),
    ZV_BT_REMVOE_PAIR_INFO_ERR = ZV_BT_CODE(63),
    ZV_BT_GET_WHITELIST_ERR = ZV_BT_CODE(64),
    ZV_BT_MEM_ADDR_NULL_ERR = ZV_BT_CODE(65),
    ZV_BT_GET_FILE_ADDR_ERR = ZV_BT_CODE(66),
    ZV_BT_WIFI_USING_ERR = ZV_BT_CODE(67),
    ZV_BT_NOT_INIT_ERR = ZV_BT_CODE(68),
    ZV_BT_NOT_REGISTER_CB_ERR = ZV_BT_CODE(69),
    ZV_BT_TASK_NOT_EXIT_ERR = ZV_BT_CODE(70),
    ZV_BT_IS_USING_ERR = ZV_BT_CODE(71),
    ZV_BT_ALREADY_REGISTERED_ERR = ZV_BT_CODE(72),
    ZV_BT_SERVICE_ALREADY_EXITED_ERR = ZV_BT_CODE(73),
    ZV_BT_SERVICE_NOT_EXITED_ERR = ZV_BT_CODE(74),
    ZV_BT_SERVICE_NOT_CLEAN_ERR = ZV_BT_CODE(75),
    ZV_BT_CHARA_ALREADY_EXITED_ERR = ZV_BT_CODE(76),
    ZV_BT_CHARA_NOT_EXITED_ERR = ZV_BT_CODE(77),
    ZV_BT_NOT_CONN_ID_ERR = ZV_BT_CODE(78),
    ZV_BLE_PUBLIC_ADDR_NOT_USED_ERR = ZV_BT_CODE(79),
    ZV_BLE_CID_ERR = ZV_BT_CODE(80),
    ZV_BLE_HANDLE_ERR = ZV_BT_CODE(81),
    ZV_BLE_PROP_ERR = ZV_BT_CODE(82),
    ZV_BLE_WRITE_NAME_FILE_ERR = ZV_BT_CODE(83),
    ZV_BLE_READ_NAME_FILE_ERR = ZV_BT_CODE(84),
    ZV_BLE_READ_ADDR_FILE_ERR = ZV_BT_CODE(85),
    ZV_BT_HFP_CONNECTED_ERR = ZV_BT_CODE(100),
    ZV_BT_HFP_NOT_CONN_ADDR_ERR = ZV_BT_CODE(101),
    ZV_BT_HFP_NOT_CONNECTED_ERR = ZV_BT_CODE(102),
    ZV_BT_HFP_NOT_OPERATION_ERR = ZV_BT_CODE(103),
    ZV_BT_AUDIO_SEND_MSG_ERR = ZV_BT_CODE(200),
    ZV_BT_AUDIO_PLAY_ERR = ZV_BT_CODE(201),
    ZV_BT_AUDIO_NO_FILE_ERR = ZV_BT_CODE(202),
    ZV_BT_A2DP_CONNECT_ERR = ZV_BT_CODE(300),
    ZV_BT_A2DP_DISCONNECT_ERR = ZV_BT_CODE(301),
    ZV_BT_A2DP_NOT_CONNECTED_ERR = ZV_BT_CODE(302),
    ZV_BT_A2DP_OPT_ERR = ZV_BT_CODE(303),
    ZV_BT_AVRCP_INVALID_ADDR_ERR = ZV_BT_CODE(400),
    ZV_BT_AVRCP_DISCONNECT_ERR = ZV_BT_CODE(401),
    ZV_BT_AVRCP_OPT_ERR = ZV_BT_CODE(402),
    ZV_BT_AVRCP_INVALID_PARAM_ERR = ZV_BT_CODE(403),
    ZV_BT_AVRCP_NOT_CONNECTED_ERR = ZV_BT_CODE(404),
    ZV_BT_FILTER_PARAM_ERR = ZV_BT_CODE(500),
} zv_errcode_bt_e;

/* Event ids. */
#define ZV_BT_EV(n) (ZV_BT_BASE + (n))
enum {
    ZORV_BT_START_STATUS_IND = ZV_BT_EV(1),
    ZORV_BT_STOP_STATUS_IND = ZV_BT_EV(2),
    ZORV_BT_ERROR_STOP_IND = ZV_BT_EV(3),
    ZORV_BT_INQUIRY_IND = ZV_BT_EV(8),
    ZORV_BT_INQUIRY_END_IND = ZV_BT_EV(9),
    ZORV_BT_BOND_CONFIRM_IND = ZV_BT_EV(10),
    ZORV_BT_BOND_STATE_IND = ZV_BT_EV(11),
    ZORV_BT_PROFILE_CONNECT_REQ = ZV_BT_EV(14),
    ZORV_BLE_CONNECT_IND = ZV_BT_EV(100),
    ZORV_BLE_DISCONNECT_IND = ZV_BT_EV(101),
    ZORV_BLE_UPDATE_CONN_PARAM_IND = ZV_BT_EV(102),
    ZORV_BLE_SCAN_REPORT_IND = ZV_BT_EV(103),
    ZORV_BLE_GATT_MTU = ZV_BT_EV(104),
    ZORV_BLE_GATT_SERVER_WRITE_IND = ZV_BT_EV(105),
    ZORV_BLE_GATT_SERVER_READ_IND = ZV_BT_EV(106),
    ZORV_BLE_GATT_RECV_NOTIFICATION_IND = ZV_BT_EV(107),
    ZORV_BLE_GATT_RECV_INDICATION_IND = ZV_BT_EV(108),
    ZORV_BLE_GATT_SEND_END = ZV_BT_EV(109),
    ZORV_BLE_GATT_CLIENT_START_IND = ZV_BT_EV(110),
    ZORV_BLE_GATT_DISCOVER_SERVICE_IND = ZV_BT_EV(111),
    ZORV_BLE_GATT_DISCOVER_CHARA_IND = ZV_BT_EV(112),
    ZORV_BLE_GATT_DISCOVER_DESC_IND = ZV_BT_EV(113),
    ZORV_BLE_GATT_WRITE_RSP_IND = ZV_BT_EV(114),
    ZORV_BLE_GATT_WRITE_NO_RSP_IND = ZV_BT_EV(115),
    ZORV_BLE_GATT_READ_RSP_IND = ZV_BT_EV(116),
    ZORV_BLE_GATT_READ_BY_UUID_RSP_IND = ZV_BT_EV(117),
    ZORV_BLE_GATT_READ_MULTI_RSP_IND = ZV_BT_EV(118),
    ZORV_BLE_GATT_WRITE_DESC_RSP_IND = ZV_BT_EV(119),
    ZORV_BLE_GATT_READ_DESC_RSP_IND = ZV_BT_EV(120),
    ZORV_BLE_GATT_ATT_ERROR_IND = ZV_BT_EV(121),
    ZORV_BLE_READ_RSSI_IND = ZV_BT_EV(124),
    ZORV_BLE_SMP_PAIR_COMPLETE_IND = ZV_BT_EV(140),
    ZORV_BLE_SMP_USER_CONFIRM_IND = ZV_BT_EV(141),
    ZORV_BT_HFP_CONNECT_IND = ZV_BT_EV(200),
    ZORV_BT_HFP_DISCONNECT_IND = ZV_BT_EV(201),
    ZORV_BT_HFP_CALL_IND = ZV_BT_EV(202),
    ZORV_BT_HFP_CALLSETUP_IND = ZV_BT_EV(203),
    ZORV_BT_HFP_SERVICE_IND = ZV_BT_EV(204),
    ZORV_BT_HFP_SIGNAL_IND = ZV_BT_EV(205),
    ZORV_BT_HFP_BATTCHG_IND = ZV_BT_EV(206),
    ZORV_BT_HFP_CALLHELD_IND = ZV_BT_EV(207),
    ZORV_BT_HFP_VOLUME_IND = ZV_BT_EV(209),
    ZORV_BT_HFP_ROAM_IND = ZV_BT_EV(210),
    ZORV_BT_HFP_RING_IND = ZV_BT_EV(211),
    ZORV_BT_A2DP_CONFIG_IND = ZV_BT_EV(300),
    ZORV_BT_A2DP_START_IND = ZV_BT_EV(301),
    ZORV_BT_A2DP_SUSPEND_IND = ZV_BT_EV(302),
    ZORV_BT_A2DP_CONNECT_IND = ZV_BT_EV(303),
    ZORV_BT_A2DP_DISCONNECT_IND = ZV_BT_EV(304),
    ZORV_BT_AVRCP_CONNECT_IND = ZV_BT_EV(400),
    ZORV_BT_AVRCP_DISCONNECT_IND = ZV_BT_EV(401),
    ZORV_BT_AVRCP_VOLUME_IND = ZV_BT_EV(402),
    ZORV_BT_SPP_CONNECT_IND = ZV_BT_EV(500),
    ZORV_BT_SPP_DISCONNECT_IND = ZV_BT_EV(501),
    ZORV_BT_SPP_RECV_DATA_IND = ZV_BT_EV(502),
};

/* Role bits. */
#define ZV_BT_ROLE_GATT_SERVER 0x01u
#define ZV_BT_ROLE_GATT_CLIENT 0x02u
#define ZV_BT_ROLE_HFP 0x04u
#define ZV_BT_ROLE_A2DP_AVRCP 0x08u
#define ZV_BT_ROLE_SPP 0x10u
#define ZV_BT_ROLE_CLASSIC_MASK 0x70u /* the serial-port tests use this mask */

/* g_zv_bt_status values. */
#define ZV_BT_STATUS_IDLE 0u
#define ZV_BT_STATUS_INQUIRY 1u
#define ZV_BT_STATUS_CONNECTING 5u

typedef void (*zv_bt_callback)(zv_event_t *event, void *ctx);

typedef enum {
    ZV_BT_STOPED = 0,
    ZV_BT_STARTED = 1,
} zv_bt_state_e;

typedef enum {
    ZV_BT_SAME_DEV_FILTER_ON = 0,
    ZV_BT_SAME_DEV_FILTER_OFF = 1,
} zv_bt_same_dev_filter_switch_e;

typedef struct {
    uint8_t zorv_bt_same_dev_filter_switch;
} zorv_bt_filter_info_s;

/* An address, least significant byte first (the stack's order). */
typedef struct {
    uint8_t addr[6];
} zv_bt_addr_s;

#define ZV_BT_NAME_MAX 23

typedef struct {
    zv_bt_addr_s addr;
    uint8_t rssi;
    char device_name[ZV_BT_NAME_MAX];
    uint32_t device_class;
    uint8_t status;
} zv_bt_inquiry_info_s;

typedef struct {
    zv_bt_addr_s addr;
    char device_name[ZV_BT_NAME_MAX];
    uint8_t name_len;
    uint32_t value;
    uint8_t state;
} zv_bt_bond_info_s;

typedef struct {
    int32_t state;
    zv_bt_addr_s addr;
} zv_bt_profile_event_info_t;
typedef zv_bt_profile_event_info_t zv_bt_hfp_event_info_t;
typedef zv_bt_profile_event_info_t zv_bt_a2dp_event_info_t;
typedef zv_bt_profile_event_info_t zv_bt_avrcp_event_info_t;
typedef zv_bt_profile_event_info_t zv_bt_spp_event_info_t;

typedef struct {
    uint8_t *buf; /* dataLen + 1 bytes, zero-terminated */
    uint16_t dataLen;
} zv_bt_spp_data_info_t;

/* ---- LE records shared with the LE families ---- */

typedef enum {
    ZV_BLE_GATT_LONG_UUID = 0,
    ZV_BLE_GATT_SHORT_UUID = 1,
} zv_ble_gatt_uuid_type_e;

typedef struct {
    uint8_t uuid_type;
    uint8_t uuid_l[16];
    uint16_t uuid_s;
} zv_ble_gatt_uuid_s;

typedef struct {
    uint16_t conn_id;
    uint16_t max_interval;
    uint16_t min_interval;
    uint16_t latency;
    uint16_t timeout;
} zv_ble_update_conn_infos_s;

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

typedef struct {
    int32_t num;
    zv_ble_uuid_handle_s uuid_handle[16];
} zv_ble_uuid_handle_pdu_s;

typedef enum {
    ZV_SMP_PAIR_FAIL = 0,
    ZV_SMP_LEGACY_JUST_WORK = 1,
    ZV_SMP_LEGACY_PASSKEY_OUTPUT = 2,
    ZV_SMP_LEGACY_PASSKEY_INPUT = 3,
    ZV_SMP_LEGACY_OOB = 4,
    ZV_SMP_SECURE_JUST_WORK = 5,
    ZV_SMP_SECURE_NUMBER_COMPARISON = 6,
    ZV_SMP_SECURE_PASSKEY_OUTPUT = 7,
    ZV_SMP_SECURE_PASSKEY_INPUT = 8,
    ZV_SMP_SECURE_OOB = 9,
} zv_ble_smp_pair_mode_e;

typedef struct {
    uint32_t cid;
    uint8_t pair_mode;
    uint32_t pin;
} zv_ble_smp_user_info_s;

typedef enum {
    ZV_BLEADV_INV = 0,
    ZV_BLEADV_HDCDA = 1,
    ZV_BLEADV_SCAN_IND = 2,
    ZV_BLEADV_NONCONN_IND = 3,
    ZV_BLEADV_LDCDA = 4,
} zv_bleadv_type_info_e;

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

/* Kept in the shared record for applications; nothing uses it. */
typedef struct {
    zv_bt_addr_s addr;
    uint8_t addr_type;
} zv_bleadv_typical_addr_param_s;

typedef enum {
    ZV_BLESCAN_PASSIVE = 0,
    ZV_BLESCAN_ACTIVE = 1,
} zv_blescan_scan_mode_e;

typedef struct {
    uint8_t scan_mode;
    uint32_t interval;
    uint32_t window;
    uint8_t filter;
    uint8_t own_addr_type;
} zv_blescan_scan_s;

typedef enum {
    ZV_BLE_IDLE = 0,
    ZV_BLE_STATE_GATT_DISCOVER_SERVICE_ALL = 1,
    ZV_BLE_STATE_GATT_DISCOVER_SERVICE_BY_UUID = 2,
    ZV_BLE_STATE_GATT_DISCOVER_CHARACTERISTIC = 3,
    ZV_BLE_STATE_GATT_DISCOVER_DESCRICPTOR = 4,
    ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_UUID = 5,
    ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_HANDLE = 6,
    ZV_BLE_STATE_GATT_READ_MUL_CHARA_VALUE = 7,
    ZV_BLE_STATE_GATT_WRITE_CHARA_VALUE = 8,
    ZV_BLE_STATE_GATT_WRITE_CHARA_VALUE_NO_RSP = 9,
    ZV_BLE_STATE_GATT_READ_DESCRICPTIOR = 10,
    ZV_BLE_STATE_GATT_WRITE_DESCRICPTIOR = 11,
} zv_ble_cur_state_e;
typedef uint8_t zv_ble_cur_state;

typedef enum {
    ZV_BLE_PUBLIC_ADDR_NO_USE = 0,
    ZV_BLE_PUBLIC_ADDR_USE = 1,
} zv_ble_public_addr_use_e;

typedef struct {
    zv_ble_gatt_uuid_s uuid;
    zv_bt_addr_s conn_addr;
    uint16_t conn_id; /* 0xFFFF: no LE connection */
    uint16_t mtu;
    uint16_t mtu_req; /* 0xFFFF: no exchange pending */
    zv_bleadv_typical_addr_param_s adv_typical_param;
    zv_bleadv_param_s adv_param;
    zv_blescan_scan_s scan_param;
    zv_ble_cur_state cur_state;
    uint8_t public_addr_used;
} zv_bt_ble_info_s;

/* ---- shared state ---- */
extern uint32_t zv_bt_ble_state;
extern uint32_t zv_bt_ble_role;
extern volatile uint32_t g_zv_bt_status;
extern zv_bt_callback zv_bt_event_cb;
extern zv_bt_ble_info_s zv_bt_ble_info;
extern zorv_bt_filter_info_s zorv_bt_filter_info;

/* What the profile families attach to the core (each sets its own slots
 * when it initialises). The API thread calls them: */
typedef struct {
    /* at Bluetooth on, for the roles present, in this order */
    void (*sdp_register)(void);        /* any of the roles 0x70 */
    void (*hfp_register)(void);        /* 0x04 */
    void (*a2dp_avrcp_register)(void); /* 0x08 */
    void (*spp_register)(void);        /* 0x10 */
    /* the internal profile connect request (event 14) */
    void (*hfp_connect)(void *conn);
    void (*a2dp_connect)(void *conn);
    /* the GATT handlers that see an event before the callback; true
     * consumes it */
    bool (*gatt_client_event)(zv_event_t *event);
    bool (*gatt_server_event)(zv_event_t *event);
    /* after the callback had a serial port's received data (event 502) */
    void (*spp_data_taken)(const zv_event_t *event);
} zv_bt_profile_hooks_t;
extern zv_bt_profile_hooks_t zv_bt_profile_hooks;

/* ---- functions ---- */
void zv_bt_init(void);
int32_t zv_bt_ble_register_event_cb(zv_bt_callback cb);
bool zv_bt_ble_check_event_cb(void);
zv_task_t zv_bt_ble_get_event_task(void);
void zv_bt_ble_set_role(uint32_t role_bit);
void zv_bt_ble_clear_role(uint32_t role_bit);
bool zv_bt_ble_check_role(uint32_t role_bit);
bool zv_bt_ble_is_inited(void);
bool zv_bt_ble_is_using(void);
int32_t zv_bt_ble_profile_init(void);
/* The registration rule of the profile inits: a callback (required when
 * `required`) registered unless one is, the common initialisation, the
 * API thread checked, then the role set. */
int32_t zv_bt_ble_profile_register(zv_bt_callback cb, bool required, uint32_t role_bit);
int32_t zv_ble_gatt_release(void);
int32_t zv_bt_release(void);
int32_t zv_bt_start(void);
int32_t zv_bt_stop(void);
int32_t zv_bt_get_state(zv_bt_state_e *state);
int32_t zv_bt_same_dev_filter_set(uint8_t filter_switch);
int32_t zv_bt_same_dev_filter_get(uint8_t *filter_switch);
int32_t zv_bt_ble_lock(void);
void zv_bt_ble_unlock(void);
bool zv_bt_ble_send_event(const zv_event_t *event);
/* The same for an event that must not be lost (received data): when the
 * API thread's queue is full it waits, in order, until the thread has room
 * for it. False only without the thread or without memory. */
bool zv_bt_ble_send_event_kept(const zv_event_t *event);
/* Sends an event for a family whose API thread is `family_thread`: false,
 * logged, while that thread is not running or when the event cannot be
 * sent. */
bool zv_bt_ble_post_event(zv_task_t family_thread, uint32_t id, uint32_t param2, uint32_t param3);
/* A {state, addr} event payload from the heap, NULL when it has no room;
 * `addr` (6 bytes) may be NULL. */
zv_bt_profile_event_info_t *zv_bt_profile_event_info_new(int32_t state, const uint8_t *addr);
void zorv_bt_revert_mac_addr(uint8_t *addr);
int32_t zv_bt_sys_err_to_zv_error(int32_t status);
int32_t zv_bt_sys_abs_err_to_zv_error(int32_t result);

#ifdef __cplusplus
}
#endif

#endif

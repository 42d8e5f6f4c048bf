/* The Low Energy half of the host stack: the LE connection records (one per
 * peer, connected or bonded), LE HCI events, advertising, scanning,
 * connections, local addresses, white and resolving lists, and the records
 * that the ATT server, GATT client and Security Manager keep per link.
 *
 * Byte order: addresses, keys and random values least significant byte
 * first, as they travel in HCI and SMP. */
#ifndef BLE_STACK_H
#define BLE_STACK_H

#include "bt_device_db.h"
#include "bt_host_kernel.h"
#include "bt_main.h"
#include "bt_osi.h"

OSI_EXTERN_C_BEGIN

#define BT_ENCRYPTFAIL 16
#define BT_TIMEOUT 17
#define BT_DISCONNECTED 21
#ifndef BT_DISALLOWED
#define BT_DISALLOWED 19
#endif

/* Module ids of the LE layers (host messages, layer control). */
#define BT_MODULE_ATT 19
#define BT_MODULE_SMP 20

/* device_state bits. */
#define BLE_DEV_FRESH 0x0100
#define BLE_DEV_LOCAL_LTK 0x0002
#define BLE_DEV_LOCAL_CSRK 0x0020
#define BLE_DEV_LOCAL_IRK 0x0040
/* The peer's LTK (with its EDIV and Rand) kept as a bond: a central that
 * bonded through a legacy pairing where only the peer handed out keys. */
#define BLE_DEV_PEER_LTK 0x0004
/* The key bits: any of them marks a bonded record. */
#define BLE_DEV_BONDED_MASK 0x0066

#define BLE_GATT_BUFF_SIZE 512

/* LE settings of the stack (defaults in brackets): ATT_MTU bounds and the
 * prepare-write queue, and the Security Manager's pairing settings. */
typedef struct {
    UINT16 default_mtu;           /* [23] */
    UINT16 stack_mtu;             /* [247] */
    UINT16 cust_mtu;              /* [247] */
    UINT8 max_prepare_write_num;  /* [8] */
} ble_le_config_t;

typedef struct {
    UINT8 ioCap;               /* [3 NoInputNoOutput] */
    UINT8 oobDataFlg;          /* [0] */
    UINT8 authReq;             /* [9 bonding, Secure Connections] */
    UINT8 maxEncryptKeySize;   /* [16] */
    UINT8 initKeyDistribution; /* [7] */
    UINT8 rspKeyDistribution;  /* [7] */
    UINT8 host_calc;           /* [0] */
    /* [16] the smallest encryption key size a pairing may agree (7..16):
     * anything shorter only when a product sets it lower */
    UINT8 minEncryptKeySize;
    UINT32 passkey;            /* [480917] the passkey this side shows */
    UINT32 pairing_timeout;    /* [160] tenths of a second */
} smp_config_t;

/* The LE settings in force (the record is the stack's; callers may change
 * fields before enabling). */
ble_le_config_t *ble_stack_le_config(void);
smp_config_t *ble_stack_smp_config(void);

typedef struct {
    UINT8 role; /* 1 this side is central, 0 peripheral */
    UINT8 acl_state;
    UINT16 acl_handle;
    UINT16 connect_interval_min;
    UINT16 connect_interval_max;
    UINT16 slave_latency;
    UINT16 super_timeout;
    UINT16 min_ce_len;
    UINT16 max_ce_len;
    UINT8 enc_state; /* the link's encryption: BLE_ENC_* */
    UINT8 repairing_confirmed; /* the application let a pairing on this link replace the stored bond (ble_smp_confirm_repairing) */
} ble_acl_t;

/* enc_state: not encrypted, encryption asked of the controller, encrypted,
 * or the last encryption failed (the peer lacks the key asked for). */
#define BLE_ENC_NONE 0
#define BLE_ENC_STARTING 1
#define BLE_ENC_ON 2
#define BLE_ENC_FAILED 3

typedef struct {
    UINT16 cfg_bits;
    UINT16 att_handle;
} ble_client_cfg_t;

typedef struct {
    UINT16 mtu;
    UINT16 trust_flag;
    UINT8 buff[BLE_GATT_BUFF_SIZE];
    UINT16 buff_len;
    UINT16 offset;
    UINT8 write_cnt;
    UINT16 write_handle;
    UINT8 lock;
    UINT8 req_code;
    UINT8 ccb_cnt;
    ble_client_cfg_t *ccb;
} ble_gatt_t;

struct ble_smp_vars;
typedef struct ble_smp_vars ble_smp_vars_t;

typedef struct ble_conn {
    ble_smp_t smp;
    ble_smp_t smp_remote;
    ble_smp_vars_t *smp_calc;
    ble_device_t dev;
    ble_acl_t acl;
    ble_gatt_t gatt;
} ble_conn_t;

typedef struct {
    UINT8 bits[8];
} le_features_data_t;

typedef struct {
    UINT8 adv_enable;
    UINT8 ext_adv_handle;
    UINT8 ext_adv_enable;
    UINT8 ext_adv_sets;
    UINT32 ext_adv_size;
    UINT8 local_addr[6];
    UINT8 random_addr[6];
    UINT8 addr_type;
    UINT32 acl_buff_size;
    UINT32 acl_buff_num;
    UINT32 white_list_size;
    UINT32 resolved_list_size;
    UINT32 gatt_ccb_cnt;
    le_features_data_t le_features;
    le_features_data_t remote_le_features;
    bt_stack_storage_t *p_bt_storage;
} ble_stack_data_t;

/* Parameter records of the operations. */
typedef struct {
    UINT16 adv_min;
    UINT16 adv_max;
    UINT8 adv_type;
    UINT8 own_type;
    UINT8 peer_type;
    UINT8 peer_addr[6];
    UINT8 map;
    UINT8 filter;
} ble_adv_param_t;

typedef struct {
    UINT8 type;
    UINT16 interval;
    UINT16 window;
    UINT8 filter;
    UINT8 addr_type;
} ble_scan_param_t;

typedef struct {
    UINT16 scan_interval;
    UINT16 scan_window;
    UINT8 filter_policy;
    UINT8 peer_addr_type;
    UINT8 peer_addr[6];
    UINT8 own_addr_type;
    UINT16 conn_interval_min;
    UINT16 conn_interval_max;
    UINT16 conn_latency;
    UINT16 timeout;
    UINT16 min_ce_len;
    UINT16 max_ce_len;
} ble_conn_param_t;

typedef struct {
    UINT16 interval_min;
    UINT16 interval_max;
    UINT16 latency;
    UINT16 timeout;
    UINT16 min_ce_len;
    UINT16 max_ce_len;
} ble_conn_update_param_t;

typedef struct {
    UINT8 handle;
    UINT16 prop;
    UINT8 interval_min[3]; /* most significant byte first */
    UINT8 interval_max[3];
    UINT8 map;
    UINT8 own_addr_type;
    UINT8 peer_addr_type;
    UINT8 peer_addr[6];
    UINT8 filter;
    UINT8 tx_power;
    UINT8 phy;
    UINT8 secondary_skip;
    UINT8 secondary_phy;
    UINT8 sid;
    UINT8 scan_req_enable;
} ble_ext_adv_param_t;

typedef struct {
    UINT8 handle;
    UINT8 operation;
    UINT8 fragment;
    UINT8 len;
    UINT8 *data;
} ble_ext_adv_data_t;

typedef struct {
    UINT8 enable;
    UINT8 *handle;
    UINT8 num_of_set;
    UINT16 *duration;
    UINT8 *max_adv_event;
} ble_ext_adv_enable_t;

typedef struct {
    UINT8 own_addr_type;
    /* Slot 0 for LE 1M (scan_phy bit 0), slot 1 for LE Coded (bit 2). */
    UINT8 scan_type[2];
    UINT16 scan_interval[2];
    UINT16 scan_window[2];
    UINT8 filter_policy;
    UINT8 scan_phy;
} ble_ext_scan_param_t;

typedef struct {
    UINT8 enable;
    UINT8 filter_duplicates;
    UINT16 duration;
    UINT16 period;
} ble_ext_scan_enable_t;

typedef struct {
    UINT8 handle;
    UINT16 interval_min;
    UINT16 interval_max;
    UINT16 prop;
} ble_period_adv_param_t;

typedef struct {
    UINT8 handle;
    UINT8 operation;
    UINT8 len;
    UINT8 *data;
} ble_period_adv_data_t;

/* ---- operations (reached through the interface tables) ---- */
int ble_stack_set_adv_param(const ble_adv_param_t *param);
int ble_stack_set_adv_data_info(const UINT8 *data, UINT8 length);
int ble_stack_set_scan_rsp_data(const UINT8 *data, UINT8 length);
int ble_stack_set_adv_enable(UINT8 enable);
int ble_stack_set_ext_adv_param(const ble_ext_adv_param_t *param);
int ble_stack_set_ext_adv_data(const ble_ext_adv_data_t *param);
int ble_stack_set_ext_scan_rsp_data(const ble_ext_adv_data_t *param);
int ble_stack_set_ext_adv_enable(const ble_ext_adv_enable_t *param);
int ble_stack_set_ext_adv_random_addr(UINT8 handle, const UINT8 *addr);
int ble_stack_remove_ext_adv(UINT8 handle);
int ble_stack_clear_ext_adv(void);
int ble_stack_set_period_adv_param(const ble_period_adv_param_t *param);
int ble_stack_set_period_adv_data(const ble_period_adv_data_t *param);
int ble_stack_set_period_adv_enable(UINT8 enable, UINT8 handle);
UINT32 ble_stack_get_ext_adv_size(void);
UINT8 ble_stack_get_ext_adv_sets(void);
int ble_stack_set_scan_param(const ble_scan_param_t *param);
int ble_stack_start_scan(UINT8 filter_enable);
int ble_stack_stop_scan(void);
int ble_stack_set_ext_scan_param(const ble_ext_scan_param_t *param);
int ble_stack_set_ext_scan_enable(const ble_ext_scan_enable_t *param);
int ble_stack_create_connect(const ble_conn_param_t *param);
int ble_stack_connect_cancel(void);
int ble_stack_disconnect(ble_conn_t *p_conn, UINT8 reason);
int ble_stack_update_connect_param(ble_conn_t *p_conn, const ble_conn_update_param_t *param);
int ble_stack_set_resolved_addr_timeout(UINT16 timeout);
int ble_stack_set_local_addr(const UINT8 *addr, UINT8 type);
int ble_stack_get_local_addr(UINT8 *addr, UINT8 type);
int ble_stack_get_local_addr_type(UINT8 *type);
int ble_stack_get_local_buff_size(UINT32 *packets_size, UINT32 *packets_num);
int ble_stack_add_white_list(const UINT8 *addr, UINT8 addr_type);
int ble_stack_remove_white_list(const UINT8 *addr, UINT8 addr_type);
int ble_stack_clear_white_list(void);
UINT32 ble_stack_get_white_list_size(void);
int ble_stack_add_resolved_list(UINT8 peer_ida_type, const UINT8 *peer_ida, const UINT8 *peer_irk,
                                const UINT8 *local_irk);
int ble_stack_remove_resolved_list(UINT8 peer_ida_type, const UINT8 *peer_ida);
int ble_stack_clear_resolved_list(void);
int ble_stack_enable_resolved_list(UINT8 enable);
UINT32 ble_stack_get_resolved_list_size(void);
int ble_stack_set_data_length(ble_conn_t *p_conn, UINT16 tx_octs, UINT16 time);
int ble_stack_read_rssi(ble_conn_t *p_conn);
int ble_stack_start_encryption(ble_conn_t *p_conn);
ble_conn_t **ble_stack_get_dev_list(void);
/* By handle (connected records only) when `handle` is non-null, else by
 * address (identity or a resolvable address that a stored IRK resolves). */
ble_conn_t *ble_stack_find_conn(const UINT16 *handle, const UINT8 *addr);

/* ---- entry points of the host core ---- */
int ble_stack_open(void);
int ble_stack_close(void);
void ble_stack_msg_dispatch(module_message_t *msg);
/* One HCI event: 0 handled, 1 not an event of the LE stack. */
int ble_stack_hci_recv(const UINT8 *event, UINT16 length);
void ble_stack_load_storage(void);
void ble_stack_data_init(void);
ble_stack_data_t *ble_stack_get_data(void);
void ble_stack_generate_irk(UINT8 *le_irk);
void ble_stack_generate_rpa(UINT8 *le_random_addr, const UINT8 *le_irk);
/* A new resolvable private address into `le_random_addr` unless the one
 * there already resolves with the IRK; nothing is sent. 1 when made. */
int ble_stack_make_rpa(UINT8 *le_random_addr, const UINT8 *le_irk);
/* 1 when the resolvable private address `addr` resolves with `irk`. */
int ble_stack_rpa_resolves(const UINT8 *addr, const UINT8 *irk);
/* A new record for a peer (a free slot, or the first unconnected one). */
ble_conn_t *ble_stack_alloc_conn(void);
/* LE ACL credits came back from the controller. */
void ble_stack_num_of_complete(UINT8 credits);

OSI_EXTERN_C_END

#endif

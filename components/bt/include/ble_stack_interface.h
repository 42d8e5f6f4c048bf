/* The LE stack as the layers above see it: one interface record of four
 * operation tables (server, client, common, pairing) and an init entry, and
 * four callback tables that the application layer registers. Any callback
 * table or slot may be null: the report is then skipped. Callbacks run on
 * the Bluetooth Task and must not block it. */
#ifndef BLE_STACK_INTERFACE_H
#define BLE_STACK_INTERFACE_H

#include "ble_att.h"
#include "ble_smp.h"
#include "ble_stack.h"

/* Applications reach the LE stack through tables of function pointers, and the stack reaches them
   back through tables they hand in. A request goes down through an operation slot. What the
   controller or peer makes of it comes up later through a forwarder, which passes it to the
   matching callback slot. Work on a link is keyed by its ble_conn_t record in both directions. The
   init entry comes first, since it joins the two sides. */
OSI_EXTERN_C_BEGIN

typedef struct {
    int (*add_services)(ble_gatt_element_t *p_service, UINT16 num);
    int (*clear_services)(void);
    int (*set_adv_data)(const UINT8 *data, UINT8 length);
    int (*set_adv_param)(const ble_adv_param_t *param);
    int (*set_adv_enable)(UINT8 enable);
    /* Over ATT a notification is not acknowledged, while an indication is answered by a
       confirmation, and only one may be outstanding per link. */
    int (*send_notification)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*send_indication)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*set_scan_rsp_data)(const UINT8 *data, UINT8 length);
    /* The record's intervals are three bytes, most significant first, unlike the UINT16 fields of
       the legacy adv_min and adv_max: 160 is written {0x00, 0x00, 0xA0}. */
    int (*set_ext_adv_param)(const ble_ext_adv_param_t *param);
    /* The record's len is one byte, so data longer than 255 bytes cannot go in one call; operation
       tells the controller which piece of the whole a call carries. */
    int (*set_ext_adv_data)(const ble_ext_adv_data_t *param);
    int (*set_ext_adv_enable)(const ble_ext_adv_enable_t *param);
    int (*set_ext_scan_rsp_data)(const ble_ext_adv_data_t *param);
    int (*set_ext_adv_random_addr)(UINT8 handle, const UINT8 *addr);
    /* This getter and the next return the value itself, not a status code, so the result must not
       be tested as an error. */
    UINT32 (*get_ext_adv_size)(void);
    UINT8 (*get_ext_adv_sets_size)(void);
    int (*delete_ext_adv)(UINT8 handle);
    int (*clear_ext_adv_sets)(void);
    int (*set_period_adv_param)(const ble_period_adv_param_t *param);
    int (*set_period_adv_data)(const ble_period_adv_data_t *param);
    /* The order is enable, then handle, but period_adv_state_change_cb reports handle, then
       enable. Both are UINT8, so the compiler accepts swapped arguments. */
    int (*set_period_adv_enable)(UINT8 enable, UINT8 handle);
} ble_stack_server_interface_t;

/* Several neighbouring slots share one signature, and the write slots stand in a different order
   from their prototypes in ble_att.h. An initialiser that relies on position could therefore bind
   the wrong procedure without a compiler error. */
typedef struct {
    int (*set_scan_param)(const ble_scan_param_t *param);
    /* The arrays are indexed by PHY, not packed: scan_phy 0x04 (Coded only) uses slot 1 and leaves
       slot 0 unused, and 0x05 uses both. */
    int (*set_ext_scan_param)(const ble_ext_scan_param_t *param);
    int (*set_ext_scan_enable)(const ble_ext_scan_enable_t *param);
    int (*start_scan)(UINT8 filter_enable);
    int (*stop_scan)(void);
    int (*connect)(const ble_conn_param_t *param);
    /* No argument is needed, because a controller has at most one connection attempt pending. */
    int (*connect_cancel)(void);
    int (*disconnect)(ble_conn_t *p_conn, UINT8 reason);
    int (*discover_all_primary_service)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*discover_primary_service_by_uuid)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*find_include_service)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*discover_all_char)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*discover_char_by_uuid)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*discover_all_char_desc)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*read_char)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    /* Takes the discover record, unlike the other reads, because the request names a UUID and a
       handle range instead of one known handle. */
    int (*read_char_by_uuid)(ble_conn_t *p_conn, const ble_gatt_discover_t *param);
    int (*read_long_char)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*read_multiple_char)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*write_char_without_rsp)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*write_char_req)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*write_char_reliable)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    /* The signature takes 12 bytes of the PDU (4 of counter, 8 of MAC). With the default MTU of
       23, less 1 for the opcode and 2 for the handle, 8 bytes remain for the value. */
    int (*write_char_signed)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    int (*write_long_char_req)(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
    /* In ATT, flag 0 cancels the writes the peer has queued and 1 carries them out. */
    int (*write_execute_char_req)(ble_conn_t *p_conn, UINT8 flag);
} ble_stack_client_interface_t;

typedef struct {
    int (*set_local_addr)(const UINT8 *addr, UINT8 type);
    int (*get_local_addr)(UINT8 *addr, UINT8 type);
    /* The Core specification wants the supervision timeout above (1 + latency) x maximum interval
       x 2: with latency 4 and 50 ms, more than 500 ms. */
    int (*conn_param_update_req)(ble_conn_t *p_conn, const ble_conn_update_param_t *param);
    int (*set_resolved_addr_period)(UINT16 timeout);
    int (*get_local_buff_size)(UINT32 *packets_size, UINT32 *packets_num);
    int (*add_white_list)(const UINT8 *addr, UINT8 addr_type);
    int (*remove_white_list)(const UINT8 *addr, UINT8 addr_type);
    int (*clear_white_list)(void);
    UINT32 (*get_white_list_size)(void);
    /* A controller refuses changes to its resolving list while address resolution is enabled and
       advertising, scanning or connecting is under way, so those have to stop first. */
    int (*add_resolved_list)(UINT8 peer_ida_type, const UINT8 *peer_ida, const UINT8 *peer_irk,
                             const UINT8 *local_irk);
    UINT32 (*get_resolved_list_size)(void);
    int (*remove_resolved_list)(UINT8 peer_ida_type, const UINT8 *peer_ida);
    int (*clear_resolved_list)(void);
    int (*enable_resolved_list)(UINT8 enable);
    int (*set_data_length)(ble_conn_t *p_conn, UINT16 tx_octs, UINT16 time);
    ble_conn_t **(*get_dev_list)(void);
    /* The handle is passed by pointer because 0 is a valid connection handle; null is what selects
       the lookup by address. */
    ble_conn_t *(*get_conn)(const UINT16 *handle, const UINT8 *addr);
    /* The link ends up with the smaller of the two sides' values: 247 offered against a peer's 185
       gives 185. */
    int (*exchange_mtu)(ble_conn_t *p_conn, UINT16 mtu);
    int (*read_rssi)(ble_conn_t *p_conn);
} ble_stack_common_interface_t;

/* ble_smp_confirm_repairing has no slot here, so letting a weaker pairing replace a bond is not
   possible through this table. */
typedef struct {
    int (*start_pair)(ble_conn_t *p_conn);
    int (*remove_pair_dev)(ble_conn_t *p_conn);
    int (*clear_pair_list)(void);
    int (*smp_user_confirm)(ble_conn_t *p_conn, UINT8 mode, UINT32 passkey);
    /* The timeout is in tenths of a second, so 160 means 16 seconds. Key sizes and key
       distribution are not parameters; they live in the record ble_stack_smp_config returns. */
    int (*smp_configpara_set)(UINT8 io_cap, UINT8 auth_req, UINT32 pass_key, UINT32 pairing_timeout);
    int (*smp_configpara_get)(smp_config_t *config);
} ble_stack_smp_interface_t;

/* Most of these reports carry a status and no advertising handle, so a caller that configures
   several sets has to remember which request each one answers. */
typedef struct {
    void (*adv_state_change_cb)(UINT8 enable, UINT8 status);
    void (*set_adv_data_cb)(UINT8 status);
    void (*set_adv_param_cb)(UINT8 status);
    void (*set_scan_rsp_data_cb)(UINT8 status);
    void (*set_ext_adv_param_cb)(UINT8 status);
    void (*set_ext_adv_data_cb)(UINT8 status);
    void (*ext_adv_state_change_cb)(UINT8 handle, UINT8 enable, UINT8 status);
    void (*set_ext_scan_rsp_data_cb)(UINT8 status);
    void (*set_ext_random_addr_cb)(UINT8 status);
    void (*delete_ext_adv_sets_cb)(UINT8 status);
    void (*clear_ext_adv_sets_cb)(UINT8 status);
    void (*set_period_adv_param_cb)(UINT8 status);
    void (*set_period_adv_data_cb)(UINT8 status);
    void (*period_adv_state_change_cb)(UINT8 handle, UINT8 enable, UINT8 status);
} ble_stack_server_callbacks_t;

typedef struct {
    void (*set_scan_param_cb)(UINT8 status);
    void (*adv_report_cb)(const UINT8 *report, UINT16 length);
    void (*ext_adv_report_cb)(const UINT8 *report, UINT16 length);
    void (*period_adv_report_cb)(const UINT8 *report, UINT16 length);
    void (*stop_scan_cb)(UINT8 status);
    /* Only the record is passed, with no bytes or length, so the application reaches the response
       through p_conn. */
    void (*gatt_cb)(ble_conn_t *p_conn);
} ble_stack_client_callbacks_t;

typedef struct {
    /* One slot serves links coming up and going down; no argument says which, so the state has to
       be read from the record. */
    void (*connection_state_change_cb)(ble_conn_t *p_conn, UINT8 reason);
    /* Credits are not tied to a link. A sender can count down from the packets_num of
       get_local_buff_size and add these back. */
    void (*num_of_complete_cb)(UINT8 credits);
    void (*set_random_addr_cb)(UINT8 status);
    void (*conn_param_update_cb)(ble_conn_t *p_conn, const ble_conn_update_param_t *param);
    void (*add_white_list_cb)(UINT8 status);
    void (*remove_white_list_cb)(UINT8 status);
    void (*clear_white_list_cb)(UINT8 status);
    void (*add_resolved_list_cb)(UINT8 status);
    void (*remove_resolved_list_cb)(UINT8 status);
    void (*clear_resolved_list_cb)(UINT8 status);
    void (*enable_resolved_list_cb)(UINT8 status);
    void (*set_resolved_addr_period_cb)(UINT8 status);
    void (*data_length_change_cb)(ble_conn_t *p_conn);
    void (*phy_update_cb)(ble_conn_t *p_conn);
    /* The new value is in p_conn->gatt.mtu. A notification carries 3 bytes less: 244 at an MTU of
       247. */
    void (*mtu_change_cb)(ble_conn_t *p_conn);
    /* The value is signed dBm: the event byte 0xC4 means -60, and would read as 196 if kept
       unsigned. */
    void (*read_rssi_cb)(ble_conn_t *p_conn, int8_t rssi);
} ble_stack_common_callbacks_t;

typedef struct {
    void (*encrypt_change_cb)(ble_conn_t *p_conn, UINT8 err);
    /* In ble_smp_pair_state_t success is 255 and 0 is only the initial state, so testing this code
       for zero would misread every outcome. */
    void (*pair_complete_cb)(ble_conn_t *p_conn, UINT8 code);
    void (*user_confirm_cb)(ble_conn_t *p_conn, UINT8 mode, UINT32 value);
} ble_stack_smp_callbacks_t;

/* The record holds pointers, so copying it copies no table; the tables have to stay valid for as
   long as reports may arrive. */
typedef struct {
    const ble_stack_server_callbacks_t *srv_cb;
    const ble_stack_client_callbacks_t *cli_cb;
    const ble_stack_common_callbacks_t *comm_cb;
    const ble_stack_smp_callbacks_t *smp_cb;
} ble_stack_callbacks_t;

/* The four sub-table pointers are set by init, so call it before reaching through any of them. */
typedef struct {
    const ble_stack_server_interface_t *srv_interface;
    const ble_stack_client_interface_t *cli_interface;
    const ble_stack_common_interface_t *comm_interface;
    const ble_stack_smp_interface_t *smp_interface;
    int (*init)(const ble_stack_callbacks_t *cb);
    void (*cleanup)(void);
} ble_stack_interface_t;

const ble_stack_interface_t *ble_stack_get_interface(void);
/* Points the sub-tables at the stack's and keeps the callback tables;
 * hooks the LE layers into the host stack. 0. */
int ble_stack_init(const ble_stack_callbacks_t *cb);
/* The LE part of the stack enable (also called by tests that bring the LE
 * layers up without a controller): records, stored bonds, the key pair of
 * this enable, identity key and address, and the LE modules. */
void ble_stack_le_enable(void);

/* ---- forwarders: the LE layers report through these ---- */
void ble_stack_srv_set_adv_param_cb(const hci_data_t *event);
void ble_stack_srv_set_adv_data_cb(const hci_data_t *event);
void ble_stack_srv_set_scan_rsp_data_cb(const hci_data_t *event);
void ble_stack_srv_set_adv_enable_cb(const hci_data_t *event);
void ble_stack_srv_set_ext_adv_param_cb(const hci_data_t *event);
void ble_stack_srv_set_ext_adv_data_cb(const hci_data_t *event);
void ble_stack_srv_set_ext_scan_rsp_data_cb(const hci_data_t *event);
/* The controller's answer to this command holds only a status, so the handle and enable that
   ext_adv_state_change_cb also wants must come from state kept when the command was sent. */
void ble_stack_srv_set_ext_adv_enable_cb(const hci_data_t *event);
void ble_stack_srv_set_ext_adv_random_addr_cb(const hci_data_t *event);
void ble_stack_srv_del_ext_adv_cb(const hci_data_t *event);
void ble_stack_srv_clear_ext_adv_cb(const hci_data_t *event);
void ble_stack_srv_set_period_adv_param_cb(const hci_data_t *event);
void ble_stack_srv_set_period_adv_data_cb(const hci_data_t *event);
void ble_stack_srv_period_adv_data_cb(const hci_data_t *event);
void ble_stack_cli_set_scan_param_cb(const hci_data_t *event);
void ble_stack_cli_stop_scan_cb(const hci_data_t *event);
void ble_stack_cli_scan_cb(const UINT8 *report, UINT16 length);
void ble_stack_cli_gatt_rsp_cb(ble_conn_t *p_conn);
void ble_stack_comm_set_rpa_period_cb(const hci_data_t *event);
void ble_stack_comm_set_random_addr_cb(const hci_data_t *event);
void ble_stack_comm_add_white_list_cb(const hci_data_t *event);
void ble_stack_comm_remove_white_list_cb(const hci_data_t *event);
void ble_stack_comm_clear_white_list_cb(const hci_data_t *event);
void ble_stack_comm_add_resolved_list_cb(const hci_data_t *event);
void ble_stack_comm_remove_resolved_list_cb(const hci_data_t *event);
void ble_stack_comm_clear_resolved_list_cb(const hci_data_t *event);
void ble_stack_comm_enable_resolved_list_cb(const hci_data_t *event);
void ble_stack_comm_connection_complete_cb(ble_conn_t *p_conn, UINT8 reason);
void ble_stack_comm_num_of_complete_cb(UINT8 credits);
void ble_stack_comm_conn_param_update_cb(ble_conn_t *p_conn, const ble_conn_update_param_t *param);
void ble_stack_comm_data_length_change_cb(ble_conn_t *p_conn);
void ble_stack_comm_phy_update_cb(ble_conn_t *p_conn);
void ble_stack_comm_mtu_change_cb(ble_conn_t *p_conn);
void ble_stack_read_rssi_cb(ble_conn_t *p_conn, int8_t rssi);
void ble_stack_smp_encrypt_change_cb(ble_conn_t *p_conn, UINT8 err);
void ble_stack_smp_pair_complete_cb(ble_conn_t *p_conn, UINT8 code);
void ble_stack_smp_user_confirm_cb(ble_conn_t *p_conn, UINT8 mode, UINT32 value);

OSI_EXTERN_C_END

#endif

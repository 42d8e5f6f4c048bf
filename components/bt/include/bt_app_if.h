/* The flat application interface: the Bluetooth application task and the open
 * Bluetooth API call the host stack through these plain functions, each of
 * which forwards one call to one slot of one operation table. The tables are
 * fetched once by bt_core_init; before it (or when a table is missing) every
 * function answers BT_FAIL (1) and does nothing. The hands-free forwarders
 * (bt_hfp_*) are declared in bt_hfp_if.h. */
#ifndef BT_APP_IF_H
#define BT_APP_IF_H

#include "ble_stack_interface.h"
#include "bt_a2dp.h"
#include "bt_avrcp.h"
#include "bt_obex.h"
#include "bt_sdp.h"
#include "bt_spp.h"
#include "bt_stack.h"

OSI_EXTERN_C_BEGIN

/* What the application hands to the host stack: the stack's own callbacks
 * (state changes, HCI events) and the device manager's (links, inquiry,
 * pairing, command errors). */
typedef struct {
    bt_stack_callbacks_t stack;
    bt_mgr_callbacks_t mgr;
} bt_stack_common_callbacks_t;

/* Fetches every table, hands the callbacks to the stack and runs the
 * classic table's init (which creates the "Bluetooth Task"). The stored
 * data is the device database's record, which the stack reaches itself.
 * The init's status. */
int bt_core_init(const bt_stack_common_callbacks_t *bt_callbacks, const bt_stack_config_t *bt_config,
                 bt_stack_storage_t *p_storage);
/* The configuration bt_core_init was given (NULL before it). */
const bt_stack_config_t *bt_core_config(void);

/* ---- classic ---- */
int bt_set_role(UINT8 is_phone);
int bt_start(void);
int bt_stop(void);
int bt_visibility_get(UINT8 *visible);
int bt_visibility_set(UINT8 visible);
int bt_local_name_change(const char *name);
int bt_public_addr_get(UINT8 *addr);
/* A general inquiry (limited with is_liac) of 30 x 1.28 s for at most
 * max_result answers. */
int bt_device_search_start(UINT8 max_result, UINT8 is_liac);
int bt_device_search_cancel(void);
int bt_device_acl_connect(const bt_stack_inquiry_info_t *p_inquiry_info);
int bt_paired_device_remove(const UINT8 *addr);
int bt_device_pair(const UINT8 *addr);
int bt_ssp_display_result_confirm(UINT8 result, const UINT8 *addr);

/* ---- A2DP and AVRCP (bt_app_if_av.cpp) ---- */
int bt_a2dp_cb_register(const bt_a2dp_cb_t *callbacks);
int bt_a2dp_connect_req(bt_conn_t *p_conn);    /* 0 */
int bt_a2dp_disconnect_req(bt_conn_t *p_conn); /* 0 */
int bt_avrcp_cb_register(const bt_avrcp_cb_t *callbacks);
int bt_avrcp_connect_req(bt_conn_t *p_conn, UINT32 timeout_ms, bt_avrcp_connect_timeout_cb_t timeout_cb);
int bt_avrcp_disconnect_req(bt_conn_t *p_conn);
int bt_avrcp_send_notification_resp(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data);
int bt_avrcp_send_notification_req(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data);
int bt_avrcp_send_passthrough(bt_conn_t *p_conn, bt_passthrough_data_t *passthrough_data);

/* ---- serial port and service search ---- */
int bt_spp_cb_register(const bt_spp_cb_t *callbacks);
int bt_spp_connect_req(const UINT8 *addr);
int bt_spp_data_send(bt_conn_t *p_conn, const UINT8 *data, UINT16 length, UINT16 port);
int bt_spp_disconnect_req(bt_conn_t *p_conn);
int bt_sdp_init(const bt_sdp_cb_t *cb);
int bt_sdp_get_srv_list(void *p_conn);

/* The file-transfer and object-push tables (NULL before bt_core_init). */
const bt_ftp_if_t *bt_core_ftp_interface(void);
const bt_opp_if_t *bt_core_opp_interface(void);

/* ---- LE ---- */
int ble_get_addr(UINT8 *addr, UINT8 type);
int ble_white_list_clear(void);
int ble_exchange_mtu(ble_conn_t *p_conn, UINT16 mtu);
int ble_add_srv(ble_gatt_element_t *p_element, UINT16 size);
int ble_clear_srv(void);
int ble_adv_data_set(const UINT8 *data, UINT8 len);
int ble_set_adv_param(const ble_adv_param_t *param);
int ble_adv_enable(void);
int ble_adv_disable(void);
int ble_srv_send_notification(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_srv_send_indication(ble_conn_t *p_conn, const ble_gatt_rw_t *param);
int ble_scan_rsp_data_set(const UINT8 *data, UINT8 length);
int ble_set_scan_param(const ble_scan_param_t *param);
int ble_start_scan(UINT8 filter_enable);
int ble_stop_scan(void);
int ble_connect_req(const ble_conn_param_t *param);
int ble_connect_cancel(void);
int ble_disconnect_req(ble_conn_t *p_conn, UINT8 reason);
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
int ble_cli_write_execute_char_value(ble_conn_t *p_conn, UINT8 flag);
int ble_smp_start_pair(ble_conn_t *p_conn);
int ble_app_smp_user_confirm(ble_conn_t *p_conn, UINT8 mode, UINT32 passkey);
int ble_app_smp_configpara_set(UINT8 io_cap, UINT8 auth_Req, UINT32 pass_key, UINT32 pairing_timeout);
int ble_app_smp_configpara_get(smp_config_t *config);
/* The LE tables themselves, for the slots without a flat function (NULL
 * before bt_core_init). */
const ble_stack_interface_t *bt_core_ble_interface(void);

/* A 30-byte beacon advertising payload (flags, manufacturer data of
 * company 0x0006, beacon type 0x02 0x15, the 16-byte UUID, then the two
 * bytes of major and of minor as they lie in memory (callers pass them
 * big-endian), measured power -59 dBm) set as the advertising data. 0. */
int ble_beacon_data_set(const UINT8 *uuid, UINT16 major, UINT16 minor);
/* The payload ble_beacon_data_set sends (out: 30 bytes). */
void ble_beacon_data_build(const UINT8 *uuid, UINT16 major, UINT16 minor, UINT8 *out);
#define BLE_BEACON_DATA_SIZE 30

OSI_EXTERN_C_END

#endif

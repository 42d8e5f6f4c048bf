/* The flat application interface: the operation tables fetched once, and one
 * forwarder per operation. */
#include "bt_app_if.h"

#include <string.h>

namespace {

// The caller's configuration is kept by address, not copied, so it must stay in place. Non-null
// also serves as the sign that bt_core_init has run.
const bt_stack_config_t *gConfig;
// These table pointers stay null until bt_core_init fills them. Until then, forwarders that go
// through call() answer BT_FAIL instead of crashing.
const bt_stack_interface_t *gBt;
const ble_stack_interface_t *gBle;
// The four LE sub-tables are taken out of gBle once. That works because the LE record has them
// filled in from the start, before its own init.
const ble_stack_server_interface_t *gBleSrv;
const ble_stack_client_interface_t *gBleCli;
const ble_stack_common_interface_t *gBleComm;
const ble_stack_smp_interface_t *gBleSmp;
const bt_spp_if_t *gSpp;
const bt_ftp_if_t *gFtp;
const bt_opp_if_t *gOpp;

// The general and the limited inquiry access code, as the Bluetooth standard assigns them.
constexpr UINT32 kGiac = 0x9E8B33;
constexpr UINT32 kLiac = 0x9E8B00;
// 30 x 1.28 s makes a search of 38.4 s unless it is cancelled.
constexpr UINT8 kInquiryLength = 30; /* x 1.28 s */

/* The slot's result, or BT_FAIL when the table or the slot is missing. */
template <typename Table, typename Slot, typename... Args> int call(const Table *t, Slot Table::*slot, Args... args)
{
    // A null table means bt_core_init hasn't run or the profile is absent; a null slot means the
    // table lacks this operation. The caller sees BT_FAIL in both cases and can't tell them apart
    // from a failure of the operation itself.
    if (t == nullptr || t->*slot == nullptr)
        return BT_FAIL;
    // The brackets are required, since a function call binds tighter than ->*. Arguments were
    // taken by value, so pointers are passed on but what they point to is not copied.
    return (t->*slot)(args...);
}

} // namespace

extern "C" {

// Must run before the forwarders that use the cached tables. The tables are gathered first, so
// when the host stack's table or its init is missing and BT_FAIL comes back, the configuration and
// the other tables are already set.
int bt_core_init(const bt_stack_common_callbacks_t *bt_callbacks, const bt_stack_config_t *bt_config,
                 bt_stack_storage_t *)
{
    gConfig = bt_config;
    gBt = bt_stack_get_interface();
    gBle = ble_stack_get_interface();
    // If there is no LE record, the sub-table pointers keep their null start values and the LE
    // forwarders fail cleanly through call().
    if (gBle != nullptr) {
        gBleSrv = gBle->srv_interface;
        gBleCli = gBle->cli_interface;
        gBleComm = gBle->comm_interface;
        gBleSmp = gBle->smp_interface;
    }
    gSpp = btspp_get_interface();
    gFtp = btftp_get_interface();
    gOpp = btopp_get_interface();
    if (gBt == nullptr || gBt->init == nullptr)
        return BT_FAIL;
    // The manager gets its callbacks before the stack's init, so anything reported during init
    // finds them registered. With a null argument the manager is left as it was.
    if (bt_callbacks != nullptr)
        bt_mgr_set_callbacks(&bt_callbacks->mgr);
    // The null test is needed because taking the address of a member through a null record would
    // give a small non-null pointer, which init could not recognise as missing.
    return gBt->init(bt_config, bt_callbacks != nullptr ? &bt_callbacks->stack : nullptr);
}

// The A2DP, AVRCP and hands-free forwarders test this for null to learn whether bt_core_init has
// run, so a null configuration given to it keeps them all at BT_FAIL.
const bt_stack_config_t *bt_core_config(void) { return gConfig; }

/* bt_set_role and the A2DP and AVRCP forwarders: bt_app_if_av.cpp. */

int bt_start(void) { return call(gBt, &bt_stack_interface_t::enable); }

int bt_stop(void) { return call(gBt, &bt_stack_interface_t::disable); }

// Doesn't use call(), because this slot returns the visibility itself and not a result code: a
// BT_FAIL from call() would look like a visibility value. The output is written only on success
// and may be null.
int bt_visibility_get(UINT8 *visible)
{
    if (gBt == nullptr || gBt->get_visable == nullptr)
        return BT_FAIL;
    const UINT8 v = gBt->get_visable();
    if (visible != nullptr)
        *visible = v;
    return BT_SUCCESS;
}

int bt_visibility_set(UINT8 visible) { return call(gBt, &bt_stack_interface_t::set_visible, visible); }

int bt_local_name_change(const char *name)
{
    // The length leaves out the closing zero, so "abc" gives 3, and a null name gives length 0.
    // The cast is there because the same property type also serves reads, where the value is
    // written to.
    bt_property_t p = {BT_PRO_BDNAME, const_cast<char *>(name), name != nullptr ? int(strlen(name)) : 0};
    return call(gBt, &bt_stack_interface_t::set_property, static_cast<const bt_property_t *>(&p));
}

int bt_public_addr_get(UINT8 *addr)
{
    // The property is only a local wrapper: its value points at the caller's buffer, where the
    // address is to land, so addr needs room for 6 bytes.
    bt_property_t p = {BT_PRO_BDADDR, addr, 6};
    return call(gBt, &bt_stack_interface_t::get_property, &p);
}

// Any non-zero is_liac searches with the limited code, zero with the general one. The duration is
// fixed, and max_result is passed on unchecked.
int bt_device_search_start(UINT8 max_result, UINT8 is_liac)
{
    return call(gBt, &bt_stack_interface_t::inquiry, is_liac != 0 ? kLiac : kGiac, kInquiryLength, max_result);
}

int bt_device_search_cancel(void) { return call(gBt, &bt_stack_interface_t::inquiry_cancel); }

int bt_device_acl_connect(const bt_stack_inquiry_info_t *p_inquiry_info)
{
    return call(gBt, &bt_stack_interface_t::create_connection, p_inquiry_info, UINT8(1));
}

int bt_paired_device_remove(const UINT8 *addr) { return call(gBt, &bt_stack_interface_t::delete_bonding, addr); }

int bt_device_pair(const UINT8 *addr) { return call(gBt, &bt_stack_interface_t::bonding, addr); }

int bt_ssp_display_result_confirm(UINT8 result, const UINT8 *addr)
{
    return call(gBt, &bt_stack_interface_t::display_result, result, addr);
}

// Registering is the profile's init itself, so a second call runs init again.
int bt_spp_cb_register(const bt_spp_cb_t *callbacks) { return call(gSpp, &bt_spp_if_t::init, callbacks); }

int bt_spp_connect_req(const UINT8 *addr) { return call(gSpp, &bt_spp_if_t::connect, addr); }

int bt_spp_data_send(bt_conn_t *p_conn, const UINT8 *data, UINT16 length, UINT16 port)
{
    return call(gSpp, &bt_spp_if_t::send, p_conn, data, length, port);
}

int bt_spp_disconnect_req(bt_conn_t *p_conn) { return call(gSpp, &bt_spp_if_t::disconnect, p_conn); }

/* The SDP table is fetched at each call. */
int bt_sdp_init(const bt_sdp_cb_t *cb) { return call(btsdp_get_interface(), &bt_sdp_if_t::init, cb); }

// Because no cached pointer is involved, the SDP calls don't depend on bt_core_init the way the
// SPP ones do.
int bt_sdp_get_srv_list(void *p_conn) { return call(btsdp_get_interface(), &bt_sdp_if_t::get_srv_list, p_conn); }

// Null until bt_core_init has run. A caller using this table directly goes without the checks in
// call(), so it must test both the table and the slot.
const bt_ftp_if_t *bt_core_ftp_interface(void) { return gFtp; }

const bt_opp_if_t *bt_core_opp_interface(void) { return gOpp; }

const ble_stack_interface_t *bt_core_ble_interface(void) { return gBle; }

int ble_get_addr(UINT8 *addr, UINT8 type)
{
    return call(gBleComm, &ble_stack_common_interface_t::get_local_addr, addr, type);
}

// The return value covers only the request. The controller's status arrives separately, through
// clear_white_list_cb.
int ble_white_list_clear(void) { return call(gBleComm, &ble_stack_common_interface_t::clear_white_list); }

int ble_exchange_mtu(ble_conn_t *p_conn, UINT16 mtu)
{
    return call(gBleComm, &ble_stack_common_interface_t::exchange_mtu, p_conn, mtu);
}

int ble_add_srv(ble_gatt_element_t *p_element, UINT16 size)
{
    return call(gBleSrv, &ble_stack_server_interface_t::add_services, p_element, size);
}

int ble_clear_srv(void) { return call(gBleSrv, &ble_stack_server_interface_t::clear_services); }

// Legacy advertising data holds at most 31 bytes. The length isn't checked here.
int ble_adv_data_set(const UINT8 *data, UINT8 len)
{
    return call(gBleSrv, &ble_stack_server_interface_t::set_adv_data, data, len);
}

int ble_set_adv_param(const ble_adv_param_t *param)
{
    return call(gBleSrv, &ble_stack_server_interface_t::set_adv_param, param);
}

// Starting and stopping share one slot, told apart by 1 and 0. The outcome is reported through
// adv_state_change_cb.
int ble_adv_enable(void) { return call(gBleSrv, &ble_stack_server_interface_t::set_adv_enable, UINT8(1)); }

int ble_adv_disable(void) { return call(gBleSrv, &ble_stack_server_interface_t::set_adv_enable, UINT8(0)); }

int ble_srv_send_notification(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleSrv, &ble_stack_server_interface_t::send_notification, p_conn, param);
}

int ble_srv_send_indication(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleSrv, &ble_stack_server_interface_t::send_indication, p_conn, param);
}

int ble_scan_rsp_data_set(const UINT8 *data, UINT8 length)
{
    return call(gBleSrv, &ble_stack_server_interface_t::set_scan_rsp_data, data, length);
}

int ble_set_scan_param(const ble_scan_param_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::set_scan_param, param);
}

int ble_start_scan(UINT8 filter_enable)
{
    return call(gBleCli, &ble_stack_client_interface_t::start_scan, filter_enable);
}

int ble_stop_scan(void) { return call(gBleCli, &ble_stack_client_interface_t::stop_scan); }

int ble_connect_req(const ble_conn_param_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::connect, param);
}

int ble_connect_cancel(void) { return call(gBleCli, &ble_stack_client_interface_t::connect_cancel); }

int ble_disconnect_req(ble_conn_t *p_conn, UINT8 reason)
{
    return call(gBleCli, &ble_stack_client_interface_t::disconnect, p_conn, reason);
}

// GATT client reports reach the application through the single gatt_cb slot, which is handed
// nothing but the connection.
int ble_cli_discover_all_primary_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::discover_all_primary_service, p_conn, param);
}

int ble_cli_discover_primary_service_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::discover_primary_service_by_uuid, p_conn, param);
}

int ble_cli_find_include_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::find_include_service, p_conn, param);
}

int ble_cli_discover_all_characteristic(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::discover_all_char, p_conn, param);
}

int ble_cli_discover_all_characteristic_descriptor(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::discover_all_char_desc, p_conn, param);
}

int ble_cli_read_char_value_by_handle(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::read_char, p_conn, param);
}

// Takes the discovery parameters and not the read/write ones, because ATT reads by UUID over a
// range of handles instead of from one known handle.
int ble_cli_read_char_value_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::read_char_by_uuid, p_conn, param);
}

int ble_cli_read_long_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::read_long_char, p_conn, param);
}

int ble_cli_write_char_value_without_rsp(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::write_char_without_rsp, p_conn, param);
}

int ble_cli_write_char_value(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::write_char_req, p_conn, param);
}

int ble_cli_write_long_char_value(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return call(gBleCli, &ble_stack_client_interface_t::write_long_char_req, p_conn, param);
}

// Ends a queued write. In ATT a flag of 1 carries out the prepared writes and 0 discards them; the
// value is passed on as given.
int ble_cli_write_execute_char_value(ble_conn_t *p_conn, UINT8 flag)
{
    return call(gBleCli, &ble_stack_client_interface_t::write_execute_char_req, p_conn, flag);
}

int ble_smp_start_pair(ble_conn_t *p_conn) { return call(gBleSmp, &ble_stack_smp_interface_t::start_pair, p_conn); }

// Carries the user's answer back to SMP after user_confirm_cb has asked for it.
int ble_app_smp_user_confirm(ble_conn_t *p_conn, UINT8 mode, UINT32 passkey)
{
    return call(gBleSmp, &ble_stack_smp_interface_t::smp_user_confirm, p_conn, mode, passkey);
}

int ble_app_smp_configpara_set(UINT8 io_cap, UINT8 auth_Req, UINT32 pass_key, UINT32 pairing_timeout)
{
    return call(gBleSmp, &ble_stack_smp_interface_t::smp_configpara_set, io_cap, auth_Req, pass_key, pairing_timeout);
}

int ble_app_smp_configpara_get(smp_config_t *config)
{
    return call(gBleSmp, &ble_stack_smp_interface_t::smp_configpara_get, config);
}

// Writes exactly 30 bytes, so out must have that room: the head at 0 to 8, the UUID at 9 to 24,
// major at 25, minor at 27 and one last byte at 29. out may not be null.
void ble_beacon_data_build(const UINT8 *uuid, UINT16 major, UINT16 minor, UINT8 *out)
{
    static const UINT8 kHead[9] = {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x06, 0x00, 0x02, 0x15};
    memcpy(out, kHead, sizeof(kHead));
    // Without a UUID the field is zeroed, since the caller's buffer may be uninitialised and its
    // old contents would otherwise be broadcast.
    if (uuid != nullptr)
        memcpy(out + 9, uuid, 16);
    else
        memset(out + 9, 0, 16);
    // Copied bytewise because offsets 25 and 27 are odd, where a direct 16-bit store could be
    // misaligned.
    memcpy(out + 25, &major, 2);
    memcpy(out + 27, &minor, 2);
    out[29] = 0xC5;
}

// Sets the advertising data only; advertising itself is started with ble_adv_enable.
int ble_beacon_data_set(const UINT8 *uuid, UINT16 major, UINT16 minor)
{
    // The size must be at least 30, as the builder writes up to index 29.
    UINT8 data[BLE_BEACON_DATA_SIZE];
    ble_beacon_data_build(uuid, major, minor, data);
    ble_adv_data_set(data, BLE_BEACON_DATA_SIZE);
    return 0;
}

} // extern "C"

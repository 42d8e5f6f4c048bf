/* The LE family's addresses, links, MTU exchange, advertising and scanning:
 * each call checks the API state and its arguments, converts them into the
 * flat interface's records and returns at once. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'B', 'L', 'E')

#include "zv_ble.h"

#include <string.h>

#include "osi_api.h"
#include "zv_ble_gatt_client.h"
#include "zv_ble_gatt_server.h"
#include "zv_open_internal.h"

// Wraps the flat ble_ interface in guarded calls: most test that the API is initialised and
// Bluetooth started, check their arguments, fill a ble_ record and translate the result. Calls on
// a link also require its id to match the current one. Accepted advertising and scan parameters
// are kept in zv_bt_ble_info, and later connect requests reuse the scan parameters. The scan state
// follows the starts and stops that the layer below accepted.
uint8_t zv_ble_scan_state = ZV_BLE_SCAN_NONE_STATE;
// The handle that the flat interface wants for the current link, while callers name the link by
// conn_id. zorv_ble_link_check() must pass before it is used, since it is null without a link.
ble_conn_t *zv_gatt_conn = nullptr;

namespace {

// Lies outside the 12-bit range of Bluetooth connection handles, so it can never be the id of a
// real link.
constexpr uint16_t kNoConnection = 0xFFFF;

/* Results 0 and 2 of the flat interface succeed; others are mapped. */
int32_t zeroOrTwo(int r) { return (r == 0 || r == 2) ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r); }
// The strict variant, used for connecting: result 2, a success for zeroOrTwo(), is mapped to an
// error here.
int32_t onlyZero(int r) { return r == 0 ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r); }

// In units of 0.625 ms, this is 20 ms to 10.24 s.
bool intervalOk(uint32_t v) { return v >= 32 && v <= 16384; }
bool scanTimeOk(uint32_t v) { return v >= 4 && v <= 16384; }

// Builds the whole connect request from the stored scan parameters and fixed link timing. A return
// of success means only that the request was taken; the link itself is reported later by an event.
int32_t connectTo(const zv_bt_addr_s &addr, uint8_t peerType)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (zv_bt_ble_info.conn_id != kNoConnection)
        return ZV_BT_ALREADY_CONNECTED_ERR;
    const zv_blescan_scan_s &s = zv_bt_ble_info.scan_param;
    ble_conn_param_t p = {};
    // Zero means that no scan parameters were set; the defaults are then 160 ms and, for the
    // window, 50 ms. Values stored by zv_blescan_set_param() are at most 16384, so the casts lose
    // nothing.
    p.scan_interval = s.interval != 0 ? uint16_t(s.interval) : 256;
    p.scan_window = s.window != 0 ? uint16_t(s.window) : 80;
    p.filter_policy = s.filter;
    p.peer_addr_type = peerType;
    memcpy(p.peer_addr, addr.addr, 6);
    p.own_addr_type = s.own_addr_type;
    // Connection intervals count 1.25 ms, so 60 to 80 is 75 to 100 ms. The timeout counts 10 ms,
    // so 500 is 5 s, far above the two maximum intervals that the standard demands with latency 0.
    p.conn_interval_min = 60;
    p.conn_interval_max = 80;
    p.conn_latency = 0;
    p.timeout = 500;
    return onlyZero(ble_connect_req(&p));
}

// The first failed test decides the code, so the order is visible to callers: a public address not
// in use is reported even when the intervals are wrong too.
int32_t checkAdvParam(const zv_bleadv_param_s &p)
{
    if (p.own_addr_type == 0 && zv_bt_ble_info.public_addr_used == ZV_BLE_PUBLIC_ADDR_NO_USE)
        return ZV_BLE_PUBLIC_ADDR_NOT_USED_ERR;
    // Equal limits are allowed and give a fixed interval. Both are checked against the range,
    // which also makes the later casts to 16 bits lossless.
    if (!intervalOk(p.min_adv) || !intervalOk(p.max_adv) || p.max_adv < p.min_adv)
        return ZV_BT_PRAMA_DATA_ERR;
    if (p.adv_type > ZV_BLEADV_LDCDA)
        return ZV_BT_PRAMA_TYPE_ERR;
    /* Scannable and non-connectable advertising no faster than 100 ms. */
    if ((p.adv_type == ZV_BLEADV_SCAN_IND || p.adv_type == ZV_BLEADV_NONCONN_IND) && p.min_adv <= 159)
        return ZV_BT_PRAMA_DATA_ERR;
    // The low three bits of the map stand for the three advertising channels, and at least one
    // must be set: 0x07 uses all of them, while 0x08 is refused.
    if (p.own_addr_type > 3 || (p.channel_map & 0x07) == 0 || p.filter > 3)
        return ZV_BT_PRAMA_TYPE_ERR;
    return ZV_BT_SUCCESS;
}

} // namespace

extern "C" {

int32_t zorv_ble_usual_check(void)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (!app_bt_state_get())
        return ZV_BT_NOT_START_ERR;
    return ZV_BT_SUCCESS;
}

// Both tests are needed: without a link the stored id is 0xFFFF, so a caller passing 0xFFFF would
// match it, and only the null handle stops the call.
int32_t zorv_ble_link_check(uint16_t conn_id)
{
    if (conn_id != zv_bt_ble_info.conn_id || zv_gatt_conn == nullptr) {
        ZV_LOG("acl_handle is wrong");
        return ZV_BT_NOT_CONN_ID_ERR;
    }
    return ZV_BT_SUCCESS;
}

// Reads the byte as two's complement and drops the sign: 0xC4 is -60, and 128 - 0x44 gives 60. A
// byte without the top bit is returned as it is.
uint8_t zorv_ble_rssi_magnitude(uint8_t rssi) { return (rssi & 0x80) ? uint8_t(128 - (rssi & 0x7F)) : rssi; }

// Needs the API initialised but not Bluetooth started, so the address can be read earlier than a
// link or advertising call would work.
int32_t zv_ble_get_public_addr(zv_bt_addr_s *addr)
{
    if (addr == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    return zeroOrTwo(bt_public_addr_get(addr->addr));
}

// Makes no check of its own; the core's result goes to the caller unchanged.
int32_t zv_ble_set_public_addr(zv_bt_addr_s addr) { return zv_bt_ble_set_addr(addr); }

int32_t zv_ble_get_random_addr(zv_bt_addr_s *addr)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (addr == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    return zeroOrTwo(ble_get_addr(addr->addr, 1));
}

// The last argument is the peer's address type, 0 for public and 1 for random. The wrong one names
// a different device even with the same six bytes.
int32_t zv_ble_conncet_public_addr(zv_bt_addr_s addr) { return connectTo(addr, 0); }
int32_t zv_ble_conncet_random_addr(zv_bt_addr_s addr) { return connectTo(addr, 1); }

// The address is ignored, because the layer below cancels the pending request without asking for
// one.
int32_t zv_ble_cancel_connect(zv_bt_addr_s)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    return zeroOrTwo(ble_connect_cancel());
}

int32_t zv_ble_disconnect(uint16_t conn_id)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (int32_t r = zorv_ble_link_check(conn_id))
        return r;
    // 0x13 is the standard reason "remote user terminated connection", which the peer receives as
    // an ordinary hang-up.
    return zeroOrTwo(ble_disconnect_req(zv_gatt_conn, 0x13));
}

// Compares the address with the one link of the active role. An address that does not match is
// reported as disconnected with a success code, not as an error.
int32_t zv_ble_get_connection_state(zv_bt_addr_s addr, zv_bt_ble_connection_state_e *state)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (state == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    // The server role wins: the client's link is looked at only when the server bit is clear.
    const zv_bt_ble_connection_info_s info = zv_bt_ble_check_role(ZV_BT_ROLE_GATT_SERVER)
                                                 ? zv_ble_gatt_server_get_conn_info()
                                                 : zv_ble_gatt_client_get_conn_info();
    *state = memcmp(info.addr, addr.addr, 6) == 0 ? zv_bt_ble_connection_state_e(info.conn_state)
                                                   : ZV_BT_BLE_CONN_DISCONNECTED;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_exchange_mtu(uint16_t conn_id, uint16_t mtu)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (int32_t r = zorv_ble_link_check(conn_id))
        return r;
    // 23 is the smallest MTU that ATT allows on LE. 247 plus the 4-byte L2CAP header fills one
    // 251-byte data packet.
    if (mtu < 23 || mtu > 247)
        return ZV_BT_PRAMA_DATA_ERR;
    // Stored before the request goes out, because the outcome arrives on another thread and may
    // come before this call returns.
    zv_bt_ble_info.mtu_req = mtu;
    const int r = ble_exchange_mtu(zv_gatt_conn, mtu);
    if (r != 0)
        zv_bt_ble_info.mtu_req = 0xFFFF;
    return zeroOrTwo(r);
}

int32_t zv_bleadv_set_param(zv_bleadv_param_s param)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (int32_t r = checkAdvParam(param))
        return r;
    ble_adv_param_t p = {};
    p.adv_min = uint16_t(param.min_adv);
    p.adv_max = uint16_t(param.max_adv);
    p.adv_type = param.adv_type;
    p.own_type = param.own_addr_type;
    p.map = param.channel_map;
    p.filter = param.filter;
    const int r = ble_set_adv_param(&p);
    if (r != 0 && r != 2)
        return zv_bt_sys_abs_err_to_zv_error(r);
    // Reached only when the layer below took the values, so the stored copy never holds refused
    // parameters.
    zv_bt_ble_info.adv_param = param;
    return ZV_BT_SUCCESS;
}

int32_t zv_bleadv_set_data(zv_bleadv_set_data_s data)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    // 31 bytes is both the legacy payload limit and the size of the array, so a greater length
    // would make the layer below read past it. A length of 0 passes.
    if (data.date_len >= 32)
        return ZV_BT_PRAMA_LENGTH_ERR;
    return zeroOrTwo(ble_adv_data_set(data.data, data.date_len));
}

int32_t zv_bleadv_set_scan_rsp_data(zv_bleadv_set_data_s data)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (data.date_len >= 32)
        return ZV_BT_PRAMA_LENGTH_ERR;
    return zeroOrTwo(ble_scan_rsp_data_set(data.data, data.date_len));
}

int32_t zv_ble_set_ibeacon_data(const uint8_t *uuid_l, uint16_t major, uint16_t minor)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (uuid_l == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    /* The payload carries the two values most significant byte first. */
    const uint8_t ma[2] = {uint8_t(major >> 8), uint8_t(major)};
    const uint8_t mi[2] = {uint8_t(minor >> 8), uint8_t(minor)};
    uint16_t majorOnAir, minorOnAir;
    memcpy(&majorOnAir, ma, 2);
    memcpy(&minorOnAir, mi, 2);
    return zeroOrTwo(ble_beacon_data_set(uuid_l, majorOnAir, minorOnAir));
}

// Touches only the stored configuration and does not test the Bluetooth state, so it can be called
// before Bluetooth is started. What is on air is set by zv_ble_set_ibeacon_data().
int32_t zv_ble_write_ibeacon_cfg(zv_ble_ibeacon_cfg_s cfg)
{
    return zorv_ble_write_ibeacon_cfg(&cfg) ? ZV_BT_SUCCESS : ZV_BLE_WRITE_NAME_FILE_ERR;
}

int32_t zv_ble_read_ibeacon_cfg(zv_ble_ibeacon_cfg_s *cfg)
{
    if (cfg == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    // Read into a local first, so the caller's record stays untouched when the read fails.
    zv_ble_ibeacon_cfg_s local = {};
    if (!zorv_ble_read_ibeacon_cfg(&local))
        return ZV_BLE_WRITE_NAME_FILE_ERR;
    *cfg = local;
    return ZV_BT_SUCCESS;
}

int32_t zv_bleadv_start(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    // Only 0 is a success here, and each other result becomes the same general failure, so the
    // caller does not learn the cause. Stopping, in contrast, accepts 2 and maps the rest.
    return ble_adv_enable() == 0 ? ZV_BT_SUCCESS : ZV_BT_SYS_FAIL_ERR;
}

int32_t zv_bleadv_stop(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    return zeroOrTwo(ble_adv_disable());
}

int32_t zv_blescan_set_param(zv_blescan_scan_s param)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (param.scan_mode > ZV_BLESCAN_ACTIVE)
        return ZV_BT_PRAMA_TYPE_ERR;
    // An interval of 100 with a window of 50 listens half the time, and equal values listen
    // without a pause. A window longer than its interval is refused.
    if (param.interval < param.window || !scanTimeOk(param.interval) || !scanTimeOk(param.window))
        return ZV_BT_PRAMA_DATA_ERR;
    if (param.filter > 3 || param.own_addr_type > 1)
        return ZV_BT_PRAMA_TYPE_ERR;
    ble_scan_param_t p = {};
    p.type = param.scan_mode;
    p.interval = uint16_t(param.interval);
    p.window = uint16_t(param.window);
    p.filter = param.filter;
    p.addr_type = param.own_addr_type;
    const int r = ble_set_scan_param(&p);
    // Result 2 is an error here, unlike for the advertising parameters, and the earlier scan
    // parameters then stay stored.
    if (r != 0)
        return zv_bt_sys_abs_err_to_zv_error(r);
    // Kept for more than scanning: connectTo() takes its interval, window, filter and own address
    // type from this copy.
    zv_bt_ble_info.scan_param = param;
    return ZV_BT_SUCCESS;
}

int32_t zv_blescan_start(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    const int r = ble_start_scan(0);
    if (r != 0 && r != 2)
        return zv_bt_sys_abs_err_to_zv_error(r);
    // Set only after an accepted start, so a failed one does not make zorv_ble_scan_is_stop()
    // report a running scan.
    zv_ble_scan_state = ZV_BLE_SCAN_STATE;
    return ZV_BT_SUCCESS;
}

int32_t zv_blescan_stop(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    // The list of devices seen is cleared before the stop request, so it is gone even if stopping
    // then fails and the state still says scanning.
    zv_ble_client_clear_scan_device();
    const int r = ble_stop_scan();
    if (r != 0 && r != 2)
        return zv_bt_sys_abs_err_to_zv_error(r);
    zv_ble_scan_state = ZV_BLE_SCAN_NONE_STATE;
    return ZV_BT_SUCCESS;
}

// Answers from the flag alone, without asking the layer below, so it reflects the last start or
// stop recorded there.
bool zorv_ble_scan_is_stop(void) { return zv_ble_scan_state == ZV_BLE_SCAN_NONE_STATE; }

} // extern "C"

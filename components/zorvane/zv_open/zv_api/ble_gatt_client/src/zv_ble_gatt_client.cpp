/* The GATT client role's init and release and its procedures: each checks
 * the API state and the link, records what the response path needs (the
 * handle range, the UUID of a read by UUID, a long read's handle and
 * offset), starts the stack's procedure and sets the procedure state. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'T', 'C')

#include "zv_ble_gatt_client.h"

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_ble_gatt_client_internal.h"
#include "zv_open_internal.h"

// Turns the application's GATT client calls into requests to the LE stack and keeps the state that
// the answers need later. A procedure passes ready(), stores its range or context, and sends its
// request through started(); a success code means only that the request was accepted, since
// results arrive as events. The stored range, zorv_gatt_client_ctx and cur_state exist once for
// the role, so a new procedure replaces what the previous one left there. Initialisation has to
// come first, because it allocates the long read buffer and the scan table and hands the stack its
// callbacks.
zv_task_t zv_ble_gatt_client_thread = nullptr;
zv_bt_ble_connection_info_s zv_ble_gatt_client_conn_info;
uint16_t zv_gatt_client_start_handle = 1;
uint16_t zv_gatt_client_end_handle = 0xFFFF;
// Set by the procedures and used by the response path; a get_value_len of 0 tells longRead() that
// the next blob is the first one.
zorv_gatt_client_conext_t zorv_gatt_client_ctx;
zorv_gatt_scan_info_s *zv_gatt_scan_addr = nullptr;
// Index of the slot written next. It equals the number of remembered entries only until the table
// has wrapped.
uint32_t zv_gatt_scan_count = 0;
uint8_t zorv_gatt_scan_full = ZORV_GATT_SCAN_NOT_FULL;

namespace {

// The stack's results 0 and 2 both count as success; other values are translated into an API error
// code.
int32_t zeroOrTwo(int r) { return (r == 0 || r == 2) ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r); }

/* The usual checks and the link check of every procedure. */
int32_t ready(uint16_t conn_id)
{
    // The API state is checked before the link, and whichever check fails first has its code
    // handed back unchanged.
    if (int32_t r = zorv_ble_usual_check())
        return r;
    return zorv_ble_link_check(conn_id);
}

/* The result; on success the procedure state becomes `state`. */
int32_t started(int r, uint8_t state)
{
    const int32_t code = zeroOrTwo(r);
    // A request that fails to start leaves the former state in place, so events still to come from
    // the earlier procedure keep their meaning in the event handler.
    if (code == ZV_BT_SUCCESS)
        zv_bt_ble_info.cur_state = state;
    return code;
}

void storeRange(uint16_t start, uint16_t end)
{
    // Stored before the request goes out, because a response may lead to a follow-up request that
    // runs up to this end handle.
    zv_gatt_client_start_handle = start;
    zv_gatt_client_end_handle = end;
}

} // namespace

extern "C" {

int32_t zv_ble_gatt_client_init(zv_bt_callback cb)
{
    // Registration comes first: if it is refused, neither the hook, the stack callbacks nor the
    // buffers are touched.
    if (int32_t r = zv_bt_ble_profile_register(cb, true, ZV_BT_ROLE_GATT_CLIENT))
        return r;
    // From here the API thread's loop passes events through the client's handler, which corrects
    // them before delivery.
    zv_bt_profile_hooks.gatt_client_event = zv_blt_gatt_client_event_handler;
    if (int32_t r = zv_bt_ble_lock())
        return r;
    // The response path posts to this task, so it is recorded before the stack learns the role's
    // callbacks.
    zv_ble_gatt_client_thread = zv_bt_ble_get_event_task();
    ble_stack_get_interface()->init(zvgattc::callbacks());
    zv_gatt_conn = nullptr;
    // A table left from an earlier init is kept, so repeating init without a release does not leak
    // it. Code that uses the table tests the pointer for null.
    if (zv_gatt_scan_addr == nullptr)
        zv_gatt_scan_addr = static_cast<zorv_gatt_scan_info_s *>(
            calloc(ZORV_GATT_SCAN_SLOTS, sizeof(zorv_gatt_scan_info_s)));
    zv_gatt_scan_count = 0;
    memset(&zv_ble_gatt_client_conn_info, 0, sizeof zv_ble_gatt_client_conn_info);
    if (zorv_gatt_client_ctx.att_data == nullptr)
        zorv_gatt_client_ctx.att_data = static_cast<uint8_t *>(calloc(1, ZORV_GATT_LONG_READ_SIZE));
    zorv_gatt_client_ctx.get_value_len = 0;
    zv_bt_ble_unlock();
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_client_release(void)
{
    zv_bt_ble_clear_role(ZV_BT_ROLE_GATT_CLIENT);
    // The buffers are freed under the API lock, and their pointers are cleared so that the next
    // init allocates them anew and users of the pointers see that they are gone.
    if (zv_bt_ble_lock() == ZV_BT_SUCCESS) {
        zv_ble_gatt_client_thread = nullptr;
        free(zv_gatt_scan_addr);
        zv_gatt_scan_addr = nullptr;
        free(zorv_gatt_client_ctx.att_data);
        zorv_gatt_client_ctx.att_data = nullptr;
        zorv_gatt_client_ctx.get_value_len = 0;
        zv_bt_ble_unlock();
    }
    // Runs even when the lock was not obtained; its result is what the caller gets.
    return zv_ble_gatt_release();
}

zv_bt_ble_connection_info_s zv_ble_gatt_client_get_conn_info(void) { return zv_ble_gatt_client_conn_info; }

void zv_ble_client_clear_scan_device(void)
{
    // The table exists only between init and release, so a call outside that time just resets the
    // index.
    if (zv_gatt_scan_addr != nullptr)
        memset(zv_gatt_scan_addr, 0, ZORV_GATT_SCAN_SLOTS * sizeof(zorv_gatt_scan_info_s));
    zv_gatt_scan_count = 0;
}

int32_t zv_ble_gatt_discover_all_service(uint16_t conn_id)
{
    if (int32_t r = ready(conn_id))
        return r;
    // Covers the whole attribute handle space, as handle 0 is reserved. The response path repeats
    // the request until a service ends at 0xFFFF or the peer answers with an error.
    storeRange(1, 0xFFFF);
    ble_gatt_discover_t d = {0, 0, 1, 0xFFFF};
    return started(ble_cli_discover_all_primary_service(zv_gatt_conn, &d), ZV_BLE_STATE_GATT_DISCOVER_SERVICE_ALL);
}

int32_t zv_ble_gatt_discover_by_uuid(uint16_t conn_id, zv_ble_gatt_uuid_s uuid)
{
    if (int32_t r = ready(conn_id))
        return r;
    storeRange(1, 0xFFFF);
    zv_ble_gatt_uuid_s asked = uuid; /* the stack copies the 16 bytes into the request */
    ble_gatt_discover_t d = {};
    d.start_handle = 1;
    d.end_handle = 0xFFFF;
    // For type 1 the uuid field holds the value itself, for type 2 the address of the 16 bytes, so
    // `asked` has to live until the stack call returns.
    if (uuid.uuid_type == ZV_BLE_GATT_SHORT_UUID) {
        d.type = 1;
        d.uuid = uuid.uuid_s;
    } else {
        d.type = 2;
        d.uuid = reinterpret_cast<uintptr_t>(asked.uuid_l);
    }
    const int32_t r = started(ble_cli_discover_primary_service_by_uuid(zv_gatt_conn, &d),
                              ZV_BLE_STATE_GATT_DISCOVER_SERVICE_BY_UUID);
    // The response to this search carries handle ranges only, so the event handler fills in the
    // UUID from this copy.
    if (r == ZV_BT_SUCCESS)
        zv_bt_ble_info.uuid = uuid;
    return r;
}

int32_t zv_ble_gatt_discover_all_includes(uint16_t conn_id, uint16_t, uint16_t)
{
    if (int32_t r = ready(conn_id))
        return r;
    storeRange(1, 0xFFFF);
    ble_gatt_discover_t d = {0, 0, 1, 0xFFFF};
    return zeroOrTwo(ble_cli_find_include_service(zv_gatt_conn, &d));
}

int32_t zv_ble_gatt_discover_all_characteristic(uint16_t conn_id, uint16_t start_handle, uint16_t end_handle)
{
    if (int32_t r = ready(conn_id))
        return r;
    // The end handle limits the follow-up requests in characteristics(): with 0x0010 to 0x0020,
    // they stop once a value handle reaches 0x0020.
    storeRange(start_handle, end_handle);
    ble_gatt_discover_t d = {0, 0, start_handle, end_handle};
    return started(ble_cli_discover_all_characteristic(zv_gatt_conn, &d), ZV_BLE_STATE_GATT_DISCOVER_CHARACTERISTIC);
}

int32_t zv_ble_gatt_discover_chara_desc(uint16_t conn_id, uint16_t start_handle, uint16_t end_handle)
{
    if (int32_t r = ready(conn_id))
        return r;
    // Unlike services and characteristics, a descriptor response is only posted and triggers no
    // further request.
    storeRange(start_handle, end_handle);
    ble_gatt_discover_t d = {0, 0, start_handle, end_handle};
    return started(ble_cli_discover_all_characteristic_descriptor(zv_gatt_conn, &d),
                   ZV_BLE_STATE_GATT_DISCOVER_DESCRICPTOR);
}

int32_t zv_ble_gatt_read_chara_value_by_uuid(uint16_t conn_id, zv_ble_gatt_uuid_s uuid, uint16_t start_handle,
                                             uint16_t end_handle)
{
    if (int32_t r = ready(conn_id))
        return r;
    // The UUID goes into the role's context because the follow-up reads are sent after this call
    // has returned and its argument is gone.
    zorv_gatt_client_info_t &info = zorv_gatt_client_ctx.read_by_uuid_info;
    if (uuid.uuid_type == ZV_BLE_GATT_SHORT_UUID) {
        info.zv_gatt_client_type = 1;
        info.zv_gatt_client_uuid_s = uuid.uuid_s;
    } else {
        info.zv_gatt_client_type = 2;
        memcpy(info.zv_gatt_client_uuid_l, uuid.uuid_l, 16);
    }
    storeRange(start_handle, end_handle);
    return started(zvgattc::readByUuid(start_handle, end_handle), ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_UUID);
}

int32_t zv_ble_gatt_read_chara_value_by_handle(uint16_t conn_id, uint16_t handle, uint16_t offset, uint8_t islong)
{
    if (int32_t r = ready(conn_id))
        return r;
    // The plain read has no offset field to fill, so `offset` matters only for a long read.
    if (islong == 0) {
        ble_gatt_rw_t rw = {0, handle, 0, nullptr};
        return started(ble_cli_read_char_value_by_handle(zv_gatt_conn, &rw),
                       ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_HANDLE);
    }
    // Handle and starting offset are kept so that longRead() can ask for the next blob. Zeroing
    // the length discards the partial value of an earlier long read that ended in an error.
    zorv_gatt_client_ctx.att_handle = handle;
    zorv_gatt_client_ctx.att_offset = offset;
    zorv_gatt_client_ctx.get_value_len = 0;
    // The offset travels as two bytes, low byte first: 0x0102 becomes 0x02, 0x01.
    uint8_t at[2] = {uint8_t(offset), uint8_t(offset >> 8)};
    ble_gatt_rw_t rw = {0, handle, 2, at};
    return started(ble_cli_read_long_char(zv_gatt_conn, &rw), ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_HANDLE);
}

int32_t zv_ble_gatt_read_mul_chara_value(uint16_t conn_id, const uint8_t *handle, uint16_t)
{
    if (int32_t r = ready(conn_id))
        return r;
    if (handle == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    // The handle is taken from the first two bytes, high byte first: 0x00, 0x2A gives 0x002A.
    ble_gatt_rw_t rw = {0, uint16_t(handle[0] * 256 + handle[1]), 0, nullptr};
    return started(ble_cli_read_char_value_by_handle(zv_gatt_conn, &rw), ZV_BLE_STATE_GATT_READ_MUL_CHARA_VALUE);
}

int32_t zv_ble_gatt_read_chara_desc(uint16_t conn_id, uint16_t handle, uint8_t)
{
    if (int32_t r = ready(conn_id))
        return r;
    ble_gatt_rw_t rw = {0, handle, 0, nullptr};
    // The request equals a read by handle; only the state differs, and by it the handler turns the
    // answer into a descriptor read event.
    return started(ble_cli_read_char_value_by_handle(zv_gatt_conn, &rw), ZV_BLE_STATE_GATT_READ_DESCRICPTIOR);
}

int32_t zv_ble_gatt_write_chara_desc(uint16_t conn_id, uint16_t handle, uint16_t length, const uint8_t *value)
{
    if (int32_t r = ready(conn_id))
        return r;
    // A null value is accepted with length 0, which writes an empty value.
    if (value == nullptr && length != 0)
        return ZV_BT_PRAMA_NULL_ERR;
    ble_gatt_rw_t rw = {0, handle, length, const_cast<uint8_t *>(value)};
    // The state makes the handler rename the write response to a descriptor write response.
    return started(ble_cli_write_char_value(zv_gatt_conn, &rw), ZV_BLE_STATE_GATT_WRITE_DESCRICPTIOR);
}

int32_t zv_ble_gatt_write_chara_value(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value,
                                      uint16_t offset, uint8_t islong)
{
    if (int32_t r = ready(conn_id))
        return r;
    if (value == nullptr && length != 0)
        return ZV_BT_PRAMA_NULL_ERR;
    if (islong == 0) {
        ble_gatt_rw_t rw = {0, att_handle, length, const_cast<uint8_t *>(value)};
        return started(ble_cli_write_char_value(zv_gatt_conn, &rw), ZV_BLE_STATE_GATT_WRITE_CHARA_VALUE);
    }
    // The two offset bytes have to fit in the 16-bit length as well: 65533 + 2 = 65535 is the
    // largest that does.
    if (length > 0xFFFF - 2)
        return ZV_BT_PRAMA_LENGTH_ERR;
    /* The prepared write's offset travels in front of the value. */
    auto *buf = static_cast<uint8_t *>(malloc(uint32_t(length) + 2));
    if (buf == nullptr) {
        ZV_LOG("mal err");
        return ZV_BT_NO_RESOURCE_ERR;
    }
    buf[0] = uint8_t(offset);
    buf[1] = uint8_t(offset >> 8);
    if (length != 0)
        memcpy(buf + 2, value, length);
    ble_gatt_rw_t rw = {0, att_handle, uint16_t(length + 2), buf};
    const int r = ble_cli_write_long_char_value(zv_gatt_conn, &rw);
    // Freed as soon as the call returns, whatever its result, so the stack must not hold on to
    // this pointer.
    free(buf);
    // The state is set once the prepared write is under way; its response makes respond() send the
    // execute request, and the answer to that produces the write event.
    return started(r, ZV_BLE_STATE_GATT_WRITE_CHARA_VALUE);
}

int32_t zv_ble_gatt_write_chara_value_no_rsp(uint16_t conn_id, uint16_t att_handle, uint16_t length,
                                             const uint8_t *value)
{
    if (int32_t r = ready(conn_id))
        return r;
    if (value == nullptr && length != 0)
        return ZV_BT_PRAMA_NULL_ERR;
    ble_gatt_rw_t rw = {0, att_handle, length, const_cast<uint8_t *>(value)};
    const int32_t r = started(ble_cli_write_char_value_without_rsp(zv_gatt_conn, &rw),
                              ZV_BLE_STATE_GATT_WRITE_CHARA_VALUE_NO_RSP);
    /* No PDU answers a write without response: the event says it went. */
    if (r == ZV_BT_SUCCESS)
        zvgattc::post(ZORV_BLE_GATT_WRITE_NO_RSP_IND, 0, 0);
    return r;
}

} // extern "C"

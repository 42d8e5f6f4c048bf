/* LOCAL STAND-IN for the open Bluetooth API's core, the flat application
 * interface's LE part and the application task's two calls the LE families
 * use (see zv_bt_core_standin.h). Goes when the core lands. */
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_ble.h"
#include "zv_ble_gatt_client.h"
#include "zv_ble_gatt_server.h"
#include "zv_bt_core_standin.h"

// Link state shared with the LE families. zv_bt_ble_profile_init puts it back to its idle values
// (no connection, MTU 23) each time it runs, so nothing from an earlier link survives a new
// initialisation.
zv_bt_ble_info_s zv_bt_ble_info;
zorv_bt_filter_info_s zorv_bt_filter_info;

namespace {

// Bit 0 of gState is the initialised flag; gRole is a mask with one bit per active role. The two
// are tied on release: the flag goes only once no role bit is left.
uint32_t gState, gRole;
zv_bt_callback gCb;
zv_task_t gThread;
osiMutex_t *gMutex;
// Changed only through zv_bt_standin_set_started; zv_bt_init leaves it as it is.
bool gStarted;

const ble_stack_interface_t *le() { return ble_stack_get_interface(); }

// Frees the heap block an event carries in param2. It runs after the application's callback, so a
// callback must copy whatever it wants to keep beyond its return.
void releasePayload(const zv_event_t &ev)
{
    // Event ids are numbered from this base: 0x820B008D gives 141. An id below the base wraps to a
    // huge number and ends in the default case, so nothing is freed for it.
    const uint32_t n = ev.id - 0x820B0000u;
    void *p = reinterpret_cast<void *>(uintptr_t(ev.param2));
    if (p == nullptr || !zv_bt_ble_is_inited())
        return;
    // The user request's payload is one flat block from onUserRequest, so a single free is enough.
    // It is handled ahead of the param1 test and is freed whatever param1 holds.
    if (n == 141) {
        free(p);
        return;
    }
    // For the remaining ids, param2 is taken as an owned block only when param1 is 0.
    if (ev.param1 != 0)
        return;
    switch (n) {
    case 100: case 101: case 102: case 103: case 111: case 124:
        free(p);
        break;
    case 105: case 106:
        // The inner buffer goes first, because its pointer is stored in the block freed next.
        free(static_cast<zv_ble_gatt_data_s *>(p)->data);
        free(p);
        break;
    case 107: case 108: case 112: case 113: case 116: case 117: case 118: case 120:
        free(static_cast<zv_att_general_rsp_s *>(p)->pay_load);
        free(p);
        break;
    // For an id not listed, param2 is not treated as a heap pointer. A new event with an allocated
    // payload needs a case above, in the group that matches how many blocks it has.
    default:
        break;
    }
}

// Body of the event task; it never returns. Each event passes through the active role's handler,
// then the application's callback, then the release of its payload, all in this one task, so a
// slow callback holds up the events behind it.
void eventLoop(void *)
{
    for (;;) {
        zv_event_t ev = {};
        zv_event_try_wait(&ev);
        // The event is zeroed on every pass, so id 0 means the wait brought nothing.
        if (ev.id == 0)
            continue;
        // The client role is asked first and wins if both role bits are set.
        if (zv_bt_ble_check_role(ZV_BT_BLE_ROLE_GATT_CLIENT)) {
            // A true result means the client handler consumed the event: the callback and
            // releasePayload are both skipped, so the handler has to have dealt with the payload
            // itself.
            if (zv_blt_gatt_client_event_handler(&ev))
                continue;
        } else if (zv_bt_ble_check_role(ZV_BT_BLE_ROLE_GATT_SERVER)) {
            zv_blt_gatt_server_event_handler(&ev);
        }
        // The callback is null once the last role is released; an event still queued then goes on
        // without being delivered.
        if (gCb != nullptr)
            gCb(&ev, nullptr);
        releasePayload(ev);
    }
}

} // namespace

extern "C" {

// Must run before zv_bt_ble_profile_init, which fails while there is no event task. The state, the
// callback and the mutex are set up before the task is created, since eventLoop may read them as
// soon as it starts.
void zv_bt_init(void)
{
    gState = 0;
    gRole = 0;
    gCb = nullptr;
    gMutex = osiMutexCreate();
    gThread = nullptr;
    zv_rtos_task_create(&gThread, 4096, 16, "zv_bt_thread", eventLoop, nullptr, 16);
}

bool zv_bt_ble_is_inited(void) { return (gState & 1) != 0; }

int32_t zv_bt_ble_register_event_cb(zv_bt_callback cb)
{
    gCb = cb;
    return ZV_BT_SUCCESS;
}

bool zv_bt_ble_check_event_cb(void) { return gCb != nullptr; }
zv_task_t zv_bt_ble_get_event_task(void) { return gThread; }
void zv_bt_ble_set_role(uint32_t role_bit) { gRole |= role_bit; }
void zv_bt_ble_clear_role(uint32_t role_bit) { gRole &= ~role_bit; }
bool zv_bt_ble_check_role(uint32_t role_bit) { return (gRole & role_bit) != 0; }

// Needs a registered callback and a running event task. The link state is reset before either is
// checked, so a failed call clears it too.
int32_t zv_bt_ble_profile_init(void)
{
    memset(&zv_bt_ble_info, 0, sizeof zv_bt_ble_info);
    zv_bt_ble_info.conn_id = 0xFFFF;
    zv_bt_ble_info.mtu = 23;
    zv_bt_ble_info.mtu_req = 0xFFFF;
    if (gCb == nullptr)
        return ZV_BT_NOT_REGISTER_CB_ERR;
    if (gThread == nullptr)
        return ZV_BT_ERROR;
    gState |= 1;
    zv_bt_ble_info.public_addr_used = ZV_BLE_PUBLIC_ADDR_USE;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_release(void)
{
    // The caller has to clear its own role bit first; while another role is active this changes
    // nothing. The mutex and the task stay, so a later initialisation works without another
    // zv_bt_init.
    if (gRole == 0) {
        gState &= ~1u;
        gCb = nullptr;
    }
    return ZV_BT_SUCCESS;
}

// On ZV_BT_ERROR the mutex is not held, so the caller must not call zv_bt_ble_unlock.
int32_t zv_bt_ble_lock(void) { return osiMutexTryLock(gMutex, 20000) ? ZV_BT_SUCCESS : ZV_BT_ERROR; }
void zv_bt_ble_unlock(void) { osiMutexUnlock(gMutex); }

// On false the event was not queued and its payload still belongs to the sender, which is why
// onUserRequest frees its block in that case.
bool zv_bt_ble_send_event(const zv_event_t *event)
{
    if (gThread == nullptr)
        return false;
    return zv_rtos_event_send_ex(gThread, event, 0) == ZV_OS_SUCCESS;
}

// Shifts a stack result into the API's error range: -1 becomes 0x820B0016 and 2 becomes
// 0x820B0019. A result of 0 would become 0x820B0017, not success, so callers test for 0 first, as
// onlyZero does.
int32_t zv_bt_sys_abs_err_to_zv_error(int result) { return int32_t(0x820B0017u + uint32_t(result)); }

int32_t zv_bt_ble_set_addr(zv_bt_addr_s) { return ZV_BT_SUCCESS; }

bool app_bt_state_get(void) { return gStarted; }
void zv_bt_standin_set_started(bool started) { gStarted = started; }

int bt_SendMsgToSchedTask(uint32_t event, void *)
{
    // Message 262 is answered at once with the client's start event; the other messages are
    // accepted and dropped.
    if (event == 262) {
        zv_event_t ev = {ZORV_BLE_GATT_CLIENT_START_IND, 0, 0, 0};
        zv_bt_ble_send_event(&ev);
    }
    return 0;
}

int bt_public_addr_get(uint8_t *addr) { return le()->comm_interface->get_local_addr(addr, 0); }
int ble_get_addr(uint8_t *addr, uint8_t type) { return le()->comm_interface->get_local_addr(addr, type); }
int ble_exchange_mtu(ble_conn_t *c, uint16_t mtu) { return le()->comm_interface->exchange_mtu(c, mtu); }
int ble_add_srv(ble_gatt_element_t *e, uint16_t n) { return le()->srv_interface->add_services(e, n); }
int ble_clear_srv(void) { return le()->srv_interface->clear_services(); }
int ble_adv_data_set(const uint8_t *d, uint8_t l) { return le()->srv_interface->set_adv_data(d, l); }
int ble_set_adv_param(const ble_adv_param_t *p) { return le()->srv_interface->set_adv_param(p); }
int ble_adv_enable(void) { return le()->srv_interface->set_adv_enable(1); }
int ble_adv_disable(void) { return le()->srv_interface->set_adv_enable(0); }
int ble_srv_send_notification(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->srv_interface->send_notification(c, p); }
int ble_srv_send_indication(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->srv_interface->send_indication(c, p); }
int ble_scan_rsp_data_set(const uint8_t *d, uint8_t l) { return le()->srv_interface->set_scan_rsp_data(d, l); }
int ble_set_scan_param(const ble_scan_param_t *p) { return le()->cli_interface->set_scan_param(p); }
int ble_start_scan(uint8_t f) { return le()->cli_interface->start_scan(f); }
int ble_stop_scan(void) { return le()->cli_interface->stop_scan(); }
int ble_connect_req(const ble_conn_param_t *p) { return le()->cli_interface->connect(p); }
int ble_connect_cancel(void) { return le()->cli_interface->connect_cancel(); }
int ble_disconnect_req(ble_conn_t *c, uint8_t r) { return le()->cli_interface->disconnect(c, r); }
int ble_cli_discover_all_primary_service(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->discover_all_primary_service(c, p); }
int ble_cli_discover_primary_service_by_uuid(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->discover_primary_service_by_uuid(c, p); }
int ble_cli_find_include_service(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->find_include_service(c, p); }
int ble_cli_discover_all_characteristic(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->discover_all_char(c, p); }
int ble_cli_discover_all_characteristic_descriptor(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->discover_all_char_desc(c, p); }
int ble_cli_read_char_value_by_handle(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->cli_interface->read_char(c, p); }
int ble_cli_read_char_value_by_uuid(ble_conn_t *c, const ble_gatt_discover_t *p) { return le()->cli_interface->read_char_by_uuid(c, p); }
int ble_cli_read_long_char(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->cli_interface->read_long_char(c, p); }
int ble_cli_write_char_value_without_rsp(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->cli_interface->write_char_without_rsp(c, p); }
int ble_cli_write_char_value(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->cli_interface->write_char_req(c, p); }
int ble_cli_write_long_char_value(ble_conn_t *c, const ble_gatt_rw_t *p) { return le()->cli_interface->write_long_char_req(c, p); }
int ble_cli_write_execute_char_value(ble_conn_t *c, uint8_t f) { return le()->cli_interface->write_execute_char_req(c, f); }
int ble_smp_start_pair(ble_conn_t *c) { return le()->smp_interface->start_pair(c); }
int ble_app_smp_user_confirm(ble_conn_t *c, uint8_t m, uint32_t k) { return le()->smp_interface->smp_user_confirm(c, m, k); }
int ble_app_smp_configpara_set(uint8_t io, uint8_t a, uint32_t k, uint32_t t) { return le()->smp_interface->smp_configpara_set(io, a, k, t); }
int ble_app_smp_configpara_get(smp_config_t *c) { return le()->smp_interface->smp_configpara_get(c); }

int ble_beacon_data_set(const uint8_t *uuid, const uint8_t *major, const uint8_t *minor)
{
    // The 30 bytes are a 9-byte header, the UUID at 9, major at 25, minor at 27 and one last byte
    // at 29. 0x1A is the length of the second structure: the 26 bytes from offset 4 to the end.
    // Major and minor are copied as they come, so the caller fixes their byte order.
    uint8_t d[30] = {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x06, 0x00, 0x02, 0x15};
    memcpy(d + 9, uuid, 16);
    memcpy(d + 25, major, 2);
    memcpy(d + 27, minor, 2);
    d[29] = 0xC5;
    return ble_adv_data_set(d, sizeof d);
}

} // extern "C"

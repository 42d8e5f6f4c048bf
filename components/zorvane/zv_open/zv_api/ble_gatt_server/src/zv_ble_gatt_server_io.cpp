/* The GATT server role at run time: the stack's callbacks (links,
 * connection parameters, MTU, RSSI, attribute reads and writes) turned into
 * events, notifications and indications on the committed handles, the
 * Service Changed sender, and the role's part of the API thread's loop. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'T', 'S')

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_ble_gatt_server_internal.h"
#include "zv_open_internal.h"

// Holds one entry for each pair of peer address and characteristic value handle. Stack callbacks
// post events, and zv_blt_gatt_server_event_handler then updates this list and the shared
// connection id and MTU. Entries outlive a disconnection, marked as disconnected, until freeLists.
zorv_bt_ble_connect_info_list_t *g_bt_ble_connect_info_list = nullptr;
uint16_t g_zorv_bt_ble_cid = 0;
zv_bt_ble_connection_info_s zv_ble_gatt_server_conn_info;

namespace {

constexpr uint16_t kCcc = 0x2902;
constexpr int kNoResources = 7;
// Eleven tries with a sleep between them means at most ten sleeps, during which the caller of
// sendValue is blocked.
constexpr int kSendAttempts = 11;

bool post(uint32_t id, uint32_t param2, uint32_t param3)
{
    // Events carry 32-bit parameters, so the pointers passed through param2 rely on 32-bit
    // addresses.
    return zv_bt_ble_post_event(zvgatts::thread, id, param2, param3);
}

void postAddress(uint32_t id, const uint8_t *addr, uint32_t param3)
{
    // The event is handled later on another thread, so it gets its own copy of the address. Once
    // posted the copy goes with the event; it is freed here only when posting fails.
    auto *copy = static_cast<uint8_t *>(malloc(6));
    if (copy == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    memcpy(copy, addr, 6);
    if (!post(id, uint32_t(uintptr_t(copy)), param3))
        free(copy);
}

void onConnectionState(ble_conn_t *c, UINT8)
{
    if (c == nullptr)
        return;
    // State 1 is a link that came up and 0 one that went down; other states are ignored.
    // zv_gatt_conn changes at once, while conn_id changes only when the posted event reaches the
    // handler.
    if (c->acl.acl_state == 1) {
        postAddress(ZORV_BLE_CONNECT_IND, c->dev.addr, 0);
        memcpy(zv_ble_gatt_server_conn_info.addr, c->dev.addr, 6);
        zv_ble_gatt_server_conn_info.conn_state = ZV_BT_BLE_CONN_CONNECTED;
        zv_gatt_conn = c;
    } else if (c->acl.acl_state == 0) {
        // Advertising is switched on again after each disconnection so that a peer can find the
        // device.
        ble_adv_enable();
        postAddress(ZORV_BLE_DISCONNECT_IND, c->dev.addr, 0);
        memcpy(zv_ble_gatt_server_conn_info.addr, c->dev.addr, 6);
        zv_ble_gatt_server_conn_info.conn_state = ZV_BT_BLE_CONN_DISCONNECTED;
        zv_gatt_conn = nullptr;
    }
}

void onPacketsComplete(UINT8 credits) { ZV_LOG("packets complete %d", int(credits)); }

void onConnParams(ble_conn_t *, const ble_conn_update_param_t *p)
{
    if (p == nullptr)
        return;
    auto *info = static_cast<zv_ble_update_conn_infos_s *>(calloc(1, sizeof(zv_ble_update_conn_infos_s)));
    if (info == nullptr)
        return;
    *info = {0, p->interval_max, p->interval_min, p->latency, p->timeout};
    // The block travels with the event and is freed here only if it could not be posted.
    if (!post(ZORV_BLE_UPDATE_CONN_PARAM_IND, uint32_t(uintptr_t(info)), 0))
        free(info);
}

void onMtu(ble_conn_t *c)
{
    if (c == nullptr)
        return;
    // Takes the smaller of the stack's MTU and the requested one, then holds it within 23 to 247.
    // A stack MTU of 512 with a request of 0xFFFF gives 247; with a request of 100 it gives 100.
    uint16_t mtu = c->gatt.mtu < zv_bt_ble_info.mtu_req ? c->gatt.mtu : zv_bt_ble_info.mtu_req;
    mtu = mtu < 23 ? 23 : (mtu > 247 ? 247 : mtu);
    // 0xFFFF sets no limit, so a request applies to one exchange only.
    zv_bt_ble_info.mtu_req = 0xFFFF;
    post(ZORV_BLE_GATT_MTU, 0, mtu);
}

void onRssi(ble_conn_t *c, int8_t rssi)
{
    // The signed reading is passed on as its raw byte: -60 arrives as 196.
    if (c != nullptr)
        postAddress(ZORV_BLE_READ_RSSI_IND, c->dev.addr, zorv_ble_rssi_magnitude(uint8_t(rssi)));
}

// The entries are matched by position, so a callback has to stay in its slot and unused slots need
// their nullptr.
const ble_stack_common_callbacks_t gCommon = {
    onConnectionState, onPacketsComplete, nullptr, onConnParams, nullptr, nullptr, nullptr, nullptr,
    nullptr,           nullptr,           nullptr, nullptr,      nullptr, nullptr, onMtu,   onRssi,
};
const ble_stack_callbacks_t gCallbacks = {nullptr, nullptr, &gCommon, &zv_ble_smp_callbacks};

/* The UUID of an element for events 105 and 106: the 16-bit value, or for a
 * 128-bit UUID its 16 bytes and bytes 12..13 as the 16-bit value. */
void elementUuid(const ble_gatt_element_t *e, zv_ble_gatt_data_s *d)
{
    if (e->fmt & 0x01) {
        d->uuid_s = uint16_t(e->uuid);
        return;
    }
    // With bit 0 clear the field is a pointer to the UUID bytes in the description, not a number.
    const auto *u = reinterpret_cast<const uint8_t *>(e->uuid);
    if (u == nullptr)
        return;
    memcpy(d->uuid_l, u, 16);
    // In a UUID stored least significant byte first, these two bytes hold the short value of the
    // Bluetooth base form: 0x0F, 0x18 gives 0x180F.
    d->uuid_s = uint16_t(u[12] | u[13] << 8);
}

/* Event `id` carrying `len` bytes of the element's value from `offset`. */
void postValue(uint32_t id, const att_list_t *node, uint16_t offset, uint16_t len)
{
    const ble_gatt_element_t *e = node->attribute;
    // The sum is made in 32 bits so that it cannot wrap. With a 20-byte value, offset 18 and
    // length 5 are cut to 2 bytes, and an offset of 25 leaves none.
    if (uint32_t(offset) + len > e->length)
        len = offset < e->length ? uint16_t(e->length - offset) : 0;
    auto *d = static_cast<zv_ble_gatt_data_s *>(calloc(1, sizeof(zv_ble_gatt_data_s)));
    if (d == nullptr)
        return;
    // With no bytes to report, data stays null and the event is still posted with its handle and
    // UUID.
    if (len != 0) {
        d->data = static_cast<uint8_t *>(malloc(len));
        if (d->data == nullptr) {
            free(d);
            return;
        }
        memcpy(d->data, e->attValue + offset, len);
    }
    d->len = len;
    d->att_handle = node->handle;
    elementUuid(e, d);
    // Both blocks belong to the event once it is posted; on failure they are freed here.
    if (!post(id, uint32_t(uintptr_t(d)), 0)) {
        free(d->data);
        free(d);
    }
}

zorv_ble_gatt_chara_info_t *listed(uint16_t handle)
{
    for (auto *e = g_ble_gatt_chara_info_list; e != nullptr; e = e->next)
        if (e->handle == handle)
            return e;
    return nullptr;
}

int32_t sendValue(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value, bool indication)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (int32_t r = zorv_ble_link_check(conn_id))
        return r;
    if (value == nullptr && length != 0)
        return ZV_BT_PRAMA_NULL_ERR;
    // A notification or indication spends 3 bytes on its opcode and handle, so the longest value
    // is the MTU less 3: at 23, 20 bytes pass and 21 are refused.
    if (length >= zv_bt_ble_info.mtu - 2)
        return ZV_BT_PRAMA_LENGTH_ERR;
    const zorv_ble_gatt_chara_info_t *e = listed(att_handle);
    if (e == nullptr || e->chara_type == ZORV_BLE_GATT_CHARA_DESC)
        return ZV_BLE_HANDLE_ERR;
    // The value may not be longer than the described one. The caller's bytes are sent without
    // being stored, so a later read still serves the description's value.
    if (length > e->length)
        return ZV_BT_PRAMA_LENGTH_ERR;
    // 0x20 is the indicate bit and 0x10 the notify bit of the property byte given to
    // zv_ble_gatt_add_chara.
    if ((e->prop & (indication ? 0x20 : 0x10)) == 0)
        return ZV_BLE_PROP_ERR;
    ble_gatt_rw_t rw = {0x2803, att_handle, length, const_cast<uint8_t *>(value)};
    int r = 0;
    for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
        r = indication ? ble_srv_send_indication(zv_gatt_conn, &rw) : ble_srv_send_notification(zv_gatt_conn, &rw);
        // Only kNoResources is worth another try; success and other errors end the loop, and the
        // last attempt ends it without a sleep.
        if (r != kNoResources || attempt == kSendAttempts)
            break;
        osiThreadSleep(1);
    }
    return r == 0 ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r);
}

zorv_bt_ble_connect_info_list_t *connectEntry(const uint8_t *addr, uint16_t handle)
{
    // Address and handle must both match, so a returning peer gets its old entries back and no
    // duplicates are made.
    for (auto *n = g_bt_ble_connect_info_list; n != nullptr; n = n->next)
        if (n->info.handle == handle && memcmp(n->info.addr, addr, 6) == 0)
            return n;
    return nullptr;
}

uint16_t largestCid()
{
    uint16_t cid = 0;
    for (auto *n = g_bt_ble_connect_info_list; n != nullptr; n = n->next)
        if (n->info.cid > cid)
            cid = n->info.cid;
    return cid;
}

void connected(uint16_t conn_id, const uint8_t *addr)
{
    for (auto *v = g_ble_gatt_chara_info_list; v != nullptr; v = v->next) {
        if (v->chara_type != ZORV_BLE_GATT_CHARA_VALUE)
            continue;
        zorv_bt_ble_connect_info_list_t *n = connectEntry(addr, v->handle);
        if (n == nullptr) {
            n = static_cast<zorv_bt_ble_connect_info_list_t *>(calloc(1, sizeof *n));
            // Entries already made for earlier handles stay when memory runs out.
            if (n == nullptr)
                return;
            n->next = g_bt_ble_connect_info_list;
            g_bt_ble_connect_info_list = n;
            g_zorv_bt_ble_cid++;
        }
        // The whole record is replaced, which clears the address, so it has to be copied in again
        // afterwards.
        n->info = {conn_id, {}, ZORV_BTBLE_CONNECTED, largestCid(), v->handle};
        memcpy(n->info.addr, addr, 6);
    }
}

void disconnected(uint16_t conn_id, uint8_t *addr)
{
    const zorv_bt_ble_connect_info_list_t *hit = nullptr;
    for (auto *n = g_bt_ble_connect_info_list; n != nullptr && hit == nullptr; n = n->next)
        if (n->info.state == ZORV_BTBLE_CONNECTED && n->info.conn_id == conn_id)
            hit = n;
    // No entry exists when, for instance, the table had no characteristic values at connection
    // time; the address then comes from the last link the stack reported.
    if (hit == nullptr) {
        memcpy(addr, zv_ble_gatt_server_conn_info.addr, 6);
        return;
    }
    // The address is written into the event's own buffer, so whoever handles the event next sees
    // the peer found here. It also has to be in place before the loop below compares against it.
    memcpy(addr, hit->info.addr, 6);
    // A peer has one entry for each value handle, so all of them are marked, not just the one that
    // was hit.
    for (auto *n = g_bt_ble_connect_info_list; n != nullptr; n = n->next)
        if (memcmp(n->info.addr, addr, 6) == 0)
            n->info.state = ZORV_BTBLE_DISCONNECTED;
}

} // namespace

namespace zvgatts {

const ble_stack_callbacks_t *callbacks() { return &gCallbacks; }

int attributeWritten(ble_conn_t *c, att_list_t *node)
{
    if (c == nullptr || node == nullptr)
        return 0;
    // The offset counts only while write_cnt is above zero; otherwise the write is reported from
    // the start of the value. postValue copies from the element's buffer, so the written bytes
    // must already be there.
    const uint16_t offset = c->gatt.write_cnt > 0 ? c->gatt.offset : 0;
    postValue(ZORV_BLE_GATT_SERVER_WRITE_IND, node, offset, node->valueLen);
    return 0;
}

int attributeRead(ble_conn_t *, att_list_t *node)
{
    if (node == nullptr)
        return 0;
    const ble_gatt_element_t *e = node->attribute;
    uint16_t len = e->length;
    // Undoes the padding of a client configuration, which is registered with 4 bytes: the event
    // reports 2.
    if ((e->fmt & 0x01) && uint16_t(e->uuid) == kCcc && len > 2)
        len = uint16_t(len - 2);
    postValue(ZORV_BLE_GATT_SERVER_READ_IND, node, 0, len);
    return 0;
}

int serviceChangedConfigured(ble_conn_t *c, att_list_t *node)
{
    // Bits 0 and 1 are the notify and indicate choices; when the peer has cleared both, nothing is
    // sent.
    if (c == nullptr || node == nullptr || (node->attribute->attValue[0] & 0x03) == 0)
        return 0;
    /* The Service Changed value handle, where the stack wrote it into the
     * declaration two attributes before this one. */
    const att_list_t *decl = nullptr;
    for (const att_list_t *n = ble_att_server_info()->p_att_db_head; n != nullptr; n = n->next)
        if (n->handle + 2 == node->handle)
            decl = n;
    // Bytes 1 and 2 of the declaration are read next, so it has to hold at least 3.
    if (decl == nullptr || decl->attribute->length < 3)
        return 0;
    // The handle is stored low byte first: 0x0E, 0x00 is handle 14.
    const uint16_t h = uint16_t(decl->attribute->attValue[1] | decl->attribute->attValue[2] << 8);
    uint8_t range[4] = {uint8_t(h), uint8_t(h >> 8), uint8_t(h), uint8_t(h >> 8)};
    ble_gatt_rw_t rw = {0x2A05, h, 4, range};
    ble_srv_send_notification(c, &rw);
    return 0;
}

void freeLists()
{
    // Both heads end as null, so calling this again does nothing. The values the handle entries
    // point at are not freed, as the description owns them.
    while (g_ble_gatt_chara_info_list != nullptr) {
        auto *n = g_ble_gatt_chara_info_list->next;
        free(g_ble_gatt_chara_info_list);
        g_ble_gatt_chara_info_list = n;
    }
    while (g_bt_ble_connect_info_list != nullptr) {
        auto *n = g_bt_ble_connect_info_list->next;
        free(g_bt_ble_connect_info_list);
        g_bt_ble_connect_info_list = n;
    }
}

} // namespace zvgatts

extern "C" {

int32_t zv_ble_send_notification_data(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value)
{
    return sendValue(conn_id, att_handle, length, value, false);
}

int32_t zv_ble_send_indication_data(uint16_t conn_id, uint16_t att_handle, uint16_t length, const uint8_t *value)
{
    return sendValue(conn_id, att_handle, length, value, true);
}

// Returns a copy. After a disconnection it still holds the last peer's address, with the state set
// to disconnected.
zv_bt_ble_connection_info_s zv_ble_gatt_server_get_conn_info(void) { return zv_ble_gatt_server_conn_info; }

bool zv_blt_gatt_server_event_handler(zv_event_t *event)
{
    // The result is false on every path, so it does not tell the caller whether the event was one
    // of these.
    if (event == nullptr)
        return false;
    auto *addr = reinterpret_cast<uint8_t *>(uintptr_t(event->param2));
    if (event->id == ZORV_BLE_CONNECT_IND && (event->param1 & 0xFF) == 0) {
        // The connection id is set even when the event has no address; only the list update needs
        // one.
        zv_bt_ble_info.conn_id = uint16_t(event->param3);
        if (addr != nullptr)
            connected(zv_bt_ble_info.conn_id, addr);
    } else if (event->id == ZORV_BLE_DISCONNECT_IND && event->param1 == 0) {
        // Marks the link as gone, and zv_ble_gatt_change_chara_value refuses its calls from then
        // on.
        zv_bt_ble_info.conn_id = 0xFFFF;
        if (addr != nullptr)
            disconnected(uint16_t(event->param3), addr);
    } else if (event->id == ZORV_BLE_GATT_MTU) {
        // The MTU worked out in onMtu takes effect here, and sendValue measures lengths against it
        // from now on.
        zv_bt_ble_info.mtu = uint16_t(event->param3);
    }
    return false;
}

} // extern "C"

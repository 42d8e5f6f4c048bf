/* The GATT client role's stack callbacks: link changes with the start
 * timer, the response dispatcher (discoveries that continue to the end of
 * the asked range, long reads blob by blob, long writes executed), the
 * advertising report path with its same-device filter, MTU, connection
 * parameters and RSSI; and the role's handler on the API thread. Every
 * length read from a PDU is checked against the bytes that arrived. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'T', 'C')

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_ble_gatt_client_internal.h"
#include "zv_open_internal.h"

namespace {

// Receives what the LE stack reports for the client role and turns it into events for the API
// thread. ATT traffic is sorted by its opcode first, and only what remains goes by the request
// code to respond(), whose helpers copy the bytes to the heap, post them and may send the next
// request. A payload belongs to the API thread once its post succeeds and to the poster if it
// fails. Follow-up requests rely on the range and context stored by the procedures. On the API
// thread the event handler then relabels or completes events according to the procedure state.
constexpr uint16_t kNoConnection = 0xFFFF;
// Must not exceed the length of the uuid_handle array in the service record, as it is the only
// bound on the index there.
constexpr int kMaxEntries = 16;
// Index of the last slot, so it has to stay one below ZORV_GATT_SCAN_SLOTS: 255 slots, last index
// 254.
constexpr uint32_t kScanRingLast = 254;
constexpr uint32_t kStartDelayMs = 500;
constexpr uint32_t kClientMayStart = 262;

osiTimer_t *gStartTimer;  /* made once, reused */
void *zv_gatt_client_timer; /* non-NULL while the start timer runs */

void onStartTimer(void *)
{
    // Cleared before the message is sent, so that the next connection can arm the timer again.
    zv_gatt_client_timer = nullptr;
    bt_SendMsgToSchedTask(kClientMayStart, nullptr);
}

void armStartTimer()
{
    // A connection reported while the timer runs does not restart the 500 ms delay.
    if (zv_gatt_client_timer != nullptr)
        return;
    if (gStartTimer == nullptr)
        gStartTimer = osiTimerCreate(OSI_TIMER_IN_SERVICE, onStartTimer, nullptr);
    // The marker is set only if the timer really started; otherwise later calls would take it for
    // running and never start it.
    if (gStartTimer != nullptr && osiTimerStart(gStartTimer, kStartDelayMs))
        zv_gatt_client_timer = gStartTimer;
}

void postAddress(uint32_t id, const uint8_t *addr, uint32_t param3)
{
    // The copy is needed because the event is handled later, when the connection record may have
    // changed.
    auto *copy = static_cast<uint8_t *>(malloc(6));
    if (copy == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    memcpy(copy, addr, 6);
    // After a successful post the copy is no longer ours; freeing it here as well would be a
    // double free.
    if (!zvgattc::post(id, uint32_t(uintptr_t(copy)), param3))
        free(copy);
}

/* A general record holding `len` bytes from `p`. */
bool postGeneral(uint32_t id, const uint8_t *p, uint16_t len)
{
    auto *r = static_cast<zv_att_general_rsp_s *>(calloc(1, sizeof(zv_att_general_rsp_s)));
    // At least one byte is requested, since malloc(0) may return null and an empty value would
    // then look like a failed allocation.
    auto *copy = static_cast<uint8_t *>(malloc(len != 0 ? len : 1));
    if (r == nullptr || copy == nullptr) {
        ZV_LOG("malloc err");
        free(r);
        free(copy);
        return false;
    }
    memcpy(copy, p, len);
    r->length = len;
    r->pay_load = copy;
    // Two blocks travel with one event, the record and the bytes it points at, so a failed post
    // has to free both.
    if (!zvgattc::post(id, uint32_t(uintptr_t(r)), 0)) {
        free(copy);
        free(r);
        return false;
    }
    return true;
}

/* The PDU without its opcode. */
bool postPdu(uint32_t id, const ble_conn_t *c)
{
    // The length is tested before 1 is subtracted; an empty buffer would otherwise wrap to 65535.
    // A PDU of 23 bytes gives a payload of 22.
    return c->gatt.buff_len >= 1 && postGeneral(id, c->gatt.buff + 1, uint16_t(c->gatt.buff_len - 1));
}

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

void continueServices(ble_conn_t *c, uint16_t lastEnd)
{
    // This test also keeps lastEnd + 1 from wrapping to 0, because lastEnd is below 0xFFFF once it
    // has passed.
    if (lastEnd >= zv_gatt_client_end_handle)
        return;
    ble_gatt_discover_t d = {0, 0, uint16_t(lastEnd + 1), zv_gatt_client_end_handle};
    ble_cli_discover_all_primary_service(c, &d);
}

void allServices(ble_conn_t *c)
{
    const uint8_t *p = c->gatt.buff;
    const uint16_t n = c->gatt.buff_len;
    // Byte 1 is the size of one entry: two handles plus a 16-bit UUID make 6, two handles plus a
    // 128-bit UUID make 20. Other sizes are dropped, which also rules out a step of 0 and an
    // endless loop.
    if (n < 2 || (p[1] != 6 && p[1] != 20))
        return;
    const uint8_t step = p[1];
    auto *rec = static_cast<zv_ble_uuid_handle_pdu_s *>(calloc(1, sizeof(zv_ble_uuid_handle_pdu_s)));
    if (rec == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    uint16_t lastEnd = 0;
    // Only whole entries are read. With n = 14 and step = 6 they start at 2 and 8, and the loop
    // ends at 14.
    for (uint32_t at = 2; at + step <= n; at += step) {
        if (rec->num == kMaxEntries) {
            ZV_LOG("no res");
            break;
        }
        zv_ble_uuid_handle_s &e = rec->uuid_handle[rec->num++];
        e.start_handle = le16(p + at);
        e.end_handle = le16(p + at + 2);
        if (step == 6)
            e.uuid_s = le16(p + at + 4);
        else
            memcpy(e.uuid_l, p + at + 4, 16);
        // Follows stored entries only. When a response holds more than 16, the next request
        // therefore starts right behind the last one kept and fetches the rest.
        lastEnd = e.end_handle;
    }
    if (!zvgattc::post(ZORV_BLE_GATT_DISCOVER_SERVICE_IND, uint32_t(uintptr_t(rec)), 0))
        free(rec);
    // The record may already belong to the API thread, so only the pointer's value is tested and
    // the end handle comes from the local variable. A zero end handle stops the search.
    if (rec != nullptr && lastEnd != 0)
        continueServices(c, lastEnd);
}

void servicesByUuid(ble_conn_t *c)
{
    const uint8_t *p = c->gatt.buff;
    const uint16_t n = c->gatt.buff_len;
    auto *rec = static_cast<zv_ble_uuid_handle_pdu_s *>(calloc(1, sizeof(zv_ble_uuid_handle_pdu_s)));
    if (rec == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    // Entries are bare pairs of start and end handle right after the opcode: 9 bytes hold two, at
    // 1 and 5. The UUID stays zero here and is filled in by the event handler.
    for (uint32_t at = 1; at + 4 <= n && rec->num < kMaxEntries; at += 4) {
        zv_ble_uuid_handle_s &e = rec->uuid_handle[rec->num++];
        e.start_handle = le16(p + at);
        e.end_handle = le16(p + at + 2);
    }
    if (!zvgattc::post(ZORV_BLE_GATT_DISCOVER_SERVICE_IND, uint32_t(uintptr_t(rec)), 0))
        free(rec);
}

void characteristics(ble_conn_t *c)
{
    const uint8_t *p = c->gatt.buff;
    const uint16_t n = c->gatt.buff_len;
    // If the response cannot be delivered, the discovery stops here instead of going on with a
    // gap.
    if (!postPdu(ZORV_BLE_GATT_DISCOVER_CHARA_IND, c))
        return;
    /* A declaration is handle, properties, value handle, UUID: a step
     * shorter than that gives no value handle, and the walk ends. */
    const uint8_t step = n >= 2 ? p[1] : 0;
    if (step < 5)
        return;
    uint16_t lastValue = 0;
    // The value handle lies 3 bytes into an entry, behind the declaration handle and the
    // properties. The last whole entry decides where the search goes on.
    for (uint32_t at = 2; at + step <= n; at += step)
        lastValue = le16(p + at + 3);
    if (lastValue == 0 || lastValue >= zv_gatt_client_end_handle)
        return;
    // A last value handle of 0x0011 makes the next request start at 0x0012. The peer's error
    // response, or reaching the end handle, finishes the chain.
    ble_gatt_discover_t d = {0, 0, uint16_t(lastValue + 1), zv_gatt_client_end_handle};
    ble_cli_discover_all_characteristic(c, &d);
}

void readByUuidResponse(ble_conn_t *c)
{
    const uint8_t *p = c->gatt.buff;
    const uint16_t n = c->gatt.buff_len;
    if (!postPdu(ZORV_BLE_GATT_READ_BY_UUID_RSP_IND, c))
        return;
    // The opcode, the entry size and a full handle take 4 bytes; with fewer there is no handle to
    // continue from.
    if (n < 4)
        return;
    const uint16_t first = le16(p + 2);
    // The next read starts one above the first handle in this response: 0x0010 leads to 0x0011.
    // The strict comparison keeps the addition from wrapping at 0xFFFF.
    if (first < zv_gatt_client_end_handle)
        zvgattc::readByUuid(uint16_t(first + 1), zv_gatt_client_end_handle);
}

void longRead(ble_conn_t *c)
{
    zorv_gatt_client_conext_t &ctx = zorv_gatt_client_ctx;
    if (ctx.att_data == nullptr || c->gatt.buff_len < 1)
        return;
    uint16_t got = uint16_t(c->gatt.buff_len - 1);
    // Length 0 marks the first blob, so the remains of the previous value are wiped before it is
    // stored.
    if (ctx.get_value_len == 0)
        memset(ctx.att_data, 0, ZORV_GATT_LONG_READ_SIZE);
    /* Nothing is kept past the largest attribute value. */
    const uint16_t room = uint16_t(ZORV_GATT_LONG_READ_SIZE - ctx.get_value_len);
    const uint16_t keep = got < room ? got : room;
    memcpy(ctx.att_data + ctx.get_value_len, c->gatt.buff + 1, keep);
    ctx.get_value_len = uint16_t(ctx.get_value_len + keep);
    // A blob that fills the MTU less its opcode byte may have a successor; a shorter one is the
    // last. With an MTU of 247, two blobs of 246 make 492, and of a third only 20 bytes are kept,
    // which ends the read at 512. While no MTU has been reported, the first blob is delivered
    // alone.
    if (ctx.mtu != 0 && got == ctx.mtu - 1 && keep == got && ctx.get_value_len < ZORV_GATT_LONG_READ_SIZE) {
        // Counted from the offset the application asked for: a start at 10 with 22 bytes collected
        // continues at 32.
        const uint16_t at = uint16_t(ctx.att_offset + ctx.get_value_len);
        ZV_LOG("offset=%x", at);
        uint8_t off[2] = {uint8_t(at), uint8_t(at >> 8)};
        ble_gatt_rw_t rw = {0, ctx.att_handle, 2, off};
        if (ble_cli_read_long_char(c, &rw) == 0)
            return;
    }
    // Also reached when the next request could not be started; the bytes collected so far are then
    // delivered.
    postGeneral(ZORV_BLE_GATT_READ_RSP_IND, ctx.att_data, ctx.get_value_len);
    ctx.get_value_len = 0;
}

void respond(ble_conn_t *c)
{
    switch (c->gatt.req_code) {
    case 1: allServices(c); break;
    case 2: servicesByUuid(c); break;
    case 4:
    case 5: characteristics(c); break;
    case 6: postPdu(ZORV_BLE_GATT_DISCOVER_DESC_IND, c); break;
    case 7: postPdu(ZORV_BLE_GATT_READ_RSP_IND, c); break;
    case 8: readByUuidResponse(c); break;
    case 9: longRead(c); break;
    case 10: postPdu(ZORV_BLE_GATT_READ_MULTI_RSP_IND, c); break;
    case 11: zvgattc::post(ZORV_BLE_GATT_WRITE_NO_RSP_IND, 0, 0); break;
    case 13: zvgattc::post(ZORV_BLE_GATT_WRITE_RSP_IND, 0, 0); break;
    // The peer has accepted the prepared part, and the value takes effect only with this execute
    // request. The application hears of it when opcode 0x19 arrives.
    case 14: ble_cli_write_execute_char_value(c, 1); break;
    default: break; /* 3, 12, 15, 16: no handler */
    }
}

void onMtu(ble_conn_t *c)
{
    if (c == nullptr)
        return;
    // The smaller of the link's value and the requested one counts, held within 23 to 247: a link
    // value of 512 with a request of 0xFFFF gives 247.
    uint16_t mtu = c->gatt.mtu < zv_bt_ble_info.mtu_req ? c->gatt.mtu : zv_bt_ble_info.mtu_req;
    mtu = mtu < 23 ? 23 : (mtu > 247 ? 247 : mtu);
    // Back to the largest value, so that a later MTU report without a new request is not limited
    // by the old one.
    zv_bt_ble_info.mtu_req = 0xFFFF;
    // longRead() compares blob sizes with this copy, while the API's own mtu field is updated
    // later by the event handler.
    zorv_gatt_client_ctx.mtu = mtu;
    zvgattc::post(ZORV_BLE_GATT_MTU, 0, mtu);
}

void onConnParams(ble_conn_t *, const ble_conn_update_param_t *p)
{
    if (p == nullptr)
        return;
    auto *info = static_cast<zv_ble_update_conn_infos_s *>(calloc(1, sizeof(zv_ble_update_conn_infos_s)));
    if (info == nullptr)
        return;
    *info = {0, p->interval_max, p->interval_min, p->latency, p->timeout};
    if (!zvgattc::post(ZORV_BLE_UPDATE_CONN_PARAM_IND, uint32_t(uintptr_t(info)), 0))
        free(info);
}

void onRssi(ble_conn_t *c, int8_t rssi)
{
    if (c != nullptr)
        postAddress(ZORV_BLE_READ_RSSI_IND, c->dev.addr, zorv_ble_rssi_magnitude(uint8_t(rssi)));
}

// These tables are filled by position, so an entry must stay at the place its struct gives it;
// null entries are callbacks the role does not take.
const ble_stack_client_callbacks_t gClient = {nullptr, zv_ble_gatt_client_scan_cb, nullptr,
                                              nullptr, nullptr,                    zv_ble_gatt_client_cb};
const ble_stack_common_callbacks_t gCommon = {
    zv_ble_gatt_client_connection_cb, nullptr, nullptr, onConnParams, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, onMtu, onRssi,
};
const ble_stack_callbacks_t gCallbacks = {nullptr, &gClient, &gCommon, &zv_ble_smp_callbacks};

} // namespace

namespace zvgattc {

const ble_stack_callbacks_t *callbacks() { return &gCallbacks; }

bool post(uint32_t id, uint32_t param2, uint32_t param3)
{
    return zv_bt_ble_post_event(zv_ble_gatt_client_thread, id, param2, param3);
}

int readByUuid(uint16_t start, uint16_t end)
{
    /* The stack copies the 16 bytes into the request. */
    const zorv_gatt_client_info_t asked = zorv_gatt_client_ctx.read_by_uuid_info;
    ble_gatt_discover_t d = {};
    // Type 1 passes the UUID's value in d.uuid and type 2 the address of its bytes, which is why
    // the local copy has to outlive the stack call.
    d.type = asked.zv_gatt_client_type;
    d.uuid = asked.zv_gatt_client_type == 1 ? uintptr_t(asked.zv_gatt_client_uuid_s)
                                            : reinterpret_cast<uintptr_t>(asked.zv_gatt_client_uuid_l);
    d.start_handle = start;
    d.end_handle = end;
    return ble_cli_read_char_value_by_uuid(zv_gatt_conn, &d);
}

} // namespace zvgattc

extern "C" {

void zv_ble_gatt_client_connection_cb(ble_conn_t *c, UINT8)
{
    if (c == nullptr)
        return;
    // State 1 is a link that came up and 0 one that went down; other states leave the role's data
    // untouched.
    if (c->acl.acl_state == 1) {
        armStartTimer();
        postAddress(ZORV_BLE_CONNECT_IND, c->dev.addr, 0);
        memcpy(zv_ble_gatt_client_conn_info.addr, c->dev.addr, 6);
        zv_ble_gatt_client_conn_info.conn_state = ZV_BT_BLE_CONN_CONNECTED;
    } else if (c->acl.acl_state == 0) {
        postAddress(ZORV_BLE_DISCONNECT_IND, c->dev.addr, 0);
        memcpy(zv_ble_gatt_client_conn_info.addr, c->dev.addr, 6);
        zv_ble_gatt_client_conn_info.conn_state = ZV_BT_BLE_CONN_DISCONNECTED;
    } else {
        return;
    }
    // An index of 0 with the full flag off makes the filter search no slots, so devices seen
    // before this link change are reported again although their entries are not erased.
    zv_gatt_scan_count = 0;
    zorv_gatt_scan_full = ZORV_GATT_SCAN_NOT_FULL;
    // Procedures send on this pointer, so it is dropped as soon as the link is gone.
    zv_gatt_conn = c->acl.acl_state == 1 ? c : nullptr;
}

void zv_ble_gatt_client_cb(ble_conn_t *c)
{
    if (c == nullptr) {
        ZV_LOG("conn err");
        return;
    }
    // Checked before the opcode is read, because an empty buffer has no first byte. Request codes
    // above 16 are dropped here whatever the opcode.
    if (c->gatt.req_code > 16 || c->gatt.buff_len == 0)
        return;
    switch (c->gatt.buff[0]) {
    case 0x01:
        // An error response holds its opcode, the failed request's opcode, a two-byte handle and
        // the error code, hence 5 bytes. The code itself goes into param2, which is no pointer in
        // this event.
        if (c->gatt.buff_len >= 5)
            zvgattc::post(ZORV_BLE_GATT_ATT_ERROR_IND, c->gatt.buff[4], 0);
        break;
    case 0x19: zvgattc::post(ZORV_BLE_GATT_WRITE_RSP_IND, 0, 0); break;
    // Notifications and indications arrive unasked, so they are picked out by opcode before the
    // request code can mislead them into respond().
    case 0x1B: postPdu(ZORV_BLE_GATT_RECV_NOTIFICATION_IND, c); break;
    case 0x1D:
        postPdu(ZORV_BLE_GATT_RECV_INDICATION_IND, c);
        /* The server waits for this before its next indication. */
        ble_att_send(c, 0x1E, nullptr, 0);
        break;
    default: respond(c); break;
    }
}

bool zv_ble_gatt_check_scan_device(const uint8_t *addr, uint8_t event_type)
{
    if (zorv_bt_filter_info.zorv_bt_same_dev_filter_switch == ZV_BT_SAME_DEV_FILTER_OFF)
        return true;
    if (zv_gatt_scan_addr == nullptr)
        return false;
    // Before the first wrap only the slots below the index are valid; after it, all 255 are
    // searched.
    const uint32_t used = zorv_gatt_scan_full == ZORV_GATT_SCAN_FULL ? ZORV_GATT_SCAN_SLOTS : zv_gatt_scan_count;
    for (uint32_t i = 0; i < used; i++) {
        const zorv_gatt_scan_info_s &s = zv_gatt_scan_addr[i];
        if (memcmp(s.addr, addr, 6) != 0)
            continue;
        // Advertisements (types 0 to 3) and scan responses (type 4) are remembered apart, so a
        // device gets one report of each kind: a type 0 followed by a type 3 from the same address
        // is a repeat, while a type 4 still passes.
        if ((s.event_type_adv <= 3 && event_type < 4) || (s.event_type_rsp == 4 && event_type == 4))
            return false;
    }
    // Once the table has wrapped, this overwrites the oldest entry, and that device can be
    // reported again.
    zorv_gatt_scan_info_s &slot = zv_gatt_scan_addr[zv_gatt_scan_count];
    memset(&slot, 0, sizeof slot);
    /* An empty slot must not match an advertisement. */
    slot.event_type_adv = 0xFF;
    memcpy(slot.addr, addr, 6);
    if (event_type < 4)
        slot.event_type_adv = event_type;
    else if (event_type == 4)
        slot.event_type_rsp = 4;
    // Writing slot 254 sets the full flag and sends the index back to 0.
    if (zv_gatt_scan_count < kScanRingLast) {
        zv_gatt_scan_count++;
    } else {
        zorv_gatt_scan_full = ZORV_GATT_SCAN_FULL;
        zv_gatt_scan_count = 0;
    }
    return true;
}

void zv_ble_gatt_client_scan_cb(const UINT8 *report, UINT16 length)
{
    /* Event type, address type, address, data length, data; the RSSI
     * byte follows the data in the event the report came from. */
    if (report == nullptr || length < 9)
        return;
    const uint8_t dataLen = report[8];
    // Bounds the data to the 31 bytes of a legacy advertisement and to what arrived: 20 data bytes
    // need a report of at least 29.
    if (dataLen > 31 || uint32_t(9) + dataLen > length) {
        ZV_LOG("len=%d", int(dataLen));
        return;
    }
    const uint8_t *data = report + 9;
    const uint8_t *name = nullptr;
    uint8_t nameLen = 0;
    int names = 0;
    // Walks the length-type-data fields and stops after two names; if both a shortened (0x08) and
    // a complete (0x09) name occur, the later one is used.
    for (uint32_t at = 0; at < dataLen && names < 2;) {
        const uint8_t adLen = data[at];
        // A field that runs past the data discards the whole report: with 5 data bytes, a first
        // field of length 5 would need 6.
        if (adLen >= length || at + 1 + adLen > dataLen)
            return;
        if (adLen == 0)
            break;
        if (data[at + 1] == 0x08 || data[at + 1] == 0x09) {
            name = data + at + 2;
            // The field's length counts its type byte, which is not part of the name.
            nameLen = uint8_t(adLen - 1);
            names++;
        }
        at += 1u + adLen;
    }
    // Asked only after the report has been parsed, so a malformed one does not take a slot and
    // suppress a good one that follows.
    if (!zv_ble_gatt_check_scan_device(report + 2, report[0]))
        return;
    auto *r = static_cast<zv_ble_scan_report_info_s *>(calloc(1, sizeof(zv_ble_scan_report_info_s)));
    if (r == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    // Cut to the record's field; the full name is still in the raw data.
    if (nameLen > sizeof r->name)
        nameLen = sizeof r->name;
    r->name_length = nameLen;
    if (name != nullptr)
        memcpy(r->name, name, nameLen);
    r->addr_type = report[1];
    memcpy(r->addr.addr, report + 2, 6);
    r->event_type = report[0];
    r->data_length = dataLen;
    r->rssi = zorv_ble_rssi_magnitude(report[9 + dataLen]);
    memcpy(r->raw_data, data, dataLen);
    if (!zvgattc::post(ZORV_BLE_SCAN_REPORT_IND, uint32_t(uintptr_t(r)), 0))
        free(r);
}

bool zv_blt_gatt_client_event_handler(zv_event_t *event)
{
    if (event == nullptr)
        return false;
    const uint32_t id = event->id;
    // Read when the event is handled, not when the response came in, so it reflects the procedure
    // started last.
    const uint8_t state = zv_bt_ble_info.cur_state;
    if (id == ZORV_BLE_CONNECT_IND && (event->param1 & 0xFF) == 0) {
        zv_bt_ble_info.conn_id = uint16_t(event->param3);
        // The address is remembered because the disconnect branch writes it back into its own
        // event's payload.
        if (event->param2 != 0)
            memcpy(zv_bt_ble_info.conn_addr.addr, reinterpret_cast<const void *>(uintptr_t(event->param2)), 6);
    } else if (id == ZORV_BLE_DISCONNECT_IND && (event->param1 & 0xFF) == 0) {
        zv_bt_ble_info.conn_id = kNoConnection;
        if (event->param2 != 0)
            memcpy(reinterpret_cast<void *>(uintptr_t(event->param2)), zv_bt_ble_info.conn_addr.addr, 6);
    } else if (id == ZORV_BLE_SCAN_REPORT_IND) {
        // Reports may still be queued when scanning stops. Returning true keeps the loop from
        // delivering or releasing the event, so the payload has to be freed here.
        if (zorv_ble_scan_is_stop()) {
            free(reinterpret_cast<void *>(uintptr_t(event->param2)));
            return true;
        }
    } else if (id == ZORV_BLE_GATT_MTU) {
        zv_bt_ble_info.mtu = uint16_t(event->param3);
    } else if (id == ZORV_BLE_GATT_DISCOVER_SERVICE_IND && state == ZV_BLE_STATE_GATT_DISCOVER_SERVICE_BY_UUID &&
               event->param2 != 0) {
        const zv_ble_gatt_uuid_s &u = zv_bt_ble_info.uuid;
        // A 128-bit UUID is held low byte first, so its 16-bit part sits in bytes 12 and 13: 0x0F
        // and 0x18 give 0x180F.
        const uint16_t asked =
            u.uuid_type == ZV_BLE_GATT_SHORT_UUID ? u.uuid_s : uint16_t(u.uuid_l[12] | u.uuid_l[13] << 8);
        auto *rec = reinterpret_cast<zv_ble_uuid_handle_pdu_s *>(uintptr_t(event->param2));
        for (int32_t i = 0; i < rec->num && i < kMaxEntries; i++)
            rec->uuid_handle[i].uuid_s = asked;
    } else if (id == ZORV_BLE_GATT_DISCOVER_CHARA_IND && state == ZV_BLE_STATE_GATT_READ_CHARA_VALUE_BY_UUID) {
        // Both events carry the same kind of payload, so changing the id is enough.
        event->id = ZORV_BLE_GATT_READ_BY_UUID_RSP_IND;
    } else if (id == ZORV_BLE_GATT_WRITE_RSP_IND && state == ZV_BLE_STATE_GATT_WRITE_DESCRICPTIOR) {
        event->id = ZORV_BLE_GATT_WRITE_DESC_RSP_IND;
    } else if (id == ZORV_BLE_GATT_READ_RSP_IND && state == ZV_BLE_STATE_GATT_READ_DESCRICPTIOR &&
               event->param2 != 0) {
        event->id = ZORV_BLE_GATT_READ_DESC_RSP_IND;
    }
    // The loop goes on to deliver the event, with the changes made above, and to release its
    // payload.
    return false;
}

} // extern "C"

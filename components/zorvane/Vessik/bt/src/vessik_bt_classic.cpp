/* The image's Bluetooth switch, name and filter, and classic Bluetooth over
 * the open API, with the classic translator. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ats_prod.h"
#include "vessik_bt.h"
#include "vessik_bt_translate.h"
#include "vessik_debug.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"
#include "zv_bt_spp.h"

// Runs the common Bluetooth switch, name and report filter, and wraps classic Bluetooth for the
// image. Calls return 0 or -1, and the classic ones also log the API's failure code.
// Vessik_BT_Init stores the user callback and registers classicTranslator, which turns inquiry,
// hands-free and serial-port events into heap records for that callback. Vessik_BT_Release clears
// the callback and unregisters the translator, after which an init can install a different
// callback.
static_assert(sizeof(Vessik_BtInquiryInfo) == 40 && offsetof(Vessik_BtInquiryInfo, device_class) == 32 &&
                  offsetof(Vessik_BtInquiryInfo, status) == 36,
              "inquiry record as the image reads it");
// Both are one state byte and a six-byte address. profileState allocates the serial-port type for
// hands-free events too, which works only while the two layouts agree.
static_assert(sizeof(Vessik_BtHfpEventInfo) == 7 && sizeof(Vessik_BtSppEventInfo) == 7, "profile event records");
static_assert(sizeof(Vessik_BtSppData) == 8, "serial-port data record");
static_assert(sizeof(Vessik_BtBleLocalName) == sizeof(zv_bt_ble_local_name_s), "name record");

namespace vessik::bt {
namespace {

// Null means that events are dropped. Vessik_BT_Init fills it only while it is null; release and
// the test reset empty it.
Vessik_BT_Callback volatile g_bt_user_cb = nullptr;

int result(int32_t code) { return code == ZV_BT_SUCCESS ? 0 : -1; }

/* A classic call's result; a failure is logged with the API's code. */
int logged(int32_t code, const char *what)
{
    if (code == ZV_BT_SUCCESS)
        return 0;
    Vessik_Debug_Output("%s failed, errcode=%x", what, unsigned(code));
    return -1;
}

// The event itself is valid only during the callback, but a record behind param2 is not freed here
// and becomes the receiver's to free.
void deliver(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &src, uint32_t param2)
{
    Vessik_Event ev = {id, src.param1, param2, src.param3};
    cb(&ev, nullptr);
}

void *payloadOf(const zv_event_t &ev) { return reinterpret_cast<void *>(uintptr_t(ev.param2)); }

// Zeroed memory matters to the users of this: inquiry relies on it to end a short device name,
// without writing a terminator itself.
template <typename T> T *newRecord()
{
    auto *r = static_cast<T *>(calloc(1, sizeof(T)));
    if (r == nullptr)
        Vessik_Debug_Output("malloc failed.");
    return r;
}

/* Each translation returns false when the event is dropped (no memory). A
 * source without a payload is passed on with param2 0. */
bool inquiry(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_bt_inquiry_info_s *>(payloadOf(ev));
    if (src == nullptr) {
        deliver(cb, id, ev, 0);
        return true;
    }
    auto *r = newRecord<Vessik_BtInquiryInfo>();
    if (r == nullptr)
        return false;
    memcpy(r->addr, src->addr.addr, 6);
    r->rssi = src->rssi;
    // Stops at the first zero or at the end of the image's array, whichever comes first. A name
    // that fills the array therefore has no zero after it, so readers must bound it by the array
    // size.
    for (size_t n = 0; n < sizeof r->device_name && src->device_name[n] != 0; n++)
        r->device_name[n] = src->device_name[n];
    r->device_class = src->device_class;
    r->status = src->status;
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
    return true;
}

/* Hands-free and serial-port state records have the same shape. */
bool profileState(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_bt_profile_event_info_t *>(payloadOf(ev));
    if (src == nullptr) {
        deliver(cb, id, ev, 0);
        return true;
    }
    auto *r = newRecord<Vessik_BtSppEventInfo>();
    if (r == nullptr)
        return false;
    // The image's state is one byte, so only the low 8 bits are kept: 0x0102 would arrive as 2.
    r->state = uint8_t(src->state & 0xFF);
    memcpy(r->addr, src->addr.addr, 6);
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
    return true;
}

// Allocates a record and a separate data buffer; after delivery the receiver owns both.
bool sppData(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_bt_spp_data_info_t *>(payloadOf(ev));
    if (src == nullptr) {
        deliver(cb, id, ev, 0);
        return true;
    }
    auto *r = newRecord<Vessik_BtSppData>();
    if (r == nullptr)
        return false;
    // Zero-filled, one byte longer: the data is followed by a zero byte.
    r->data = static_cast<uint8_t *>(calloc(1, size_t(src->dataLen) + 1));
    if (r->data == nullptr) {
        Vessik_Debug_Output("buf malloc error");
        // Not delivered yet, so the record is released here; otherwise the dropped event would
        // leak it.
        free(r);
        return false;
    }
    r->len = src->dataLen;
    // Without a source buffer the length still reads dataLen and the image sees that many zero
    // bytes, unlike gattData on the LE side, which sets the length to 0.
    if (src->buf != nullptr)
        memcpy(r->data, src->buf, src->dataLen);
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
    return true;
}

} // namespace

void classicTranslator(zv_event_t *event, void *)
{
    // A single read into a local keeps the null check and the delivery on the same pointer if a
    // release clears the variable meanwhile.
    Vessik_BT_Callback cb = g_bt_user_cb;
    if (event == nullptr || cb == nullptr)
        return;
    const zv_event_t &ev = *event;
    // Unsigned arithmetic: an id below the base wraps to a very large number, so it falls outside
    // the range test below instead of matching it.
    const uint32_t n = ev.id - ZV_BT_BASE;
    switch (ev.id) {
    case ZORV_BT_START_STATUS_IND:
        Vessik_Debug_Output("ZORV_BT_START_STATUS_IND");
        deliver(cb, VESSIK_BT_EV_STARTED, ev, ev.param2);
        return;
    case ZORV_BT_STOP_STATUS_IND:
        Vessik_Debug_Output("ZORV_BT_STOP_STATUS_IND");
        deliver(cb, VESSIK_BT_EV_STOPPED, ev, ev.param2);
        return;
    // The translation's result is ignored here and in the cases below; a dropped event has already
    // been logged by the failed allocation.
    case ZORV_BT_INQUIRY_IND: inquiry(cb, VESSIK_BT_EV_INQUIRY, ev); return;
    case ZORV_BT_INQUIRY_END_IND: inquiry(cb, VESSIK_BT_EV_INQUIRY_END, ev); return;
    case ZORV_BT_SPP_CONNECT_IND: profileState(cb, VESSIK_BT_EV_SPP_CONNECT, ev); return;
    case ZORV_BT_SPP_DISCONNECT_IND: profileState(cb, VESSIK_BT_EV_SPP_DISCONNECT, ev); return;
    case ZORV_BT_SPP_RECV_DATA_IND: sppData(cb, VESSIK_BT_EV_SPP_DATA, ev); return;
    default: break;
    }
    // The thirteen hands-free events are mapped by offset rather than one by one: n = 205 becomes
    // VESSIK_BT_EV_HFP_FIRST + 5. This relies on the image's numbers running in the same order
    // without gaps.
    if (n >= 200 && n <= 212) {
        profileState(cb, VESSIK_BT_EV_HFP_FIRST + (n - 200), ev);
        return;
    }
    Vessik_Debug_Output("Unknow event:%x.", unsigned(ev.id));
}

// Called by resetForTest in the LE file, because the callback is private to this one.
void resetClassicForTest() { g_bt_user_cb = nullptr; }

} // namespace vessik::bt

using namespace vessik::bt;

/* ---- switching, name and filter ---- */

int Vessik_BTBLE_Start(void) { return result(zv_bt_start()); }

int Vessik_BTBLE_Stop(void) { return result(zv_bt_stop()); }

int Vessik_BTBLE_GetStatus(uint8_t *status)
{
    if (status == nullptr)
        return -1;
    // Read into a local of the API's enum type, since the image's status is a single byte. The
    // caller's byte is written only on success.
    zv_bt_state_e state = ZV_BT_STOPED;
    if (zv_bt_get_state(&state) != ZV_BT_SUCCESS)
        return -1;
    *status = uint8_t(state);
    return 0;
}

int Vessik_BTBLE_SetLocalName(Vessik_BtBleLocalName *name)
{
    if (name == nullptr)
        return -1;
    zv_bt_ble_local_name_s rec = {};
    // The whole array is copied, so bytes after the name's end go down too. The size check at the
    // top keeps this copy within the API's record.
    memcpy(rec.name, name->name, sizeof name->name);
    rec.code_type = name->code_type;
    return result(zv_bt_ble_set_localname(&rec));
}

int Vessik_BTBLE_GetLocalName(Vessik_BtBleLocalName *name)
{
    if (name == nullptr)
        return -1;
    zv_bt_ble_local_name_s rec = {};
    if (zv_bt_ble_get_localname(&rec) != ZV_BT_SUCCESS)
        return -1;
    // Cleared first because the loop below stops at the name's end; otherwise the rest of the
    // caller's old name would remain after a shorter one.
    memset(name->name, 0, sizeof name->name);
    for (size_t n = 0; n < sizeof name->name && rec.name[n] != 0; n++)
        name->name[n] = rec.name[n];
    name->code_type = rec.code_type;
    return 0;
}

/* The image's 1 (repeated reports filtered) is the platform's 0. */
int Vessik_BTBLE_SetScanReportFilter(uint8_t act)
{
    return result(zv_bt_same_dev_filter_set(act ? ZV_BT_SAME_DEV_FILTER_ON : ZV_BT_SAME_DEV_FILTER_OFF));
}

int Vessik_BTBLE_GetScanReportFilter(uint8_t *act)
{
    if (act == nullptr)
        return -1;
    uint8_t sw = 0;
    if (zv_bt_same_dev_filter_get(&sw) != ZV_BT_SUCCESS)
        return -1;
    *act = sw == ZV_BT_SAME_DEV_FILTER_ON ? 1 : 0;
    return 0;
}

/* ---- classic ---- */

int Vessik_BT_Init(Vessik_BtInitStruct *init)
{
    if (init == nullptr || init->bt_user_cb == nullptr) {
        Vessik_Debug_Output("bt callback is NULL.");
        return -1;
    }
    if (g_bt_user_cb == nullptr)
        g_bt_user_cb = init->bt_user_cb; // a second init keeps the first callback
    // Runs on a repeated init as well, so the translator is registered again even though the
    // stored callback stays as it was.
    if (zv_bt_ble_register_event_cb(classicTranslator) != ZV_BT_SUCCESS) {
        Vessik_Debug_Output("BT callback register failed.");
        return -1;
    }
    return 0;
}

int Vessik_BT_Release(void)
{
    // Cleared before unregistering, so an event that arrives in between is dropped by the
    // translator's null check. It also lets the next init store a new callback.
    g_bt_user_cb = nullptr;
    return result(zv_bt_ble_register_event_cb(nullptr));
}

int Vessik_BT_SetVisibleMode(uint8_t mode) { return logged(zv_classic_bt_set_scanmode(mode), "set scanmode"); }

int Vessik_BT_GetVisibleMode(uint8_t *mode)
{
    if (mode == nullptr)
        return -1;
    // The API writes directly through the caller's pointer here, without a local in between.
    return logged(zv_classic_bt_get_scanmode(mode), "get scanmode");
}

int Vessik_BT_GetLocalAddr(Vessik_BtBleAddr *addr)
{
    if (addr == nullptr)
        return -1;
    zv_bt_addr_s a = {};
    // The failure is logged inside the call, so only the result needs testing. The caller's
    // address is not touched in that case.
    if (logged(zv_classic_bt_get_localaddr(&a), "get local addr") != 0)
        return -1;
    memcpy(addr->addr, a.addr, 6);
    return 0;
}

/* The service type is not passed: the API searches for every device. */
int Vessik_BT_StartInquiry(uint8_t) { return logged(zv_classic_bt_start_inquiry(0), "start inquiry"); }

int Vessik_BT_CancelInquiry(void) { return logged(zv_classic_bt_cancel_inquiry(), "cancel inquiry"); }

int Vessik_BT_StartBond(Vessik_BtBleAddr *addr)
{
    // A null address gives -1 with no log line; only failures that come from the API are logged.
    // The other address calls below do the same.
    return addr == nullptr ? -1 : logged(zv_classic_bt_start_bond(apiAddr(*addr)), "start bond");
}

int Vessik_BT_CancelBond(Vessik_BtBleAddr *addr)
{
    return addr == nullptr ? -1 : logged(zv_classic_bt_cancel_bond(apiAddr(*addr)), "cancel bond");
}

int Vessik_BT_RemoveBondDev(Vessik_BtBleAddr *addr)
{
    return addr == nullptr ? -1 : logged(zv_classic_bt_remove_typical_bond_device(apiAddr(*addr)), "remove bond");
}

int Vessik_BT_RemoveAllBondDev(void) { return logged(zv_classic_bt_remove_all_bond_device(), "remove all bond"); }

/* Reconnection is not offered: both succeed and do nothing. */
int Vessik_BT_Reconnect(void) { return 0; }

int Vessik_BT_Reconnect_Set(uint8_t, uint32_t) { return 0; }

// No argument is supplied to the API's init; connection and data events reach the image through
// classicTranslator, so Vessik_BT_Init is needed to receive them.
int Vessik_BT_SPP_Init(void) { return logged(zv_bt_spp_init(nullptr), "bt spp init"); }

int Vessik_BT_SPP_Release(void) { return logged(zv_bt_spp_release(), "bt spp release"); }

int Vessik_BT_SPP_Connect(Vessik_BtBleAddr *addr)
{
    return addr == nullptr ? -1 : logged(zv_bt_spp_connect(apiAddr(*addr)), "bt spp connect");
}

int Vessik_BT_SPP_Disconnect(void) { return logged(zv_bt_spp_disconnect(), "bt spp disconnect"); }

int Vessik_BT_SPP_Send(Vessik_BtSppData *data)
{
    // Both the record and its buffer must be present, but a length of 0 is not refused here and
    // goes on to the API.
    if (data == nullptr || data->data == nullptr)
        return -1;
    return logged(zv_bt_spp_data_send(data->data, data->len), "bt spp send");
}

/* The image's LE: advertising, scanning, connections, GATT server and
 * client and the security manager over the open API, with the LE
 * translator and the pairing state it keeps. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "vessik_bt.h"
#include "vessik_bt_translate.h"
#include "vessik_debug.h"
#include "zv_ble.h"
#include "zv_ble_gatt_client.h"
#include "zv_ble_gatt_server.h"
#include "zv_bt.h"
#include "zv_dev.h"

// Bridges the image's LE calls to the open API and carries the API's events back. Calls going down
// convert the image's structures and reduce the API's codes to 0 or -1. Events coming up enter
// bleTranslator, which finds a row in kRows, copies the payload into a heap record and hands that
// to the user callback. A server or client init must store that callback first, because events are
// dropped while it is null. The pairing state and paired flag are shared: events update them, and
// the security-manager calls read them.
static_assert(sizeof(Vessik_BleUpdateConnInfos) == 10, "connection update record");
static_assert(sizeof(Vessik_BleScanReportInfo) == 74, "scan report record");
// The last offset pins the whole layout: the two-byte att_handle starts at 270 and ends the record
// at 272. A change to the data array's size would move it and stop the build here.
static_assert(sizeof(Vessik_BleGattData) == 272 && offsetof(Vessik_BleGattData, att_handle) == 270,
              "GATT data record");
static_assert(sizeof(Vessik_BleGeneralData) == 8, "general data record");
static_assert(sizeof(Vessik_BleHandleUUIDInfo) == 22, "service record");
static_assert(sizeof(Vessik_BleSmpUserInfo) == 12 && offsetof(Vessik_BleSmpUserInfo, pin) == 8,
              "security-manager request record");
// Vessik_BLE_SmpGetPairedDevInfo casts the image's array to the API's type and lets the API fill
// it in place, so entries of a different size would land at the wrong offsets.
static_assert(sizeof(Vessik_BleSmpDevInfo) == sizeof(zv_ble_smp_dev_info_s), "paired device record");

namespace vessik::bt {

// Defined in vessik_bt_classic.cpp and declared here by hand, so the two signatures must be kept
// in step.
void resetClassicForTest();

namespace {

// One slot serves both GATT roles: the server and client inits write the same variable, so the
// later init decides where LE events go. The release calls leave it set.
Vessik_BT_Callback volatile g_ble_user_cb = nullptr;
// Becomes PAIRING on a security-manager request or a call to Vessik_BLE_SmpStartPair, PAIRED when
// pairing completes with param1 0, and NOT_PAIRING on either address event (rows 100 and 101).
volatile uint8_t g_pair_state = VESSIK_BLE_SMP_NOT_PAIRING;
// Set by a successful pairComplete and cleared by the disconnect event or resetForTest.
// Vessik_BLE_SmpStartPair reads it to skip a second pairing.
volatile uint8_t g_dev_paired = 0;

/* Event counters that feed the watchdog through a flood of reports. */
constexpr uint16_t kScanReportsPerFeed = 200;
// Notifications and indications share this limit but are counted apart, so 60 of one and 60 of the
// other feed nothing yet.
constexpr uint16_t kReceivedPerFeed = 100;
uint16_t g_scan_reports = 0;
uint16_t g_notifications = 0;
uint16_t g_indications = 0;

void deviceFeed() { zv_dev_feed_wdt(); }
// Must not be null, since countAndFeed calls it unchecked; setWatchdogFeed keeps that rule by
// putting deviceFeed back when it is given null.
void (*g_feed)() = deviceFeed;

// Feeds on the call that brings the count up to the limit and then starts again from zero. With a
// limit of 200, calls 1 to 199 return early and the 200th feeds, then the 400th.
void countAndFeed(uint16_t &count, uint16_t every)
{
    if (++count < every)
        return;
    count = 0;
    g_feed();
}

// Every API failure becomes -1, so the API's own code is lost here. A caller that wants it in the
// log must read it before this, as Vessik_BLE_ExchangeMtu does.
int result(int32_t code) { return code == ZV_BT_SUCCESS ? 0 : -1; }

// Copies both the long and the short form whatever uuid_type says, leaving the API to pick the one
// that the type names.
zv_ble_gatt_uuid_s apiUuid(const Vessik_BleGattUuid &uuid)
{
    zv_ble_gatt_uuid_s u = {};
    u.uuid_type = uuid.uuid_type;
    memcpy(u.uuid_l, uuid.uuid_l, sizeof u.uuid_l);
    u.uuid_s = uuid.uuid_s;
    return u;
}

// The event lives on this stack frame, so the callback must not keep its address after returning.
// A record behind param2 is different: nothing here frees it after the call, so it belongs to the
// receiver. param1 and param3 pass through unchanged.
void deliver(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &src, uint32_t param2)
{
    Vessik_Event ev = {id, src.param1, param2, src.param3};
    cb(&ev, nullptr);
}

// Events carry pointers as 32-bit numbers in param2. The step through uintptr_t makes the integer
// as wide as a pointer before the cast.
const void *payloadOf(const zv_event_t &ev) { return reinterpret_cast<const void *>(uintptr_t(ev.param2)); }

// The memory is zeroed, so a field or padding byte that a translation does not set reads as 0 in
// the image. Failure is logged here, and callers just return.
void *allocate(size_t size)
{
    void *p = calloc(1, size);
    if (p == nullptr)
        Vessik_Debug_Output("malloc failed.");
    return p;
}

template <typename T> T *newRecord() { return static_cast<T *>(allocate(sizeof(T))); }

/* Each translation hands the image a record of its own, or drops the event
 * (nothing left allocated) when memory runs out. A source without a payload
 * is passed on with param2 0. */
void address(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    // The source belongs to the API's event, so its six bytes are copied rather than the pointer
    // being passed on.
    const auto *src = static_cast<const uint8_t *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    auto *r = newRecord<Vessik_BtBleAddr>();
    if (r == nullptr)
        return;
    memcpy(r->addr, src, 6);
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

void connUpdate(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_ble_update_conn_infos_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    // The list below fills the record by position, with the maximum interval ahead of the minimum.
    // Reordering the record's fields would swap values without a build error, as the size check
    // would still hold.
    auto *r = newRecord<Vessik_BleUpdateConnInfos>();
    if (r == nullptr)
        return;
    *r = {src->conn_id, src->max_interval, src->min_interval, src->latency, src->timeout};
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

// Copies a report field by field because the two structures need not share a layout. The image's
// size is fixed at 74 bytes by the check above.
void scanReport(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_ble_scan_report_info_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    auto *r = newRecord<Vessik_BleScanReportInfo>();
    if (r == nullptr)
        return;
    r->name_length = src->name_length;
    // The whole array is copied, not just name_length bytes, so the length field tells the reader
    // where the name ends. The same holds for raw_data and data_length.
    memcpy(r->name, src->name, sizeof r->name);
    r->addr_type = src->addr_type;
    memcpy(r->addr, src->addr.addr, 6);
    r->event_type = src->event_type;
    r->data_length = src->data_length;
    r->rssi = src->rssi;
    memcpy(r->raw_data, src->raw_data, sizeof r->raw_data);
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

// Flattens the API's record, which points to its data, into one that contains the data, so the
// receiver has a single block to free.
void gattData(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_ble_gatt_data_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    auto *r = newRecord<Vessik_BleGattData>();
    if (r == nullptr)
        return;
    // The image's record holds 250 bytes: what is longer is cut there.
    const uint16_t len = src->len < VESSIK_BLE_GATT_DATA_MAX ? src->len : VESSIK_BLE_GATT_DATA_MAX;
    // A source of 300 bytes gives len 250 and the first 250 bytes; one of 20 gives 20. The
    // remainder is lost, and the event carries no sign that it was cut.
    r->len = len;
    // With no data pointer the length is set back to 0, so the image does not take the zeroed
    // array for received bytes. The UUID and handle are still delivered.
    if (src->data != nullptr)
        memcpy(r->data, src->data, len);
    else
        r->len = 0;
    r->uuid_s = src->uuid_s;
    memcpy(r->uuid_l, src->uuid_l, sizeof r->uuid_l);
    r->att_handle = src->att_handle;
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

// Builds two blocks, the record and a separate buffer behind its data pointer. The receiver owns
// both and has to free the buffer before the record.
void generalData(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_att_general_rsp_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    auto *r = newRecord<Vessik_BleGeneralData>();
    if (r == nullptr)
        return;
    // A missing payload pointer overrides the stated length, so the copy below does not read
    // through null.
    const uint16_t len = src->pay_load != nullptr ? src->length : 0;
    // At least one byte is requested, because calloc may return null for size 0 and that would
    // look like running out of memory. The data pointer is therefore valid even when the length is
    // 0.
    r->data = static_cast<uint8_t *>(allocate(len > 0 ? len : 1));
    if (r->data == nullptr) {
        // The record has not been delivered yet, so this function still owns it and must release
        // it before dropping the event.
        free(r);
        return;
    }
    r->length = len;
    if (len > 0)
        memcpy(r->data, src->pay_load, len);
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

/* One call per listed service, each with a record of its own. */
void serviceList(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    const auto *src = static_cast<const zv_ble_uuid_handle_pdu_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    // Only the low byte of num is used as the count: 0x0103 gives 3.
    const size_t count = uint8_t(src->num & 0xFF);
    const size_t max = sizeof src->uuid_handle / sizeof src->uuid_handle[0];
    // Bounded by the array's size as well as the count, so a larger count cannot read past the
    // PDU. With a count of 0 the callback is not called at all.
    for (size_t i = 0; i < count && i < max; i++) {
        const zv_ble_uuid_handle_s &e = src->uuid_handle[i];
        auto *r = newRecord<Vessik_BleHandleUUIDInfo>();
        // Services already delivered stay with the image; the rest of the list is dropped, and no
        // event tells the image that it ended early.
        if (r == nullptr)
            return;
        r->start_handle = e.start_handle;
        r->end_handle = e.end_handle;
        r->uuid_s = e.uuid_s;
        memcpy(r->uuid_l, e.uuid_l, sizeof r->uuid_l);
        deliver(cb, id, ev, uint32_t(uintptr_t(r)));
    }
}

void smpRequest(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    // Set before the payload check and the allocation, so the state reads PAIRING inside the
    // callback and also when the event is dropped for lack of memory.
    g_pair_state = VESSIK_BLE_SMP_PAIRING;
    const auto *src = static_cast<const zv_ble_smp_user_info_s *>(payloadOf(ev));
    if (src == nullptr)
        return deliver(cb, id, ev, 0);
    auto *r = newRecord<Vessik_BleSmpUserInfo>();
    if (r == nullptr)
        return;
    r->cid = src->cid;
    r->pair_mode = src->pair_mode;
    r->pin = src->pin;
    deliver(cb, id, ev, uint32_t(uintptr_t(r)));
}

// Passes param2 on as a plain value, with no record allocated. The state is updated before the
// callback runs, so a callback that asks devicePaired() sees the new answer.
void pairComplete(Vessik_BT_Callback cb, uint32_t id, const zv_event_t &ev)
{
    // param1 0 means success. Another value is logged and delivered too, but changes neither the
    // pairing state nor the paired flag.
    if (ev.param1 == 0) {
        g_dev_paired = 1;
        g_pair_state = VESSIK_BLE_SMP_PAIRED;
    } else {
        Vessik_Debug_Output("pair failed");
    }
    deliver(cb, id, ev, ev.param2);
}

// Names the translation a row needs, so that events with the same payload type share one function.
// A new value needs a case in bleTranslator's switch, which has no default.
enum class Kind : uint8_t { Plain, Address, ConnUpdate, Scan, Gatt, General, Services, SmpRequest, PairDone };

// Links one API event to the image's event number and the way its payload is converted.
struct Row {
    uint8_t number; /* n of 0x820B0000 + n, 100..141 */
    uint8_t image;
    Kind kind;
};

// For example, API event base + 103 becomes image event 19 through scanReport. Numbers 122 to 139
// have no row and end up as unknown events. The order of rows does not matter to the search, but a
// number listed twice would use its first row.
const Row kRows[] = {
    {100, 16, Kind::Address},  {101, 17, Kind::Address},    {102, 18, Kind::ConnUpdate}, {103, 19, Kind::Scan},
    {104, 20, Kind::Plain},    {105, 21, Kind::Gatt},       {106, 22, Kind::Gatt},       {107, 23, Kind::General},
    {108, 24, Kind::General},  {109, 25, Kind::Plain},      {110, 26, Kind::Plain},      {111, 27, Kind::Services},
    {112, 28, Kind::General},  {113, 29, Kind::General},    {114, 30, Kind::Plain},      {115, 31, Kind::Plain},
    {116, 32, Kind::General},  {117, 33, Kind::General},    {118, 34, Kind::General},    {119, 35, Kind::Plain},
    {120, 36, Kind::General},  {121, 37, Kind::Plain},      {140, 63, Kind::PairDone},   {141, 64, Kind::SmpRequest},
};

// Searches from the start and returns a pointer into the static table, or null for an event
// without a row.
const Row *rowFor(uint32_t id)
{
    for (const Row &row : kRows)
        if (id == ZV_BT_BASE + row.number)
            return &row;
    return nullptr;
}

} // namespace

void bleTranslator(zv_event_t *event, void *)
{
    // Read once into a local, so the null check and the later call use the same pointer even if an
    // init or reset changes the variable in between.
    Vessik_BT_Callback cb = g_ble_user_cb;
    if (event == nullptr || cb == nullptr)
        return;
    const zv_event_t &ev = *event;
    // Start and stop are tested ahead of the table and use the named image events; param2 goes
    // through as a plain value.
    if (ev.id == ZORV_BT_START_STATUS_IND || ev.id == ZORV_BT_STOP_STATUS_IND)
        return deliver(cb, ev.id == ZORV_BT_START_STATUS_IND ? VESSIK_BT_EV_STARTED : VESSIK_BT_EV_STOPPED, ev,
                       ev.param2);
    const Row *row = rowFor(ev.id);
    if (row == nullptr) {
        Vessik_Debug_Output("Unknow event:%x.", unsigned(ev.id));
        return;
    }
    switch (row->kind) {
    case Kind::Plain: return deliver(cb, row->image, ev, ev.param2);
    case Kind::Address:
        // Both address events start or end a connection's pairing from scratch, so the state is
        // reset before the callback sees the event.
        g_pair_state = VESSIK_BLE_SMP_NOT_PAIRING;
        // Only the disconnect event clears the paired flag; the other address event leaves it
        // alone.
        if (ev.id == ZORV_BLE_DISCONNECT_IND)
            g_dev_paired = 0;
        return address(cb, row->image, ev);
    case Kind::ConnUpdate: return connUpdate(cb, row->image, ev);
    case Kind::Scan:
        // Counted before the translation, so the watchdog is fed even when reports are being
        // dropped for lack of memory.
        countAndFeed(g_scan_reports, kScanReportsPerFeed);
        return scanReport(cb, row->image, ev);
    case Kind::Gatt: return gattData(cb, row->image, ev);
    case Kind::General:
        // Of the events that share the General kind, just these two are counted; the others go
        // straight to generalData.
        if (ev.id == ZORV_BLE_GATT_RECV_NOTIFICATION_IND)
            countAndFeed(g_notifications, kReceivedPerFeed);
        else if (ev.id == ZORV_BLE_GATT_RECV_INDICATION_IND)
            countAndFeed(g_indications, kReceivedPerFeed);
        return generalData(cb, row->image, ev);
    case Kind::Services: return serviceList(cb, row->image, ev);
    case Kind::SmpRequest: return smpRequest(cb, row->image, ev);
    case Kind::PairDone: return pairComplete(cb, row->image, ev);
    }
}

uint8_t pairState() { return g_pair_state; }

bool devicePaired() { return g_dev_paired != 0; }

void setWatchdogFeed(void (*feed)()) { g_feed = feed != nullptr ? feed : deviceFeed; }

// Resets the state of both translators but does not call the API, so a translator registered there
// stays registered and drops events until a new init stores a callback.
void resetForTest()
{
    resetClassicForTest();
    g_ble_user_cb = nullptr;
    g_pair_state = VESSIK_BLE_SMP_NOT_PAIRING;
    g_dev_paired = 0;
    g_scan_reports = g_notifications = g_indications = 0;
    g_feed = deviceFeed;
}

namespace {

// Shared body of the two GATT inits, which differ in the API function they pass and in their log
// texts. A null structure and a null callback are reported alike.
int roleInit(Vessik_BleInitStruct *init, int32_t (*apiInit)(zv_bt_callback), const char *nullMsg,
             const char *failMsg)
{
    if (init == nullptr || init->ble_user_cb == nullptr) {
        Vessik_Debug_Output("%s", nullMsg);
        return -1;
    }
    // Stored before the API init, so that an event raised while that call is running already finds
    // its receiver. It is not taken back when the init fails.
    g_ble_user_cb = init->ble_user_cb;
    if (apiInit(bleTranslator) != ZV_BT_SUCCESS) {
        Vessik_Debug_Output("%s", failMsg);
        return -1;
    }
    return 0;
}

} // namespace
} // namespace vessik::bt

using namespace vessik::bt;

int Vessik_BLE_GattServerInit(Vessik_BleInitStruct *init)
{
    return roleInit(init, zv_ble_gatt_server_init, "ble server callback is NULL.", "ble gatt server init failed.");
}

int Vessik_BLE_GattClientInit(Vessik_BleInitStruct *init)
{
    return roleInit(init, zv_ble_gatt_client_init, "ble client callback is NULL.", "ble gatt client init failed.");
}

// Releases the role in the API and nothing else: the user callback, pairing state and paired flag
// keep their values.
int Vessik_BLE_GattServerRelease(void) { return result(zv_ble_gatt_server_release()); }

int Vessik_BLE_GattClientRelease(void) { return result(zv_ble_gatt_client_release()); }

// Fetches into a local first, so the caller's address is left untouched when the API fails.
static int copyAddr(int32_t (*get)(zv_bt_addr_s *), Vessik_BtBleAddr *addr)
{
    if (addr == nullptr)
        return -1;
    zv_bt_addr_s a = {};
    if (get(&a) != ZV_BT_SUCCESS)
        return -1;
    memcpy(addr->addr, a.addr, 6);
    return 0;
}

int Vessik_BLE_GetPublic_addr(Vessik_BtBleAddr *addr) { return copyAddr(zv_ble_get_public_addr, addr); }

int Vessik_BLE_GetRandom_addr(Vessik_BtBleAddr *addr) { return copyAddr(zv_ble_get_random_addr, addr); }

int Vessik_BLE_AdvSetParam(Vessik_BleAdvParam *param)
{
    if (param == nullptr)
        return -1;
    // Zeroed first, so a member of the API's structure that is not assigned below goes down as 0
    // rather than as stack contents.
    zv_bleadv_param_s p = {};
    p.max_adv = param->max_adv;
    p.min_adv = param->min_adv;
    p.adv_type = param->adv_type;
    p.own_addr_type = param->own_addr_type;
    p.channel_map = param->channel_map;
    p.filter = param->filter;
    p.discov_mode = param->discov_mode;
    p.no_br_edr = param->no_br_edr;
    p.enable_adv = param->enable_adv;
    return result(zv_bleadv_set_param(p));
}

// Serves both advertising and scan response data. The full array is copied whatever date_len says,
// and the length is not checked against it here.
static zv_bleadv_set_data_s advData(const Vessik_BleAdvSetData &data)
{
    zv_bleadv_set_data_s d = {};
    d.date_len = data.date_len;
    memcpy(d.data, data.data, sizeof d.data);
    return d;
}

int Vessik_BLE_AdvSetData(Vessik_BleAdvSetData *data)
{
    return data == nullptr ? -1 : result(zv_bleadv_set_data(advData(*data)));
}

int Vessik_BLE_AdvSetScanRspData(Vessik_BleAdvSetData *data)
{
    return data == nullptr ? -1 : result(zv_bleadv_set_scan_rsp_data(advData(*data)));
}

int Vessik_BLE_AdvStart(void) { return result(zv_bleadv_start()); }

int Vessik_BLE_AdvStop(void) { return result(zv_bleadv_stop()); }

int Vessik_BLE_SetIbeaconData(Vessik_BleIbeaconCfg *cfg)
{
    return cfg == nullptr ? -1 : result(zv_ble_set_ibeacon_data(cfg->uuid_l, cfg->major, cfg->minor));
}

int Vessik_BLE_WriteIbeaconCfg(Vessik_BleIbeaconCfg *cfg)
{
    if (cfg == nullptr)
        return -1;
    zv_ble_ibeacon_cfg_s c = {};
    memcpy(c.uuid_l, cfg->uuid_l, sizeof c.uuid_l);
    c.major = cfg->major;
    c.minor = cfg->minor;
    return result(zv_ble_write_ibeacon_cfg(c));
}

// The caller's structure is written only after a successful read, so on -1 it still holds its
// earlier contents.
int Vessik_BLE_ReadIbeaconCfg(Vessik_BleIbeaconCfg *cfg)
{
    if (cfg == nullptr)
        return -1;
    zv_ble_ibeacon_cfg_s c = {};
    if (zv_ble_read_ibeacon_cfg(&c) != ZV_BT_SUCCESS)
        return -1;
    memcpy(cfg->uuid_l, c.uuid_l, sizeof c.uuid_l);
    cfg->major = c.major;
    cfg->minor = c.minor;
    return 0;
}

int Vessik_BLE_GattAddService(uint16_t server_id, Vessik_BleGattUuid *uuid, uint8_t primary)
{
    return uuid == nullptr ? -1 : result(zv_ble_gatt_add_service(server_id, apiUuid(*uuid), primary));
}

int Vessik_BLE_GattAddChara(uint16_t server_id, uint16_t chara_id, uint8_t char_prop, Vessik_BleGattUuid *uuid)
{
    return uuid == nullptr ? -1 : result(zv_ble_gatt_add_chara(server_id, chara_id, char_prop, apiUuid(*uuid)));
}

// Checks the UUID, which is dereferenced here, but passes value and value_len through unchecked.
int Vessik_BLE_GattAddCharaValue(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                 Vessik_BleGattUuid *uuid, uint16_t value_len, uint8_t *value)
{
    if (uuid == nullptr)
        return -1;
    return result(zv_ble_gatt_add_chara_value(server_id, chara_id, permission, apiUuid(*uuid), value_len, value));
}

int Vessik_BLE_GattAddCharaDesc(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                Vessik_BleGattUuid *uuid, uint16_t value_len, uint8_t *value)
{
    if (uuid == nullptr)
        return -1;
    return result(zv_ble_gatt_add_chara_desc(server_id, chara_id, permission, apiUuid(*uuid), value_len, value));
}

int Vessik_BLE_GattChangeCharaValue(uint16_t server_id, uint16_t chara_id, uint16_t value_len, uint8_t *value)
{
    return result(zv_ble_gatt_change_chara_value(server_id, chara_id, value_len, value));
}

// The mode is cast to the API's enum without a range check, so judging an unlisted number is left
// to the API.
int Vessik_BLE_GattAddOrClearServiceComplete(uint8_t type, uint8_t mode)
{
    return result(zv_ble_gatt_add_or_clear_service_complete(type, zv_ble_sys_service_mode_e(mode)));
}

int Vessik_BLE_SendData(uint16_t conn_id, uint16_t att_handle, uint8_t type, uint16_t length, uint8_t *value)
{
    // Any type other than VESSIK_BLE_INDICATION is sent as a notification; an unknown type is not
    // refused.
    if (type == VESSIK_BLE_INDICATION)
        return result(zv_ble_send_indication_data(conn_id, att_handle, length, value));
    return result(zv_ble_send_notification_data(conn_id, att_handle, length, value));
}

int Vessik_BLE_ExchangeMtu(uint16_t conn_id, uint16_t mtu)
{
    // The code is kept in a local rather than passed to result(), so that it can be logged before
    // it is reduced to -1.
    const int32_t r = zv_ble_exchange_mtu(conn_id, mtu);
    if (r == ZV_BT_SUCCESS)
        return 0;
    Vessik_Debug_Output("exchange mtu failed,errcode = %x", unsigned(r));
    return -1;
}

int Vessik_BLE_SmpSetConfig(Vessik_BleSmpCfg cfg)
{
    // Filled by position, so the order must follow the API structure: I/O capability,
    // authentication request, passkey, timeout.
    const zv_ble_smp_cfg_s c = {cfg.io_cap, cfg.auth_req, cfg.passkey, cfg.timeout};
    return result(zv_ble_smp_set_cfg(&c));
}

int Vessik_BLE_SmpGetConfig(Vessik_BleSmpCfg *cfg)
{
    if (cfg == nullptr)
        return -1;
    zv_ble_smp_cfg_s c = {};
    if (zv_ble_smp_get_cfg(&c) != ZV_BT_SUCCESS)
        return -1;
    *cfg = {c.io_cap, c.auth_req, c.passkey, c.timeout};
    return 0;
}

int Vessik_BLE_SmpStartPair(uint16_t conn_id)
{
    int r = 0;
    // On a connection that is already paired the API is not called and the result is 0, so callers
    // cannot tell this case from a pairing that has just started.
    if (g_dev_paired) {
        Vessik_Debug_Output("already paired");
    } else if (zv_ble_smp_start_paring(conn_id) != ZV_BT_SUCCESS) {
        Vessik_Debug_Output("pair start err");
        r = -1;
    }
    g_pair_state = VESSIK_BLE_SMP_PAIRING;
    return r;
}

int Vessik_BLE_SmpUserConfirm(Vessik_BleSmpUserConfirm confirm, uint16_t conn_id)
{
    // Cancelling needs a pairing in progress: after a disconnect the state is NOT_PAIRING, so a
    // cancel returns -1 without reaching the API. Other operations are not checked against the
    // state.
    if (confirm.pair_op == VESSIK_BLE_SMP_PAIR_CANCELLED && g_pair_state != VESSIK_BLE_SMP_PAIRING) {
        Vessik_Debug_Output("Not in pairing.");
        return -1;
    }
    const zv_ble_smp_user_confirm_s c = {confirm.pair_op, confirm.pin};
    return result(zv_ble_smp_user_confirm(conn_id, &c));
}

int Vessik_BLE_SmpGetPairedDevInfo(uint8_t paired_num, uint8_t *real_paired_num, Vessik_BleSmpDevInfo *dev_list)
{
    // At most 10 entries may be requested, and 0 passes the check. dev_list needs room for
    // paired_num records, as the API writes straight into it.
    if (real_paired_num == nullptr || dev_list == nullptr || paired_num > 10) {
        Vessik_Debug_Output("param invalid");
        return -1;
    }
    return result(zv_ble_smp_get_paired_dev_info(paired_num, real_paired_num,
                                                 reinterpret_cast<zv_ble_smp_dev_info_s *>(dev_list)));
}

int Vessik_BLE_SmpRemovePairedDev(Vessik_BtBleAddr *addr)
{
    if (addr == nullptr)
        return -1;
    const zv_bt_addr_s a = apiAddr(*addr);
    return result(zv_ble_smp_remove_paired_dev(&a));
}

int Vessik_BLE_SmpCleanPairedDev(void) { return result(zv_ble_smp_clean_paired_dev()); }

int Vessik_BLE_ScanSetParam(Vessik_BleScanParam *param)
{
    if (param == nullptr)
        return -1;
    zv_blescan_scan_s p = {};
    p.scan_mode = param->scan_mode;
    p.interval = param->interval;
    p.window = param->window;
    p.filter = param->filter;
    p.own_addr_type = param->own_addr_type;
    return result(zv_blescan_set_param(p));
}

int Vessik_BLE_ScanStart(void) { return result(zv_blescan_start()); }

int Vessik_BLE_ScanStop(void) { return result(zv_blescan_stop()); }

int Vessik_BLE_ConnectAddr(uint8_t addr_type, Vessik_BtBleAddr *addr)
{
    if (addr == nullptr)
        return -1;
    // The API has one connect function for each address type. A type that is neither public nor
    // random gives -1 and starts nothing.
    if (addr_type == VESSIK_BLE_ADDR_PUBLIC)
        return result(zv_ble_conncet_public_addr(apiAddr(*addr)));
    if (addr_type == VESSIK_BLE_ADDR_RANDOM)
        return result(zv_ble_conncet_random_addr(apiAddr(*addr)));
    return -1;
}

int Vessik_BLE_CancelConnect(Vessik_BtBleAddr *addr)
{
    return addr == nullptr ? -1 : result(zv_ble_cancel_connect(apiAddr(*addr)));
}

int Vessik_BLE_Disconnect(uint16_t conn_id) { return result(zv_ble_disconnect(conn_id)); }

/* The state is stored even when the call fails. */
int Vessik_BLE_GetConnectionStatus(Vessik_BtBleAddr *addr, uint8_t *status)
{
    if (addr == nullptr || status == nullptr)
        return -1;
    // Starts as disconnected, so a failing call that writes nothing still leaves a defined value
    // for the status stored below.
    zv_bt_ble_connection_state_e state = ZV_BT_BLE_CONN_DISCONNECTED;
    const int32_t r = zv_ble_get_connection_state(apiAddr(*addr), &state);
    *status = uint8_t(state);
    return result(r);
}

int Vessik_BLE_GattDiscoverAllService(uint16_t conn_id) { return result(zv_ble_gatt_discover_all_service(conn_id)); }

int Vessik_BLE_GattDiscoverByUuid(uint16_t conn_id, Vessik_BleGattUuid *uuid)
{
    return uuid == nullptr ? -1 : result(zv_ble_gatt_discover_by_uuid(conn_id, apiUuid(*uuid)));
}

int Vessik_BLE_GattDiscoverAllIncludes(uint16_t conn_id, Vessik_BleHandle *range)
{
    if (range == nullptr)
        return -1;
    // The range goes down as two handles, unchecked: an end below the start is left for the API to
    // refuse.
    return result(zv_ble_gatt_discover_all_includes(conn_id, range->start_handle, range->end_handle));
}

int Vessik_BLE_GattDiscoverAllChara(uint16_t conn_id, Vessik_BleHandle *range)
{
    if (range == nullptr)
        return -1;
    return result(zv_ble_gatt_discover_all_characteristic(conn_id, range->start_handle, range->end_handle));
}

int Vessik_BLE_GattDiscoverAllCharaDesc(uint16_t conn_id, Vessik_BleHandle *range)
{
    if (range == nullptr)
        return -1;
    return result(zv_ble_gatt_discover_chara_desc(conn_id, range->start_handle, range->end_handle));
}

int Vessik_BLE_GattReadCharaByUuid(uint16_t conn_id, Vessik_BleHandle *range, Vessik_BleGattUuid *uuid)
{
    if (range == nullptr || uuid == nullptr)
        return -1;
    // The API takes the UUID ahead of the handles, the reverse of this function's own parameter
    // order.
    return result(
        zv_ble_gatt_read_chara_value_by_uuid(conn_id, apiUuid(*uuid), range->start_handle, range->end_handle));
}

int Vessik_BLE_GattReadCharaByHandle(uint16_t conn_id, uint16_t handle, uint16_t offset, uint8_t islong)
{
    return result(zv_ble_gatt_read_chara_value_by_handle(conn_id, handle, offset, islong));
}

int Vessik_BLE_GattReadMultiChara(uint16_t conn_id, uint8_t *handles, uint16_t length)
{
    if (handles == nullptr)
        return -1;
    // The length is passed on as 8 bits, so callers must keep it at 255 or less.
    return result(zv_ble_gatt_read_mul_chara_value(conn_id, handles, uint8_t(length)));
}

int Vessik_BLE_GattReadCharaDesc(uint16_t conn_id, uint16_t handle, uint8_t islong)
{
    return result(zv_ble_gatt_read_chara_desc(conn_id, handle, islong));
}

int Vessik_BLE_GattWriteCharaDesc(uint16_t conn_id, uint16_t handle, Vessik_BleGeneralData *data)
{
    if (data == nullptr)
        return -1;
    // Only the record pointer is checked here; the data pointer inside it goes to the API as it
    // is, together with the length.
    return result(zv_ble_gatt_write_chara_desc(conn_id, handle, data->length, data->data));
}

int Vessik_BLE_GattWriteChara(uint16_t conn_id, uint16_t handle, Vessik_BleCharaData *data)
{
    if (data == nullptr)
        return -1;
    // The length and bytes come from the nested general record, while the offset and long-write
    // flag sit beside it in the outer one.
    return result(zv_ble_gatt_write_chara_value(conn_id, handle, data->chara.length, data->chara.data, data->offset,
                                                data->islong));
}

int Vessik_BLE_GattWriteCharaNoRsp(uint16_t conn_id, uint16_t handle, Vessik_BleGeneralData *data)
{
    if (data == nullptr)
        return -1;
    return result(zv_ble_gatt_write_chara_value_no_rsp(conn_id, handle, data->length, data->data));
}

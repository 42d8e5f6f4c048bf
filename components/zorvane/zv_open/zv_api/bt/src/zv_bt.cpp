/* The open Bluetooth API's core: the API thread and its event loop, the one
 * callback, the role bits, the common profile initialisation, on and off, and
 * the conversions of stack results into the API's codes. */
#include "zv_bt.h"

#include <stdlib.h>
#include <string.h>

#include "ats_prod.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "osi_api.h"
#include "zorv_vfs_file.h"
#include "zv_bt_classic.h"
#include "zv_bt_power.h"
#include "zv_rtos.h"
#include "zv_open_internal.h"
#include "zv_wifiscan.h"

// Carries Bluetooth events from the stack side to one application callback and keeps the state
// that decides who may use the API. Senders queue events to a single API thread, which does the
// start-up work, offers each remaining event to the GATT hooks, then calls the callback and frees
// the payload. A family joins by passing its role bit, and perhaps a callback, to the register
// call, after zv_bt_init has created the mutex and thread; on and off are refused until that has
// succeeded. The role bits choose which profile hooks run and hold back the final release until
// all are cleared.
uint32_t zv_bt_ble_state;
uint32_t zv_bt_ble_role;
volatile uint32_t g_zv_bt_status;
zv_bt_callback zv_bt_event_cb;
zv_bt_ble_info_s zv_bt_ble_info;
zorv_bt_filter_info_s zorv_bt_filter_info;
zv_bt_profile_hooks_t zv_bt_profile_hooks;

namespace {

constexpr uint32_t kThreadStack = 4096;
constexpr uint8_t kThreadPriority = 16;
constexpr uint32_t kThreadEvents = 16;
constexpr uint32_t kLockLimitMs = 20000;
constexpr uint32_t kStateInited = 0x01;
const char kDefaultName[] = "zorv_bt_def";
const char kFactoryAddrFile[] = "/factory/zbtaddr.bin";

zv_task_t zv_bt_thread;
osiMutex_t *zv_bt_mutex;

/* Events that must not be lost and found the API thread's queue full, in
 * the order they came; the thread moves them into its queue as it makes
 * room. While any waits, later ones queue behind it. */
struct KeptEvent {
    KeptEvent *next;
    zv_event_t ev;
};
// Both pointers are null when nothing waits, and otherwise the tail is the last node reached from
// the head. They are read and changed only under gKeptLock.
KeptEvent *gKeptHead, *gKeptTail;
osiMutex_t *gKeptLock;

void moveKeptEvents()
{
    if (gKeptLock == nullptr)
        return;
    osiMutexLock(gKeptLock);
    // Stops at the first event the queue refuses and leaves it at the head, so the order holds and
    // the next pass tries it again.
    while (gKeptHead != nullptr && zv_rtos_event_send(zv_bt_thread, &gKeptHead->ev) == 0) {
        KeptEvent *k = gKeptHead;
        gKeptHead = k->next;
        // The tail must be cleared with the last node, or the next kept event would be linked
        // behind freed memory.
        if (gKeptHead == nullptr)
            gKeptTail = nullptr;
        free(k);
    }
    osiMutexUnlock(gKeptLock);
}

// Ids are compared as offsets from ZV_BT_BASE. An id below the base wraps to a very large number
// and so matches none of the payload ranges.
uint32_t eventNumber(uint32_t id) { return id - ZV_BT_BASE; }

bool allBytes(const uint8_t *a, uint8_t v)
{
    for (int i = 0; i < 6; i++)
        if (a[i] != v)
            return false;
    return true;
}

bool usableAddr(const uint8_t *a) { return !allBytes(a, 0x00) && !allBytes(a, 0xFF); }

/* Releases the payload of an event after the callback, by the table of
 * which ids carry what. */
void releasePayload(const zv_event_t &ev)
{
    if (ev.param2 == 0)
        return;
    void *p = reinterpret_cast<void *>(uintptr_t(ev.param2));
    const uint32_t n = eventNumber(ev.id);
    // Event 141 is tested before param1 because its payload is freed whatever param1 holds; for
    // the other ids a non-zero param1 means that param2 is not released here.
    if (n == 141) {
        free(p);
        return;
    }
    if (ev.param1 != 0)
        return;
    // These ids carry one flat heap block. The groups further down own a second buffer, which has
    // to be freed before the record that points to it. An id in no group is left alone, so a new
    // event with a heap payload must be added here or it leaks.
    const bool plain = (n >= 8 && n <= 11) || (n >= 100 && n <= 103) || n == 111 || n == 124 ||
                       (n >= 200 && n <= 212) || (n >= 300 && n <= 304) || (n >= 400 && n <= 402) || n == 500 ||
                       n == 501;
    if (plain) {
        free(p);
        return;
    }
    if (n == 105 || n == 106) {
        auto *r = static_cast<zv_ble_gatt_data_s *>(p);
        free(r->data);
        free(r);
        return;
    }
    if ((n >= 107 && n <= 108) || n == 112 || n == 113 || (n >= 116 && n <= 118) || n == 120) {
        auto *r = static_cast<zv_att_general_rsp_s *>(p);
        free(r->pay_load);
        free(r);
        return;
    }
    if (n == 502) {
        auto *r = static_cast<zv_bt_spp_data_info_t *>(p);
        free(r->buf);
        free(r);
    }
}

/* The stored name, unconverted, applied to the stack; the default name when
 * none can be read. */
void zorv_bt_ble_read_name_and_set()
{
    zv_bt_ble_local_name_s name = {};
    if (!zorv_bt_ble_get_localname(&name, 0)) {
        // Wipes whatever a failed read may have left behind; the copy that follows uses sizeof, so
        // it includes the terminating zero.
        memset(&name, 0, sizeof(name));
        memcpy(name.name, kDefaultName, sizeof(kDefaultName));
    }
    zv_bt_ble_set_localname_protocol(name.name);
}

void registerProfileTables()
{
    const zv_bt_profile_hooks_t &h = zv_bt_profile_hooks;
    // The mask test is true when a single classic role is set, so the service-search hook runs
    // once for any mix of hands-free, A2DP and serial port.
    if (zv_bt_ble_check_role(ZV_BT_ROLE_CLASSIC_MASK) && h.sdp_register != nullptr)
        h.sdp_register();
    if (zv_bt_ble_check_role(ZV_BT_ROLE_HFP) && h.hfp_register != nullptr)
        h.hfp_register();
    if (zv_bt_ble_check_role(ZV_BT_ROLE_A2DP_AVRCP) && h.a2dp_avrcp_register != nullptr)
        h.a2dp_avrcp_register();
    if (zv_bt_ble_check_role(ZV_BT_ROLE_SPP) && h.spp_register != nullptr)
        h.spp_register();
}

void profileConnectRequest(const zv_event_t &ev)
{
    // The connection pointer travels as an integer in param2, while param1 names the role that is
    // to connect. A role without a hook is dropped silently.
    void *conn = reinterpret_cast<void *>(uintptr_t(ev.param2));
    if (ev.param1 == ZV_BT_ROLE_HFP && zv_bt_profile_hooks.hfp_connect != nullptr)
        zv_bt_profile_hooks.hfp_connect(conn);
    else if (ev.param1 == ZV_BT_ROLE_A2DP_AVRCP && zv_bt_profile_hooks.a2dp_connect != nullptr)
        zv_bt_profile_hooks.a2dp_connect(conn);
}

/* The GATT handlers see the event first; true when one consumed it. */
bool gattConsumes(zv_event_t *ev)
{
    // The client role is tested first and returns either way, so the server hook is asked only
    // when the client role is not set.
    if (zv_bt_ble_check_role(ZV_BT_ROLE_GATT_CLIENT))
        return zv_bt_profile_hooks.gatt_client_event != nullptr && zv_bt_profile_hooks.gatt_client_event(ev);
    if (zv_bt_ble_check_role(ZV_BT_ROLE_GATT_SERVER))
        return zv_bt_profile_hooks.gatt_server_event != nullptr && zv_bt_profile_hooks.gatt_server_event(ev);
    return false;
}

void handleEvent(zv_event_t &ev)
{
    // Only the low byte of param1 is the result, 0 meaning started. Name and profile tables are
    // set up here, before the event goes on, so they are in place when the application hears of
    // the start.
    if (ev.id == ZORV_BT_START_STATUS_IND && (ev.param1 & 0xFF) == 0) {
        zorv_bt_ble_read_name_and_set();
        registerProfileTables();
    } else if (ev.id == ZORV_BT_PROFILE_CONNECT_REQ) {
        profileConnectRequest(ev);
        // This request is internal: it reaches neither the GATT hooks nor the application
        // callback.
        return;
    }
    // A consumed event skips the callback and releasePayload as well, so its payload is left to
    // the hook.
    if (gattConsumes(&ev))
        return;
    // Works on a copy, because another thread may clear the shared pointer between the test and
    // the call.
    const zv_bt_callback cb = zv_bt_event_cb;
    if (cb != nullptr)
        cb(&ev, nullptr);
    else
        ZV_LOG("bt event %x undelivered", unsigned(ev.id));
    // Must come before releasePayload, since the hook is handed the event while its data record
    // still exists. It runs even when no callback is set.
    if (eventNumber(ev.id) == 502 && zv_bt_profile_hooks.spp_data_taken != nullptr)
        zv_bt_profile_hooks.spp_data_taken(&ev);
    /* With the API released nobody owns the payload any more: it goes too
     * (the task's own events carry none). */
    releasePayload(ev);
}

void zv_bt_msg_process(void *)
{
    for (;;) {
        zv_event_t ev = {};
        if (zv_event_try_wait(&ev) != 0 || ev.id == 0)
            continue;
        handleEvent(ev);
        // The event just handled has left the queue, so there may now be room for one that was
        // kept back.
        moveKeptEvents();
    }
}

/* The factory address file: 12 hexadecimal digits, most significant byte
 * first. */
bool factoryAddr(uint8_t *out)
{
    char text[16] = {};
    // Twelve characters read into a zeroed 16-byte buffer stay terminated, so the length test
    // rejects a short file or one with a zero byte inside.
    if (zorv_vfs_sfile_read(kFactoryAddrFile, text, 12) <= 0 || strlen(text) != 12)
        return false;
    return zorv_convert_string_to_hex(text, 12, out) && usableAddr(out);
}

/* The controller's address in written order. */
bool controllerAddr(uint8_t *out)
{
    uint8_t a[6] = {};
    if (zorv_bt_public_addr_get(a) != 0)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = a[5 - i];
    return usableAddr(out);
}

void chooseFactoryAddress()
{
    uint8_t file[6] = {}, ctrl[6] = {};
    const bool fileOk = factoryAddr(file);
    const bool ctrlOk = controllerAddr(ctrl);
    if (!fileOk && !ctrlOk) {
        zv_bt_ble_info.public_addr_used = ZV_BLE_PUBLIC_ADDR_NO_USE;
        return;
    }
    zv_bt_ble_info.public_addr_used = ZV_BLE_PUBLIC_ADDR_USE;
    // The file wins over the controller. If the controller gave no usable address, ctrl holds all
    // 00 or all FF, which a usable file address can't equal, so the file's is stored. If only the
    // controller's is usable, nothing is written.
    if (fileOk && memcmp(file, ctrl, 6) != 0) {
        zv_bt_addr_s a;
        memcpy(a.addr, file, 6);
        zv_bt_ble_set_addr(a); /* takes effect at the next start */
    }
}

} // namespace

extern "C" {

// Calling it again resets state, roles and callback but keeps the mutexes and the thread, as each
// is created only while its pointer is null.
void zv_bt_init(void)
{
    zv_bt_ble_state = 0;
    zv_bt_ble_role = 0;
    zv_bt_event_cb = nullptr;
    /* The classic callbacks join the application task's table (which the
     * host has, when the task started first). */
    zv_bt_inquiry_cb_set(nullptr);
    if (zv_bt_mutex == nullptr)
        zv_bt_mutex = osiMutexCreate();
    if (zv_bt_mutex == nullptr)
        ZV_LOG("bt mutex create fail");
    if (gKeptLock == nullptr)
        gKeptLock = osiMutexCreate();
    if (zv_bt_thread == nullptr) {
        zv_task_t t = nullptr;
        zv_rtos_task_create(&t, kThreadStack, kThreadPriority, "zv_bt_thread", zv_bt_msg_process, nullptr,
                            kThreadEvents);
        zv_bt_thread = t;
        if (t == nullptr)
            ZV_LOG("bt thread create fail");
    }
}

int32_t zv_bt_ble_lock(void)
{
    // Waits at most 20 seconds. A caller that gets ZV_BT_ERROR does not hold the mutex and must
    // not unlock it.
    if (zv_bt_mutex == nullptr || !osiMutexTryLock(zv_bt_mutex, kLockLimitMs)) {
        ZV_LOG("bt lock fail");
        return ZV_BT_ERROR;
    }
    return ZV_BT_SUCCESS;
}

void zv_bt_ble_unlock(void)
{
    if (zv_bt_mutex != nullptr)
        osiMutexUnlock(zv_bt_mutex);
}

int32_t zv_bt_ble_register_event_cb(zv_bt_callback cb)
{
    if (zv_bt_ble_lock() != ZV_BT_SUCCESS)
        return ZV_BT_ERROR;
    zv_bt_event_cb = cb;
    zv_bt_ble_unlock();
    return ZV_BT_SUCCESS;
}

bool zv_bt_ble_check_event_cb(void) { return zv_bt_event_cb != nullptr; }

zv_task_t zv_bt_ble_get_event_task(void) { return zv_bt_thread; }

void zv_bt_ble_set_role(uint32_t role_bit)
{
    if (zv_bt_ble_lock() != ZV_BT_SUCCESS)
        return;
    zv_bt_ble_role |= role_bit;
    zv_bt_ble_unlock();
}

void zv_bt_ble_clear_role(uint32_t role_bit)
{
    if (zv_bt_ble_lock() != ZV_BT_SUCCESS)
        return;
    zv_bt_ble_role &= ~role_bit;
    zv_bt_ble_unlock();
}

// True when any bit of role_bit is set, not only when all are; callers passing a mask rely on
// this.
bool zv_bt_ble_check_role(uint32_t role_bit) { return (zv_bt_ble_role & role_bit) != 0; }

bool zv_bt_ble_is_inited(void) { return (zv_bt_ble_state & kStateInited) != 0; }

bool zv_bt_ble_is_using(void) { return zv_bt_ble_is_inited(); }

int32_t zv_bt_ble_profile_init(void)
{
    if (zv_bt_ble_lock() != ZV_BT_SUCCESS)
        return ZV_BT_ERROR;
    // The link record and status are reset ahead of the checks, so a refused call leaves them at
    // their defaults too. 23 is the default ATT MTU on LE.
    memset(&zv_bt_ble_info, 0, sizeof(zv_bt_ble_info));
    zv_bt_ble_info.conn_id = 0xFFFF;
    zv_bt_ble_info.mtu = 23;
    zv_bt_ble_info.mtu_req = 0xFFFF;
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    int32_t refusal = ZV_BT_SUCCESS;
    // The first failing check decides the code: no callback, then no thread, then an open Wi-Fi
    // scan. The refusal is collected so that one place unlocks.
    if (zv_bt_event_cb == nullptr)
        refusal = ZV_BT_NOT_REGISTER_CB_ERR;
    else if (zv_bt_thread == nullptr)
        refusal = ZV_BT_ERROR;
    else if (zv_wifiscan_get_open_state())
        refusal = ZV_BT_WIFI_USING_ERR;
    if (refusal != ZV_BT_SUCCESS) {
        zv_bt_ble_unlock();
        return refusal;
    }
    zv_bt_ble_state |= kStateInited;
    zv_bt_ble_unlock();
    chooseFactoryAddress();
    bt_app_set_event_sender(zv_rtos_event_send);
    bt_set_power_value_reader(zorv_get_bt_power_value);
    zv_bt_ble_app_set_bt_thread(zv_bt_thread);
    return ZV_BT_SUCCESS;
}

// A null cb is accepted when not required, but then a callback must already be registered or the
// profile init refuses with ZV_BT_NOT_REGISTER_CB_ERR. A non-null cb is refused while another is
// set. The role bit is set last, so a failed call leaves no role behind to block the final
// release.
int32_t zv_bt_ble_profile_register(zv_bt_callback cb, bool required, uint32_t role_bit)
{
    if (cb == nullptr && required)
        return ZV_BT_MEM_ADDR_NULL_ERR;
    if (cb != nullptr) {
        if (zv_bt_ble_check_event_cb())
            return ZV_BT_ALREADY_REGISTERED_ERR;
        zv_bt_ble_register_event_cb(cb);
    }
    const int32_t r = zv_bt_ble_profile_init();
    if (r != ZV_BT_SUCCESS) {
        zv_bt_ble_register_event_cb(nullptr);
        return r;
    }
    if (zv_bt_thread == nullptr) {
        zv_bt_ble_register_event_cb(nullptr);
        return ZV_BT_TASK_NOT_EXIT_ERR;
    }
    zv_bt_ble_set_role(role_bit);
    return ZV_BT_SUCCESS;
}

static int32_t finalRelease(bool detachTask)
{
    if (zv_bt_ble_lock() != ZV_BT_SUCCESS)
        return ZV_BT_ERROR;
    // While any role remains this changes nothing and still reports success, so a family has to
    // clear its own bit first. The last one out drops the callback and the initialised state; only
    // the GATT variant also detaches the thread from the application task.
    if (zv_bt_ble_role == 0) {
        zv_bt_ble_state &= ~kStateInited;
        zv_bt_event_cb = nullptr;
        if (detachTask)
            zv_bt_ble_app_set_bt_thread(nullptr);
    }
    zv_bt_ble_unlock();
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_release(void) { return finalRelease(true); }

int32_t zv_bt_release(void) { return finalRelease(false); }

int32_t zv_bt_start(void)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (app_bt_state_get())
        return ZV_BT_ALREADY_STARTED_ERR;
    const int r = app_bt_start();
    // A pending result counts as success, since the outcome follows as ZORV_BT_START_STATUS_IND.
    if (r == 0 || r == BT_APP_RESULT_PENDING)
        return ZV_BT_SUCCESS;
    return zv_bt_sys_err_to_zv_error(r);
}

int32_t zv_bt_stop(void)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (!app_bt_state_get())
        return ZV_BT_ALREADY_STOPED_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    const int r = app_bt_stop();
    if (r == BT_APP_RESULT_PENDING) {
        g_zv_bt_status = ZV_BT_STATUS_IDLE;
        return ZV_BT_SUCCESS;
    }
    return zv_bt_sys_err_to_zv_error(r);
}

int32_t zv_bt_get_state(zv_bt_state_e *state)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    // A null pointer is accepted, and the call then only tells whether the API is initialised.
    if (state != nullptr)
        *state = app_bt_state_get() ? ZV_BT_STARTED : ZV_BT_STOPED;
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_same_dev_filter_set(uint8_t filter_switch)
{
    if (filter_switch > ZV_BT_SAME_DEV_FILTER_OFF)
        return ZV_BT_FILTER_PARAM_ERR;
    zorv_bt_filter_info.zorv_bt_same_dev_filter_switch = filter_switch;
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_same_dev_filter_get(uint8_t *filter_switch)
{
    if (filter_switch == nullptr)
        return ZV_BT_FILTER_PARAM_ERR;
    *filter_switch = zorv_bt_filter_info.zorv_bt_same_dev_filter_switch;
    return ZV_BT_SUCCESS;
}

bool zv_bt_ble_send_event(const zv_event_t *event)
{
    if (zv_bt_thread == nullptr) {
        ZV_LOG("thread not exit");
        return false;
    }
    if (zv_rtos_event_send(zv_bt_thread, event) != 0) {
        ZV_LOG("send event fail");
        return false;
    }
    return true;
}

bool zv_bt_ble_send_event_kept(const zv_event_t *event)
{
    if (zv_bt_thread == nullptr || gKeptLock == nullptr) {
        ZV_LOG("thread not exit");
        return false;
    }
    bool kept = true;
    osiMutexLock(gKeptLock);
    // With something already waiting, the send is not even tried: if A is kept and B arrives just
    // as a slot frees, B joins the tail rather than overtaking A. True therefore means queued or
    // kept; false means the event is held nowhere.
    if (gKeptHead != nullptr || zv_rtos_event_send(zv_bt_thread, event) != 0) {
        auto *k = static_cast<KeptEvent *>(malloc(sizeof(KeptEvent)));
        if (k == nullptr) {
            ZV_LOG("event %x not kept: no memory", unsigned(event->id));
            kept = false;
        } else {
            k->next = nullptr;
            k->ev = *event;
            if (gKeptTail != nullptr)
                gKeptTail->next = k;
            else
                gKeptHead = k;
            gKeptTail = k;
        }
    }
    osiMutexUnlock(gKeptLock);
    return kept;
}

// family_thread is only tested for null; the event goes to the API thread. param1 is sent as 0,
// which is what lets releasePayload free a payload in param2.
bool zv_bt_ble_post_event(zv_task_t family_thread, uint32_t id, uint32_t param2, uint32_t param3)
{
    if (family_thread == nullptr) {
        ZV_LOG("thread not exit");
        return false;
    }
    const zv_event_t ev = {id, 0, param2, param3};
    if (!zv_bt_ble_send_event(&ev)) {
        ZV_LOG("send event fail");
        return false;
    }
    return true;
}

// Returns a zeroed heap record, so a null addr reads as all zeros. Once it is sent as param2 of a
// flat-payload event with param1 0, releasePayload frees it after the callback.
zv_bt_profile_event_info_t *zv_bt_profile_event_info_new(int32_t state, const uint8_t *addr)
{
    auto *info = static_cast<zv_bt_profile_event_info_t *>(calloc(1, sizeof(zv_bt_profile_event_info_t)));
    if (info == nullptr)
        return nullptr;
    info->state = state;
    if (addr != nullptr)
        memcpy(info->addr.addr, addr, 6);
    return info;
}

void zorv_bt_revert_mac_addr(uint8_t *addr)
{
    if (addr == nullptr) {
        ZV_LOG("addr is NULL");
        return;
    }
    // Three swaps reverse the six bytes in place: 11 22 33 44 55 66 becomes 66 55 44 33 22 11. A
    // second call restores the original.
    for (int i = 0; i < 3; i++) {
        const uint8_t t = addr[i];
        addr[i] = addr[5 - i];
        addr[5 - i] = t;
    }
}

int32_t zv_bt_sys_err_to_zv_error(int32_t status)
{
    // Statuses 2 to 12 keep their number through ZV_BT_CODE, so 7 gives ZV_BT_CODE(7), and the
    // switch translates selected higher ones. Everything else, such as 0, 1, 13 or 81, becomes
    // ZV_BT_ERROR.
    if (status < 2 || status > 80)
        return ZV_BT_ERROR;
    if (status <= 12)
        return ZV_BT_CODE(status);
    switch (status) {
    case 19: return ZV_BT_IN_PROGRESS_ERR;
    case 20: return ZV_BT_RESTRICTED_ERR;
    case 30: return ZV_BT_INVALID_HANDLE_ERR;
    case 31: return ZV_BT_PACKET_TOO_SMALL_ERR;
    case 32: return ZV_BT_NO_PAIR_ERR;
    case 65: return ZV_BT_FAILED_ERR;
    case 67: return ZV_BT_DISCONNECT;
    case 68: return ZV_BT_NO_CONNECT_ERR;
    case 69: return ZV_BT_IN_USE_ERR;
    case 70: return ZV_BT_MEDIA_BUSY_ERR;
    case 80: return ZV_BT_OFF_ERR;
    default: return ZV_BT_ERROR;
    }
}

// Offsets the result from ZV_BT_OFF_ERR, so 0 gives that code itself. Adding as unsigned avoids
// signed overflow, which is undefined.
int32_t zv_bt_sys_abs_err_to_zv_error(int32_t result) { return int32_t(uint32_t(ZV_BT_OFF_ERR) + uint32_t(result)); }

} // extern "C"

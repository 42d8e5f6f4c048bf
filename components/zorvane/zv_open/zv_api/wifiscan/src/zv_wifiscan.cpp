// The Wi-Fi scan family over the WCN's Wi-Fi scan driver: one scanner
// record under one lock; the task "zv-wifiscan" runs each scan without the
// lock (channel by channel, pass by pass), sorts what was heard, strongest
// first, and hands it to the callback, or wakes the caller of
// zv_wifiscan_do through an internal callback.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'W', 'F', 'S')

#include "zv_wifiscan.h"

#include <stdlib.h>
#include <string.h>

#include "drv_wifi.h"
#include "osi_api.h"
#include "zv_open_internal.h"

/* Bluetooth LE in use (the radio is shared); absent from builds without the
 * Bluetooth family: never in use then. */
extern "C" bool zv_bt_ble_is_using(void) __attribute__((weak));

// scan() hands the caller's records to the driver through a cast, so both types must have the same
// size.
static_assert(sizeof(zv_wifi_ap_info_s) == sizeof(wifiApInfo_t), "the driver's access point record");

namespace {

constexpr uint32_t kLockWaitMs = 20000;
constexpr uint32_t kTaskPriority = 24, kTaskStack = 4096, kTaskEvents = 10;
// One bit for each of the 13 channels, 2^13 - 1 = 0x1FFF; it has to change together with
// kChannels.
constexpr uint16_t kAllChannels = 0x1FFF;
constexpr unsigned kChannels = 13;

// The one scanner record. A non-null drv_wifiscan means open. start_running is set under the lock
// by the function that requests a scan, and cleared by finish() or, if the task never got the
// request, by abandon(). While it is set, closing is refused, and options and callback can be
// changed only when closed, so scan() can read the record without the lock. sync_flags tells
// finish() that the request and its buffer belong to a waiting zv_wifiscan_do().
struct zv_wifiscan_param_s {
    uint16_t max_ap_cnt = 10;
    uint16_t channel = kAllChannels;
    uint16_t param_ext_1 = 0;
    uint8_t param_ext_2 = 0;
    uint8_t scan_round = 1;
    uint32_t ch_time = 600;
    bool sync_flags = false;
    bool start_running = false;
    osiSemaphore_t *sync_wait_semp = nullptr;
    drvWifi_t *drv_wifiscan = nullptr;
    zv_wifiscan_callback_t cb = nullptr;
};

zv_wifiscan_param_s zv_wifiscan_param;
osiMutex_t *gLock;
osiThread_t *gTask;

// Also fails when zv_wifiscan_task_init() has not created the mutex, so callers then report the
// mutex timeout error too. After a failure unlock() must not be called.
bool lock()
{
    if (gLock == nullptr || !osiMutexTryLock(gLock, kLockWaitMs)) {
        ZV_LOG("get mutex timeout");
        return false;
    }
    return true;
}

void unlock() { osiMutexUnlock(gLock); }

/* The waker of zv_wifiscan_do, called by the task like a callback. */
void zorv_sync_nnotify_cb(zv_wifiscan_ind_msg_s *)
{
    if (zv_wifiscan_param.sync_wait_semp != nullptr)
        osiSemaphoreRelease(zv_wifiscan_param.sync_wait_semp);
}

// Insertion sort in place: -70, -50, -60 becomes -50, -70, -60 and then -50, -60, -70. The strict
// comparison keeps records of equal strength in the order they were heard; with 0 or 1 records
// nothing moves.
void sortStrongestFirst(zv_wifi_ap_info_s *aps, uint32_t n)
{
    for (uint32_t i = 1; i < n; i++) {
        const zv_wifi_ap_info_s ap = aps[i];
        uint32_t j = i;
        for (; j > 0 && aps[j - 1].rssival < ap.rssival; j--)
            aps[j] = aps[j - 1];
        aps[j] = ap;
    }
}

void scan(zv_wifiscan_ctx_s *ctx)
{
    // One request serves every channel and pass: found is set to 0 only here, so the count carries
    // on from one channel to the next.
    wifiScanRequest_t req{};
    req.max = zv_wifiscan_param.max_ap_cnt;
    req.found = 0;
    req.maxtimeout = zv_wifiscan_param.ch_time;
    req.aps = reinterpret_cast<wifiApInfo_t *>(ctx->scan_result.ap_infos);
    ZV_LOG("wifi scan ch 0x%X, mode %d", unsigned(zv_wifiscan_param.channel), int(ctx->scan_mode));
    for (unsigned round = 0; round < zv_wifiscan_param.scan_round; round++) {
        for (unsigned ch = 1; ch <= kChannels; ch++) {
            // Bit 0 stands for channel 1, so a mask of 0x21 scans channels 1 and 6.
            if (!(zv_wifiscan_param.channel & (1u << (ch - 1))))
                continue;
            if (!drvWifiScanChannel(zv_wifiscan_param.drv_wifiscan, &req, ch)) {
                ZV_LOG("wifi scan channel %u @ round %d fail", ch, int(round));
                // Leaves only the current pass; the next one starts again at channel 1.
                break;
            }
        }
    }
    zv_wifi_ap_info_s *aps = ctx->scan_result.ap_infos;
    sortStrongestFirst(aps, req.found);
    for (uint32_t i = 0; i < req.found; i++)
        ZV_LOG("ap: mac=%x%lx, rssival=%i dBm, channel@%u", unsigned(aps[i].bssid_high),
               (unsigned long)aps[i].bssid_low, int(aps[i].rssival), unsigned(aps[i].channel));
    ctx->err_code = ZV_WIFISCAN_SUCCESS;
    ctx->scan_result.ap_cnt = req.found;
}

// Reports a scan and ends it, all under the lock. In a synchronous scan the callback is
// zorv_sync_nnotify_cb(), which wakes the waiter; that thread must then get the lock before it
// touches the record, so sync_flags below is still the value this scan was started with.
void finish(zv_wifiscan_ctx_s *ctx)
{
    ZV_LOG("mode %d, cb %p", int(ctx->scan_mode), reinterpret_cast<void *>(zv_wifiscan_param.cb));
    if (!lock())
        return;
    zv_wifiscan_param.start_running = false;
    if (zv_wifiscan_param.cb != nullptr) {
        zv_wifiscan_ind_msg_s msg{ZV_WIFISCAN_EVENT_SCAN, uint32_t(ctx->err_code), &ctx->scan_result};
        zv_wifiscan_param.cb(&msg);
    }
    // An asynchronous request belongs to the task from the moment it is posted, so it is freed
    // here, after the callback has seen the result. In a synchronous one the buffer is the
    // application's and zv_wifiscan_do() frees ctx.
    if (!zv_wifiscan_param.sync_flags) {
        free(ctx->scan_result.ap_infos);
        free(ctx);
    }
    unlock();
}

// Takes one request at a time and finishes it before waiting for the next. A failed wait or an
// unknown event is passed over.
void taskEntry(void *)
{
    for (;;) {
        osiEvent_t ev{};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        if (ev.id != ZV_WIFISCAN_EVENT_SCAN) {
            ZV_LOG("unknown event");
            continue;
        }
        auto *ctx = reinterpret_cast<zv_wifiscan_ctx_s *>(uintptr_t(ev.param1));
        scan(ctx);
        finish(ctx);
    }
}

// The event carries only the pointer, so ctx has to stay allocated until the task is done with it.
// With a timeout of 0 a full queue fails at once; so does a task that was not created. On failure
// ctx still belongs to the caller.
bool postRequest(zv_wifiscan_ctx_s *ctx)
{
    osiEvent_t ev{};
    ev.id = ZV_WIFISCAN_EVENT_SCAN;
    ev.param1 = uint32_t(uintptr_t(ctx));
    return gTask != nullptr && osiEventTrySend(gTask, &ev, 0);
}

/* Gives up a scan marked under way that the task never got. */
void abandon(zv_wifiscan_ctx_s *ctx, bool async, zv_wifiscan_callback_t remembered)
{
    if (!lock())
        return;
    // The result buffer is freed only for an asynchronous scan, as in a synchronous one it is the
    // application's. ctx is null when its allocation failed.
    if (ctx != nullptr) {
        if (async)
            free(ctx->scan_result.ap_infos);
        free(ctx);
    }
    // zv_wifiscan_do() had put its own waker in place of the application's callback; this puts the
    // callback back.
    if (!async) {
        zv_wifiscan_param.cb = remembered;
        zv_wifiscan_param.sync_flags = false;
    }
    zv_wifiscan_param.start_running = false;
    unlock();
}

} // namespace

// Creates only what is still missing, so a repeated call does no harm and can make up for an
// earlier failure. The mutex comes first because the task needs it in finish().
extern "C" void zv_wifiscan_task_init(void)
{
    if (gLock == nullptr && (gLock = osiMutexCreate()) == nullptr)
        ZV_LOG("mutex created failed");
    if (gTask == nullptr &&
        (gTask = osiThreadCreate("zv-wifiscan", taskEntry, nullptr, kTaskPriority, kTaskStack, kTaskEvents)) == nullptr)
        ZV_LOG("thread created failed");
}

extern "C" int zv_wifiscan_open(void)
{
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    int rc = ZV_WIFISCAN_SUCCESS;
    // The checks run from cheapest to the one with an effect: the driver is opened only when the
    // scanner is closed and Bluetooth LE does not hold the radio. The weak function's address is
    // tested before the call, since it is null in a build without it. A failed open leaves
    // drv_wifiscan null, which still means closed.
    if (zv_wifiscan_param.drv_wifiscan != nullptr) {
        ZV_LOG("wifiscan already open");
        rc = ZV_WIFISCAN_ALREADY_OPEN_ERR;
    } else if (zv_bt_ble_is_using != nullptr && zv_bt_ble_is_using()) {
        ZV_LOG("bt is using");
        rc = ZV_WIFISCAN_HW_OCCUPIED_ERR;
    } else if ((zv_wifiscan_param.drv_wifiscan = drvWifiOpen()) == nullptr) {
        ZV_LOG("wifiscan open context fail");
        rc = ZV_WIFISCAN_OPEN_FAIL;
    }
    unlock();
    return rc;
}

extern "C" int zv_wifiscan_close(void)
{
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    int rc = ZV_WIFISCAN_SUCCESS;
    // The task may be using the driver handle, so it is not closed under a running scan. Closing a
    // scanner that is not open succeeds.
    if (zv_wifiscan_param.start_running) {
        ZV_LOG("runing already!");
        rc = ZV_WIFISCAN_BUSY_ERR;
    } else if (zv_wifiscan_param.drv_wifiscan != nullptr) {
        drvWifiClose(zv_wifiscan_param.drv_wifiscan);
        zv_wifiscan_param.drv_wifiscan = nullptr;
    }
    unlock();
    return rc;
}

extern "C" int zv_wifiscan_get_open_state(void) { return zv_wifiscan_param.drv_wifiscan != nullptr ? 1 : 0; }

extern "C" int zv_wifiscan_option_set(uint16_t max_ap_cnt, uint8_t scan_round, uint16_t channel, uint32_t ch_time)
{
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    int rc = ZV_WIFISCAN_SUCCESS;
    // 0 is shorthand for all channels and is replaced before the range check, which would refuse
    // it.
    if (channel == ZV_WIFISCAN_CHANNEL_ALL)
        channel = kAllChannels;
    if (zv_wifiscan_param.drv_wifiscan != nullptr) {
        ZV_LOG("wifiscan already open");
        rc = ZV_WIFISCAN_ALREADY_OPEN_ERR;
    } else if (max_ap_cnt < 1 || max_ap_cnt > 300 || scan_round < 1 || scan_round > 10 ||
               (channel & kAllChannels) == 0 || ch_time < 120 || ch_time > 5000) {
        rc = ZV_WIFISCAN_INVALID_PARAM_ERR;
    } else {
        ZV_LOG("wifi scan param %d %d 0x%X %d", int(max_ap_cnt), int(scan_round), unsigned(channel), int(ch_time));
        zv_wifiscan_param.max_ap_cnt = max_ap_cnt;
        zv_wifiscan_param.scan_round = scan_round;
        zv_wifiscan_param.channel = channel;
        zv_wifiscan_param.ch_time = ch_time;
    }
    unlock();
    return rc;
}

// Works whether the scanner is open or closed, but not during a scan. The channel mask is not
// among the values returned.
extern "C" int zv_wifiscan_option_get(uint16_t *max_ap_cnt, uint8_t *scan_round, uint32_t *ch_time)
{
    if (max_ap_cnt == nullptr || scan_round == nullptr || ch_time == nullptr)
        return ZV_WIFISCAN_MEM_ADDR_NULL_ERR;
    if (zv_wifiscan_param.start_running)
        return ZV_WIFISCAN_BUSY_ERR;
    *max_ap_cnt = zv_wifiscan_param.max_ap_cnt;
    *scan_round = zv_wifiscan_param.scan_round;
    *ch_time = zv_wifiscan_param.ch_time;
    return ZV_WIFISCAN_SUCCESS;
}

// Only while closed, so the callback can't change under a scan. Null is accepted and removes it;
// zv_wifiscan_async() then refuses to start, while zv_wifiscan_do() needs no callback.
extern "C" int zv_wifiscan_register_cb(zv_wifiscan_callback_t cb)
{
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    int rc = ZV_WIFISCAN_SUCCESS;
    if (zv_wifiscan_param.drv_wifiscan != nullptr) {
        ZV_LOG("wifiscan already open");
        rc = ZV_WIFISCAN_ALREADY_OPEN_ERR;
    } else {
        ZV_LOG("set callback %p", reinterpret_cast<void *>(cb));
        zv_wifiscan_param.cb = cb;
    }
    unlock();
    return rc;
}

extern "C" int zv_wifiscan_async(void)
{
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    int rc = ZV_WIFISCAN_SUCCESS;
    if (zv_wifiscan_param.start_running) {
        ZV_LOG("runing already!");
        rc = ZV_WIFISCAN_BUSY_ERR;
    } else if (zv_wifiscan_param.drv_wifiscan == nullptr) {
        rc = ZV_WIFISCAN_NOT_OPEN_ERR;
    } else if (zv_wifiscan_param.cb == nullptr) {
        ZV_LOG("not set cb!");
        rc = ZV_WIFISCAN_NO_SET_CB_ERR;
    } else {
        // Tested and set within one hold of the lock, so two callers can't both start a scan. From
        // here on each failure has to go through abandon(), or the scanner would stay busy.
        zv_wifiscan_param.start_running = true;
    }
    const uint16_t max = zv_wifiscan_param.max_ap_cnt;
    unlock();
    if (rc != ZV_WIFISCAN_SUCCESS)
        return rc;
    auto *ctx = static_cast<zv_wifiscan_ctx_s *>(calloc(1, sizeof(zv_wifiscan_ctx_s)));
    // Room for the largest result allowed: the default of 10 records takes 80 bytes, the limit of
    // 300 takes 2400.
    auto *aps = static_cast<zv_wifi_ap_info_s *>(calloc(max, sizeof(zv_wifi_ap_info_s)));
    if (ctx == nullptr || aps == nullptr) {
        // aps is not yet attached to ctx, so abandon() would not free it. Either pointer may be
        // null here.
        free(aps);
        abandon(ctx, true, nullptr);
        return ZV_WIFISCAN_MEM_ADDR_NULL_ERR;
    }
    ctx->scan_mode = 1;
    ctx->scan_result.ap_infos = aps;
    if (!postRequest(ctx)) {
        abandon(ctx, true, nullptr);
        return ZV_WIFISCAN_EXECUTE_ERR;
    }
    // The task now owns ctx and aps and may already have freed them, so neither is touched after a
    // successful post.
    return ZV_WIFISCAN_SUCCESS;
}

// Runs a scan through the same task and waits for it. The application's callback is set aside for
// the internal waker meanwhile, so it does not hear of this scan, and it is put back on success
// and on failure alike.
extern "C" int zv_wifiscan_do(uint16_t *ap_cnt, zv_wifi_ap_info_s *ap_infos)
{
    if (ap_cnt == nullptr || ap_infos == nullptr)
        return ZV_WIFISCAN_MEM_ADDR_NULL_ERR;
    if (!lock())
        return ZV_WIFISCAN_MUTEX_TIMEOUT_ERR;
    if (zv_wifiscan_param.start_running) {
        unlock();
        return ZV_WIFISCAN_BUSY_ERR;
    }
    if (zv_wifiscan_param.drv_wifiscan == nullptr) {
        unlock();
        return ZV_WIFISCAN_NOT_OPEN_ERR;
    }
    zv_wifiscan_param.start_running = true;
    auto *ctx = static_cast<zv_wifiscan_ctx_s *>(calloc(1, sizeof(zv_wifiscan_ctx_s)));
    const zv_wifiscan_callback_t remembered = zv_wifiscan_param.cb;
    if (ctx == nullptr) {
        zv_wifiscan_param.start_running = false;
        unlock();
        return ZV_WIFISCAN_MEM_ADDR_NULL_ERR;
    }
    zv_wifiscan_param.cb = zorv_sync_nnotify_cb;
    zv_wifiscan_param.sync_flags = true;
    unlock();
    ctx->scan_mode = 1;
    // The task writes straight into the caller's array, which needs room for max_ap_cnt records.
    ctx->scan_result.ap_infos = ap_infos;
    ZV_LOG("p_ap_infos=%p", static_cast<void *>(ap_infos));
    // Created with count 0 and before the request is posted: if the task finishes before this
    // thread starts to wait, the release is kept and the wait returns at once.
    zv_wifiscan_param.sync_wait_semp = osiSemaphoreCreate(1, 0);
    if (zv_wifiscan_param.sync_wait_semp == nullptr || !postRequest(ctx)) {
        if (zv_wifiscan_param.sync_wait_semp != nullptr)
            osiSemaphoreDelete(zv_wifiscan_param.sync_wait_semp);
        zv_wifiscan_param.sync_wait_semp = nullptr;
        abandon(ctx, false, remembered);
        return ZV_WIFISCAN_EXECUTE_ERR;
    }
    osiSemaphoreAcquire(zv_wifiscan_param.sync_wait_semp);
    ZV_LOG("release");
    osiSemaphoreDelete(zv_wifiscan_param.sync_wait_semp);
    zv_wifiscan_param.sync_wait_semp = nullptr;
    // The waker runs while finish() still holds the lock. Waiting for it here keeps sync_flags and
    // ctx intact until finish() has looked at them; cleared too early, the flag would make
    // finish() free the application's array.
    const bool locked = lock();
    *ap_cnt = uint16_t(ctx->scan_result.ap_cnt);
    zv_wifiscan_param.sync_flags = false;
    zv_wifiscan_param.cb = remembered;
    free(ctx);
    if (locked)
        unlock();
    return ZV_WIFISCAN_SUCCESS;
}

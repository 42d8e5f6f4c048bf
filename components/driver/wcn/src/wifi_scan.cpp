/* Wi-Fi scan over the WCN's Wi-Fi receiver. */
#include <stdlib.h>

#include "drv_wcn.h"
#include "drv_wifi.h"
#include "hal_wcn.h"
#include "osi_api.h"
#include "osi_irq.h"

// Tunes the Wi-Fi receiver to one channel and collects the beacons it reports by interrupt. Both
// kinds of scan start the receiver, set the channel and open a listening window; wlanIsr then
// reads one frame, corrects its level with this table, and either calls the callback or stores the
// entry through record. A synchronous scan waits on the semaphore and stops the receiver itself,
// while an asynchronous one runs until drvWifiScanAsyncStop. The handler's choice depends on
// `async` and the union beside it, so they are set before the interrupt is enabled.
extern "C" const int8_t zv_wifi_rssi_offset[5] = {17, 18, 24, 24, 21};

struct drvWifi {
    uint32_t irqn;
    drvWcn_t *wcn;
    osiMutex_t *lock;
    osiSemaphore_t *sema;
    bool async;
    // Guarded by `lock`. A synchronous scan holds the lock for its whole length, so other callers
    // wait for it; they find this flag set only during an asynchronous scan.
    bool running;
    volatile bool found_any;
    union {
        wifiScanRequest_t *cur_req;
        struct {
            wifiScanAsyncCb_t async_cb;
            void *async_ctx;
        };
    };
};

namespace {

constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kFirstWindowMs = 120;
// Compared with the corrected level: raw -29 becomes -8 and is kept, raw -28 becomes -7 and is
// dropped.
constexpr int kDiscardFromDbm = -7;
/* The receiver acknowledges a release within a few bus cycles; a receiver
 * that never does is left after this many polls (the next window starts
 * it afresh) rather than holding the interrupt for ever. */
constexpr unsigned kReleasePolls = 1000;

hal::WcnRfIf &rf() { return hal::wcnRf(); }
hal::WcnWlan &wlan() { return hal::wcnWlan(); }

// Gives 1 to 5, so the caller subtracts 1 for the table. A limit belongs to the band above it:
// -110 is in band 2, -45 in band 5.
unsigned bandIndex(int raw)
{
    if (raw < -110)
        return 1;
    if (raw < -98)
        return 2;
    if (raw < -53)
        return 3;
    if (raw < -45)
        return 4;
    return 5;
}

// A read-modify-write without a lock. It works because threads call it only while the receiver's
// interrupt is disabled, and otherwise only the handler does.
void setConfigBits(uint32_t mask, uint32_t value)
{
    uint32_t v = wlan().config_reg.read();
    wlan().config_reg = (v & ~mask) | (value & mask);
}

void receiverStart(drvWifi *d)
{
    drvWcnRequest(d->wcn);
    rf().sys_control = WCN_RF_SYS_WIFI_RX;
    wlan().config_reg = WCN_WLAN_BEACON_FILTER;
}

void setChannel(uint32_t ch)
{
    // The channel field starts at bit 1, so channel 6 is written as 12. This write also drops the
    // tune bit; the loop waits for that to show, so that setting the bit afterwards is a new
    // request.
    rf().wf_control = (ch * 2) & WCN_WF_CHN_MASK;
    for (unsigned n = 0; n < kReleasePolls && (rf().wf_control.read() & WCN_WF_TUNE); n++) {
    }
    rf().wf_control = rf().wf_control.read() | WCN_WF_TUNE;
}

void startWindow(drvWifi *d)
{
    d->found_any = false;
    // The mask names both bits but the value only one: the clear bit left by endWindow goes to 0
    // and the hold bit to 1.
    setConfigBits(WCN_WLAN_APB_CLEAR | WCN_WLAN_APB_HOLD, WCN_WLAN_APB_HOLD);
    osiIrqEnable(d->irqn);
}

void endWindow(drvWifi *d)
{
    // Disabled first, so the handler can no longer touch the request or the configuration
    // register.
    osiIrqDisable(d->irqn);
    setConfigBits(WCN_WLAN_APB_CLEAR, WCN_WLAN_APB_CLEAR);
}

void receiverStop(drvWifi *d)
{
    rf().wf_control = WCN_WF_IDLE;
    rf().sys_control = WCN_RF_SYS_IDLE;
    drvWcnRelease(d->wcn);
}

/* Keeps one entry per BSSID, the strongest reading. */
void record(wifiScanRequest_t *req, const wifiApInfo_t &info)
{
    uint32_t critical = osiEnterCritical();
    // Counts down from the last entry and is skipped for an empty table. The caller must have
    // checked that found < max, because the append below does not.
    for (uint32_t n = req->found; n-- > 0;) {
        wifiApInfo_t &e = req->aps[n];
        if (e.bssid_low == info.bssid_low && e.bssid_high == info.bssid_high) {
            if (info.rssival > e.rssival) {
                e.rssival = info.rssival;
                e.channel = info.channel;
            }
            osiExitCritical(critical);
            return;
        }
    }
    req->aps[req->found++] = info;
    osiExitCritical(critical);
}

// A two-step handshake: raise the clear bit and wait until it reads back set, then drop it and
// wait until it reads back clear.
void releaseFrame()
{
    setConfigBits(WCN_WLAN_APB_CLEAR, WCN_WLAN_APB_CLEAR);
    for (unsigned n = 0; n < kReleasePolls && !(wlan().config_reg.read() & WCN_WLAN_APB_CLEAR); n++) {
    }
    setConfigBits(WCN_WLAN_APB_CLEAR, 0);
    for (unsigned n = 0; n < kReleasePolls && (wlan().config_reg.read() & WCN_WLAN_APB_CLEAR); n++) {
    }
}

void wlanIsr(void *ctx)
{
    auto *d = static_cast<drvWifi *>(ctx);
    // The low byte is a signed level: 0xC4 is -60.
    int raw = int8_t(wlan().rssival.read() & 0xFF);
    unsigned index = bandIndex(raw);
    int offset = zv_wifi_rssi_offset[index - 1];
    int8_t rssi = int8_t(raw + offset);
    OSI_LOGD("wifiscan raw rssi=%d, offset=%d, index=%d", raw, offset, int(index));
    if (rssi < kDiscardFromDbm) {
        wifiApInfo_t info;
        info.bssid_low = wlan().bssidaddr_l.read();
        info.bssid_high = uint16_t(wlan().bssidaddr_h.read() & 0xFFFF);
        info.channel = uint8_t((rf().wf_control.read() & WCN_WF_CHN_MASK) >> WCN_WF_CHN_SHIFT);
        info.rssival = rssi;
        // Set only for beacons that pass the level limit, so one that is dropped does not earn the
        // second window.
        d->found_any = true;
        if (d->async) {
            if (d->async_cb != nullptr)
                d->async_cb(&info, d->async_ctx);
        } else if (d->cur_req != nullptr) {
            wifiScanRequest_t *req = d->cur_req;
            // With a full table even a BSSID already listed ends the window, without updating its
            // entry. With max 0 the first accepted beacon does.
            if (req->found >= req->max)
                osiSemaphoreRelease(d->sema); /* the table is full: the scan ends */
            else
                record(req, info);
        }
    }
    // Reached for dropped beacons too, since the frame has to be released either way.
    releaseFrame();
}

/* One listening window of `ms`; the semaphore ends it early. */
void listen(drvWifi *d, uint32_t ms)
{
    // The handler may have released the semaphore again after the last wait ended; a leftover
    // would end this window at once.
    while (osiSemaphoreTryAcquire(d->sema, 0)) {
    }
    startWindow(d);
    osiSemaphoreTryAcquire(d->sema, ms);
    endWindow(d);
}

// Also takes a half-built record: drvWcnClose ignores a null wcn.
void destroy(drvWifi *d)
{
    if (d->sema != nullptr)
        osiSemaphoreDelete(d->sema);
    if (d->lock != nullptr)
        osiMutexDelete(d->lock);
    drvWcnClose(d->wcn, WCN_USER_WIFI);
    free(d);
}

} // namespace

extern "C" {

drvWifi_t *drvWifiOpen(void)
{
    auto *d = static_cast<drvWifi *>(calloc(1, sizeof(drvWifi)));
    if (d == nullptr)
        return nullptr;
    d->irqn = HAL_SYSIRQ_WCN_WLAN;
    d->wcn = drvWcnOpen(WCN_USER_WIFI);
    d->lock = osiMutexCreate();
    d->sema = osiSemaphoreCreate(1, 0);
    if (d->wcn == nullptr || d->lock == nullptr || d->sema == nullptr) {
        destroy(d);
        return nullptr;
    }
    osiIrqDisable(d->irqn);
    osiIrqSetHandler(d->irqn, wlanIsr, d);
    osiIrqSetPriority(d->irqn, kIrqPriority);
    return d;
}

void drvWifiClose(drvWifi_t *d)
{
    if (d == nullptr)
        return;
    // Ends an asynchronous scan before the handler is removed and the record it uses is freed.
    drvWifiScanAsyncStop(d);
    osiIrqDisable(d->irqn);
    osiIrqSetHandler(d->irqn, nullptr, nullptr);
    destroy(d);
}

bool drvWifiScanChannel(drvWifi_t *d, wifiScanRequest_t *req, uint32_t channel)
{
    if (d == nullptr || req == nullptr || channel < 1 || channel > 13)
        return false;
    if (req->aps == nullptr && req->max != 0)
        return false;
    osiMutexLock(d->lock);
    if (d->running) {
        osiMutexUnlock(d->lock);
        return false;
    }
    d->running = true;
    receiverStart(d);
    d->found_any = false;
    d->async = false;
    // `found` is not reset, so the caller sets it before the first scan and may collect several
    // channels in one table.
    d->cur_req = req;
    setChannel(channel);
    // A maxtimeout of 300 gives windows of 120 and 180 ms; one of 100 gives a single window of 100
    // ms.
    uint32_t first = req->maxtimeout < kFirstWindowMs ? req->maxtimeout : kFirstWindowMs;
    listen(d, first);
    /* A full table ends the scan: the second window would only hear
     * beacons it has no room for. */
    if (d->found_any && first < req->maxtimeout && req->found < req->max)
        listen(d, req->maxtimeout - first);
    receiverStop(d);
    d->cur_req = nullptr;
    d->running = false;
    osiMutexUnlock(d->lock);
    return true;
}

bool drvWifiScanAsyncStart(drvWifi_t *d, uint32_t ch, wifiScanAsyncCb_t cb, void *param)
{
    /* A channel the receiver cannot tune to is refused like a synchronous
     * scan's, instead of tuning to its low four bits. */
    if (d == nullptr || cb == nullptr || ch < 1 || ch > 13)
        return false;
    osiMutexLock(d->lock);
    if (d->running) {
        osiMutexUnlock(d->lock);
        return false;
    }
    d->running = true;
    d->async = true;
    d->async_cb = cb;
    d->async_ctx = param;
    receiverStart(d);
    setChannel(ch);
    startWindow(d);
    osiMutexUnlock(d->lock);
    return true;
}

void drvWifiScanAsyncStop(drvWifi_t *d)
{
    if (d == nullptr)
        return;
    // Takes a mutex, so it must not be called from the scan callback, which runs in interrupt
    // context.
    osiMutexLock(d->lock);
    if (d->running && d->async) {
        endWindow(d);
        receiverStop(d);
        d->async = false;
        d->running = false;
    }
    osiMutexUnlock(d->lock);
}

} // extern "C"

/* The data path behind the USB serial functions: one bulk IN and one bulk
 * OUT endpoint with blocked FIFOs, registered in the serial registry under
 * the port's name. Transfer completions run in the controller's interrupt
 * and only move FIFO blocks, release semaphores and queue works; events
 * reach the user from those works or from the calling thread. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'S', 'R', 'L')

#include <stdlib.h>
#include <string.h>

#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "usb_serial.h"

namespace {

// Limit used by waitLoop: once more than this has passed since the last transmit was queued, the
// write waits give up even if their own timeout has time left.
constexpr int64_t kStalledHostMs = 1000;
constexpr uint32_t kUSL0 = DRV_SERIAL_NAME('U', 'S', 'L', '0');
/* The USB audio function's channel: isochronous packets of 16 bytes. */
constexpr uint32_t kZUAC = DRV_SERIAL_NAME('Z', 'U', 'A', 'C');
// Both the amount lent out by zv_get_fifo_data_blocked and the amount dropped by
// zv_uac_write_done; the two must agree or bytes would be skipped or sent twice.
constexpr uint32_t kUacPacket = 16;

// State of one bound port, created by pathBind. It is freed by freePriv, or by the last Waiter if
// threads are still waiting at unbind.
struct Priv {
    drvSerialImpl_t port; /* first: the registry hands this address back */
    usbSerial_t *cdc;
    uint32_t name;
    usbXfer_t *tx_xfer;
    usbXfer_t *rx_xfer;
    usbEp_t *tx_ep;
    usbEp_t *rx_ep;
    osiWorkQueue_t *work_queue;
    osiWork_t *work_rx;
    osiSemaphore_t *rx_avail_sem;
    osiBlockedFifo_t *rx_fifo;
    osiWork_t *work_tx;
    osiSemaphore_t *tx_avail_sem;
    osiSemaphore_t *tx_finish_sem;
    // Taken when a transfer is queued, not when it completes, so it tells how long the host has
    // left the current one pending.
    int64_t tx_timestamp;
    // True from just before tx_xfer is queued until txDone. There is a single transmit transfer,
    // so sendNext and opWriteDirect must not touch it while this is set.
    bool tx_buf_in_trans;
    bool rx_in_trans;
    osiBlockedFifo_t *tx_fifo;
    // Event bits collect here until deliver takes them, so several raised before a work runs reach
    // the user in one callback.
    uint32_t pending_event;
    // The pointer malloc returned. The FIFOs live at an aligned address inside it, so this one
    // must be kept for free.
    void *allocated;
    // Three independent conditions: inited means the user opened the port, ready means the
    // function is enabled, open means the host side counts as having opened it. Transfers need the
    // first two; opWrite needs all three.
    bool inited, ready, open, async_later_free;
    uint8_t async_res_ref;
};

osiWorkQueue_t *gUserialAtQueue; /* kept across binds: one thread for the AT port */

// Holds the critical section for a scope, early returns included. Restoring the saved state lets
// it nest, as when sendNext calls zv_get_fifo_data_blocked.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

Priv *fromImpl(drvSerialImpl_t *impl) { return reinterpret_cast<Priv *>(impl); }
udc_t *udcOf(Priv *p) { return p->cdc->func->controller; }
bool running(Priv *p) { return p->inited && p->ready; }

// Takes the pending bits and clears them in one step, so a bit raised by an interrupt meanwhile is
// kept for the next call. The callback runs outside the critical section and may call back into
// the port. Bits outside the mask, or raised with no callback set, are dropped.
void deliver(Priv *p)
{
    uint32_t ev;
    {
        Critical c;
        ev = p->pending_event;
        p->pending_event = 0;
    }
    drvSerialInfo_t *info = p->port.info;
    if (ev == 0 || info == nullptr || info->cfg.event_cb == nullptr)
        return;
    ev &= info->cfg.event_mask;
    if (ev != 0)
        info->cfg.event_cb(ev, info->cfg.param);
}

void rxDone(usbEp_t *, usbXfer_t *x);
void txDone(usbEp_t *, usbXfer_t *x);

/* Arms the next receive into a free block. With every block full the
 * receive stays unarmed: the host is held off (NAKed) until the user reads,
 * instead of losing what it sent. */
void queueRx(Priv *p)
{
    Critical c;
    if (!running(p) || p->rx_in_trans || p->rx_fifo == nullptr)
        return;
    void *buf = osiBlockedFifoPutRequest(p->rx_fifo, false);
    if (buf == nullptr)
        return;
    const drvSerialCfg_t &cfg = p->port.info->cfg;
    p->rx_xfer->buf = buf;
    p->rx_xfer->length = cfg.rx_dma_size;
    p->rx_xfer->zlp = 0;
    p->rx_xfer->param = p;
    p->rx_xfer->complete = rxDone;
    // Set before queueing, so that a completion clears the flag after this line and not before it.
    p->rx_in_trans = true;
    int rc = udcEpQueue(udcOf(p), p->rx_ep, p->rx_xfer);
    if (rc < 0) {
        p->rx_in_trans = false;
        // The block was already taken from the FIFO; handing it back with zero bytes makes it free
        // again.
        osiBlockedFifoPutDone(p->rx_fifo, 0);
        if (rc != -2)
            OSI_LOGW("userial %4.4s receive queue failed %d", (const char *)&p->name, rc);
    }
}

// Returns the block to the FIFO with the bytes received, or with none after an error or cancel.
// Re-arming is left to rxWork.
void rxDone(usbEp_t *, usbXfer_t *x)
{
    Priv *p = static_cast<Priv *>(x->param);
    p->rx_in_trans = false;
    if (p->rx_fifo != nullptr)
        osiBlockedFifoPutDone(p->rx_fifo, x->status == USB_XFER_DONE ? x->actual : 0);
    // opClose and pathDisable cancel the receive on purpose, so nothing is re-armed and no event
    // is raised.
    if (x->status == USB_XFER_CANCELLED)
        return;
    if (x->status != USB_XFER_DONE) {
        OSI_LOGW("userial %4.4s receive error %d", (const char *)&p->name, x->status);
    } else if (x->actual != 0) {
        p->open = true; /* data from the host counts as the host having opened the port */
        osiSemaphoreRelease(p->rx_avail_sem);
        p->pending_event |= DRV_SERIAL_EVENT_RX_ARRIVED;
    }
    // Queued after errors and empty transfers too; without it no new receive would be armed until
    // the user's next read.
    osiWorkEnqueue(p->work_rx, p->work_queue);
}

// Arms the next receive before running the user's callback, so the host can go on sending while
// the callback works.
void rxWork(void *ctx)
{
    Priv *p = static_cast<Priv *>(ctx);
    queueRx(p);
    deliver(p);
}

// Starts the next transmit if none is running. Both opWrite and txWork call it; a call made during
// a transfer does nothing, because that transfer's completion queues txWork, which calls it again.
void sendNext(Priv *p)
{
    Critical c;
    if (p->tx_buf_in_trans || !running(p) || p->tx_fifo == nullptr)
        return;
    uint32_t size = 0;
    void *buf = nullptr;
    if (p->name == kZUAC)
        size = zv_get_fifo_data_blocked(p->tx_fifo, &buf);
    else
        buf = osiBlockedFifoGetRequest(p->tx_fifo, &size);
    if (buf == nullptr)
        return;
    p->tx_xfer->buf = buf;
    p->tx_xfer->length = size;
    // Bulk data ends with a zero-length packet when it fills its last packet exactly, so the host
    // sees the end of the transfer. The isochronous audio channel has no such need.
    p->tx_xfer->zlp = p->name == kZUAC ? 0 : 1;
    // The transfer is shared with opWriteDirect, which may have left this set for the user's own
    // buffer.
    p->tx_xfer->uncached = 0;
    p->tx_xfer->param = p;
    p->tx_xfer->complete = txDone;
    p->tx_buf_in_trans = true;
    p->tx_timestamp = osiUpTime();
    int rc = udcEpQueue(udcOf(p), p->tx_ep, p->tx_xfer);
    if (rc < 0) {
        p->tx_buf_in_trans = false;
        // A result of -2 is passed over in silence, here as in queueRx; any other failure to queue
        // a transmit stops the system.
        if (rc != -2) {
            OSI_LOGE("userial %4.4s transmit queue failed %d", (const char *)&p->name, rc);
            osiPanic();
        }
    }
}

// Releases what was sent in the way it was taken: one packet for the audio channel, a whole block
// otherwise. Data of a failed transfer is dropped too, not repeated.
void txDone(usbEp_t *, usbXfer_t *x)
{
    Priv *p = static_cast<Priv *>(x->param);
    p->tx_buf_in_trans = false;
    if (x->status != USB_XFER_DONE && x->status != USB_XFER_CANCELLED)
        OSI_LOGW("userial %4.4s transmit error %d", (const char *)&p->name, x->status);
    if (p->tx_fifo != nullptr && p->name == kZUAC)
        zv_uac_write_done(p->tx_fifo);
    else if (p->tx_fifo != nullptr)
        osiBlockedFifoGetBlockDone(p->tx_fifo);
    // Released on a cancel as well, so that a waiting writer wakes and looks at the port's state
    // again.
    osiSemaphoreRelease(p->tx_avail_sem);
    if (x->status != USB_XFER_CANCELLED)
        osiWorkEnqueue(p->work_tx, p->work_queue);
}

// Sends what is left, and reports completion only when nothing is left. With two blocks queued,
// the first completion starts the second and raises no event; the second finds the FIFO empty and
// raises TX_COMPLETE.
void txWork(void *ctx)
{
    Priv *p = static_cast<Priv *>(ctx);
    sendNext(p);
    {
        // The test and the event share one critical section, so an opWrite cannot slip data in
        // between them.
        Critical c;
        if (!p->tx_buf_in_trans && p->tx_fifo != nullptr && osiBlockedFifoIsEmpty(p->tx_fifo)) {
            p->pending_event |= DRV_SERIAL_EVENT_TX_COMPLETE;
            osiSemaphoreRelease(p->tx_finish_sem);
        }
    }
    deliver(p);
}

// Begins a session with empty FIFOs and no transfer marked as running. It is called by whichever
// of opOpen and pathEnable comes second, and needs rx_fifo to exist.
void startPort(Priv *p)
{
    {
        Critical c;
        osiBlockedFifoReset(p->rx_fifo);
        if (p->tx_fifo != nullptr)
            osiBlockedFifoReset(p->tx_fifo);
        p->rx_in_trans = false;
        p->tx_buf_in_trans = false;
    }
    queueRx(p);
}

/* ---- registry operations ---- */

bool opReady(drvSerialImpl_t *impl) { return fromImpl(impl)->ready; }

// Opening an open port succeeds and changes nothing. Bad settings give -22 and lack of memory
// gives -12.
int opOpen(drvSerialImpl_t *impl)
{
    Priv *p = fromImpl(impl);
    if (p->inited)
        return 0;
    if (impl->info == nullptr)
        return -22;
    const drvSerialCfg_t &cfg = impl->info->cfg;
    // Block sizes must be multiples of 32 and each buffer must hold at least one block. Receive
    // 4096/1024 passes, 4096/1000 fails since 1000 % 32 is 8. A tx_buf_size of zero is allowed and
    // gives a port without a transmit FIFO; otherwise tx_dma_size must not be zero, as it is a
    // divisor below.
    if (cfg.rx_dma_size == 0 || cfg.rx_buf_size == 0 || (cfg.tx_dma_size == 0 && cfg.tx_buf_size != 0) ||
        cfg.rx_dma_size % 32 != 0 || cfg.tx_dma_size % 32 != 0 || cfg.rx_buf_size < cfg.rx_dma_size ||
        (cfg.tx_buf_size != 0 && cfg.tx_buf_size < cfg.tx_dma_size)) {
        OSI_LOGE("userial %4.4s bad sizes rx %u/%u tx %u/%u", (const char *)&p->name, (unsigned)cfg.rx_buf_size,
                 (unsigned)cfg.rx_dma_size, (unsigned)cfg.tx_buf_size, (unsigned)cfg.tx_dma_size);
        return -22;
    }
    if (p->allocated != nullptr)
        return -22;
    void *mem = malloc(cfg.rx_buf_size + cfg.tx_buf_size + 32);
    if (mem == nullptr)
        return -12;
    // Rounds up to a 32-byte boundary, for which the extra 32 bytes were allocated. A block at
    // 0x1008 gives a base of 0x1020, skipping 24 bytes.
    uint8_t *base = reinterpret_cast<uint8_t *>((uintptr_t(mem) + 31) & ~uintptr_t(31));
    // For a 4096-byte buffer in blocks of 512 the last argument comes to 16 here and to 10 for
    // transmit below.
    osiBlockedFifo_t *rx = osiBlockedFifoCreate(base, cfg.rx_buf_size, 32, cfg.rx_dma_size,
                                                2 * cfg.rx_buf_size / cfg.rx_dma_size);
    osiBlockedFifo_t *tx = nullptr;
    if (cfg.tx_buf_size != 0)
        tx = osiBlockedFifoCreate(base + cfg.rx_buf_size, cfg.tx_buf_size, 32, cfg.tx_dma_size,
                                  cfg.tx_buf_size / cfg.tx_dma_size + 2);
    if (rx == nullptr || (cfg.tx_buf_size != 0 && tx == nullptr)) {
        osiBlockedFifoDelete(rx);
        osiBlockedFifoDelete(tx);
        free(mem);
        return -22;
    }
    {
        // The state is published only once everything exists, so a failure above leaves the port
        // closed and running() implies a valid rx_fifo.
        Critical c;
        p->allocated = mem;
        p->rx_fifo = rx;
        p->tx_fifo = tx;
        p->inited = true;
    }
    // If the function is not enabled yet, pathEnable starts the port later.
    if (p->ready)
        startPort(p);
    return 0;
}

// The order matters: clearing inited stops new transfers, dequeueing ends the running ones, and
// only then can the memory their buffers point into be freed.
void opClose(drvSerialImpl_t *impl)
{
    Priv *p = fromImpl(impl);
    if (!p->inited)
        return;
    {
        Critical c;
        p->inited = false;
    }
    udcEpDequeue(udcOf(p), p->rx_ep, p->rx_xfer);
    udcEpDequeue(udcOf(p), p->tx_ep, p->tx_xfer);
    osiBlockedFifo_t *rx, *tx;
    void *mem;
    {
        // Detached under the critical section, so a completion sees either a live FIFO or a null
        // pointer, which it skips.
        Critical c;
        rx = p->rx_fifo;
        tx = p->tx_fifo;
        mem = p->allocated;
        p->rx_fifo = p->tx_fifo = nullptr;
        p->allocated = nullptr;
    }
    osiBlockedFifoDelete(rx);
    osiBlockedFifoDelete(tx);
    free(mem);
}

// Does not wait for data; opWaitReadAvail does that. A port that is closed or not enabled gives
// -1, an empty request 0.
int opRead(drvSerialImpl_t *impl, void *buf, size_t size)
{
    Priv *p = fromImpl(impl);
    if (!running(p))
        return -1;
    if (buf == nullptr || size == 0)
        return 0;
    uint32_t n;
    {
        Critical c;
        n = osiBlockedFifoGet(p->rx_fifo, buf, uint32_t(size));
    }
    queueRx(p); /* a receive held off by a full FIFO goes on now */
    return int(n);
}

int opReadAvail(drvSerialImpl_t *impl)
{
    Priv *p = fromImpl(impl);
    if (!running(p))
        return -1;
    Critical c;
    return int(osiBlockedFifoBytes(p->rx_fifo));
}

int opWriteAvail(drvSerialImpl_t *impl)
{
    Priv *p = fromImpl(impl);
    if (!running(p))
        return -1;
    Critical c;
    return p->tx_fifo == nullptr ? 0 : int(osiBlockedFifoSpace(p->tx_fifo));
}

// Counts only when the remote wakeup value is exactly 1, the same test pathSuspend and pathResume
// make.
bool suspendedNoWakeup(Priv *p) { return zv_usb_get_remote_wakeup() == 1 && udcUsbIsSuspend(udcOf(p)); }

// Copies what fits and returns that count, which may be less than size; the caller offers the rest
// again, for instance after opWaitWriteAvail. It gives -1 until the host has opened the port.
int opWrite(drvSerialImpl_t *impl, const void *data, size_t size)
{
    Priv *p = fromImpl(impl);
    if (data == nullptr || size == 0)
        return 0;
    if (!running(p) || !p->open || p->tx_fifo == nullptr || suspendedNoWakeup(p))
        return -1;
    uint32_t put;
    {
        Critical c;
        put = osiBlockedFifoPut(p->tx_fifo, data, uint32_t(size));
    }
    sendNext(p);
    return int(put);
}

/* Waits with the state pinned: unbind while a thread waits here leaves
 * the state for the last waiter to free. */
struct Waiter {
    Priv *p;
    explicit Waiter(Priv *priv) : p(priv)
    {
        Critical c;
        p->async_res_ref++;
    }
    ~Waiter()
    {
        bool freeIt;
        {
            Critical c;
            p->async_res_ref--;
            // Decided inside the critical section so that exactly one thread frees. With two
            // waiters at unbind, the first takes the count to 1 and leaves, the second takes it to
            // 0 and frees.
            freeIt = p->async_later_free && p->async_res_ref == 0;
        }
        if (freeIt) {
            // Only the semaphores and the state itself remain here; freePriv has already released
            // transfers, endpoints and works.
            osiSemaphoreDelete(p->rx_avail_sem);
            osiSemaphoreDelete(p->tx_avail_sem);
            osiSemaphoreDelete(p->tx_finish_sem);
            free(p);
        }
    }
};

// The semaphore is only a hint to look again; the result comes from testing the state on each
// round, so a leftover release costs one extra loop. A timeout of 0 tests once and returns.
bool waitLoop(Priv *p, osiSemaphore_t *sem, unsigned timeout, bool (*done)(Priv *), bool needsOpen, bool stallRule)
{
    Waiter w(p);
    int64_t end = osiUpTime() + timeout;
    for (;;) {
        // Must come before done(), which reads FIFOs that opClose takes away.
        if (p->async_later_free || !running(p) || (needsOpen && !p->open))
            return false;
        if (done(p))
            return true;
        // If the last transfer was queued 1500 ms ago and the condition still fails, the wait ends
        // now, whatever the timeout.
        if (stallRule && osiUpTime() - p->tx_timestamp > kStalledHostMs)
            return false;
        int64_t left = end - osiUpTime();
        if (left <= 0)
            return false;
        osiSemaphoreTryAcquire(sem, uint32_t(left));
    }
}

// Needs neither an open host side nor recent transmits, unlike the two write waits.
bool opWaitReadAvail(drvSerialImpl_t *impl, unsigned timeout)
{
    Priv *p = fromImpl(impl);
    return waitLoop(
        p, p->rx_avail_sem, timeout, [](Priv *q) { return osiBlockedFifoBytes(q->rx_fifo) != 0; }, false, false);
}

bool opWaitWriteAvail(drvSerialImpl_t *impl, unsigned timeout)
{
    Priv *p = fromImpl(impl);
    if (p->tx_fifo == nullptr)
        return false;
    return waitLoop(
        p, p->tx_avail_sem, timeout, [](Priv *q) { return !osiBlockedFifoIsFull(q->tx_fifo); }, true, true);
}

bool opWaitWriteFinish(drvSerialImpl_t *impl, unsigned timeout)
{
    Priv *p = fromImpl(impl);
    if (p->tx_fifo == nullptr)
        return false;
    // An empty FIFO alone is not enough: the buffer of opWriteDirect never passes through it and
    // shows only in tx_buf_in_trans.
    return waitLoop(
        p, p->tx_finish_sem, timeout,
        [](Priv *q) { return !q->tx_buf_in_trans && osiBlockedFifoIsEmpty(q->tx_fifo); }, true, true);
}

// Sends the caller's buffer without copying, then waits. The buffer must stay valid and unchanged
// until the transfer has completed, even if the wait times out first. The result is a truth value,
// not a byte count, and an empty request counts as success.
int opWriteDirect(drvSerialImpl_t *impl, const void *data, size_t size, unsigned timeout, uint32_t flags)
{
    Priv *p = fromImpl(impl);
    if (data == nullptr || size == 0)
        return true;
    {
        Critical c;
        if (p->tx_buf_in_trans || !running(p) || !p->open)
            return false;
        p->tx_xfer->buf = const_cast<void *>(data);
        p->tx_xfer->length = uint32_t(size);
        p->tx_xfer->zlp = 1;
        p->tx_xfer->uncached = (flags & 1) ? 1 : 0;
        p->tx_xfer->param = p;
        p->tx_xfer->complete = txDone;
        p->tx_buf_in_trans = true;
        p->tx_timestamp = osiUpTime();
        if (p->tx_fifo != nullptr)
            osiBlockedFifoReset(p->tx_fifo); /* txDone drops one block: none is held */
        if (udcEpQueue(udcOf(p), p->tx_ep, p->tx_xfer) < 0) {
            p->tx_buf_in_trans = false;
            return false;
        }
    }
    return opWaitWriteFinish(impl, timeout);
}

/* ---- function-side operations ---- */

void freePriv(Priv *p)
{
    udc_t *udc = udcOf(p);
    if (p->tx_xfer != nullptr)
        udcXferFree(udc, p->tx_xfer);
    if (p->rx_xfer != nullptr)
        udcXferFree(udc, p->rx_xfer);
    if (p->tx_ep != nullptr)
        udcEpFree(udc, p->tx_ep);
    if (p->rx_ep != nullptr)
        udcEpFree(udc, p->rx_ep);
    osiWorkDelete(p->work_rx);
    osiWorkDelete(p->work_tx);
    bool later;
    {
        // Reading the count and setting the flag in one step settles who frees: this function if
        // nobody waits, otherwise the last Waiter to leave.
        Critical c;
        later = p->async_res_ref > 0;
        p->async_later_free = later;
    }
    if (later) {
        osiSemaphoreRelease(p->rx_avail_sem);
        osiSemaphoreRelease(p->tx_avail_sem);
        osiSemaphoreRelease(p->tx_finish_sem);
        return;
    }
    osiSemaphoreDelete(p->rx_avail_sem);
    osiSemaphoreDelete(p->tx_avail_sem);
    osiSemaphoreDelete(p->tx_finish_sem);
    free(p);
}

int pathBind(uint32_t name, usbSerial_t *serial)
{
    if (serial == nullptr || serial->func == nullptr || serial->func->controller == nullptr ||
        serial->epin_desc == nullptr || serial->epout_desc == nullptr)
        return -1;
    udc_t *udc = serial->func->controller;
    // Zeroed memory matters: the flags start false, and freePriv can tell which resources were
    // obtained.
    Priv *p = static_cast<Priv *>(calloc(1, sizeof(Priv)));
    if (p == nullptr)
        return -1;
    p->cdc = serial;
    p->name = name;
    serial->priv = p;
    if (name == kUSL0) {
        if (gUserialAtQueue == nullptr)
            gUserialAtQueue = osiWorkQueueCreate("userial-at", 1, 24, 2048);
        p->work_queue = gUserialAtQueue;
    } else {
        p->work_queue = drvUsbWorkQueue();
    }
    p->tx_ep = udcEpAlloc(udc, serial->epin_desc);
    p->rx_ep = udcEpAlloc(udc, serial->epout_desc);
    p->tx_xfer = udcXferAlloc(udc, p->tx_ep);
    p->rx_xfer = udcXferAlloc(udc, p->rx_ep);
    p->tx_avail_sem = osiSemaphoreCreate(1, 1);
    p->rx_avail_sem = osiSemaphoreCreate(1, 1);
    p->tx_finish_sem = osiSemaphoreCreate(1, 1);
    p->work_rx = osiWorkCreate(rxWork, nullptr, p);
    p->work_tx = osiWorkCreate(txWork, nullptr, p);
    // Filled by position, so the order must follow the members of drvSerialOps_t.
    p->port.ops = drvSerialOps_t{opReady,         opOpen,           opClose,         opWrite,
                                 opRead,          opReadAvail,      opWriteAvail,    opWaitWriteAvail,
                                 opWaitWriteFinish, opWaitReadAvail, opWriteDirect};
    if (p->work_queue == nullptr || p->tx_ep == nullptr || p->rx_ep == nullptr || p->tx_xfer == nullptr ||
        p->rx_xfer == nullptr || p->tx_avail_sem == nullptr || p->rx_avail_sem == nullptr ||
        p->tx_finish_sem == nullptr || p->work_rx == nullptr || p->work_tx == nullptr) {
        OSI_LOGE("userial %4.4s bind failed", (const char *)&name);
        freePriv(p);
        serial->priv = nullptr;
        return -1;
    }
    // The descriptors must carry the addresses of the endpoints actually allocated, since the host
    // learns them from there.
    serial->epin_desc->bEndpointAddress = p->tx_ep->address;
    serial->epout_desc->bEndpointAddress = p->rx_ep->address;
    // Registration comes last, because from then on users can find the port and call its
    // operations.
    if (!drvSerialRegisterImpl(name, &p->port)) {
        OSI_LOGE("userial %4.4s register failed", (const char *)&name);
        freePriv(p);
        serial->priv = nullptr;
        return -1;
    }
    return 0;
}

void pathUnbind(usbSerial_t *serial)
{
    Priv *p = static_cast<Priv *>(serial->priv);
    if (p == nullptr)
        return;
    // Unregister first, then close, then free: closing dequeues the transfers that freePriv
    // releases.
    drvSerialUnregisterImpl(&p->port);
    opClose(&p->port);
    serial->priv = nullptr;
    freePriv(p);
}

// Each enable starts with the host side closed. If the receive endpoint fails, the transmit
// endpoint is disabled again, so the port ends up with both or neither.
int pathEnable(usbSerial_t *serial)
{
    Priv *p = static_cast<Priv *>(serial->priv);
    udc_t *udc = udcOf(p);
    {
        Critical c;
        p->ready = true;
        p->open = false;
    }
    int rc = udcEpEnable(udc, p->tx_ep);
    if (rc == 0) {
        rc = udcEpEnable(udc, p->rx_ep);
        if (rc != 0)
            udcEpDisable(udc, p->tx_ep);
    }
    if (rc != 0) {
        OSI_LOGE("userial %4.4s enable failed %d", (const char *)&p->name, rc);
        p->ready = false;
        return rc;
    }
    // The user opened the port before the function was enabled, or kept it open across a disable;
    // the FIFOs exist already and only need starting.
    if (p->inited)
        startPort(p);
    p->pending_event |= DRV_SERIAL_EVENT_READY;
    deliver(p);
    return 0;
}

// Leaves inited and the FIFOs alone, so a port the user holds open resumes at the next pathEnable.
// The user gets BROKEN, without a separate CLOSE.
void pathDisable(usbSerial_t *serial)
{
    Priv *p = static_cast<Priv *>(serial->priv);
    if (p == nullptr)
        return;
    udc_t *udc = udcOf(p);
    {
        Critical c;
        p->ready = false;
        p->open = false;
    }
    udcEpDequeue(udc, p->rx_ep, p->rx_xfer);
    udcEpDequeue(udc, p->tx_ep, p->tx_xfer);
    udcEpDisable(udc, p->tx_ep);
    udcEpDisable(udc, p->rx_ep);
    p->pending_event |= DRV_SERIAL_EVENT_BROKEN;
    deliver(p);
}

void pathOpen(usbSerial_t *serial)
{
    Priv *p = static_cast<Priv *>(serial->priv);
    if (p == nullptr)
        return;
    {
        Critical c;
        // A repeated open raises no second event; the same holds when received data has already
        // marked the port open.
        if (p->open)
            return;
        p->open = true;
        p->pending_event |= DRV_SERIAL_EVENT_OPEN;
    }
    deliver(p);
}

void pathClose(usbSerial_t *serial)
{
    Priv *p = static_cast<Priv *>(serial->priv);
    if (p == nullptr)
        return;
    {
        Critical c;
        if (!p->open)
            return;
        p->open = false;
        p->pending_event |= DRV_SERIAL_EVENT_CLOSE;
    }
    deliver(p);
}

// With that setting a bus suspend looks to the user like the host closing the port: CLOSE is
// raised and opWrite returns -1 until pathResume opens it again.
void pathSuspend(usbSerial_t *serial)
{
    if (zv_usb_get_remote_wakeup() == 1)
        pathClose(serial);
}

void pathResume(usbSerial_t *serial)
{
    if (zv_usb_get_remote_wakeup() == 1)
        pathOpen(serial);
}

// Filled by position; note that resume stands before suspend.
const usbSerialDriverOps_t gUserialOps = {pathBind, pathUnbind, pathEnable, pathDisable,
                                           pathOpen, pathClose,  pathResume, pathSuspend};

} // namespace

const usbSerialDriverOps_t *usbSerialGetOps(void) { return &gUserialOps; }

// Lends out at most one packet from the front of the FIFO, and nothing while an earlier loan is
// pending. A 40-byte block thus goes out as 16, 16 and 8 bytes, with zv_uac_write_done called
// after each.
uint32_t zv_get_fifo_data_blocked(osiBlockedFifo_t *fifo, void **r_data)
{
    *r_data = nullptr;
    Critical c;
    if (fifo == nullptr || fifo->get_pending || fifo->ready_list.first == nullptr)
        return 0;
    uint32_t size = 0;
    void *data = osiBlockedFifoGetRequest(fifo, &size);
    if (data == nullptr)
        return 0;
    *r_data = data;
    return size < kUacPacket ? size : kUacPacket;
}

void zv_uac_write_done(osiBlockedFifo_t *fifo)
{
    Critical c;
    /* A block whose end is shorter than a packet goes whole. */
    if (!osiBlockedFifoGetDone(fifo, kUacPacket))
        osiBlockedFifoGetBlockDone(fifo);
}

// False before bind and after unbind, when no state is attached.
bool zv_usbSerialIsOpen(usbSerial_t *serial)
{
    if (serial == nullptr || serial->priv == nullptr)
        return false;
    return static_cast<Priv *>(serial->priv)->open;
}

/* The USB serial debug ports: six static slots, each the debug port over
 * one USB debug serial function.
 *
 * Reception: one OUT transfer into the slot's receive buffer is kept queued
 * while the function is enabled; its bytes go into the software FIFO and the
 * receive callback (diag channel or host-command engine) schedules its work.
 * When the FIFO has no room for another whole buffer the transfer is not
 * queued again until the reader made room, so the host is held off (NAKed)
 * instead of losing what it sent.
 *
 * Transmission: one IN transfer. A chunk of the trace buffers is the
 * transfer's buffer itself (no copy); after a transfer completes the next
 * follows at once only when 1024 bytes of trace wait or a packet does
 * (`trace_no_wait`), otherwise the 20 ms timer gathers more. Packets leave
 * from a bounce buffer in RAM, where the controller's DMA reaches (callers'
 * buffers may lie anywhere, at any alignment), in pieces of it, each waited
 * for; on a trace port packets go through the trace stream, so they never
 * interleave with trace records, and a packet queued there by reference
 * goes through the bounce buffer as well unless it is word-aligned in RAM. Nothing is sent while the host
 * does not have the port open (it opens the port by sending to it or by
 * setting the control lines). After a fatal error the blue-screen handlers
 * poll the controller.
 *
 * Modem logs (protocols 16 and 17): the rings the modem side writes in the
 * shared-memory regions (modemLogBuf_t) leave straight from shared memory,
 * at most 4096 bytes per uncached transfer; the read index advances when a
 * transfer completes. After a completion the next follows at once only when
 * 4096 bytes wait, otherwise the 20 ms timer sends what there is. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'U', 'S', 'L')
#include "drv_debug_userial.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "debug_port_trace.h"
#include "hal_mmu.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "osi_work.h"
#include "usb_udc.h"

namespace {

constexpr unsigned kSlots = 6;
constexpr uint32_t kTxBufSize = 4096;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint32_t kTxWaitMs = 50;
constexpr uint32_t kTxPollMs = 2;
constexpr uint32_t kTracePending = 1024;
constexpr uint32_t kLogXferMax = 4096;
constexpr uint32_t kLogMinLength = 1024, kLogMaxLength = 524288;
/* The host-command and diag receive sizes: buffer, FIFO. */
constexpr uint32_t kHostRxSize = 512, kHostFifoSize = 8224;
constexpr uint32_t kDiagRxSize = 2048, kDiagFifoSize = 65536;
/* The blue-screen event of the host-command protocol (a host frame). */
constexpr uint8_t kBlueScreenEvent[10] = {0xAD, 0x00, 0x06, 0xFF, 0x00, 0x00, 0x00, 0xB0, 0x9D, 0xD2};

constexpr uint32_t tag(char a, char b, char c, char d) { return OSI_MAKE_TAG(a, b, c, d); }

struct UserialPort {
    drvDebugPort_t head;
    bool blue_screen_mode;
    bool inited;
    bool trace_no_wait;
    bool rx_held; /* the FIFO had no room: the next receive waits for the reader */
    osiMutex_t *lock;
    osiWork_t *tx_work;
    osiTimer_t *tx_timer;
    osiTraceDebugPort_t trace_port;
    osiBuffer_t trace_buf; /* the trace chunk in flight (size 0 = none) */
    bool trace_bounced;    /* it leaves through the bounce buffer, piece by piece */
    uint32_t trace_sent;   /* bytes of it handed to the controller */
    uint32_t trace_piece;  /* bytes of the piece in flight */
    uint32_t rx_dma_size, rx_fifo_size;
    uint8_t *rx_dma_buf; /* receive buffer, then the FIFO storage */
    uint8_t *tx_buf;     /* bounce buffer of transmissions */
    osiFifo_t rx_fifo;
    drvDebugPortRxCallback_t rx_cb;
    void *rx_cb_ctx;
    usbSerial_t *cdc;
    usbXfer_t *tx_xfer, *rx_xfer;
    usbEp_t *tx_ep, *rx_ep;
    modemLogBuf_t *cp_logbuf, *zsp_logbuf, *mos_logbuf;
    modemLogBuf_t *xfer_logbuf; /* the ring whose bytes are in flight */
    uint32_t xfer_log_size;
};

constexpr uint32_t kSlotNames[kSlots] = {tag('U', 'S', 'L', '1'), tag('U', 'S', 'L', '2'), tag('U', 'S', 'L', '3'),
                                         tag('U', 'S', 'L', '4'), tag('A', 'C', 'M', '4'), tag('A', 'C', 'M', '5')};
UserialPort gDuserials[kSlots];
/* What the host sends to a port without receive storage (it opens the port
 * that way) lands here, shared by the ports. */
constexpr uint32_t kDiscardSize = 512;
uint8_t *gDiscardBuf; /* in RAM, where the controller's DMA reaches */

struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

void noopRx(void *) {}

/* The slot of a tag; its head carries the tag from then on. */
UserialPort *slotOf(uint32_t name)
{
    for (unsigned i = 0; i < kSlots; i++) {
        if (kSlotNames[i] == name) {
            gDuserials[i].head.name = name;
            return &gDuserials[i];
        }
    }
    return nullptr;
}

UserialPort *portOf(drvDebugPort_t *port) { return reinterpret_cast<UserialPort *>(port); }
udc_t *udcOf(UserialPort *p) { return p->cdc != nullptr && p->cdc->func != nullptr ? p->cdc->func->controller : nullptr; }
bool hostOpen(UserialPort *p) { return p->head.status.usb_enabled && p->head.status.usb_host_opened; }
bool isTracePort(UserialPort *p) { return p->head.mode.trace_enable && osiTraceGetDebugPort() == &p->trace_port; }

void kickOutput(void *ctx)
{
    auto *p = static_cast<UserialPort *>(ctx);
    if (p->tx_work != nullptr)
        osiWorkEnqueue(p->tx_work, osiSysWorkQueueLowPriority());
}

// ---- reception ----

void rxComplete(usbEp_t *ep, usbXfer_t *x);

void startRx(UserialPort *p)
{
    udc_t *udc = udcOf(p);
    if (udc == nullptr || p->rx_xfer == nullptr || !p->head.status.usb_enabled)
        return;
    bool discard = p->rx_dma_buf == nullptr;
    if (discard && gDiscardBuf == nullptr)
        return;
    if (!discard && osiFifoSpace(&p->rx_fifo) < p->rx_dma_size) {
        p->rx_held = true;
        return;
    }
    p->rx_held = false;
    p->rx_xfer->buf = discard ? gDiscardBuf : p->rx_dma_buf;
    p->rx_xfer->length = discard ? kDiscardSize : p->rx_dma_size;
    p->rx_xfer->zlp = 0;
    p->rx_xfer->uncached = discard ? 1 : 0;
    p->rx_xfer->param = p;
    p->rx_xfer->complete = rxComplete;
    int rc = udcEpQueue(udc, p->rx_ep, p->rx_xfer);
    if (rc < 0 && rc != -2)
        OSI_LOGE("debug serial %4.4s: receive not queued (%d)", reinterpret_cast<const char *>(&p->head.name), rc);
}

void markHostOpen(UserialPort *p)
{
    if (p->head.status.usb_host_opened)
        return;
    p->head.status.usb_host_opened = 1;
    kickOutput(p);
}

void rxComplete(usbEp_t *, usbXfer_t *x)
{
    auto *p = static_cast<UserialPort *>(x->param);
    if (x->status != USB_XFER_DONE) {
        if (x->status != USB_XFER_CANCELLED)
            OSI_LOGE("debug serial %4.4s: receive error %d", reinterpret_cast<const char *>(&p->head.name), x->status);
        return;
    }
    markHostOpen(p);
    if (x->actual > 0 && p->rx_dma_buf != nullptr) {
        osiFifoPut(&p->rx_fifo, p->rx_dma_buf, x->actual);
        p->rx_cb(p->rx_cb_ctx);
    }
    startRx(p);
}

// ---- transmission ----

void txComplete(usbEp_t *ep, usbXfer_t *x);
void outputTrace(UserialPort *p, bool after_transfer);
void outputLogs(UserialPort *p, bool after_transfer);
void logSent(modemLogBuf_t *b, uint32_t size);

/* Queues `size` bytes from `buf` (word-aligned, in RAM). */
bool queueTxFrom(UserialPort *p, const void *buf, uint32_t size, bool uncached)
{
    udc_t *udc = udcOf(p);
    if (udc == nullptr || !hostOpen(p))
        return false;
    p->tx_xfer->buf = const_cast<void *>(buf);
    p->tx_xfer->length = size;
    p->tx_xfer->zlp = 1;
    p->tx_xfer->uncached = uncached ? 1 : 0;
    p->tx_xfer->param = p;
    p->tx_xfer->complete = txComplete;
    return udcEpQueue(udc, p->tx_ep, p->tx_xfer) >= 0;
}

/* Whether the controller can take a chunk where it lies: word-aligned in
 * RAM (a packet queued by reference may be anywhere). */
bool dmaReachable(const osiBuffer_t &chunk)
{
    uint32_t a = uint32_t(uintptr_t(chunk.ptr));
#ifdef SIM_SANITIZE
    return (a & 3u) == 0; /* the sanitizer's heap lives outside the chip's RAM */
#else
    return (a & 3u) == 0 && ISRAM(a) && ISRAM(a + chunk.size - 1);
#endif
}

/* Queues `size` bytes (at most the bounce buffer) from the bounce buffer. */
bool queueTx(UserialPort *p, uint32_t size) { return queueTxFrom(p, p->tx_buf, size, false); }

/* The next piece of the trace chunk in flight: the whole chunk from where
 * it lies, or a piece of it through the bounce buffer. */
bool sendTracePiece(UserialPort *p)
{
    if (!p->trace_bounced) {
        p->trace_piece = p->trace_buf.size;
        return queueTxFrom(p, p->trace_buf.ptr, p->trace_buf.size, false);
    }
    uint32_t left = p->trace_buf.size - p->trace_sent;
    p->trace_piece = left < kTxBufSize ? left : kTxBufSize;
    memcpy(p->tx_buf, static_cast<const uint8_t *>(p->trace_buf.ptr) + p->trace_sent, p->trace_piece);
    return queueTx(p, p->trace_piece);
}

/* Releases the trace chunk in flight. */
void traceChunkDone(UserialPort *p)
{
    p->trace_buf = {};
    p->trace_sent = p->trace_piece = 0;
    osiTraceBufHandled();
}

void txComplete(usbEp_t *, usbXfer_t *x)
{
    auto *p = static_cast<UserialPort *>(x->param);
    if (p->xfer_logbuf != nullptr) {
        modemLogBuf_t *b = p->xfer_logbuf;
        p->xfer_logbuf = nullptr;
        if (x->status == USB_XFER_DONE)
            logSent(b, p->xfer_log_size);
        else
            OSI_LOGW("debug serial %4.4s: log send ended with %d", reinterpret_cast<const char *>(&p->head.name),
                     x->status);
        if (!p->blue_screen_mode)
            outputLogs(p, true);
    } else if (p->trace_buf.size != 0) {
        /* A chunk larger than the bounce buffer leaves piece by piece; it
         * is released once all of it is out (or the transfer failed). */
        p->trace_sent += p->trace_piece;
        if (x->status == USB_XFER_DONE && p->trace_sent < p->trace_buf.size && sendTracePiece(p))
            return;
        traceChunkDone(p);
        if (!p->blue_screen_mode)
            outputTrace(p, true);
    } else if (x->status != USB_XFER_DONE) {
        OSI_LOGW("debug serial %4.4s: send ended with %d", reinterpret_cast<const char *>(&p->head.name), x->status);
    }
}

void pollController(UserialPort *p)
{
    udc_t *udc = udcOf(p);
    if (udc != nullptr && udc->ops.gdb_poll != nullptr)
        udc->ops.gdb_poll(udc);
}

/* Waits while the IN transfer runs, up to 50 ms; true when it is not
 * running (any more). */
bool waitTx(UserialPort *p)
{
    for (uint32_t waited = 0; p->tx_xfer->status == USB_XFER_INPROGRESS; waited += kTxPollMs) {
        if (waited >= kTxWaitMs)
            return false;
        if (p->blue_screen_mode) {
            pollController(p);
            osiDelayUS(kTxPollMs * 1000);
        } else {
            osiThreadSleep(kTxPollMs);
        }
    }
    return true;
}

bool sendDirect(UserialPort *p, const void *data, unsigned size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        uint32_t n = size < kTxBufSize ? size : kTxBufSize;
        if (!waitTx(p))
            return false;
        memcpy(p->tx_buf, bytes, n);
        if (!queueTx(p, n) || !waitTx(p) || p->tx_xfer->status != USB_XFER_DONE)
            return false;
        bytes += n;
        size -= n;
    }
    return true;
}

/* The trace output: one chunk at a time. After a transfer completes (in
 * its completion) more follows at once only when enough waits or a packet
 * does; otherwise the timer gathers more. */
void outputTrace(UserialPort *p, bool after_transfer)
{
    osiBuffer_t chunk = {};
    {
        Critical cs;
        if (!isTracePort(p) || !hostOpen(p) || p->trace_buf.size != 0 || p->xfer_logbuf != nullptr ||
            p->tx_xfer->status == USB_XFER_INPROGRESS)
            return;
        if (after_transfer && !p->trace_no_wait && osiTraceDataSize() < kTracePending)
            chunk = {};
        else
            chunk = osiTraceBufFetch();
        if (chunk.size != 0) {
            p->trace_buf = chunk;
            p->trace_bounced = !dmaReachable(chunk);
            p->trace_sent = 0;
            if (!sendTracePiece(p)) {
                traceChunkDone(p);
                chunk = {};
            }
        }
    }
    if (p->blue_screen_mode)
        return;
    if (chunk.size != 0)
        osiTimerStop(p->tx_timer);
    else if (osiTraceDataSize() != 0)
        osiTimerStart(p->tx_timer, kTxTimerMs);
}

/* ---- modem logs ---- */

bool powerOfTwoLength(uint32_t length)
{
    return length >= kLogMinLength && length <= kLogMaxLength && (length & (length - 1)) == 0;
}

/* Sends the next run of one ring: -1 when the ring is absent or not set up
 * by the writer, 0 when nothing was sent, 1 when a transfer started. */
int outputLog(UserialPort *p, modemLogBuf_t *b, bool word_addressed, bool after_transfer)
{
    if (b == nullptr || b->port != MODEM_LOG_PORT || b->status != MODEM_LOG_STATUS_OK)
        return -1;
    uint32_t length = b->length;
    if (!powerOfTwoLength(length))
        return 0;
    uint32_t rd = b->rd_index & ~3u, wr = b->wr_index & ~3u;
    uint32_t run = 0;
    if (rd > wr) {
        uint32_t overflow = b->overflow_index & ~3u;
        run = overflow > rd && overflow <= length ? overflow - rd : 0;
        if (run == 0 && overflow <= rd) {
            /* The data before the wrap has left: the reader follows the
             * writer to the start. */
            b->rd_index = 0;
            rd = 0;
            run = wr;
            if (after_transfer && run < kLogXferMax)
                run = 0;
        }
    } else {
        run = wr - rd;
        if (after_transfer && run < kLogXferMax)
            run = 0;
    }
    if (run == 0)
        return 0;
    uint32_t n = run < kLogXferMax ? run : kLogXferMax;
    uint32_t base = word_addressed ? b->head * 2 : b->head;
    p->xfer_logbuf = b;
    p->xfer_log_size = n;
    if (!queueTxFrom(p, reinterpret_cast<const void *>(uintptr_t(base + rd)), n, true)) {
        p->xfer_logbuf = nullptr;
        return 0;
    }
    return 1;
}

void logSent(modemLogBuf_t *b, uint32_t size) { b->rd_index = ((b->rd_index & ~3u) + size) & (b->length - 1); }

void outputLogs(UserialPort *p, bool after_transfer)
{
    uint32_t protocol = p->head.mode.protocol;
    if (protocol != DRV_DEBUG_PROTOCOL_MOS_LOG && protocol != DRV_DEBUG_PROTOCOL_MOS_LOG2)
        return;
    bool sent = false;
    {
        Critical cs;
        if (!hostOpen(p) || p->trace_buf.size != 0 || p->xfer_logbuf != nullptr ||
            p->tx_xfer->status == USB_XFER_INPROGRESS)
            return;
        if (protocol == DRV_DEBUG_PROTOCOL_MOS_LOG) {
            if (p->cp_logbuf != nullptr && p->cp_logbuf->port == MODEM_LOG_PORT)
                sent = outputLog(p, p->cp_logbuf, false, after_transfer) > 0;
            if (!sent)
                sent = outputLog(p, p->zsp_logbuf, true, after_transfer) > 0;
        } else {
            sent = outputLog(p, p->mos_logbuf, false, after_transfer) > 0;
        }
    }
    if (!sent && !p->blue_screen_mode && p->tx_timer != nullptr)
        osiTimerStart(p->tx_timer, kTxTimerMs);
}

modemLogBuf_t *logBufOf(const char *region)
{
    const halShmemRegion_t *r = halShmemGetRegion(region);
    if (r == nullptr || r->size < sizeof(modemLogBuf_t))
        return nullptr;
    return reinterpret_cast<modemLogBuf_t *>(uintptr_t(r->address));
}

void txWork(void *ctx)
{
    auto *p = static_cast<UserialPort *>(ctx);
    outputTrace(p, false);
    outputLogs(p, false);
}
void traceOutputStep(void *ctx) { outputTrace(static_cast<UserialPort *>(ctx), false); }

// ---- the debug-port operations ----

bool sendPacket(drvDebugPort_t *port, const void *data, unsigned size)
{
    UserialPort *p = portOf(port);
    if (!port->mode.cmd_enable || !hostOpen(p) || data == nullptr || size == 0)
        return false;
    if (p->blue_screen_mode)
        return sendDirect(p, data, size);
    osiMutexLock(p->lock);
    bool ok;
    if (isTracePort(p)) {
        p->trace_no_wait = true;
        ok = debugport::sendPacketInTrace(data, size, traceOutputStep, p);
        p->trace_no_wait = false;
    } else {
        ok = sendDirect(p, data, size);
    }
    osiMutexUnlock(p->lock);
    return ok;
}

int readRx(drvDebugPort_t *port, void *data, unsigned size)
{
    UserialPort *p = portOf(port);
    if (p->rx_dma_buf == nullptr)
        return 0;
    Critical cs;
    int n = int(osiFifoGet(&p->rx_fifo, data, size));
    if (p->rx_held && n > 0)
        startRx(p); /* room again: let the host send */
    return n;
}

void setRxCallback(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx)
{
    UserialPort *p = portOf(port);
    Critical cs;
    p->rx_cb = cb != nullptr ? cb : noopRx;
    p->rx_cb_ctx = ctx;
}

void setTraceEnable(drvDebugPort_t *port, bool enable)
{
    if (enable && port->mode.trace_enable)
        kickOutput(portOf(port));
}

const drvDebugPortOps_t kOps = {sendPacket, readRx, setRxCallback, setTraceEnable, nullptr};

void traceSetEnable(osiTraceDebugPort_t *tp, bool enable)
{
    for (UserialPort &p : gDuserials) {
        if (&p.trace_port == tp)
            setTraceEnable(&p.head, enable);
    }
}
void traceWorkEnable(osiTraceDebugPort_t *, bool) {}
const osiTraceDebugPortOps_t kTraceOps = {traceSetEnable, traceWorkEnable};

// ---- blue screen ----

void blueScreenEnter(void *ctx)
{
    auto *p = static_cast<UserialPort *>(ctx);
    p->blue_screen_mode = true;
    p->rx_cb = noopRx;
    p->rx_cb_ctx = nullptr;
    if (p->head.mode.trace_enable && hostOpen(p))
        sendDirect(p, kBlueScreenEvent, sizeof(kBlueScreenEvent));
}

void blueScreenPoll(void *ctx)
{
    auto *p = static_cast<UserialPort *>(ctx);
    pollController(p);
    if (p->head.mode.trace_enable)
        outputTrace(p, false);
    outputLogs(p, false);
}

// ---- the USB serial function's operations ----

void freeUsb(UserialPort *p, udc_t *udc)
{
    if (p->tx_xfer != nullptr)
        udcXferFree(udc, p->tx_xfer);
    if (p->rx_xfer != nullptr)
        udcXferFree(udc, p->rx_xfer);
    if (p->tx_ep != nullptr)
        udcEpFree(udc, p->tx_ep);
    if (p->rx_ep != nullptr)
        udcEpFree(udc, p->rx_ep);
    p->tx_xfer = p->rx_xfer = nullptr;
    p->tx_ep = p->rx_ep = nullptr;
}

int usbBind(uint32_t name, usbSerial_t *cdc)
{
    UserialPort *p = slotOf(name);
    udc_t *udc = cdc != nullptr && cdc->func != nullptr ? cdc->func->controller : nullptr;
    if (p == nullptr || udc == nullptr || cdc->epin_desc == nullptr || cdc->epout_desc == nullptr)
        return -1;
    if (p->tx_buf == nullptr) {
        p->tx_buf = static_cast<uint8_t *>(memalign(32, kTxBufSize));
        if (p->tx_buf == nullptr)
            return -1;
    }
    if (p->rx_dma_buf == nullptr && gDiscardBuf == nullptr) {
        gDiscardBuf = static_cast<uint8_t *>(memalign(32, kDiscardSize));
        if (gDiscardBuf == nullptr)
            return -1;
    }
    Critical cs;
    p->tx_ep = udcEpAlloc(udc, cdc->epin_desc);
    p->rx_ep = udcEpAlloc(udc, cdc->epout_desc);
    p->tx_xfer = p->tx_ep != nullptr ? udcXferAlloc(udc, p->tx_ep) : nullptr;
    p->rx_xfer = p->rx_ep != nullptr ? udcXferAlloc(udc, p->rx_ep) : nullptr;
    if (p->tx_xfer == nullptr || p->rx_xfer == nullptr) {
        freeUsb(p, udc);
        return -1;
    }
    p->tx_xfer->status = USB_XFER_DONE;
    cdc->epin_desc->bEndpointAddress = p->tx_ep->address;
    cdc->epout_desc->bEndpointAddress = p->rx_ep->address;
    p->cdc = cdc;
    cdc->priv = p;
    return 0;
}

void usbUnbind(usbSerial_t *cdc)
{
    auto *p = static_cast<UserialPort *>(cdc->priv);
    if (p == nullptr)
        return;
    Critical cs;
    p->head.status.value = 0;
    freeUsb(p, udcOf(p));
    p->cdc = nullptr;
    cdc->priv = nullptr;
}

int usbEnable(usbSerial_t *cdc)
{
    auto *p = static_cast<UserialPort *>(cdc->priv);
    if (p == nullptr)
        return -1;
    udc_t *udc = udcOf(p);
    p->head.status.usb_host_opened = 0;
    bool ok = udcEpEnable(udc, p->tx_ep) >= 0;
    if (ok && udcEpEnable(udc, p->rx_ep) < 0) {
        udcEpDisable(udc, p->tx_ep);
        ok = false;
    }
    p->head.status.usb_enabled = ok ? 1 : 0;
    if (ok) {
        p->tx_xfer->status = USB_XFER_DONE;
        startRx(p);
    }
    return 0;
}

void usbDisable(usbSerial_t *cdc)
{
    auto *p = static_cast<UserialPort *>(cdc->priv);
    if (p == nullptr)
        return;
    udc_t *udc = udcOf(p);
    p->head.status.value = 0;
    udcEpDequeueAll(udc, p->tx_ep);
    udcEpDequeueAll(udc, p->rx_ep);
    udcEpDisable(udc, p->tx_ep);
    udcEpDisable(udc, p->rx_ep);
    if (p->trace_buf.size != 0)
        traceChunkDone(p);
    p->xfer_logbuf = nullptr;
}

void usbOpen(usbSerial_t *cdc)
{
    auto *p = static_cast<UserialPort *>(cdc->priv);
    if (p != nullptr && p->head.status.usb_enabled)
        markHostOpen(p);
}

void usbClose(usbSerial_t *cdc)
{
    auto *p = static_cast<UserialPort *>(cdc->priv);
    if (p != nullptr)
        p->head.status.usb_host_opened = 0;
}

const usbSerialDriverOps_t kUsbOps = {usbBind, usbUnbind, usbEnable, usbDisable, usbOpen, usbClose, usbOpen, usbClose};

void rxSizes(uint32_t mode, uint32_t *rx, uint32_t *fifo)
{
    drvDebugPortMode_t m = {mode};
    *rx = *fifo = 0;
    if (m.cmd_enable && m.protocol == DRV_DEBUG_PROTOCOL_HOST) {
        *rx = kHostRxSize;
        *fifo = kHostFifoSize;
    } else if (m.cmd_enable && m.protocol == DRV_DEBUG_PROTOCOL_DIAG) {
        *rx = kDiagRxSize;
        *fifo = kDiagFifoSize;
    }
}

} // namespace

extern "C" {

bool drvDebugUserialHasSlot(uint32_t name) { return slotOf(name) != nullptr; }

const usbSerialDriverOps_t *usbDebugSerialGetOps(void) { return &kUsbOps; }

drvDebugPort_t *drvDebugUserialPortCreate(uint32_t name, uint32_t mode)
{
    UserialPort *p = slotOf(name);
    if (p == nullptr || p->inited)
        return nullptr;
    uint32_t rx = 0, fifo = 0;
    rxSizes(mode, &rx, &fifo);
    uint8_t *storage = nullptr;
    if (rx != 0) {
        storage = static_cast<uint8_t *>(memalign(32, rx + fifo));
        if (storage == nullptr)
            return nullptr;
    }
    osiMutex_t *lock = osiMutexCreate();
    if (lock == nullptr) {
        free(storage);
        return nullptr;
    }
    drvDebugPortMode_t m = {mode};
    {
        Critical cs;
        p->head.ops = &kOps;
        p->head.mode = m;
        p->rx_cb = noopRx;
        p->rx_cb_ctx = nullptr;
        p->lock = lock;
        p->rx_dma_size = rx;
        p->rx_fifo_size = fifo;
        p->rx_dma_buf = storage;
        if (storage != nullptr)
            osiFifoInit(&p->rx_fifo, storage + rx, fifo);
        p->inited = true;
    }
    if (m.protocol == DRV_DEBUG_PROTOCOL_MOS_LOG) {
        p->cp_logbuf = logBufOf(MODEM_LOG_REGION_CP);
        p->zsp_logbuf = logBufOf(MODEM_LOG_REGION_ZSP);
    } else if (m.protocol == DRV_DEBUG_PROTOCOL_MOS_LOG2) {
        p->mos_logbuf = logBufOf(MODEM_LOG_REGION_MOS);
    }
    if (m.trace_enable || m.protocol == DRV_DEBUG_PROTOCOL_MOS_LOG || m.protocol == DRV_DEBUG_PROTOCOL_MOS_LOG2) {
        p->tx_work = osiWorkCreate(txWork, nullptr, p);
        p->tx_timer = p->tx_work != nullptr ? osiTimerCreateWork(p->tx_work, osiSysWorkQueueLowPriority()) : nullptr;
    }
    if (m.trace_enable) {
        p->trace_port.ops = &kTraceOps;
        osiTraceSetDebugPort(&p->trace_port);
        osiTraceSetPushCallback(kickOutput, p);
    }
    if (m.bs_enable)
        osiRegisterBlueScreenHandler(blueScreenEnter, blueScreenPoll, p);
    drvDebugPortRegister(&p->head);
    if (m.trace_enable)
        osiTraceSetOutputEnable(true);
    return &p->head;
}

} // extern "C"

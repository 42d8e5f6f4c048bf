/* The debug-host port ("DURT") over the chip's dedicated debug UART.
 *
 * Received bytes go from the 16-byte hardware FIFO into a 512-byte software
 * FIFO in the interrupt, and the receive callback (a host-command engine)
 * schedules its work. Packets and, on the trace port, the trace stream leave
 * by direct writes into the transmit FIFO: the stream is fetched in chunks
 * from the trace buffers on a work item that the trace push and a 20 ms timer
 * start, so records and packets never interleave (packets go through the
 * trace buffers too when the port carries the trace). After a fatal error the
 * blue-screen handlers poll the FIFO and drain the trace. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'U', 'R', 'T')
#include "drv_debug_host.h"

#include "debug_port_trace.h"
#include "hal_debug_host.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "osi_work.h"

namespace {

constexpr uint32_t kRxBufSize = 512;
constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint32_t kTxStallUs = 200;
constexpr uint32_t kTriggers = 0x0AC7;     /* RX trigger 7, TX trigger 12, flow-control level 10 */
constexpr uint32_t kCtrl = 0xB0C15383;     /* enable, 8 bits, FIFO resets, DMA mode, flow control, escaping */
constexpr uint32_t kBlueScreenEvent = 0x9DB00000;

struct DhostPort {
    drvDebugPort_t head;
    bool blue_screen_mode;
    uint8_t rx_buf[kRxBufSize];
    osiFifo_t rx_fifo;
    drvDebugPortRxCallback_t rx_cb;
    void *rx_cb_ctx;
    osiTraceDebugPort_t trace_port;
    osiWork_t *tx_work;
    osiTimer_t *tx_timer;
    osiMutex_t *lock;
    osiPmSource_t *pm_source;
    uint32_t ctrl_val, irq_mask_val, triggers_val;
    bool rx_held; /* the software FIFO was full: bytes wait in the hardware */
    bool created;
};

DhostPort gDhostPort;

void noopRx(void *) {}

hal::DebugHost &hw() { return hal::debugHost(); }

constexpr uint32_t kRxIrqMask = DEBUG_HOST_IRQ_RX_DATA_AVAILABLE | DEBUG_HOST_IRQ_RX_TIMEOUT;

/* Moves received bytes into the software FIFO while it has room. When it is
 * full the rest stays in the hardware, whose flow control holds the host, and
 * the receive interrupts are masked until the reader made room (readRx):
 * the host may send a frame far larger than the 512-byte FIFO. */
void readRxFifo(DhostPort *d)
{
    bool any = false;
    for (;;) {
        uint32_t status = hw().status;
        uint32_t count = (status & DEBUG_HOST_STS_RX_FULL) ? HAL_DEBUG_HOST_FIFO_SIZE : DEBUG_HOST_STS_RX_LEVEL(status);
        uint32_t space = osiFifoSpace(&d->rx_fifo);
        if (count == 0)
            break;
        if (space == 0) {
            if (!d->blue_screen_mode)
                hw().irq_mask = d->irq_mask_val & ~kRxIrqMask;
            d->rx_held = true;
            break;
        }
        count = count < space ? count : space;
        for (uint32_t i = 0; i < count; i++) {
            uint8_t b = uint8_t(hw().rxtx_buffer);
            osiFifoPut(&d->rx_fifo, &b, 1);
        }
        any = true;
    }
    if (any)
        d->rx_cb(d->rx_cb_ctx);
}

/* Writes `size` bytes into the transmit FIFO; false when it made no progress
 * for 200 us. */
bool writeDirect(const void *data, unsigned size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int64_t stalled_since = osiUpTimeUS();
    while (size > 0) {
        uint32_t level = DEBUG_HOST_STS_TX_LEVEL(uint32_t(hw().status));
        if (level > HAL_DEBUG_HOST_FIFO_SIZE - 1) {
            if (osiUpTimeUS() - stalled_since > kTxStallUs)
                return false;
            continue;
        }
        unsigned n = HAL_DEBUG_HOST_FIFO_SIZE - level;
        n = n < size ? n : size;
        for (unsigned i = 0; i < n; i++)
            hw().rxtx_buffer = p[i];
        p += n;
        size -= n;
        stalled_since = osiUpTimeUS();
    }
    return true;
}

void writeChunk(void *, const void *data, unsigned size) { writeDirect(data, size); }

/* Sends what the trace buffers hold. */
void outputTrace(DhostPort *d)
{
    /* Look again while records wait. A strict timer, as an idle system has
     * no other wake-up that a relaxed one could join. */
    if (debugport::drainTrace(writeChunk, d) && !d->blue_screen_mode)
        osiTimerStart(d->tx_timer, kTxTimerMs);
}

void txWork(void *ctx) { outputTrace(static_cast<DhostPort *>(ctx)); }

void kickOutput(void *ctx)
{
    auto *d = static_cast<DhostPort *>(ctx);
    osiWorkEnqueue(d->tx_work, osiSysWorkQueueLowPriority());
}

void irqHandler(void *ctx)
{
    auto *d = static_cast<DhostPort *>(ctx);
    uint32_t cause = hw().irq_cause;
    hw().irq_cause = cause;
    if (cause & (DEBUG_HOST_IRQ_RX_DATA_AVAILABLE | DEBUG_HOST_IRQ_RX_TIMEOUT | DEBUG_HOST_IRQ_RX_DMA_DONE |
                 DEBUG_HOST_IRQ_RX_DMA_TIMEOUT))
        readRxFifo(d);
}

bool sendPacket(drvDebugPort_t *port, const void *data, unsigned size)
{
    auto *d = reinterpret_cast<DhostPort *>(port);
    if (d->blue_screen_mode)
        return writeDirect(data, size);
    if (!port->mode.trace_enable) {
        osiMutexLock(d->lock);
        bool ok = writeDirect(data, size);
        osiMutexUnlock(d->lock);
        return ok;
    }
    osiMutexLock(d->lock);
    bool finished = debugport::sendPacketInTrace(data, size, txWork, d);
    osiMutexUnlock(d->lock);
    return finished;
}

int readRx(drvDebugPort_t *port, void *data, unsigned size)
{
    auto *d = reinterpret_cast<DhostPort *>(port);
    uint32_t critical = osiEnterCritical();
    int n = int(osiFifoGet(&d->rx_fifo, data, size));
    if (d->rx_held && n > 0) {
        /* Room again: take what waits in the hardware (and call back). */
        d->rx_held = false;
        if (!d->blue_screen_mode)
            hw().irq_mask = d->irq_mask_val;
        readRxFifo(d);
    }
    osiExitCritical(critical);
    return n;
}

void setRxCallback(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx)
{
    auto *d = reinterpret_cast<DhostPort *>(port);
    uint32_t critical = osiEnterCritical();
    d->rx_cb = cb != nullptr ? cb : noopRx;
    d->rx_cb_ctx = ctx;
    osiExitCritical(critical);
}

void setTraceEnable(drvDebugPort_t *port, bool enable)
{
    if (enable && port->mode.trace_enable)
        kickOutput(port);
}

void workEnable(drvDebugPort_t *port, bool enable)
{
    auto *d = reinterpret_cast<DhostPort *>(port);
    if (enable) {
        drvDhostRestoreConfig();
        if (port->mode.trace_enable)
            kickOutput(d);
        return;
    }
    uint32_t critical = osiEnterCritical();
    osiTimerStop(d->tx_timer);
    hw().irq_mask = 0;
    readRxFifo(d);
    hw().ctrl = d->ctrl_val & ~(DEBUG_HOST_CTRL_ENABLE | DEBUG_HOST_CTRL_DMA_MODE);
    osiExitCritical(critical);
}

const drvDebugPortOps_t kOps = {sendPacket, readRx, setRxCallback, setTraceEnable, workEnable};

void traceSetEnable(osiTraceDebugPort_t *, bool enable) { setTraceEnable(&gDhostPort.head, enable); }
void traceWorkEnable(osiTraceDebugPort_t *, bool enable) { workEnable(&gDhostPort.head, enable); }
const osiTraceDebugPortOps_t kTraceOps = {traceSetEnable, traceWorkEnable};

void blueScreenEnter(void *ctx)
{
    auto *d = static_cast<DhostPort *>(ctx);
    drvDhostRestoreConfig();
    d->blue_screen_mode = true;
    d->rx_cb = noopRx;
    d->rx_cb_ctx = nullptr;
    osiDebugEvent(kBlueScreenEvent);
}

void blueScreenPoll(void *ctx)
{
    auto *d = static_cast<DhostPort *>(ctx);
    readRxFifo(d);
    if (d->head.mode.trace_enable)
        outputTrace(d);
}

const osiPmSourceOps_t kPmOps = {};

} // namespace

extern "C" drvDebugPort_t *drvDhostCreate(uint32_t mode)
{
    DhostPort *d = &gDhostPort;
    if (d->created)
        return &d->head;
    hw().irq_mask = 0;
    hw().triggers = kTriggers;
    hw().ctrl = kCtrl;

    d->head.ops = &kOps;
    d->head.name = OSI_MAKE_TAG('D', 'U', 'R', 'T');
    d->head.mode.value = mode;
    d->lock = osiMutexCreate();
    d->pm_source = osiPmSourceCreate(d->head.name, &kPmOps, d);
    osiFifoInit(&d->rx_fifo, d->rx_buf, kRxBufSize);
    d->rx_cb = noopRx;
    d->tx_work = osiWorkCreate(txWork, nullptr, d);
    d->tx_timer = osiTimerCreateWork(d->tx_work, osiSysWorkQueueLowPriority());
    if (d->lock == nullptr || d->tx_work == nullptr || d->tx_timer == nullptr) {
        OSI_LOGE("debug-host port: out of memory");
        return nullptr;
    }

    uint32_t mask = kRxIrqMask;
    if (d->head.mode.trace_enable)
        mask |= DEBUG_HOST_IRQ_TX_DMA_DONE;
    d->ctrl_val = kCtrl;
    d->irq_mask_val = mask;
    d->triggers_val = kTriggers;
    hw().irq_mask = mask;
    osiIrqSetHandler(HAL_SYSIRQ_DEBUG_HOST, irqHandler, d);
    osiIrqSetPriority(HAL_SYSIRQ_DEBUG_HOST, kIrqPriority);
    osiIrqEnable(HAL_SYSIRQ_DEBUG_HOST);

    if (d->head.mode.trace_enable) {
        d->trace_port.ops = &kTraceOps;
        osiTraceSetDebugPort(&d->trace_port);
        osiTraceSetPushCallback(kickOutput, d);
        osiTraceSetOutputEnable(true);
        kickOutput(d);
    }
    osiRegisterBlueScreenHandler(blueScreenEnter, blueScreenPoll, d);
    d->created = true;
    return drvDebugPortRegister(&d->head);
}

extern "C" void drvDhostRestoreConfig(void)
{
    DhostPort *d = &gDhostPort;
    if (!d->created)
        return;
    hw().ctrl = d->ctrl_val;
    hw().irq_mask = d->irq_mask_val;
    hw().triggers = d->triggers_val;
}

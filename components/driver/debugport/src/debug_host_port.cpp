/* The debug-host port ("DURT") over the chip's dedicated debug UART.
 *
 * Received bytes go from the 16-byte hardware FIFO into a 512-byte software
 * FIFO in the interrupt, and the receive callback (a host-command engine)
 * schedules its work. On the trace port the trace stream leaves by the
 * always-on IFC's transmit channel, one chunk of the trace buffers at a time:
 * the transfer-done interrupt releases the chunk and starts the next, a
 * 20 ms timer or new records start one when none is in flight. Packets go
 * through the trace buffers too on the trace port (so records and packets
 * never interleave), by direct writes into the transmit FIFO elsewhere. At
 * every watchdog feed a transfer whose count has stopped moving is ended by
 * resetting the always-on AHB's system side. After a fatal error the
 * blue-screen handlers poll the FIFO and drain the trace directly. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'U', 'R', 'T')
#include "drv_debug_host.h"

#include "debug_port_trace.h"
#include "drv_ifc.h"
#include "hal_boot.h"
#include "hal_cache.h"
#include "hal_cp_boot.h"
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
constexpr uint32_t kBlueScreenIfcWaitUs = 500000;
constexpr uint32_t kStuckRecheckUs = 5;
constexpr uint32_t kAfterResetUs = 1;

/* Why the trace output runs. */
enum class Reason { TransferDone, TimerOrData, BlueScreen };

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
    drvIfcChannel_t tx_ifc;  /* the trace's transmit channel */
    osiBuffer_t trace_buf;   /* the chunk in flight (size 0: none) */
    uint32_t last_tc;        /* the transfer count at the previous feed */
    uint32_t detect_count;   /* detection runs, counting up */
    uint32_t reset_count;    /* resets of a stuck transfer, counting down */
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

/* Starts the next chunk on the transmit channel; false when there is none. */
bool startChunk(DhostPort *d)
{
    osiBuffer_t chunk = osiTraceBufFetch();
    if (chunk.size == 0)
        return false;
    d->trace_buf = chunk;
    osiDCacheClean(reinterpret_cast<const void *>(chunk.ptr), chunk.size);
    drvIfcStart(&d->tx_ifc, reinterpret_cast<const void *>(chunk.ptr), chunk.size);
    return true;
}

/* Sends what the trace buffers hold: by the transmit channel, or directly
 * after a fatal error. */
void outputTrace(DhostPort *d, Reason why)
{
    if (why == Reason::BlueScreen) {
        debugport::drainTrace(writeChunk, d);
        return;
    }
    uint32_t critical = osiEnterCritical();
    if (why == Reason::TransferDone && d->trace_buf.size != 0) {
        osiTraceBufHandled();
        d->trace_buf.size = 0;
    }
    bool started = d->trace_buf.size == 0 && startChunk(d);
    osiExitCritical(critical);
    /* Look again later while nothing moves: a strict timer, as an idle
     * system has no other wake-up that a relaxed one could join. */
    osiTimerStop(d->tx_timer);
    if (!started)
        osiTimerStart(d->tx_timer, kTxTimerMs);
}

void txWork(void *ctx) { outputTrace(static_cast<DhostPort *>(ctx), Reason::TimerOrData); }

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
    if ((cause & DEBUG_HOST_IRQ_TX_DMA_DONE) && d->head.mode.trace_enable && !d->blue_screen_mode)
        outputTrace(d, Reason::TransferDone);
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
    if (d->head.mode.trace_enable) {
        /* The chunk in flight is given up after a while: the rest of the
         * trace leaves by direct writes. */
        for (uint32_t waited = 0; drvIfcGetTC(&d->tx_ifc) != 0 && waited < kBlueScreenIfcWaitUs; waited += 100)
            osiDelayUS(100);
        drvIfcStop(&d->tx_ifc);
        if (d->trace_buf.size != 0) {
            osiTraceBufHandled();
            d->trace_buf.size = 0;
        }
    }
    osiDebugEvent(kBlueScreenEvent);
}

void blueScreenPoll(void *ctx)
{
    auto *d = static_cast<DhostPort *>(ctx);
    readRxFifo(d);
    if (d->head.mode.trace_enable)
        outputTrace(d, Reason::BlueScreen);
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
        if (!drvIfcChannelInit(&d->tx_ifc, d->head.name, DRV_IFC_TX) || !drvIfcRequestChannel(&d->tx_ifc)) {
            OSI_LOGE("debug-host port: no transmit channel");
            return nullptr;
        }
        d->trace_port.ops = &kTraceOps;
        osiTraceSetDebugPort(&d->trace_port);
        osiTraceSetPushCallback(kickOutput, d);
        osiTraceSetOutputEnable(true);
        kickOutput(d);
    }
    osiRegisterBlueScreenHandler(blueScreenEnter, blueScreenPoll, d);
    d->reset_count = 0xFFFFFFFFu;
    halSysWdtSetFeedHook(drvDhostDetection);
    d->created = true;
    return drvDebugPortRegister(&d->head);
}

extern "C" void drvDhostDetection(void)
{
    DhostPort *d = &gDhostPort;
    if (!d->created || !d->head.mode.trace_enable || d->blue_screen_mode)
        return;
    osiDebugEvent(d->detect_count++);
    uint32_t tc = drvIfcGetTC(&d->tx_ifc);
    if (tc != 0 && tc == d->last_tc) {
        osiDelayUS(kStuckRecheckUs);
        tc = drvIfcGetTC(&d->tx_ifc);
        if (tc == d->last_tc) {
            hal::regAt(REG_SYS_CTRL_AON_AHB_RESET_SET) = SYS_CTRL_SET_AON_AHB_RST_ID_SYS;
            osiDelayUS(kAfterResetUs);
            osiDebugEvent(d->reset_count--);
            /* The reset ended the transfer without its done interrupt: the
             * chunk is given up and the output goes on with the next. */
            outputTrace(d, Reason::TransferDone);
            tc = drvIfcGetTC(&d->tx_ifc);
        }
    }
    d->last_tc = tc;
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

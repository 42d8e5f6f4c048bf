/* The debug UART port over one of the general UARTs.
 *
 * Received bytes go from the 128-byte hardware FIFO into an 8192-byte
 * software FIFO in the receive interrupt; the receive callback (a diag
 * channel or host-command engine) schedules its work. Packets leave by direct
 * writes into the transmit FIFO under the port mutex; on a trace port they go
 * into the trace stream instead and leave with it, so records and packets
 * never interleave. The trace leaves by an AXI DMA channel mapped to the
 * UART's transmit request line, one chunk of the trace buffers at a time in
 * parts of 16 bytes: the finish interrupt releases the chunk and starts the
 * next, a 20 ms timer or new records start one when none is in flight, and
 * the port holds a wake lock while a transfer runs. (Without a free channel
 * the chunks are written into the FIFO directly.) A port in blue-screen-only
 * mode leaves the hardware to its owner until a blue screen, then takes it
 * over with interrupts off and is polled. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'B', 'G', 'U')
#include "drv_debug_uart.h"

#include <new>

#include "debug_port_trace.h"
#include "drv_axidma.h"
#include "hal_cache.h"
#include "hal_uart.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "osi_work.h"

namespace {

constexpr uint32_t kRxFifoSize = 8192;
constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kRxTrigger = 32;
constexpr uint32_t kRxTimeoutBits = 40;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint32_t kBlueScreenTakeOverMs = 200;
constexpr uint32_t kTxFullWaitUs = 20;
constexpr uint32_t kDmaPartSize = 16;
constexpr uint32_t kBlueScreenDmaWaitUs = 500000;
constexpr uint32_t kResumeAborted = 0x80000000u;

/* Why the trace output runs. */
enum class Reason { TransferDone, TimerOrData, BlueScreen };
/* Event packet sent when a blue screen starts (a host frame). */
const uint8_t kBlueScreenEventData[10] = {0xAD, 0x00, 0x06, 0xFF, 0x00, 0x00, 0x00, 0xB0, 0x9D, 0xD2};

struct DebugUartPort {
    drvDebugPort_t head;
    unsigned index; /* 0..2 */
    osiMutex_t *lock;
    bool blue_screen_mode;
    osiWork_t *tx_work;
    osiTimer_t *tx_timer;
    osiTraceDebugPort_t trace_port;
    osiPmSource_t *pm_source;
    drvAxidmaCh_t *tx_dma_ch; /* the trace's transmit channel (null: direct writes) */
    osiBuffer_t trace_buf;    /* the chunk in flight (size 0: none) */
    drvDebugPortRxCallback_t rx_cb;
    void *rx_cb_ctx;
    osiFifo_t rx_fifo;
    uint8_t rx_buf[kRxFifoSize];
};

DebugUartPort *gTracePort; /* the UART port that carries the trace, if any */

void noopRx(void *) {}

int uartIndex(uint32_t name)
{
    static const uint32_t kTags[HAL_UART_COUNT] = {OSI_MAKE_TAG('U', 'R', 'T', '1'), OSI_MAKE_TAG('U', 'R', 'T', '2'),
                                                   OSI_MAKE_TAG('U', 'R', 'T', '3')};
    for (unsigned i = 0; i < HAL_UART_COUNT; i++) {
        if (kTags[i] == name)
            return int(i);
    }
    return -1;
}

hal::Uart &hw(const DebugUartPort *d) { return hal::uart(d->index); }

/* Divider and oversampling constant nearest to `baud` from `input`. */
void calcDivider(uint32_t input, uint32_t baud, uint32_t *div, uint32_t *cst)
{
    uint32_t best_err = UINT32_MAX;
    for (uint32_t c = 3; c <= 15; c++) {
        uint32_t d = (input + baud * (c + 1) / 2) / (baud * (c + 1));
        if (d == 0 || d > 0x10000)
            continue;
        uint32_t achieved = input / ((c + 1) * d);
        uint32_t err = achieved > baud ? achieved - baud : baud - achieved;
        if (err < best_err) {
            best_err = err;
            *div = d - 1;
            *cst = c;
        }
    }
}

void initHardware(DebugUartPort *d)
{
    hal::Uart &u = hw(d);
    u.clk = u.clk.read() & ~UART_CLK_FAST_SEL;
    uint32_t conf = UART_CONF_STOP_CHECK | UART_CONF_FRAME_STOP | UART_CONF_TX_FIFO_RESET | UART_CONF_RX_FIFO_RESET;
    if (!d->blue_screen_mode)
        conf |= UART_CONF_RX_IE | UART_CONF_RX_TIMEOUT_IE;
    u.conf = conf;
    u.delay = UART_DELAY_RX_TIMEOUT(kRxTimeoutBits);
    u.triggers = UART_TRIG_RX(kRxTrigger) | UART_TRIG_TX(0);
    uint32_t div = 0, cst = 3;
    calcDivider(UART_CLK_SLOW_HZ, d->head.baud, &div, &cst);
    u.baud = UART_BAUD_DIV(div) | UART_BAUD_CONST(cst);
    while (u.conf.read() & UART_CONF_TX_FIFO_RESET) {
    }
    while (u.conf.read() & UART_CONF_RX_FIFO_RESET) {
    }
}

/* Moves what the hardware FIFO holds into the software FIFO. */
bool drainRx(DebugUartPort *d)
{
    hal::Uart &u = hw(d);
    bool any = false;
    for (;;) {
        uint32_t count = UART_FIFO_RX_COUNT(u.fifo_status.read());
        if (count == 0)
            break;
        if (count >= HAL_UART_FIFO_SIZE) {
            OSI_LOGW("debug uart %4.4s: receive FIFO full", (const char *)&d->head.name);
            count = HAL_UART_FIFO_SIZE;
        }
        for (uint32_t i = 0; i < count; i++) {
            uint8_t b = uint8_t(u.rx.read());
            osiFifoPut(&d->rx_fifo, &b, 1); /* a full FIFO drops the excess */
        }
        any = true;
    }
    return any;
}

void rxIrq(void *ctx)
{
    auto *d = static_cast<DebugUartPort *>(ctx);
    hal::Uart &u = hw(d);
    uint32_t status = u.status.read();
    u.status = status;
    if ((status & (UART_STS_RX | UART_STS_RX_TIMEOUT)) && drainRx(d))
        d->rx_cb(d->rx_cb_ctx);
}

/* Writes into the transmit FIFO as room appears. No time-out: the UART
 * drains at its rate. Not called with interrupts masked outside a blue
 * screen. */
void writeDirect(DebugUartPort *d, const void *data, unsigned size)
{
    hal::Uart &u = hw(d);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        uint32_t level = UART_FIFO_TX_COUNT(u.fifo_status.read());
        if (level & 0x80) {
            /* Full: a thread lets others run meanwhile; a blue screen or an
             * interrupt waits by the clock. */
            if (d->blue_screen_mode || osiIsInIsr())
                osiDelayUS(kTxFullWaitUs);
            else
                osiThreadSleep(1);
            continue;
        }
        unsigned n = HAL_UART_FIFO_SIZE - level;
        n = n < size ? n : size;
        for (unsigned i = 0; i < n; i++)
            u.tx = p[i];
        p += n;
        size -= n;
    }
}

void writeChunk(void *port, const void *data, unsigned size)
{
    writeDirect(static_cast<DebugUartPort *>(port), data, size);
}

/* Starts the next chunk on the transmit channel; false when there is none. */
bool startChunk(DebugUartPort *d)
{
    osiBuffer_t chunk = osiTraceBufFetch();
    if (chunk.size == 0)
        return false;
    d->trace_buf = chunk;
    osiDCacheClean(reinterpret_cast<const void *>(chunk.ptr), chunk.size);
    drvAxidmaCfg_t cfg = {};
    cfg.src_addr = uint32_t(uintptr_t(chunk.ptr));
    cfg.dst_addr = uint32_t(uintptr_t(&hw(d).tx));
    cfg.data_size = chunk.size;
    cfg.part_trans_size = kDmaPartSize;
    cfg.data_type = AD_DATA_8BIT;
    cfg.mask = AD_EVT_FINISH;
    cfg.dst_addr_fix = 1;
    cfg.sync_irq = 1;
    if (!drvAxidmaChStart(d->tx_dma_ch, &cfg)) {
        /* Not expected with a channel of our own. This is no place to wait
         * for the FIFO (interrupts are masked): the chunk is given up and
         * the trace goes on by direct writes from the work queue. */
        OSI_LOGE("debug uart %4.4s: DMA refused, trace written directly", (const char *)&d->head.name);
        osiTraceBufHandled();
        d->trace_buf.size = 0;
        d->tx_dma_ch = nullptr;
        return false;
    }
    osiPmWakeLock(d->pm_source);
    return true;
}

void outputTrace(DebugUartPort *d, Reason why)
{
    if (why == Reason::BlueScreen || d->tx_dma_ch == nullptr) {
        if (debugport::drainTrace(writeChunk, d) && !d->blue_screen_mode)
            osiTimerStart(d->tx_timer, kTxTimerMs);
        return;
    }
    uint32_t critical = osiEnterCritical();
    if (why == Reason::TransferDone && d->trace_buf.size != 0) {
        osiTraceBufHandled();
        d->trace_buf.size = 0;
    }
    bool busy = d->trace_buf.size != 0;
    bool started = !busy && startChunk(d);
    if (!busy && !started)
        osiPmWakeUnlock(d->pm_source);
    osiExitCritical(critical);
    if (busy)
        return;
    osiTimerStop(d->tx_timer);
    if (!started)
        osiTimerStart(d->tx_timer, kTxTimerMs);
}

void txWork(void *ctx) { outputTrace(static_cast<DebugUartPort *>(ctx), Reason::TimerOrData); }

void txDmaIsr(uint32_t events, void *ctx)
{
    auto *d = static_cast<DebugUartPort *>(ctx);
    if ((events & AD_EVT_FINISH) && d->head.mode.trace_enable && !d->blue_screen_mode)
        outputTrace(d, Reason::TransferDone);
}

void kickOutput(void *ctx)
{
    auto *d = static_cast<DebugUartPort *>(ctx);
    osiWorkEnqueue(d->tx_work, osiSysWorkQueueLowPriority());
}

bool sendPacket(drvDebugPort_t *port, const void *data, unsigned size)
{
    auto *d = reinterpret_cast<DebugUartPort *>(port);
    if (d->blue_screen_mode) {
        writeDirect(d, data, size);
        return true;
    }
    osiMutexLock(d->lock);
    bool finished = true;
    if (!port->mode.trace_enable)
        writeDirect(d, data, size);
    else
        finished = debugport::sendPacketInTrace(data, size, txWork, d);
    osiMutexUnlock(d->lock);
    return finished;
}

int readRx(drvDebugPort_t *port, void *data, unsigned size)
{
    auto *d = reinterpret_cast<DebugUartPort *>(port);
    uint32_t critical = osiEnterCritical();
    int n = int(osiFifoGet(&d->rx_fifo, data, size));
    osiExitCritical(critical);
    return n;
}

void setRxCallback(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx)
{
    auto *d = reinterpret_cast<DebugUartPort *>(port);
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

const drvDebugPortOps_t kOps = {sendPacket, readRx, setRxCallback, setTraceEnable, nullptr};

void traceSetEnable(osiTraceDebugPort_t *, bool enable)
{
    if (gTracePort != nullptr)
        setTraceEnable(&gTracePort->head, enable);
}
const osiTraceDebugPortOps_t kTraceOps = {traceSetEnable, nullptr};

void blueScreenEnter(void *ctx)
{
    auto *d = static_cast<DebugUartPort *>(ctx);
    d->blue_screen_mode = true;
    d->rx_cb = noopRx;
    d->rx_cb_ctx = nullptr;
    if (d->tx_dma_ch != nullptr) {
        /* The chunk in flight goes on leaving for a while; what is left of
         * the trace after it leaves by direct writes. */
        for (uint32_t waited = 0; drvAxidmaChBusy(d->tx_dma_ch) && waited < kBlueScreenDmaWaitUs; waited += 100)
            osiDelayUS(100);
        drvAxidmaChStop(d->tx_dma_ch);
        if (d->trace_buf.size != 0) {
            osiTraceBufHandled();
            d->trace_buf.size = 0;
        }
    }
    if (d->head.mode.bs_only) {
        /* Let what the owner had queued leave, then take the port over. */
        osiDelayUS(kBlueScreenTakeOverMs * 1000);
        drvAxidmaStopAll();
        initHardware(d);
    } else {
        osiIrqDisable(HAL_SYSIRQ_UART1 + d->index);
    }
    if (d->head.mode.trace_enable)
        writeDirect(d, kBlueScreenEventData, sizeof(kBlueScreenEventData));
}

void blueScreenPoll(void *ctx)
{
    auto *d = static_cast<DebugUartPort *>(ctx);
    if (d->head.mode.cmd_enable)
        drainRx(d);
    if (d->head.mode.trace_enable)
        outputTrace(d, Reason::BlueScreen);
}

void pmResume(void *ctx, osiSuspendMode_t, uint32_t source)
{
    if ((source & kResumeAborted) == 0)
        initHardware(static_cast<DebugUartPort *>(ctx));
}

const osiPmSourceOps_t kPmOps = {nullptr, pmResume, nullptr, nullptr};

} // namespace

extern "C" drvDebugPort_t *drvDebugUartPortCreate(uint32_t name, uint32_t mode, uint32_t baud)
{
    drvDebugPortMode_t m;
    m.value = mode;
    int index = uartIndex(name);
    if (index < 0 || (m.trace_enable && m.bs_only))
        return nullptr;
    void *mem = osiMalloc(sizeof(DebugUartPort));
    if (mem == nullptr)
        return nullptr;
    auto *d = new (mem) DebugUartPort{};
    d->head.ops = &kOps;
    d->head.name = name;
    d->head.baud = baud;
    d->head.mode = m;
    d->index = unsigned(index);
    d->rx_cb = noopRx;
    osiFifoInit(&d->rx_fifo, d->rx_buf, kRxFifoSize);
    d->lock = osiMutexCreate();
    d->tx_work = osiWorkCreate(txWork, nullptr, d);
    d->tx_timer = d->tx_work != nullptr ? osiTimerCreateWork(d->tx_work, osiSysWorkQueueLowPriority()) : nullptr;
    if (d->lock == nullptr || d->tx_work == nullptr || d->tx_timer == nullptr) {
        OSI_LOGE("debug uart %4.4s: out of memory", (const char *)&name);
        if (d->tx_timer != nullptr)
            osiTimerDelete(d->tx_timer);
        if (d->tx_work != nullptr)
            osiWorkDelete(d->tx_work);
        if (d->lock != nullptr)
            osiMutexDelete(d->lock);
        osiFree(d);
        return nullptr;
    }
    if (!m.bs_only) {
        initHardware(d);
        uint32_t irqn = HAL_SYSIRQ_UART1 + d->index;
        osiIrqSetHandler(irqn, rxIrq, d);
        osiIrqSetPriority(irqn, kIrqPriority);
        osiIrqEnable(irqn);
        if (m.trace_enable) {
            d->tx_dma_ch = drvAxidmaChAllocate();
            if (d->tx_dma_ch == nullptr) {
                OSI_LOGW("debug uart %4.4s: no DMA channel, trace written directly", (const char *)&name);
            } else {
                uint8_t line = uint8_t(HAL_UART_TX_DMA_REQ(d->index));
                drvAxidmaChSetDmamap(d->tx_dma_ch, line, line);
                drvAxidmaChRegisterIsr(d->tx_dma_ch, txDmaIsr, d);
            }
        }
    }
    if (m.trace_enable) {
        d->pm_source = osiPmSourceCreate(name, &kPmOps, d);
        gTracePort = d;
        d->trace_port.ops = &kTraceOps;
        osiTraceSetDebugPort(&d->trace_port);
        osiTraceSetPushCallback(kickOutput, d);
        osiTraceSetOutputEnable(true);
        kickOutput(d);
    }
    if (m.bs_enable)
        osiRegisterBlueScreenHandler(blueScreenEnter, blueScreenPoll, d);
    return drvDebugPortRegister(&d->head);
}

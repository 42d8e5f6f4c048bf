/* UART driver: software FIFOs over the 128-byte hardware FIFOs, transmit
 * under interrupt, receive under interrupt or through an AXI DMA channel
 * mapped to the port's receive request line. */
#include "drv_uart.h"

#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "drv_axidma.h"
#include "drv_serial.h"
#include "hal_cache.h"
#include "hal_uart.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "vfs.h"

// Carries bytes between callers and a UART through two software FIFOs. Received bytes reach
// rx_fifo from the hardware FIFO or the DMA buffer in interrupt context and leave through
// drvUartReceive; bytes to send go straight to the hardware while tx_fifo is empty and otherwise
// wait there until uartIsr moves them. programBaud and startConfig rebuild the hardware state from
// cfg, at open and again after some resumes. The handlers share the FIFOs with callers, so
// drvUartReceive and pushTx work inside critical sections. A port is created, opened, closed and
// destroyed in that order, and it can be reconfigured only while closed.
struct drvUartHWDesc;

struct drvUart {
    const drvUartHWDesc *hw_desc;
    bool opened;
    // True from startConfig with a baud of 0 until autoBaudResult sees the lock; no receive DMA is
    // started meanwhile.
    bool auto_baud;
    bool tx_use_dma;
    bool rx_use_dma;
    // Set by pushTx when it accepts bytes and cleared by pushTxToHw, so one run of traffic reports
    // one completion.
    volatile bool tx_complete_needed;
    drvAxidmaCh_t *rx_dma_ch;
    bool rx_dma_running; // a transfer was started and not yet drained
    uint32_t rx_dma_size;
    // Points into alloc_buf and is not freed on its own.
    uint8_t *rx_dma_buf;
    drvUartCfg_t cfg;
    // Scratch space for uartIsr: the receive half finishes with it before the transmit half fills
    // it again.
    uint8_t isr_data[HAL_UART_FIFO_SIZE];
    osiFifo_t rx_fifo;
    osiFifo_t tx_fifo;
    osiPmSource_t *pm_source;
    osiSemaphore_t *send_sema;
    osiSemaphore_t *recv_sema;
    osiSemaphore_t *recv_avail_sema;
    // Raised by the timer callback and polled by drvUartSendAll, hence volatile.
    volatile bool send_timeout;
    osiTimer_t *send_timer;
    // Period handed to sleep_timer; negative, as after creation, means no automatic sleep.
    int sleep_timeout;
    osiTimer_t *sleep_timer;
    void *alloc_buf;
    // The receive interrupts are off because rx_fifo filled up; drvUartReceive turns them on again
    // once it has made room.
    bool soft_rxfifo_full;
    uint32_t input_hz; // the port's base clock, for the automatic-baud result
};

// Zero for a port selects DMA reception, nonzero the interrupt. drvUartCreate is where it is
// consulted, so it has to be loaded before the ports are created.
zorv_uart_custom_nv_t gUartCustomNv;

namespace {
// The UARTs created, by hardware index: what drvUartFindByName finds.
drvUart_t *gUartByIndex[HAL_UART_COUNT];
} // namespace
uint32_t zorv_enter_sleep_delay = 1000;
uint32_t zorv_auto_sleep_delay = 5000;
// Set once a detected rate is on the divider; a single flag shared by the ports.
bool auto_baud_done;

// The module maker's sleep layer and the AT engine: absent from some builds
// (their addresses are then null).
extern "C" {
extern osiMutex_t *zorv_allowsleep_lock OSI_WEAK;
extern bool zv_allowsleep_flag OSI_WEAK;
void atEngineSetDeviceAutoSleep(bool enabled) OSI_WEAK;
}

namespace {

// Four bursts of 64 bytes, so a complete transfer ends on a burst boundary.
constexpr uint32_t kRxDmaBufSize = 256;
// Target rate that fastClockRegister approximates with a fraction of the fast source.
constexpr uint32_t kFastClockHz = 96000000;
constexpr uint32_t kRxTrigger = 64;
constexpr uint32_t kRxDmaBurst = 64; // the trigger level: one burst per request
constexpr uint32_t kRxTimeoutBits = 40;
constexpr uint32_t kAllowSleepLockWaitMs = 10000;
constexpr uint32_t kAutoBaudRestartUs = 20;
// Wake-up sources of the first UART in the resume source word.
constexpr uint32_t kUart1WakeSources = 0x10 | 0x20;

// Fixed description of one port. drvUart holds it behind the opaque hw_desc pointer, and desc()
// casts it back.
struct HwDesc {
    drvUartAttr_t attr;
    uint32_t name;
    unsigned index;
    uint32_t irqn;
    uint32_t irq_priority;
    uint8_t rx_dma_source_id;
    uint8_t tx_dma_source_id;
    bool use_fast_base_clock;
};

constexpr drvUartAttr_t attrOf(uint32_t baud_max) { return {baud_max, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0}; }

// The index member, not the position in the table, selects the registers, the receive mode setting
// and the slot in gUartByIndex.
const HwDesc gHwDesc[HAL_UART_COUNT] = {
    {attrOf(2166667), DRV_SERIAL_NAME('U', 'R', 'T', '1'), 0, HAL_SYSIRQ_UART1, 64, HAL_UART_RX_DMA_REQ(0),
     HAL_UART_TX_DMA_REQ(0), false},
    {attrOf(8000000), DRV_SERIAL_NAME('U', 'R', 'T', '2'), 1, HAL_SYSIRQ_UART2, 64, HAL_UART_RX_DMA_REQ(1),
     HAL_UART_TX_DMA_REQ(1), true},
    {attrOf(8000000), DRV_SERIAL_NAME('U', 'R', 'T', '3'), 2, HAL_SYSIRQ_UART3, 64, HAL_UART_RX_DMA_REQ(2),
     HAL_UART_TX_DMA_REQ(2), true},
};

// The cast holds because drvUartCreate stores a HwDesc address in hw_desc.
const HwDesc *desc(const drvUart_t *d) { return reinterpret_cast<const HwDesc *>(d->hw_desc); }
hal::Uart &hw(const drvUart_t *d) { return hal::uart(desc(d)->index); }

const HwDesc *descByName(uint32_t name)
{
    for (const HwDesc &h : gHwDesc) {
        if (h.name == name)
            return &h;
    }
    return nullptr;
}

// With the all-zero settings that a missing file leaves, this is false for the three ports.
bool rxModeIsInterrupt(unsigned index)
{
    const uint32_t modes[HAL_UART_COUNT] = {gUartCustomNv.u1_rxmode, gUartCustomNv.u2_rxmode, gUartCustomNv.u3_rxmode};
    return modes[index] != 0;
}

// Rounds up to a multiple of 32: 33 becomes 64, while 64 stays 64.
uint32_t alignUp32(uint32_t v) { return (v + 31u) & ~31u; }

// One allocation: receive FIFO, transmit FIFO and, 32-byte aligned after
// them, the receive DMA buffer.
bool allocBuffers(drvUart_t *d, size_t rx_size, size_t tx_size)
{
    uint32_t fifos = uint32_t(rx_size + tx_size);
    // The extra 32 bytes pay for aligning the address, since malloc may return one that is not a
    // multiple of 32. With FIFOs of 100 and 50 bytes the total is 160 + 256 + 32 = 448; a block at
    // 0x1008 then puts the DMA buffer at 0x10a0, ending at 0x11a0, inside the block's end at
    // 0x11c8.
    uint32_t total = d->rx_use_dma ? alignUp32(fifos) + kRxDmaBufSize + 32 : fifos;
    // malloc(0) may return null, which would be taken for a failure, so at least one byte is
    // requested.
    auto *buf = static_cast<uint8_t *>(malloc(total == 0 ? 1 : total));
    if (buf == nullptr)
        return false;
    // The old block goes only after the new one is in hand, so a failure leaves the former buffers
    // usable. Bytes still queued in the old FIFOs are not carried over.
    free(d->alloc_buf);
    d->alloc_buf = buf;
    osiFifoInit(&d->rx_fifo, buf, uint32_t(rx_size));
    osiFifoInit(&d->tx_fifo, buf + rx_size, uint32_t(tx_size));
    if (d->rx_use_dma) {
        d->rx_dma_buf = reinterpret_cast<uint8_t *>(alignUp32(uint32_t(uintptr_t(buf) + fifos)));
        d->rx_dma_size = kRxDmaBufSize;
    }
    return true;
}

// The sleep timer's period: the module's sleep mode (AT+CSCLK) picks the
// maker's delays; otherwise the port's own time-out (negative: none).
int sleepPeriod(const drvUart_t *d)
{
    switch (gAtSetting.csclk) {
    case 1:
        return int(zorv_enter_sleep_delay);
    case 2:
        return int(zorv_auto_sleep_delay);
    default:
        return d->sleep_timeout;
    }
}

// Keeps the system awake for another sleep period after traffic.
void restartSleepTimer(drvUart_t *d)
{
    int period = sleepPeriod(d);
    if (period < 0)
        return;
    // This lock is given back by sleepTimeout when the timer runs out.
    osiPmWakeLock(d->pm_source);
    osiTimerStart(d->sleep_timer, uint32_t(period));
}

void report(drvUart_t *d, uint32_t events)
{
    // Works on the unmasked events, so arrivals release the semaphore even when the user did not
    // subscribe to them.
    if (events & (DRV_UART_EVENT_RX_ARRIVED | DRV_UART_EVENT_RX_DMA_COMPLETE))
        osiSemaphoreRelease(d->recv_avail_sema);
    if (events != 0 && d->sleep_timeout > 0)
        restartSleepTimer(d);
    // The mask is applied only here, after the semaphore and the sleep timer have been dealt with;
    // it limits just what the callback sees.
    events &= d->cfg.event_mask;
    if (events != 0 && d->cfg.event_cb != nullptr)
        d->cfg.event_cb(d->cfg.event_cb_ctx, events);
}

// Puts bytes into the receive FIFO; false when not all fitted.
bool putRx(drvUart_t *d, const void *data, uint32_t size) { return osiFifoPut(&d->rx_fifo, data, size) == size; }

void startRxDma(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    // The trigger level has to equal the DMA burst, because one request moves one burst; the
    // transmit part of the register is kept.
    if (UART_TRIG_GET_RX(u.triggers.read()) != kRxTrigger)
        u.triggers = (u.triggers.read() & ~0xffu) | UART_TRIG_RX(kRxTrigger);
    // Drops cached copies of the buffer, so that the copy in drainRxDma does not take old contents
    // for received bytes.
    osiDCacheInvalidate(d->rx_dma_buf, d->rx_dma_size);
    drvAxidmaCfg_t cfg = {};
    cfg.src_addr = uint32_t(uintptr_t(&u.rx));
    cfg.dst_addr = uint32_t(uintptr_t(d->rx_dma_buf));
    cfg.data_size = d->rx_dma_size;
    cfg.part_trans_size = kRxDmaBurst;
    cfg.data_type = AD_DATA_8BIT;
    cfg.mask = AD_EVT_FINISH;
    // The source is a single register, so its address must not advance with the transfer.
    cfg.src_addr_fix = 1;
    // The flag records whether the start succeeded, and the UART raises DMA requests only in that
    // case. After a failure drvUartReceive tries again.
    d->rx_dma_running = drvAxidmaChStart(d->rx_dma_ch, &cfg);
    if (d->rx_dma_running)
        u.conf = u.conf.read() | UART_CONF_RX_DMA_EN;
}


// Stops the receive DMA; the bytes it wrote since its start, and counts them.
uint32_t stopRxDma(drvUart_t *d)
{
    // Makes a second stop harmless: it reports no bytes and leaves the channel alone.
    if (!d->rx_dma_running)
        return 0;
    d->rx_dma_running = false;
    uint32_t remaining = drvAxidmaChStop(d->rx_dma_ch);
    // With 156 of 256 bytes still to go, 100 were received. A remainder above the buffer size
    // counts as nothing received, which keeps the subtraction from wrapping.
    return remaining > d->rx_dma_size ? 0 : d->rx_dma_size - remaining;
}

// Stops the receive DMA and moves what it wrote into the receive FIFO;
// returns the events (0, or overflow).
uint32_t drainRxDma(drvUart_t *d, uint32_t *moved)
{
    // The channel is left stopped; callers that want reception to go on must call startRxDma
    // afterwards.
    uint32_t received = stopRxDma(d);
    *moved = received;
    if (received == 0)
        return 0;
    // The moved count includes bytes that did not fit, so it tells what arrived and not what was
    // stored.
    return putRx(d, d->rx_dma_buf, received) ? 0 : DRV_UART_EVENT_RX_OVERFLOW;
}

// The channel moved its whole count: into the receive FIFO, and again.
void rxDmaIsr(uint32_t, void *param)
{
    auto *d = static_cast<drvUart_t *>(param);
    // Ignores a completion that comes after the port was closed or after another path has already
    // drained the transfer.
    if (!d->opened || !d->rx_dma_running)
        return;
    uint32_t moved = 0;
    uint32_t events = drainRxDma(d, &moved);
    if (moved != 0)
        events |= DRV_UART_EVENT_RX_DMA_COMPLETE;
    // Reception is running again before the user's callback is called, so a slow callback does not
    // hold up the restart.
    startRxDma(d);
    report(d, events);
}

// Bytes read here are gone from the hardware FIFO. The limit must not exceed the size of isr_data,
// which receives them.
uint32_t readHwRx(drvUart_t *d, uint32_t limit)
{
    hal::Uart &u = hw(d);
    uint32_t n = UART_FIFO_RX_COUNT(u.fifo_status.read());
    if (n > limit)
        n = limit;
    for (uint32_t i = 0; i < n; i++)
        d->isr_data[i] = uint8_t(u.rx.read());
    return n;
}

// Interrupt reception: moves only what the receive FIFO can take and leaves
// the rest in the hardware FIFO, pausing reception until a reader makes
// room; a peer that honours flow control then waits instead of losing bytes.
uint32_t serviceRxInterrupt(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t events = 0;
    uint32_t pending = UART_FIFO_RX_COUNT(u.fifo_status.read());
    uint32_t space = osiFifoSpace(&d->rx_fifo);
    // Reading no more than fits is what keeps the rest in hardware. With 100 bytes pending and
    // room for 40, 40 are taken, 60 stay and reception pauses.
    uint32_t n = readHwRx(d, space < sizeof(d->isr_data) ? space : sizeof(d->isr_data));
    putRx(d, d->isr_data, n);
    if (n != 0)
        events |= DRV_UART_EVENT_RX_ARRIVED;
    if (pending > n && osiFifoSpace(&d->rx_fifo) == 0) {
        events |= DRV_UART_EVENT_RX_OVERFLOW;
        // The time-out interrupt goes off together with the level interrupt, as both report the
        // bytes that cannot be taken now.
        u.conf = u.conf.read() & ~(UART_CONF_RX_IE | UART_CONF_RX_TIMEOUT_IE);
        d->soft_rxfifo_full = true;
    }
    return events;
}

// DMA reception: what the DMA wrote and what waits in the hardware FIFO go
// to the receive FIFO; the DMA keeps running, so what does not fit is lost.
uint32_t serviceRxDma(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t moved = 0;
    // The DMA buffer goes first because its bytes arrived before those still in the hardware FIFO;
    // the other order would shuffle the stream.
    uint32_t events = drainRxDma(d, &moved);
    if (osiFifoSpace(&d->rx_fifo) == 0 && UART_FIFO_RX_COUNT(u.fifo_status.read()) != 0) {
        u.conf = u.conf.read() | UART_CONF_RX_FIFO_RESET; // nowhere to put them
        events |= DRV_UART_EVENT_RX_OVERFLOW;
    } else {
        // Collects the tail that is too short for a burst. Of a 70-byte message the DMA moves 64,
        // and the remaining 6 are read here after the receive time-out.
        uint32_t n = readHwRx(d, sizeof(d->isr_data));
        moved += n;
        if (n != 0 && !putRx(d, d->isr_data, n))
            events |= DRV_UART_EVENT_RX_OVERFLOW;
    }
    if (moved != 0)
        events |= DRV_UART_EVENT_RX_ARRIVED;
    // drainRxDma stopped the channel, so it is started again whether or not bytes were lost.
    startRxDma(d);
    return events;
}

uint32_t serviceRx(drvUart_t *d) { return d->rx_use_dma ? serviceRxDma(d) : serviceRxInterrupt(d); }

uint32_t pushTxToHw(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t count = UART_FIFO_TX_COUNT(u.fifo_status.read());
    // Bit 7 set means 128 bytes are waiting: the hardware FIFO is full and nothing can be added.
    if (count & 0x80)
        return 0;
    // Completion needs both FIFOs empty. The interrupt is turned off here, and pushTx turns it on
    // again with the next bytes.
    if (count == 0 && osiFifoBytes(&d->tx_fifo) == 0) {
        u.conf = u.conf.read() & ~UART_CONF_TX_IE;
        if (d->tx_complete_needed) {
            d->tx_complete_needed = false;
            return DRV_UART_EVENT_TX_COMPLETE;
        }
        return 0;
    }
    // With 28 bytes still in hardware, at most 100 more are taken from tx_fifo.
    uint32_t n = osiFifoGet(&d->tx_fifo, d->isr_data, HAL_UART_FIFO_SIZE - count);
    for (uint32_t i = 0; i < n; i++)
        u.tx = d->isr_data[i];
    // Stays on even after the last byte has left tx_fifo, because a later interrupt must find both
    // FIFOs empty to report completion.
    u.conf = u.conf.read() | UART_CONF_TX_IE;
    return 0;
}

void calcDiv(uint32_t input, uint32_t baud, uint32_t *out_div, uint32_t *out_const);

void emptyHwRx(hal::Uart &u)
{
    while (UART_FIFO_RX_COUNT(u.fifo_status.read()) != 0)
        (void)u.rx.read();
}

// The detector reports its result: a lock gives the rate (the characters it
// measured are dropped); a mismatch starts the measurement again.
void autoBaudResult(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t ab = u.autobaud.read();
    if (ab & UART_AB_LOCKED) {
        // Later interrupts skip this function. The switch to normal reception is left to
        // leaveAutoBaud, which uartIsr calls when a receive status is also present.
        d->auto_baud = false;
        uint32_t f = (ab & UART_AB_DIV16) ? 16 : 4;
        // The register holds the divider less one. With a 96 MHz base clock, a divider field of 51
        // and the factor 16, the rate is 96000000 / (52 * 16) = 115384.
        d->cfg.baud = d->input_hz / ((UART_AB_GET_DIV(ab) + 1) * f);
        OSI_LOGI("uart %4.4s automatic baud locked at %u", (const char *)&desc(d)->name, (unsigned)d->cfg.baud);
        emptyHwRx(u);
    } else if (ab & UART_AB_MISMATCH) {
        uint32_t conf = u.conf.read();
        // Only the enable bit is toggled; the saved word then restores the configuration
        // unchanged.
        u.conf = conf & ~UART_CONF_AUTOBAUD_EN;
        osiDelayUS(kAutoBaudRestartUs);
        u.conf = conf | UART_CONF_AUTOBAUD_EN;
    }
}

// The enable bit is part of the test because leaveAutoBaud clears it, which keeps a lock from
// being handled twice.
bool detectorLocked(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    return (u.conf.read() & UART_CONF_AUTOBAUD_EN) && (u.autobaud.read() & UART_AB_LOCKED);
}

// After the lock: the detected rate on the divider and normal reception.
void leaveAutoBaud(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t div, cst;
    // Relies on autoBaudResult having replaced the zero in cfg.baud with the measured rate.
    calcDiv(d->input_hz, d->cfg.baud, &div, &cst);
    u.baud = UART_BAUD_DIV(div) | UART_BAUD_CONST(cst);
    emptyHwRx(u);
    // startConfig left parity checking off for the measurement, so it is added here if the
    // configuration asks for parity.
    uint32_t conf = u.conf.read() & ~(UART_CONF_AUTOBAUD_EN | UART_CONF_AB_PARITY_EN);
    if (d->cfg.parity != DRV_UART_NO_PARITY)
        conf |= UART_CONF_PARITY_CHECK | UART_CONF_AB_PARITY_EN;
    u.conf = conf | UART_CONF_RX_FIFO_RESET;
    // The reset bit reads as set until the reset is done; the DMA must not start on a FIFO that is
    // still being cleared.
    while (u.conf.read() & UART_CONF_RX_FIFO_RESET) {
    }
    // This is the start that startConfig put off while the rate was unknown.
    if (d->rx_use_dma)
        startRxDma(d);
    auto_baud_done = true;
}

void uartIsr(void *ctx)
{
    auto *d = static_cast<drvUart_t *>(ctx);
    hal::Uart &u = hw(d);
    uint32_t status = u.status.read();
    // Acknowledges the bits just read before any work is done, so an event that arrives during the
    // handler is not wiped by a later write.
    u.status = status;
    uint32_t events = 0;
    if (d->auto_baud)
        autoBaudResult(d);
    // Must follow autoBaudResult, which stores the rate used here. On the interrupt that leaves
    // detection serviceRx is skipped, so the measured characters do not reach the user.
    if ((status & (UART_STS_RX | UART_STS_RX_TIMEOUT)) && detectorLocked(d)) {
        leaveAutoBaud(d);
    } else if (status & (UART_STS_RX | UART_STS_RX_TIMEOUT)) {
        events |= serviceRx(d);
    }
    // Runs whatever the status says, so a receive interrupt also refills the transmitter.
    events |= pushTxToHw(d);
    report(d, events);
}

// Divider search: the first (s, d) with the smallest error, larger
// oversampling preferred, stopping at an exact match.
void calcDiv(uint32_t input, uint32_t baud, uint32_t *out_div, uint32_t *out_const)
{
    uint32_t best_err = UINT32_MAX;
    *out_div = 0;
    *out_const = 0;
    // Tries 16 down to 6 samples per bit. A baud of 0, or a rate that no divider reaches, leaves
    // both results at 0.
    for (uint32_t s = 16; s >= 6 && baud != 0; s--) {
        uint64_t step = uint64_t(baud) * s;
        // Rounds to the nearest divider. For 96 MHz and 2000000 baud at 16 samples, (96000000 +
        // 16000000) / 32000000 gives 3, an exact match, and the results are 2 and 15.
        uint64_t dv = (uint64_t(input) + step / 2) / step;
        if (dv < 2 || dv > 65535)
            continue;
        uint32_t rate = uint32_t(input / (s * dv));
        uint32_t err = rate > baud ? rate - baud : baud - rate;
        // The strict comparison keeps the earlier, larger sample count on a tie. For 26 MHz and
        // 115200 baud, 15 samples with divider 15 and 9 samples with divider 25 both give 115555;
        // the first one stays.
        if (err < best_err) {
            best_err = err;
            *out_div = uint32_t(dv - 1);
            *out_const = s - 1;
            if (err == 0)
                break;
        }
    }
}

uint32_t fastClockRegister()
{
    uint64_t best_err = UINT64_MAX;
    uint32_t best_n = 1, best_d = 1;
    // Searches for the fraction n / den that brings the fast source closest to 96 MHz, starting
    // from the largest numerator.
    for (uint32_t n = 1023; n >= 1; n--) {
        // Nearest denominator for this numerator. Were the source 960 MHz, n = 1023 would give
        // 10230, an exact match that ends the search in its first round.
        uint32_t den = uint32_t((uint64_t(n) * UART_CLK_FAST_SRC_HZ + kFastClockHz / 2) / kFastClockHz);
        // The denominator has to fit in 14 bits and must not be zero, as it divides below.
        if (den == 0 || den > 0x3fff)
            continue;
        uint64_t out = uint64_t(UART_CLK_FAST_SRC_HZ) * n / den;
        uint64_t err = out > kFastClockHz ? out - kFastClockHz : kFastClockHz - out;
        if (err < best_err) {
            best_err = err;
            best_n = n;
            best_d = den;
            if (err == 0)
                break;
        }
    }
    return UART_CLK_NUM(best_n) | UART_CLK_DEN(best_d) | UART_CLK_DIV_EN | UART_CLK_FAST_SEL;
}

void programBaud(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    uint32_t input = UART_CLK_SLOW_HZ;
    if (desc(d)->use_fast_base_clock) {
        uint32_t clk = fastClockRegister();
        u.clk = clk;
        // Uses the fraction really programmed instead of the nominal 96 MHz, so the rounding of
        // the fraction does not add to the baud error.
        input = uint32_t(uint64_t(UART_CLK_FAST_SRC_HZ) * UART_CLK_GET_NUM(clk) / UART_CLK_GET_DEN(clk));
    } else {
        u.clk = u.clk.read() & ~UART_CLK_FAST_SEL;
    }
    // Kept for autoBaudResult and leaveAutoBaud, which turn divider values into rates and back.
    d->input_hz = input;
    uint32_t baud = d->cfg.baud;
    // Only the local value changes; cfg.baud stays 0, which tells startConfig to turn detection
    // on. After a lock cfg.baud holds the measured rate, so a later resume programs that rate and
    // does not measure again.
    if (baud == 0) {
        OSI_LOGI("uart %4.4s automatic baud, start at 115200", (const char *)&desc(d)->name);
        baud = 115200;
    }
    uint32_t div, cst;
    calcDiv(input, baud, &div, &cst);
    u.baud = UART_BAUD_DIV(div) | UART_BAUD_CONST(cst);
    OSI_LOGI("uart %4.4s baud %u achieved %u", (const char *)&desc(d)->name, (unsigned)baud,
             (unsigned)(input / ((cst + 1) * (div + 1))));
}

void startConfig(drvUart_t *d)
{
    hal::Uart &u = hw(d);
    const drvUartCfg_t &c = d->cfg;
    uint32_t conf = UART_CONF_STOP_CHECK | UART_CONF_RX_TIMEOUT_IE | UART_CONF_FRAME_STOP | UART_CONF_RX_FIFO_RESET |
                    UART_CONF_TX_FIFO_RESET | UART_CONF_AB_VERIFY_2;
    bool parity = c.parity != DRV_UART_NO_PARITY;
    // While the rate is being measured parity checking stays off; leaveAutoBaud adds it after the
    // lock.
    if (parity && c.baud != 0)
        conf |= UART_CONF_PARITY_CHECK;
    if (parity)
        conf |= UART_CONF_AB_PARITY_EN;
    if (c.parity != DRV_UART_EVEN_PARITY)
        conf |= UART_CONF_PARITY_SEL | UART_CONF_AB_PARITY_SEL;
    if (c.stop_bits != DRV_UART_STOP_BITS_1)
        conf |= UART_CONF_STOP_2;
    if (c.baud == 0)
        conf |= UART_CONF_AUTOBAUD_EN;
    // With DMA only the time-out interrupt is enabled for reception: full bursts go through the
    // channel, and the time-out brings the shorter tail to uartIsr.
    if (!d->rx_use_dma)
        conf |= UART_CONF_RX_IE;
    if (c.cts_enable || c.rts_enable)
        conf |= UART_CONF_HWFC;
    if (c.rts_enable)
        conf |= UART_CONF_RX_TRIG_FC;
    uint32_t critical = osiEnterCritical();
    u.conf = conf;
    osiExitCritical(critical);
    u.delay = UART_DELAY_RX_TIMEOUT(kRxTimeoutBits);
    u.triggers = UART_TRIG_RX(kRxTrigger) | UART_TRIG_TX(d->tx_use_dma ? 1 : 0);
    // Both FIFO resets must have finished before the DMA or the handler touches the FIFOs.
    while (u.conf.read() & (UART_CONF_RX_FIFO_RESET | UART_CONF_TX_FIFO_RESET)) {
    }
    // Clears status bits from before the configuration, so they do not raise an interrupt as soon
    // as it is enabled.
    u.status = u.status.read();
    d->auto_baud = c.baud == 0;
    // A receive buffer smaller than the hardware FIFO switches the port to interrupt reception for
    // the rest of its life. The level interrupt has to be added because conf was already written
    // for DMA.
    if (d->rx_use_dma && !d->auto_baud && c.rx_buf_size < HAL_UART_FIFO_SIZE) {
        d->rx_use_dma = false;
        drvAxidmaChRelease(d->rx_dma_ch);
        d->rx_dma_ch = nullptr;
        u.conf = u.conf.read() | UART_CONF_RX_IE;
    }
    if (d->rx_use_dma) {
        uint32_t moved = 0;
        drainRxDma(d, &moved); // what a transfer from before holds
        drvAxidmaChSetDmamap(d->rx_dma_ch, desc(d)->rx_dma_source_id, desc(d)->rx_dma_source_id);
        drvAxidmaChRegisterIsr(d->rx_dma_ch, rxDmaIsr, d);
    }
    if (d->rx_use_dma && !d->auto_baud)
        startRxDma(d); // while the rate is measured the DMA waits for the lock
    // Installed last, because uartIsr relies on auto_baud, rx_use_dma and the channel state
    // settled above.
    osiIrqSetHandler(desc(d)->irqn, uartIsr, d);
    osiIrqSetPriority(desc(d)->irqn, desc(d)->irq_priority);
    osiIrqEnable(desc(d)->irqn);
}

// Only raises a flag; the loop in drvUartSendAll decides when to give up.
void sendTimeout(void *ctx) { static_cast<drvUart_t *>(ctx)->send_timeout = true; }
// Gives back the wake lock taken by restartSleepTimer or drvUartSetAutoSleep.
void sleepTimeout(void *ctx) { osiPmWakeUnlock(static_cast<drvUart_t *>(ctx)->pm_source); }

void pmResume(void *ctx, osiSuspendMode_t mode, uint32_t source)
{
    auto *d = static_cast<drvUart_t *>(ctx);
    if (!d->opened || (source & 0x80000000u))
        return;
    // After PM2, or on a port other than the first in any mode, the registers are programmed anew.
    // The first port otherwise needs just its receive DMA started again, which pmSuspend had
    // stopped.
    if (mode == OSI_SUSPEND_PM2 || desc(d)->index != 0) {
        programBaud(d);
        startConfig(d);
    } else if (d->rx_use_dma) {
        startRxDma(d);
    }
    // Woken by a character on the first UART: stay awake for what follows.
    if (desc(d)->index == 0 && (source & kUart1WakeSources))
        restartSleepTimer(d);
}

void pmSuspend(void *ctx, osiSuspendMode_t mode)
{
    auto *d = static_cast<drvUart_t *>(ctx);
    // The call among the log's arguments is what stops the channel, so removing the message would
    // remove the stop too. The bytes are only counted, not moved to rx_fifo.
    if (d->opened && desc(d)->index == 0 && d->rx_use_dma && mode == OSI_SUSPEND_PM1)
        OSI_LOGI("uart dropped %u bytes at suspend", (unsigned)stopRxDma(d));
}

const osiPmSourceOps_t gPmOps = {pmSuspend, pmResume, nullptr, nullptr};

void shutdownCb(void *ctx, osiShutdownMode_t mode)
{
    auto *d = static_cast<drvUart_t *>(ctx);
    // Only a reset waits for output and closes the port; other shutdown modes leave it as it is.
    if (mode != OSI_SHUTDOWN_RESET)
        return;
    drvUartWaitTxFinish(d, 500);
    drvUartClose(d);
}

// Pushes as much as fits without waiting; returns the bytes accepted.
uint32_t pushTx(drvUart_t *d, const uint8_t *data, uint32_t size)
{
    hal::Uart &u = hw(d);
    // Keeps uartIsr from moving bytes between the check of tx_fifo and the writes below, which
    // could change their order.
    uint32_t critical = osiEnterCritical();
    uint32_t done = 0;
    // Writing straight to the hardware is allowed only with nothing queued, as new bytes would
    // otherwise overtake older ones.
    if (osiFifoBytes(&d->tx_fifo) == 0) {
        uint32_t count = UART_FIFO_TX_COUNT(u.fifo_status.read());
        uint32_t room = count >= HAL_UART_FIFO_SIZE ? 0 : HAL_UART_FIFO_SIZE - count;
        for (; done < size && done < room; done++)
            u.tx = data[done];
    }
    // What the hardware could not take is queued. Of 200 bytes sent on an idle port, 128 go to the
    // hardware and 72 here, if tx_fifo has the room.
    done += osiFifoPut(&d->tx_fifo, data + done, size - done);
    if (done != 0) {
        d->tx_complete_needed = true;
        u.conf = u.conf.read() | UART_CONF_TX_IE;
    }
    osiExitCritical(critical);
    return done;
}

// A port opened while automatic sleep is allowed lets the AT devices sleep
// again. False only when the maker's sleep-setting lock stays taken.
bool applySleepSetting()
{
    // The first test asks whether the build has the lock at all and must come before its value is
    // read; the second asks whether it was created. Neither case stops the port from opening.
    if (&zorv_allowsleep_lock == nullptr || zorv_allowsleep_lock == nullptr) {
        OSI_LOGI("sleep lock not create");
        return true;
    }
    // Can hold up drvUartOpen for as long as 10 seconds.
    if (!osiMutexTryLock(zorv_allowsleep_lock, kAllowSleepLockWaitMs)) {
        OSI_LOGE("lock mutex failed %d", int(kAllowSleepLockWaitMs));
        return false;
    }
    if (&zv_allowsleep_flag != nullptr && zv_allowsleep_flag && atEngineSetDeviceAutoSleep != nullptr)
        atEngineSetDeviceAutoSleep(true);
    osiMutexUnlock(zorv_allowsleep_lock);
    return true;
}

} // namespace

extern "C" {

bool zorv_uart_get_tx_status(drvUart_t *device)
{
    if (device == nullptr)
        return false;
    return osiFifoBytes(&device->tx_fifo) == 0 && UART_FIFO_TX_COUNT(hw(device).fifo_status.read()) == 0;
}

void drvUartCalcDiv(uint32_t input, uint32_t baud, uint32_t *baud_div, uint32_t *baud_const)
{
    calcDiv(input, baud, baud_div, baud_const);
}

void drvUartLoadCustomCfg(void)
{
    // Clearing first means that a missing or short file leaves the three ports on DMA.
    memset(&gUartCustomNv, 0, sizeof(gUartCustomNv));
    int fd = vfs_open(DRV_UART_CUSTOM_CFG_FILE, VFS_O_RDONLY);
    if (fd < 0)
        return;
    // Read into a local copy, so a short read cannot leave the global settings half filled.
    zorv_uart_custom_nv_t nv;
    if (vfs_read(fd, &nv, sizeof(nv)) == ssize_t(sizeof(nv)))
        gUartCustomNv = nv;
    vfs_close(fd);
}

const drvUartAttr_t *drvUartAttributeFromName(uint32_t name)
{
    const HwDesc *h = descByName(name);
    return h ? &h->attr : nullptr;
}

drvUart_t *drvUartCreate(uint32_t name, const drvUartCfg_t *cfg)
{
    if (cfg == nullptr)
        return nullptr;
    const HwDesc *h = descByName(name);
    if (h == nullptr) {
        OSI_LOGE("uart create: unknown name 0x%08x", (unsigned)name);
        return nullptr;
    }
    // A baud of 0 passes this check and selects automatic detection.
    if (cfg->baud > h->attr.baud_max) {
        OSI_LOGE("uart %4.4s baud %u above %u", (const char *)&h->name, (unsigned)cfg->baud, (unsigned)h->attr.baud_max);
        return nullptr;
    }
    // Zeroed memory lets drvUartDestroy run on a partly built port: absent objects are null and
    // opened is false.
    auto *d = static_cast<drvUart_t *>(calloc(1, sizeof(drvUart_t)));
    if (d == nullptr)
        return nullptr;
    d->hw_desc = reinterpret_cast<const drvUartHWDesc *>(h);
    d->cfg = *cfg;
    // Has to be settled, including the fallback below, before allocBuffers, which sizes the block
    // by it.
    d->rx_use_dma = !rxModeIsInterrupt(h->index);
    if (d->rx_use_dma) {
        d->rx_dma_ch = drvAxidmaChAllocate();
        if (d->rx_dma_ch == nullptr) {
            OSI_LOGW("uart %4.4s: no DMA channel, receiving under interrupt", (const char *)&h->name);
            d->rx_use_dma = false;
        }
    }
    d->sleep_timeout = -1;
    // The first two semaphores start available and act as locks for senders and readers; the third
    // starts empty and is released when bytes arrive.
    d->send_sema = osiSemaphoreCreate(1, 1);
    d->recv_sema = osiSemaphoreCreate(1, 1);
    d->recv_avail_sema = osiSemaphoreCreate(1, 0);
    d->send_timer = osiTimerCreate(nullptr, sendTimeout, d);
    d->sleep_timer = osiTimerCreate(nullptr, sleepTimeout, d);
    d->pm_source = osiPmSourceCreate(h->name, &gPmOps, d);
    if (!allocBuffers(d, cfg->rx_buf_size, cfg->tx_buf_size) || d->send_sema == nullptr || d->recv_sema == nullptr ||
        d->recv_avail_sema == nullptr || d->send_timer == nullptr || d->sleep_timer == nullptr ||
        d->pm_source == nullptr) {
        drvUartDestroy(d);
        return nullptr;
    }
    osiRegisterShutdownCallback(shutdownCb, d);
    // A second port created for the same hardware replaces the first one in this table.
    if (h->index < HAL_UART_COUNT)
        gUartByIndex[h->index] = d;
    return d;
}

drvUart_t *drvUartFindByName(uint32_t name)
{
    for (drvUart_t *d : gUartByIndex) {
        if (d != nullptr && reinterpret_cast<const HwDesc *>(d->hw_desc)->name == name)
            return d;
    }
    return nullptr;
}

bool drvUartOpen(drvUart_t *d)
{
    if (d == nullptr)
        return false;
    if (d->opened)
        return true;
    programBaud(d);
    startConfig(d);
    // Set before applySleepSetting, because drvUartClose does nothing on a port that is not marked
    // open and the failure path depends on it.
    d->opened = true;
    osiPmWakeLock(d->pm_source);
    if (!applySleepSetting()) {
        drvUartClose(d);
        return false;
    }
    return true;
}

void drvUartClose(drvUart_t *d)
{
    if (d == nullptr || !d->opened)
        return;
    hal::Uart &u = hw(d);
    // Bytes still in the DMA buffer are dropped. Those already in rx_fifo stay there, but cannot
    // be read until the port is opened again.
    stopRxDma(d);
    // The interrupt is disabled before its handler is removed, so it cannot fire without one.
    osiIrqDisable(desc(d)->irqn);
    osiIrqSetHandler(desc(d)->irqn, nullptr, nullptr);
    d->opened = false;
    u.conf = u.conf.read() &
             ~(UART_CONF_AUTOBAUD_EN | UART_CONF_RX_IE | UART_CONF_TX_IE | UART_CONF_RX_TIMEOUT_IE | UART_CONF_RX_DMA_EN);
    osiPmWakeUnlock(d->pm_source);
}

void drvUartDestroy(drvUart_t *d)
{
    if (d == nullptr)
        return;
    // Comes first, so that the interrupt no longer uses the structure when its parts are deleted.
    drvUartClose(d);
    osiUnregisterShutdownCallback(shutdownCb, d);
    // Iterates by reference in order to clear the slot itself; drvUartFindByName then no longer
    // returns the freed port.
    for (drvUart_t *&slot : gUartByIndex) {
        if (slot == d)
            slot = nullptr;
    }
    if (d->rx_dma_ch != nullptr)
        drvAxidmaChRelease(d->rx_dma_ch);
    osiSemaphoreDelete(d->send_sema);
    osiSemaphoreDelete(d->recv_sema);
    osiSemaphoreDelete(d->recv_avail_sema);
    osiTimerDelete(d->send_timer);
    osiTimerDelete(d->sleep_timer);
    if (d->pm_source != nullptr)
        osiPmSourceDelete(d->pm_source);
    // One call releases both FIFOs and the DMA buffer, which share this block.
    free(d->alloc_buf);
    free(d);
}

bool drvUartReconfig(drvUart_t *d, const drvUartCfg_t *cfg)
{
    if (d == nullptr || d->opened)
        return false;
    // No new configuration counts as success and changes nothing.
    if (cfg == nullptr)
        return true;
    if (cfg->baud > desc(d)->attr.baud_max)
        return false;
    // Buffers are replaced only if a size changed. On failure the old buffers and the old cfg both
    // remain, as cfg is copied afterwards.
    if ((cfg->rx_buf_size != d->cfg.rx_buf_size || cfg->tx_buf_size != d->cfg.tx_buf_size) &&
        !allocBuffers(d, cfg->rx_buf_size, cfg->tx_buf_size))
        return false;
    d->cfg = *cfg;
    return true;
}

// Hands out the port's own configuration, not a copy.
drvUartCfg_t *drvUartConfig(drvUart_t *d) { return d ? &d->cfg : nullptr; }
uint32_t drvUartGetName(drvUart_t *d) { return d ? desc(d)->name : 0; }
bool drvUartRxUsesDma(drvUart_t *d) { return d != nullptr && d->rx_use_dma; }

int drvUartReceive(drvUart_t *d, void *buf, size_t size)
{
    if (d == nullptr)
        return -1;
    if (buf == nullptr || size == 0 || !d->opened)
        return 0;
    // Admits one reader at a time. Apart from this wait the call does not block: it returns what
    // is there, possibly 0.
    osiSemaphoreAcquire(d->recv_sema);
    auto *out = static_cast<uint8_t *>(buf);
    hal::Uart &u = hw(d);
    uint32_t critical = osiEnterCritical(); // the handler moves bytes into the same FIFO
    uint32_t got = osiFifoGet(&d->rx_fifo, out, uint32_t(size));
    // A running transfer owns the hardware FIFO (a finished one waits for
    // its interrupt to be drained); a stopped one is restarted once there is
    // room for what it brings.
    bool dma_idle = !d->rx_use_dma || !d->rx_dma_running;
    // Reached with got below size only when rx_fifo had no more to give, so reading the hardware
    // directly keeps the bytes in order.
    while (got < size && dma_idle && UART_FIFO_RX_COUNT(u.fifo_status.read()) != 0)
        out[got++] = uint8_t(u.rx.read());
    // Retries a channel that is not running, once rx_fifo has more than 128 bytes free.
    if (d->rx_use_dma && !d->rx_dma_running && d->opened && !d->auto_baud &&
        osiFifoSpace(&d->rx_fifo) > HAL_UART_FIFO_SIZE)
        startRxDma(d);
    // Undoes the pause made by serviceRxInterrupt as soon as there is any room.
    if (d->soft_rxfifo_full && osiFifoSpace(&d->rx_fifo) != 0) {
        d->soft_rxfifo_full = false;
        u.conf = u.conf.read() | UART_CONF_RX_IE | UART_CONF_RX_TIMEOUT_IE;
    }
    osiExitCritical(critical);
    osiSemaphoreRelease(d->recv_sema);
    return int(got);
}

int drvUartSendAll(drvUart_t *d, const void *data, size_t size, unsigned timeout_ms)
{
    if (d == nullptr)
        return -1;
    if (data == nullptr || size == 0 || !d->opened)
        return 0;
    // One sender at a time, so two callers' data do not mix and the shared timer and flag serve
    // one loop.
    osiSemaphoreAcquire(d->send_sema);
    d->send_timeout = false;
    osiTimerStart(d->send_timer, timeout_ms);
    osiPmWakeLock(d->pm_source);
    auto *p = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    while (sent < size) {
        uint32_t n = pushTx(d, p + sent, uint32_t(size - sent));
        if (n != 0) {
            sent += n;
            d->send_timeout = false;
            osiTimerStart(d->send_timer, timeout_ms); // the time-out measures inactivity
            continue;
        }
        // Looked at only after an attempt that moved nothing, so progress always wins over an
        // expired timer.
        if (d->send_timeout)
            break;
        osiThreadSleep(10);
    }
    osiTimerStop(d->send_timer);
    // The result counts bytes accepted into the FIFOs, which may not have left the port yet;
    // drvUartWaitTxFinish waits for that.
    osiSemaphoreRelease(d->send_sema);
    return int(sent);
}

bool drvUartWaitTxFinish(drvUart_t *d, unsigned timeout)
{
    if (d == nullptr)
        return false;
    // A time-out of 0 still makes one check before giving up.
    int64_t end = osiUpTime() + timeout;
    for (;;) {
        if (osiFifoBytes(&d->tx_fifo) == 0 && UART_FIFO_TX_COUNT(hw(d).fifo_status.read()) == 0)
            return true;
        if (osiUpTime() >= end)
            return false;
        osiThreadSleep(5);
    }
}

void drvUartSetAutoSleep(drvUart_t *d, int timeout)
{
    if (d == nullptr)
        return;
    // Taken before the timer is touched. With a negative time-out the timer is stopped and this
    // lock is not released here, so the system stays awake.
    osiPmWakeLock(d->pm_source);
    d->sleep_timeout = timeout;
    // The module's sleep mode overrides the caller's value: in mode 1 a time-out of 3000 becomes
    // zorv_enter_sleep_delay, 1000 by default.
    int period = sleepPeriod(d);
    if (timeout < 0 || period < 0)
        osiTimerStop(d->sleep_timer);
    else
        osiTimerStart(d->sleep_timer, uint32_t(period));
}

int drvUartReadAvail(drvUart_t *d)
{
    if (d == nullptr)
        return -1;
    // Counts rx_fifo only; bytes in the hardware FIFO or in a running DMA transfer are not
    // included.
    return d->opened ? int(osiFifoBytes(&d->rx_fifo)) : 0;
}

int drvUartWriteAvail(drvUart_t *d)
{
    if (d == nullptr)
        return -1;
    // Counts tx_fifo only; an idle port can take up to 128 bytes more straight into the hardware.
    return d->opened ? int(osiFifoSpace(&d->tx_fifo)) : 0;
}

bool drvIsUartTimeout(drvUart_t *d)
{
    if (d == nullptr)
        return false;
    uint32_t baud = d->cfg.baud == 0 ? 115200 : d->cfg.baud;
    // Half the time of 12 bits, in microseconds. At 115200 baud, 1000000 / 115200 is 8, times 12
    // is 96, and half of that is 48.
    uint32_t half = 1000000u / baud * 12u / 2u;
    // Three looks with two pauses between them; a single waiting byte in any look means the line
    // is not idle.
    for (int i = 0; i < 3; i++) {
        if (UART_FIFO_RX_COUNT(hw(d).fifo_status.read()) != 0)
            return false;
        if (i < 2)
            osiDelayUS(half);
    }
    return true;
}

} // extern "C"

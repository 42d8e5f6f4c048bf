/* General SPI master driver; see drv_spi.h. */
#include "drv_spi.h"

#include <string.h>

#include "drv_ifc.h"
#include "hal_cache.h"
#include "hal_clock.h"
#include "hal_spi.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_timer.h"
#include "osi_trace.h"

namespace {

// Runs transfers on two SPI masters whose state lives in static tables, so a handle from acquire
// points into this code's own storage. A read or write enters through begin, which takes the mutex
// and wake lock, waits out an interrupt-driven transfer and flushes the FIFOs; the configured mode
// then picks FIFO copying, polled DMA or interrupt-driven DMA. Polled modes finish in the caller
// and leave through end. Interrupt-driven DMA gives back only the mutex, and the handler or the
// guard timer later ends the transfer and drops the wake lock. The irqstatus field links both
// sides, so it changes with interrupts masked or in interrupt context once a transfer runs.
constexpr uint32_t kBounceBytes = 512;
/* `status` bits 3..7 hold the causes in the callback's order. */
constexpr unsigned kCauseShift = 3;
// Five causes, so five bits: a status of 0x80 has bit 7 set, and (0x80 >> 3) & 0x1F gives 0x10,
// which is DRV_SPI_IRQ_RX_DMA_DONE.
constexpr uint32_t kCauseBits = 0x1F;
constexpr int64_t kTimeoutUs = int64_t(DRV_SPI_IRQ_TIMEOUT_MS) * 1000;

} // namespace

// State of one master. The mutex guards the transfer set-up, while irqstatus and the read position
// are also touched by the interrupt handler and the guard timer, so thread code masks interrupts
// around changes to them.
struct drvSpiMaster {
    hal::SpiMaster *hwp;
    bool isopen;
    uint32_t irqn;
    uint32_t prio;
    uint32_t readsize; /* bytes of an SPI_DMA_IRQ read */
    uint32_t readpos;  /* bytes of it already copied out */
    // readaddr and sendaddr move forward by one piece each time a piece of an interrupt-driven
    // read completes; the caller's buffers behind them must therefore outlive the call that
    // started the read.
    uint8_t *readaddr;
    const uint8_t *sendaddr;
    drvSpiConfig_t config;
    // Saved in the order ctrl, cfg, pattern, stream, pin_control, irq; release writes them back by
    // index, so both lists must keep the same order.
    uint32_t hwp_default[6];
    drvIfcChannel_t rx_ifc;
    drvIfcChannel_t tx_ifc;
    // SPI_IRQ_NOOP means no interrupt-driven transfer is in flight; any other value means the wake
    // lock and DMA channels still belong to one.
    drvSpiOperStatus irqstatus;
    drvSpiIrqCallback_t callback;
    osiMutex_t *access_lock;
    osiPmSource_t *pm_source;
    // The mask the user asked for. The hardware register may hold one DMA-done bit more while a
    // transfer runs, and returns to this value at its end.
    uint32_t irq_save;
    // Set to 1 on suspend and to 2 once resume has reprogrammed the controller, so a second resume
    // without a suspend between them does nothing.
    uint8_t suspend_resume_flag;
    /* The DMA bounce buffer, one per master: a buffer shared by both masters
     * would let a transfer on one overwrite what the other is receiving. */
    uint8_t *sram_buf;
    uint32_t piece;        /* bytes of the piece in flight */
    bool irq_installed;    /* the master's interrupt handler is set */
    osiTimer_t *guard;     /* gives up an interrupt-driven transfer that stalls */
};

/* The sampling-timing choice (1: delayed) the open API's SPI family stores
 * at each of its initialisations; read whenever a controller is programmed. */
extern "C" {
uint8_t zv_spi_clk_delay = 0;
}

namespace {

/* The DMA bounce buffers, one per master, cache-line aligned. */
alignas(32) uint8_t gSramBuf[2][kBounceBytes];

// The position of an entry in the table below is also the index of its state in gSpiMaster and its
// buffer in gSramBuf, so the three must keep the same order.
struct SpiHw {
    uint32_t name;
    uint32_t base;
    uint32_t irqn;
};
const SpiHw spi_masters[] = {
    {OSI_MAKE_TAG('S', 'P', 'I', '1'), REG_SPI1_BASE, HAL_SYSIRQ_SPI1},
    {OSI_MAKE_TAG('S', 'P', 'I', '2'), REG_SPI2_BASE, HAL_SYSIRQ_SPI2},
};
// Static storage starts zeroed, so before the first acquire isopen is false and irqstatus equals
// SPI_IRQ_NOOP.
drvSpiMaster gSpiMaster[2];

const char *clockName(const drvSpiMaster_t *d) { return d == &gSpiMaster[0] ? "SPI1" : "SPI2"; }

// Size of one frame in the caller's buffer for the modes that go through the FIFO by hand: a
// 12-bit frame takes 2 bytes, a 24-bit one 4. The DMA modes count 4 bytes for anything above 8
// bits instead.
unsigned elementBytes(uint32_t framesize) { return framesize <= 8 ? 1 : framesize <= 16 ? 2 : 4; }

// Writes cfg and ctrl from d->config. Used by acquire and again by resume, so whatever must
// survive a sleep has to be derivable from the stored configuration.
void programConfig(drvSpiMaster_t *d)
{
    const drvSpiConfig_t &c = d->config;
    // For 10 MHz this gives 200000000 / 20000000 - 1 = 9. A baud of 0 selects divider 0 and avoids
    // the division by zero. Only ten bits reach the register.
    uint32_t div = c.baud != 0 ? 200000000u / (2 * c.baud) - 1 : 0;
    d->hwp->cfg = (uint32_t(c.cs_polarity0) << 0) | (uint32_t(c.cs_polarity1) << 1) | ((div & 0x3FF) << SPI_CFG_CLK_DIV_SHIFT);
    uint32_t clk, dout, din;
    if (c.cpha == SPI_CPHA_1Edge) {
        clk = 2;
        dout = 1;
        // The delayed timing raises only the input delay here, from 2 to 3; in the second-edge
        // case it instead lowers the clock and output delays from 2 to 1 and leaves the input
        // delay at 3.
        din = zv_spi_clk_delay == 1 ? 3 : 2;
    } else {
        clk = dout = zv_spi_clk_delay == 1 ? 1 : 2;
        din = 3;
    }
    // Carries over the enable bit and the selected chip select; all other control bits are rebuilt
    // from the configuration.
    uint32_t ctrl = d->hwp->ctrl.read() & (SPI_CTRL_EN | SPI_CTRL_CS_MASK);
    ctrl |= (c.inputEn ? SPI_CTRL_INPUT_MODE : 0) | (c.cpol ? SPI_CTRL_CPOL : 0);
    ctrl |= clk << SPI_CTRL_CLK_DELAY_SHIFT | dout << SPI_CTRL_DO_DELAY_SHIFT | din << SPI_CTRL_DI_DELAY_SHIFT;
    ctrl |= 3u << SPI_CTRL_CS_DELAY_SHIFT;
    ctrl |= ((c.framesize - 1) & 0x1F) << SPI_CTRL_FRAME_SHIFT;
    ctrl |= uint32_t(c.oe_delay & 0x1F) << SPI_CTRL_OE_DELAY_SHIFT;
    ctrl |= uint32_t(c.input_sel) << SPI_CTRL_INPUT_SEL_SHIFT;
    d->hwp->ctrl = ctrl;
}

// Routes the controller's chip select. With SPI_I2C_GPIO the register stays untouched and the
// caller drives the select line itself; SPI_I2C_CS3 and values beyond the enum stop the system.
void selectCs(drvSpiMaster_t *d, drvSpiCsSel cs)
{
    if (cs == SPI_I2C_GPIO)
        return;
    if (cs == SPI_I2C_CS3 || cs > SPI_I2C_GPIO)
        osiPanic();
    d->hwp->ctrl = (d->hwp->ctrl.read() & ~SPI_CTRL_CS_MASK) | (uint32_t(cs) << SPI_CTRL_CS_SHIFT);
}

void flushFifos(drvSpiMaster_t *d) { d->hwp->status = SPI_STATUS_FIFO_FLUSH; }

// True when status bit 0 is clear and the field in bits 16 to 20 reads exactly 16. Both come from
// a single register read, so they describe the same moment.
bool idle(drvSpiMaster_t *d) { return (d->hwp->status.read() & 0x1F0001u) == 0x100000u; }

/* Busy-waits for `done`, polling every microsecond. A controller or DMA that
 * never finishes fails the transfer after a second instead of hanging the
 * caller. */
template <typename F> bool waitFor(drvSpiMaster_t *d, F done)
{
    int64_t start = osiUpTimeUS();
    while (!done()) {
        if (osiUpTimeUS() - start > 1000000) {
            OSI_LOGE("spi %4c transfer timed out, status 0x%x", int(d->config.name), unsigned(d->hwp->status.read()));
            return false;
        }
        osiDelayUS(1);
    }
    return true;
}

// Loads one frame without needing an aligned pointer. The value starts at 0, so on this
// little-endian copy the bytes above a short frame stay 0.
uint32_t element(const uint8_t *p, unsigned size)
{
    uint32_t v = 0;
    memcpy(&v, p, size);
    return v;
}

void store(uint8_t *p, unsigned size, uint32_t v) { memcpy(p, &v, size); }

// Must run before the DMA channels are started. The byte counts given to them follow the same
// split at 8 bits: 10 frames of 8 bits are 10 bytes, 10 frames of 16 bits are 40.
void setIfcWidth(drvSpiMaster_t *d)
{
    drvIfcPeriSize_t w = d->config.framesize > 8 ? DRV_IFC_PERI_32BIT : DRV_IFC_PERI_8BIT;
    d->rx_ifc.peri_size = w;
    d->tx_ifc.peri_size = w;
}

void waitIrqTransfer(drvSpiMaster_t *d);

// On true the caller holds the mutex and the wake lock and must leave through end, or through
// endStarted when an interrupt-driven transfer took over the wake lock. On false nothing is held.
bool begin(drvSpiMaster_t *d, drvSpiCsSel cs)
{
    if (d == nullptr || !d->isopen)
        return false;
    osiMutexLock(d->access_lock);
    // Comes before the flush and the chip-select change, which would otherwise disturb a transfer
    // still running from an earlier call.
    waitIrqTransfer(d);
    osiPmWakeLock(d->pm_source);
    // Drops frames left over from an earlier transfer, such as those received during a plain
    // write, so that a read does not return them as its own.
    flushFifos(d);
    selectCs(d, cs);
    return true;
}

void end(drvSpiMaster_t *d)
{
    osiPmWakeUnlock(d->pm_source);
    osiMutexUnlock(d->access_lock);
}

/* ---- interrupt-driven DMA transfers ----
 * A transfer runs from its start in the caller to its end in the interrupt
 * handler (or the guard timer, also in interrupt context). It keeps the
 * wake lock until then, so the system does not sleep under it. */

void reportToCallback(drvSpiMaster_t *d, uint32_t causes)
{
    if (causes != 0 && d->callback != nullptr)
        d->callback(causes);
}

/* Interrupts masked. Ends the transfer in flight and answers `causes`. */
uint32_t finishIrqTransfer(drvSpiMaster_t *d, uint32_t causes)
{
    // The state is back to SPI_IRQ_NOOP and the user's mask restored before the cause is handed
    // on, so the callback runs with the transfer already over.
    osiTimerStop(d->guard);
    d->irqstatus = SPI_IRQ_NOOP;
    d->hwp->irq = d->irq_save;
    drvIfcReleaseChannel(&d->rx_ifc);
    drvIfcReleaseChannel(&d->tx_ifc);
    osiPmWakeUnlock(d->pm_source);
    return causes;
}

/* Interrupts masked. A transfer that cannot go on: stop the DMA and report
 * the failure, once. */
void abortIrqTransfer(drvSpiMaster_t *d, const char *why)
{
    // Makes the failure report happen once: if the handler ended the transfer just before the
    // guard or a waiting thread got here, there is nothing left to abort.
    if (d->irqstatus == SPI_IRQ_NOOP)
        return;
    OSI_LOGE("spi %4c interrupt transfer given up (%s) at %u of %u", int(d->config.name), why,
             unsigned(d->readpos), unsigned(d->readsize));
    drvIfcStop(&d->rx_ifc);
    drvIfcStop(&d->tx_ifc);
    flushFifos(d);
    d->hwp->status = SPI_STATUS_RX_DMA_DONE | SPI_STATUS_TX_DMA_DONE;
    // The callback can run from here in a thread too, when release or a waiting caller gives the
    // transfer up; interrupts are masked in that case.
    reportToCallback(d, finishIrqTransfer(d, DRV_SPI_IRQ_FAILED));
}

void guardExpired(void *ctx) { abortIrqTransfer(static_cast<drvSpiMaster_t *>(ctx), "timed out"); }

/* Starts the next piece of an SPI_DMA_IRQ read. From the interrupt handler
 * the channels may only be taken if free now. */
bool startReadPiece(drvSpiMaster_t *d, bool fromIsr)
{
    // A 1200-byte read goes in pieces of 512, 512 and 176 bytes.
    uint32_t left = d->readsize - d->readpos;
    d->piece = left < kBounceBytes ? left : kBounceBytes;
    osiDCacheClean(d->sendaddr, d->piece);
    // Restarted for every piece, so the time-out limits a single piece and not the whole read.
    osiTimerStart(d->guard, DRV_SPI_IRQ_TIMEOUT_MS);
    if (!fromIsr) {
        // Reception is started before sending, because the first frame sent already brings one
        // back.
        drvIfcStart(&d->rx_ifc, d->sram_buf, d->piece);
        drvIfcStart(&d->tx_ifc, d->sendaddr, d->piece);
        return true;
    }
    return drvIfcTryStart(&d->rx_ifc, d->sram_buf, d->piece) && drvIfcTryStart(&d->tx_ifc, d->sendaddr, d->piece);
}

/* Interrupt context: a read piece arrived in the bounce buffer. */
uint32_t continueRead(drvSpiMaster_t *d)
{
    // DMA wrote memory behind the cache, so stale lines must go before the copy. The caller's own
    // buffer is filled by the processor and needs no cache handling.
    osiDCacheInvalidate(d->sram_buf, d->piece);
    memcpy(d->readaddr, d->sram_buf, d->piece);
    d->readpos += d->piece;
    if (d->readpos >= d->readsize)
        return finishIrqTransfer(d, DRV_SPI_IRQ_RX_DMA_DONE);
    d->readaddr += d->piece;
    d->sendaddr += d->piece;
    // If the receive channel started but the send channel was not free, the abort stops both.
    if (!startReadPiece(d, true)) {
        abortIrqTransfer(d, "no dma channel");
        return 0; /* reported by the abort */
    }
    return 0;
}

// Splits the pending causes in two: DMA-done bits move the running transfer on, the others go
// straight to the callback. All causes of one interrupt are reported in a single call at the end.
void spiIsr(void *ctx)
{
    auto *d = static_cast<drvSpiMaster_t *>(ctx);
    uint32_t status = d->hwp->status.read();
    // Acknowledges exactly the bits that were read. The flush bit is masked out because writing it
    // would empty the FIFOs under a running transfer.
    d->hwp->status = status & ~SPI_STATUS_FIFO_FLUSH;
    uint32_t causes = (status >> kCauseShift) & kCauseBits;
    uint32_t report = causes & ~(DRV_SPI_IRQ_RX_DMA_DONE | DRV_SPI_IRQ_TX_DMA_DONE);
    /* the state this interrupt found: a read ending here still swallows
     * its own tx-DMA-done */
    const drvSpiOperStatus state = d->irqstatus;
    if ((causes & DRV_SPI_IRQ_RX_DMA_DONE) && state == SPI_IRQ_READ)
        report |= continueRead(d);
    if (causes & DRV_SPI_IRQ_TX_DMA_DONE) {
        if (state == SPI_IRQ_WRITE)
            report |= finishIrqTransfer(d, DRV_SPI_IRQ_TX_DMA_DONE);
        else if (state != SPI_IRQ_READ) /* a read's own sending is no news */
            report |= DRV_SPI_IRQ_TX_DMA_DONE;
    }
    reportToCallback(d, report);
}

// Does nothing when already installed, so each transfer and each callback change can call it.
// Release clears the flag, and the next user installs the handler anew.
void installIrq(drvSpiMaster_t *d)
{
    if (d->irq_installed)
        return;
    osiIrqSetHandler(d->irqn, spiIsr, d);
    osiIrqSetPriority(d->irqn, d->prio);
    osiIrqEnable(d->irqn);
    d->irq_installed = true;
}

/* Caller holds the mutex. An interrupt-driven transfer still running is
 * waited for (the guard ends it within its time-out); one that outlives even
 * that is given up here, so no caller waits for ever. */
void waitIrqTransfer(drvSpiMaster_t *d)
{
    int64_t start = osiUpTimeUS();
    while (d->irqstatus != SPI_IRQ_NOOP) {
        if (osiUpTimeUS() - start > 2 * kTimeoutUs) {
            // Masked so that the handler cannot finish the transfer between the abort's check of
            // irqstatus and its clean-up.
            uint32_t critical = osiEnterCritical();
            abortIrqTransfer(d, "still running");
            osiExitCritical(critical);
            break;
        }
        osiThreadSleep(1);
    }
}

/* Caller holds the mutex and the wake lock, which the transfer's end gives
 * back. Interrupts masked. */
void armIrqTransfer(drvSpiMaster_t *d, drvSpiOperStatus state, uint32_t doneMask)
{
    installIrq(d);
    // Clears done flags left by an earlier transfer before the cause is unmasked; a stale one
    // would end the new transfer at once. The state is set before unmasking too, since the handler
    // decides by it.
    d->hwp->status = SPI_STATUS_RX_DMA_DONE | SPI_STATUS_TX_DMA_DONE;
    d->irqstatus = state;
    d->hwp->irq = d->irq_save | doneMask;
}

/* Unlocks the mutex only: the wake lock goes with the transfer's end. */
void endStarted(drvSpiMaster_t *d) { osiMutexUnlock(d->access_lock); }

/* SPI_DIRECT_IRQ read: frames as they arrive, nothing sent. Polls busily
 * for a millisecond after each arrival (a FIFO fills in microseconds), then
 * sleeps between polls until the time-out. */
bool readArriving(drvSpiMaster_t *d, uint8_t *out, uint32_t len, unsigned esize)
{
    uint32_t done = 0;
    int64_t last = osiUpTimeUS();
    while (done < len) {
        uint32_t level = SPI_STATUS_RX_LEVEL(d->hwp->status.read());
        if (level == 0) {
            // Measured from the last arrival, not from the start, so a long read may last far
            // beyond the time-out as long as frames keep coming.
            int64_t quiet = osiUpTimeUS() - last;
            if (quiet > kTimeoutUs) {
                OSI_LOGE("spi %4c read: %u of %u frames arrived", int(d->config.name), unsigned(done), unsigned(len));
                return false;
            }
            if (quiet < 1000)
                osiDelayUS(1);
            else
                osiThreadSleep(1);
            continue;
        }
        for (; level > 0 && done < len; level--, done++)
            store(out + done * esize, esize, d->hwp->rxtx_buffer.read());
        last = osiUpTimeUS();
    }
    return true;
}

void pmSuspend(void *ctx, osiSuspendMode_t)
{
    auto *d = static_cast<drvSpiMaster_t *>(ctx);
    if (d->isopen)
        d->suspend_resume_flag = 1;
}

// Restores the controller after a sleep from the stored configuration and the user's mask. No
// transfer has to be resumed, as a running one holds the wake lock.
void pmResume(void *ctx, osiSuspendMode_t, uint32_t source)
{
    auto *d = static_cast<drvSpiMaster_t *>(ctx);
    // With the top bit of source set the registers are left as they are, and the flag stays at 1.
    if (source & 0x80000000u) {
        OSI_LOGI("spi Resume Abort");
        return;
    }
    if (!d->isopen || d->suspend_resume_flag == 2)
        return;
    programConfig(d);
    flushFifos(d);
    d->hwp->ctrl = d->hwp->ctrl.read() | SPI_CTRL_EN;
    d->hwp->irq = d->irq_save;
    d->suspend_resume_flag = 2;
}

const osiPmSourceOps_t kPmOps = {pmSuspend, pmResume, nullptr, nullptr};

} // namespace

// Returns the handle of the named master. An unknown name or an out-of-range setting stops the
// system; only a failed DMA channel set-up returns null. Acquiring an open master applies the new
// configuration and keeps the existing mutex, power source and timer.
extern "C" drvSpiMaster_t *drvSpiMasterAcquire(drvSpiConfig_t config)
{
    int index = config.name == spi_masters[0].name ? 0 : config.name == spi_masters[1].name ? 1 : -1;
    if (index < 0 || config.cpol > 1 || config.cpha > 1 || config.cs_polarity0 > 1 || config.cs_polarity1 > 1 ||
        config.input_sel > 2 || config.framesize < 1 || config.framesize > 32)
        osiPanic();
    drvSpiMaster_t *d = &gSpiMaster[index];
    uint32_t critical = osiEnterCritical();
    d->hwp = reinterpret_cast<hal::SpiMaster *>(uintptr_t(spi_masters[index].base));
    d->irqn = spi_masters[index].irqn;
    d->prio = 64;
    const uint32_t regs[6] = {d->hwp->ctrl.read(), d->hwp->cfg.read(), d->hwp->pattern.read(),
                              d->hwp->stream.read(), d->hwp->pin_control.read(), d->hwp->irq.read()};
    memcpy(d->hwp_default, regs, sizeof(regs));
    d->config = config;
    d->irqstatus = SPI_IRQ_NOOP;
    d->readsize = d->readpos = 0;
    d->sram_buf = gSramBuf[index];
    bool first = !d->isopen;
    if (first)
        d->irq_save = regs[5]; /* not the mask a previous user left */
    osiExitCritical(critical);
    if (first) {
        if (config.transmode == SPI_DMA_POLLING || config.transmode == SPI_DMA_IRQ) {
            if (!drvIfcChannelInit(&d->rx_ifc, config.name, DRV_IFC_RX) ||
                !drvIfcChannelInit(&d->tx_ifc, config.name, DRV_IFC_TX)) {
                OSI_LOGE("spi %4c dma channel init fail", int(config.name));
                // isopen is still false here, so a later acquire goes through the first-time
                // set-up again.
                return nullptr;
            }
        }
        d->isopen = true;
        d->access_lock = osiMutexCreate();
        d->pm_source = osiPmSourceCreate(config.name, &kPmOps, d);
        d->guard = osiTimerCreate(nullptr, guardExpired, d);
        if (d->access_lock == nullptr || d->pm_source == nullptr || d->guard == nullptr)
            osiPanic();
    }
    halSetDeviceClockEnable(clockName(d), true);
    programConfig(d);
    // Enabled only after the configuration is in place.
    d->hwp->ctrl = d->hwp->ctrl.read() | SPI_CTRL_EN;
    return d;
}

// Ends a running transfer with a failure report, then restores the registers and frees what
// acquire created. No other call may be using or waiting for the master, as its mutex is deleted
// here.
extern "C" void drvSpiMasterRelease(drvSpiMaster_t *d)
{
    if (d == nullptr || !d->isopen)
        return;
    uint32_t critical = osiEnterCritical();
    abortIrqTransfer(d, "master released");
    osiExitCritical(critical);
    // The handler goes before the timer, registers and mutex, so no interrupt finds them half torn
    // down.
    if (d->irq_installed) {
        osiIrqDisable(d->irqn);
        osiIrqSetHandler(d->irqn, nullptr, nullptr);
        d->irq_installed = false;
    }
    osiTimerDelete(d->guard);
    d->guard = nullptr;
    d->hwp->ctrl = d->hwp_default[0];
    d->hwp->cfg = d->hwp_default[1];
    d->hwp->pattern = d->hwp_default[2];
    d->hwp->stream = d->hwp_default[3];
    d->hwp->pin_control = d->hwp_default[4];
    d->hwp->irq = d->hwp_default[5];
    d->callback = nullptr;
    d->isopen = false;
    osiMutexDelete(d->access_lock);
    d->access_lock = nullptr;
    drvIfcReleaseChannel(&d->rx_ifc);
    drvIfcReleaseChannel(&d->tx_ifc);
    osiPmSourceDelete(d->pm_source);
    d->pm_source = nullptr;
    halSetDeviceClockEnable(clockName(d), false);
}

// An empty write succeeds for any non-null handle without touching the hardware. In SPI_DMA_IRQ
// mode true means only that the transfer was started; its result comes through the callback.
extern "C" bool drvSpiWrite(drvSpiMaster_t *d, drvSpiCsSel cs, const void *data, uint32_t len)
{
    if (data == nullptr || len == 0)
        return d != nullptr;
    if (!begin(d, cs))
        return false;
    bool ok = true;
    unsigned esize = elementBytes(d->config.framesize);
    auto *p = static_cast<const uint8_t *>(data);
    switch (d->config.transmode) {
    case SPI_DIRECT_POLLING:
    case SPI_DIRECT_IRQ: {
        uint32_t sent = 0;
        while (sent < len) {
            uint32_t space = SPI_STATUS_TX_SPACE(d->hwp->status.read());
            for (; space > 0 && sent < len; space--, sent++)
                d->hwp->rxtx_buffer = element(p + sent * esize, esize);
        }
        // The loop ends when the last frame is in the FIFO; this waits until the controller has
        // sent it before the locks are given back.
        ok = waitFor(d, [d] { return idle(d); });
        break;
    }
    case SPI_DMA_POLLING: {
        setIfcWidth(d);
        uint32_t bytes = len * (d->config.framesize > 8 ? 4 : 1);
        osiDCacheClean(p, bytes);
        drvIfcStart(&d->tx_ifc, p, bytes);
        // The DMA being done only means the last frames reached the FIFO, so the controller must
        // be idle as well.
        ok = waitFor(d, [d] {
            return (d->hwp->status.read() & SPI_STATUS_TX_DMA_DONE) && drvIfcGetTC(&d->tx_ifc) == 0 && idle(d);
        });
        if (!ok)
            drvIfcStop(&d->tx_ifc);
        d->hwp->status = SPI_STATUS_TX_DMA_DONE;
        drvIfcReleaseChannel(&d->tx_ifc);
        break;
    }
    case SPI_DMA_IRQ: {
        setIfcWidth(d);
        uint32_t bytes = len * (d->config.framesize > 8 ? 4 : 1);
        osiDCacheClean(p, bytes);
        // State, mask and guard are set up together before the DMA starts, because the handler may
        // run as soon as it does.
        uint32_t critical = osiEnterCritical();
        armIrqTransfer(d, SPI_IRQ_WRITE, DRV_SPI_IRQ_TX_DMA_DONE);
        osiTimerStart(d->guard, DRV_SPI_IRQ_TIMEOUT_MS);
        osiExitCritical(critical);
        drvIfcStart(&d->tx_ifc, p, bytes);
        endStarted(d);
        return true;
    }
    default:
        ok = false;
        break;
    }
    end(d);
    return ok;
}

// Sends and receives the same number of frames. A send buffer is needed in every mode except
// SPI_DIRECT_IRQ, which ignores it; without one the call fails and both locks are given back.
extern "C" bool drvSpiRead(drvSpiMaster_t *d, drvSpiCsSel cs, const void *send, void *receive, uint32_t len)
{
    if (d == nullptr || receive == nullptr || len == 0)
        return false;
    if (!begin(d, cs))
        return false;
    bool ok = true;
    unsigned esize = elementBytes(d->config.framesize);
    auto *out = static_cast<uint8_t *>(receive);
    auto *in = static_cast<const uint8_t *>(send);
    switch (d->config.transmode) {
    case SPI_DIRECT_POLLING: {
        if (in == nullptr) {
            ok = false;
            break;
        }
        uint32_t done = 0;
        while (done < len) {
            uint32_t level = SPI_STATUS_RX_LEVEL(d->hwp->status.read());
            // Sends no more frames than the receive FIFO has room for, since each one sent brings
            // one back. With an empty receive FIFO a round is a full FIFO depth, cut to what is
            // left.
            uint32_t n = HAL_SPI_FIFO_FRAMES - level;
            if (n > len - done)
                n = len - done;
            for (uint32_t i = 0; i < n; i++)
                d->hwp->rxtx_buffer = element(in + (done + i) * esize, esize);
            if (!(ok = waitFor(d, [d] { return idle(d); })))
                break;
            for (uint32_t i = 0; i < n; i++)
                store(out + (done + i) * esize, esize, d->hwp->rxtx_buffer.read());
            done += n;
        }
        break;
    }
    case SPI_DMA_POLLING: {
        if (in == nullptr) {
            ok = false;
            break;
        }
        setIfcWidth(d);
        uint32_t bytes = len * (d->config.framesize > 8 ? 4 : 1);
        if (bytes > kBounceBytes)
            OSI_LOGI("spi %4c read %u pieces of 512 and %u", int(d->config.name), unsigned(bytes / kBounceBytes),
                     unsigned(bytes % kBounceBytes));
        for (uint32_t at = 0; ok && at < bytes;) {
            uint32_t n = bytes - at < kBounceBytes ? bytes - at : kBounceBytes;
            osiDCacheClean(in + at, n);
            drvIfcStart(&d->rx_ifc, d->sram_buf, n);
            drvIfcStart(&d->tx_ifc, in + at, n);
            ok = waitFor(d, [d] { return (d->hwp->status.read() & SPI_STATUS_RX_DMA_DONE) && drvIfcGetTC(&d->rx_ifc) == 0; });
            if (!ok) {
                drvIfcStop(&d->rx_ifc);
                drvIfcStop(&d->tx_ifc);
            }
            // Cleared after each piece; a flag left set would satisfy part of the next piece's
            // wait before its data arrived.
            d->hwp->status = SPI_STATUS_RX_DMA_DONE | SPI_STATUS_TX_DMA_DONE;
            drvIfcReleaseChannel(&d->rx_ifc);
            drvIfcReleaseChannel(&d->tx_ifc);
            if (ok) {
                osiDCacheInvalidate(d->sram_buf, n);
                memcpy(out + at, d->sram_buf, n);
            }
            at += n;
        }
        break;
    }
    case SPI_DIRECT_IRQ:
        ok = readArriving(d, out, len, esize);
        break;
    case SPI_DMA_IRQ: {
        if (in == nullptr) {
            ok = false;
            break;
        }
        setIfcWidth(d);
        uint32_t critical = osiEnterCritical();
        d->readaddr = out;
        d->sendaddr = in;
        d->readsize = len * (d->config.framesize > 8 ? 4 : 1);
        d->readpos = 0;
        // The addresses and sizes above must be in place first, as the handler uses them once the
        // cause is unmasked.
        armIrqTransfer(d, SPI_IRQ_READ, DRV_SPI_IRQ_RX_DMA_DONE);
        osiExitCritical(critical);
        /* the handler may finish the read before this returns */
        startReadPiece(d, false);
        endStarted(d);
        return true;
    }
    default:
        ok = false;
        break;
    }
    end(d);
    return ok;
}

// Each pin has two bits: SPI_CS0_CTRL (2) with FORCE_0_CTRL (2) shifts by 4 and writes 0x20,
// leaving the other pins unchanged.
extern "C" void drvSpiPinControl(drvSpiMaster_t *d, drvSpiPinCtrl pin, drvSpiPinState state)
{
    if (d == nullptr || uint32_t(pin) > 4)
        return;
    uint32_t shift = uint32_t(pin) * 2;
    d->hwp->pin_control = (d->hwp->pin_control.read() & ~(3u << shift)) | (uint32_t(state & 3) << shift);
}

extern "C" void drvSpiSetIrqMask(drvSpiMaster_t *d, uint32_t mask)
{
    if (d == nullptr)
        return;
    uint32_t critical = osiEnterCritical();
    // Nine bits: five causes and two 2-bit thresholds. The saved value is what the end of a
    // transfer and a resume put back.
    d->irq_save = mask & 0x1FF;
    /* a transfer in flight keeps the DMA-done cause it ends on */
    uint32_t running = d->irqstatus == SPI_IRQ_READ    ? DRV_SPI_IRQ_RX_DMA_DONE
                       : d->irqstatus == SPI_IRQ_WRITE ? DRV_SPI_IRQ_TX_DMA_DONE
                                                       : 0;
    d->hwp->irq = d->irq_save | running;
    osiExitCritical(critical);
}

// A null callback is accepted and silences reports while the handler stays installed. The pointer
// is swapped with interrupts masked, as the handler tests it and then calls it.
extern "C" void drvSpiSetIrqHandle(drvSpiMaster_t *d, drvSpiIrqCallback_t callback)
{
    if (d == nullptr || !d->isopen)
        return;
    uint32_t critical = osiEnterCritical();
    d->callback = callback;
    osiExitCritical(critical);
    installIrq(d);
}

// These two read the status register without taking the mutex, so the answer is a snapshot that a
// running transfer can change at once. A null handle gives 0; any other must come from acquire,
// which sets the register address.
extern "C" uint32_t drvSpiGetTxFree(drvSpiMaster_t *d) { return d != nullptr ? SPI_STATUS_TX_SPACE(d->hwp->status.read()) : 0; }
extern "C" uint32_t drvSpiGetRxLevel(drvSpiMaster_t *d) { return d != nullptr ? SPI_STATUS_RX_LEVEL(d->hwp->status.read()) : 0; }

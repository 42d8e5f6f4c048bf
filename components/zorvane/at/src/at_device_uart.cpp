// The AT device over one of the chip's UARTs. The driver's events arrive in
// interrupt context; they are collected in a pending set and handed to a work
// item on the high-priority work queue, so a burst of interrupts costs one
// run of the receive routing.
#include <stdlib.h>
#include <string.h>

#include "at_internal.h"
#include "drv_uart.h"

namespace {

// Puts a UART driver behind the atDevice_t operation table. A device either creates its driver
// from a requested configuration or adopts one that is already running; both ways share the same
// record and slots. Driver events only add bits to pending_events and queue a work item, which
// later takes the whole set and routes it to the dispatcher in ops.recv. Setting changes go
// through reprogram, which drains, closes, reconfigures and reopens the port. The settings kept in
// the record let a repeated request return without disturbing the line.
constexpr unsigned kDrainMs = 500;

// Owns both the driver and the work item: uartDestroy releases them together with the record.
struct AtDeviceUart {
    atDevice_t ops; // must stay first: the device is handed around as atDevice_t
    drvUart_t *drv;
    uint32_t name;
    uint32_t baud;
    uint8_t format;
    uint8_t parity;
    bool rxfc_hw;
    bool txfc_hw;
    osiWork_t *work;
    // Bits are added by uartEventCb and cleared by atDeviceUartTakeEvents and uartOpen, each time
    // inside a critical section. Without it, an interrupt between the read and the write of an
    // update could have its bits overwritten.
    volatile uint32_t pending_events;
    // uartAttribute hands out a pointer to this member, so that pointer is valid only as long as
    // the device exists.
    atDeviceAttr_t attr;
};

AtDeviceUart *uartOf(atDevice_t *th) { return reinterpret_cast<AtDeviceUart *>(th); }

drvUartParity_t driverParity(uint8_t parity) {
    switch (parity) {
    case AT_DEVICE_PARITY_ODD: return DRV_UART_ODD_PARITY;
    case AT_DEVICE_PARITY_EVEN: return DRV_UART_EVEN_PARITY;
    case AT_DEVICE_PARITY_MARK: return DRV_UART_MARK_PARITY;
    case AT_DEVICE_PARITY_SPACE: return DRV_UART_SPACE_PARITY;
    // A value outside the four parities means no parity, not an error.
    default: return DRV_UART_NO_PARITY;
    }
}

// Data bits, stop bits and parity of a frame format; false for a format
// that names no frame (automatic detection or out of range).
bool mapFormat(uint8_t format, uint8_t parity, drvUartCfg_t *cfg) {
    // The locals start as 8N1, so each case names only what differs: 7N2 changes data and stop
    // bits and leaves parity off. cfg is written only after the switch, so a false return leaves
    // the caller's configuration untouched.
    drvUartDataBits_t data = DRV_UART_DATA_BITS_8;
    drvUartStopBits_t stop = DRV_UART_STOP_BITS_1;
    drvUartParity_t par = DRV_UART_NO_PARITY;
    switch (format) {
    case AT_DEVICE_FORMAT_8N2: stop = DRV_UART_STOP_BITS_2; break;
    case AT_DEVICE_FORMAT_811: par = driverParity(parity); break;
    case AT_DEVICE_FORMAT_8N1: break;
    case AT_DEVICE_FORMAT_7N2: data = DRV_UART_DATA_BITS_7; stop = DRV_UART_STOP_BITS_2; break;
    case AT_DEVICE_FORMAT_711: data = DRV_UART_DATA_BITS_7; par = driverParity(parity); break;
    case AT_DEVICE_FORMAT_7N1: data = DRV_UART_DATA_BITS_7; break;
    default: return false;
    }
    cfg->data_bits = data;
    cfg->stop_bits = stop;
    cfg->parity = par;
    return true;
}

// Meant for a port that has parity switched on, because no parity would also come out as odd.
// formatFromDriver calls it only in its parity branches.
atDeviceParity_t atParity(drvUartParity_t parity) {
    switch (parity) {
    case DRV_UART_EVEN_PARITY: return AT_DEVICE_PARITY_EVEN;
    case DRV_UART_MARK_PARITY: return AT_DEVICE_PARITY_MARK;
    case DRV_UART_SPACE_PARITY: return AT_DEVICE_PARITY_SPACE;
    default: return AT_DEVICE_PARITY_ODD;
    }
}

// The frame format a running driver configuration corresponds to.
void formatFromDriver(const drvUartCfg_t *cfg, uint8_t *format, uint8_t *parity) {
    // The format says only that there is a parity bit; which parity it is goes out separately. A
    // port running 8 data bits, even parity and 1 stop bit gives format 811 with parity EVEN.
    const bool par = cfg->parity != DRV_UART_NO_PARITY;
    *parity = AT_DEVICE_PARITY_ODD;
    if (cfg->data_bits == DRV_UART_DATA_BITS_8 && cfg->stop_bits == DRV_UART_STOP_BITS_2 && !par) {
        *format = AT_DEVICE_FORMAT_8N2;
    } else if (cfg->data_bits == DRV_UART_DATA_BITS_8 && cfg->stop_bits == DRV_UART_STOP_BITS_1 && par) {
        *format = AT_DEVICE_FORMAT_811;
        *parity = atParity(cfg->parity);
    } else if (cfg->data_bits == DRV_UART_DATA_BITS_7 && cfg->stop_bits == DRV_UART_STOP_BITS_2 && !par) {
        *format = AT_DEVICE_FORMAT_7N2;
    } else if (cfg->data_bits == DRV_UART_DATA_BITS_7 && cfg->stop_bits == DRV_UART_STOP_BITS_1 && par) {
        *format = AT_DEVICE_FORMAT_711;
        *parity = atParity(cfg->parity);
    } else {
        *format = AT_DEVICE_FORMAT_8N1;
    }
}

// Turns the driver's separate capability flags into one flag per frame format. A port with 8 data
// bits, 1 stop bit and only even parity gets 8N1 and 811, while 8N2 and the 7-bit formats stay
// false from the initial clearing.
void fillAttr(const drvUartAttr_t *hw, atDeviceAttr_t *attr) {
    *attr = atDeviceAttr_t{};
    attr->baud_min = 0;
    attr->baud_max = hw->baud_max;
    attr->parity_support[AT_DEVICE_PARITY_ODD] = hw->parity_odd_support;
    attr->parity_support[AT_DEVICE_PARITY_EVEN] = hw->parity_even_support;
    attr->parity_support[AT_DEVICE_PARITY_MARK] = hw->parity_mark_support;
    attr->parity_support[AT_DEVICE_PARITY_SPACE] = hw->parity_space_support;
    const bool anyParity =
        hw->parity_odd_support || hw->parity_even_support || hw->parity_mark_support || hw->parity_space_support;
    // A port that supports no data width or no stop-bit count cannot carry
    // any frame: that is a board configuration error.
    if (!(hw->data_bit7_support || hw->data_bit8_support) || !(hw->stop_bit1_support || hw->stop_bit2_support))
        osiPanic();
    if (hw->data_bit8_support) {
        attr->format_support[AT_DEVICE_FORMAT_8N2] = hw->stop_bit2_support;
        attr->format_support[AT_DEVICE_FORMAT_8N1] = hw->stop_bit1_support;
        attr->format_support[AT_DEVICE_FORMAT_811] = hw->stop_bit1_support && anyParity;
    }
    if (hw->data_bit7_support) {
        attr->format_support[AT_DEVICE_FORMAT_7N2] = hw->stop_bit2_support;
        attr->format_support[AT_DEVICE_FORMAT_7N1] = hw->stop_bit1_support;
        attr->format_support[AT_DEVICE_FORMAT_711] = hw->stop_bit1_support && anyParity;
    }
}

// Keeps the requested format and baud when the port can do them, otherwise
// 8N1 and the port's maximum; the caller's record learns what was chosen.
void applyFallback(const atDeviceAttr_t *attr, atDeviceUartConfig_t *cfg) {
    uint8_t format = cfg->format;
    // The range test must come first, since the format indexes format_support; the parity below is
    // checked the same way.
    bool ok = format < AT_DEVICE_FORMAT_COUNT && attr->format_support[format];
    // The format flag only says that some parity works, so the requested one is looked up as well.
    // Asking for 811 with mark parity on an even-only port ends as 8N1.
    if (ok && (format == AT_DEVICE_FORMAT_811 || format == AT_DEVICE_FORMAT_711))
        ok = cfg->parity < AT_DEVICE_PARITY_COUNT && attr->parity_support[cfg->parity];
    if (!ok)
        format = AT_DEVICE_FORMAT_8N1;
    // The lower of the two rates wins: with a maximum of 921600, a request for 2000000 becomes
    // 921600 and 115200 stays.
    const uint32_t baud = cfg->baud < attr->baud_max ? cfg->baud : attr->baud_max;
    if (format != cfg->format || baud != cfg->baud) {
        ZV_LOG("%4c baud %u format %d parity %d -> baud %u format %d", (unsigned)cfg->name, (unsigned)cfg->baud,
               cfg->format, cfg->parity, (unsigned)baud, format);
        // createUart programs the driver and fills the device record from cfg afterwards, so the
        // correction has to be stored here.
        cfg->format = format;
        cfg->baud = baud;
    }
}

void uartEventCb(void *ctx, uint32_t event) {
    auto *d = static_cast<AtDeviceUart *>(ctx);
    uint32_t cs = osiEnterCritical();
    // Bits accumulate until the work runs: events 0x1 and then 0x4 are delivered together as 0x5.
    d->pending_events = d->pending_events | event;
    osiExitCritical(cs);
    osiWorkEnqueue(d->work, osiSysWorkQueueHighPriority());
}

void uartNotifyWork(void *ctx) {
    auto *d = static_cast<AtDeviceUart *>(ctx);
    // Taken before the dispatcher check, so events that arrive without a dispatcher are discarded
    // instead of being delivered late to one attached afterwards.
    const uint32_t events = atDeviceUartTakeEvents(&d->ops);
    if (d->ops.recv == nullptr) {
        ZV_LOG("%4c callback no dispatch", (unsigned)d->name);
        return;
    }
    zorv_dispatch_route_events(d->ops.recv, events);
}

// Reprograms the port closed, as the driver requires. Returns the
// reconfiguration result; the port is reopened when `reopenAlways` or the
// reconfiguration succeeded.
bool reprogram(AtDeviceUart *d, const drvUartCfg_t *cfg, bool reopenAlways, bool *reopened) {
    // Gives bytes already queued up to 500 ms to leave at the old settings; closing first could
    // cut them off.
    drvUartWaitTxFinish(d->drv, kDrainMs);
    drvUartClose(d->drv);
    const bool ok = drvUartReconfig(d->drv, cfg);
    bool open = false;
    if (ok || reopenAlways)
        open = drvUartOpen(d->drv);
    if (reopened != nullptr)
        *reopened = open;
    return ok;
}

void uartDestroy(atDevice_t *th) {
    AtDeviceUart *d = uartOf(th);
    // The driver goes first because its event callback uses both the work item and the record,
    // which are released after it.
    drvUartDestroy(d->drv);
    osiWorkDelete(d->work);
    free(d);
}

bool uartOpen(atDevice_t *th) {
    AtDeviceUart *d = uartOf(th);
    uint32_t cs = osiEnterCritical();
    // Drops events left from an earlier session. This has to precede drvUartOpen, or events of the
    // new session could be erased too.
    d->pending_events = 0;
    osiExitCritical(cs);
    return drvUartOpen(d->drv);
}

void uartClose(atDevice_t *th) {
    AtDeviceUart *d = uartOf(th);
    drvUartWaitTxFinish(d->drv, kDrainMs);
    drvUartClose(d->drv);
}

int uartWrite(atDevice_t *th, const void *data, size_t size) {
    if (data == nullptr || size == 0)
        return 0;
    AtDeviceUart *d = uartOf(th);
    // The wait is bounded by kDrainMs. A short or failed send is logged and its result returned as
    // it is, so the caller has to compare it with size.
    int sent = drvUartSendAll(d->drv, data, size, kDrainMs);
    if (sent < 0 || static_cast<size_t>(sent) != size)
        ZV_LOG("%4c write %d of %u", (unsigned)d->name, sent, (unsigned)size);
    return sent;
}

int uartRead(atDevice_t *th, void *data, size_t size) {
    if (data == nullptr || size == 0)
        return 0;
    return drvUartReceive(uartOf(th)->drv, data, size);
}

int uartReadAvail(atDevice_t *th) { return drvUartReadAvail(uartOf(th)->drv); }
int uartWriteAvail(atDevice_t *th) { return drvUartWriteAvail(uartOf(th)->drv); }

void uartSetBaud(atDevice_t *th, uint32_t baud) {
    AtDeviceUart *d = uartOf(th);
    // A rate of 0 is never treated as unchanged, so it reprograms the port each time.
    if (baud != 0 && baud == d->baud)
        return;
    // Works on a copy: the driver's own configuration is left alone until drvUartReconfig gets the
    // new one, and all other settings are carried over.
    drvUartCfg_t cfg = *drvUartConfig(d->drv);
    cfg.baud = baud;
    bool reopened = false;
    const bool ok = reprogram(d, &cfg, false, &reopened);
    // The rate is recorded only when the port was both reconfigured and reopened, so repeating a
    // failed request tries again instead of returning early.
    if (ok && reopened)
        d->baud = baud;
    else
        ZV_LOG("%4c set baud %u failed", (unsigned)d->name, (unsigned)baud);
}

void uartSetFormat(atDevice_t *th, atDeviceFormat_t format, atDeviceParity_t parity) {
    AtDeviceUart *d = uartOf(th);
    // An unchanged request returns here, which spares the port the drain and the close.
    if (format == d->format && parity == d->parity)
        return;
    drvUartCfg_t cfg = *drvUartConfig(d->drv);
    mapFormat(format, parity, &cfg); // an unmappable format keeps the current frame
    if (reprogram(d, &cfg, true, nullptr)) {
        d->format = static_cast<uint8_t>(format);
        d->parity = static_cast<uint8_t>(parity);
    }
}

bool uartSetFlowCtrl(atDevice_t *th, atDeviceRXFC_t rxfc, atDeviceTXFC_t txfc) {
    AtDeviceUart *d = uartOf(th);
    // Only hardware flow control is told apart; any other mode counts as off in that direction.
    const bool rxHw = rxfc == AT_DEVICE_RXFC_HW, txHw = txfc == AT_DEVICE_TXFC_HW;
    if (rxHw == d->rxfc_hw && txHw == d->txfc_hw)
        return true;
    drvUartCfg_t cfg = *drvUartConfig(d->drv);
    // Receive flow control drives the RTS line and transmit flow control obeys CTS, so the two
    // directions can be set independently.
    cfg.rts_enable = rxHw;
    cfg.cts_enable = txHw;
    // The port is reopened even when the driver refuses the change; the recorded flags then keep
    // their old values.
    const bool ok = reprogram(d, &cfg, true, nullptr);
    if (ok) {
        d->rxfc_hw = rxHw;
        d->txfc_hw = txHw;
    }
    return ok;
}

void uartSetAutoSleep(atDevice_t *th, int timeout) { drvUartSetAutoSleep(uartOf(th)->drv, timeout); }

const atDeviceAttr_t *uartAttribute(atDevice_t *th) { return &uartOf(th)->attr; }

// Builds the record with its work item and slots but without a driver. The caller must set drv
// before any slot is used, and must release the work item and the record itself if it fails before
// that.
AtDeviceUart *newUartDevice(osiCallback_t work_notify) {
    auto *d = static_cast<AtDeviceUart *>(calloc(1, sizeof(AtDeviceUart)));
    if (d == nullptr)
        return nullptr;
    // The callback gets the record as its context. Because ops is the first member, a caller's own
    // work_notify can use that pointer as an atDevice_t.
    d->work = osiWorkCreate(work_notify != nullptr ? work_notify : uartNotifyWork, nullptr, d);
    if (d->work == nullptr) {
        free(d);
        return nullptr;
    }
    d->ops.destroy = uartDestroy;
    d->ops.open = uartOpen;
    d->ops.close = uartClose;
    d->ops.write = uartWrite;
    d->ops.read = uartRead;
    d->ops.read_avail = uartReadAvail;
    d->ops.write_avail = uartWriteAvail;
    d->ops.set_baud = uartSetBaud;
    d->ops.set_format = uartSetFormat;
    d->ops.set_flow_ctrl = uartSetFlowCtrl;
    d->ops.set_auto_sleep = uartSetAutoSleep;
    d->ops.get_attribute = uartAttribute;
    d->ops.isReady = true;
    return d;
}

// The order matters: the name is checked before anything is allocated, the fallback settles cfg
// before the driver is programmed from it, and the work item exists before the driver can report
// an event. The caller's cfg may be changed on return.
atDevice_t *createUart(atDeviceUartConfig_t *cfg, osiCallback_t work_notify, size_t rx, size_t tx, uint32_t mask) {
    if (cfg == nullptr)
        return nullptr;
    const drvUartAttr_t *hw = drvUartAttributeFromName(cfg->name);
    if (hw == nullptr) {
        ZV_LOG("%4c not a uart", (unsigned)cfg->name);
        return nullptr;
    }
    AtDeviceUart *d = newUartDevice(work_notify);
    if (d == nullptr)
        return nullptr;
    fillAttr(hw, &d->attr);
    applyFallback(&d->attr, cfg);

    // Zeroed, so RTS and CTS control start off, in step with the rxfc_hw and txfc_hw flags that
    // calloc left false.
    drvUartCfg_t dcfg{};
    dcfg.baud = cfg->baud;
    if (!mapFormat(cfg->format, cfg->parity, &dcfg)) {
        dcfg.data_bits = DRV_UART_DATA_BITS_8;
        dcfg.stop_bits = DRV_UART_STOP_BITS_1;
        dcfg.parity = DRV_UART_NO_PARITY;
    }
    // Flow control is applied after opening, through set_flow_ctrl.
    dcfg.rx_buf_size = rx;
    dcfg.tx_buf_size = tx;
    dcfg.event_mask = mask;
    dcfg.event_cb = uartEventCb;
    dcfg.event_cb_ctx = d;
    d->drv = drvUartCreate(cfg->name, &dcfg);
    if (d->drv == nullptr) {
        // uartDestroy cannot be used here because there is no driver to destroy; only the work
        // item and the record exist.
        osiWorkDelete(d->work);
        free(d);
        return nullptr;
    }
    d->name = cfg->name;
    d->baud = cfg->baud;
    d->format = cfg->format;
    d->parity = cfg->parity;
    return &d->ops;
}

} // namespace

extern "C" {

struct drvUart *gAtDefaultUart = nullptr;

// Reads and clears the set in one critical section, so an event arriving meanwhile lands either in
// this result or in the next one. A second call with no new event gives 0.
uint32_t atDeviceUartTakeEvents(atDevice_t *th) {
    if (th == nullptr)
        return 0;
    AtDeviceUart *d = uartOf(th);
    uint32_t cs = osiEnterCritical();
    const uint32_t events = d->pending_events;
    d->pending_events = 0;
    osiExitCritical(cs);
    return events;
}

atDevice_t *atDeviceUartCreate(atDeviceUartConfig_t *cfg) {
    return createUart(cfg, nullptr, AT_DEVICE_UART_RX_BUF_SIZE, AT_DEVICE_UART_TX_BUF_SIZE,
                      AT_DEVICE_UART_EVENT_MASK);
}

// A null work_notify selects the standard routing. A caller's own one replaces it completely and
// has to collect the events with atDeviceUartTakeEvents, or the bits stay pending.
atDevice_t *zv_device_uart_create(atDeviceUartConfig_t *cfg, osiCallback_t work_notify, size_t rx_buf_size,
                                  size_t tx_buf_size, uint32_t event_mask) {
    atDevice_t *d = createUart(cfg, work_notify, rx_buf_size, tx_buf_size, event_mask);
    // Overrides the true set by newUartDevice: devices from this function start as not ready,
    // unlike those from atDeviceUartCreate.
    if (d != nullptr)
        d->isReady = false;
    return d;
}

bool atDeviceUartRxIdle(atDevice_t *th) {
    return th != nullptr && uartOf(th)->drv != nullptr && drvIsUartTimeout(uartOf(th)->drv);
}

// Three answers: 1 when the driver's transmit status is true, 0 when it is not, and -1 when there
// is no device or driver to ask.
int atDeviceUartTxEmpty(atDevice_t *th) {
    if (th == nullptr || uartOf(th)->drv == nullptr)
        return -1;
    return zorv_uart_get_tx_status(uartOf(th)->drv) ? 1 : 0;
}

// On success the device takes over the driver, and destroying the device destroys the driver too.
// On a null return the driver has not been touched and stays with the caller.
atDevice_t *atDeviceUartCreateWithDevice(struct drvUart *drv) {
    if (drv == nullptr)
        return nullptr;
    const uint32_t name = drvUartGetName(drv);
    const drvUartAttr_t *hw = drvUartAttributeFromName(name);
    if (hw == nullptr)
        return nullptr;
    AtDeviceUart *d = newUartDevice(nullptr);
    if (d == nullptr)
        return nullptr;
    fillAttr(hw, &d->attr);
    // This points at the driver's live configuration, not a copy, which is why the callback change
    // below takes effect without a reconfiguration or a reopening.
    drvUartCfg_t *live = drvUartConfig(drv);
    d->drv = drv;
    d->name = name;
    d->baud = live->baud;
    formatFromDriver(live, &d->format, &d->parity);
    // Taken from the running port so that uartSetFlowCtrl compares a request with the real state
    // and does not skip a needed change.
    d->rxfc_hw = live->rts_enable;
    d->txfc_hw = live->cts_enable;
    // From now on the driver's events come to this device.
    uint32_t cs = osiEnterCritical();
    // Callback and context have to change together: an interrupt between the two stores would run
    // uartEventCb with the previous owner's context. The record is complete by now, since events
    // can arrive at once.
    live->event_cb = uartEventCb;
    live->event_cb_ctx = d;
    osiExitCritical(cs);
    return &d->ops;
}

} // extern "C"

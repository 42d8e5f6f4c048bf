// The AT device over a USB serial port of the serial registry. The port's
// events arrive on the USB function's work queue (never in interrupt
// context), so they are routed at once.
#include <stdlib.h>

#include "at_internal.h"
#include "drv_serial.h"

namespace {

// Wraps a port of the serial registry in an atDevice_t function table, so that a dispatch can use
// it like any other AT device. Both C create functions build the object through newUserial;
// zorv_at_userial_create goes on to make a dispatch, bind the two, open the port and enter command
// mode. An event carries only its bits to the dispatch in ops.recv, and the bytes stay in the port
// until something calls the read operation.
constexpr uint32_t kDmaSize = 2048;
/* The USB audio channel receives 20 ms of audio (8000 Hz mono 16-bit) per
 * transfer, so that the host's audio reaches the call at an even pace. */
constexpr uint32_t kUacRxDmaSize = 320;
constexpr uint32_t kEventMask = 31;
constexpr unsigned kWriteWaitMs = 50;
constexpr uint32_t kTagUac = DRV_SERIAL_NAME('Z', 'U', 'A', 'C');
constexpr uint32_t kMinBufSize = 4096;
constexpr uint32_t kDefaultRxSize = 0x6000;
constexpr uint32_t kDefaultTxSize = 0x3000;

struct AtDeviceUserial {
    atDevice_t ops; // must stay first: the device is handed around as atDevice_t
    uint32_t name;
    // Acquired in newUserial and held until userialDestroy, across any number of opens and closes.
    drvSerial_t *serial;
};

AtDeviceUserial *userialOf(atDevice_t *th) { return reinterpret_cast<AtDeviceUserial *>(th); }

void userialEventCb(uint32_t events, unsigned long param) {
    auto *d = reinterpret_cast<AtDeviceUserial *>(param);
    // The port is acquired before a dispatch is bound, so recv can still be null here; such an
    // event is dropped, and only logged for ports other than the audio one.
    if (d->ops.recv == nullptr) {
        if (d->name != kTagUac)
            ZV_LOG("%4c callback no dispatch", (unsigned)d->name);
        return;
    }
    zorv_dispatch_route_events(d->ops.recv, events);
}

void userialDestroy(atDevice_t *th) {
    AtDeviceUserial *d = userialOf(th);
    // Release comes before free because the port's configuration holds this object's address as
    // the callback parameter.
    drvSerialRelease(d->serial);
    free(d);
}

bool userialOpen(atDevice_t *th) { return drvSerialOpen(userialOf(th)->serial); }

void userialClose(atDevice_t *th) {
    AtDeviceUserial *d = userialOf(th);
    // Gives bytes still queued up to 50 ms to leave before the port closes.
    drvSerialWaitWriteFinish(d->serial, kWriteWaitMs);
    drvSerialClose(d->serial);
}

// Writes what the port takes; waits up to 50 ms for room between parts and
// gives the count written when the host stops reading.
int userialWrite(atDevice_t *th, const void *data, size_t size) {
    AtDeviceUserial *d = userialOf(th);
    if (data == nullptr || size == 0)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < size) {
        const int n = drvSerialWrite(d->serial, p + done, size - done);
        // A negative code is returned only if nothing was written: an error after 300 of 500 bytes
        // gives 300, so the caller knows where to go on.
        if (n < 0)
            return done == 0 ? n : int(done);
        done += size_t(n);
        // The 50 ms limit applies to each wait, not to the whole call, so a slow but steady reader
        // can hold the caller longer.
        if (done < size && !drvSerialWaitWriteAvail(d->serial, kWriteWaitMs)) {
            if (d->name != kTagUac)
                ZV_LOG("%4c write %u of %u", (unsigned)d->name, (unsigned)done, (unsigned)size);
            break;
        }
    }
    return int(done);
}

int userialRead(atDevice_t *th, void *data, size_t size) {
    if (data == nullptr || size == 0)
        return 0;
    return drvSerialRead(userialOf(th)->serial, data, size);
}

int userialReadAvail(atDevice_t *th) { return drvSerialReadAvail(userialOf(th)->serial); }
int userialWriteAvail(atDevice_t *th) { return drvSerialWriteAvail(userialOf(th)->serial); }

atDevice_t *newUserial(uint32_t name, drvSerialEventCB_t cb, size_t rx, size_t tx, uint32_t mask) {
    // Zeroed memory keeps recv null until a dispatch is bound, which userialEventCb relies on.
    auto *d = static_cast<AtDeviceUserial *>(calloc(1, sizeof(AtDeviceUserial)));
    if (d == nullptr)
        return nullptr;
    d->name = name;
    drvSerialCfg_t cfg{};
    cfg.tx_buf_size = uint32_t(tx);
    cfg.rx_buf_size = uint32_t(rx);
    cfg.tx_dma_size = kDmaSize;
    cfg.rx_dma_size = name == kTagUac ? kUacRxDmaSize : kDmaSize;
    cfg.event_mask = mask;
    // Hands the object to the callback as its parameter; userialEventCb casts it back.
    cfg.param = reinterpret_cast<unsigned long>(d);
    cfg.event_cb = cb;
    d->serial = drvSerialAcquire(name, &cfg);
    if (d->serial == nullptr) {
        free(d);
        return nullptr;
    }
    d->ops.destroy = userialDestroy;
    d->ops.open = userialOpen;
    d->ops.close = userialClose;
    d->ops.write = userialWrite;
    d->ops.read = userialRead;
    d->ops.read_avail = userialReadAvail;
    d->ops.write_avail = userialWriteAvail;
    d->ops.isReady = true;
    return &d->ops;
}

} // namespace

extern "C" {

atDevice_t *atDeviceUserialCreate(uint32_t name, size_t rx_size, size_t tx_size) {
    return newUserial(name, userialEventCb, rx_size, tx_size, kEventMask);
}

atDevice_t *zv_device_userial_create(uint32_t name, drvSerialEventCB_t notify_cb, size_t rx_fifo_size,
                                     size_t tx_fifo_size, uint32_t event_mask) {
    // Here the caller's own callback gets the events, with the new device's address as its
    // parameter, and the device starts as not ready.
    atDevice_t *d = newUserial(name, notify_cb, rx_fifo_size, tx_fifo_size, event_mask);
    if (d != nullptr)
        d->isReady = false;
    return d;
}

bool zorv_at_userial_create(uint32_t name, uint32_t rx_size, uint32_t tx_size) {
    const int index = zorv_get_dev_by_drv_name(name);
    if (!zorv_uart_is_allow_create(name)) {
        ZV_LOG("%4c is not allow to open", (unsigned)name);
        return false;
    }
    // Sizes below 4096 are replaced, not rounded up: 2048 becomes 24576 for receive and 12288 for
    // transmit, while 4096 is kept.
    if (rx_size < kMinBufSize)
        rx_size = kDefaultRxSize;
    if (tx_size < kMinBufSize)
        tx_size = kDefaultTxSize;
    atDevice_t *device = atDeviceUserialCreate(name, rx_size, tx_size);
    if (device == nullptr)
        return false;
    zv_dispatch *dispatch = zorv_dispatch_create(device, name, nullptr, 0);
    if (dispatch == nullptr) {
        atDeviceDelete(device);
        return false;
    }
    zorv_at_device_create_success(name, device, dispatch);
    // Binding precedes the open so that events of the opened port find their dispatch.
    zorv_dispatch_set_device(device, dispatch);
    if (!atDeviceOpen(device)) {
        ZV_LOG("%4c open failed", (unsigned)name);
        // The dispatch goes before the device because it holds a pointer to it.
        zorv_at_port_release(index);
        zorv_dispatch_delete(dispatch);
        atDeviceDelete(device);
        return false;
    }
    // Until this line the dispatch is in ZV_DATA_MODE_OPEN, where routed receive events are logged
    // and their bytes left in the device.
    zorv_dispatch_set_mode(dispatch, ZV_ATC_MODE);
    OSI_LOGI("AT port %s ready", zv_dev_name[index].port_name);
    return true;
}

} // extern "C"

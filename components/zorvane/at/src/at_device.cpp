// Forwarding functions of the AT device operation table: an empty slot gives
// the neutral answer of its kind instead of a call through NULL.
#include "at_internal.h"

extern "C" {

// Calls an AT device through its operation table, checking both the device and the slot first, so
// callers need no checks of their own. A device may therefore leave out what its transport lacks:
// the diag device sets no baud, format or flow control slot, and those calls simply do nothing or
// report false.
void atDeviceDelete(atDevice_t *th) {
    if (th != nullptr && th->destroy != nullptr)
        th->destroy(th);
}

bool atDeviceOpen(atDevice_t *th) { return th != nullptr && th->open != nullptr && th->open(th); }

void atDeviceClose(atDevice_t *th) {
    if (th != nullptr && th->close != nullptr)
        th->close(th);
}

int atDeviceWrite(atDevice_t *th, const void *data, size_t length) {
    // Only a missing device or slot gives 0 here; the slot's own result, negative values included,
    // passes through unchanged.
    return (th != nullptr && th->write != nullptr) ? th->write(th, data, length) : 0;
}

int atDeviceRead(atDevice_t *th, void *data, size_t size) {
    return (th != nullptr && th->read != nullptr) ? th->read(th, data, size) : 0;
}

int atDeviceReadAvail(atDevice_t *th) { return (th != nullptr && th->read_avail != nullptr) ? th->read_avail(th) : 0; }

int atDeviceWriteAvail(atDevice_t *th) {
    return (th != nullptr && th->write_avail != nullptr) ? th->write_avail(th) : 0;
}

void atDeviceSetBaudrate(atDevice_t *th, uint32_t baud) {
    if (th != nullptr && th->set_baud != nullptr)
        th->set_baud(th, baud);
}

void atDeviceSetFormat(atDevice_t *th, atDeviceFormat_t format, atDeviceParity_t parity) {
    if (th != nullptr && th->set_format != nullptr)
        th->set_format(th, format, parity);
}

bool atDeviceSetFlowCtrl(atDevice_t *th, atDeviceRXFC_t rxfc, atDeviceTXFC_t txfc) {
    // False also covers a device without flow control, so the caller cannot tell that from a
    // refused setting.
    return th != nullptr && th->set_flow_ctrl != nullptr && th->set_flow_ctrl(th, rxfc, txfc);
}

void atDeviceSetAutoSleep(atDevice_t *th, int timeout) {
    if (th != nullptr && th->set_auto_sleep != nullptr)
        th->set_auto_sleep(th, timeout);
}

const atDeviceAttr_t *atDeviceAttribute(atDevice_t *th) {
    return (th != nullptr && th->get_attribute != nullptr) ? th->get_attribute(th) : nullptr;
}

} // extern "C"

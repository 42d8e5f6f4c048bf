// The AT device over the diag channel's AT pipe: the PC tool's AT lines
// arrive as diag packets on the diag work queue, and the answers leave as
// diag packets. Only command mode takes the bytes; the pipe has no serial
// settings, flow control or sleep.
#include <stdlib.h>

#include "at_internal.h"
#include "diag.h"

namespace {

constexpr uint32_t kRxFifoSize = 5120;

struct AtDeviceDiag {
    atDevice_t ops; // must stay first: the device is handed around as atDevice_t
    diagAt_t *pipe;
};

AtDeviceDiag *diagOf(atDevice_t *th) { return reinterpret_cast<AtDeviceDiag *>(th); }

void diagNotify(void *ctx) {
    auto *d = static_cast<AtDeviceDiag *>(ctx);
    if (d->ops.recv != nullptr && zorv_dispatch_get_mode(d->ops.recv) == ZV_ATC_MODE)
        zorv_at_data_arrive(d->ops.recv);
}

void diagDestroy(atDevice_t *th) {
    AtDeviceDiag *d = diagOf(th);
    diagAtDestroy(d->pipe);
    free(d);
}

bool diagOpen(atDevice_t *th) { return diagAtOpen(diagOf(th)->pipe); }
void diagClose(atDevice_t *th) { diagAtClose(diagOf(th)->pipe); }

int diagWrite(atDevice_t *th, const void *data, size_t size) {
    if (size == 0)
        return 0;
    if (data == nullptr)
        return -1;
    return diagAtWrite(diagOf(th)->pipe, data, unsigned(size));
}

int diagRead(atDevice_t *th, void *data, size_t size) {
    if (size == 0)
        return 0;
    if (data == nullptr)
        return -1;
    return diagAtRead(diagOf(th)->pipe, data, unsigned(size));
}

int diagReadAvail(atDevice_t *th) { return diagAtReadAvail(diagOf(th)->pipe); }

} // namespace

extern "C" atDevice_t *atDeviceDiagCreate(void) {
    auto *d = static_cast<AtDeviceDiag *>(calloc(1, sizeof(AtDeviceDiag)));
    if (d == nullptr)
        return nullptr;
    const diagAtCfg_t cfg = {kRxFifoSize, diagNotify, d};
    d->pipe = diagAtCreate(&cfg);
    if (d->pipe == nullptr) {
        free(d);
        return nullptr;
    }
    d->ops.destroy = diagDestroy;
    d->ops.open = diagOpen;
    d->ops.close = diagClose;
    d->ops.write = diagWrite;
    d->ops.read = diagRead;
    d->ops.read_avail = diagReadAvail;
    d->ops.isReady = true;
    return &d->ops;
}

// The virtual AT ports: per port a record with two pipes, the application's
// callback and the port's virtual channel in the AT engine. Records are made
// at a port's first open and kept for the whole run, so the channel and its
// SIM binding survive a close and a reopen.
#include "zv_virt_at.h"

#include <stdlib.h>

#include "osi_api.h"
#include "osi_irq.h"
#include "osi_pipe.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_open_internal.h"

namespace {

// Carries bytes between an application and the AT engine over two pipes per port. Application text
// goes into the receive pipe, whose callback tells the engine's channel that data arrived; engine
// output goes into the transmit pipe, whose callback reports the waiting byte count to the
// application. Both directions pass through zorv_virat_operate_pipe. The first valid open creates
// the one lock shared by all ports, so the other calls are refused until then. Closing a port
// clears a flag and its callback, while the record itself stays.
constexpr uint32_t kLockTimeoutMs = 5000;

// After creation the pipes, port number and dispatch stay fixed; open and close change virt_at_cb
// and init_done, and zv_virt_at_set_simid changes sim_id. calloc makes SIM 0 the starting value.
struct VirtAtInfo {
    osiPipe_t *virt_at_rx_pipe; // application -> AT engine
    osiPipe_t *virt_at_tx_pipe; // AT engine -> application
    zv_virt_at_callback virt_at_cb;
    uint8_t port;
    zv_dispatch *dispatch;
    uint8_t sim_id;
    bool init_done;
};

// An entry goes from null to a record once and is not cleared again, which is why a pipe pointer
// taken under the lock can be used after unlocking.
VirtAtInfo *gVirtualAtMgn[ZV_VIRT_AT_PORT_MAX] = {};
osiMutex_t *gVirtLock = nullptr;

bool createLockOnce() {
    if (gVirtLock != nullptr)
        return true;
    osiMutex_t *lock = osiMutexCreate();
    if (lock == nullptr)
        return false;
    // Two first opens may race: the first lock stored wins.
    const uint32_t critical = osiEnterCritical();
    // The test and the store must share one critical section, or two callers could each install a
    // mutex and then hold different ones. The mutex is created before entering, and the loser
    // deletes its own.
    const bool stored = gVirtLock == nullptr;
    if (stored)
        gVirtLock = lock;
    osiExitCritical(critical);
    if (!stored)
        osiMutexDelete(lock);
    return true;
}

// False covers both a lock that does not exist yet and a wait of more than 5 seconds. Call unlock
// only after true.
bool lock() {
    if (gVirtLock == nullptr || !osiMutexTryLock(gVirtLock, kLockTimeoutMs)) {
        ZV_LOG("lock mutex failed");
        return false;
    }
    return true;
}

void unlock() { osiMutexUnlock(gVirtLock); }

// The record of an open port, or null (with the reason logged).
VirtAtInfo *openRecord(unsigned port) {
    if (port >= ZV_VIRT_AT_PORT_MAX || gVirtualAtMgn[port] == nullptr) {
        ZV_LOG("virt at port error");
        return nullptr;
    }
    VirtAtInfo *info = gVirtualAtMgn[port];
    if (!info->init_done) {
        ZV_LOG("virt at not init done");
        return nullptr;
    }
    return info;
}

// Command text arrived for the engine: the engine reads it through the
// port's channel.
void rxPipeCallback(void *ctx, unsigned event) {
    auto *info = static_cast<VirtAtInfo *>(ctx);
    if (info == nullptr) {
        ZV_LOG("virt at not init");
        return;
    }
    if (!info->init_done) {
        ZV_LOG("virt at not init done");
        return;
    }
    if (event & OSI_PIPE_EVENT_RX_ARRIVED)
        zorv_at_data_arrive(info->dispatch);
}

// The engine's output arrived for the application.
void txPipeCallback(void *ctx, unsigned event) {
    auto *info = static_cast<VirtAtInfo *>(ctx);
    if (info == nullptr) {
        ZV_LOG("virt at not init");
        return;
    }
    if (!lock())
        return;
    // State is copied under the lock and the callback is called after unlock, so the application
    // can call zv_virt_at_read or zv_virt_at_close from inside it without meeting a lock held
    // here.
    const bool open = info->init_done;
    const zv_virt_at_callback cb = info->virt_at_cb;
    const int waiting = osiPipeReadAvail(info->virt_at_tx_pipe);
    ZV_LOG("virt %d event %d get %d", info->port, (int)event, waiting);
    unlock();
    if (!open) {
        ZV_LOG("virt at not init done");
        return;
    }
    // The length is everything unread, not just the newest bytes: 10 left over plus 5 new reports
    // 15. Zero is possible when a reader emptied the pipe first, and then no call is made.
    if ((event & OSI_PIPE_EVENT_RX_ARRIVED) && cb != nullptr && waiting > 0)
        cb(ZV_VIRT_AT_EVENT_DATA_TO_READ, static_cast<uint32_t>(waiting));
}

// Runs with the lock held by zv_virt_at_open. The channel is created after the pipes, so its
// failure has only the pipes and the record to undo.
int createRecord(uint8_t port, zv_virt_at_callback cb) {
    auto *info = static_cast<VirtAtInfo *>(calloc(1, sizeof(VirtAtInfo)));
    if (info == nullptr)
        return ZV_VIRT_AT_EXECUTE_ERR;
    info->virt_at_rx_pipe = osiPipeCreate(ZV_VIRT_AT_PIPE_SIZE);
    info->virt_at_tx_pipe = osiPipeCreate(ZV_VIRT_AT_PIPE_SIZE);
    if (info->virt_at_rx_pipe == nullptr || info->virt_at_tx_pipe == nullptr) {
        ZV_LOG("virt at create pipe error");
        osiPipeDelete(info->virt_at_rx_pipe);
        osiPipeDelete(info->virt_at_tx_pipe);
        free(info);
        return ZV_VIRT_AT_CREATE_PIPE_ERR;
    }
    info->dispatch = zorv_dispatch_create_vir_port(port);
    if (info->dispatch == nullptr) {
        osiPipeDelete(info->virt_at_rx_pipe);
        osiPipeDelete(info->virt_at_tx_pipe);
        free(info);
        return ZV_VIRT_AT_CREATE_DISPATCH_ERR;
    }
    info->virt_at_cb = cb;
    info->port = port;
    // Set before the pipe callbacks are registered, because both of them drop events while it is
    // false.
    info->init_done = true;
    osiPipeSetReaderCallback(info->virt_at_rx_pipe, OSI_PIPE_EVENT_RX_ARRIVED, rxPipeCallback, info);
    osiPipeSetReaderCallback(info->virt_at_tx_pipe, OSI_PIPE_EVENT_RX_ARRIVED, txPipeCallback, info);
    // Publishing comes last: a failed creation leaves the entry null, and the next open tries
    // again from the start.
    gVirtualAtMgn[port] = info;
    return ZV_VIRT_AT_SUCCESS;
}

} // namespace

extern "C" {

int zv_virt_at_open(zv_virt_at_port_number_e port, zv_virt_at_callback virt_at_cb) {
    // The unsigned cast also turns a negative port into a large number, so it is refused before it
    // can index the table.
    if (static_cast<unsigned>(port) >= ZV_VIRT_AT_PORT_MAX || virt_at_cb == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    if (!createLockOnce())
        return ZV_VIRT_AT_CREATE_MUTEX_ERR;
    if (!lock())
        return ZV_VIRT_AT_MUTEX_TIMEOUT_ERR;
    int result = ZV_VIRT_AT_SUCCESS;
    VirtAtInfo *info = gVirtualAtMgn[port];
    if (info == nullptr) {
        result = createRecord(static_cast<uint8_t>(port), virt_at_cb);
    } else if (info->init_done) {
        result = ZV_VIRT_AT_OPEN_REPEAT_ERR;
    } else {
        info->virt_at_cb = virt_at_cb;
        info->init_done = true;
    }
    unlock();
    return result;
}

// Unread bytes stay in both pipes and can be read after a reopen. Closing a port that is already
// closed gives ZV_VIRT_AT_INVALID_PARAM_ERR.
int zv_virt_at_close(zv_virt_at_port_number_e port) {
    if (gVirtLock == nullptr || openRecord(port) == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    if (!lock())
        return ZV_VIRT_AT_MUTEX_TIMEOUT_ERR;
    VirtAtInfo *info = gVirtualAtMgn[port];
    info->virt_at_cb = nullptr;
    info->init_done = false;
    unlock();
    ZV_LOG("virt at %d close success", (int)port);
    return ZV_VIRT_AT_SUCCESS;
}

int zorv_virat_operate_pipe(uint8_t port, bool is_rx_pipe, bool is_read, uint8_t *data, uint32_t len) {
    if (gVirtLock == nullptr || openRecord(port) == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    if (data == nullptr || len == 0) {
        ZV_LOG("param error");
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    }
    if (!lock())
        return ZV_VIRT_AT_MUTEX_TIMEOUT_ERR;
    // The lock covers the choice of pipe, not the transfer, so a transfer does not hold up calls
    // on other ports.
    VirtAtInfo *info = gVirtualAtMgn[port];
    osiPipe_t *pipe = is_rx_pipe ? info->virt_at_rx_pipe : info->virt_at_tx_pipe;
    unlock();
    ZV_LOG("virt %d len %d", port, (int)len);
    if (is_read)
        return osiPipeRead(pipe, data, len);
    // A write goes in whole or not at all: a command or an answer cut in two
    // would be taken for two.
    if (osiPipeWriteAvail(pipe) < static_cast<int>(len)) {
        ZV_LOG("virt %d fifo full", port);
        return ZV_VIRT_AT_TX_OVERFOLW;
    }
    return osiPipeWrite(pipe, data, len);
}

int zv_virt_at_write(zv_virt_at_port_number_e port, uint8_t *data, uint32_t data_len) {
    return zorv_virat_operate_pipe(static_cast<uint8_t>(port), true, false, data, data_len);
}

int zv_virt_at_read(zv_virt_at_port_number_e port, uint8_t *data, uint32_t data_len) {
    return zorv_virat_operate_pipe(static_cast<uint8_t>(port), false, true, data, data_len);
}

// Counts room in the receive pipe: with 24 unread bytes in an otherwise empty pipe of 1024, the
// answer is 1000.
int zv_virt_at_write_aviable(uint8_t port) {
    if (gVirtLock == nullptr || openRecord(port) == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    return osiPipeWriteAvail(gVirtualAtMgn[port]->virt_at_rx_pipe);
}

// Needs a record but not an open port, so a closed port still gives its channel. Null means a bad
// port, one never opened, or a lock time-out.
zv_dispatch *zv_virt_get_dispatch(uint8_t port) {
    if (port >= ZV_VIRT_AT_PORT_MAX || gVirtLock == nullptr || !lock())
        return nullptr;
    zv_dispatch *d = gVirtualAtMgn[port] != nullptr ? gVirtualAtMgn[port]->dispatch : nullptr;
    unlock();
    return d;
}

int zv_virt_at_set_simid(uint8_t port, uint8_t sim_id) {
    if (gVirtLock == nullptr || openRecord(port) == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    if (!lock())
        return ZV_VIRT_AT_MUTEX_TIMEOUT_ERR;
    gVirtualAtMgn[port]->sim_id = sim_id;
    unlock();
    return ZV_VIRT_AT_SUCCESS;
}

int zv_virt_at_get_simid(uint8_t port) {
    if (gVirtLock == nullptr || openRecord(port) == nullptr)
        return ZV_VIRT_AT_INVALID_PARAM_ERR;
    if (!lock())
        return ZV_VIRT_AT_MUTEX_TIMEOUT_ERR;
    // A SIM id lies in 0..255, while the error codes have the top bit set and are negative as int,
    // so one return value can carry both.
    const int sim = gVirtualAtMgn[port]->sim_id;
    unlock();
    return sim;
}

} // extern "C"

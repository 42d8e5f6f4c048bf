/* The Bluetooth controller's link: shared-memory rings in the controller's
 * memory and the byte-stream "UART" over channel 1. */
#include <stdlib.h>
#include <string.h>

#include "drv_wcn.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_wcn.h"
#include "osi_api.h"
#include "osi_irq.h"

// Carries bytes between this processor and the Bluetooth controller over shared-memory rings, and
// gives channel 1 a UART-like interface. drvWcnIpcInit comes first: it lays out both control
// blocks and installs ipcIsr. drvWcnIpcUartOpen then registers the one link in gWcnIpc.uart and
// unmasks the doorbells. A write copies into the send ring and signals WCN_IT_DATA_SENT; a data-in
// cause makes ipcIsr move the receive ring into the link's FIFO, which drvWcnIpcUartRead empties,
// and a data-out cause wakes a writer that waits for space.
struct drvWcnIpcUart {
    drvIpcFifoMasterCtrl_t *pctrl;
    drvUartEventCB_t cb;
    void *cb_ctx;
    uint32_t event_mask;
    // Its storage follows the struct in the same allocation, so one free() releases both.
    osiFifo_t rx_fifo;
    // A release may be left over from an earlier write, so a wake-up is only a hint to try the
    // ring again.
    osiSemaphore_t *tx_done_sema;
};

namespace {

constexpr uint32_t gbtfw_base = CONFIG_BTFW_RAM_ADDRESS;
constexpr uint32_t gbtfw_ramsize = CONFIG_BTFW_RAM_SIZE;
constexpr uint32_t kMaxAdvNumOffset = 0x4F0;
constexpr uint32_t kPowerRollbackOffset = 0x4F4;
constexpr uint32_t kCtrl0Offset = 0x500;
constexpr uint32_t kCtrl1Offset = 0x540;
// 0x600 + 512 = 0x800: the receive ring starts right where the send ring ends, so a larger
// kCh0RingSize needs new offsets.
constexpr uint32_t kCh0SendOffset = 0x600;
constexpr uint32_t kCh0RecvOffset = 0x800;
constexpr uint32_t kCh0RingSize = 512;
// The two channel 1 rings are 0x800 = 2048 bytes apart, exactly kCh1RingSize.
constexpr uint32_t kCh1SendOffset = gbtfw_ramsize - 0x4000;
constexpr uint32_t kCh1RecvOffset = gbtfw_ramsize - 0x3800;
constexpr uint32_t kCh1RingSize = 2048;
constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr uint32_t kDoorbellCauses = WCN_CAUSE_DATA_IN | WCN_CAUSE_DATA_OUT;

struct drvWcnIpc_t {
    drvIpcFifoMasterCtrl_t *pctrl[2];
    drvWcnIpcUart *uart;
};
drvWcnIpc_t gWcnIpc;

// The setters change only these two variables; the controller's memory gets them when
// drvWcnIpcInit runs.
uint32_t g_powerrollback = 0;
uint32_t g_MaxAdvNum = 0;

uint8_t *at(uint32_t address) { return reinterpret_cast<uint8_t *>(uintptr_t(address)); }

// Only the peer's half is dropped from the cache: invalidating this side's half as well could
// discard counters not yet written back.
void invalidatePeer(drvIpcFifoMasterCtrl_t *p) { osiDCacheInvalidate(&p->peer, sizeof(p->peer)); }
void cleanThis(drvIpcFifoMasterCtrl_t *p) { osiDCacheClean(&p->th, sizeof(p->th)); }

/* One write into channel 1 in a critical section, so that interrupt and
 * thread writers do not interleave. */
int uartWrite(drvWcnIpcUart *u, const uint8_t *data, uint32_t size)
{
    uint32_t critical = osiEnterCritical();
    int n = drvIpcFifoMasterWrite(u->pctrl, data, size);
    // The write has already cleaned the data and the counter out of the cache, so the controller
    // finds both when the doorbell reaches it. A full ring gives 0 and no doorbell.
    if (n > 0)
        hal::wcnComm().itreg_set = WCN_IT_DATA_SENT;
    osiExitCritical(critical);
    return n;
}

void ipcIsr(void *)
{
    hal::WcnComm &comm = hal::wcnComm();
    uint32_t cause = comm.cause.read();
    comm.itreg_clr = cause;
    comm.itreg_clr = cause;
    OSI_LOGD("wcn ipc cause 0x%x", unsigned(cause));
    drvWcnIpcUart *u = gWcnIpc.uart;
    // Without a link the cause is still acknowledged, but the bytes stay in the ring and recv_rd
    // does not move.
    if (u == nullptr)
        return;
    if (cause & WCN_CAUSE_DATA_IN) {
        int moved = drvIpcFifoMasterReadToFifo(u->pctrl, &u->rx_fifo);
        // When the FIFO was too small the ring is not empty yet; drvWcnIpcUartRead then gives this
        // signal once it has drained the rest.
        if (drvIpcFifoMasterAvail(u->pctrl) == 0)
            comm.itreg_set = WCN_IT_RX_EMPTY;
        if (moved > 0 && u->cb != nullptr && (u->event_mask & DRV_UART_EVENT_RX_ARRIVED))
            u->cb(u->cb_ctx, DRV_UART_EVENT_RX_ARRIVED);
    }
    if (cause & WCN_CAUSE_DATA_OUT) {
        if (u->cb != nullptr && (u->event_mask & DRV_UART_EVENT_TX_COMPLETE))
            u->cb(u->cb_ctx, DRV_UART_EVENT_TX_COMPLETE);
        // Released whatever event_mask says, because drvWcnIpcUartWriteAll waits on it even for
        // links without a callback.
        osiSemaphoreRelease(u->tx_done_sema);
    }
}

// Copies n bytes starting at ring position pos, in two parts when they run past the end. With size
// 2048, pos 2040 and n 64, 8 bytes come from the end and 56 from the base. Needs pos < size and n
// <= size.
void copyOut(uint8_t *dst, uint32_t base, uint32_t size, uint32_t pos, uint32_t n)
{
    uint32_t first = size - pos < n ? size - pos : n;
    osiDCacheInvalidate(at(base + pos), first);
    memcpy(dst, at(base + pos), first);
    if (n > first) {
        osiDCacheInvalidate(at(base), n - first);
        memcpy(dst + first, at(base), n - first);
    }
}

} // namespace

extern "C" {

void drvIpcFifoMasterInit(drvIpcFifoMasterCtrl_t *p, uint32_t send_base, uint32_t send_size, uint32_t recv_base,
                          uint32_t recv_size)
{
    p->th = {1, send_base, recv_base, send_size, recv_size, 0, 0, 0};
    p->peer = {0, send_base, recv_base, send_size, recv_size, 0, 0, 0};
    osiDCacheClean(p, sizeof(*p));
}

uint32_t drvIpcFifoMasterAvail(drvIpcFifoMasterCtrl_t *p)
{
    invalidatePeer(p);
    // Unsigned subtraction stays right when the counters wrap: recv_wr 0x10 and recv_rd 0xFFFFFFF0
    // give 0x20. The result is not limited to the ring size here; drvIpcFifoMasterReadToFifo does
    // that.
    return p->peer.recv_wr - p->th.recv_rd;
}

int drvIpcFifoMasterReadToFifo(drvIpcFifoMasterCtrl_t *p, osiFifo_t *fifo)
{
    if (fifo == nullptr)
        return -1;
    // Both ipcIsr and a reading thread come here; without the critical section they could take the
    // same bytes twice.
    uint32_t critical = osiEnterCritical();
    // Free room in the FIFO, from counters that run on: rd 100, size 1024 and wr 1100 leave 24.
    uint32_t space = fifo->rd + fifo->size - fifo->wr;
    uint32_t avail = space != 0 ? drvIpcFifoMasterAvail(p) : 0;
    /* A controller that claims more than its ring holds is not believed
     * beyond the ring. */
    if (avail > p->th.recv_size)
        avail = p->th.recv_size;
    uint32_t n = space < avail ? space : avail;
    uint32_t done = 0;
    uint8_t chunk[64];
    while (done < n) {
        uint32_t step = n - done < sizeof(chunk) ? n - done : uint32_t(sizeof(chunk));
        copyOut(chunk, p->th.recv_base, p->th.recv_size, (p->th.recv_rd + done) % p->th.recv_size, step);
        osiFifoPut(fifo, chunk, step);
        done += step;
    }
    // Moved only after the copy, since the controller may overwrite the bytes once it sees the new
    // count.
    p->th.recv_rd += n;
    cleanThis(p);
    osiExitCritical(critical);
    return int(n);
}

int drvIpcFifoMasterWrite(drvIpcFifoMasterCtrl_t *p, const void *data, uint32_t size)
{
    if (size == 0)
        return 0;
    if (data == nullptr)
        return -1;
    invalidatePeer(p);
    uint32_t space = p->peer.send_rd + p->th.send_size - p->th.send_wr;
    // More space than the ring has means the controller claims bytes that were never sent: send_wr
    // 100 with send_rd 101 gives 513 for a 512-byte ring. Nothing is written then.
    if (space == 0 || space > p->th.send_size)
        return 0;
    uint32_t n = size < space ? size : space;
    // The position stays continuous when the counter wraps only because the ring sizes, 512 and
    // 2048, divide 2^32.
    uint32_t pos = p->th.send_wr % p->th.send_size;
    uint32_t first = p->th.send_size - pos < n ? p->th.send_size - pos : n;
    const auto *src = static_cast<const uint8_t *>(data);
    memcpy(at(p->th.send_base + pos), src, first);
    // The data leaves the cache before the counter does, so the controller never sees a count that
    // covers stale bytes.
    osiDCacheClean(at(p->th.send_base + pos), first);
    if (n > first) {
        memcpy(at(p->th.send_base), src + first, n - first);
        osiDCacheClean(at(p->th.send_base), n - first);
    }
    p->th.send_wr += n;
    cleanThis(p);
    return int(n);
}

void drvWcnSetBtPowerRollback(uint32_t v)
{
    if (v > 1) {
        OSI_LOGW("drvWcnSetBtPowerRollback : if_power_rollback != 0,1");
        return;
    }
    g_powerrollback = v;
}

void drvWcnSetBtMaxAdvNum(uint32_t n)
{
    g_MaxAdvNum = n < WCN_BT_MAX_ADV_NUM ? n : WCN_BT_MAX_ADV_NUM;
    OSI_LOGI("max_adv_num =%d ", int(g_MaxAdvNum));
}

uint32_t drvWcnGetBtPowerRollback(void) { return g_powerrollback; }
uint32_t drvWcnGetBtMaxAdvNum(void) { return g_MaxAdvNum; }

void drvWcnIpcInit(void)
{
    // Forgets an open link without freeing it, so close the link before initialising again.
    gWcnIpc = {};
    *reinterpret_cast<volatile uint32_t *>(at(gbtfw_base + kPowerRollbackOffset)) = g_powerrollback;
    *reinterpret_cast<volatile uint32_t *>(at(gbtfw_base + kMaxAdvNumOffset)) = g_MaxAdvNum;
    // Eight bytes cover both parameters, at 0x4F0 and 0x4F4.
    osiDCacheClean(at(gbtfw_base + kMaxAdvNumOffset), 8);
    gWcnIpc.pctrl[0] = reinterpret_cast<drvIpcFifoMasterCtrl_t *>(at(gbtfw_base + kCtrl0Offset));
    gWcnIpc.pctrl[1] = reinterpret_cast<drvIpcFifoMasterCtrl_t *>(at(gbtfw_base + kCtrl1Offset));
    drvIpcFifoMasterInit(gWcnIpc.pctrl[0], gbtfw_base + kCh0SendOffset, kCh0RingSize, gbtfw_base + kCh0RecvOffset,
                         kCh0RingSize);
    drvIpcFifoMasterInit(gWcnIpc.pctrl[1], gbtfw_base + kCh1SendOffset, kCh1RingSize, gbtfw_base + kCh1RecvOffset,
                         kCh1RingSize);
    osiIrqSetHandler(HAL_SYSIRQ_WCN_IPC, ipcIsr, nullptr);
    osiIrqSetPriority(HAL_SYSIRQ_WCN_IPC, kIrqPriority);
    osiIrqEnable(HAL_SYSIRQ_WCN_IPC);
}

drvWcnIpcUart_t *drvWcnIpcUartOpen(uint32_t rx_size, drvUartEventCB_t cb, void *cb_ctx, uint32_t event_mask)
{
    // A null pctrl[1] means that drvWcnIpcInit has not run yet.
    if (gWcnIpc.uart != nullptr || gWcnIpc.pctrl[1] == nullptr || rx_size == 0)
        return nullptr;
    auto *u = static_cast<drvWcnIpcUart *>(calloc(1, sizeof(drvWcnIpcUart) + rx_size));
    if (u == nullptr)
        return nullptr;
    u->tx_done_sema = osiSemaphoreCreate(1, 0);
    if (u->tx_done_sema == nullptr) {
        free(u);
        return nullptr;
    }
    u->pctrl = gWcnIpc.pctrl[1];
    u->cb = cb;
    u->cb_ctx = cb_ctx;
    u->event_mask = event_mask;
    osiFifoInit(&u->rx_fifo, u + 1, rx_size);
    // The first check ran without protection, so another thread may have registered its link
    // during the allocation; the loser gives back its own.
    uint32_t critical = osiEnterCritical();
    if (gWcnIpc.uart != nullptr) {
        osiExitCritical(critical);
        osiSemaphoreDelete(u->tx_done_sema);
        free(u);
        return nullptr;
    }
    gWcnIpc.uart = u;
    osiExitCritical(critical);
    // Unmasked only after the link is registered, so the first doorbell already finds it.
    hal::wcnComm().mask_set = kDoorbellCauses;
    return u;
}

void drvWcnIpcUartClose(drvWcnIpcUart_t *u)
{
    if (u == nullptr)
        return;
    // The order matters: doorbells masked, link unregistered, then memory freed, so ipcIsr cannot
    // pick up a freed link. No thread may still be reading or writing through u.
    hal::wcnComm().mask_clr = kDoorbellCauses;
    uint32_t critical = osiEnterCritical();
    if (gWcnIpc.uart == u)
        gWcnIpc.uart = nullptr;
    osiExitCritical(critical);
    osiSemaphoreDelete(u->tx_done_sema);
    free(u);
}

int drvWcnIpcUartRead(drvWcnIpcUart_t *u, void *data, uint32_t size)
{
    if (size == 0)
        return 0;
    if (u == nullptr || data == nullptr)
        return -1;
    auto *bytes = static_cast<uint8_t *>(data);
    uint32_t n = osiFifoGet(&u->rx_fifo, bytes, size);
    /* Bytes the interrupt left in the ring for want of FIFO space come in
     * now that there is room: the controller raises no second interrupt for
     * data it already wrote. */
    uint32_t critical = osiEnterCritical();
    int moved = 0;
    if (n != 0 && drvIpcFifoMasterAvail(u->pctrl) != 0) {
        moved = drvIpcFifoMasterReadToFifo(u->pctrl, &u->rx_fifo);
        if (drvIpcFifoMasterAvail(u->pctrl) == 0)
            hal::wcnComm().itreg_set = WCN_IT_RX_EMPTY;
    }
    osiExitCritical(critical);
    /* No event announces what came in that way (the interrupt that follows
     * finds the ring empty), so it goes out with this read: a read shorter
     * than asked leaves nothing waiting, which is what readers that stop at
     * a short read rely on. */
    if (moved > 0 && n < size)
        n += osiFifoGet(&u->rx_fifo, bytes + n, size - n);
    return int(n);
}

int drvWcnIpcUartWriteAll(drvWcnIpcUart_t *u, const void *data, uint32_t size, uint32_t timeout)
{
    if (size == 0)
        return 0;
    if (u == nullptr || data == nullptr)
        return -1;
    const auto *bytes = static_cast<const uint8_t *>(data);
    osiElapsedTimer_t timer;
    osiElapsedTimerStart(&timer);
    uint32_t done = 0;
    for (;;) {
        int n = uartWrite(u, bytes + done, size - done);
        if (n < 0)
            return -1;
        done += uint32_t(n);
        if (done >= size)
            break;
        if (timeout == kWaitForever) {
            osiSemaphoreAcquire(u->tx_done_sema);
            continue;
        }
        // Measured from the start of the call, so repeated wake-ups do not stretch the time-out.
        // With timeout 0 there is one attempt, and what fitted is returned.
        uint32_t elapsed = osiElapsedTime(&timer);
        if (elapsed >= timeout)
            break;
        osiSemaphoreTryAcquire(u->tx_done_sema, timeout - elapsed);
    }
    return int(done);
}

} // extern "C"

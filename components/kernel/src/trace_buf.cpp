/* Trace buffers: the chain of filled buffers and queued packets that the
 * trace port drains.
 *
 * Eight internal buffers of 8 KiB hold records; eight slots hold packets by
 * reference. Everything here runs inside critical sections, so records may be
 * appended from any thread or interrupt handler and the port may fetch from
 * its interrupt or work context. */
#include <string.h>

#include "osi_irq.h"
#include "hal_pmu.h"
#include "osi_pm.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "boot_internal.h"
#include "trace_internal.h"

extern "C" {
bool gTraceEnabled;
uint32_t gTraceSequence;
}

namespace {

enum : uint8_t {
    kBufInternal = 0,
    kBufPacket = 2,
};

/* Batching: a push (and a fetch of records) waits until this much data
 * waits or this many 16 kHz ticks (about 200 ms) passed since the last fetch. */
constexpr uint32_t kPushBytes = 1024;
constexpr uint32_t kPushTicks = 3275;
/* Where the sequence starts in a boot that restores from PSM. */
constexpr uint32_t kPsmRestoreSequence = 9;

struct osiTraceBuf_t {
    osiTraceBuf_t *next;
    uint8_t *data;
    uint32_t size; /* bytes used */
    uint8_t type;
};

struct BufList {
    osiTraceBuf_t *head;
    osiTraceBuf_t *tail;
};

struct osiTraceContext_t {
    osiTraceDebugPort_t *port;
    uint32_t rd_count; /* bytes handed out and handled */
    uint32_t wr_count; /* bytes queued */
    uint32_t last_fetch_tick;
    bool trace_output_enable;
    bool push_enable;
    bool fastfetch;
    osiCallback_t push_cb;
    void *push_cb_ctx;
    bool (*bt_poweroff)(void);
    uint32_t start_time_ms;
    osiTraceBuf_t *buf_xfer;
    BufList work; /* filled, waiting for transfer, in order */
    BufList idle; /* empty internal buffers */
    BufList ext;  /* free packet slots */
};

osiTraceContext_t gTraceCtx = {
    .port = nullptr,
    .rd_count = 0,
    .wr_count = 0,
    .last_fetch_tick = 0,
    .trace_output_enable = false,
    .push_enable = true,
    .fastfetch = false,
    .push_cb = nullptr,
    .push_cb_ctx = nullptr,
    .bt_poweroff = nullptr,
    .start_time_ms = 0,
    .buf_xfer = nullptr,
    .work = {},
    .idle = {},
    .ext = {},
};
osiTraceBuf_t gTraceBufs[OSI_TRACE_BUF_COUNT + OSI_TRACE_PACKET_SLOTS];
/* The internal buffers' storage, one area from the heap: taken by the first
 * osiTraceBufInit of a boot and kept to its end (later calls reuse it). */
constexpr size_t kTraceAreaSize = OSI_TRACE_BUF_COUNT * OSI_TRACE_BUF_SIZE;
uint8_t *gTraceArea;

class CriticalSection {
public:
    CriticalSection() : status_(osiEnterCritical()) {}
    ~CriticalSection() { osiExitCritical(status_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
    uint32_t status_;
};

void listPushBack(BufList &list, osiTraceBuf_t *buf)
{
    buf->next = nullptr;
    if (list.tail != nullptr)
        list.tail->next = buf;
    else
        list.head = buf;
    list.tail = buf;
}

osiTraceBuf_t *listPopFront(BufList &list)
{
    osiTraceBuf_t *buf = list.head;
    if (buf == nullptr)
        return nullptr;
    list.head = buf->next;
    if (list.head == nullptr)
        list.tail = nullptr;
    buf->next = nullptr;
    return buf;
}

void listRemove(BufList &list, osiTraceBuf_t *buf)
{
    osiTraceBuf_t *prev = nullptr;
    for (osiTraceBuf_t *it = list.head; it != nullptr; prev = it, it = it->next) {
        if (it != buf)
            continue;
        if (prev != nullptr)
            prev->next = it->next;
        else
            list.head = it->next;
        if (list.tail == it)
            list.tail = prev;
        it->next = nullptr;
        return;
    }
}

uint32_t waitingBytes() { return gTraceCtx.wr_count - gTraceCtx.rd_count; }

bool batchDue()
{
    return gTraceCtx.fastfetch || waitingBytes() >= kPushBytes ||
           osiHWTick16K() - gTraceCtx.last_fetch_tick > kPushTicks;
}

void pushCheckLocked()
{
    osiTraceContext_t &ctx = gTraceCtx;
    if (ctx.push_enable && ctx.push_cb != nullptr && ctx.buf_xfer == nullptr && batchDue())
        ctx.push_cb(ctx.push_cb_ctx);
}

/* The internal buffer that takes `len` more bytes: the last one being filled
 * when it has room, else a fresh idle one appended to the work list. */
osiTraceBuf_t *bufferWithRoom(uint32_t len)
{
    osiTraceBuf_t *last = gTraceCtx.work.tail;
    if (last != nullptr && last->type == kBufInternal && OSI_TRACE_BUF_SIZE - last->size >= len)
        return last;
    osiTraceBuf_t *fresh = listPopFront(gTraceCtx.idle);
    if (fresh == nullptr)
        return nullptr;
    fresh->size = 0;
    listPushBack(gTraceCtx.work, fresh);
    return fresh;
}

bool appendLocked(const osiBuffer_t *pieces, unsigned count, uint32_t size)
{
    uint32_t len = OSI_ALIGN_UP(size, 4u);
    osiTraceBuf_t *buf = bufferWithRoom(len);
    if (buf == nullptr)
        return false;
    uint8_t *dst = buf->data + buf->size;
    memset(dst + len - 4, 0, 4); /* the padding */
    for (unsigned n = 0; n < count; n++) {
        if (pieces[n].size == 0)
            continue;
        memcpy(dst, pieces[n].ptr, pieces[n].size);
        dst += pieces[n].size;
    }
    buf->size += len;
    gTraceCtx.wr_count += len;
    pushCheckLocked();
    return true;
}

/* The buffer the next fetch hands out, or NULL. */
osiTraceBuf_t *nextToTransfer()
{
    osiTraceContext_t &ctx = gTraceCtx;
    osiTraceBuf_t *first = ctx.work.head;
    if (ctx.buf_xfer != nullptr || first == nullptr)
        return nullptr;
    if (first->type == kBufInternal && !batchDue())
        return nullptr;
    if (ctx.trace_output_enable || ctx.fastfetch)
        return first;
    for (osiTraceBuf_t *it = first; it != nullptr; it = it->next) {
        if (it->type == kBufPacket)
            return it;
    }
    return nullptr;
}

} // namespace

extern "C" {

void osiTraceBufInit(void)
{
    if (gTraceArea == nullptr)
        gTraceArea = static_cast<uint8_t *>(osiBootBufferAlloc(kTraceAreaSize, "trace buffers"));
    CriticalSection cs;
    osiTraceContext_t &ctx = gTraceCtx;
    ctx.work = {};
    ctx.idle = {};
    ctx.ext = {};
    ctx.buf_xfer = nullptr;
    for (unsigned n = 0; n < OSI_TRACE_BUF_COUNT; n++) {
        osiTraceBuf_t *buf = &gTraceBufs[n];
        *buf = {nullptr, &gTraceArea[n * OSI_TRACE_BUF_SIZE], 0, kBufInternal};
        listPushBack(ctx.idle, buf);
    }
    for (unsigned n = OSI_TRACE_BUF_COUNT; n < OSI_ARRAY_SIZE(gTraceBufs); n++) {
        osiTraceBuf_t *buf = &gTraceBufs[n];
        *buf = {nullptr, nullptr, 0, kBufPacket};
        listPushBack(ctx.ext, buf);
    }
    ctx.rd_count = 0;
    ctx.wr_count = 0;
    ctx.last_fetch_tick = osiHWTick16K();
    /* The host tool tells a wake-up from PSM by the sequence starting at 9.
     * Start-up stage 1 gets here before the PMU sets the boot mode, so the
     * PMU's marker is asked directly then. */
    bool psm = osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE || halPmuIsPsmWakeup();
    gTraceSequence = psm ? kPsmRestoreSequence : 0;
    gTraceEnabled = true;
    ctx.start_time_ms = osiTraceTimeMs();
}

uint32_t osiTraceStartTimeMs(void) { return gTraceCtx.start_time_ms; }

bool osiTraceBufPut(const void *data, unsigned size)
{
    osiBuffer_t piece = {const_cast<void *>(data), size};
    return osiTraceBufPutMulti(&piece, 1, int(size));
}

bool osiTraceBufHasRoom(unsigned size)
{
    const uint32_t len = OSI_ALIGN_UP(size, 4u);
    const osiTraceBuf_t *last = gTraceCtx.work.tail;
    if (last != nullptr && last->type == kBufInternal && OSI_TRACE_BUF_SIZE - last->size >= len)
        return true;
    return len <= OSI_TRACE_BUF_SIZE && gTraceCtx.idle.head != nullptr;
}

bool osiTraceBufPutMultiLocked(const osiBuffer_t *bufs, unsigned count, unsigned size)
{
    return appendLocked(bufs, count, size);
}

bool osiTraceBufPutMulti(const osiBuffer_t *bufs, unsigned count, int size)
{
    if (bufs == nullptr && count != 0)
        return false;
    uint64_t sum = 0;
    for (unsigned n = 0; n < count; n++) {
        if (bufs[n].ptr == nullptr && bufs[n].size != 0)
            return false;
        sum += bufs[n].size;
    }
    if (size >= 0 && uint64_t(size) != sum)
        return false;
    if (sum == 0)
        return true;
    if (sum > OSI_TRACE_BUF_SIZE)
        return false;
    CriticalSection cs;
    return appendLocked(bufs, count, uint32_t(sum));
}

bool osiTraceBufPutPacket(const void *data, unsigned size)
{
    if (data == nullptr)
        return false;
    if (size == 0)
        return true;
    CriticalSection cs;
    osiTraceBuf_t *slot = listPopFront(gTraceCtx.ext);
    if (slot == nullptr)
        return false;
    slot->data = static_cast<uint8_t *>(const_cast<void *>(data));
    slot->size = size;
    listPushBack(gTraceCtx.work, slot);
    /* Counted like records, so that the handled packet balances it. */
    gTraceCtx.wr_count += size;
    pushCheckLocked();
    return true;
}

bool osiTraceBufPacketFinished(const void *data)
{
    CriticalSection cs;
    const osiTraceBuf_t *xfer = gTraceCtx.buf_xfer;
    if (xfer != nullptr && xfer->type == kBufPacket && xfer->data == data)
        return false;
    for (const osiTraceBuf_t *it = gTraceCtx.work.head; it != nullptr; it = it->next) {
        if (it->type == kBufPacket && it->data == data)
            return false;
    }
    return true;
}

osiBuffer_t osiTraceBufFetch(void)
{
    CriticalSection cs;
    osiTraceBuf_t *buf = nextToTransfer();
    if (buf == nullptr)
        return osiBuffer_t{nullptr, 0};
    listRemove(gTraceCtx.work, buf);
    gTraceCtx.buf_xfer = buf;
    gTraceCtx.last_fetch_tick = osiHWTick16K();
    return osiBuffer_t{buf->data, buf->size};
}

void osiTraceBufHandled(void)
{
    CriticalSection cs;
    osiTraceBuf_t *buf = gTraceCtx.buf_xfer;
    if (buf == nullptr)
        return;
    gTraceCtx.rd_count += buf->size;
    buf->size = 0;
    if (buf->type == kBufInternal) {
        listPushBack(gTraceCtx.idle, buf);
    } else {
        buf->data = nullptr;
        listPushBack(gTraceCtx.ext, buf);
    }
    gTraceCtx.buf_xfer = nullptr;
}

unsigned osiTraceDataSize(void)
{
    CriticalSection cs;
    return waitingBytes();
}

void osiTraceSetDebugPort(osiTraceDebugPort_t *port)
{
    CriticalSection cs;
    gTraceCtx.port = port;
}

osiTraceDebugPort_t *osiTraceGetDebugPort(void)
{
    CriticalSection cs;
    return gTraceCtx.port;
}

void osiTraceSetPushCallback(osiCallback_t cb, void *ctx)
{
    CriticalSection cs;
    gTraceCtx.push_cb = cb;
    gTraceCtx.push_cb_ctx = ctx;
}

void osiTraceSetOutputEnable(bool enable)
{
    CriticalSection cs;
    gTraceCtx.trace_output_enable = enable;
}

bool osiTraceIsOutputEnable(void) { return gTraceCtx.trace_output_enable; }

void osiTraceSetEnable(bool enable)
{
    osiTraceDebugPort_t *port;
    {
        CriticalSection cs;
        if (gTraceEnabled == enable)
            return;
        gTraceEnabled = enable;
        port = gTraceCtx.port;
    }
    if (port != nullptr && port->ops != nullptr && port->ops->set_trace_enable != nullptr)
        port->ops->set_trace_enable(port, enable);
}

void osiTraceSetBtPowerOffQuery(bool (*poweroff)(void))
{
    CriticalSection cs;
    gTraceCtx.bt_poweroff = poweroff;
}

void osiTraceSetPushEnable(bool enable)
{
    bool (*poweroff)(void) = gTraceCtx.bt_poweroff;
    if (poweroff != nullptr && !poweroff())
        return;
    CriticalSection cs;
    osiTraceDebugPort_t *port = gTraceCtx.port;
    if (port != nullptr && port->ops != nullptr && port->ops->work_enable != nullptr)
        port->ops->work_enable(port, enable);
    gTraceCtx.push_enable = enable;
    if (enable)
        pushCheckLocked();
}

void osiTraceSetFastFetch(bool enable)
{
    CriticalSection cs;
    gTraceCtx.fastfetch = enable;
    if (enable)
        pushCheckLocked();
}

} // extern "C"

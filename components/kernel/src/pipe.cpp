// Byte pipe with blocking ends. The record and its data share one heap block;
// the counters run freely. Reads and writes copy inside a critical section
// and then, outside it, call the other end's callback and release the other
// end's semaphore, so interrupt handlers may read and write too.

#include "osi_pipe.h"

#include <string.h>

#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "osi_types.h"

// Records of this module carry the calling code address and line first.
#define PIPE_TRACE(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

struct osiPipe {
    volatile bool wr_waiting; // a writer is blocked without time-out
    volatile bool record_stop;
    volatile bool running;
    volatile bool eof;
    uint32_t size;
    uint32_t rd;
    uint32_t wr;
    osiSemaphore_t *rd_avail_sema;
    osiSemaphore_t *wr_avail_sema;
    unsigned rd_cb_mask;
    osiPipeEventCallback_t rd_cb;
    void *rd_cb_ctx;
    unsigned wr_cb_mask;
    osiPipeEventCallback_t wr_cb;
    void *wr_cb_ctx;
    volatile bool data_done;
    volatile bool reset_flag;
    bool record_fifo; // the audio recording pipe
    uint8_t data[];
};

namespace {

// A write-all into the recording pipe drops old audio below this much room.
constexpr int kRecordFifoMinRoom = 1000;
// How long a write-all sleeps while an interrupted writer is still leaving.
constexpr uint32_t kResetPollMs = 20;

class Critical {
public:
    Critical() : status_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(status_); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t status_;
};

void clearCounters(osiPipe_t *pipe)
{
    pipe->rd = 0;
    pipe->wr = 0;
    pipe->running = true;
    pipe->eof = false;
}

void wakeBothEnds(osiPipe_t *pipe)
{
    osiSemaphoreRelease(pipe->rd_avail_sema);
    osiSemaphoreRelease(pipe->wr_avail_sema);
}

// Waits for the other end within what is left of `timeout`; false when the
// time is up.
bool waitFor(osiSemaphore_t *sema, unsigned timeout, osiElapsedTimer_t *started)
{
    if (timeout == OSI_WAIT_FOREVER)
        return osiSemaphoreAcquire(sema);
    const uint32_t elapsed = osiElapsedTime(started);
    if (elapsed >= timeout)
        return false;
    osiSemaphoreTryAcquire(sema, timeout - elapsed);
    return true;
}

// Copies up to `size` stored bytes out. -1 when the pipe is drained after
// the writer declared the end of its data: the pipe is then at end of file.
int takeBytes(osiPipe_t *pipe, void *buf, unsigned size, bool *drained)
{
    Critical critical;
    const uint32_t used = pipe->wr - pipe->rd;
    if (used == 0 && pipe->data_done) {
        pipe->eof = true;
        return -1;
    }
    const uint32_t count = size < used ? size : used;
    const uint32_t offset = pipe->rd % pipe->size;
    const uint32_t first = count < pipe->size - offset ? count : pipe->size - offset;
    memcpy(buf, pipe->data + offset, first);
    memcpy(static_cast<uint8_t *>(buf) + first, pipe->data, count - first);
    pipe->rd += count;
    *drained = pipe->rd == pipe->wr;
    return static_cast<int>(count);
}

// Copies up to `size` bytes in; the bytes stored.
uint32_t putBytes(osiPipe_t *pipe, const void *buf, unsigned size)
{
    Critical critical;
    const uint32_t space = pipe->size - (pipe->wr - pipe->rd);
    const uint32_t count = size < space ? size : space;
    const uint32_t offset = pipe->wr % pipe->size;
    const uint32_t first = count < pipe->size - offset ? count : pipe->size - offset;
    memcpy(pipe->data + offset, buf, first);
    memcpy(pipe->data, static_cast<const uint8_t *>(buf) + first, count - first);
    pipe->wr += count;
    return count;
}

} // namespace

extern "C" {

osiPipe_t *osiPipeCreate(unsigned size)
{
    if (size == 0 || size > UINT32_MAX - sizeof(osiPipe_t))
        return nullptr;
    auto *pipe = static_cast<osiPipe_t *>(osiCalloc(1, sizeof(osiPipe_t) + size));
    if (pipe == nullptr)
        return nullptr;
    pipe->size = size;
    pipe->rd_avail_sema = osiSemaphoreCreate(1, 0);
    pipe->wr_avail_sema = osiSemaphoreCreate(1, 1);
    if (pipe->rd_avail_sema == nullptr || pipe->wr_avail_sema == nullptr) {
        osiPipeDelete(pipe);
        return nullptr;
    }
    clearCounters(pipe);
    return pipe;
}

void osiPipeDelete(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    osiSemaphoreDelete(pipe->rd_avail_sema);
    osiSemaphoreDelete(pipe->wr_avail_sema);
    osiFree(pipe);
}

void osiPipeReset(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    Critical critical;
    clearCounters(pipe);
}

void osiPipeReload(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    if (pipe->wr_waiting) {
        pipe->reset_flag = true;
        PIPE_TRACE("reload when wait");
        osiSemaphoreRelease(pipe->wr_avail_sema);
    }
    Critical critical;
    clearCounters(pipe);
    pipe->data_done = false;
}

void osiPipeStop(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    pipe->running = false;
    wakeBothEnds(pipe);
}

void osiPipeSetEof(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    pipe->eof = true;
    wakeBothEnds(pipe);
}

bool osiPipeIsEof(osiPipe_t *pipe) { return pipe != nullptr && pipe->eof; }

void osiPipeDataEnd(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return;
    pipe->data_done = true;
    PIPE_TRACE("pipe %p done", (void *)pipe);
    // A reader waiting for more must wake to find the end.
    osiSemaphoreRelease(pipe->rd_avail_sema);
}

void osiPipeRecordStop(osiPipe_t *pipe)
{
    if (pipe != nullptr)
        pipe->record_stop = true;
}

void osiPipeSetRecordFifo(osiPipe_t *pipe, bool enable)
{
    if (pipe != nullptr)
        pipe->record_fifo = enable;
}

void osiPipeSetReaderCallback(osiPipe_t *pipe, unsigned mask, osiPipeEventCallback_t cb, void *ctx)
{
    if (pipe == nullptr)
        return;
    Critical critical;
    pipe->rd_cb_mask = mask;
    pipe->rd_cb = cb;
    pipe->rd_cb_ctx = ctx;
}

void osiPipeSetWriterCallback(osiPipe_t *pipe, unsigned mask, osiPipeEventCallback_t cb, void *ctx)
{
    if (pipe == nullptr)
        return;
    Critical critical;
    pipe->wr_cb_mask = mask;
    pipe->wr_cb = cb;
    pipe->wr_cb_ctx = ctx;
}

int osiPipeRead(osiPipe_t *pipe, void *buf, unsigned size)
{
    if (pipe == nullptr || buf == nullptr || !pipe->running)
        return -1;
    if (size == 0)
        return 0;
    bool drained = false;
    const int count = takeBytes(pipe, buf, size, &drained);
    if (count < 0) {
        PIPE_TRACE("pipe %p eof", (void *)pipe);
        return -1;
    }
    if (count == 0)
        return 0;
    if (drained && pipe->wr_cb != nullptr && (pipe->wr_cb_mask & OSI_PIPE_EVENT_TX_COMPLETE) != 0)
        pipe->wr_cb(pipe->wr_cb_ctx, OSI_PIPE_EVENT_TX_COMPLETE);
    osiSemaphoreRelease(pipe->wr_avail_sema);
    return count;
}

int osiPipeWrite(osiPipe_t *pipe, const void *buf, unsigned size)
{
    if (pipe == nullptr || buf == nullptr || !pipe->running || pipe->eof)
        return -1;
    if (size == 0)
        return 0;
    const uint32_t count = putBytes(pipe, buf, size);
    if (count == 0)
        return 0;
    if (pipe->rd_cb != nullptr && (pipe->rd_cb_mask & OSI_PIPE_EVENT_RX_ARRIVED) != 0)
        pipe->rd_cb(pipe->rd_cb_ctx, OSI_PIPE_EVENT_RX_ARRIVED);
    osiSemaphoreRelease(pipe->rd_avail_sema);
    return static_cast<int>(count);
}

int osiPipeReadAll(osiPipe_t *pipe, void *buf, unsigned size, unsigned timeout)
{
    if (pipe == nullptr || buf == nullptr)
        return -1;
    osiElapsedTimer_t started;
    osiElapsedTimerStart(&started);
    auto *dst = static_cast<uint8_t *>(buf);
    unsigned len = 0;
    for (;;) {
        const int count = osiPipeRead(pipe, dst + len, size - len);
        if (count < 0) {
            // Bytes already handed over stay handed over when the writer's
            // data simply ended; a stopped pipe aborts the transfer.
            return (len > 0 && pipe->running && pipe->eof) ? static_cast<int>(len) : -1;
        }
        len += static_cast<unsigned>(count);
        if (len >= size || timeout == 0 || pipe->eof || pipe->record_stop)
            break;
        if (!waitFor(pipe->rd_avail_sema, timeout, &started))
            break;
    }
    return static_cast<int>(len);
}

int osiPipeWriteAll(osiPipe_t *pipe, const void *buf, unsigned size, unsigned timeout)
{
    if (pipe == nullptr || buf == nullptr)
        return -1;
    while (pipe->reset_flag) {
        PIPE_TRACE("waiting reset done");
        osiThreadSleep(kResetPollMs);
    }
    if (pipe->record_fifo) {
        const int room = osiPipeWriteAvail(pipe);
        if (room < kRecordFifoMinRoom) {
            PIPE_TRACE("record fifo is full !!! remain len:%d", room);
            osiPipeReset(pipe);
        }
    }
    osiElapsedTimer_t started;
    osiElapsedTimerStart(&started);
    const auto *src = static_cast<const uint8_t *>(buf);
    unsigned len = 0;
    for (;;) {
        const int count = osiPipeWrite(pipe, src + len, size - len);
        if (count < 0)
            return -1;
        len += static_cast<unsigned>(count);
        if (len >= size || timeout == 0)
            break;
        if (timeout == OSI_WAIT_FOREVER) {
            pipe->wr_waiting = true;
            osiSemaphoreAcquire(pipe->wr_avail_sema);
            pipe->wr_waiting = false;
            if (pipe->reset_flag) {
                PIPE_TRACE("pipe exit");
                pipe->reset_flag = false;
                return -1;
            }
        } else if (!waitFor(pipe->wr_avail_sema, timeout, &started)) {
            break;
        }
    }
    return static_cast<int>(len);
}

int osiPipeReadAvail(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return -1;
    Critical critical;
    return static_cast<int>(pipe->wr - pipe->rd);
}

int osiPipeWriteAvail(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return -1;
    Critical critical;
    return static_cast<int>(pipe->size - (pipe->wr - pipe->rd));
}

} // extern "C"

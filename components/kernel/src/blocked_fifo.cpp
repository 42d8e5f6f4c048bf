// Blocked FIFO: a ring of variable blocks that DMA engines fill and drain in
// place. The ring area is handed out in whole blocks of `block_size` bytes at
// the reserve counter `wpos`; a block never wraps, so when the stretch to the
// end of the area is too short the block starts at the beginning and the
// newest block absorbs the unused tail (it is released with it). A block
// goes back when everything written into it has been read, advancing the
// release counter `rpos` by its size; blocks are released in ring order.
// Everything, copies included, happens inside critical sections.

#include "osi_fifo.h"

#include <string.h>

#include "osi_irq.h"
#include "osi_mem.h"

namespace {

class Critical {
public:
    Critical() : status_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(status_); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t status_;
};

void listPushBack(osiBlockList_t *list, osiBlockBuf_t *b)
{
    b->next = nullptr;
    b->prev = list->last;
    if (list->last != nullptr)
        list->last->next = b;
    else
        list->first = b;
    list->last = b;
}

void listRemove(osiBlockList_t *list, osiBlockBuf_t *b)
{
    if (b->prev != nullptr)
        b->prev->next = b->next;
    else
        list->first = b->next;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    else
        list->last = b->prev;
    b->next = b->prev = nullptr;
}

uint32_t alignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool ringEmpty(const osiBlockedFifo_t *f) { return f->rpos == f->wpos; }

uint32_t ringSpace(const osiBlockedFifo_t *f) { return f->size + f->rpos - f->wpos; }

// The block a producer is filling through a put request: readers skip it.
osiBlockBuf_t *pendingPutBlock(osiBlockedFifo_t *f) { return f->put_pending ? f->ready_list.last : nullptr; }

// The block a consumer is draining through a get request.
osiBlockBuf_t *pendingGetBlock(osiBlockedFifo_t *f) { return f->get_pending ? f->ready_list.first : nullptr; }

bool canReserve(const osiBlockedFifo_t *f)
{
    if (f->avail_list.first == nullptr)
        return false;
    if (ringEmpty(f))
        return true;
    const uint32_t space = ringSpace(f);
    if (space < f->block_size)
        return false;
    const uint32_t tail = f->size - f->wpos % f->size;
    return tail >= f->block_size || space - tail >= f->block_size;
}

// Takes a descriptor and block_size bytes of the ring; the block joins the
// ready list as its newest entry. NULL when there is no room.
osiBlockBuf_t *reserveBlock(osiBlockedFifo_t *f)
{
    if (!canReserve(f))
        return nullptr;
    uint32_t start;
    if (ringEmpty(f)) {
        f->rpos = f->wpos = 0;
        start = 0;
    } else {
        start = f->wpos % f->size;
        const uint32_t tail = f->size - start;
        if (tail < f->block_size) {
            // The ring is not empty, so some block holds the area up to wpos.
            f->ready_list.last->size += tail;
            f->wpos += tail;
            start = 0;
        }
    }
    osiBlockBuf_t *b = f->avail_list.first;
    listRemove(&f->avail_list, b);
    b->data = f->data + start;
    b->size = f->block_size;
    b->rpos = 0;
    b->wpos = 0;
    f->wpos += f->block_size;
    listPushBack(&f->ready_list, b);
    return b;
}

// The oldest block (or any block of size 0) goes back to the free list.
void releaseBlock(osiBlockedFifo_t *f, osiBlockBuf_t *b)
{
    listRemove(&f->ready_list, b);
    f->rpos += b->size;
    listPushBack(&f->avail_list, b);
}

// Gives the newest block's whole area back to the reserve counter.
void unreserveNewest(osiBlockedFifo_t *f, osiBlockBuf_t *b)
{
    listRemove(&f->ready_list, b);
    f->wpos -= b->size;
    listPushBack(&f->avail_list, b);
}

// Shrinks the newest block; the area behind it becomes free again.
void cutNewest(osiBlockedFifo_t *f, osiBlockBuf_t *b, uint32_t new_size)
{
    f->wpos -= b->size - new_size;
    b->size = new_size;
}

uint32_t unread(const osiBlockBuf_t *b) { return b->wpos - b->rpos; }

} // namespace

extern "C" {

osiBlockedFifo_t *osiBlockedFifoCreate(void *data, uint32_t size, uint32_t alignment, uint32_t block_size,
                                       uint32_t block_count)
{
    if (data == nullptr || alignment == 0 || block_size == 0 || block_count == 0 || size < block_size)
        return nullptr;
    if ((alignment & (alignment - 1)) != 0)
        return nullptr;
    if (!OSI_IS_ALIGNED(data, alignment) || size % alignment != 0 || block_size % alignment != 0)
        return nullptr;
    if (block_count > (UINT32_MAX - sizeof(osiBlockedFifo_t)) / sizeof(osiBlockBuf_t))
        return nullptr;
    const size_t bytes = sizeof(osiBlockedFifo_t) + block_count * sizeof(osiBlockBuf_t);
    auto *f = static_cast<osiBlockedFifo_t *>(osiCalloc(1, bytes));
    if (f == nullptr)
        return nullptr;
    f->data = static_cast<uint8_t *>(data);
    f->size = size;
    f->block_size = block_size;
    f->alignment = alignment;
    auto *descriptors = reinterpret_cast<osiBlockBuf_t *>(f + 1);
    for (uint32_t n = 0; n < block_count; n++)
        listPushBack(&f->avail_list, &descriptors[n]);
    return f;
}

void osiBlockedFifoDelete(osiBlockedFifo_t *fifo) { osiFree(fifo); }

void osiBlockedFifoReset(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return;
    Critical critical;
    while (fifo->ready_list.first != nullptr) {
        osiBlockBuf_t *b = fifo->ready_list.first;
        listRemove(&fifo->ready_list, b);
        listPushBack(&fifo->avail_list, b);
    }
    fifo->rpos = fifo->wpos = 0;
    fifo->put_pending = false;
    fifo->get_pending = false;
}

bool osiBlockedFifoIsEmpty(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return true;
    Critical critical;
    const osiBlockBuf_t *first = fifo->ready_list.first;
    return first == nullptr || first == pendingPutBlock(fifo);
}

bool osiBlockedFifoIsFull(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return true;
    Critical critical;
    return !canReserve(fifo);
}

uint32_t osiBlockedFifoBytes(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return 0;
    Critical critical;
    const osiBlockBuf_t *skip = pendingPutBlock(fifo);
    uint32_t bytes = 0;
    for (const osiBlockBuf_t *b = fifo->ready_list.first; b != nullptr; b = b->next) {
        if (b != skip)
            bytes += unread(b);
    }
    return bytes;
}

uint32_t osiBlockedFifoSpace(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return 0;
    Critical critical;
    return ringSpace(fifo);
}

uint32_t osiBlockedFifoPut(osiBlockedFifo_t *fifo, const void *data, uint32_t size)
{
    if (fifo == nullptr || data == nullptr || size == 0)
        return 0;
    Critical critical;
    if (fifo->put_pending)
        return 0;
    const auto *src = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    osiBlockBuf_t *newest = fifo->ready_list.last;
    if (newest != nullptr) {
        if (newest == pendingGetBlock(fifo)) {
            // The consumer is reading it in place: close it at its data.
            cutNewest(fifo, newest, alignUp(newest->wpos, fifo->alignment));
        } else {
            const uint32_t limit = newest->size < fifo->block_size ? newest->size : fifo->block_size;
            const uint32_t room = limit > newest->wpos ? limit - newest->wpos : 0;
            const uint32_t count = room < size ? room : size;
            memcpy(newest->data + newest->wpos, src, count);
            newest->wpos += count;
            done += count;
        }
    }
    while (done < size) {
        osiBlockBuf_t *b = reserveBlock(fifo);
        if (b == nullptr)
            break;
        const uint32_t count = (size - done) < fifo->block_size ? size - done : fifo->block_size;
        memcpy(b->data, src + done, count);
        b->wpos = count;
        done += count;
    }
    return done;
}

uint32_t osiBlockedFifoGet(osiBlockedFifo_t *fifo, void *data, uint32_t size)
{
    if (fifo == nullptr || data == nullptr || size == 0)
        return 0;
    Critical critical;
    if (fifo->get_pending)
        return 0;
    auto *dst = static_cast<uint8_t *>(data);
    uint32_t done = 0;
    while (done < size) {
        osiBlockBuf_t *b = fifo->ready_list.first;
        if (b == nullptr || b == pendingPutBlock(fifo))
            break;
        const uint32_t count = unread(b) < size - done ? unread(b) : size - done;
        memcpy(dst + done, b->data + b->rpos, count);
        b->rpos += count;
        done += count;
        if (unread(b) != 0)
            break;
        releaseBlock(fifo, b);
    }
    return done;
}

void *osiBlockedFifoPutRequest(osiBlockedFifo_t *fifo, bool take_last)
{
    if (fifo == nullptr)
        return nullptr;
    Critical critical;
    if (fifo->put_pending)
        return nullptr;
    osiBlockBuf_t *b = reserveBlock(fifo);
    if (b == nullptr && take_last) {
        osiBlockBuf_t *newest = fifo->ready_list.last;
        if (newest != nullptr && newest != pendingGetBlock(fifo)) {
            unreserveNewest(fifo, newest);
            b = reserveBlock(fifo);
        }
    }
    if (b == nullptr)
        return nullptr;
    fifo->put_pending = true;
    return b->data;
}

bool osiBlockedFifoPutDone(osiBlockedFifo_t *fifo, uint32_t size)
{
    if (fifo == nullptr)
        return false;
    Critical critical;
    osiBlockBuf_t *b = pendingPutBlock(fifo);
    if (b == nullptr || size > b->size)
        return false;
    b->wpos = size;
    cutNewest(fifo, b, alignUp(size, fifo->alignment));
    fifo->put_pending = false;
    if (size == 0) {
        // An empty block holds no ring area any more; readers never see it.
        listRemove(&fifo->ready_list, b);
        listPushBack(&fifo->avail_list, b);
    }
    return true;
}

void *osiBlockedFifoGetRequest(osiBlockedFifo_t *fifo, uint32_t *size)
{
    if (fifo == nullptr || size == nullptr)
        return nullptr;
    Critical critical;
    if (fifo->get_pending)
        return nullptr;
    osiBlockBuf_t *b = fifo->ready_list.first;
    if (b == nullptr || b == pendingPutBlock(fifo) || unread(b) == 0)
        return nullptr;
    fifo->get_pending = true;
    *size = unread(b);
    return b->data + b->rpos;
}

bool osiBlockedFifoGetDone(osiBlockedFifo_t *fifo, uint32_t size)
{
    if (fifo == nullptr)
        return false;
    Critical critical;
    osiBlockBuf_t *b = pendingGetBlock(fifo);
    if (b == nullptr || size > unread(b))
        return false;
    b->rpos += size;
    fifo->get_pending = false;
    if (unread(b) == 0)
        releaseBlock(fifo, b);
    return true;
}

bool osiBlockedFifoGetBlockDone(osiBlockedFifo_t *fifo)
{
    if (fifo == nullptr)
        return false;
    Critical critical;
    osiBlockBuf_t *b = fifo->ready_list.first;
    if (b == nullptr || b == pendingPutBlock(fifo))
        return false;
    fifo->get_pending = false;
    releaseBlock(fifo, b);
    return true;
}

} // extern "C"

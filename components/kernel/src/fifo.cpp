// Byte FIFO over a caller buffer. The counters run freely and only their
// difference matters, so a full ring needs no spare byte.

#include "osi_fifo.h"

#include <string.h>

#include "osi_irq.h"

namespace {

// Copies `size` bytes into the ring at counter `pos`, around the end when needed.
void copyIntoRing(uint8_t *ring, uint32_t ring_size, uint32_t pos, const uint8_t *src, uint32_t size)
{
    // Needs `size` no larger than the ring, which the callers ensure by clamping. With a ring of
    // 8, pos 14 and size 5, the offset is 6, so 2 bytes go to the end and 3 to the start.
    const uint32_t offset = pos % ring_size;
    const uint32_t first = (size < ring_size - offset) ? size : ring_size - offset;
    memcpy(ring + offset, src, first);
    memcpy(ring, src + first, size - first);
}

void copyFromRing(const uint8_t *ring, uint32_t ring_size, uint32_t pos, uint8_t *dst, uint32_t size)
{
    const uint32_t offset = pos % ring_size;
    const uint32_t first = (size < ring_size - offset) ? size : ring_size - offset;
    memcpy(dst, ring + offset, first);
    memcpy(dst + first, ring, size - first);
}

} // namespace

extern "C" {

// The FIFO keeps the caller's pointer, so the buffer must outlive it. No lock is taken: initialise
// before sharing it.
bool osiFifoInit(osiFifo_t *fifo, void *data, uint32_t size)
{
    if (fifo == nullptr || data == nullptr || size == 0)
        return false;
    fifo->data = data;
    fifo->size = size;
    fifo->rd = 0;
    fifo->wr = 0;
    return true;
}

uint32_t osiFifoPut(osiFifo_t *fifo, const void *data, uint32_t size)
{
    if (fifo == nullptr || data == nullptr || size == 0)
        return 0;
    // Interrupts stay masked through the copy, so a large transfer delays them for longer.
    const uint32_t critical = osiEnterCritical();
    // With size 8, wr 13 and rd 7, 6 bytes are used and 2 are free: a put of 5 stores 2 and
    // returns 2. The caller must deal with the rest.
    const uint32_t space = fifo->size - (fifo->wr - fifo->rd);
    const uint32_t count = size < space ? size : space;
    copyIntoRing(static_cast<uint8_t *>(fifo->data), fifo->size, fifo->wr, static_cast<const uint8_t *>(data), count);
    fifo->wr += count;
    osiExitCritical(critical);
    return count;
}

uint32_t osiFifoGet(osiFifo_t *fifo, void *data, uint32_t size)
{
    if (fifo == nullptr || data == nullptr || size == 0)
        return 0;
    const uint32_t critical = osiEnterCritical();
    // Unsigned subtraction gives the right count even after wr has wrapped past zero and rd has
    // not.
    const uint32_t used = fifo->wr - fifo->rd;
    const uint32_t count = size < used ? size : used;
    copyFromRing(static_cast<const uint8_t *>(fifo->data), fifo->size, fifo->rd, static_cast<uint8_t *>(data), count);
    fifo->rd += count;
    osiExitCritical(critical);
    return count;
}

// Drops unread bytes without touching the buffer. Both counters change under the lock, so no
// reader sees one cleared and the other not.
void osiFifoReset(osiFifo_t *fifo)
{
    if (fifo == nullptr)
        return;
    const uint32_t critical = osiEnterCritical();
    fifo->rd = 0;
    fifo->wr = 0;
    osiExitCritical(critical);
}

// An unlocked snapshot: the count may change before the caller acts on it.
uint32_t osiFifoBytes(const osiFifo_t *fifo) { return fifo == nullptr ? 0 : fifo->wr - fifo->rd; }

uint32_t osiFifoSpace(const osiFifo_t *fifo) { return fifo == nullptr ? 0 : fifo->size - (fifo->wr - fifo->rd); }

} // extern "C"

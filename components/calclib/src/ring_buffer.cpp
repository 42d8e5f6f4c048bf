// Byte ring buffer with a front door: bytes may be put in front of the
// stored ones so that they are read first.

#include "calclib.h"

#include <string.h>

namespace {

bool fits(const ring_buffer_t *rb, int32_t size)
{
    return rb != nullptr && rb->buffer != nullptr && size >= 0 && rb->total_size > 0 &&
           size <= rb->total_size - rb->valid_size;
}

// Copies into the ring from `offset`, around the end when needed.
void copyIn(ring_buffer_t *rb, int32_t offset, const uint8_t *src, int32_t size)
{
    const int32_t first = size < rb->total_size - offset ? size : rb->total_size - offset;
    memcpy(rb->buffer + offset, src, static_cast<size_t>(first));
    memcpy(rb->buffer, src + first, static_cast<size_t>(size - first));
}

void copyOut(const ring_buffer_t *rb, int32_t offset, uint8_t *dst, int32_t size)
{
    const int32_t first = size < rb->total_size - offset ? size : rb->total_size - offset;
    memcpy(dst, rb->buffer + offset, static_cast<size_t>(first));
    memcpy(dst + first, rb->buffer, static_cast<size_t>(size - first));
}

} // namespace

extern "C" {

void ring_buffer_write(const void *src, int32_t size, ring_buffer_t *rb)
{
    if (src == nullptr || !fits(rb, size))
        return;
    copyIn(rb, rb->write_offset, static_cast<const uint8_t *>(src), size);
    rb->write_offset = (rb->write_offset + size) % rb->total_size;
    rb->valid_size += size;
}

void ring_buffer_write_header(const void *src, int32_t size, ring_buffer_t *rb)
{
    if (src == nullptr || !fits(rb, size))
        return;
    rb->read_offset = (rb->read_offset + rb->total_size - size) % rb->total_size;
    copyIn(rb, rb->read_offset, static_cast<const uint8_t *>(src), size);
    rb->valid_size += size;
}

void ring_buffer_read(ring_buffer_t *rb, void *dst, int32_t size)
{
    if (rb == nullptr || rb->buffer == nullptr || dst == nullptr || size < 0 || size > rb->valid_size)
        return;
    copyOut(rb, rb->read_offset, static_cast<uint8_t *>(dst), size);
    rb->read_offset = (rb->read_offset + size) % rb->total_size;
    rb->valid_size -= size;
}

} // extern "C"

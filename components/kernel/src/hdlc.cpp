// HDLC-like framing of byte streams (flags and escapes, no checksum).

#include "osi_hdlc.h"

namespace {

// Internal decoder states, kept in osiHdlcDecode_t::state.
enum : uint16_t {
    kSearching = 0,      // skipping to a flag
    kInFrame = 1,        // storing payload bytes
    kEscaped = 2,        // the previous byte was the escape
    kPacket = 3,         // a complete packet waits to be fetched
    kOverflow = 4,       // the buffer is full; a new one is needed
    kOverflowEscaped = 5 // the same, with an escape pending
};

bool needsEscape(uint8_t byte) { return byte == OSI_HDLC_FLAG || byte == OSI_HDLC_ESCAPE; }

// Stores one decoded byte; false when it does not fit.
bool storeByte(osiHdlcDecode_t *d, uint8_t byte)
{
    if (d->len >= d->size)
        return false;
    static_cast<uint8_t *>(d->buf)[d->len++] = byte;
    return true;
}

// What a byte that does not fit does: stop and wait for a bigger buffer, or
// drop the frame. True when the byte counts as consumed.
bool handleOverflow(osiHdlcDecode_t *d, bool escaped)
{
    // Refusing the byte leaves it out of the push count, so the caller can offer it again once a
    // bigger buffer is set. The escape before it was already consumed, hence the separate state
    // that remembers it.
    if ((d->flags & OSI_HDLC_DEC_CHECK_OVERFLOW) != 0) {
        d->state = escaped ? kOverflowEscaped : kOverflow;
        return false;
    }
    // The rest of the frame is skipped up to its closing flag, which is then taken as an opening
    // one; if another flag follows directly, it is ignored as an empty frame.
    d->len = 0;
    d->state = kSearching;
    return true;
}

// Feeds one byte; false when it was not consumed.
bool decodeByte(osiHdlcDecode_t *d, uint8_t byte)
{
    switch (d->state) {
    case kSearching:
        if (byte == OSI_HDLC_FLAG)
            d->state = kInFrame;
        return true;
    case kInFrame:
        // Tested before storing, so a frame that exactly fills the buffer still completes.
        if (byte == OSI_HDLC_FLAG) {
            if (d->len != 0) // back-to-back flags hold no packet
                d->state = kPacket;
            return true;
        }
        if (byte == OSI_HDLC_ESCAPE) {
            d->state = kEscaped;
            return true;
        }
        return storeByte(d, byte) || handleOverflow(d, false);
    case kEscaped:
        if (!storeByte(d, byte ^ OSI_HDLC_ESCAPE_XOR))
            return handleOverflow(d, true);
        d->state = kInFrame;
        return true;
    // A waiting packet or an overflow consumes nothing until the caller fetches the packet or
    // resets the buffer.
    default:
        return false;
    }
}

// Both the length count and the real encoding go through this one routine, so the two cannot
// disagree about which bytes take two places.
template <typename Emit>
void encodeBytes(const uint8_t *data, uint32_t size, Emit &&emit)
{
    for (uint32_t n = 0; n < size; n++) {
        if (needsEscape(data[n])) {
            emit(OSI_HDLC_ESCAPE);
            emit(data[n] ^ OSI_HDLC_ESCAPE_XOR);
        } else {
            emit(data[n]);
        }
    }
}

uint32_t escapedLength(const uint8_t *data, uint32_t size)
{
    uint32_t len = 0;
    encodeBytes(data, size, [&](uint8_t) { len++; });
    return len;
}

// A null pointer is accepted for an empty buffer, but the array itself must exist even when
// `count` is 0.
bool buffersValid(const osiBuffer_t *bufs, uint32_t count)
{
    if (bufs == nullptr)
        return false;
    for (uint32_t n = 0; n < count; n++) {
        if (bufs[n].ptr == nullptr && bufs[n].size != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

// The buffer stays the caller's. Bytes ahead of the first flag are discarded.
bool osiHdlcDecodeInit(osiHdlcDecode_t *d, void *buf, uint32_t size, uint16_t flags)
{
    if (d == nullptr || buf == nullptr)
        return false;
    d->buf = buf;
    d->size = size;
    d->len = 0;
    d->flags = flags;
    d->state = kSearching;
    return true;
}

// Swaps in a new buffer, usually after an overflow. `len` is the number of decoded bytes it
// already holds; nothing is copied here, so the caller must carry them over first. Without
// `resync` decoding goes on in the same frame, and a pending escape still applies to the next
// byte.
bool osiHdlcDecodeResetBuf(osiHdlcDecode_t *d, void *buf, uint32_t size, uint32_t len, bool resync)
{
    if (d == nullptr || buf == nullptr || size < len)
        return false;
    const bool escape_pending = d->state == kEscaped || d->state == kOverflowEscaped;
    d->buf = buf;
    d->size = size;
    d->len = len;
    if (resync)
        d->state = kSearching;
    else
        d->state = escape_pending ? kEscaped : kInFrame;
    return true;
}

// Returns the number of bytes consumed, which can be less than `size`, as decoding stops at each
// complete packet. Pushing flag, one plain byte, flag, one plain byte returns 3; the caller
// fetches the packet, then pushes the last byte again.
int osiHdlcDecodePush(osiHdlcDecode_t *d, const void *data, uint32_t size)
{
    if (d == nullptr || data == nullptr)
        return -1;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t used = 0;
    while (used < size && d->state != kPacket && d->state != kOverflow && d->state != kOverflowEscaped) {
        if (!decodeByte(d, bytes[used]))
            break;
        used++;
    }
    return static_cast<int>(used);
}

osiHdlcDecodeState_t osiHdlcDecodeGetState(osiHdlcDecode_t *d)
{
    if (d == nullptr)
        return OSI_HDLC_DEC_ST_DECODING;
    if (d->state == kPacket)
        return OSI_HDLC_DEC_ST_PACKET;
    if (d->state == kOverflow || d->state == kOverflowEscaped)
        return OSI_HDLC_DEC_ST_OVERFLOW;
    return OSI_HDLC_DEC_ST_DECODING;
}

// Check the size, not the pointer: with no packet ready, the pointer is still the decoder's buffer
// and the size is 0. A real packet is never empty.
osiBuffer_t osiHdlcDecodeFetchPacket(osiHdlcDecode_t *d)
{
    osiBuffer_t packet = {nullptr, 0};
    if (d == nullptr)
        return packet;
    packet.ptr = d->buf;
    if (d->state != kPacket)
        return packet;
    packet.size = d->len;
    // The packet still lies in the decoder's buffer, and the next push writes over it from the
    // start, so the caller must be done with it by then.
    d->len = 0;
    // Staying in the frame state lets the closing flag of this packet also open the next one.
    d->state = kInFrame;
    return packet;
}

int osiHdlcEncode(void *dst, const void *data, uint32_t size)
{
    if (dst == nullptr || (data == nullptr && size != 0))
        return -1;
    const osiBuffer_t buf = {const_cast<void *>(data), size};
    return osiHdlcEncodeMulti(dst, &buf, 1);
}

// Joins all buffers into one frame with no mark between them. `dst` carries no size, so the caller
// must provide the room: osiHdlcEncodeMultiLen gives the exact need, and twice the payload plus 2
// is the most it can be. `dst` must not overlap the inputs, since the output runs ahead of the
// reading.
int osiHdlcEncodeMulti(void *dst, const osiBuffer_t *bufs, uint32_t count)
{
    if (dst == nullptr || !buffersValid(bufs, count))
        return -1;
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t len = 0;
    out[len++] = OSI_HDLC_FLAG;
    for (uint32_t n = 0; n < count; n++)
        encodeBytes(static_cast<const uint8_t *>(bufs[n].ptr), bufs[n].size, [&](uint8_t b) { out[len++] = b; });
    out[len++] = OSI_HDLC_FLAG;
    return static_cast<int>(len);
}

int osiHdlcEncodeLen(const void *data, uint32_t size)
{
    if (data == nullptr && size != 0)
        return -1;
    const osiBuffer_t buf = {const_cast<void *>(data), size};
    return osiHdlcEncodeMultiLen(&buf, 1);
}

int osiHdlcEncodeMultiLen(const osiBuffer_t *bufs, uint32_t count)
{
    if (!buffersValid(bufs, count))
        return -1;
    // Starts with the two flags. Four payload bytes, one of them a flag value, give 2 + 5 = 7; an
    // empty payload gives 2.
    uint32_t len = 2;
    for (uint32_t n = 0; n < count; n++)
        len += escapedLength(static_cast<const uint8_t *>(bufs[n].ptr), bufs[n].size);
    return static_cast<int>(len);
}

} // extern "C"

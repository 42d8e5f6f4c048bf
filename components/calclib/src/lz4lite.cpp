// The LZ4L container: an 8-byte header ("LZ4L" and the original size, both
// little-endian) in front of one LZ4 block made by the LZ4 library.

#include "calclib.h"

#include <lz4.h>

#include "osi_mem.h"

namespace {

void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" {

int lz4LiteCompress(const void *src, void *dst, int src_size, int dst_cap)
{
    if (dst == nullptr || dst_cap < LZ4L_HEADER_SIZE || src_size < 0 || (src == nullptr && src_size != 0))
        return -1;
    auto *out = static_cast<uint8_t *>(dst);
    // The codec's working state (16 KiB) comes from the heap, not from the
    // caller's stack; the block is the same as LZ4_compress_default's.
    void *state = osiMalloc(static_cast<size_t>(LZ4_sizeofState()));
    if (state == nullptr)
        return -1;
    const int block = LZ4_compress_fast_extState(state, static_cast<const char *>(src),
                                                 reinterpret_cast<char *>(out) + LZ4L_HEADER_SIZE, src_size,
                                                 dst_cap - LZ4L_HEADER_SIZE, 1);
    osiFree(state);
    if (block <= 0)
        return -1;
    putLe32(out, LZ4L_MAGIC);
    putLe32(out + 4, static_cast<uint32_t>(src_size));
    return block + LZ4L_HEADER_SIZE;
}

int lz4LiteDecompress(const void *src, void *dst, int src_size, int dst_cap)
{
    if (src == nullptr || src_size < LZ4L_HEADER_SIZE)
        return -1;
    if (dst_cap < 0 || (dst == nullptr && dst_cap != 0))
        return -1;
    const auto *in = static_cast<const char *>(src);
    return LZ4_decompress_safe(in + LZ4L_HEADER_SIZE, static_cast<char *>(dst), src_size - LZ4L_HEADER_SIZE, dst_cap);
}

int lz4LiteCompressBound(int insize)
{
    const int bound = LZ4_compressBound(insize);
    return bound > 0 ? bound + LZ4L_HEADER_SIZE : 0;
}

int lz4LiteContentSize(const void *src, int src_size)
{
    if (src == nullptr || src_size < LZ4L_HEADER_SIZE)
        return -1;
    const auto *in = static_cast<const uint8_t *>(src);
    if (getLe32(in) != LZ4L_MAGIC)
        return -1;
    return static_cast<int>(getLe32(in + 4));
}

} // extern "C"

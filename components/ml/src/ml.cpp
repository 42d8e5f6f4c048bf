// The registry of character sets and conversions between them, one code
// point at a time.

#include "ml.h"

#include "calclib.h"
#include "osi_mem.h"

mlContext_t gMlCtx;

namespace {

// Takes a descriptor out of the registry; adding one twice would otherwise
// close the list into a ring.
void unlinkCharset(mlCharset_t *chset)
{
    for (mlCharset_t **link = &gMlCtx.charsets; *link != nullptr; link = &(*link)->next) {
        if (*link == chset) {
            *link = chset->next;
            chset->next = nullptr;
            return;
        }
    }
}

// Output room for a conversion: the GBK estimate for UTF-8 to CP936, else
// the target's widest character for every input character and the
// terminator. Never below one terminator.
size_t outputRoom(int from_size, const mlCharset_t *src, const mlCharset_t *dst, int char_count)
{
    size_t room;
    if (src->chset == ML_UTF8 && dst->chset == ML_CP936)
        room = static_cast<size_t>(utf8ToGbkOutputSize(from_size));
    else
        room = static_cast<size_t>(dst->max_bytes) * (static_cast<size_t>(char_count) + 1);
    return room < dst->max_bytes ? dst->max_bytes : room;
}

// Writes one code point, or the target's fill character when the target
// cannot hold it; the bytes written (0 when neither fits).
int writeOrFill(const mlCharset_t *dst, uint8_t *out, int room, uint32_t val)
{
    int len = dst->write_char(out, room, val);
    if (len < 0)
        len = dst->write_char(out, room, dst->invalid_fill_char);
    return (len < 0 || len > room) ? 0 : len;
}

} // namespace

extern "C" {

void mlAddCharset(mlCharset_t *chset)
{
    if (chset == nullptr)
        return;
    unlinkCharset(chset);
    chset->next = gMlCtx.charsets;
    gMlCtx.charsets = chset;
}

void mlInit(void)
{
    gMlCtx.charsets = nullptr;
    mlAddCharset(&iso8859_1Chset);
    mlAddCharset(&gsmChset);
    mlAddCharset(&utf8Chset);
    mlAddCharset(&utf16beChset);
    mlAddCharset(&utf16leChset);
    mlAddCharset(&cp936Chset);
    mlAddCharset(&iraChset);
}

mlCharset_t *_findCharset(uint32_t id)
{
    for (mlCharset_t *chset = gMlCtx.charsets; chset != nullptr; chset = chset->next) {
        if (chset->chset == id)
            return chset;
    }
    return nullptr;
}

bool _charByteCount(const void *s, int size, uint32_t chset, int *char_count, int *byte_count)
{
    const mlCharset_t *cs = _findCharset(chset);
    if (cs == nullptr || s == nullptr || size < 0)
        return false;
    const auto *p = static_cast<const uint8_t *>(s);
    int chars = 0;
    int bytes = 0;
    while (bytes < size) {
        uint32_t val = 0;
        const int used = cs->read_char(p + bytes, size - bytes, &val);
        if (val == 0 || used <= 0)
            return false;
        chars++;
        bytes += used;
    }
    if (char_count != nullptr)
        *char_count = chars;
    if (byte_count != nullptr)
        *byte_count = bytes;
    return true;
}

void *mlConvertStr(const void *from, int from_size, uint32_t from_chset, uint32_t to_chset, int *to_size)
{
    const mlCharset_t *src = _findCharset(from_chset);
    const mlCharset_t *dst = _findCharset(to_chset);
    int char_count = 0;
    int byte_count = 0;
    if (from == nullptr || src == nullptr || dst == nullptr ||
        !_charByteCount(from, from_size, from_chset, &char_count, &byte_count))
        return nullptr;
    const size_t room = outputRoom(from_size, src, dst, char_count);
    auto *out = static_cast<uint8_t *>(osiCalloc(1, room));
    if (out == nullptr)
        return nullptr;
    const auto *in = static_cast<const uint8_t *>(from);
    int left = from_size;
    int written = 0;
    while (left > 0) {
        uint32_t val = 0;
        const int used = src->read_char(in, left, &val);
        if (val == 0 || used <= 0)
            break;
        written += writeOrFill(dst, out + written, static_cast<int>(room) - written, val);
        in += used;
        left -= used;
    }
    // The terminator; a set that refuses 0 ends in the zeroed bytes.
    dst->write_char(out + written, static_cast<int>(room) - written, 0);
    if (to_size != nullptr)
        *to_size = written;
    return out;
}

uint16_t mlGetUnicode(uint16_t oem, uint32_t from_chset)
{
    const mlCharset_t *cs = _findCharset(from_chset);
    if (cs == nullptr)
        return 0;
    const uint8_t bytes[2] = {static_cast<uint8_t>(oem), static_cast<uint8_t>(oem >> 8)};
    uint32_t val = 0;
    const int used = cs->read_char(bytes, sizeof(bytes), &val);
    if (used <= 0 || val == ML_INVALID_CHAR)
        return 0;
    return static_cast<uint16_t>(val);
}

uint16_t mlGetOEM(uint16_t unicode, uint32_t to_chset)
{
    const mlCharset_t *cs = _findCharset(to_chset);
    if (cs == nullptr)
        return 0;
    uint8_t bytes[2] = {0, 0};
    const int len = cs->write_char(bytes, sizeof(bytes), unicode);
    if (len < 1 || len > 2)
        return 0;
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

} // extern "C"

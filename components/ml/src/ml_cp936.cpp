// CP936 in its GB2312 (two-byte EUC) form: bytes below 0x80 are ASCII, two
// bytes with the high bits set carry a GB2312 row and cell. The writer
// searches the table linearly: texts are short and no reverse index is kept.

#include "ml.h"

namespace {

constexpr uint32_t kEucOffset = 0x8080;

// Unicode of a row-and-cell code; 0 when no range holds it.
uint32_t gb2312ToUnicode(uint32_t code)
{
    for (const mlGb2312Range_t &range : gb2312_array) {
        if (code >= range.start && code <= range.end)
            return range.table[code - range.start];
    }
    return 0;
}

// Row-and-cell code of a Unicode value; 0 when absent.
uint32_t unicodeToGb2312(uint32_t unicode)
{
    for (const mlGb2312Range_t &range : gb2312_array) {
        for (uint32_t n = 0; n < range.count; n++) {
            if (range.table[n] == unicode)
                return range.start + n;
        }
    }
    return 0;
}

int readCp936(const void *in, int size, uint32_t *val)
{
    const auto *p = static_cast<const uint8_t *>(in);
    if (size <= 0) {
        *val = 0;
        return 0;
    }
    if (p[0] < 0x80) {
        *val = p[0];
        return 1;
    }
    if (size < 2) {
        *val = 0;
        return size;
    }
    const uint32_t code = ((uint32_t(p[0]) << 8) | p[1]) - kEucOffset;
    const uint32_t unicode = gb2312ToUnicode(code);
    if (unicode == 0) {
        *val = ML_INVALID_CHAR;
        return 1;
    }
    *val = unicode;
    return 2;
}

int writeCp936(void *out, int size, uint32_t val)
{
    auto *p = static_cast<uint8_t *>(out);
    if (val < 0x80) {
        if (p != nullptr && size >= 1)
            p[0] = static_cast<uint8_t>(val);
        return 1;
    }
    if (val > 0xffff)
        return -1;
    const uint32_t code = unicodeToGb2312(val);
    if (code == 0)
        return -1;
    if (p != nullptr && size >= 2) {
        p[0] = static_cast<uint8_t>((code + kEucOffset) >> 8);
        p[1] = static_cast<uint8_t>(code + kEucOffset);
    }
    return 2;
}

} // namespace

mlCharset_t cp936Chset = {ML_CP936, 1, 2, 0x3f, readCp936, writeCp936, nullptr};

// UTF-8 to GBK and UCS-2 to UTF-8.

#include "calclib.h"

#include <string.h>

#include "ml.h"
#include "osi_mem.h"

namespace {

// One 16-bit unit in UTF-8, 1 to 3 bytes; surrogates are taken as they are.
int putUnitUtf8(uint32_t unit, uint8_t *out)
{
    if (unit < 0x80) {
        out[0] = static_cast<uint8_t>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<uint8_t>(0xc0 | (unit >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3f));
        return 2;
    }
    // 0x4E2D becomes E4 B8 AD: the top 4 bits, then two groups of 6. Each half of a surrogate pair
    // comes through here as its own three bytes.
    out[0] = static_cast<uint8_t>(0xe0 | (unit >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3f));
    out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3f));
    return 3;
}

} // namespace

extern "C" {

int utf8ToGbkOutputSize(int utf8_size)
{
    return 2 * utf8_size;
}

int zv_caclu_utf8_to_gbk_memory(const void *utf8, int utf8_size)
{
    (void)utf8;
    return utf8ToGbkOutputSize(utf8_size);
}

int zv_utf8_to_gbk(const char *utf8, int inputlen, int *outputlen, char *gbk)
{
    if (outputlen == nullptr || gbk == nullptr)
        return -1;
    int len = 0;
    void *converted = mlConvertStr(utf8, inputlen, ML_UTF8, ML_CP936, &len);
    if (converted == nullptr)
        return -1;
    // There is no capacity argument, so the caller must have sized `gbk` with utf8ToGbkOutputSize.
    // The converter's buffer belongs to this function and is freed after the copy.
    memcpy(gbk, converted, static_cast<size_t>(len));
    osiFree(converted);
    *outputlen = len;
    return 0;
}

int zv_ucs2_to_utf8(const void *ucs2, int ucs2_num, char *utf8, int *utf8_num)
{
    if (ucs2 == nullptr || utf8 == nullptr || utf8_num == nullptr || ucs2_num <= 0 || ucs2_num % 2 != 0)
        return -1;
    // Two input bytes give at most three output bytes, so twice the input size is enough: 10 bytes
    // are 5 units and at most 15 bytes, with 20 reserved.
    auto *work = static_cast<uint8_t *>(osiMalloc(2 * static_cast<size_t>(ucs2_num)));
    if (work == nullptr)
        return -1;
    const auto *in = static_cast<const uint8_t *>(ucs2);
    int len = 0;
    for (int n = 0; n < ucs2_num; n += 2)
        len += putUnitUtf8(uint32_t(in[n]) | uint32_t(in[n + 1]) << 8, work + len);
    // The output is written after the whole input has been read, so `utf8` may overlap `ucs2`.
    memcpy(utf8, work, static_cast<size_t>(len));
    osiFree(work);
    *utf8_num = len;
    return 0;
}

} // extern "C"

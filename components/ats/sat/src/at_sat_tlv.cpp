// The proactive command's BER-TLV walk (see at_sat_tlv.h).
#include "at_sat_tlv.h"

namespace {

constexpr uint8_t kProactiveTag = 0xD0;
constexpr uint8_t kCommandDetails = 0x01;

/* A length field at raw[at]: its value and the bytes it takes; false when
 * it runs past `end` or is not one of the two forms a proactive command
 * uses. */
bool lengthAt(const uint8_t *raw, size_t at, size_t end, size_t *value, size_t *used)
{
    if (at >= end)
        return false;
    if (raw[at] < 0x80) {
        *value = raw[at];
        *used = 1;
        return true;
    }
    if (raw[at] == 0x81 && at + 1 < end && raw[at + 1] >= 0x80) {
        *value = raw[at + 1];
        *used = 2;
        return true;
    }
    return false;
}

} // namespace

bool satParseProactive(const uint8_t *raw, size_t size, satProactiveHeader_t *out)
{
    if (raw == nullptr || out == nullptr || size < 2 || raw[0] != kProactiveTag)
        return false;
    size_t contents = 0, used = 0;
    if (!lengthAt(raw, 1, size, &contents, &used))
        return false;
    const size_t start = 1 + used;
    if (contents > size - start)
        return false;
    const size_t end = start + contents;
    bool details = false;
    size_t at = start;
    while (at < end) {
        const uint8_t tag = raw[at] & 0x7F; /* the comprehension-required bit aside */
        if (raw[at] == 0x00 || raw[at] == 0xFF || tag == 0x7F)
            return false; /* no such tag; three-byte tags are not used by proactive commands */
        size_t length = 0;
        if (!lengthAt(raw, at + 1, end, &length, &used))
            return false;
        const size_t value = at + 1 + used;
        if (length > end - value)
            return false;
        if (tag == kCommandDetails && !details) {
            if (length != 3)
                return false;
            out->number = raw[value];
            out->type = raw[value + 1];
            out->qualifier = raw[value + 2];
            details = true;
        }
        at = value + length;
    }
    if (!details)
        return false;
    out->length = uint16_t(end);
    return true;
}

size_t packBcch(const uint16_t *arfcn, size_t count, uint8_t *out, size_t room)
{
    const size_t bytes = (count * 10 + 7) / 8;
    if (bytes > room)
        return 0;
    for (size_t i = 0; i < bytes; i++)
        out[i] = 0;
    size_t bit = 0;
    for (size_t i = 0; i < count; i++) {
        for (int b = 9; b >= 0; b--, bit++) {
            if ((arfcn[i] >> b) & 1)
                out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    }
    return bytes;
}

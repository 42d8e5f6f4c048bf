// Base64, hexadecimal and decimal text, and UTF-8 validation.

#include "calclib.h"

#include <string.h>

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kBase64LineLength = 76;

// Up to three bytes as four characters, "=" for the missing ones.
void encodeGroup(const uint8_t *in, int count, char *out)
{
    // Count is tested before in[1] and in[2] are read, so a short group never reads past the
    // input. The single byte "f" (0x66) becomes 0x660000, whose first two six-bit values are 25
    // and 32: "Zg", then "==".
    const uint32_t bits = uint32_t(in[0]) << 16 | uint32_t(count > 1 ? in[1] : 0) << 8 | (count > 2 ? in[2] : 0);
    out[0] = kBase64Alphabet[(bits >> 18) & 0x3f];
    out[1] = kBase64Alphabet[(bits >> 12) & 0x3f];
    out[2] = count > 1 ? kBase64Alphabet[(bits >> 6) & 0x3f] : '=';
    out[3] = count > 2 ? kBase64Alphabet[bits & 0x3f] : '=';
}

// One row of the well-formed UTF-8 byte sequences (Unicode Table 3-7).
struct Utf8Range {
    // Number of positions used in low and high; the remaining ones are zero and are not compared.
    uint8_t length;
    uint8_t low[4];
    uint8_t high[4];
};

// The rows differ mainly in the second byte: E0 starts at A0 and F0 at 90 to refuse overlong
// forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay within U+10FFFF. C0, C1
// and F5 upward appear in no row.
const Utf8Range utf8_valid_ranges[9] = {
    {1, {0x00}, {0x7f}},
    {2, {0xc2, 0x80}, {0xdf, 0xbf}},
    {3, {0xe0, 0xa0, 0x80}, {0xe0, 0xbf, 0xbf}},
    {3, {0xe1, 0x80, 0x80}, {0xec, 0xbf, 0xbf}},
    {3, {0xed, 0x80, 0x80}, {0xed, 0x9f, 0xbf}},
    {3, {0xee, 0x80, 0x80}, {0xef, 0xbf, 0xbf}},
    {4, {0xf0, 0x90, 0x80, 0x80}, {0xf0, 0xbf, 0xbf, 0xbf}},
    {4, {0xf1, 0x80, 0x80, 0x80}, {0xf3, 0xbf, 0xbf, 0xbf}},
    {4, {0xf4, 0x80, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}},
};

// Gives a length only and does not judge the lead: 0x80 gives 2 and 0xff gives 4, and the range
// table then refuses both. The length must be known first so that matchesRange stays within the
// data.
size_t utf8LengthFromLead(uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xf0)
        return 4;
    if (lead >= 0xe0)
        return 3;
    return 2;
}

bool matchesRange(const Utf8Range &range, const uint8_t *data)
{
    for (int n = 0; n < range.length; n++) {
        if (data[n] < range.low[n] || data[n] > range.high[n])
            return false;
    }
    return true;
}

// Ten digits are enough for 2147483647, the largest int32_t.
constexpr uint32_t kMaxDigits = 10;

} // namespace

extern "C" {

// The caller must leave room for four characters per started group of three bytes, two for each
// line break and one terminator. 58 bytes need 76 + 2 + 4 + 1 = 83; the result, 82, leaves out the
// terminator.
int EncodeBase64(const void *in, int in_len, char *out)
{
    if (out == nullptr)
        return 0;
    const auto *bytes = static_cast<const uint8_t *>(in);
    if (bytes == nullptr || in_len < 0)
        in_len = 0;
    int written = 0;
    int line = 0;
    for (int pos = 0; pos < in_len; pos += 3) {
        const int count = (in_len - pos) < 3 ? in_len - pos : 3;
        encodeGroup(bytes + pos, count, out + written);
        written += 4;
        line += 4;
        // 57 bytes fill a line with whole groups and get a break even at the end of the input. 56
        // bytes also give 76 characters, but their last group is padded, so no break follows.
        if (count == 3 && line == kBase64LineLength) {
            out[written++] = '\r';
            out[written++] = '\n';
            line = 0;
        }
    }
    out[written] = '\0';
    return written;
}

int8_t Chr2Num(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int8_t>(c - 'a' + 10);
    return -1;
}

uint8_t Num2Chr(uint8_t n)
{
    if (n <= 9)
        return static_cast<uint8_t>('0' + n);
    if (n <= 15)
        return static_cast<uint8_t>('A' + n - 10);
    return 0xff;
}

bool zorv_string2hex(const char *str, uint16_t length, uint8_t *hex)
{
    if (str == nullptr || hex == nullptr || length % 2 != 0)
        return false;
    for (uint16_t n = 0; n < length; n += 2) {
        const int8_t high = Chr2Num(str[n]);
        const int8_t low = Chr2Num(str[n + 1]);
        // Both digits are checked before the byte is stored. Pairs converted before a bad one stay
        // in hex.
        if (high < 0 || low < 0)
            return false;
        hex[n / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool zorv_str2int32(const char *str, uint32_t maxLen, int32_t *out)
{
    if (str == nullptr || out == nullptr || str[0] == '\0')
        return false;
    const bool negative = str[0] == '-';
    // A minus sign earns one extra character so that ten digits still fit after it, but maxLen
    // counts the sign: "-7" with maxLen 1 is only "-" and fails.
    const uint32_t limit = kMaxDigits + (negative ? 1 : 0);
    const uint32_t max_read = maxLen < limit ? maxLen : limit;
    uint32_t len = 0;
    // Text beyond the limit is cut off, not refused: "12345678901" reads as 1234567890, and "12a"
    // with maxLen 2 as 12.
    while (len < max_read && str[len] != '\0')
        len++;
    const uint32_t first = negative ? 1 : 0;
    if (len <= first)
        return false;
    uint32_t value = 0; // unsigned: overflow wraps instead of being undefined
    for (uint32_t n = first; n < len; n++) {
        if (str[n] < '0' || str[n] > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(str[n] - '0');
    }
    *out = static_cast<int32_t>(negative ? 0u - value : value);
    return true;
}

// Checks the first character only and returns the address just after it, or null if it is
// malformed or cut short.
const uint8_t *zorv_utf8_char_validate(size_t len, const uint8_t *data)
{
    if (data == nullptr || len == 0)
        return nullptr;
    const size_t need = utf8LengthFromLead(data[0]);
    if (len < need)
        return nullptr;
    for (const Utf8Range &range : utf8_valid_ranges) {
        if (range.length == need && matchesRange(range, data))
            return data + need;
    }
    return nullptr;
}

bool zorv_utf8_validate_string(const char *string)
{
    if (string == nullptr)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(string);
    size_t left = strlen(string);
    while (left > 0) {
        const uint8_t *next = zorv_utf8_char_validate(left, p);
        if (next == nullptr)
            return false;
        // A valid character takes at least one byte, so left shrinks on each pass and the loop
        // ends.
        left -= static_cast<size_t>(next - p);
        p = next;
    }
    return true;
}

} // extern "C"

// Dial-string, hexadecimal, DTMF and 7-bit helpers.
#include "zorv_dial_string.h"

#include "calclib.h"

namespace {

// Converts between characters and packed digits, hex, DTMF tones and 7-bit text, with no state
// between calls. The buffer functions return the count written, or -1 for a null pointer or, where
// they check it, a bad symbol; the output may then be partly filled. The caller must provide
// enough room, as no output size is passed. Nibble order differs: dial strings store the first
// digit in the low nibble, hex in the high one.
constexpr uint8_t kFiller = 0xF;
// Indexed by nibble value 0 to 14 and must mirror dialNibble. Value 15 is the filler and has no
// character here.
constexpr char kBcdChars[] = "0123456789*#pw+";

int dialNibble(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    switch (c) {
    case '*': return 10;
    case '#': return 11;
    case 'P': case 'p': return 12;
    case 'W': case 'w': return 13;
    case '+': return 14;
    default: return -1;
    }
}

} // namespace

extern "C" {

int cfwDialStringToBcd(const void *src, unsigned size, void *dst) {
    if (src == nullptr || dst == nullptr)
        return -1;
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < size; i += 2) {
        const int lo = dialNibble(in[i]);
        if (lo < 0)
            return -1;
        // An odd count leaves the filler in the last high nibble: "12345" becomes 21 43 F5 and
        // returns 3.
        int hi = kFiller;
        if (i + 1 < size) {
            hi = dialNibble(in[i + 1]);
            if (hi < 0)
                return -1;
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<int>((size + 1) / 2);
}

int cfwBcdToDialString(const void *src, unsigned size, void *dst) {
    if (src == nullptr || dst == nullptr)
        return -1;
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<char *>(dst);
    int n = 0;
    for (unsigned i = 0; i < size; i++) {
        const uint8_t lo = in[i] & 0xF, hi = in[i] >> 4;
        if (lo == kFiller)
            return -1;
        out[n++] = kBcdChars[lo];
        // A filler in the high nibble ends the number, and later bytes are ignored. The output
        // needs up to 2 * size + 1 bytes.
        if (hi == kFiller)
            break;
        out[n++] = kBcdChars[hi];
    }
    out[n] = 0;
    return n;
}

int cfwHexStrToBytes(const void *src, unsigned size, void *dst) {
    if (src == nullptr || dst == nullptr)
        return -1;
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < size; i += 2) {
        const int hi = Chr2Num(char(in[i]));
        // A missing last digit counts as 0, so "ABC" becomes AB C0.
        const int lo = i + 1 < size ? Chr2Num(char(in[i + 1])) : 0;
        if (hi < 0 || lo < 0)
            return -1;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<int>((size + 1) / 2);
}

int cfwBytesToHexStr(const void *src, unsigned size, char *dst) {
    if (src == nullptr || dst == nullptr)
        return -1;
    // Nothing is written for empty input, not even a closing zero.
    if (size == 0)
        return 0;
    static const char kHex[] = "0123456789ABCDEF";
    const auto *in = static_cast<const uint8_t *>(src);
    for (unsigned i = 0; i < size; i++) {
        dst[2 * i] = kHex[in[i] >> 4];
        dst[2 * i + 1] = kHex[in[i] & 0xF];
    }
    dst[2 * size] = 0;
    return static_cast<int>(2 * size);
}

// Tone numbers differ from dial nibbles: here # is 14 and * is 15, there they are 11 and 10.
int cfwDtmfCharToTone(char c) {
    const uint8_t u = static_cast<uint8_t>(c);
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'D')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'd')
        return u - 'a' + 10;
    if (u == '#')
        return 14;
    if (u == '*')
        return 15;
    return -1;
}

int cfwToneToDtmfChar(uint8_t t) {
    if (t <= 9)
        return static_cast<char>('0' + t);
    if (t <= 13)
        return static_cast<char>('A' + t - 10);
    if (t == 14)
        return '#';
    if (t == 15)
        return '*';
    return -1;
}

// Writes size + size / 7 values and no closing zero. Bytes E8 32 give 68 and 65, "he".
int cfwDecode7Bit(const void *src, unsigned size, void *dst) {
    if (src == nullptr || dst == nullptr)
        return -1;
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<uint8_t *>(dst);
    int n = 0;
    unsigned carry = 0, carryBits = 0;
    for (unsigned i = 0; i < size; i++) {
        // Least significant bits first: each byte completes one septet with
        // the bits left over from the bytes before it.
        const unsigned bits = (static_cast<unsigned>(in[i]) << carryBits) | carry;
        out[n++] = static_cast<uint8_t>(bits & 0x7F);
        carry = bits >> 7;
        carryBits++;
        // After seven bytes the carry is itself a full septet. Seven characters packed in seven
        // bytes therefore yield eight values, the last one from the padding bits.
        if (carryBits == 7) {
            out[n++] = static_cast<uint8_t>(carry & 0x7F);
            carry = 0;
            carryBits = 0;
        }
    }
    return n;
}

// The tens digit sits in the low nibble: 0x21 gives 12.
uint8_t _BcdToDec(uint8_t val) { return static_cast<uint8_t>((val & 0xF) * 10 + (val >> 4)); }

} // extern "C"

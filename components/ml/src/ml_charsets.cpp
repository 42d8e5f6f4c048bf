// Readers and writers of the byte-oriented sets, UTF-8, UTF-16 and the GSM
// 7-bit default alphabet (one character per byte).

#include "ml.h"

namespace {

// ---- ISO-8859-1 and IRA ----

int readIso8859_1(const void *in, int size, uint32_t *val)
{
    // Returning 0 with a value of 0 means nothing was left to read. The readers below share this
    // convention and return the number of bytes consumed otherwise.
    if (size <= 0) {
        *val = 0;
        return 0;
    }
    *val = *static_cast<const uint8_t *>(in);
    return 1;
}

// Returns 1 even when nothing is stored, so a caller can measure with a null `out`. The cast keeps
// only the low eight bits, so callers check the range first.
int writeSingleByte(void *out, int size, uint32_t val)
{
    if (out != nullptr && size >= 1)
        *static_cast<uint8_t *>(out) = static_cast<uint8_t>(val);
    return 1;
}

int writeIso8859_1(void *out, int size, uint32_t val) { return val < 0x100 ? writeSingleByte(out, size, val) : -1; }

// Bytes 0 and 255 end IRA text.
int readIra(const void *in, int size, uint32_t *val)
{
    if (size <= 0) {
        *val = 0;
        return 0;
    }
    // Both end bytes give the value 0 but still count as one byte consumed, unlike empty input,
    // which consumes none.
    const uint8_t byte = *static_cast<const uint8_t *>(in);
    *val = (byte == 0xff) ? 0 : byte;
    return 1;
}

// IRA text carries no terminator of its own: 0 is refused too.
int writeIra(void *out, int size, uint32_t val)
{
    // The check has to come before the narrowing cast: 0x141 would otherwise be stored as 0x41.
    return (val >= 1 && val <= 254) ? writeSingleByte(out, size, val) : -1;
}

// ---- UTF-8 ----

bool isContinuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// Continuation bytes a lead byte asks for; -1 for a byte that leads nothing.
int continuationCount(uint8_t lead)
{
    // Each mask also covers the zero bit below the length bits, so at most one test matches.
    // Continuation bytes (0x80 to 0xbf) and 0xf8 upwards fall through to -1.
    if (lead < 0x80)
        return 0;
    if ((lead & 0xe0) == 0xc0)
        return 1;
    if ((lead & 0xf0) == 0xe0)
        return 2;
    if ((lead & 0xf8) == 0xf0)
        return 3;
    return -1;
}

// RFC 3629 forms; overlong forms and surrogates are let through.
int readUtf8(const void *in, int size, uint32_t *val)
{
    const auto *p = static_cast<const uint8_t *>(in);
    if (size <= 0) {
        *val = 0;
        return 0;
    }
    const int extra = continuationCount(p[0]);
    // Skipping one byte lets reading resume at the next one, so a run of stray bytes yields one
    // invalid character per byte.
    if (extra < 0) {
        *val = ML_INVALID_CHAR;
        return 1;
    }
    // Keeps the loop below from reading past the input. A sequence cut short gives 0 and consumes
    // all that is left, and this is decided before the continuation bytes are looked at.
    if (size < extra + 1) {
        *val = 0;
        return size;
    }
    // Indexed by the number of continuation bytes; strips the length bits from the lead. For E4 B8
    // AD: 0xE4 & 0x0f is 4, adding 0x38 gives 0x138, adding 0x2D gives 0x4E2D.
    static const uint8_t kLeadMask[] = {0x7f, 0x1f, 0x0f, 0x07};
    uint32_t code = p[0] & kLeadMask[extra];
    for (int n = 1; n <= extra; n++) {
        // Only the lead byte is consumed, because the byte that broke the sequence may start a
        // character itself: C3 41 reads as invalid, then as 'A'.
        if (!isContinuation(p[n])) {
            *val = ML_INVALID_CHAR;
            return 1;
        }
        code = (code << 6) | (p[n] & 0x3f);
    }
    *val = code;
    return extra + 1;
}

// Builds the sequence in a local buffer first, so the length is known and returned even when `out`
// is null or too small. Values above 0x10ffff give -1.
int writeUtf8(void *out, int size, uint32_t val)
{
    uint8_t bytes[4];
    int len;
    if (val < 0x80) {
        bytes[0] = static_cast<uint8_t>(val);
        len = 1;
    } else if (val < 0x800) {
        // U+00E9 has 3 above its low six bits and 0x29 in them, which gives C3 A9.
        bytes[0] = static_cast<uint8_t>(0xc0 | (val >> 6));
        bytes[1] = static_cast<uint8_t>(0x80 | (val & 0x3f));
        len = 2;
    } else if (val < 0x10000) {
        bytes[0] = static_cast<uint8_t>(0xe0 | (val >> 12));
        bytes[1] = static_cast<uint8_t>(0x80 | ((val >> 6) & 0x3f));
        bytes[2] = static_cast<uint8_t>(0x80 | (val & 0x3f));
        len = 3;
    } else if (val <= 0x10ffff) {
        bytes[0] = static_cast<uint8_t>(0xf0 | (val >> 18));
        bytes[1] = static_cast<uint8_t>(0x80 | ((val >> 12) & 0x3f));
        bytes[2] = static_cast<uint8_t>(0x80 | ((val >> 6) & 0x3f));
        bytes[3] = static_cast<uint8_t>(0x80 | (val & 0x3f));
        len = 4;
    } else {
        return -1;
    }
    // All or nothing: a sequence that does not fit leaves `out` untouched, never half written.
    if (out != nullptr && size >= len) {
        for (int n = 0; n < len; n++)
            static_cast<uint8_t *>(out)[n] = bytes[n];
    }
    return len;
}

// ---- UTF-16 ----

uint32_t unitAt(const uint8_t *p, bool big_endian)
{
    // Putting the unit together byte by byte makes the result independent of the machine's byte
    // order and of the alignment of `p`.
    return big_endian ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
}

void putUnit(uint8_t *p, uint32_t unit, bool big_endian)
{
    p[big_endian ? 0 : 1] = static_cast<uint8_t>(unit >> 8);
    p[big_endian ? 1 : 0] = static_cast<uint8_t>(unit);
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Decodes one character of either byte order. A unit outside the surrogate range stands for
// itself; a high surrogate is combined with the low one behind it.
int readUtf16(const void *in, int size, uint32_t *val, bool big_endian)
{
    const auto *p = static_cast<const uint8_t *>(in);
    // A single leftover byte is reported as consumed with the value 0; a negative size is treated
    // as empty.
    if (size < 2) {
        *val = 0;
        return size < 0 ? 0 : size;
    }
    const uint32_t unit = unitAt(p, big_endian);
    if (!isHighSurrogate(unit) && !isLowSurrogate(unit)) {
        *val = unit;
        return 2;
    }
    if (isHighSurrogate(unit)) {
        // Two or three bytes left cannot hold the partner, so this counts as cut short, not as
        // invalid.
        if (size < 4) {
            *val = 0;
            return size;
        }
        // Each half carries ten bits above 0x10000. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        const uint32_t low = unitAt(p + 2, big_endian);
        if (isLowSurrogate(low)) {
            *val = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            return 4;
        }
    }
    *val = ML_INVALID_CHAR;
    // Consumes the unpaired unit alone, so the unit after a high surrogate without a partner is
    // read again as a character of its own.
    return 2;
}

// Returns 2 or 4 whether or not the units were stored. Surrogate values are refused, as written
// alone they would not read back.
int writeUtf16(void *out, int size, uint32_t val, bool big_endian)
{
    if ((val >= 0xd800 && val <= 0xdfff) || val > 0x10ffff)
        return -1;
    auto *p = static_cast<uint8_t *>(out);
    if (val < 0x10000) {
        if (p != nullptr && size >= 2)
            putUnit(p, val, big_endian);
        return 2;
    }
    if (p != nullptr && size >= 4) {
        // The subtraction leaves at most 20 bits, ten for each half: 0x1F600 gives 0xF600, split
        // into 0x3D and 0x200, hence D83D DE00.
        const uint32_t offset = val - 0x10000;
        putUnit(p, 0xd800 + (offset >> 10), big_endian);
        putUnit(p + 2, 0xdc00 + (offset & 0x3ff), big_endian);
    }
    return 4;
}

// The descriptors hold plain function pointers without a byte-order argument, so each order gets
// its own pair of wrappers.
int readUtf16be(const void *in, int size, uint32_t *val) { return readUtf16(in, size, val, true); }
int readUtf16le(const void *in, int size, uint32_t *val) { return readUtf16(in, size, val, false); }
int writeUtf16be(void *out, int size, uint32_t val) { return writeUtf16(out, size, val, true); }
int writeUtf16le(void *out, int size, uint32_t val) { return writeUtf16(out, size, val, false); }

// ---- GSM 7-bit default alphabet ----

constexpr uint8_t kGsmEscape = 0x1b;

// Code to Unicode; the escape keeps its own value.
const uint16_t gsmBasic[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // 00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // 08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // 10
    0x03A3, 0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9, // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // 58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // 78
};

struct GsmExtension {
    uint8_t code; // the byte after the escape
    uint16_t unicode;
};

// Searched in this order.
const GsmExtension gsmExt[11] = {
    {0x0A, 0x000A}, {0x14, 0x005E}, {0x1B, 0x0020}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

// Null until mlSetCscsGetter() is called; writeGsm() checks for that before calling it.
mlCscsGetter_t gCscsGetter;

int readGsm(const void *in, int size, uint32_t *val)
{
    const auto *p = static_cast<const uint8_t *>(in);
    if (size <= 0) {
        *val = 0;
        return 0;
    }
    // Must precede the lookup, since gsmBasic has only 128 entries.
    if (p[0] > 0x7f) {
        *val = ML_INVALID_CHAR;
        return 1;
    }
    if (p[0] != kGsmEscape) {
        *val = gsmBasic[p[0]];
        return 1;
    }
    if (size < 2) {
        *val = 0;
        return size;
    }
    for (const GsmExtension &ext : gsmExt) {
        if (ext.code == p[1]) {
            *val = ext.unicode;
            return 2;
        }
    }
    *val = ML_INVALID_CHAR;
    // Consumes only the escape, so the byte after it is read as a basic character: 1B 41 gives
    // invalid, then 'A'.
    return 1;
}

int writeGsmBytes(void *out, int size, const uint8_t *bytes, int len)
{
    if (out != nullptr && size >= len) {
        for (int n = 0; n < len; n++)
            static_cast<uint8_t *>(out)[n] = bytes[n];
    }
    return len;
}

int writeGsm(void *out, int size, uint32_t val)
{
    // gsmBasic maps 0x1b to itself, so without this test the search below would write a bare
    // escape, which the reader joins with the next byte.
    if (val == kGsmEscape)
        return -1;
    // The basic table goes first so that characters found in both take one byte: a line feed
    // becomes 0A, not 1B 0A, and a space 20, not 1B 1B.
    for (uint32_t code = 0; code < 128; code++) {
        if (gsmBasic[code] == val) {
            const uint8_t byte = static_cast<uint8_t>(code);
            return writeGsmBytes(out, size, &byte, 1);
        }
    }
    for (const GsmExtension &ext : gsmExt) {
        if (ext.unicode == val) {
            const uint8_t bytes[2] = {kGsmEscape, ext.code};
            return writeGsmBytes(out, size, bytes, 2);
        }
    }
    // Reached only by values in neither table. A backtick is then written as 0x60, a byte that
    // readGsm() turns into U+00BF, so such text does not survive a round trip.
    if (val < 0x80 && gCscsGetter != nullptr && gCscsGetter() == ML_ISO8859_1) {
        const uint8_t byte = static_cast<uint8_t>(val);
        return writeGsmBytes(out, size, &byte, 1);
    }
    return -1;
}

} // namespace

extern "C" {

void mlSetCscsGetter(mlCscsGetter_t getter) { gCscsGetter = getter; }

// The descriptors are writable because the registry chains them through their last field. The
// fourth value is the fill for characters the set cannot hold: '?' (0x3f) or a space (0x20).
mlCharset_t iso8859_1Chset = {ML_ISO8859_1, 1, 1, 0x3f, readIso8859_1, writeIso8859_1, nullptr};
mlCharset_t utf8Chset = {ML_UTF8, 1, 4, 0x3f, readUtf8, writeUtf8, nullptr};
mlCharset_t utf16beChset = {ML_UTF16BE, 2, 4, 0x3f, readUtf16be, writeUtf16be, nullptr};
mlCharset_t utf16leChset = {ML_UTF16LE, 2, 4, 0x3f, readUtf16le, writeUtf16le, nullptr};
mlCharset_t gsmChset = {ML_GSM, 1, 2, 0x20, readGsm, writeGsm, nullptr};
mlCharset_t iraChset = {ML_IRA, 1, 1, 0x20, readIra, writeIra, nullptr};

} // extern "C"

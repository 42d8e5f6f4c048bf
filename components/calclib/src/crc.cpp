// Checksums. The reflected CRC tables are built at compile time.

#include "calclib.h"

namespace {

template <typename T>
struct ReflectedTable {
    T entries[256];
};

// One table entry per byte value for a reflected polynomial.
template <typename T>
constexpr ReflectedTable<T> makeReflectedTable(T reflected_poly)
{
    // The braces are needed: before C++20 a constexpr function may not leave a variable
    // uninitialised.
    ReflectedTable<T> table = {};
    for (unsigned byte = 0; byte < 256; byte++) {
        T reg = static_cast<T>(byte);
        // Eight shifts, one for each bit of the byte, lowest first. Byte 1 with 0xEDB88320 ends as
        // 0x77073096, which the static_assert below checks.
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 1) ? static_cast<T>((reg >> 1) ^ reflected_poly) : static_cast<T>(reg >> 1);
        table.entries[byte] = reg;
    }
    return table;
}

constexpr auto kCrc32Table = makeReflectedTable<uint32_t>(0xEDB88320u); // 0x04C11DB7 reflected
constexpr auto kCrc8RohcTable = makeReflectedTable<uint8_t>(0xE0);    // 0x07 reflected
constexpr uint16_t kCrc16ArcPoly = 0xA001;                            // 0x8005 reflected

static_assert(kCrc32Table.entries[1] == 0x77073096u, "CRC-32 table");

// Bare register update with no inversion at either end, so that both CRC-32 forms can share it and
// choose their own start and finish.
uint32_t crc32Register(uint32_t reg, const uint8_t *p, size_t len)
{
    for (size_t n = 0; n < len; n++)
        reg = kCrc32Table.entries[(reg ^ p[n]) & 0xff] ^ (reg >> 8);
    return reg;
}

} // namespace

extern "C" {

uint32_t crc32Init(void) { return 0; }

uint32_t crc32Update(uint32_t crc, const void *p, size_t len)
{
    if (p == nullptr || len == 0)
        return crc;
    // Between calls crc is held in its finished, inverted form. Inverting it first recovers the
    // register, which lets pieces be chained and makes 0 the right start, since ~0 is all ones.
    return ~crc32Register(~crc, static_cast<const uint8_t *>(p), len);
}

uint32_t crc32Calc(const void *p, size_t len) { return crc32Update(0, p, len); }

uint32_t crc32VariantInit(void) { return 0; }

uint32_t crc32VariantUpdate(uint32_t crc, const void *p, size_t len)
{
    if (p == nullptr)
        return crc;
    // A zero length needs no test: the loop does not run and crc comes back unchanged.
    return crc32Register(crc, static_cast<const uint8_t *>(p), len);
}

uint8_t crc8RohcCalc(const void *p, size_t size)
{
    uint8_t reg = 0xff;
    if (p == nullptr)
        return reg;
    const auto *bytes = static_cast<const uint8_t *>(p);
    // The lookup replaces the whole 8-bit register, so nothing is left to shift and XOR in as
    // CRC-32 does.
    for (size_t n = 0; n < size; n++)
        reg = kCrc8RohcTable.entries[reg ^ bytes[n]];
    return reg;
}

uint16_t crc16NvCalc(const void *p, size_t len)
{
    uint16_t reg = 0;
    if (p == nullptr)
        return reg;
    const auto *bytes = static_cast<const uint8_t *>(p);
    for (size_t n = 0; n < len; n++) {
        reg ^= bytes[n];
        // Works the polynomial through bit by bit, without a table, after the byte has been XORed
        // into the low half.
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ kCrc16ArcPoly) : static_cast<uint16_t>(reg >> 1);
    }
    return reg;
}

} // extern "C"

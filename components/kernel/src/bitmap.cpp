/*
 * Sets, clears and tests single bits in an array of 32-bit words: bit 37 is mask 0x20 in word 1.
 */
#include "osi_bitmap.h"

namespace {
constexpr uint32_t bitOf(unsigned n) { return 1u << (n % 32); }
} // namespace

extern "C" void osiBitmapSet(uint32_t *bitmap, unsigned n) { bitmap[n / 32] |= bitOf(n); }

extern "C" void osiBitmapClear(uint32_t *bitmap, unsigned n) { bitmap[n / 32] &= ~bitOf(n); }

extern "C" bool osiBitmapIsSet(const uint32_t *bitmap, unsigned n) { return (bitmap[n / 32] & bitOf(n)) != 0; }

/* The stack's Internet checksum (LWIP_CHKSUM, lwipopts.h).
 *
 * Same contract as the library's own routine: the one's-complement sum of
 * the 16-bit words of `data` as they lie in memory, folded to 16 bits and
 * not inverted, byte-swapped when the data starts on an odd address. The
 * one's-complement sum does not depend on the order of its terms, so it is
 * taken over 32-bit words with the carry of each addition added back at
 * once (an add and an add-with-carry), in two independent sums over a
 * 32-byte stride that meet at the end: no test per word, no loop step per
 * eight bytes as in the library's third routine. Every packet sent and
 * received is summed, so this is on the packet path's hottest loop. */
#include <stdint.h>
#include <string.h>

#include "lwip/opt.h"

namespace {

/* 32 bits read from any alignment (the compiler makes it one load where
 * that is allowed). */
inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* One's-complement addition: the carry out comes back in at the bottom. */
inline uint32_t addCarry(uint32_t sum, uint32_t word)
{
    uint32_t r;
    const uint32_t carry = __builtin_add_overflow(sum, word, &r) ? 1u : 0u;
    return r + carry;
}

} // namespace

extern "C" u16_t lwip_port_chksum(const void *dataptr, int len)
{
    const uint8_t *p = static_cast<const uint8_t *>(dataptr);
    if (len <= 0)
        return 0;
    /* An odd start: the first byte is the high half of a word that lies
     * across the pointer; summing from the next byte on gives the same sum
     * byte-swapped, which the end undoes. */
    const bool odd = (reinterpret_cast<uintptr_t>(p) & 1u) != 0;
    uint16_t first = 0;
    if (odd) {
        reinterpret_cast<uint8_t *>(&first)[1] = *p++;
        len--;
    }
    uint32_t a = 0, b = 0;
    while (len >= 32) {
        a = addCarry(a, load32(p));
        b = addCarry(b, load32(p + 4));
        a = addCarry(a, load32(p + 8));
        b = addCarry(b, load32(p + 12));
        a = addCarry(a, load32(p + 16));
        b = addCarry(b, load32(p + 20));
        a = addCarry(a, load32(p + 24));
        b = addCarry(b, load32(p + 28));
        p += 32;
        len -= 32;
    }
    while (len >= 4) {
        a = addCarry(a, load32(p));
        p += 4;
        len -= 4;
    }
    uint32_t s = addCarry(a, b);
    if (len >= 2) {
        s = addCarry(s, load16(p));
        p += 2;
        len -= 2;
    }
    uint16_t last = 0;
    if (len > 0)
        reinterpret_cast<uint8_t *>(&last)[0] = *p;
    s = addCarry(s, last);
    s = addCarry(s, first);
    s = (s & 0xffffu) + (s >> 16);
    s = (s & 0xffffu) + (s >> 16);
    if (odd)
        s = ((s & 0xffu) << 8) | (s >> 8);
    return u16_t(s);
}

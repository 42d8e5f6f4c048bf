/* Router advertisements reaching the dialled-in host: the flags byte is
 * forced to "other settings only" with a checksum that still holds; what is
 * not an advertisement, or is cut short, is left as it came. */
#include <gtest/gtest.h>

#include <vector>

#include "ip6_host_answers.h"

namespace {

/* Sums the pseudo-header and the message as the host does: a valid
 * checksum makes it 0xFFFF. */
uint16_t verify(const std::vector<uint8_t> &p)
{
    uint32_t acc = 0;
    for (size_t i = 8; i < 40; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    const size_t len = size_t(p[4] << 8 | p[5]);
    acc += uint32_t(len) + 58;
    for (size_t i = 40; i < 40 + len; i += 2)
        acc += uint32_t(p[i] << 8 | (i + 1 < 40 + len ? p[i + 1] : 0));
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(acc);
}

/* An advertisement from fe80::1 to ff02::1 with one 8-byte option. */
std::vector<uint8_t> advertisement(uint8_t flags, uint8_t type = 134)
{
    std::vector<uint8_t> p(40 + 24, 0);
    p[0] = 0x60;
    p[5] = 24;
    p[6] = 58;
    p[7] = 255;
    p[8] = 0xfe, p[9] = 0x80, p[23] = 1;
    p[24] = 0xff, p[25] = 0x02, p[39] = 1;
    p[40] = type;
    p[44] = 64;
    p[45] = flags;
    p[46] = 0x07, p[47] = 0x08; /* router lifetime */
    p[56] = 1, p[57] = 1, p[58] = 0x02, p[63] = 0x33;
    /* A valid checksum to start from. */
    uint16_t sum = verify(p);
    const uint16_t c = uint16_t(~sum);
    p[42] = uint8_t(c >> 8);
    p[43] = uint8_t(c);
    return p;
}

} // namespace

TEST(PppRouterAdvertisement, FlagsForcedAndChecksumKept)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> in;
        size_t len;         /* bytes handed over */
        bool changed;       /* only flags and checksum may change */
    };
    const Case cases[] = {
        {"managed and other flags", advertisement(0xC0), 64, true},
        {"no flags", advertisement(0x00), 64, true},
        {"already other only", advertisement(0x40), 64, false},
        {"neighbour solicitation", advertisement(0xC0, 135), 64, false},
        {"cut short of its header", advertisement(0xC0), 50, false},
        {"shorter than its length field", advertisement(0xC0), 60, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.in;
        ip6_rewrite_router_advertisement(p.data(), c.len);
        if (!c.changed) {
            EXPECT_EQ(p, c.in);
            continue;
        }
        EXPECT_EQ(p[45], 0x40);
        EXPECT_EQ(verify(p), 0xFFFF) << "the host accepts the checksum";
        std::vector<uint8_t> rest = p, orig = c.in;
        for (size_t i : {42, 43, 45})
            rest[i] = orig[i] = 0;
        EXPECT_EQ(rest, orig) << "nothing else changes";
    }
    EXPECT_FALSE(ip6_is_router_advertisement(nullptr, 64));
}

/* The stack's checksum routine (LWIP_CHKSUM of the port) against the
 * library's own third algorithm, which stays built as the reference, and
 * against sums worked out by hand. */
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "lwip/inet_chksum.h"

extern "C" u16_t lwip_standard_chksum(const void *dataptr, int len);

namespace {

/* xorshift: the same bytes on every run. */
std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed | 1u;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 7);
    }
    return v;
}

} // namespace

TEST(LwipChksum, MatchesTheLibraryAtEveryLengthAndAlignment)
{
    /* Every start offset within a word (odd starts take the swapped path)
     * and every length up to beyond the unrolled loop's stride, plus full
     * segments; all-0xFF data makes the carries pile up. */
    for (uint32_t seed : {1u, 7u, 0xdeadbeefu}) {
        const auto data = bytes(1600, seed);
        for (size_t offset = 0; offset < 8; offset++) {
            for (int len = 0; len <= 70; len++)
                ASSERT_EQ(LWIP_CHKSUM(data.data() + offset, len), lwip_standard_chksum(data.data() + offset, len))
                    << "seed " << seed << " offset " << offset << " length " << len;
            for (int len : {536, 576, 1199, 1500, 1592})
                ASSERT_EQ(LWIP_CHKSUM(data.data() + offset, len), lwip_standard_chksum(data.data() + offset, len))
                    << "seed " << seed << " offset " << offset << " length " << len;
        }
    }
    const std::vector<uint8_t> ones(1601, 0xff);
    for (size_t offset = 0; offset < 4; offset++)
        for (int len : {1, 2, 3, 15, 16, 17, 1500, 1597})
            ASSERT_EQ(LWIP_CHKSUM(ones.data() + offset, len), lwip_standard_chksum(ones.data() + offset, len));
}

TEST(LwipChksum, KnownSums)
{
    struct Case {
        std::vector<uint8_t> data;
        uint16_t header_sum; /* the IPv4 header checksum field it yields */
    };
    /* An IPv4 header whose checksum field (bytes 10..11) is zero, and the
     * value that belongs there. */
    const Case header = {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00,
                          0x01, 0xc0, 0xa8, 0x00, 0xc7},
                         0xb861};
    EXPECT_EQ(lwip_htons(inet_chksum(header.data.data(), u16_t(header.data.size()))), header.header_sum);
    /* Filled in, the header sums to zero (all ones before the inversion). */
    auto filled = header.data;
    filled[10] = 0xb8;
    filled[11] = 0x61;
    EXPECT_EQ(inet_chksum(filled.data(), u16_t(filled.size())), 0);
    /* No bytes, and zeros only: a sum of 0. */
    EXPECT_EQ(LWIP_CHKSUM(filled.data(), 0), 0);
    const std::vector<uint8_t> zeros(40, 0);
    EXPECT_EQ(LWIP_CHKSUM(zeros.data(), 40), 0);
    /* Ones only: all ones, never the other zero. */
    const std::vector<uint8_t> ones(40, 0xff);
    EXPECT_EQ(LWIP_CHKSUM(ones.data(), 40), 0xffff);
}

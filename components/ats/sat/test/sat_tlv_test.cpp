// The proactive command's BER-TLV walk: what the card sends is taken only
// when every length in it stays inside what arrived.
#include <gtest/gtest.h>

#include <vector>

#include "../src/at_sat_tlv.h"

namespace {

// Table-driven checks of satParseProactive and packBcch on hand-built bytes, with no card or modem
// behind them. A row pairs the input with the verdict and, for an accepted command, the header
// fields expected; refused rows leave those fields zero because they are not compared. After each
// table comes one input too long to spell out as a row.
struct Case {
    const char *what;
    std::vector<uint8_t> raw;
    bool ok;
    uint8_t type, qualifier;
    uint16_t length;
};

TEST(SatTlv, TakesOnlyCommandsWhoseLengthsHold)
{
    // The expected length counts tag and length byte too: contents 0x09 start at offset 2, so the
    // command ends at 11. The second row has 13 bytes but still gives 11.
    const Case cases[] = {
        {"DISPLAY TEXT, short lengths", {0xD0, 0x09, 0x81, 0x03, 0x01, 0x21, 0x80, 0x82, 0x02, 0x81, 0x02}, true,
         0x21, 0x80, 11},
        {"details not first, bytes after the command", {0xD0, 0x09, 0x82, 0x02, 0x81, 0x82, 0x01, 0x03, 0x02, 0x27,
                                                         0x00, 0xEE, 0xEE}, true, 0x27, 0x00, 11},
        {"no command details", {0xD0, 0x04, 0x82, 0x02, 0x81, 0x82}, false, 0, 0, 0},
        {"outer length past the data", {0xD0, 0x0A, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"inner length past the command", {0xD0, 0x05, 0x81, 0x04, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"contents shorter than the objects", {0xD0, 0x04, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"0x81 form for a short length", {0xD0, 0x81, 0x05, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"two-byte length form", {0xD0, 0x82, 0x00, 0x05, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"details of the wrong size", {0xD0, 0x04, 0x81, 0x02, 0x01, 0x21}, false, 0, 0, 0},
        {"not a proactive command", {0xD1, 0x05, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"a tag that cannot be", {0xD0, 0x07, 0xFF, 0x00, 0x81, 0x03, 0x01, 0x21, 0x80}, false, 0, 0, 0},
        {"truncated length", {0xD0, 0x81}, false, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        satProactiveHeader_t h = {};
        // An empty row passes nullptr explicitly, since data() of an empty vector need not be
        // null.
        const bool ok = satParseProactive(c.raw.empty() ? nullptr : c.raw.data(), c.raw.size(), &h);
        EXPECT_EQ(ok, c.ok) << c.what;
        // The header is compared only on success: the parser may fill number, type and qualifier
        // before a later object makes it return false.
        if (ok && c.ok) {
            EXPECT_EQ(h.type, c.type) << c.what;
            EXPECT_EQ(h.qualifier, c.qualifier) << c.what;
            EXPECT_EQ(h.length, c.length) << c.what;
        }
    }
    // A long command: its contents' length in the 0x81 form.
    std::vector<uint8_t> big = {0xD0, 0x81, 0x8C, 0x81, 0x03, 0x01, 0x21, 0x00, 0x8D, 0x81, 0x84, 0x04};
    // 12 bytes plus 0x83 make 143: a 3-byte header and 0x8C (140) of contents, being 5 for the
    // details, 3 for the text object's header and 0x84 (132) for its value.
    big.resize(big.size() + 0x83, 'x');
    satProactiveHeader_t h = {};
    ASSERT_TRUE(satParseProactive(big.data(), big.size(), &h));
    EXPECT_EQ(h.length, big.size());
}

TEST(SatTlv, PacksTheBcchListTenBitsEach)
{
    struct Pack {
        std::vector<uint16_t> arfcn;
        std::vector<uint8_t> packed;
    };
    // For {1, 2} the 20 bits 0000000001 0000000010 split into 00, 40 and 2 padded to 20. Four
    // channels fill five bytes with no padding.
    const Pack packs[] = {
        {{0x3FF}, {0xFF, 0xC0}},
        {{1, 2}, {0x00, 0x40, 0x20}},
        {{0x200, 0x001, 0x3FF, 0x155}, {0x80, 0x00, 0x1F, 0xFD, 0x55}},
        {{}, {}},
    };
    for (const Pack &p : packs) {
        uint8_t out[64];
        const size_t n = packBcch(p.arfcn.data(), p.arfcn.size(), out, sizeof out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), p.packed) << p.arfcn.size() << " channels";
    }
    // 52 channels need 65 bytes: more than the answer holds.
    std::vector<uint16_t> many(52, 1);
    uint8_t out[64];
    // 51 channels take exactly 64 bytes, so 52 is the first count refused.
    EXPECT_EQ(packBcch(many.data(), many.size(), out, sizeof out), 0u);
}

} // namespace

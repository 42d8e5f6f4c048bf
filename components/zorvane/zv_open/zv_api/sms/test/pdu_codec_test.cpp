// The SMS PDU codec's own rules: where a text is split and what each part's
// header holds, the alphabets, the references, and the decoder's answer to
// malformed PDUs from the network (a clear -1 and a cleared record, never a
// read past the data: every prefix of a good PDU is tried, and the sanitizer
// build runs these cases too).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/zv_sms_pdu_internal.h"
#include "zv_sms_pdu.h"

namespace {

using namespace zv::smspdu;

// Each string is one part's whole PDU in hex. An empty vector means the codec refused the text; an
// accepted empty text still gives one part, so the two cannot be confused.
std::vector<std::string> encode(const std::string &text, int type, const char *smsc = "+4917000",
                                const char *dest = "+491234567")
{
    std::vector<std::string> out;
    PDUS *pdus = zv_pdu_encode(smsc, dest, text.data(), int(text.size()), type);
    if (pdus == nullptr)
        return out;
    for (int i = 0; i < pdus->count; i++)
        out.push_back(pdus->PDU[i]);
    zv_pdus_free(pdus);
    return out;
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// The TPDU fields of one of our SUBMIT PDUs with an empty or given centre.
struct Submit {
    std::string fo, udl, header, dcs;
};

// Walks the PDU by hex offsets, two characters per octet. For 0591947100F01100099194214365F7 the
// centre length 05 puts `at` at 12; the digit count 09 at 16 means 5 octets from 20, so da_end is
// 30. Protocol identifier, DCS, validity period and UDL follow, one octet each.
Submit fields(const std::string &pdu)
{
    size_t at = 2 + 2 * std::stoul(pdu.substr(0, 2), nullptr, 16);
    Submit s;
    s.fo = pdu.substr(at, 2);
    size_t digits = std::stoul(pdu.substr(at + 4, 2), nullptr, 16);
    size_t da_end = at + 8 + 2 * ((digits + 1) / 2);
    s.dcs = pdu.substr(da_end + 2, 2);
    s.udl = pdu.substr(da_end + 6, 2);
    // 0x51 is 0x11 with the user-data-header bit 0x40 set. Only then do the 6 octets after UDL
    // hold a concatenation header; otherwise they are text and `header` stays empty.
    if (s.fo == "51")
        s.header = pdu.substr(da_end + 8, 12);
    return s;
}

// UDL counts septets here, and the 6 header octets with their fill bit take 7 of them. A euro sign
// costs 2 septets, so a part of 153 takes 76 signs and leaves one septet unused: 7 + 152 = 159,
// 0x9F. The 5 signs left give 7 + 10 = 17, 0x11.
TEST(SmsPduEncode, GsmTextIsSplitAt160And153Septets)
{
    struct Case {
        std::string text;
        std::vector<std::string> udl; // per part
    } cases[] = {
        {repeat("a", 160), {"A0"}},
        {repeat("a", 161), {"A0", "0F"}},           // 7 header septets + 153, then 7 + 8
        {repeat("\xE2\x82\xAC", 80), {"A0"}},       // 80 euro signs: 160 septets
        {repeat("\xE2\x82\xAC", 81), {"9F", "11"}}, // 76 signs (152 septets) + 5
        {"", {"00"}},
    };
    for (const Case &c : cases) {
        auto pdus = encode(c.text, ZV_PDU_TYPE_GSM7);
        ASSERT_EQ(pdus.size(), c.udl.size()) << c.text.size();
        for (size_t i = 0; i < pdus.size(); i++) {
            Submit s = fields(pdus[i]);
            EXPECT_EQ(s.udl, c.udl[i]) << c.text.size() << " part " << i;
            EXPECT_EQ(s.dcs, "00");
            EXPECT_EQ(s.fo, pdus.size() > 1 ? "51" : "11");
        }
    }
}

// The bytes D0 B6 are one character of a single UTF-16 unit, so the limits apply to units and not
// to input bytes. UDL counts octets for UCS-2: 70 units are 140, 0x8C.
TEST(SmsPduEncode, Ucs2TextIsSplitAt70And67UnitsWithoutBreakingAPair)
{
    auto whole = encode(repeat("\xD0\xB6", 70), ZV_PDU_TYPE_UCS2);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(fields(whole[0]).udl, "8C");
    EXPECT_EQ(fields(whole[0]).dcs, "08");

    auto split = encode(repeat("\xD0\xB6", 71), ZV_PDU_TYPE_UCS2);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(fields(split[0]).udl, "8C"); // 6 + 2 x 67
    EXPECT_EQ(fields(split[1]).udl, "0E"); // 6 + 2 x 4

    // 66 characters and a pair would be 68 units: the pair opens part two.
    auto pair = encode(repeat("\xD0\xB6", 66) + "\xF0\x9F\x98\x80" + repeat("\xD0\xB6", 3), ZV_PDU_TYPE_UCS2);
    // 66 + 2 + 3 is 71 units, one above the single-message limit, so the text has to be split.
    // Part one then stays one unit short of its 67: 6 + 2 x 66 = 138, 0x8A.
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(fields(pair[0]).udl, "8A");
    EXPECT_NE(pair[1].find("D83DDE00"), std::string::npos);
}

TEST(SmsPduEncode, KnownPdusAndHeaders)
{
    // The same octets as another codec gives for this message.
    auto one = encode("Hello [x] \xE2\x82\xAC", ZV_PDU_TYPE_GSM7, "+4917000", "+491234567");
    ASSERT_EQ(one.size(), 1u);
    // The centre's length 05 counts its type octet and four digit octets, while the destination's
    // 09 counts digits. The text takes 14 septets, 0x0E, because both brackets and the euro sign
    // need an escape.
    EXPECT_EQ(one[0], "0591947100F01100099194214365F70000FF0EC8329BFD066D78F88D0FB42903");

    // Empty centre; national destination; empty destination.
    EXPECT_EQ(encode("a", 0, "", "123")[0].substr(0, 12), "001100038121");
    // A null centre is written like an empty one, as length 00. An empty destination is accepted
    // and goes out as length 00 with type 80, unlike a lone plus sign, which is refused.
    EXPECT_EQ(encode("a", 0, nullptr, "")[0].substr(0, 10), "0011000080");
    EXPECT_EQ(encode(repeat("a", 161), 0, "", "1")[0].substr(0, 4), "0051");

    // Headers 050003rr0n0i, one reference per call, each the next.
    auto first = encode(repeat("a", 161), ZV_PDU_TYPE_GSM7);
    auto second = encode(repeat("b", 200), ZV_PDU_TYPE_GSM7);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    std::string h1 = fields(first[0]).header, h2 = fields(first[1]).header, h3 = fields(second[0]).header;
    // In the header 050003rr0201 five octets follow the length: element 00, its data length 03,
    // then reference, total and part number. Both parts must carry the same reference, or the
    // receiver cannot join them.
    EXPECT_EQ(h1.substr(0, 6), "050003");
    EXPECT_EQ(h1.substr(8), "0201");
    EXPECT_EQ(h2.substr(8), "0202");
    EXPECT_EQ(h2.substr(6, 2), h1.substr(6, 2));
    unsigned r1 = std::stoul(h1.substr(6, 2), nullptr, 16), r3 = std::stoul(h3.substr(6, 2), nullptr, 16);
    // The counter wraps at 255, so 254 is followed by 0. The comparison needs the two encode calls
    // to follow each other with no other split text in between.
    EXPECT_EQ(r3, (r1 + 1) % 255);
}

TEST(SmsPduEncode, PartCountIsLimitedTo255)
{
    // 153 x 255 = 39015 characters fill all the parts exactly. One more would need part 256, which
    // the one-octet count cannot express, and the whole text is then refused.
    EXPECT_EQ(encode(repeat("a", 153 * 255), ZV_PDU_TYPE_GSM7).size(), 255u);
    EXPECT_TRUE(encode(repeat("a", 153 * 255 + 1), ZV_PDU_TYPE_GSM7).empty());
}

// Each row has one flaw and is otherwise acceptable. The ill-formed UTF-8 rows with type 1 use
// UCS-2, so that the refusal comes from the bytes and not from a character the GSM alphabet lacks.
TEST(SmsPduEncode, RefusesWhatItCannotSendFaithfully)
{
    struct Case {
        const char *what;
        const char *smsc, *dest;
        std::string text;
        int type;
    } cases[] = {
        {"unknown alphabet", "", "1", "a", 2},
        {"negative alphabet", "", "1", "a", -1},
        {"character outside the GSM alphabet", "", "1", "\xD0\xB6", 0},
        {"character outside the basic plane in GSM", "", "1", "\xF0\x9F\x98\x80", 0},
        {"cut UTF-8", "", "1", "\xC3", 1},
        {"overlong UTF-8", "", "1", "\xC0\x80", 1},
        {"encoded surrogate", "", "1", "\xED\xA0\x80", 1},
        {"Latin-1 byte", "", "1", "caf\xE9", 0},
        {"21-digit destination", "", "+123456789012345678901", "a", 0},
        {"letters in the destination", "", "12a4", "a", 0},
        {"21-digit centre", "123456789012345678901", "1", "a", 0},
        {"centre without digits", "+", "1", "a", 0},
        {"destination without digits", "", "+", "a", 0},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(encode(c.text, c.type, c.smsc, c.dest).empty()) << c.what;
    EXPECT_EQ(zv_pdu_encode("", nullptr, "a", 1, 0), nullptr);
    EXPECT_EQ(zv_pdu_encode("", "1", nullptr, 1, 0), nullptr);
    EXPECT_EQ(zv_pdu_encode("", "1", "a", -1, 0), nullptr);
    // 20 digits are the most an address holds.
    EXPECT_EQ(encode("a", 0, "+12345678901234567890", "+12345678901234567890").size(), 1u);
}

// A DELIVER: centre +4917000, first octet, sender, PID 0, DCS, time stamp
// 2025-03-04 05:06:07, user-data length and user data.
std::string deliver(const std::string &oa, const std::string &dcs, const std::string &udl, const std::string &ud,
                    const std::string &fo = "04", const std::string &sca = "0591947100F0")
{
    // Length and user data come in separately so that a case can make them disagree. The time
    // stamp's octets hold swapped digits, 52 for 25, and the last one is the time zone.
    return sca + fo + oa + "00" + dcs + "52304050607000" + udl + ud;
}

std::string packedHex(const std::vector<uint8_t> &septets)
{
    uint8_t packed[140];
    int n = BIT7Pack(septets.data(), int(septets.size()), 0, packed, int(sizeof packed));
    std::string out;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", packed[i]);
        out += b;
    }
    return out;
}

int decode(const std::string &pdu, ZV_SMS_STATUS_INFO *info)
{
    return pdu_decode(info, pdu.data(), int(pdu.size()));
}

// The alphanumeric sender's length 0D counts half-octets: 52 bits hold 7 packed septets, InfoSvc.
// After a 6-octet header the text starts at the next septet boundary, bit 49, so C2 shifted right
// by one gives 61, the letter a, and UDL is 7 + 1. The first row's zone octet 80 does not alter
// the expected time, which stays as stamped.
TEST(SmsPduDecode, ReadsSendersTimesAndBothAlphabets)
{
    struct Case {
        const char *what;
        std::string pdu, number, time, body;
    } cases[] = {
        {"national sender", "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", "27838890001",
         "2099-03-29 15:16:59", "hellohello"},
        {"international sender, extension table", deliver("0791947110F2", "00", "0E", "C8329BFD066D78F88D0FB42903"),
         "+4917012", "2025-03-04 05:06:07", "Hello [x] \xE2\x82\xAC"},
        {"alphanumeric sender", deliver("0DD049B7F93DB58F01", "00", "01", "61"), "InfoSvc", "2025-03-04 05:06:07", "a"},
        {"empty centre", deliver("0791947110F2", "00", "01", "61", "04", "00"), "+4917012", "2025-03-04 05:06:07",
         "a"},
        {"class 0", deliver("0791947110F2", "F0", "01", "61"), "+4917012", "2025-03-04 05:06:07", "a"},
        {"UCS-2 above U+07FF and outside the basic plane", deliver("0791947110F2", "08", "08", "4F60597DD83DDE00"),
         "+4917012", "2025-03-04 05:06:07", "\xE4\xBD\xA0\xE5\xA5\xBD\xF0\x9F\x98\x80"},
        {"UCS-2 with a 16-bit concatenation header",
         deliver("0791947110F2", "08", "09", "060804123402010041", "44"), "+4917012",
         "2025-03-04 05:06:07", "A"},
        {"GSM after a 6-octet header (one fill bit)", deliver("0791947110F2", "00", "08", "050003010201C2", "44"),
         "+4917012", "2025-03-04 05:06:07", "a"},
        {"Greek capitals and Latin-1 letters", deliver("0791947110F2", "00", "03", "904901"), "+4917012",
         "2025-03-04 05:06:07", "\xCE\x94\xCE\x93\xC3\xA9"},
        {"year octet 0x52 is 25", deliver("0791947110F2", "00", "00", ""), "+4917012", "2025-03-04 05:06:07", ""},
    };
    for (const Case &c : cases) {
        ZV_SMS_STATUS_INFO info;
        ASSERT_EQ(decode(c.pdu, &info), 0) << c.what;
        EXPECT_STREQ(info.number, c.number.c_str()) << c.what;
        EXPECT_STREQ(info.time, c.time.c_str()) << c.what;
        EXPECT_STREQ(info.body, c.body.c_str()) << c.what;
        EXPECT_EQ(info.body_len, int(c.body.size())) << c.what;
    }
}

// Where a limit is tested the data is long enough: 0xA1 is 161 septets in 141 octets, 282 hex
// digits, so the row cannot fail for missing data. The time-stamp row replaces offset 30, after 12
// characters of centre, 2 of first octet, 12 of sender and 4 of PID and DCS: the year octet.
TEST(SmsPduDecode, MalformedPdusGiveAClearError)
{
    const std::string oa = "0791947110F2";
    struct Case {
        const char *what;
        std::string pdu;
    } cases[] = {
        {"odd number of hex digits", deliver(oa, "00", "01", "61") + "0"},
        {"not hex", deliver(oa, "00", "01", "6G")},
        {"longer than any DELIVER", std::string(400, '0')},
        {"centre longer than 10 octets", deliver(oa, "00", "01", "61", "04", "0C91" + std::string(22, '1'))},
        {"centre past the end", "0C9194"},
        {"SMS-SUBMIT", deliver(oa, "00", "01", "61", "11")},
        {"status report", "0591947100F0062A0891941710F25230405060700052304050607100" "00"},
        {"sender of 0 digits", deliver("0091", "00", "01", "61")},
        {"alphanumeric sender of no character", deliver("01D041", "00", "01", "61")},
        {"sender of 21 digits", deliver("1591" + std::string(20, '1') + "F1", "00", "01", "61")},
        {"filler inside the sender", deliver("0691941F10", "00", "01", "61")},
        {"no filler after an odd sender", deliver("0791947110A2", "00", "01", "61")},
        {"time stamp not decimal", deliver(oa, "00", "01", "61").replace(30, 2, "A0")},
        {"8-bit body", deliver(oa, "04", "01", "61")},
        {"compressed body", deliver(oa, "20", "01", "61")},
        {"reserved alphabet", deliver(oa, "0C", "01", "61")},
        {"UCS-2 body of odd length", deliver(oa, "08", "03", "004100")},
        {"UCS-2 longer than 140 octets", deliver(oa, "08", "8E", std::string(284, '0'))},
        {"GSM longer than 160 septets", deliver(oa, "00", "A1", std::string(282, '0'))},
        {"user data shorter than its length", deliver(oa, "00", "05", "61")},
        {"user data longer than its length", deliver(oa, "00", "01", "6161")},
        {"header longer than the user data", deliver(oa, "00", "02", "0700", "44")},
        {"header element past the header", deliver(oa, "08", "04", "03000500", "44")},
        {"header in a GSM body longer than its septets", deliver(oa, "00", "01", "05", "44")},
        {"unpaired high surrogate", deliver(oa, "08", "04", "D83D0041")},
        {"lone low surrogate", deliver(oa, "08", "02", "DE00")},
        // 160 small e-acute need 320 bytes of UTF-8: refused, never cut.
        {"body beyond the record", deliver(oa, "00", "A0", packedHex(std::vector<uint8_t>(160, 0x05)))},
    };
    for (const Case &c : cases) {
        ZV_SMS_STATUS_INFO info;
        // Filled with a non-zero pattern, so that the empty fields below can only come from the
        // decoder clearing them on failure.
        memset(&info, 0x55, sizeof info);
        EXPECT_EQ(decode(c.pdu, &info), -1) << c.what;
        EXPECT_EQ(info.number[0], '\0') << c.what;
        EXPECT_EQ(info.body[0], '\0') << c.what;
        EXPECT_EQ(info.body_len, 0) << c.what;
    }
    ZV_SMS_STATUS_INFO info;
    EXPECT_EQ(pdu_decode(nullptr, "00", 2), -1);
    EXPECT_EQ(pdu_decode(&info, nullptr, 2), -1);
    EXPECT_EQ(pdu_decode(&info, "00", -2), -1);
}

TEST(SmsPduDecode, EveryPrefixOfAGoodPduIsRefusedWithoutOverRead)
{
    const std::string pdus[] = {
        deliver("0791947110F2", "00", "0E", "C8329BFD066D78F88D0FB42903"),
        deliver("0DD049B7F93DB58F01", "08", "09", "060804123402010041", "44"),
    };
    for (const std::string &good : pdus) {
        ZV_SMS_STATUS_INFO info;
        // Steps by whole octets, since an odd digit count has its own row among the malformed
        // PDUs, and starts at the empty PDU, for which data() may be null.
        for (size_t n = 0; n < good.size(); n += 2) {
            // An exact-size heap copy, so that a read past it is seen.
            std::vector<char> cut(good.begin(), good.begin() + long(n));
            EXPECT_EQ(pdu_decode(&info, cut.data(), int(n)), -1) << n;
        }
    }
}

TEST(SmsPduSeptets, PackAndUnpackAtEveryFill)
{
    uint8_t septets[160];
    // 37 is odd, so the values repeat only after 128 steps and a septet read from a neighbouring
    // position does not compare equal by chance.
    for (int i = 0; i < 160; i++)
        septets[i] = uint8_t((i * 37 + 11) & 0x7F);
    for (int fill = 0; fill < 7; fill++) {
        for (int count : {0, 1, 7, 8, 9, 152, 153}) {
            uint8_t packed[141], back[160];
            int octets = BIT7Pack(septets, count, fill, packed, int(sizeof packed));
            // Bits rounded up to whole octets: fill 0 with 8 septets is 56 bits in 7 octets, while
            // fill 1 pushes the same septets into an eighth.
            ASSERT_EQ(octets, (fill + 7 * count + 7) / 8);
            ASSERT_TRUE(bit7_unpack(packed, octets, fill, count, back));
            EXPECT_EQ(memcmp(back, septets, size_t(count)), 0) << fill << " " << count;
            // Asks for one septet more than the octets can hold. Seven spare bits count as a
            // readable septet: 7 septets at fill 0 occupy 49 of 56 bits, so 8 can still be read
            // and 9 is the first count refused.
            EXPECT_FALSE(bit7_unpack(packed, octets, fill, count + (octets * 8 - fill - 7 * count) / 7 + 1, back));
        }
    }
    uint8_t small[2];
    EXPECT_EQ(BIT7Pack(septets, 3, 0, small, 2), -1);
    EXPECT_EQ(bcd_decode(0x52), 25);
    EXPECT_EQ(bcd_decode(0x5A), -1);
}

TEST(SmsPduUtf8, StrictConversions)
{
    EXPECT_EQ(utf8len("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4);
    EXPECT_EQ(utf8len("\xF4\x90\x80\x80"), -1); // above U+10FFFF
    EXPECT_EQ(utf8len("\xE0\x80\x80"), -1);     // overlong
    uint16_t units[4];
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200
    // give DE00.
    EXPECT_EQ(utf8toutf16("\xF0\x9F\x98\x80", 4, units, 4), 2);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(utf8toutf16("\xF0\x9F\x98\x80", 4, units, 1), -1);
    char out[4];
    EXPECT_EQ(utf32toutf8(0x20AC, out), 3);
    EXPECT_EQ(utf32toutf8(0xD800, out), 0);
    EXPECT_EQ(utf32toutf8(0x110000, out), 0);
    // The argument 5 is bytes, the result 5 septets: 1 for the letter, 2 for the euro sign, 2 for
    // the brace.
    EXPECT_EQ(septets_length("a\xE2\x82\xAC{", 5), 5);
    EXPECT_EQ(septets_to_chars("ab\xE2\x82\xAC", 5, 3), 2); // the euro sign would cross
    EXPECT_EQ(utf8_get_size("a\xC3\xA9z", 4, 2), 3);
}

} // namespace

// The SMS group's PDU routines: the PDU check at its limits and against
// PDUs cut short, addresses, 7-bit unpacking with the filler, time stamps,
// and which indication and confirmation a message gets.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../zorvane/zv_open/test/zv_open_test_support.h"
#include "ats_sms.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"

namespace {

// Checks the PDU routines with messages written as hex strings, which small builders assemble and
// this helper turns into octets. Most tests call a routine directly and compare its result, its
// in-out length and the bytes around its output. The character conversion and the service centre
// lookup run inside sim::runFirmware instead; there the results are copied to outer variables and
// judged after the run has ended.
std::vector<uint8_t> bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The PDU is taken by value because the check may write into the buffer when read is set; the
// caller's octets stay unchanged for the next call.
bool valid(std::vector<uint8_t> pdu, bool read, uint16_t *len_out = nullptr)
{
    uint16_t len = uint16_t(pdu.size());
    bool ok = atSmsIsPduValid(pdu.data(), &len, read);
    if (len_out != nullptr)
        *len_out = len;
    return ok;
}

// SUBMIT: empty centre, first octet, MR, destination, PID, DCS, [VP], UDL, UD.
std::string submit(int digits, const std::string &fo = "11", const std::string &vp = "FF", int udl = 1,
                   const std::string &dcs = "00")
{
    char d[3], l[3];
    snprintf(d, sizeof d, "%02X", digits);
    snprintf(l, sizeof l, "%02X", udl);
    // Septets are rounded up to whole octets: 160 give 1127 / 8 = 140, and 1 gives 14 / 8 = 1.
    // Other alphabets count octets already.
    int octets = dcs == "00" ? (udl * 7 + 7) / 8 : udl;
    // An odd digit count still fills a whole octet, so 21 digits take 11 octets, or 22 hex
    // characters.
    return "00" + fo + "00" + d + "91" + std::string(size_t((digits + 1) / 2) * 2, '1') + "00" + dcs + vp + l +
           std::string(size_t(octets) * 2, '6');
}

// DELIVER: centre +4917000, sender +4917012, PID, DCS, time stamp, UDL, UD.
std::string deliver(int udl, const std::string &dcs = "00")
{
    char l[3];
    snprintf(l, sizeof l, "%02X", udl);
    // The same rounding as in submit: 8 septets need 63 / 8 = 7 octets, 20 need 147 / 8 = 18.
    int octets = dcs == "00" ? (udl * 7 + 7) / 8 : udl;
    return "0591947100F0040791947110F200" + dcs + "52304050607000" + l + std::string(size_t(octets) * 2, '6');
}

TEST(AtSmsPdu, PduCheckLimits)
{
    // For a SUBMIT, bits 4 and 3 of the first octet choose the validity period: 0x01 has none,
    // 0x11 one octet, 0x09 and 0x19 seven. The vp argument must agree with fo, or the fields
    // behind it shift.
    struct Case {
        const char *what;
        std::string pdu;
        bool ok;
    } cases[] = {
        {"SUBMIT, 20-digit destination", submit(20), true},
        {"SUBMIT, 21-digit destination (11 octets)", submit(21), false},
        {"SUBMIT without validity period", submit(5, "01", ""), true},
        {"SUBMIT with an absolute validity period (7 octets)", submit(5, "19", "52304050607000"), true},
        {"SUBMIT with an enhanced validity period (7 octets)", submit(5, "09", "01000000000000"), true},
        {"DELIVER, 160 septets in 140 octets", deliver(160), true},
        {"DELIVER, 161 septets", deliver(160).substr(0, 56) + "A1" + std::string(282, '6'), false},
        {"DELIVER, UCS-2 140 octets", deliver(140, "08"), true},
        {"DELIVER, UCS-2 141 octets", deliver(141, "08"), false},
        {"DELIVER, reserved alphabet", deliver(1, "0C"), false},
        {"DELIVER, one octet of user data missing", deliver(8).substr(0, deliver(8).size() - 2), false},
        {"DELIVER, one octet too many", deliver(8) + "00", false},
        {"centre field past the end", "0C91", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(valid(bytes(c.pdu), false), c.ok) << c.what;

    // Every cut of a good PDU is refused without reading past it.
    for (const std::string &good : {deliver(20), submit(11, "19", "52304050607000", 3, "08")}) {
        std::vector<uint8_t> all = bytes(good);
        // The cuts run from no octets at all to one short of the whole, so each field boundary is
        // crossed. Both uses of the check must refuse them.
        for (size_t n = 0; n < all.size(); n++) {
            std::vector<uint8_t> cut(all.begin(), all.begin() + long(n));
            EXPECT_FALSE(valid(cut, false)) << n;
            EXPECT_FALSE(valid(cut, true)) << n;
        }
    }
    uint16_t zero = 0;
    uint8_t b = 0;
    EXPECT_FALSE(atSmsIsPduValid(nullptr, &zero, false));
    // A valid pointer with length 0 shows that the length is refused by itself, not just together
    // with the null pointer above.
    EXPECT_FALSE(atSmsIsPduValid(&b, &zero, false));
}

TEST(AtSmsPdu, ReadUseSetsTheLengthAndEndsTheRecord)
{
    // Three octets behind the PDU stand for the unused rest of a stored record.
    std::vector<uint8_t> record = bytes(deliver(3) + "AABBCC");
    uint16_t len = uint16_t(record.size());
    ASSERT_TRUE(atSmsIsPduValid(record.data(), &len, true));
    EXPECT_EQ(len, record.size() - 3);
    // Only the first octet behind the PDU is cleared: AA becomes 0 while BB stays as it was.
    EXPECT_EQ(record[len], 0);
    EXPECT_EQ(record[len + 1], 0xBB);
    // Exactly the PDU: nothing is written behind it.
    std::vector<uint8_t> exact = bytes(deliver(3));
    len = uint16_t(exact.size());
    EXPECT_TRUE(atSmsIsPduValid(exact.data(), &len, true));
    EXPECT_EQ(len, exact.size());
}

TEST(AtSmsPdu, AddressText)
{
    char s[32];
    // Each octet holds two digits with the low half first, and F fills the unused half at the end:
    // 94 71 10 F2 reads 4917012.
    const uint8_t intl[] = {0x94, 0x71, 0x10, 0xF2};
    // Type 145 (0x91) is international and adds "+", making 8 characters; type 129 (0x81) gives
    // the bare 7 digits.
    EXPECT_EQ(_smsNumberStr(intl, 4, 145, s), 8);
    EXPECT_STREQ(s, "+4917012");
    EXPECT_EQ(_smsNumberStr(intl, 4, 129, s), 7);
    EXPECT_STREQ(s, "4917012");
    const uint8_t alpha[] = {0x49, 0xB7, 0xF9, 0x3D, 0xB5, 0x8F, 0x01}; // "InfoSvc"
    // Type 208 (0xD0) is alphanumeric, packed as 7-bit text. Seven octets have room for eight
    // septets, but the last seven bits are zero here and must not count as a character.
    EXPECT_EQ(_smsNumberStr(alpha, 7, 208, s), 7);
    EXPECT_STREQ(s, "InfoSvc");
    // The low half of 9F comes first, so the filler stands before a digit. The result is -1 and an
    // empty string, not a shortened number.
    const uint8_t bad[] = {0x9F, 0x71};
    EXPECT_EQ(_smsNumberStr(bad, 2, 129, s), -1);
    EXPECT_STREQ(s, "");
    // Twelve octets would be 24 digits, which s could hold. The refusal is the routine's own
    // limit, since it is never told the size of s.
    uint8_t longer[12] = {};
    EXPECT_EQ(_smsNumberStr(longer, 12, 129, s), -1);
    EXPECT_EQ(_smsNumberStr(nullptr, 1, 129, s), -1);
}

TEST(AtSmsPdu, SevenBitUnpackingAndTheCarriageReturnFiller)
{
    // "hellohello" (10 septets in 9 octets) and 7 octets at offset 0.
    const std::vector<uint8_t> hello = bytes("E8329BFD4697D9EC37");
    uint8_t out[16];
    // n is the room in out on entry and the number of septets on return, so it is set again before
    // each call.
    uint16_t n = sizeof out;
    ASSERT_TRUE(atSmsUnpack7bitsTo8bits(hello.data(), 9, 0, out, &n));
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 10), "hellohello");

    // Seven septets and the filler: 7, not 8.
    const std::vector<uint8_t> filled = bytes("E8329BFD46971B");
    // The last octet is 1B, and its upper seven bits are 0D, a carriage return filling the eighth
    // place. In the next sample D9 gives 6C there, the letter l, so all eight count.
    n = sizeof out;
    ASSERT_TRUE(atSmsUnpack7bitsTo8bits(filled.data(), 7, 0, out, &n));
    EXPECT_EQ(n, 7);
    const std::vector<uint8_t> eight = bytes("E8329BFD4697D9");
    n = sizeof out;
    ASSERT_TRUE(atSmsUnpack7bitsTo8bits(eight.data(), 7, 0, out, &n));
    EXPECT_EQ(n, 8);

    n = 7; // too small for 8
    EXPECT_FALSE(atSmsUnpack7bitsTo8bits(eight.data(), 7, 0, out, &n));
    n = sizeof out;
    // The offset is a number of bits to skip within the first octet, so 8 is out of range.
    EXPECT_FALSE(atSmsUnpack7bitsTo8bits(eight.data(), 7, 8, out, &n));
    EXPECT_FALSE(atSmsUnpack7bitsTo8bits(nullptr, 7, 0, out, &n));
    // One fill bit after a header octet.
    const std::vector<uint8_t> fill = bytes("05C2");
    n = sizeof out;
    // Skipping one bit of C2 leaves 61, the letter a. Six bits or fewer would be left with a
    // larger offset, not enough for a septet.
    ASSERT_TRUE(atSmsUnpack7bitsTo8bits(fill.data() + 1, 1, 1, out, &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out[0], 'a');
}

TEST(AtSmsPdu, TimeStampsAndStatus)
{
    TM_SMS_TIME_STAMP t;
    // Digits are swapped in each octet, so 52 is year 25. In the zone octet bit 3 is the sign and
    // the rest is swapped the same way: 80 gives +8.
    const std::vector<uint8_t> east = bytes("52304050607080"); // +08 quarters
    zorv_time_bcd2stamp(east.data(), &t);
    EXPECT_EQ(t.uYear, 25);
    EXPECT_EQ(t.uMonth, 3);
    EXPECT_EQ(t.uDay, 4);
    EXPECT_EQ(t.uHour, 5);
    EXPECT_EQ(t.uMinute, 6);
    EXPECT_EQ(t.uSecond, 7);
    EXPECT_EQ(t.iZone, 8);
    // 2A has low half A, which is the sign bit plus 2 tens, and high half 2 for the units: -22.
    const std::vector<uint8_t> west = bytes("5230405060702A"); // -(2 x 10 + 2) quarters
    zorv_time_bcd2stamp(west.data(), &t);
    EXPECT_EQ(t.iZone, -22);
    // The call only has to return; t is not examined afterwards.
    zorv_time_bcd2stamp(nullptr, &t);

    EXPECT_FALSE(atSmsGetStatus(0));
    EXPECT_FALSE(atSmsGetStatus(1));
    // 3 is the one value here with more than a single bit set, so a combination is accepted
    // although 1 alone is not.
    for (uint8_t s : {2, 4, 8, 16, 32, 64, 128, 3})
        EXPECT_TRUE(atSmsGetStatus(s)) << int(s);
}

TEST(AtSmsPdu, IndicationChoice)
{
    // save changes the outcome for class 0, and service_mode matters only for the confirmation.
    // The rows for 0x10 and 0x11 differ in just these inputs.
    struct Case {
        uint8_t dcs, cnmi_mt, save;
        bool service_mode, cmti, cnma;
    } cases[] = {
        {0x00, 1, 0, true, true, false},  // no class: stored
        {0x10, 1, 0, true, false, false}, // class 0 not saved: direct
        {0x10, 1, 1, true, true, false},  // class 0 saved: stored
        {0x11, 2, 0, true, false, true},  // class 1 under cnmi_mt 2: direct, confirmed
        {0x11, 2, 0, false, false, false},
        {0x12, 2, 0, true, true, false},  // class 2: stored
        {0xF3, 3, 0, true, false, false}, // class 3 under cnmi_mt 3, but bit 7 set: not confirmed
        {0x13, 3, 0, true, false, true},
        {0x93, 3, 0, true, true, false},  // a reserved group: no class, stored
        {0x10, 3, 1, true, true, false},
        {0x01, 3, 0, true, true, false},  // bit 4 clear: no class
        {0xD3, 3, 0, true, true, false},  // message waiting: no class
        {0x11, 4, 0, true, true, false},
        {0x18, 2, 0, true, false, false}, // UCS-2 class 0 not saved under cnmi_mt 2
    };
    for (const Case &c : cases) {
        EXPECT_EQ(atSmsIsCmti(c.dcs, c.cnmi_mt, c.save), c.cmti) << std::hex << int(c.dcs) << " " << int(c.cnmi_mt);
        // Stored and direct indication exclude each other, so one expected column serves both
        // checks.
        EXPECT_EQ(atSmsIsCmt(c.dcs, c.cnmi_mt, c.save), !c.cmti);
        EXPECT_EQ(atSmsIsNeedCnma(c.dcs, c.cnmi_mt, c.save, c.service_mode), c.cnma)
            << std::hex << int(c.dcs) << " " << int(c.cnmi_mt);
    }
    EXPECT_TRUE(atSmsIsClass0(0xF0));
    // The low two bits are zero in both values, so the class may be read only after the coding
    // group has been checked.
    EXPECT_FALSE(atSmsIsClass0(0xE0));
}

TEST(AtSmsPdu, Cp936ToUcs2Hex)
{
    // The conversion service runs inside the simulated machine.
    std::string got;
    bool refused = false;
    const sim::RunResult r = sim::runFirmware([&] {
        mlInit();
        const uint8_t text[] = {'A', 0xC4, 0xE3}; // "A" and a CP936 character
        char *hex = atSmsDataToUcs2Charset(text, 3);
        // The text is copied into got because the block is freed before the checks run.
        if (hex != nullptr)
            got = hex;
        free(hex);
        refused = atSmsDataToUcs2Charset(nullptr, 3) == nullptr;
    });
    EXPECT_TRUE(r.finished);
    // Three octets become two UCS-2 units, 0041 for the letter and 4F60 for the two-octet
    // character, hence eight digits.
    EXPECT_EQ(got, "00414F60");
    EXPECT_TRUE(refused);
}

} // namespace

namespace {

TEST(AtSmsPdu, StatusReportRecord)
{
    // Reference 42 to +4917012, sent 25-03-04 05:06:07, discharged ten
    // seconds later in zone +8 quarters, delivered.
    const std::vector<uint8_t> good = bytes("062A0791947110F2523040506070005230405060718000");
    zv_sms_report_s r;
    ASSERT_TRUE(atSmsDecodeStatusReport(good.data(), uint16_t(good.size()), &r));
    EXPECT_STREQ(r.ra, "+4917012");
    EXPECT_EQ(r.ra_size, 8);
    EXPECT_EQ(r.tora, 0x91);
    EXPECT_EQ(r.fo, 0x06);
    EXPECT_EQ(r.mr, 42);
    EXPECT_EQ(r.st, 0);
    EXPECT_EQ(r.scts.uYear, 25);
    EXPECT_EQ(r.dt.uSecond, 17);
    EXPECT_EQ(r.dt.iZone, 8);

    // Every cut is refused with a cleared record.
    for (size_t n = 0; n < good.size(); n++) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
        // The record is filled with 55 before each try, so an empty recipient proves that this
        // call cleared it and is not left over from an earlier one.
        memset(&r, 0x55, sizeof r);
        EXPECT_FALSE(atSmsDecodeStatusReport(cut.data(), uint16_t(n), &r)) << n;
        EXPECT_EQ(r.ra[0], '\0');
    }
    // A DELIVER; an international recipient of 20 digits ("+" and 20 do not
    // fit the 21-character field); 22 digits.
    const std::vector<uint8_t> deliver_fo = bytes("042A0791947110F2523040506070005230405060718000");
    const std::vector<uint8_t> wide = bytes("062A1491" + std::string(20, '1') + "5230405060700052304050607180" "00");
    // Type 81 adds no "+", so the 22 digits alone are too long for the field.
    const std::vector<uint8_t> longer = bytes("062A1681" + std::string(22, '1') + "5230405060700052304050607180" "00");
    // The low two bits of the first octet give the message type: 06 has 2, a status report, while
    // 04 has 0.
    EXPECT_FALSE(atSmsDecodeStatusReport(deliver_fo.data(), uint16_t(deliver_fo.size()), &r));
    EXPECT_FALSE(atSmsDecodeStatusReport(wide.data(), uint16_t(wide.size()), &r));
    EXPECT_FALSE(atSmsDecodeStatusReport(longer.data(), uint16_t(longer.size()), &r));
    EXPECT_FALSE(atSmsDecodeStatusReport(good.data(), uint16_t(good.size()), nullptr));
}

} // namespace

namespace {

// The service centre from the SIM's SMS settings in the modem model.
class AtSmsSca : public zvtest::ModemWorldTest {};

TEST_F(AtSmsSca, EmptyCentreFieldGetsTheConfiguredCentre)
{
    // The EE filling shows how far each call wrote into its output.
    std::vector<uint8_t> out_empty(64, 0xEE), out_given(64, 0xEE), out_bad(64, 0xEE);
    uint16_t size_empty = 0, size_given = 0, size_bad = 0;
    // ok_bad starts as true so that the final false can only come from the call itself.
    bool ok_empty = false, ok_given = false, ok_bad = true;
    // The first octet is the centre's length: 00 means none is given, while 03 in the next sample
    // covers the type 91 and two octets of digits.
    const std::vector<uint8_t> empty = bytes("0011000391214300000001" "61");
    const std::vector<uint8_t> given = bytes("0391214311000391214300000001" "61");
    const sim::RunResult r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        // A fatal failure in the helper ends only the helper, so the body has to stop by itself.
        if (::testing::Test::HasFatalFailure())
            return;
        CFW_SMS_PARAMETER param = {};
        // The leading 05 counts the type octet and the four octets of digits, the same form the
        // field has in a PDU.
        const uint8_t centre[] = {0x05, 0x91, 0x94, 0x71, 0x00, 0xF0}; // +4917000
        memcpy(param.nNumber, centre, sizeof centre);
        CFW_CfgSetSmsParam(&param, 0, CFW_SIM_ID(0));
        size_empty = uint16_t(empty.size());
        ok_empty = atSmsPduAddSca(empty.data(), out_empty.data(), &size_empty, 0);
        size_given = uint16_t(given.size());
        ok_given = atSmsPduAddSca(given.data(), out_given.data(), &size_given, 0);
        // A centre length the parameter record cannot hold is refused.
        param.nNumber[0] = 12;
        CFW_CfgSetSmsParam(&param, 0, CFW_SIM_ID(0));
        size_bad = uint16_t(empty.size());
        ok_bad = atSmsPduAddSca(empty.data(), out_bad.data(), &size_bad, 0);
        osiThreadSleep(20);
    });
    EXPECT_TRUE(r.finished);
    ASSERT_TRUE(ok_empty);
    // The single 00 is replaced by six octets, so 12 become 17.
    EXPECT_EQ(size_empty, empty.size() + 5);
    EXPECT_EQ(std::vector<uint8_t>(out_empty.begin(), out_empty.begin() + size_empty),
              bytes("0591947100F0" "11000391214300000001" "61"));
    EXPECT_EQ(out_empty[size_empty], 0xEE);
    ASSERT_TRUE(ok_given);
    EXPECT_EQ(size_given, given.size());
    EXPECT_EQ(std::vector<uint8_t>(out_given.begin(), out_given.begin() + size_given), given);
    EXPECT_FALSE(ok_bad);
    // A refusal must leave both the size and the output as they were.
    EXPECT_EQ(size_bad, empty.size());
    EXPECT_EQ(out_bad[0], 0xEE);
    uint16_t zero = 0;
    EXPECT_FALSE(atSmsPduAddSca(empty.data(), out_bad.data(), &zero, 0));
    // size_bad still holds the 12 octets from before, so the null pointer is the only reason left
    // to refuse.
    EXPECT_FALSE(atSmsPduAddSca(nullptr, out_bad.data(), &size_bad, 0));
}

} // namespace

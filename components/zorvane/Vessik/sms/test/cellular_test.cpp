// The cellular families' own rules: the card status in the image's
// numbering, the TPDU length of a PDU text, and the requests refused before
// anything reaches the modem.
#include <gtest/gtest.h>

#include <string>

#include "sim_harness.h"
#include "vessik_nw.h"
#include "vessik_sim.h"
#include "vessik_sms.h"

namespace {

// Three tests feed edge values to the cellular calls and compare the returned codes; just the last
// needs the simulated firmware, since its calls run inside it and their codes are checked after it
// ends.
TEST(VessikCellular, CardStatusesInTheImagesNumbering)
{
    struct Row {
        uint32_t platform;
        int image;
    };
    const Row rows[] = {{0, 1},  {1, 1},  {20, 1}, {2, 2},   {4, 4},  {5, 6},  {16, 17},
                        {17, 0}, {18, 19}, {19, 19}, {21, 18}, {22, 21}, {23, -1}};
    for (const Row &row : rows)
        EXPECT_EQ(vessikSimStatus(row.platform), row.image) << row.platform;
}

TEST(VessikCellular, PduLengthsCountFromTheServiceCentreOctet)
{
    // 58 digits are 29 octets; the length octet and the 8 octets it announces take 9, leaving 20.
    EXPECT_EQ(Vessik_SMS_GetPDUMsgLength(("08" + std::string(56, '0')).c_str()), 20);
    // 0x0B announces 11 octets, so 12 of the 32 are skipped and 20 remain again.
    EXPECT_EQ(Vessik_SMS_GetPDUMsgLength(("0B" + std::string(62, '0')).c_str()), 20);
    EXPECT_EQ(Vessik_SMS_GetPDUMsgLength("zz00"), -1);
    EXPECT_EQ(Vessik_SMS_GetPDUMsgLength(nullptr), -1);
}

TEST(VessikCellular, RequestsOutsideTheRulesAreRefused)
{
    // Results start at 0, so a -1 can come just from the call itself.
    int sw = 0, mode = 0, longPin = 0, nullCb = 0;
    auto r = sim::runFirmware([&] {
        sw = Vessik_SIM_SwitchCard(2, nullptr);
        Vessik_NwConfigInfoStruct cfg = {7, 0};
        mode = Vessik_Nw_SetConfiguration(0, &cfg);
        Vessik_SIMPinInfoStruct pin = {"123456789"};
        longPin = Vessik_SIM_PINVerify(0, &pin);
        Vessik_NwInitStruct none = {nullptr};
        nullCb = Vessik_Nw_Init(&none);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sw, -1);
    EXPECT_EQ(mode, -1);
    EXPECT_EQ(longPin, -1) << "a PIN of 9 characters would be cut to 8";
    EXPECT_EQ(nullCb, -1);
}

} // namespace

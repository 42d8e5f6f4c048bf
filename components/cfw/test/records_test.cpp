/* The wire records of the modem's services: layouts the modem reads byte for
 * byte (the static assertions in the headers are the main check; these cases
 * look at the bytes themselves). */
#include <gtest/gtest.h>

#include <string.h>

#include "cfw_records.h"

namespace {

TEST(CfwRecords, PdpContextKeepsItsLayoutInsideACallBlock)
{
    // The single byte in front puts the record at an odd offset, and the 32-bit member behind it
    // shows where the record ends.
    struct {
        uint8_t nCid;
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        uint32_t nSimID;
    } block;
    // Holds only if the record has an alignment of 1; any stricter alignment would insert padding
    // after nCid.
    static_assert(offsetof(decltype(block), ctx) == 1);
    memset(&block, 0, sizeof block);
    block.ctx.pApn[0] = 0xA5;
    block.ctx.nAuthProt = 0x5A;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&block);
    EXPECT_EQ(bytes[1 + 284], 0xA5);
    EXPECT_EQ(bytes[1 + 406], 0x5A);
    // Fixes the record's size at 407: byte 406 belongs to it, and 1 + 407 = 408 is already a
    // multiple of 4, so nSimID follows without padding.
    EXPECT_EQ(offsetof(decltype(block), nSimID), 408u);
}

TEST(CfwRecords, SmsParameterPacksItsBitsFromTheLowestBit)
{
    // bearer takes bits 0 and 1, bSimChange bit 2 and bReserved bits 3 to 7. The last case mixes
    // them: 2 + (1 << 2) + (1 << 3) = 14 = 0x0E.
    struct Case {
        uint8_t bearer, simChange, reserved, byte;
    } cases[] = {{3, 0, 0, 0x03}, {0, 1, 0, 0x04}, {0, 0, 0x1F, 0xF8}, {2, 1, 0x01, 0x0E}};
    for (const Case &c : cases) {
        CFW_SMS_PARAMETER p;
        memset(&p, 0, sizeof p);
        p.bearer = c.bearer;
        p.bSimChange = c.simChange;
        p.bReserved = c.reserved;
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(&p)[5], c.byte);
        EXPECT_EQ(p.mr, 0) << "the bits stay in byte 5";
    }
}

TEST(CfwRecords, EnumerationsAreFourBytesOnTheWire)
{
    CFW_SIM_INFO_VOICEMAIL vm;
    // Filled with ones first, so that an enumeration stored in fewer than four bytes would leave
    // 0xFF behind it.
    memset(&vm, 0xFF, sizeof vm);
    vm.vm_type = CFW_VOICE_MAIL_EMAIL;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&vm) + 40;
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1] | b[2] | b[3], 0) << "the whole 32-bit word is written";
    EXPECT_EQ(CFW_SIM_0, 0);
    EXPECT_EQ(CFW_SIM_1, 1);
    EXPECT_EQ(CFW_SIM_END, 255);
    EXPECT_EQ((uint32_t)PDP_CTX_TYPE_INVALID, 0xFFFFFFFFu);
}

TEST(CfwRecords, CallForwardingEmbedsTheDialNumber)
{
    CFW_SS_SET_CALLFORWARDING_INFO cf;
    memset(&cf, 0, sizeof cf);
    cf.nNumber.nDialNumberSize = 6;
    cf.nNumber.nType = 145;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&cf);
    // The embedded number starts at byte 4 of the record, and its size and type are its bytes 21
    // and 22, so they land at 25 and 26.
    EXPECT_EQ(b[4 + 21], 6);
    EXPECT_EQ(b[4 + 22], 145);
}

TEST(CfwRecords, EventIdsOfEachFamily)
{
    // The expected ids are written as plain numbers, so a header change that shifts any of the
    // listed events fails here.
    struct Case {
        uint32_t id, expected;
    } cases[] = {
        {EV_DM_DAEMON_IND, 52},
        {EV_TIM_ALRAM_IND, 56},
        {EV_CFW_NW_SET_REGISTRATION_RSP, 504},
        {EV_CFW_CC_INITIATE_SPEECH_CALL_RSP, 553},
        {EV_CFW_SMS_READ_MESSAGE_RSP, 775},
        {EV_CFW_SAT_REFRESH_FILE_CHG_RSP, 2000},
        {EV_CFW_INIT_IND, 5001},
        {EV_CFW_NW_REG_STATUS_IND, 5005},
        {EV_CFW_GPRS_CXT_ACTIVE_IND, 5018},
        {EV_CFW_GPRS_NONIP_ACT_IND, 5082},
        {EV_CFW_GSM_NET_REJCAUSE_IND, 5093},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.id, c.expected);
}

} // namespace

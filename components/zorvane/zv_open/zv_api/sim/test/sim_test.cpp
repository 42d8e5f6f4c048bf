// The SIM family against the modem model's card: identity, status and PIN
// attempts counting down, bounds on what the card hands back, APDUs, and a
// slot switch that brings the radio back when it fails.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../test/zv_open_test_support.h"
#include "zv_open_internal.h"
#include "ats_cfw.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"
#include "zorv_at_event.h"
#include "zv_sim.h"
#include "FreeRTOS.h"
#include "task.h"

namespace {

namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// Shared fixture: each test's body runs inside the simulated firmware, stores its results in
// captured locals, and the test checks them once the run is over.
class ZvSim : public zvtest::ModemWorldTest {
protected:

    // Runs body after the modem client is up and SIM 0 is marked as started and authenticated.
    // Tests that need an earlier start-up state overwrite those two values at the top of their
    // body.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            zvtest::startClientOverModem();
            // A fatal assertion leaves only the function it is in, so the lambda has to look for
            // the failure itself before going on.
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            // The AT side has finished the card's start-up.
            zorv_cfw_init_done[0] = 7;
            gAtCfwCtx.init_status[0] = AT_MODULE_INIT_SIM_AUTH_READY;
            body();
        });
    }
};

// Builds a PIN record from text. The copy stops at the size of the field, so an overlong string
// cannot overrun it, but one that fills the field has no terminator. Shorter text is followed by
// the zeros of the initializer.
zv_sim_verify_pin_info_s pinOf(const char *digits)
{
    zv_sim_verify_pin_info_s p = {};
    memcpy(p.pin_value, digits, strnlen(digits, sizeof p.pin_value));
    return p;
}

// Reads both identities with a buffer that just fits and one a byte too small, then tries a wrong
// SIM number, a null buffer and a removed card.
TEST_F(ZvSim, IdentityOfTheCard)
{
    world::SimCard card;
    card.iccid = "89490200001234567897";
    card.imsi = "262011234567890";
    // The ICCID has 20 digits and the IMSI 15, so 21 and 16 bytes are the smallest sizes that hold
    // the terminator; the short buffers are one byte below that.
    char iccid[21], iccidShort[20], imsi[16], imsiShort[15];
    // Each code starts at a value the checks would reject: 1 where 0 is expected, 0 where an error
    // is. A call that never ran cannot pass.
    uint32_t rcIccid = 1, rcIccidShort = 0, rcImsi = 1, rcImsiShort = 0, rcSim1 = 0, rcNull = 0, rcGone = 0;
    auto r = run([&] {
        // The card already present is taken out first so that the one with known numbers replaces
        // it; the sleep gives the change time to be noticed.
        world::simRemoved(0);
        world::simInserted(0, card);
        osiThreadSleep(50);
        rcIccid = zv_sim_get_iccid(0, iccid, sizeof iccid);
        rcIccidShort = zv_sim_get_iccid(0, iccidShort, sizeof iccidShort);
        rcImsi = zv_sim_get_imsi(0, imsi, sizeof imsi);
        rcImsiShort = zv_sim_get_imsi(0, imsiShort, sizeof imsiShort);
        // Passes the buffer that already holds SIM 0's ICCID, so the later text comparison also
        // shows that the refused call did not overwrite it.
        rcSim1 = zv_sim_get_iccid(1, iccid, sizeof iccid);
        rcNull = zv_sim_get_imsi(0, nullptr, 16);
        world::simRemoved(0);
        osiThreadSleep(50);
        char gone[21];
        rcGone = zv_sim_get_iccid(0, gone, sizeof gone);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcIccid, 0u);
    EXPECT_EQ(std::string(iccid), card.iccid);
    EXPECT_EQ(rcIccidShort, uint32_t(ZV_SIM_INVALID_PARAM_ERR)) << "20 characters need 21 bytes";
    EXPECT_EQ(rcImsi, 0u);
    EXPECT_EQ(std::string(imsi), card.imsi);
    EXPECT_EQ(rcImsiShort, uint32_t(ZV_SIM_INVALID_PARAM_ERR)) << "15 digits and the terminator";
    // The buffer was never initialized by the test, so the zeros expected here must come from the
    // refused call itself.
    EXPECT_EQ(std::string(imsiShort, sizeof imsiShort), std::string(sizeof imsiShort, '\0'))
        << "nothing of the card's answer beyond the buffer";
    EXPECT_EQ(rcSim1, uint32_t(ZV_SIM_INVALID_PARAM_ERR)) << "one SIM in this model";
    EXPECT_EQ(rcNull, uint32_t(ZV_SIM_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(rcGone, uint32_t(ZV_SIM_NOT_INSERTED_ERR));
}

// Each byte gives its low nibble first: 0x98 becomes "89", 0xF0 becomes "0F" and 0x21 becomes
// "12". The filler nibble F is kept as a letter, and the result is the character count, two per
// byte.
TEST(ZvSimIccid, NibblesLowFirst)
{
    const uint8_t raw[] = {0x98, 0xF0, 0x21};
    char out[7] = {};
    EXPECT_EQ(zv_convert_iccid(raw, 3, out), 6);
    EXPECT_STREQ(out, "890F12");
}

// Covers the IMSI read while start-up is incomplete, where the answer comes from the AT side's
// cached text instead of the card.
TEST_F(ZvSim, CachedImsiBeforeTheCardIsUp)
{
    char imsi[16];
    uint32_t shortRc = 0, pinRc = 0, readyRc = 1;
    std::string cached;
    auto r = run([&] {
        // Replaces the 7 set by the fixture, which marks start-up as finished, to reach the cached
        // path.
        zorv_cfw_init_done[0] = 3;
        char small[15];
        shortRc = zv_sim_get_imsi(0, small, sizeof small);
        // While the card waits for its PIN, the cached IMSI must not be given out even though the
        // buffer is large enough.
        gAtCfwCtx.init_status[0] = AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1;
        pinRc = zv_sim_get_imsi(0, imsi, sizeof imsi);
        gAtCfwCtx.init_status[0] = AT_MODULE_INIT_SIM_AUTH_READY;
        // A number planted only in the cache: getting it back proves the card was not asked.
        strcpy(ncimi[0], "001019999999999");
        readyRc = zv_sim_get_imsi(0, imsi, sizeof imsi);
        // Strings and vectors that grow inside a firmware body do so under this scope, which sends
        // their allocations to the host.
        sim::HostAllocScope host;
        cached = imsi;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(shortRc, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(pinRc, uint32_t(ZV_SIM_OPERATION_NOT_ALLOWED_ERR));
    EXPECT_EQ(readyRc, 0u);
    EXPECT_EQ(cached, "001019999999999");
}

// Walks a card from PIN to PUK and back to ready, with malformed input first so that the counters
// show whether it used up an attempt.
TEST_F(ZvSim, PinCountsDownToPuk)
{
    world::setPinState(0, "pin");
    struct Seen {
        uint32_t rc;
        zv_sim_status_e status;
        zv_sim_pin_remain_retries_s left;
    };
    std::vector<Seen> seen;
    uint32_t letter = 0, nine = 0, empty = 0, unblockEarly = 0, unblockBadPin = 0, unblock = 1;
    zv_sim_status_e glueAfterPuk = ZV_SIM_STATUS_UNKNOW, finalPhy = ZV_SIM_STATUS_UNKNOW;
    auto r = run([&] {
        // The fixture marked the SIM as ready; the AT side's state has to agree with the card,
        // which was set to ask for its PIN above.
        gAtCfwCtx.init_status[0] = AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1;
        // A letter among the digits, nine digits and no digits at all. None may cost an attempt:
        // the first wrong PIN in the loop below must still leave 2 of 3.
        auto a = pinOf("12a4"), b = pinOf("123456789"), c = pinOf("");
        letter = zv_sim_verify_pin(0, &a);
        nine = zv_sim_verify_pin(0, &b);
        empty = zv_sim_verify_pin(0, &c);
        zv_sim_unblock_pin_info_s early = {};
        memcpy(early.puk_value, "12345678", 8);
        memcpy(early.new_pin_value, "4321", 4);
        unblockEarly = zv_sim_unblock_pin(0, &early);
        // Reads the status and counters straight after each wrong PIN, so every step of the
        // countdown is checked and not just its end.
        for (int i = 0; i < 3; i++) {
            auto wrong = pinOf("0000");
            Seen s = {};
            s.rc = zv_sim_verify_pin(0, &wrong);
            zv_sim_get_card_status_phy(0, &s.status);
            zv_sim_get_pin_remain_retries(0, &s.left);
            sim::HostAllocScope host;
            seen.push_back(s);
        }
        zv_sim_get_card_status(0, &glueAfterPuk);
        // Same PUK as the valid request, but with a letter in the new PIN, so the refusal can only
        // be due to that PIN.
        zv_sim_unblock_pin_info_s badPin = early;
        memcpy(badPin.new_pin_value, "43x1", 4);
        unblockBadPin = zv_sim_unblock_pin(0, &badPin);
        unblock = zv_sim_unblock_pin(0, &early);
        zv_sim_get_card_status_phy(0, &finalPhy);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(letter, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(nine, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(empty, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(unblockEarly, uint32_t(ZV_SIM_EXECUTE_ERR)) << "the card only asks for the PIN";
    ASSERT_EQ(seen.size(), 3u);
    // Attempts 0, 1 and 2 leave 2, 1 and 0 tries. The third uses up the PIN, so only then does the
    // status turn to PUK; the PUK's own 10 tries stay untouched.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].rc, uint32_t(ZV_SIM_EXECUTE_ERR)) << "attempt " << i;
        EXPECT_EQ(seen[i].left.pin1_remain, 2 - i) << "attempt " << i;
        EXPECT_EQ(seen[i].left.puk1_remain, 10);
        EXPECT_EQ(seen[i].status, i < 2 ? ZV_SIM_STATUS_SIMPIN : ZV_SIM_STATUS_SIMPUK);
    }
    EXPECT_EQ(glueAfterPuk, ZV_SIM_STATUS_SIMPUK) << "the AT side's state follows the card";
    EXPECT_EQ(unblockBadPin, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(unblock, 0u);
    EXPECT_EQ(finalPhy, ZV_SIM_STATUS_READY);
}

// The steps build on each other: the lock is enabled with 1234, the PIN is changed to 2468, and
// then only 2468 may switch the lock off. Reordering them changes what the later codes prove.
TEST_F(ZvSim, PinLockAndChange)
{
    uint32_t enableWrong = 0, enable = 1, change = 1, disableOld = 0, disableNew = 1;
    auto r = run([&] {
        auto wrong = pinOf("9999"), right = pinOf("1234"), fresh = pinOf("2468");
        enableWrong = zv_sim_enable_pin(0, &wrong);
        enable = zv_sim_enable_pin(0, &right);
        zv_sim_change_pin_info_s ch = {};
        memcpy(ch.old_pin_value, "1234", 4);
        memcpy(ch.new_pin_value, "2468", 4);
        change = zv_sim_change_pin(0, &ch);
        disableOld = zv_sim_disable_pin(0, &right);
        disableNew = zv_sim_disable_pin(0, &fresh);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(enableWrong, uint32_t(ZV_SIM_EXECUTE_ERR));
    EXPECT_EQ(enable, 0u);
    EXPECT_EQ(change, 0u);
    EXPECT_EQ(disableOld, uint32_t(ZV_SIM_EXECUTE_ERR)) << "the old PIN no longer opens the lock";
    EXPECT_EQ(disableNew, 0u);
}

// Selects a file and reads it with raw APDUs, then checks that a bad channel and an empty command
// are refused.
TEST_F(ZvSim, ApduExchange)
{
    zv_sim_apdu_t select = {}, read = {}, badChannel = {};
    uint32_t rcSelect = 1, rcRead = 1, rcChannel = 0, rcEmpty = 0;
    auto r = run([&] {
        // SELECT by file identifier: two data bytes, 6F 07, name EF IMSI. The read that follows
        // has no file name of its own and depends on this selection.
        const uint8_t sel[] = {0x00, 0xA4, 0x00, 0x04, 0x02, 0x6F, 0x07};
        memcpy(select.req_apdu, sel, sizeof sel);
        select.req_apdu_len = sizeof sel;
        rcSelect = zv_sim_send_apdu(0, 0, &select);
        // READ BINARY from offset 0 for 9 bytes, the whole of EF IMSI.
        const uint8_t rd[] = {0x00, 0xB0, 0x00, 0x00, 0x09};
        memcpy(read.req_apdu, rd, sizeof rd);
        read.req_apdu_len = sizeof rd;
        rcRead = zv_sim_send_apdu(0, 0, &read);
        // Reuses the valid read command so that the channel number is the only thing wrong with
        // it.
        badChannel = read;
        rcChannel = zv_sim_send_apdu(0, 19, &badChannel);
        zv_sim_apdu_t empty = {};
        rcEmpty = zv_sim_send_apdu(0, 0, &empty);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcSelect, 0u);
    ASSERT_GE(select.resp_apdu_len, 2u);
    EXPECT_EQ(rcRead, 0u);
    ASSERT_EQ(read.resp_apdu_len, 11u) << "9 bytes of EF IMSI, SW1, SW2";
    EXPECT_EQ(read.resp_apdu[9], 0x90);
    EXPECT_EQ(read.resp_apdu[10], 0x00);
    EXPECT_EQ(read.resp_apdu[0], 0x08) << "EF IMSI starts with its length";
    EXPECT_EQ(rcChannel, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(rcEmpty, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
}

// Answers every APDU with `gAnswerData` bytes of data and the status word
// in the second parameter's high half, as the modem's own answer form has it.
std::vector<uint8_t> gAnswerData;

// Checks the edge of the answer field: data plus the two status bytes must fit in 512 bytes, or
// the call fails without touching the record.
TEST_F(ZvSim, ApduAnswerLongerThanTheBufferIsRefused)
{
    // Stands in for the modem's command: it accepts anything and posts the answer for later, so
    // the caller sees the usual sequence of a return code followed by an event.
    modem::cfw::calls().CFW_SimTPDUCommand = [](uint8_t *, uint16_t, uint8_t, uint16_t uti,
                                                CFW_SIM_ID sim) -> uint32_t {
        const unsigned simNo = sim;
        sim::modem::post([uti, simNo] {
            // Status word 9000 in the high half and the data length in the low half; for 510 bytes
            // the value is 0x900001FE.
            const uint32_t p2 = 0x90000000u | uint32_t(gAnswerData.size());
            modem::sendEventWithBlocks(EV_CFW_SIM_TPDU_COMMAND_RSP, 0, p2, CFW_EVENT_PARAM3(simNo, 0, uti),
                                       gAnswerData.data(), uint32_t(gAnswerData.size()), nullptr, 0);
        });
        return 0;
    };
    struct Row {
        size_t data;
        uint32_t rc;
    };
    // 510 + 2 fills the 512 bytes exactly, 511 + 2 is one too many, and 600 lies well past the
    // end.
    const Row rows[] = {{510, 0}, {511, ZV_SIM_EXECUTE_ERR}, {600, ZV_SIM_EXECUTE_ERR}};
    std::vector<uint32_t> rcs, lens;
    std::vector<bool> untouched;
    auto r = run([&] {
        for (const Row &row : rows) {
            {
                sim::HostAllocScope host;
                gAnswerData.assign(row.data, 0x5A);
            }
            // Static storage keeps this large record off the firmware task's stack. All rows share
            // it, hence the clearing before each use.
            static zv_sim_apdu_t apdu;
            memset(&apdu, 0, sizeof apdu);
            apdu.req_apdu[1] = 0xB0;
            apdu.req_apdu_len = 5;
            // A marker no valid answer could produce; finding it afterwards shows that the length
            // was not written.
            apdu.resp_apdu_len = 0xEEEE;
            const uint32_t rc = zv_sim_send_apdu(0, 0, &apdu);
            sim::HostAllocScope host;
            rcs.push_back(rc);
            lens.push_back(apdu.resp_apdu_len);
            // The answer data is all 0x5A, so a zero first byte means that none of it was copied.
            untouched.push_back(apdu.resp_apdu[0] == 0);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(rcs.size(), std::size(rows));
    for (size_t i = 0; i < rcs.size(); i++)
        EXPECT_EQ(rcs[i], rows[i].rc) << rows[i].data << " data bytes";
    EXPECT_EQ(lens[0], 512u) << "510 data bytes and the status word fill the field";
    EXPECT_EQ(lens[1], 0xEEEEu) << "a refused answer leaves the record alone";
    EXPECT_TRUE(untouched[2]);
}

// Sums the write counters over the files the stack can name and skips the rest; a wrong SIM, a
// null result and a removed card are errors.
TEST_F(ZvSim, WriteCountsAddUp)
{
    // The stack knows two of the counted files: EF LOCI (stack id 40) and
    // EF EPSLOCI (41); 5 + 7 attempts, 2 + 3 real writes.
    modem::cfw::calls().CFW_GetStackSimFileID = [](uint16_t fid, uint16_t, CFW_SIM_ID) -> uint32_t {
        // Returns all ones for each file other than the two known here, the sign that the stack
        // has no id for it.
        return fid == 0x6F7E ? 40 : fid == 0x6FE3 ? 41 : 0xFFFFFFFFu;
    };
    modem::cfw::calls().CFW_GetSimFileUpdateCount = [](uint8_t id, uint8_t real, CFW_SIM_ID) -> uint16_t {
        if (id == 40)
            return real ? 2 : 5;
        if (id == 41)
            return real ? 3 : 7;
        // Large enough to spoil the expected totals of 12 and 5 if a file without an id were
        // counted.
        return 1000; // a bogus id must never be asked
    };
    zv_sim_write_count_s count = {}, untouched = {};
    uint32_t rc = 1, rcSim1 = 0, rcNull = 0, rcGone = 0;
    auto r = run([&] {
        rc = zv_sim_get_write_count(0, &count);
        rcSim1 = zv_sim_get_write_count(1, &untouched);
        rcNull = zv_sim_get_write_count(0, nullptr);
        world::simRemoved(0);
        osiThreadSleep(50);
        rcGone = zv_sim_get_write_count(0, &untouched);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(count.attemptCount, 12);
    EXPECT_EQ(count.realCount, 5);
    EXPECT_EQ(rcSim1, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(rcNull, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
    EXPECT_EQ(rcGone, uint32_t(ZV_SIM_NOT_INSERTED_ERR));
}

// A slot switch that fails must not leave the radio off.
TEST_F(ZvSim, FailedSlotSwitchBringsTheRadioBack)
{
    // Makes the modem's slot switch itself report an error, so the failure comes in the middle of
    // the operation.
    world::setFault("CFW_SwitchDualSimSlot", {world::FaultKind::Error, 0x10000003u, 0});
    uint32_t model = 0, rc = 0;
    // Starts as disabled, so the final check passes only if the radio was really read back as
    // enabled.
    CFW_COMM_MODE after = CFW_DISABLE_COMM;
    auto r = run([&] {
        model = zv_sim_set_operate_id(1);
        // Called directly because the public call above refuses on a one-SIM model before it gets
        // to the switch.
        rc = zorv_sim_switch_slot(1);
        CFW_GetComm(&after, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(model, uint32_t(ZV_SIM_OPERATION_NOT_ALLOWED_ERR)) << "a one-SIM model switches nothing";
    EXPECT_EQ(rc, uint32_t(ZV_SIM_EXECUTE_ERR));
    EXPECT_EQ(after, CFW_ENABLE_COMM) << "the radio is back on";
}

} // namespace

namespace {

// The own number from the card's own-number phone book: "+" before an
// international number, digits alone otherwise, refused when the buffer
// cannot hold it, and an error for an empty record.
TEST_F(ZvSim, OwnPhoneNumber)
{
    struct Row {
        const char *number;
        size_t buffer;
        uint32_t rc;
        std::string text;
    };
    // The buffer column is the size passed to the call. The third row is the boundary:
    // "+15550100123" has 12 characters and needs 13 bytes.
    const Row rows[] = {
        {"+15550100123", 32, 0, "+15550100123"},
        {"0123456789", 32, 0, "0123456789"},
        {"+15550100123", 12, ZV_SIM_INVALID_PARAM_ERR, ""}, // 12 characters and no room for the end
        {"", 32, ZV_SIM_CFW_PHONE_NUM_GET_RSP_NULL_ERR, ""},
    };
    std::vector<uint32_t> codes;
    std::vector<std::string> texts;
    uint32_t rcNull = 0, rcBadSim = 0;
    auto r = run([&] {
        for (const Row &row : rows) {
            world::SimCard card;
            {
                sim::HostAllocScope host;
                card.msisdn = row.number;
            }
            world::simRemoved(0);
            world::simInserted(0, card);
            osiThreadSleep(50);
            // Left uninitialized on purpose of the check below: an empty text after a refused call
            // means that the call itself ended the string.
            char buf[32];
            const uint32_t rc = zv_sim_get_phonenumber(0, buf, row.buffer);
            sim::HostAllocScope host;
            codes.push_back(rc);
            texts.push_back(std::string(buf, strnlen(buf, row.buffer)));
        }
        char buf[32];
        rcNull = zv_sim_get_phonenumber(0, nullptr, 32);
        rcBadSim = zv_sim_get_phonenumber(1, buf, sizeof buf);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(codes.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(codes[i], rows[i].rc) << rows[i].number;
        EXPECT_EQ(texts[i], rows[i].text) << rows[i].number;
    }
    EXPECT_EQ(rcNull, uint32_t(ZV_SIM_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(rcBadSim, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
}

// What one callback reported. The initial state and error match no expected row, so a callback
// that never came is noticed.
struct EidSeen {
    int calls = 0;
    uint8_t state = 0xFF;
    uint16_t err = 0xFFFF;
    uint8_t eid[16] = {};
    std::string thread;
};

// Copies out everything the checks need, because the EID context is freed as soon as the callback
// has returned.
void eidCb(void *eidCtx, void *cbCtx)
{
    auto *e = static_cast<zv_csim_eid_ctx_s *>(eidCtx);
    auto *seen = static_cast<EidSeen *>(cbCtx);
    sim::HostAllocScope host;
    seen->calls++;
    seen->state = e->state;
    seen->err = e->err_info;
    memcpy(seen->eid, e->eid, sizeof seen->eid);
    seen->thread = pcTaskGetName(nullptr);
}

// The EID read over a logical channel: an eUICC gives its EID; a plain UICC
// refuses the ISD-R's selection, and the read still closes its channel and
// ends once with that status word; a card that is gone fails before any
// channel opens. The channels the reads opened are all closed again.
TEST_F(ZvSim, EidRead)
{
    struct Row {
        const char *eid; // "" a plain UICC
        bool present;
        uint8_t state;
        uint16_t err;
    };
    // A plain UICC ends in DONE although the read failed: the closing step succeeded, and err_info
    // keeps the 6A82 from the selection. With no card, no channel was opened, so nothing is closed
    // and the state stays FAILED with 6500.
    const Row rows[] = {
        {"89049032123451234512345678901235", true, ZV_EID_STATE_DONE, 0},
        {"", true, ZV_EID_STATE_DONE, 0x6A82},
        {"", false, ZV_EID_STATE_FAILED, 0x6500},
    };
    // Sized before the run and never grown, since the callback writes through a pointer to an
    // element.
    std::vector<EidSeen> seen(sizeof rows / sizeof rows[0]);
    std::vector<uint32_t> codes;
    std::vector<uint8_t> freeChannel;
    uint32_t rcNoCb = 0;
    auto r = run([&] {
        // The thread must exist before the first read: card answers are sent to it as events, and
        // without it they are dropped and the read never ends.
        zv_sim_init();
        for (size_t i = 0; i < seen.size(); i++) {
            world::SimCard card;
            {
                sim::HostAllocScope host;
                card.eid = rows[i].eid;
            }
            world::simRemoved(0);
            if (rows[i].present)
                world::simInserted(0, card);
            osiThreadSleep(50);
            // Success here means only that the read was accepted. The row without a card also
            // returns 0, and its failure arrives through the callback.
            const uint32_t rc = zv_sim_get_eid(0, eidCb, &seen[i]);
            // The read takes several command and answer rounds on another thread; this leaves time
            // for all of them.
            osiThreadSleep(500);
            uint8_t firstFree = 0;
            if (rows[i].present) {
                // The read closed its channel: the next open gets channel 1.
                static zv_sim_apdu_t apdu;
                apdu = {};
                // MANAGE CHANNEL, open. A good answer has 3 bytes: the number of the channel
                // given, then the status word. Had the read left channel 1 open, a different
                // number would come back.
                const uint8_t open[] = {0x00, 0x70, 0x00, 0x00, 0x01};
                memcpy(apdu.req_apdu, open, sizeof open);
                apdu.req_apdu_len = sizeof open;
                if (zv_sim_send_apdu(0, 0, &apdu) == 0 && apdu.resp_apdu_len == 3)
                    firstFree = apdu.resp_apdu[0];
            }
            sim::HostAllocScope host;
            codes.push_back(rc);
            freeChannel.push_back(firstFree);
        }
        rcNoCb = zv_sim_get_eid(0, nullptr, nullptr);
    });
    ASSERT_TRUE(r.finished);
    // The EID text packed two digits to a byte with the first digit in the high nibble, so "89" is
    // 0x89, the reverse of the ICCID's order.
    const uint8_t want[16] = {0x89, 0x04, 0x90, 0x32, 0x12, 0x34, 0x51, 0x23,
                              0x45, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x35};
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(codes[i], 0u) << i;
        // Exactly one callback for each read, whether it succeeded, failed midway or never got
        // going.
        EXPECT_EQ(seen[i].calls, 1) << i;
        EXPECT_EQ(seen[i].state, rows[i].state) << i;
        EXPECT_EQ(seen[i].err, rows[i].err) << i;
    }
    EXPECT_EQ(memcmp(seen[0].eid, want, 16), 0);
    ASSERT_EQ(freeChannel.size(), 3u);
    EXPECT_EQ(freeChannel[0], 1) << "the read closed its channel";
    EXPECT_EQ(freeChannel[1], 1) << "the failed read closed its channel too";
    // Checked for the successful read only; when the first command cannot be sent, the callback
    // runs on the thread that called zv_sim_get_eid.
    EXPECT_EQ(seen[0].thread, "ZVSIMThread");
    EXPECT_EQ(rcNoCb, uint32_t(ZV_SIM_INVALID_PARAM_ERR));
}

// The card-command text is checked before anything reaches the modem.
TEST_F(ZvSim, CardCommandTextChecked)
{
    // 9 is below the minimum of 10, 11 is in range but odd, and 513 is both odd and too long. 514
    // is even, so only the limit of 512 stops it. The text ending in G has a good length and fails
    // in the hex conversion, and the last row is a well-formed command.
    const struct {
        std::string text;
        uint32_t rc;
    } rows[] = {
        {std::string(9, '0'), ZV_SIM_INVALID_PARAM_ERR},
        {std::string(11, '0'), ZV_SIM_INVALID_PARAM_ERR},
        {std::string(513, '0'), ZV_SIM_INVALID_PARAM_ERR},
        {std::string(514, '0'), ZV_SIM_INVALID_PARAM_ERR},
        {"00A404000G", ZV_SIM_INVALID_PARAM_ERR},
        {"00F2000000", 0},
    };
    std::vector<uint32_t> got;
    auto r = run([&] {
        zv_sim_init();
        for (const auto &row : rows) {
            const uint32_t rc = zorv_sim_csim(0, ZV_CSIM_OPT_MAX, row.text.c_str(), nullptr);
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        // Lets the answer to the one accepted command arrive before the firmware run ends.
        osiThreadSleep(100);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], rows[i].rc) << rows[i].text.size();
}

} // namespace

// The SMS family against the modem model: sending text in parts and PDUs,
// reading and deleting in both stores, the service centre, the limits the
// functions check before asking the modem; the reassembly of concatenated
// parts with its time-out and bounds; the trusted-number filter.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../test/zv_open_test_support.h"
#include "at_cfg.h"
#include "ats_sms.h"
#include "cfw_rpc_api.h"
#include "cfw_sms_dm.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "vfs.h"
#include "zv_sms.h"

namespace {

namespace world = sim::modem::world;

class ZvSms : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        sim::memfiles::files().clear();
        zvtest::ModemWorldTest::SetUp();
    }
    // Runs inside the firmware lambda of a test. An ASSERT in here returns only from this method,
    // so callers check HasFatalFailure before going on; the check after startClientOverModem does
    // the same for that helper.
    void start()
    {
        ASSERT_TRUE(sim::memfiles::mount("/nvm"));
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        ASSERT_EQ(SMS_DM_Init(), 0);
        mlInit();
        zvtest::startClientOverModem();
        if (::testing::Test::HasFatalFailure())
            return;
        // The settings are in place before atCfwSmsInit is called. Store value 1 keeps new
        // messages in the ME store, which the read test relies on when it counts me_used; cmgf 0
        // is PDU mode.
        atSimSetting_t &s = gAtSetting.sim[0];
        s.cpms_mem1 = s.cpms_mem2 = s.cpms_mem3 = 1;
        s.cnmi_mt = 1;
        s.cmgf = 0;
        gAtSetting.cscs = 0;
        ASSERT_EQ(atCfwSmsInit(0, 0), 0u);
    }
};

TEST_F(ZvSms, RequestsRefusedBeforeTheModemIsAsked)
{
    // Results expected to be errors start at 0 and sevenParts, which must succeed, at 1, so that a
    // lambda left early cannot pass for them.
    uint32_t notInit = 0, badIndex = 0, badSim = 0, tooLong = 0, sevenParts = 1, badHex = 0, badSubmit = 0;
    uint32_t longNumber = 0, oddUcs2 = 0, badCentre = 0;
    size_t sent = 0;
    std::string centre;
    const sim::RunResult r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        zv_sms_recv_s msg;
        zorv_sms_set_ready(0, false);
        notInit = zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_TEXT, &msg);
        start();
        if (HasFatalFailure())
            return;
        badIndex = zv_sms_read_msg_ex(0, 255, ZV_SMS_FORMAT_TEXT, &msg);
        badSim = zv_sms_read_msg_ex(5, 0, ZV_SMS_FORMAT_TEXT, &msg);
        // 960 characters are the longest text taken: 960 = 6 x 153 + 42, hence seven parts. One
        // more character is refused.
        const std::string text961(961, 'a'), text960(960, 'a');
        tooLong = zv_sms_send_pdu_msg(0, "+4915123456789", text961.c_str(), ZV_SMS_TEXT_GSM);
        sevenParts = zv_sms_send_pdu_msg(0, "+4915123456789", text960.c_str(), ZV_SMS_TEXT_GSM);
        longNumber = zv_sms_send_pdu_msg(0, "+123456789012345678901", "x", ZV_SMS_TEXT_GSM);
        oddUcs2 = zv_sms_send_pdu(0, "0011000B911032547698F00008AA03004800");
        // Eight messages have left by now, seven parts and the UCS-2 PDU. The subtraction leaves
        // the parts, so a message sent for the refused text or the 21-digit number would show.
        sent = world::snapshot(0).sent.size() - 1;
        badHex = zv_sms_send_pdu(0, "001100039121F3000000016G");
        // A centre field longer than the PDU.
        badCentre = zv_sms_send_pdu(0, "FA11");
        // A DELIVER is not sent.
        badSubmit = zv_sms_send_pdu(0, "0004039121F30000622141210000000161");
        char address[32] = {};
        zv_sms_get_center_address(0, address, sizeof address);
        centre = address;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(notInit, uint32_t(ZV_SMS_NOT_INIT_ERR));
    EXPECT_EQ(badIndex, uint32_t(ZV_SMS_PARA_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_SMS_PARA_ERR));
    EXPECT_EQ(tooLong, uint32_t(ZV_SMS_ERROR));
    EXPECT_EQ(sevenParts, uint32_t(ZV_SMS_SUCCESS));
    EXPECT_EQ(sent, 7u) << "and nothing for the refused ones";
    EXPECT_EQ(longNumber, uint32_t(ZV_SMS_ERROR));
    EXPECT_EQ(oddUcs2, uint32_t(ZV_SMS_SUCCESS)) << "the modem decides about the user data's content";
    EXPECT_EQ(badHex, uint32_t(ZV_SMS_PARA_ERR));
    EXPECT_EQ(badCentre, uint32_t(ZV_SMS_PARA_ERR));
    EXPECT_EQ(badSubmit, uint32_t(ZV_SMS_PARA_ERR));
    // The same centre heads the PDUs of the read test: in 07911032547698F0 the 07 counts the type
    // octet 91 and six octets of swapped digits, the last one filled up with F.
    EXPECT_EQ(centre, "+01234567890");
}

TEST_F(ZvSms, CentreAddressIsReadBackWithItsPlus)
{
    std::string got;
    uint32_t bad = 0;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(zv_sms_set_center_address(0, "12345"), 0u);
        char address[32] = {};
        ASSERT_EQ(zv_sms_get_center_address(0, address, sizeof address), 0u);
        got = address;
        bad = zv_sms_set_center_address(0, "12a45");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, "+12345");
    EXPECT_EQ(bad, uint32_t(ZV_SMS_PARA_ERR));
}

// Messages received into either store are read as text and as PDUs, counted
// and deleted; deleting the read ones of a store that holds none asks
// nobody.
TEST_F(ZvSms, ReadAndDeleteInBothStores)
{
    zv_sms_recv_s me = {}, sm = {}, pdu = {}, odd = {};
    uint32_t oddRead = 1;
    zv_sms_stor_info_s before = {}, after = {};
    uint32_t readNone = 1, deleted = 1, gone = 0, nothingRead = 1;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(world::incomingSms(0, "+4915123456789", "Hello module"));
        osiThreadSleep(200);
        // The only message is still unread, so there is nothing to delete; the call succeeds and
        // the message must survive for the next read.
        nothingRead = zv_sms_delete_msg_ex(0, 0, ZV_SMS_DELETE_READ);
        ASSERT_EQ(zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_TEXT, &me), 0u);
        ASSERT_EQ(zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_PDU, &pdu), 0u);
        // All three stores move to SM. The first message stays in ME, so the counts below must
        // show one message in each.
        ASSERT_EQ(zv_sms_set_storage(0, ZV_SMS_STOR_SM, ZV_SMS_STOR_SM, ZV_SMS_STOR_SM), 0u);
        ASSERT_TRUE(world::incomingSms(0, "+4917000000", "Hello SIM"));
        osiThreadSleep(200);
        ASSERT_EQ(zv_sms_get_storage_info(0, &before), 0u);
        ASSERT_EQ(zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_TEXT, &sm), 0u);
        readNone = zv_sms_read_msg_ex(0, 1, ZV_SMS_FORMAT_TEXT, &sm) == uint32_t(ZV_SMS_NO_MSG_ERR) ? 0 : 1;
        ASSERT_EQ(zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_TEXT, &sm), 0u);
        deleted = zv_sms_delete_msg(0, 0);
        // Passes the record of the PDU read again. Its status and data are checked after the run,
        // so a read that finds no message has to leave the record as it was.
        gone = zv_sms_read_msg_ex(0, 0, ZV_SMS_FORMAT_TEXT, &pdu);
        ASSERT_EQ(zv_sms_set_storage(0, ZV_SMS_STOR_ME, ZV_SMS_STOR_ME, ZV_SMS_STOR_ME), 0u);
        // A UCS-2 body of an odd octet count reads as its whole characters.
        ASSERT_TRUE(world::incomingSms(
            0, "", "07911032547698F0040D91945121436587F9000862214121000000" "03" "004800", true));
        osiThreadSleep(200);
        // Index 1, because index 0 of ME still holds the first message. The body's three octets 00
        // 48 00 give one whole unit, H, and a lone octet that is dropped.
        oddRead = zv_sms_read_msg_ex(0, 1, ZV_SMS_FORMAT_TEXT, &odd);
        ASSERT_EQ(zv_sms_delete_msg_ex(0, 0, ZV_SMS_DELETE_ALL), 0u);
        ASSERT_EQ(zv_sms_get_storage_info(0, &after), 0u);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nothingRead, 0u);
    EXPECT_STREQ(me.data, "Hello module");
    EXPECT_STREQ(me.oa, "+4915123456789");
    // The read reports the status from before it marked the message, which is why only the second
    // read sees READ.
    EXPECT_EQ(me.status, ZV_SMS_STATUS_UNREAD);
    EXPECT_EQ(me.uid, 0xFFFF);
    EXPECT_EQ(me.scts.uYear, 26);
    EXPECT_EQ(me.scts.uMonth, 12);
    EXPECT_EQ(pdu.status, ZV_SMS_STATUS_READ) << "the first read marked it read";
    EXPECT_EQ(std::string(pdu.data).rfind("07911032547698F0", 0), 0u) << pdu.data;
    EXPECT_STREQ(sm.data, "Hello SIM");
    EXPECT_EQ(before.sm_used, 1);
    EXPECT_EQ(before.sm_total, 50);
    EXPECT_EQ(before.me_used, 1);
    EXPECT_EQ(before.me_total, 100);
    EXPECT_EQ(readNone, 0u);
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(gone, uint32_t(ZV_SMS_NO_MSG_ERR));
    EXPECT_EQ(oddRead, 0u);
    EXPECT_STREQ(odd.data, "H");
    EXPECT_EQ(after.me_used, 0);
    EXPECT_EQ(after.sm_used, 0);
}

TEST(ZvSmsParse, HeaderFieldsOfPdus)
{
    zv_sms_recv_s m = {};
    // DELIVER, time stamp year octet 0x52: 2025.
    const char *deliver = "0004039121F30000522141210000000161";
    // Parsing needs no running firmware. After centre 00 and first octet 04 come three digits,
    // 21F3 in international form, read as +123. There is no header, so uid is 0xFFFF, the mark of
    // a message that is not concatenated.
    ASSERT_EQ(zv_sms_parse_pdu(deliver, uint16_t(strlen(deliver)), 0, &m), 0u);
    EXPECT_EQ(m.scts.uYear, 25);
    EXPECT_STREQ(m.oa, "+123");
    EXPECT_EQ(m.uid, 0xFFFF);
    // A concatenated UCS-2 part: 16-bit reference 0x1234, part 2 of 3.
    const char *part = "0044039121F30008622141210000000B" "0608041234030200480069";
    ASSERT_EQ(zv_sms_parse_pdu(part, uint16_t(strlen(part)), 0, &m), 0u);
    EXPECT_EQ(m.uid, 0x1234);
    EXPECT_EQ(m.msg_total, 3);
    EXPECT_EQ(m.msg_seg, 2);
    // UDL 0B is 11 octets; the header takes 7 of them, its length octet included, and 4 remain as
    // text.
    EXPECT_EQ(m.dataLen, 4);
    const struct {
        const char *pdu;
        const char *why;
    } bad[] = {
        {"0004039121F300005221412100000002", "user data missing"},
        {"0004159121F30000522141210000000161", "21 digits"},
        {"000403912143000C522141210000000161", "reserved alphabet"},
        {"0044039121F30000522141210000000109", "header longer than the data"},
        {"00", "cut short"},
    };
    for (const auto &c : bad)
        EXPECT_EQ(zv_sms_parse_pdu(c.pdu, uint16_t(strlen(c.pdu)), 0, &m), uint32_t(ZV_SMS_PARA_ERR)) << c.why;
    EXPECT_EQ(zv_sms_parse_pdu(deliver, 4, 2, &m), uint32_t(ZV_SMS_PARA_ERR)) << "unknown type";
}

// `head` and `data` are duplicated strings that the test never frees: each record is handed to
// zorv_concat_sms_update and the variable is then overwritten, also when the part is a duplicate
// or badly numbered.
zorv_concat_sms_t part(uint16_t uid, uint8_t seq, uint8_t total, const char *text)
{
    zorv_concat_sms_t p = {};
    p.uid = uid;
    p.msg_seq = seq;
    p.msg_total = total;
    p.head = atSmsStrDupBounded("+CMT: ,20", ZORV_CONCAT_SMS_HEAD_MAX);
    p.data = atSmsStrDupBounded(text, ZORV_CONCAT_SMS_PART_TEXT_MAX);
    return p;
}

struct Held {
    uint32_t entries = 0, parts = 0, bytes = 0;
};
Held held()
{
    Held h;
    zorv_concat_sms_held(&h.entries, &h.parts, &h.bytes);
    return h;
}

// Parts out of order and twice make one message; a message whose last part
// never comes waits 30 minutes and is then dropped; what the network can
// make the module keep is bounded.
TEST(ZvSmsConcat, PartsAreJoinedOnceAndTimedOut)
{
    Held afterTwo, afterDup, afterDone, beforeTimeout, afterTimeout, flood, badParts, end;
    // The sleeps add up to 60 minutes and 2 seconds, so the run is limited to 70 minutes of
    // virtual time.
    const sim::RunResult r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        // The mode is global state; it is put back to 0 at the end so that later tests do not
        // inherit it.
        g_ConcatSmsCtx.mode = 1;
        zorv_concat_sms_t p = part(7, 3, 3, "c");
        zorv_concat_sms_update(&p);
        p = part(7, 1, 3, "a");
        zorv_concat_sms_update(&p);
        afterTwo = held();
        p = part(7, 1, 3, "a again");
        zorv_concat_sms_update(&p);
        afterDup = held();
        p = part(7, 2, 3, "b");
        zorv_concat_sms_update(&p);
        afterDone = held();
        p = part(9, 1, 2, "never finished");
        zorv_concat_sms_update(&p);
        // Waits until one second before the 30 minutes, 1800000 ms, are over; the next 2 seconds
        // step across the limit.
        osiThreadSleep(1800000 - 1000);
        beforeTimeout = held();
        osiThreadSleep(2000);
        afterTimeout = held();
        // Bad numbering and a total that changes are dropped.
        p = part(11, 0, 3, "x");
        zorv_concat_sms_update(&p);
        p = part(11, 4, 3, "x");
        zorv_concat_sms_update(&p);
        p = part(12, 1, 3, "x");
        zorv_concat_sms_update(&p);
        p = part(12, 2, 4, "x");
        // Reference 12 was opened with a total of 3. A part claiming 4 is dropped but does not
        // remove the entry, so one entry with one part is left. Part numbers 0 and 4 of 3 never
        // opened one for reference 11.
        zorv_concat_sms_update(&p);
        badParts = held();
        // Forty references of which only the first half arrives, on top of reference 12, press
        // against the limit of entries held.
        for (uint16_t uid = 100; uid < 140; uid++) {
            p = part(uid, 1, 2, "y");
            zorv_concat_sms_update(&p);
        }
        flood = held();
        osiThreadSleep(1800000 + 1000);
        end = held();
        g_ConcatSmsCtx.mode = 0;
    }, sim::RunOptions{sim::ClockMode::Virtual, 2 * 1800000 + 600000});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterTwo.entries, 1u);
    EXPECT_EQ(afterTwo.parts, 2u);
    EXPECT_EQ(afterDup.parts, 2u) << "a part arriving twice is kept once";
    EXPECT_EQ(afterDone.entries, 0u);
    EXPECT_EQ(beforeTimeout.entries, 1u);
    EXPECT_EQ(afterTimeout.entries, 0u);
    EXPECT_EQ(badParts.entries, 1u);
    EXPECT_EQ(badParts.parts, 1u);
    EXPECT_EQ(flood.entries, uint32_t(ZORV_CONCAT_SMS_REFS_MAX));
    EXPECT_EQ(end.entries, 0u) << "everything dropped after the time-out";
    EXPECT_EQ(end.bytes, 0u);
}

// Has the layout of the filter's own record: 4 + 20 x 21 = 424 bytes without padding. The check
// reads two such records at once, 848 bytes, and treats a shorter file as unreadable.
struct TrustFile {
    uint32_t en;
    char num[20][21];
};

// The filter as the record file sets it: a table of senders per setting.
TEST(ZvSmsTrust, NumbersAcceptedAsTheRecordSays)
{
    struct Case {
        uint32_t en;
        const char *number;
        bool isCall;
        bool accepted;
    };
    // 0x41 sets en_uni (bits 0..1) and en_call (bits 6..7); 0x11 sets en_uni and en_sms (bits
    // 4..5); 0x40 has en_call alone, and with neither en_uni nor en_sleep nothing is filtered. The
    // listed entry has 11 characters: +4915123456789 has 14, 3 more, and passes, while the
    // 20-character number has 9 more, above the 6 allowed.
    const Case cases[] = {
        {0x41, "+4917000000", true, false},      // calls filtered, not listed
        {0x41, "+4915123456789", true, true},    // the listed national tail
        {0x41, "004915123456789", true, true},   // "00" prefix
        {0x41, "15123456789", true, true},       // exactly listed
        {0x41, "+4917000000", false, true},      // messages not filtered
        {0x40, "+4917000000", true, true},       // no uni switch
        {0x11, "+1234567815123456789", false, false}, // tail too long to be the country code
        {0x11, "0151234567890123456789", false, false}, // longer than 21
    };
    std::vector<bool> got;
    bool missingFile = false;
    const sim::RunResult r = sim::runFirmware([&] {
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        vfs_unlink("/config/trust_num_cfg.nv");
        missingFile = zorv_trust_num_check(0, "+4917000000", true);
        for (const Case &c : cases) {
            TrustFile t[2] = {};
            t[0].en = c.en;
            // Entry 3 is the only one filled. The empty ones match nothing and do not end the
            // search.
            strcpy(t[0].num[3], "15123456789");
            ASSERT_EQ(vfs_sfile_write("/config/trust_num_cfg.nv", t, sizeof t), ssize_t(sizeof t));
            const bool accepted = zorv_trust_num_check(0, c.number, c.isCall);
            // `got` outlives the firmware run, so its growth is allocated in the host scope; the
            // check itself has already run outside it.
            sim::HostAllocScope host;
            got.push_back(accepted);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(missingFile);
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].accepted) << cases[i].number << " en 0x" << std::hex << cases[i].en;
}

} // namespace

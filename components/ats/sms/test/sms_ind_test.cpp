// The SMS indications against the modem model: a new message stored or
// given directly, acknowledged or held for the host's confirmation until
// its 15 s run out, malformed and unknown messages rejected to the network
// with their causes, untrusted senders, status reports, a full store, and
// cell-broadcast pages in and out of order.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../zorvane/zv_open/test/zv_open_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_sms.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_sms_dm.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "vfs.h"
#include "zv_sms.h"

namespace {

namespace world = sim::modem::world;

struct Seen {
    std::vector<std::string> urcs;
    std::vector<uint32_t> events;
    std::vector<zv_sms_new_s> news;
    std::vector<zv_sms_report_s> reports;
};
Seen *gSeen = nullptr;

void observe(uint8_t, const char *text, unsigned length)
{
    sim::HostAllocScope host;
    if (gSeen != nullptr)
        gSeen->urcs.emplace_back(text, length);
}

void onSms(uint8_t, uint32_t event, void *data)
{
    sim::HostAllocScope host;
    if (gSeen == nullptr)
        return;
    gSeen->events.push_back(event);
    if ((event == ZV_SMS_NEW_MSG_IND || event == ZV_SMS_MEM_FULL_IND) && data != nullptr)
        gSeen->news.push_back(*static_cast<zv_sms_new_s *>(data));
    if (event == ZV_SMS_REPORT_IND && data != nullptr)
        gSeen->reports.push_back(*static_cast<zv_sms_report_s *>(data));
}

class AtSmsInd : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        sim::memfiles::files().clear();
        zvtest::ModemWorldTest::SetUp();
        mSeen = Seen();
        gSeen = &mSeen;
    }
    void TearDown() override
    {
        gSeen = nullptr;
        zvtest::ModemWorldTest::TearDown();
    }

    // The client, the AT settings of a fresh module and the SMS start-up.
    void start(uint8_t cnmi_mt = 1)
    {
        ASSERT_TRUE(sim::memfiles::mount("/nvm"));
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        ASSERT_EQ(SMS_DM_Init(), 0);
        zvtest::startClientOverModem();
        if (::testing::Test::HasFatalFailure())
            return;
        atSimSetting_t &s = gAtSetting.sim[0];
        s.cpms_mem1 = s.cpms_mem2 = s.cpms_mem3 = 1;
        s.cnmi_mt = cnmi_mt;
        s.cnmi_ds = 1;
        s.cmgf = 0;
        gAtSetting.chsetting.s3 = 13;
        gAtSetting.chsetting.s4 = 10;
        vfs_unlink("/config/trust_num_cfg.nv");
        atSmsSetUrcObserver(observe);
        zv_sms_callback_register(onSms);
        ASSERT_EQ(atCfwSmsInit(0, 0), 0u);
    }
    void stop()
    {
        atSmsSetUrcObserver(nullptr);
        zv_sms_callback_register(nullptr);
        osiThreadSleep(50);
    }

    Seen mSeen;
};

// A DELIVER from +4915123456789, GSM "Hi", the given DCS, optional header.
std::string deliver(const std::string &dcs = "00", const std::string &from = "0D91945121436587F9")
{
    return "0791103254769800" "04" + from + "00" + dcs + "62214121000000" "02" "C834";
}

osiEvent_t newSmsEvent(uint8_t nodeType, const std::vector<uint8_t> &pdu, uint16_t index = 1)
{
    auto *block = static_cast<uint8_t *>(calloc(1, AT_SMS_NEW_IND_BLOCK));
    CFW_SMS_NODE node = {};
    node.nType = nodeType;
    node.nStorage = 1;
    node.nStatus = 1;
    node.nConcatCurrentIndex = index;
    CFW_SMS_PDU_INFO_V2 info = {};
    info.nDataSize = uint16_t(pdu.size());
    memcpy(info.pData, pdu.data(), pdu.size() < sizeof info.pData ? pdu.size() : sizeof info.pData);
    memcpy(block, &node, sizeof node);
    memcpy(block + sizeof node, &info, sizeof info);
    return osiEvent_t{EV_CFW_NEW_SMS_IND, uint32_t(uintptr_t(block)), 0, CFW_EVENT_PARAM3(0, 0, 0)};
}

std::vector<uint8_t> bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(AtSmsInd, StoredMessageIsAnnouncedAcknowledgedAndGivenToTheApplication)
{
    world::SimWorld after;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(world::incomingSms(0, "+4915123456789", "Hello"));
        osiThreadSleep(300);
        after = world::snapshot(0);
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after.smsAcks, 1u);
    ASSERT_EQ(mSeen.urcs.size(), 1u);
    EXPECT_EQ(mSeen.urcs[0], "+CMTI: \"ME\",0");
    ASSERT_EQ(mSeen.events.size(), 2u);
    EXPECT_EQ(mSeen.events[0], uint32_t(ZV_SMS_INIT_OK_IND));
    EXPECT_EQ(mSeen.events[1], uint32_t(ZV_SMS_NEW_MSG_IND));
    ASSERT_EQ(mSeen.news.size(), 1u);
    EXPECT_EQ(mSeen.news[0].index, 1);
    EXPECT_EQ(mSeen.news[0].mem, 1);
}

// With +CNMI's mt 2 a class-1 message is given directly; in the modem's SMS
// service mode 1 the host must confirm it. No confirmation comes: after 15 s
// the module acknowledges it itself and stops giving messages directly.
TEST_F(AtSmsInd, HostThatNeverConfirmsIsGivenUpAfterFifteenSeconds)
{
    unsigned acksBefore = 0, acksWaiting = 0, acksAfter = 0;
    bool waiting = false, waitingAfter = true;
    uint8_t mtAfter = 9, optionMt = 9, storageMt = 9;
    const sim::RunResult r = sim::runFirmware([&] {
        start(2);
        if (HasFatalFailure())
            return;
        world::setSmsServiceMode(0, 1);
        acksBefore = world::snapshot(0).smsAcks;
        ASSERT_TRUE(world::incomingSms(0, "", deliver("11") /* class 1 */, true));
        osiThreadSleep(14000);
        acksWaiting = world::snapshot(0).smsAcks;
        waiting = gAtCfwCtx.sim[0].is_waiting_cnma;
        osiThreadSleep(2000);
        acksAfter = world::snapshot(0).smsAcks;
        waitingAfter = gAtCfwCtx.sim[0].is_waiting_cnma;
        mtAfter = gAtSetting.sim[0].cnmi_mt;
        CFW_CfgGetNewSmsOptionMT(&optionMt, &storageMt, CFW_SIM_ID(0));
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(acksWaiting, acksBefore) << "not acknowledged while the host may still confirm";
    EXPECT_TRUE(waiting);
    EXPECT_EQ(acksAfter, acksBefore + 1);
    EXPECT_FALSE(waitingAfter);
    EXPECT_EQ(mtAfter, 0);
    EXPECT_EQ(optionMt, 0);
    EXPECT_EQ(storageMt, 4);
    ASSERT_FALSE(mSeen.urcs.empty());
    EXPECT_EQ(mSeen.urcs[0].rfind("+CMT: ,", 0), 0u) << mSeen.urcs[0];
}

// What the network sends that cannot be described is still answered: a
// direct PDU that fails the check is rejected with cause 96, a node type
// nobody handles with 111, an event without its node acknowledged; the
// application hears of none of them.
TEST_F(AtSmsInd, MalformedMessagesAreRejectedWithTheirCauses)
{
    world::SimWorld before, after;
    const sim::RunResult r = sim::runFirmware([&] {
        start(2);
        if (HasFatalFailure())
            return;
        before = world::snapshot(0);
        // 7-bit, user-data length 161.
        std::string longUdl = deliver();
        longUdl.replace(longUdl.size() - 6, 2, "A1");
        osiEvent_t e = newSmsEvent(AT_SMS_NODE_NEW_PDU, bytes(longUdl));
        _onEV_CFW_NEW_EMS_SMS_IND(&e);
        // Cut short inside the originator.
        e = newSmsEvent(AT_SMS_NODE_NEW_PDU, bytes("07911032547698000414"));
        _onEV_CFW_NEW_EMS_SMS_IND(&e);
        e = newSmsEvent(99, bytes(deliver()));
        _onEV_CFW_NEW_EMS_SMS_IND(&e);
        const osiEvent_t empty = {EV_CFW_NEW_SMS_IND, 0, 0, CFW_EVENT_PARAM3(0, 0xFF, 0)};
        _onEV_CFW_NEW_EMS_SMS_IND(&empty);
        osiThreadSleep(100);
        after = world::snapshot(0);
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after.smsRejects - before.smsRejects, 3u);
    EXPECT_EQ(after.smsRejectCause, 111);
    EXPECT_EQ(after.smsAcks - before.smsAcks, 1u);
    EXPECT_EQ(std::count(mSeen.events.begin(), mSeen.events.end(), uint32_t(ZV_SMS_NEW_MSG_IND)), 0);
}

// A sender outside the trusted list: acknowledged and deleted, never
// announced; the listed one (as its national tail) is.
TEST_F(AtSmsInd, UntrustedSenderIsAcknowledgedDeletedAndNotAnnounced)
{
    world::SimWorld after;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        struct {
            uint32_t en;
            char num[20][21];
        } trust[2] = {};
        trust[0].en = 0x1 | 0x10; // en_uni, en_sms
        strcpy(trust[0].num[0], "15123456789");
        ASSERT_EQ(vfs_sfile_write("/config/trust_num_cfg.nv", trust, sizeof trust), ssize_t(sizeof trust));
        ASSERT_TRUE(world::incomingSms(0, "+4917000000", "spam"));
        osiThreadSleep(300);
        ASSERT_TRUE(world::incomingSms(0, "+4915123456789", "friend"));
        osiThreadSleep(300);
        after = world::snapshot(0);
        vfs_unlink("/config/trust_num_cfg.nv");
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after.smsAcks, 2u);
    EXPECT_EQ(after.meSms.size(), 1u) << "the untrusted message was deleted";
    ASSERT_EQ(mSeen.news.size(), 1u);
    EXPECT_EQ(mSeen.news[0].index, 1) << "the slot the deleted one left";
}

TEST_F(AtSmsInd, StatusReportReachesTheApplication)
{
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        // SMS-STATUS-REPORT: MR 7, recipient +4915123456789, times, status 0.
        osiEvent_t e = newSmsEvent(AT_SMS_NODE_STATUS_PDU,
                                   bytes("00" "06" "07" "0D91945121436587F9" "62214121000000" "62214121001000" "00"));
        _onEV_CFW_NEW_EMS_SMS_IND(&e);
        osiThreadSleep(50);
        stop();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(mSeen.reports.size(), 1u);
    EXPECT_EQ(mSeen.reports[0].mr, 7);
    EXPECT_STREQ(mSeen.reports[0].ra, "+4915123456789");
    EXPECT_EQ(mSeen.reports[0].st, 0);
    EXPECT_EQ(mSeen.reports[0].dt.uSecond, 1);
    ASSERT_EQ(mSeen.urcs.size(), 1u);
    EXPECT_EQ(mSeen.urcs[0].rfind("+CDS: 26\r\n0607", 0), 0u) << mSeen.urcs[0];
}

// The SIM's store holds 50 messages; the 51st is refused by the modem and
// the module marks the store full and tells the application.
TEST_F(AtSmsInd, FullSimStoreIsReported)
{
    uint8_t full = 0;
    zorv_v250_cind_t cind = {};
    world::SimWorld after;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        gAtSetting.sim[0].cpms_mem1 = gAtSetting.sim[0].cpms_mem2 = gAtSetting.sim[0].cpms_mem3 = 2;
        ASSERT_EQ(CFW_CfgSetNewSmsOption(0x40, 2, CFW_SIM_ID(0)), 0u);
        for (int i = 0; i < 51; i++)
            ASSERT_TRUE(world::incomingSms(0, "+4915123456789", "m" + std::to_string(i)));
        osiThreadSleep(2000);
        full = gAtCfwCtx.sim[0].sms_memfull;
        atCfwGetIndicator(&cind, 0);
        after = world::snapshot(0);
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(full, 2);
    EXPECT_EQ(cind.smsfull, 1) << "+CIND's smsfull from the SIM's counters";
    EXPECT_EQ(after.smsAcks, 50u);
    ASSERT_FALSE(mSeen.events.empty());
    EXPECT_EQ(mSeen.events.back(), uint32_t(ZV_SMS_MEM_FULL_IND));
    EXPECT_EQ(mSeen.urcs.back(), "+ZIND: \"smsfull\",\"SM\"");
    EXPECT_EQ(mSeen.urcs[0], "+CMTI: \"SM\",0");
}

osiEvent_t cbPage(uint16_t id, uint8_t pageParam, const std::string &text)
{
    uint8_t page[88] = {};
    page[0] = 0x01; // message code 16
    page[1] = 0x00;
    page[2] = uint8_t(id >> 8);
    page[3] = uint8_t(id);
    page[4] = 0x01; // 7-bit, language in DCS
    page[5] = pageParam;
    // Pack the text as 7-bit from byte 6, pad with CR.
    std::vector<uint8_t> septets(text.begin(), text.end());
    while (septets.size() < 93)
        septets.push_back(0x0D);
    for (size_t i = 0; i < 93; i++) {
        const size_t bit = i * 7;
        page[6 + bit / 8] |= uint8_t(septets[i] << (bit % 8));
        if (bit % 8 > 1 && 6 + bit / 8 + 1 < 88)
            page[6 + bit / 8 + 1] |= uint8_t(septets[i] >> (8 - bit % 8));
    }
    auto *block = static_cast<uint8_t *>(malloc(89));
    block[0] = 88;
    memcpy(block + 1, page, 88);
    return osiEvent_t{EV_CFW_CB_PAGE_IND, uint32_t(uintptr_t(block)), 89, CFW_EVENT_PARAM3(0, 0, 0)};
}

// A two-page message whose second page comes first is given once, when the
// first arrives; a page numbered past its total is dropped; incomplete
// messages are kept for at most 8 message ids.
TEST_F(AtSmsInd, CellBroadcastPagesAreJoinedInOrder)
{
    unsigned pendingAfterSecond = 9, pendingAtEnd = 0, pendingFlood = 0;
    const sim::RunResult r = sim::runFirmware([&] {
        start();
        if (HasFatalFailure())
            return;
        osiEvent_t e = cbPage(50, 0x22, "world");
        _onEV_CFW_CB_PAGE_IND(&e);
        pendingAfterSecond = atSmsCbPendingCount(0);
        e = cbPage(50, 0x32, "bad");
        _onEV_CFW_CB_PAGE_IND(&e);
        e = cbPage(50, 0x12, "hello ");
        _onEV_CFW_CB_PAGE_IND(&e);
        pendingAtEnd = atSmsCbPendingCount(0);
        for (uint16_t id = 100; id < 120; id++) {
            e = cbPage(id, 0x12, "x");
            _onEV_CFW_CB_PAGE_IND(&e);
        }
        pendingFlood = atSmsCbPendingCount(0);
        stop();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(pendingAfterSecond, 1u);
    EXPECT_EQ(pendingAtEnd, 0u);
    EXPECT_EQ(pendingFlood, 8u);
    ASSERT_EQ(mSeen.urcs.size(), 1u);
    const std::string &text = mSeen.urcs[0];
    EXPECT_EQ(text.rfind("hello ", 0), 0u);
    EXPECT_NE(text.find("world"), std::string::npos);
}

} // namespace

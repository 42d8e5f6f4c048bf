// The toolkit with the modem model's world as the card. Raw mode: a command
// goes to the host as "+STKPCI: 0, <hex>" once its lengths are checked,
// without a terminal response; a malformed one is answered "command data not
// understood" and never reaches the host. The commands that need a person
// reach an application's toolkit callback, which answers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_sat.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "sim_modem_world.h"
#include "zorv_at_event.h"
#include "zv_stk.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class SatRaw : public ModemWorldAt {
protected:
    void TearDown() override
    {
        gAtSetting.stk_work_mode = 0;
        ModemWorldAt::TearDown();
    }
};

TEST_F(SatRaw, WellFormedCommandsReachTheHostMalformedOnesAreRefused)
{
    std::string good, bad;
    world::StkCard afterGood, afterBad;
    bool queued = false;
    auto r = run([&] {
        gAtSetting.stk_work_mode = 1;
        world::StkCommand display;
        display.type = 0x21;
        display.qualifier = 0x80;
        display.text = "Hi";
        {
            sim::HostAllocScope host;
            queued = world::stkCommand(0, display);
        }
        good = take(500);
        afterGood = world::stkSnapshot(0);
        world::stkAbandon(0);
        world::StkCommand broken = display;
        {
            sim::HostAllocScope host;
            // The outer length claims more than the card sent.
            broken.raw = {0xD0, 0x20, 0x81, 0x03, 0x01, 0x21, 0x80};
            world::stkCommand(0, broken);
        }
        bad = take(500);
        afterBad = world::stkSnapshot(0);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(queued);
    EXPECT_NE(good.find("+STKPCI: 0, D009810301218082028182"), std::string::npos) << good;
    EXPECT_TRUE(afterGood.responses.empty()) << "raw mode makes no terminal response";
    EXPECT_EQ(bad.find("+STKPCI"), std::string::npos) << bad;
    ASSERT_EQ(afterBad.responses.size(), 1u);
    EXPECT_EQ(afterBad.responses[0].tag, 0x21);
    EXPECT_EQ(afterBad.responses[0].result, SAT_RESULT_NOT_UNDERSTOOD);
}

struct Heard {
    uint8_t sim, type, qualifier;
};
std::vector<Heard> gHeard;

void heard(uint8_t sim, uint8_t type, uint8_t qualifier, void *)
{
    sim::HostAllocScope host;
    gHeard.push_back({sim, type, qualifier});
}

TEST_F(SatRaw, AnApplicationAnswersWhatNeedsAPerson)
{
    gHeard.clear();
    uint32_t early = 0, badType = 0, badSim = 0, select = 1, input = 1, twice = 0;
    world::StkCard card;
    std::string urcs;
    auto r = run([&] {
        zv_stk_register_callback(heard, nullptr);
        world::StkCommand cmd;
        cmd.type = ZV_STK_CMD_SELECT_ITEM;
        {
            sim::HostAllocScope host;
            cmd.items = {"One", "Two"};
        }
        early = zv_stk_terminal_response(0, ZV_STK_CMD_GET_INPUT, 0, 0, nullptr, 0);
        world::stkCommand(0, cmd);
        urcs = take(300);
        badType = zv_stk_terminal_response(0, 0x21, 0, 0, nullptr, 0);
        badSim = zv_stk_terminal_response(2, ZV_STK_CMD_SELECT_ITEM, 0, 2, nullptr, 0);
        select = zv_stk_terminal_response(0, ZV_STK_CMD_SELECT_ITEM, ZV_STK_RESULT_OK, 2, nullptr, 0);
        twice = zv_stk_terminal_response(0, ZV_STK_CMD_SELECT_ITEM, ZV_STK_RESULT_OK, 2, nullptr, 0);
        cmd.type = ZV_STK_CMD_GET_INPUT;
        cmd.qualifier = 0x01;
        world::stkCommand(0, cmd);
        take(300);
        const uint8_t text[] = {'1', '2', '3', '4'};
        input = zv_stk_terminal_response(0, ZV_STK_CMD_GET_INPUT, ZV_STK_RESULT_OK, 0, text, sizeof text);
        take(300);
        card = world::stkSnapshot(0);
        zv_stk_register_callback(nullptr, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(early, uint32_t(ZV_STK_ERROR)) << "no command waits yet";
    EXPECT_NE(urcs.find("^STN: 36"), std::string::npos) << urcs;
    ASSERT_EQ(gHeard.size(), 2u);
    EXPECT_EQ(gHeard[0].type, ZV_STK_CMD_SELECT_ITEM);
    EXPECT_EQ(gHeard[1].type, ZV_STK_CMD_GET_INPUT);
    EXPECT_EQ(gHeard[1].qualifier, 0x01);
    EXPECT_EQ(badType, uint32_t(ZV_STK_PARA_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_STK_PARA_ERR));
    EXPECT_EQ(select, 0u);
    EXPECT_EQ(twice, uint32_t(ZV_STK_ERROR)) << "the card no longer waits";
    EXPECT_EQ(input, 0u);
    ASSERT_EQ(card.responses.size(), 2u);
    EXPECT_EQ(card.responses[0].tag, ZV_STK_CMD_SELECT_ITEM);
    EXPECT_EQ(card.responses[0].item, 2);
    EXPECT_TRUE(card.responses[0].expected);
    EXPECT_EQ(card.responses[1].tag, ZV_STK_CMD_GET_INPUT);
    EXPECT_EQ(card.responses[1].data, (std::vector<uint8_t>{'1', '2', '3', '4'}));
    EXPECT_FALSE(card.busy);
}

// The card's SEND SHORT MESSAGE: the module waits a second before the send,
// but on a timer, so the AT side's other events go on meanwhile; and the
// SIM's SMS format stays as the host set it until the send itself.
struct EventThreadProbe {
    int64_t ranAt = -1;
    uint8_t format = 0xFF;
};

void probeEventThread(void *ctx)
{
    auto *probe = static_cast<EventThreadProbe *>(ctx);
    probe->ranAt = osiUpTime();
    CFW_CfgGetSmsFormat(&probe->format, CFW_SIM_0);
}

TEST_F(SatRaw, SendShortMessageDoesNotHoldTheEventThread)
{
    EventThreadProbe probe;
    int64_t posted = 0;
    uint8_t formatAfter = 0xFF;
    size_t sentBefore = 0, sentAfter = 0;
    world::StkCard card;
    auto r = run([&] {
        ASSERT_EQ(CFW_CfgSetSmsFormat(1, CFW_SIM_0), 0u); // the host works in text mode
        sentBefore = world::snapshot(0).sent.size();
        world::StkCommand sms;
        sms.type = 0x13;
        {
            sim::HostAllocScope host;
            sms.address = {0x51, 0x55, 0x00, 0x00, 0x11, 0xF0};
            sms.bytes = {0x01, 0x00, 0x09, 0x91, 0x51, 0x55, 0x00, 0x21, 0xF3, 0x00, 0x00, 0x02, 0xE8, 0x34};
            ASSERT_TRUE(world::stkCommand(0, sms));
        }
        osiThreadSleep(300); // the command was taken; the send waits
        posted = osiUpTime();
        ASSERT_TRUE(osiThreadCallback(atEngineGetThreadId(), probeEventThread, &probe));
        osiThreadSleep(2500);
        CFW_CfgGetSmsFormat(&formatAfter, CFW_SIM_0);
        sentAfter = world::snapshot(0).sent.size();
        card = world::stkSnapshot(0);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_GE(probe.ranAt, 0);
    EXPECT_LT(probe.ranAt - posted, 100) << "the event thread was held for " << probe.ranAt - posted << " ms";
    EXPECT_EQ(probe.format, 1) << "text mode while the send waits";
    EXPECT_EQ(sentAfter, sentBefore + 1);
    EXPECT_EQ(formatAfter, 1) << "text mode again after the send";
    ASSERT_EQ(card.responses.size(), 1u);
    EXPECT_EQ(card.responses[0].tag, 0x13);
    EXPECT_EQ(card.responses[0].result, 0x00);
}

// What the card's SEND SHORT MESSAGE puts in the world, step by step.
struct SmsRun {
    uint8_t formatWaiting = 0xFF, formatOnItsWay = 0xFF, formatAfter = 0xFF;
    size_t sent = 0;
    std::vector<uint8_t> lastSent;
    world::StkCard card;
};

world::StkCommand smsCommand(std::vector<uint8_t> address)
{
    world::StkCommand sms;
    sms.type = 0x13;
    sim::HostAllocScope host;
    sms.address = std::move(address);
    sms.bytes = {0x01, 0x00, 0x09, 0x91, 0x51, 0x55, 0x00, 0x21, 0xF3, 0x00, 0x00, 0x02, 0xE8, 0x34};
    return sms;
}

std::vector<uint8_t> responsesTo(const world::StkCard &card, uint8_t tag)
{
    std::vector<uint8_t> results;
    for (const world::StkResponse &r : card.responses) {
        if (r.tag == tag)
            results.push_back(r.result);
    }
    return results;
}

// The modem answers the send 2 s after it: the network exchange is long
// enough to look inside.
void slowNetwork()
{
    world::Fault late;
    late.kind = world::FaultKind::LateAnswer;
    late.delayMs = 2000;
    world::setFault("CFW_SmsSendPduMessage", late);
    world::setFault("CFW_SmsSendMessage_V2", late);
}

// A text-mode host keeps its format for the whole exchange: before the
// send, while the network has it, and after the card's answer.
TEST_F(SatRaw, SendShortMessageKeepsTheHostsFormatThroughTheExchange)
{
    SmsRun got;
    size_t before = 0;
    auto r = run([&] {
        ASSERT_EQ(CFW_CfgSetSmsFormat(1, CFW_SIM_0), 0u);
        slowNetwork();
        before = world::snapshot(0).sent.size();
        ASSERT_TRUE(world::stkCommand(0, smsCommand({0x51, 0x55, 0x00, 0x00, 0x11, 0xF0})));
        osiThreadSleep(500);
        CFW_CfgGetSmsFormat(&got.formatWaiting, CFW_SIM_0);
        osiThreadSleep(1500); // sent at 1 s, answered at 3 s
        CFW_CfgGetSmsFormat(&got.formatOnItsWay, CFW_SIM_0);
        got.sent = world::snapshot(0).sent.size();
        osiThreadSleep(2000);
        CFW_CfgGetSmsFormat(&got.formatAfter, CFW_SIM_0);
        sim::HostAllocScope host;
        got.card = world::stkSnapshot(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.formatWaiting, 1);
    EXPECT_EQ(got.sent, before + 1) << "on its way";
    EXPECT_EQ(got.formatOnItsWay, 1) << "text mode while the network has the message";
    EXPECT_EQ(got.formatAfter, 1);
    EXPECT_EQ(responsesTo(got.card, 0x13), std::vector<uint8_t>{SAT_RESULT_OK});
}

// A service-centre address field holds ten BCD bytes: the card's longest
// goes out whole, a longer one is refused, not cut to another centre.
TEST_F(SatRaw, SendShortMessageRefusesAnOverlongServiceCentre)
{
    struct Case {
        size_t bcdBytes;
        bool sent;
        uint8_t result;
    };
    const std::vector<Case> cases = {{10, true, SAT_RESULT_OK}, {11, false, SAT_RESULT_NOT_UNDERSTOOD}};
    for (const Case &c : cases) {
        SmsRun got;
        size_t before = 0;
        auto r = run([&] {
            before = world::snapshot(0).sent.size();
            std::vector<uint8_t> address;
            {
                sim::HostAllocScope host;
                address.assign(c.bcdBytes, 0x11);
            }
            ASSERT_TRUE(world::stkCommand(0, smsCommand(address)));
            osiThreadSleep(2500);
            sim::HostAllocScope host;
            const world::SimWorld s = world::snapshot(0);
            got.sent = s.sent.size();
            if (!s.sent.empty())
                got.lastSent = s.sent.back().data;
            got.card = world::stkSnapshot(0);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(got.sent, before + (c.sent ? 1 : 0)) << c.bcdBytes << " bytes";
        if (c.sent) {
            ASSERT_FALSE(got.lastSent.empty());
            EXPECT_EQ(got.lastSent[0], c.bcdBytes + 1) << "the address field's length";
        }
        EXPECT_EQ(responsesTo(got.card, 0x13), std::vector<uint8_t>{c.result}) << c.bcdBytes << " bytes";
        TearDown();
        SetUp();
    }
}

// A send the card stopped waiting for (it refreshed, or it left and came
// back) is dropped: not sent when it still waited, and its answer never
// reaches the card when it was already on its way.
TEST_F(SatRaw, SendShortMessageIsDroppedByARefreshOrACardRestart)
{
    enum class Trigger { Refresh, CardRestart };
    struct Case {
        Trigger trigger;
        unsigned atMs; // after the command: 300 still waiting, 1500 on its way
        bool sent;
    };
    const std::vector<Case> cases = {
        {Trigger::Refresh, 300, false},
        {Trigger::Refresh, 1500, true},
        {Trigger::CardRestart, 300, false},
        {Trigger::CardRestart, 1500, true},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.trigger == Trigger::Refresh ? "refresh" : "card restart") + " at " +
                                 std::to_string(c.atMs) + " ms";
        SmsRun got;
        size_t before = 0;
        auto r = run([&] {
            slowNetwork();
            before = world::snapshot(0).sent.size();
            ASSERT_TRUE(world::stkCommand(0, smsCommand({0x51, 0x55, 0x00, 0x00, 0x11, 0xF0})));
            osiThreadSleep(c.atMs);
            if (c.trigger == Trigger::Refresh) {
                world::stkAbandon(0); // the card gives up on the message ...
                world::StkCommand refresh;
                refresh.type = 0x01;
                refresh.qualifier = 1; // ... and refreshes files
                ASSERT_TRUE(world::stkCommand(0, refresh));
            } else {
                ASSERT_TRUE(world::simRemoved(0));
                osiThreadSleep(100);
                ASSERT_TRUE(world::simInserted(0));
            }
            osiThreadSleep(5000);
            sim::HostAllocScope host;
            got.sent = world::snapshot(0).sent.size();
            got.card = world::stkSnapshot(0);
        });
        ASSERT_TRUE(r.finished) << name;
        EXPECT_EQ(got.sent, before + (c.sent ? 1 : 0)) << name;
        EXPECT_TRUE(responsesTo(got.card, 0x13).empty()) << name << ": a stale answer reached the card";
        TearDown();
        SetUp();
    }
}

} // namespace

// The voice-call family against the modem model's world: numbers as dialled,
// hanging up with its indication, DTMF in a call, forwarding set, queried and
// refused by the network, automatic answer, and bad input refused before any
// modem call.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "sim_modem_world.h"
#include "zv_voice_call.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

// Drives the voice-call functions against the simulated modem world and checks both their return
// codes and the world's own list of calls. Each test makes its calls inside run(), keeps the
// results in locals and judges most of them once r.finished holds. The sleeps between steps give
// the simulated modem time to deliver its events. Tests that care about indications register
// record(), which appends to the shared gSeen in order of arrival; SetUp() empties that list and
// TearDown() removes the callback, so no test sees another's events.
struct Seen {
    uint32_t event;
    std::string number;
    uint32_t reason;
};
std::vector<Seen> gSeen;

void record(uint8_t, uint32_t event, void *ctx)
{
    sim::HostAllocScope host;
    Seen s{event, "", 0};
    // The event decides what ctx points to: a plain uint32_t reason for the no-carrier event, a
    // zv_vc_info_s for the others. The number is copied into a std::string, so the entry keeps
    // nothing that points into ctx.
    if (event == uint32_t(ZV_VC_NOCARRIER_IND))
        s.reason = *static_cast<uint32_t *>(ctx);
    else
        s.number = static_cast<zv_vc_info_s *>(ctx)->number;
    gSeen.push_back(s);
}

// Finds the event anywhere in the list; tests that care about order look at gSeen's front and back
// instead.
bool saw(zv_vc_event_id_e id)
{
    for (const Seen &s : gSeen)
        if (s.event == uint32_t(id))
            return true;
    return false;
}

class VoiceCall : public ModemWorldAt {
protected:
    void SetUp() override
    {
        ModemWorldAt::SetUp();
        gSeen.clear();
    }
    // The SIM's start-up counts as done, as after a normal power-on.
    void start() override
    {
        ModemWorldAt::start();
        zorv_cfw_init_done[0] = 7;
    }
    void TearDown() override
    {
        // Undoes what start() set and drops the callback before the base class takes the world
        // down, so neither record() nor slowOnNoCarrier() is left registered for the next test.
        zorv_cfw_init_done[0] = -1;
        zv_voice_call_callback_register(nullptr);
        ModemWorldAt::TearDown();
    }
};

// A leading 00 becomes a plus sign (0049301 is dialled as +49301), yet 000 goes out unchanged. A
// letter or an empty text gives the parameter error, and the empty number in the row shows that no
// call appeared in the world.
TEST_F(VoiceCall, NumbersAsDialledAndBadOnesRefused)
{
    struct Row {
        const char *typed;
        int rc;
        const char *dialled; // "" no call
    };
    const std::vector<Row> rows = {
        {"+4930123", 0, "+4930123"},
        {"0049301", 0, "+49301"},
        {"000", 0, "000"},
        {"12a", ZV_VC_PARA_ERR, ""},
        {"", ZV_VC_PARA_ERR, ""},
    };
    std::vector<int> rcs;
    std::vector<std::string> numbers;
    int tooLong = 0, badSim = 0;
    auto r = run([&] {
        for (const Row &row : rows) {
            const int rc = zv_voice_call_start(0, const_cast<char *>(row.typed));
            osiThreadSleep(200);
            world::SimWorld s = world::snapshot(0);
            sim::HostAllocScope host;
            rcs.push_back(rc);
            numbers.push_back(s.calls.empty() ? "" : s.calls[0].number);
            // Ends the row's call before the next one is dialled; otherwise calls[0] would still
            // hold the earlier number.
            if (!s.calls.empty()) {
                world::remoteHangUp(0);
                osiThreadSleep(200);
            }
        }
        // 42 digits are too many, and SIM index 2 is refused although its number is a good one.
        std::string longer(42, '1');
        tooLong = zv_voice_call_start(0, longer.data());
        badSim = zv_voice_call_start(2, const_cast<char *>("123"));
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rcs[i], rows[i].rc) << rows[i].typed;
        EXPECT_EQ(numbers[i], rows[i].dialled) << rows[i].typed;
    }
    EXPECT_EQ(tooLong, ZV_VC_PARA_ERR);
    EXPECT_EQ(badSim, ZV_VC_PARA_ERR);
}

// Hanging up with no call gives ZV_VC_ERROR and must report nothing, since the first event seen
// has to be the ring. After that come the connect and, as the last event, no-carrier with reason
// 6.
TEST_F(VoiceCall, IndicationsAndHangingUp)
{
    int noCall = 0, ended = 0, answered = 0;
    auto r = run([&] {
        zv_voice_call_callback_register(record);
        noCall = zv_voice_call_end(0);
        EXPECT_TRUE(world::incomingCall(0, "+15550003"));
        osiThreadSleep(200);
        answered = zv_voice_call_answer(0);
        osiThreadSleep(200);
        ended = zv_voice_call_end(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(noCall, ZV_VC_ERROR);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(ended, 0);
    ASSERT_FALSE(gSeen.empty());
    EXPECT_EQ(gSeen[0].event, uint32_t(ZV_VC_RING_IND));
    EXPECT_EQ(gSeen[0].number, "+15550003");
    EXPECT_TRUE(saw(ZV_VC_CONNECT_IND));
    EXPECT_EQ(gSeen.back().event, uint32_t(ZV_VC_NOCARRIER_IND));
    EXPECT_EQ(gSeen.back().reason, 6u);
    EXPECT_TRUE(world::snapshot(0).calls.empty());
}

// The end of the call answered just before the 90 s wait gives up, its
// handling still running (the application's callback takes 2 s) as the
// wait ends: the wait lets it finish, since it works with the waiter's
// context, and the answer counts.
int64_t gCallbackEndedAt = -1;
constexpr unsigned kSlowCallbackMs = 2000;

// Only the no-carrier event is slow. The time is taken after the sleep, so it marks the end of the
// callback, not its start.
void slowOnNoCarrier(uint8_t, uint32_t event, void *)
{
    if (event != uint32_t(ZV_VC_NOCARRIER_IND))
        return;
    osiThreadSleep(kSlowCallbackMs);
    gCallbackEndedAt = osiUpTime();
}

TEST_F(VoiceCall, HangingUpWaitsForAnAnswerBeingHandledAsTheWaitEnds)
{
    constexpr uint64_t kAnswerWaitMs = 90000;
    int ended = -1;
    int64_t returnedAt = -1;
    // Set back to -1 so that a value above 0 proves the callback ran in this test.
    gCallbackEndedAt = -1;
    auto r = run([&] {
        ASSERT_EQ(zv_voice_call_start(0, const_cast<char *>("5550006")), 0);
        osiThreadSleep(300);
        zv_voice_call_callback_register(slowOnNoCarrier);
        world::Fault late;
        late.kind = world::FaultKind::LateAnswer;
        // The answer comes at 90000 - 1000 = 89000 ms, just inside the wait. Its callback then
        // runs until about 91000 ms, 1 s past the moment the wait would give up.
        late.delayMs = kAnswerWaitMs - kSlowCallbackMs / 2;
        world::setFault("CFW_CcReleaseCall_V2", late);
        ended = zv_voice_call_end(0);
        returnedAt = osiUpTime();
        world::clearFaults();
        osiThreadSleep(3000); // nothing of the call is handled any more
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ended, 0) << "the answer that came counts";
    ASSERT_GT(gCallbackEndedAt, 0);
    // Returning at about 90000 ms would fail here, because the callback notes its end about a
    // second later.
    EXPECT_GE(returnedAt, gCallbackEndedAt) << "returned while the answer's callback still ran";
}

// Characters that are no DTMF digits are skipped: "1x#" plays as "1#". A text with nothing
// playable, or a null one, is a parameter error. The digits are read after all three calls, so
// they also show that the refused ones played nothing.
TEST_F(VoiceCall, DtmfInACall)
{
    int played = 0, none = 0, nullText = 0;
    std::string digits;
    auto r = run([&] {
        ASSERT_EQ(zv_voice_call_start(0, const_cast<char *>("5550004")), 0);
        osiThreadSleep(300);
        played = zv_voice_call_start_dtmf(0, const_cast<char *>("1x#"), 5);
        none = zv_voice_call_start_dtmf(0, const_cast<char *>("xy"), 5);
        nullText = zv_voice_call_start_dtmf(0, nullptr, 5);
        digits = world::snapshot(0).dtmf;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(played, 0);
    EXPECT_EQ(digits, "1#");
    EXPECT_EQ(none, ZV_VC_PARA_ERR);
    EXPECT_EQ(nullText, ZV_VC_PARA_ERR);
}

// Mode 3 sets a forwarding and mode 2 writes the number in force into the caller's buffer. Only
// reason 0 is set here, so the query for reason 1 gives the text "NULL"; the buffers start empty,
// so an untouched one would not pass for it.
TEST_F(VoiceCall, ForwardingSetQueriedAndRefused)
{
    char cfu[44] = {}, cfb[44] = {};
    int set = 0, refused = 0, tooLong = 0, badMode = 0;
    auto r = run([&] {
        set = zv_voice_call_fw(0, 0, 3, const_cast<char *>("+4912345"));
        zv_voice_call_fw(0, 0, 2, cfu);
        zv_voice_call_fw(0, 1, 2, cfb);
        // Placed after the first setting and the queries so that it hits only the later one. A
        // refusal by the network gives ZV_VC_ERROR, unlike the 21-digit number and mode 7 below,
        // which give ZV_VC_PARA_ERR.
        world::refuseSs(0, "CFW_SsSetCallForwarding", 16);
        refused = zv_voice_call_fw(0, 1, 3, const_cast<char *>("123"));
        tooLong = zv_voice_call_fw(0, 0, 3, const_cast<char *>("123456789012345678901"));
        badMode = zv_voice_call_fw(0, 0, 7, const_cast<char *>("1"));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(set, 0);
    EXPECT_STREQ(cfu, "+4912345");
    EXPECT_STREQ(cfb, "NULL");
    EXPECT_EQ(refused, ZV_VC_ERROR);
    EXPECT_EQ(tooLong, ZV_VC_PARA_ERR);
    EXPECT_EQ(badMode, ZV_VC_PARA_ERR);
}

// The ring count ends up in the SIM's s0 setting. Nobody answers in the test, so status 0 after 11
// s, the value an answered call has, can only come from the automatic answer; the 99 it starts
// with cannot be mistaken for it.
TEST_F(VoiceCall, AutoAnswerAfterTwoRings)
{
    uint8_t status = 99;
    auto r = run([&] {
        ASSERT_EQ(zv_voice_auto_answer(0, 2), 0);
        EXPECT_TRUE(world::incomingCall(0, "5550005"));
        osiThreadSleep(11000);
        status = world::snapshot(0).calls.at(0).status;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gAtSetting.sim[0].s0, 2);
    EXPECT_EQ(status, 0);
}

} // namespace

// The voice-call and supplementary-service commands typed on UART1 and
// answered through the real engine and the modem model's world: dialling
// with its modifiers, ringing, answering by hand and by S0, hanging up, the
// dialled DTMF digits, emergency numbers, the MMI strings with the requests
// the network received, +CACM and the network's USSD texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../test/ats_second_channel.h"
#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_cc.h"
#include "ats_cfw.h"
#include "ats_ss.h"
#include "cfw_uti.h"
#include "sim_modem_world.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

// A substring search, for captures in which other text may stand beside the expected line. Where
// nothing else may appear, the tests compare the whole answer with EXPECT_EQ instead.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class CcAt : public ModemWorldAt {
protected:
    void start() override
    {
        // The base start comes first, so the dispatch setting below is made on the engine id as it
        // stands once the world is running.
        ModemWorldAt::start();
        // As the data engine's start does: answers to ZV_ATC's requests go
        // to ZUTIHandle.
        cfwDispatchSetNoWaitThreads(zorv_at_get_engine_id(), nullptr);
    }
};

TEST_F(CcAt, DialModifiersListAndHangUp)
{
    // Results are kept outside the lambda because they are judged only after run returns and
    // r.finished has been checked.
    world::SimWorld afterDial, afterHangUp;
    std::string dial, clcc, ath, clccAfter;
    zv_call_volte listed[ZV_CALL_VOLTE_MAX] = {};
    // 0xFF cannot be mistaken for the expected 0, so a list call that never ran fails the last
    // check.
    uint8_t listedCount = 0, listedAfter = 0xFF;
    auto r = run([&] {
        dial = exchange("ATDT+4930123I;", 500);
        afterDial = world::snapshot(0);
        clcc = exchange("AT+CLCC");
        listedCount = voicecall_get_clcclist(listed, 0);
        ath = exchange("ATH", 500);
        afterHangUp = world::snapshot(0);
        clccAfter = exchange("AT+CLCC");
        // A separate array keeps the first call's entry in listed intact for the checks after the
        // run.
        zv_call_volte none[ZV_CALL_VOLTE_MAX] = {};
        listedAfter = voicecall_get_clcclist(none, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(has(dial, line("OK"))) << dial;
    ASSERT_EQ(afterDial.calls.size(), 1u);
    EXPECT_EQ(afterDial.calls[0].number, "+4930123");
    // The fields are id 1, direction 0 (outgoing), status 0 (active), mode 0 (voice) and
    // multiparty 0. The type 145 follows from the leading plus.
    EXPECT_EQ(clcc, okAfter("+CLCC: 1,0,0,0,0,\"+4930123\",145"));
    EXPECT_TRUE(has(ath, line("OK"))) << ath;
    EXPECT_TRUE(afterHangUp.calls.empty());
    EXPECT_EQ(clccAfter, line("OK"));
    // The open API's call list says what +CLCC said.
    ASSERT_EQ(listedCount, 1);
    EXPECT_EQ(listed[0].id, 1);
    EXPECT_EQ(listed[0].dir, 0);
    EXPECT_EQ(listed[0].status, 0u);
    EXPECT_EQ(listed[0].type, 0);
    EXPECT_EQ(listed[0].mpty, 0);
    EXPECT_STREQ(listed[0].phone_num, "+4930123");
    EXPECT_EQ(listed[0].num_type, 145);
    EXPECT_EQ(listedAfter, 0);
}

TEST_F(CcAt, BadDialStringsGetClearErrors)
{
    // Each row pairs a typed command with its whole expected answer. The second row builds a
    // number of 42 digits, which must be refused rather than shortened and dialled.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"ATD12a;", cme(27)},
        {"ATD" + std::string(42, '1') + ";", cme(53)},
        {"ATD*123#;", cme(981)}, // a USSD-form string is not served
        {"ATD##;", cme(981)},
        {"ATD*#99#;", cme(981)}, // not in the service-code table
        {"AT+CLCC?", cme(3)},
        {"ATH1", cme(53)},
        {"ATA", cme(3)}, // nothing rings
        {"AT+CACM", cme(49)},
    };
    std::vector<std::string> got;
    auto r = run([&] {
        for (auto &row : rows) {
            std::string answer = exchange(row.first);
            // The scope opens only after exchange has returned, so it covers the copy into got,
            // which outlives the run, and not the command itself.
            sim::HostAllocScope host;
            got.push_back(answer);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << rows[i].first;
    EXPECT_TRUE(world::snapshot(0).calls.empty());
}

// A dial that places no call is refused: with the radio set to LTE only and
// no IMS there is no voice path, so OK would promise a call that never comes.
TEST_F(CcAt, DialWithoutAVoicePathIsRefused)
{
    std::string dial, emergency;
    // 99 is a count the test cannot reach, so the later check for 0 proves that the snapshot was
    // taken.
    size_t callsAfterDial = 99;
    world::SimWorld afterEmergency;
    auto r = run([&] {
        EXPECT_EQ(CFW_NWSetRat(4, CFW_SIM_0), 0u);
        dial = exchange("ATD5550100;", 500);
        callsAfterDial = world::snapshot(0).calls.size();
        // Emergency calls are not bound to the voice path of the RAT setting.
        emergency = exchange("ATD112;", 2000);
        // The snapshot follows a wait of 2000 ms, since an emergency call is placed about a second
        // after its ATD.
        afterEmergency = world::snapshot(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(dial, cme(3));
    EXPECT_EQ(callsAfterDial, 0u);
    EXPECT_TRUE(has(emergency, line("OK"))) << emergency;
    // A fatal check, because calls[0] is read next and must exist.
    ASSERT_EQ(afterEmergency.calls.size(), 1u);
    EXPECT_TRUE(afterEmergency.calls[0].emergency);
}

TEST_F(CcAt, IncomingCallRingsShowsTheCallerAndIsAnswered)
{
    std::string ring, ata, clcc;
    auto r = run([&] {
        // Switches caller presentation on, which the +CLIP line expected beside RING depends on.
        gAtSetting.sim[0].clip = 1;
        EXPECT_TRUE(world::incomingCall(0, "+15550001"));
        ring = take(300);
        ata = exchange("ATA", 300);
        clcc = exchange("AT+CLCC");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(has(ring, line("RING"))) << ring;
    EXPECT_TRUE(has(ring, line("+CLIP: \"+15550001\",145,,0,,0"))) << ring;
    EXPECT_TRUE(has(ata, line("OK"))) << ata;
    // A voice call is answered with OK; CONNECT would announce a data connection. Both captures
    // are searched in case it came late.
    EXPECT_FALSE(has(ata + clcc, line("CONNECT"))) << ata << clcc;
    // Direction 1 marks an incoming call, and status 0 shows that ATA made it active.
    EXPECT_EQ(clcc, okAfter("+CLCC: 1,1,0,0,0,\"+15550001\",145"));
}

// ATA's OK follows the accepted call by 5 ms on a timer: another channel's
// command typed meanwhile answers first.
TEST_F(CcAt, AnswerWaitLeavesOtherChannelsFree)
{
    Race race;
    uint8_t status = 99;
    auto r = run([&] {
        openUart2Channel();
        // A fatal assertion inside the helper returns only from the helper, so the lambda has to
        // test for it and leave by itself.
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(world::incomingCall(0, "+15550001"));
        // Takes the ring texts off the port first, so that they do not end up in the answers being
        // timed.
        take(300);
        Race seen = raceOtherChannel("ATA", 1, 300);
        status = world::snapshot(0).calls.at(0).status;
        sim::HostAllocScope host;
        race = seen;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(race.answer, line("OK"));
    EXPECT_EQ(race.other, line("OK"));
    EXPECT_GE(race.answerMs, 5) << "OK follows the accept by 5 ms";
    EXPECT_LT(race.otherMs, race.answerMs) << "the other channel waited for ATA's 5 ms";
    EXPECT_EQ(status, 0) << "the call is answered";
}

TEST_F(CcAt, AutoAnswerAfterS0Rings)
{
    uint8_t before = 99, after = 99;
    auto r = run([&] {
        exchange("ATS0=2");
        EXPECT_TRUE(world::incomingCall(0, "5550002"));
        // The two snapshots, at about 9 s and 11 s after the call arrives, bracket the second
        // ring. S0=2 must not answer at the first one.
        take(9000); // one ring period and most of the second
        before = world::snapshot(0).calls.at(0).status;
        take(2000);
        after = world::snapshot(0).calls.at(0).status;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, 4); // still ringing
    EXPECT_EQ(after, 0);  // answered after the second ring
}

TEST_F(CcAt, DialledDtmfDigitsFollowTheSetUp)
{
    std::string early, late;
    auto r = run([&] {
        // The p splits the string: 123 is dialled and 45 is held back as DTMF. After 200 ms none
        // may have been sent; 3 s later both must have been, in order.
        exchange("ATD123p45;", 200);
        early = world::snapshot(0).dtmf;
        take(3000);
        late = world::snapshot(0).dtmf;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(early, "");
    EXPECT_EQ(late, "45");
}

TEST_F(CcAt, EmergencyNumberPlacesAnEmergencyCall)
{
    world::SimWorld s;
    auto r = run([&] {
        exchange("ATD112;", 1500);
        s = world::snapshot(0);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_TRUE(s.calls[0].emergency);
    EXPECT_EQ(s.calls[0].number, "112");
}

// The emergency call follows its ATD by a second, on a timer: another
// channel's command answers within that second.
TEST_F(CcAt, EmergencyDialWaitLeavesOtherChannelsFree)
{
    // Packs the channel name with its first character in the lowest byte: U, R, T, 2 are 0x55,
    // 0x52, 0x54, 0x32, giving 0x32545255.
    constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;
    std::string dialEarly, dialLate, other;
    world::SimWorld s;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        osiThreadSleep(50);
        // Discards whatever the new channel has sent so far, so that heard holds only what
        // follows.
        sim::uartTakeTx(1);
        std::string dial, at;
        {
            sim::HostAllocScope host;
            dial = "ATD112;\r";
            at = "ATE0\r";
        }
        sim::uartTakeTx(0);
        sim::uartInject(0, dial.data(), dial.size());
        osiThreadSleep(200);
        sim::uartInject(1, at.data(), at.size());
        // Both ports are read about 400 ms after the dial, well inside its second. The further
        // 1300 ms bring the late read to about 1700 ms, past it.
        osiThreadSleep(200);
        std::string heard = sim::uartTakeTx(1);
        std::string early = sim::uartTakeTx(0);
        osiThreadSleep(1300);
        std::string late = sim::uartTakeTx(0);
        s = world::snapshot(0);
        sim::HostAllocScope host;
        other = heard;
        dialEarly = early;
        dialLate = late;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(has(other, line("OK"))) << "the other channel waited: " << other;
    EXPECT_EQ(dialEarly, "") << "the call waits its second";
    EXPECT_TRUE(has(dialLate, line("OK"))) << dialLate;
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_TRUE(s.calls[0].emergency);
    EXPECT_EQ(s.calls[0].number, "112");
}

TEST_F(CcAt, SupplementaryServiceStringsReachTheNetwork)
{
    struct Row {
        const char *typed;
        const char *request; // what the network received ("" nothing)
    };
    // The prefix selects the operation: *# asks, ** registers, * activates, # deactivates and ##
    // erases. For example, **61*+4912345*11# gives reason 2, mode 3 and class 11, with time 5
    // although none was typed. The order matters, because the checks on the final state rely on
    // later rows undoing or replacing earlier ones.
    const std::vector<Row> rows = {
        {"ATD*#21#;", "query-forwarding reason=0 class=0"},
        {"ATD**61*+4912345*11#;", "set-forwarding reason=2 mode=3 class=11 time=5 number=+4912345"},
        {"ATD##002#;", "set-forwarding reason=4 mode=4 class=11 time=0 number=-"},
        {"ATD*43#;", "set-waiting mode=1 class=11"},
        {"ATD#43#;", "set-waiting mode=0 class=0"},
        {"ATD*#43#;", "query-waiting class=11"},
        {"ATD#33*0000#;", "set-barring fac=AO mode=0 class=11"},
        {"ATD*33*00001234#;", "set-barring fac=AO mode=1 class=11"}, // password cut to 4
        {"ATD*#30#;", "query-clip"},
        {"ATD**30#;", ""},
    };
    std::vector<std::string> answers, logs;
    auto r = run([&] {
        for (const Row &row : rows) {
            // Without clearing, the last row, which sends nothing, would still show the query-clip
            // request of the row before it.
            world::clearCallLog(0);
            std::string answer = exchange(row.typed, 300);
            world::SimWorld s = world::snapshot(0);
            sim::HostAllocScope host;
            answers.push_back(answer);
            // back() on an empty vector is undefined, so no request is recorded as an empty
            // string.
            logs.push_back(s.ssLog.empty() ? "" : s.ssLog.back());
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(answers[i], line("OK")) << rows[i].typed;
        EXPECT_EQ(logs[i], rows[i].request) << rows[i].typed;
    }
    const world::SimWorld s = world::snapshot(0);
    EXPECT_FALSE(s.forwarding[2].active); // registered, then erased with all forwarding
    // The key packs the facility letters AO. Barring was switched off by one row and on by the
    // next, so it must be present at the end.
    EXPECT_EQ(s.barred.count('A' << 8 | 'O'), 1u);
}

TEST_F(CcAt, AccumulatedCallMeterReadAndReset)
{
    std::string read, wrong, reset, after;
    auto r = run([&] {
        // The meter is shown lowest byte first: 0x123456 has the bytes 56, 34, 12 and reads as
        // "563412".
        world::setAcm(0, 0x123456);
        read = exchange("AT+CACM?");
        // The wrong password is tried before the right one, so the refusal is seen while the meter
        // still holds a value.
        wrong = exchange("AT+CACM=\"1111\"");
        reset = exchange("AT+CACM=\"5678\"");
        after = exchange("AT+CACM?");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(read, okAfter("+CACM: \"563412\""));
    EXPECT_EQ(wrong, cme(16));
    EXPECT_EQ(reset, line("OK"));
    EXPECT_EQ(after, okAfter("+CACM: \"000000\""));
}

TEST_F(CcAt, NetworkUssdTextIsShown)
{
    std::string got;
    auto r = run([&] {
        EXPECT_TRUE(world::networkUssd(0, 1, "Balance 5 EUR"));
        got = take(300);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, line("+CUSD: 1, \"Balance 5 EUR\" ,15"));
}

TEST(SsStrings, Classification)
{
    // "#31#12345" counts as a call string because a number follows the prefix, while "*#21#" is a
    // service request with nothing to dial.
    struct {
        const char *text;
        bool cc;
    } rows[] = {{"12", true}, {"+4930123", true}, {"#31#12345", true}, {"*#21#", false}, {"##", false}, {"", false}};
    for (auto &row : rows)
        EXPECT_EQ(AT_IsCCString(row.text), row.cc) << row.text;
    uint8_t bs = 0;
    // The two digits are read as decimal, giving 11 and not 0x11. "14" fails although it is
    // numeric, so the code must also be a known one.
    EXPECT_TRUE(ValidMmiBsCode("11", 2, &bs));
    EXPECT_EQ(bs, 11);
    EXPECT_FALSE(ValidMmiBsCode("14", 2, &bs));
    EXPECT_FALSE(ValidMmiBsCode("1a", 2, &bs));
}

TEST(SsUssd, AlphabetOfTheCodingScheme)
{
    // Alphabet 0 is the 7-bit default, 1 is 8-bit data and 2 is UCS2. In 0x44, 0x48 and 0x4C only
    // bits 2 and 3 differ: they give 1, 2 and, for the reserved value, 0.
    struct {
        uint8_t dcs, alphabet;
    } rows[] = {{0x0F, 0}, {0x11, 2}, {0x10, 0}, {0x44, 1}, {0x48, 2}, {0x4C, 0}, {0x94, 1}, {0xF4, 1}, {0xF0, 0},
                {0x20, 0}};
    for (auto &row : rows)
        EXPECT_EQ(atSsUssdAlphabet(row.dcs), row.alphabet) << int(row.dcs);
}

TEST(SsUssd, LongUcs2TextIsCutAt160Bytes)
{
    CFW_SS_USSD_IND_INFO_V2 info = {};
    memset(info.pUsdString, 0xAB, sizeof info.pUsdString);
    // The claimed 200 bytes exceed the limit of 160. The 160 bytes become 320 hex digits, and with
    // 11 characters before and 5 after them the text takes 336, which fits in out with its
    // terminator.
    info.nStingSize = 200;
    info.nOption = 2;
    info.nDcs = 0x48;
    char out[350];
    atSsUssdText(&info, out, sizeof out);
    EXPECT_EQ(std::string(out), "+CUSD: 2, \"" + [] {
        std::string hex;
        for (int i = 0; i < 160; i++)
            hex += "AB";
        return hex;
    }() + "\" ,72");
}

} // namespace

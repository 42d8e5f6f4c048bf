// The commands that wait for the modem on the AT event thread instead of
// the AT line: +ZNWLOCK's radio cycle, the radio restarts of +ZCFG's scan
// mode and bands, and +ZNWCFG's PSM timers. While the modem takes its time
// another channel is answered at once; the command ends with its answer
// when the modem's comes, with its error after the give-up time (virtual
// clock) when it never does, with one of the two when the answer lands at
// the give-up instant; and an answer whose channel went away reaches no
// port, while the radio comes back on all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_second_channel.h"
#include "../../../../ats/test/ats_uart_test_support.h"
#include "ats_nw.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "sim_modem_world.h"
#include "zv_dev.h"
#include "zv_uart.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

constexpr uint64_t kNever = 24ull * 3600 * 1000; // later than any run
constexpr unsigned kGiveUpMs = 30000;            // one switch's, or the PSM query's, time-out
constexpr unsigned kLateMs = 3000;

class LateAnswersAt : public ModemWorldAt {
protected:
    void start() override
    {
        startWith({"/config"});
        if (HasFatalFailure())
            return;
        openUart2Channel();
    }
};

world::Fault lateBy(uint64_t ms)
{
    world::Fault f;
    f.kind = world::FaultKind::LateAnswer;
    f.delayMs = ms;
    return f;
}

bool radioOn()
{
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    return CFW_GetComm(&comm, CFW_SIM_0) == 0 && comm == CFW_ENABLE_COMM;
}

// The radio on again, on time, and the network found, after a case that
// left it off.
void radioBackOn()
{
    world::clearFaults();
    if (!radioOn())
        exchange("AT+CFUN=1", 3000);
    osiThreadSleep(500);
}

// When the modem answers, and what the command ends with then.
enum class Outcome { Answer, Failure, Either };
struct Timing {
    const char *what;
    uint64_t delayMs; // of each of the modem's answers
    Outcome outcome;
};
constexpr unsigned kMarginMs = 20; // a kernel tick
const Timing kTimings[] = {
    {"3 s late", kLateMs, Outcome::Answer},
    {"never", kNever, Outcome::Failure},
    {"just before the give-up", kGiveUpMs - kMarginMs, Outcome::Answer},
    {"at the give-up instant", kGiveUpMs, Outcome::Either},
    {"just after the give-up", kGiveUpMs + kMarginMs, Outcome::Failure},
};
constexpr size_t kTimingCount = sizeof kTimings / sizeof kTimings[0];

// One command and what it answers. Each timing types its own line: a scan
// mode the modem already has would answer at once.
struct Form {
    const char *name;
    const char *typed[kTimingCount];
    const char *call;     // the modem call whose answer is late
    std::string answer;   // when the modem answers
    unsigned answers;     // answers the command waits for, one after the other
    std::string failure;  // when one does not come in time
};

// Made on the host, before a run: the firmware's heap goes with each run.
std::vector<Form> makeForms()
{
    static const char *const kUnlock = "AT+ZNWLOCK=\"lte\",0";
    static const char *const kAllBands = "AT+ZCFG=\"band\",0xF,0x1a0080800d5";
    static const char *const kBandList = "AT+ZCFG=\"bandstr\",\"900:1800:850:1900\",\"\",\"1:3:5:7:8:20:28:38:40:41\"";
    static const char *const kLteOnly = "AT+ZCFG=\"nwscanmode\",3";
    static const char *const kAuto = "AT+ZCFG=\"nwscanmode\",0";
    static const char *const kPsm = "AT+ZNWCFG=\"psm/timer\"";
    return {
        {"+ZNWLOCK unlock", {kUnlock, kUnlock, kUnlock, kUnlock, kUnlock}, "CFW_SetComm", line("OK"), 2, cme(50)},
        {"+ZCFG nwscanmode", {kLteOnly, kAuto, kLteOnly, kAuto, kLteOnly}, "CFW_SetComm", line("OK"), 2, cme(50)},
        {"+ZCFG band", {kAllBands, kAllBands, kAllBands, kAllBands, kAllBands}, "CFW_SetComm", line("OK"), 2, cme(50)},
        {"+ZCFG bandstr", {kBandList, kBandList, kBandList, kBandList, kBandList}, "CFW_SetComm", line("OK"), 2,
         cme(50)},
        {"+ZNWCFG psm/timer", {kPsm, kPsm, kPsm, kPsm, kPsm}, "CFW_GetNetDLPsmParam",
         okAfter("+ZNWCFG: \"psm/timer\",0,0,0,0"), 1, line("ERROR")},
    };
}

// What one case saw: both channels (Race), whether the radio was on after
// it, and what "AT" got on the command's channel then.
struct Seen {
    Race race;
    bool radioAfter = false;
    std::string atAfter;
};

Seen runCase(const char *typed, const char *call, const world::Fault &fault, unsigned boundMs)
{
    world::setFault(call, fault);
    Race race = raceOtherChannel(typed, 100, boundMs);
    world::clearFaults();
    const bool on = radioOn();
    std::string at = exchange("AT");
    sim::HostAllocScope host;
    return Seen{race, on, at};
}

unsigned boundOf(const Form &f, const Timing &t)
{
    return t.outcome == Outcome::Failure ? kGiveUpMs + 5000 : unsigned(f.answers * t.delayMs) + 5000;
}

// Every command with the modem's answers 3 s late, never, and about the
// give-up time: the other channel is answered at once each time; the
// command ends with its answer after all of the modem's, with its error 30 s
// after a switch or query the modem has not answered (a later answer finds
// nothing), with one of the two when an answer lands at the give-up
// instant; and the channel takes commands after it (the sanitizer build
// runs this too).
TEST_F(LateAnswersAt, WaitingForTheModemLeavesTheOtherChannelsFree)
{
    const std::vector<Form> forms = makeForms();
    std::vector<std::vector<Seen>> seen(forms.size());
    for (size_t k = 0; k < forms.size(); k++) {
        // A boot per command: its cases take more virtual time than one run may.
        auto r = run([&] {
            for (size_t t = 0; t < kTimingCount; t++) {
                Seen s = runCase(forms[k].typed[t], forms[k].call, lateBy(kTimings[t].delayMs),
                                 boundOf(forms[k], kTimings[t]));
                radioBackOn();
                sim::HostAllocScope host;
                seen[k].push_back(s);
            }
        });
        ASSERT_TRUE(r.finished) << forms[k].name;
    }
    for (size_t k = 0; k < forms.size(); k++) {
        const Form &f = forms[k];
        ASSERT_EQ(seen[k].size(), kTimingCount) << f.name;
        for (size_t t = 0; t < kTimingCount; t++) {
            const Timing &timing = kTimings[t];
            const Seen &s = seen[k][t];
            SCOPED_TRACE(std::string(f.name) + ", answers " + timing.what);
            EXPECT_EQ(s.race.other, line("OK"));
            EXPECT_LT(s.race.otherMs, 300) << "the other channel waited for the modem";
            EXPECT_EQ(s.atAfter, line("OK")) << "the channel takes commands after it";
            switch (timing.outcome) {
            case Outcome::Answer:
                EXPECT_EQ(s.race.answer, f.answer);
                EXPECT_GE(s.race.answerMs, int64_t(f.answers * timing.delayMs));
                EXPECT_TRUE(s.radioAfter) << "the radio is back on";
                break;
            case Outcome::Failure:
                EXPECT_EQ(s.race.answer, f.failure);
                EXPECT_GE(s.race.answerMs, int64_t(kGiveUpMs)) << "given up on the virtual clock's 30 s";
                EXPECT_LT(s.race.answerMs, int64_t(kGiveUpMs + 1000));
                break;
            case Outcome::Either:
                EXPECT_TRUE(s.race.answer == f.answer || s.race.answer == f.failure) << s.race.answer;
                break;
            }
        }
    }
}

// A command whose channel an application takes while the modem is slow:
// its answer is written to no port (now the application's), the radio cycle
// goes on to its end, and UART1 is served meanwhile and after.
TEST_F(LateAnswersAt, AnswerOfAChannelThatWentAwayIsDropped)
{
    for (const Form &f : makeForms()) {
        SCOPED_TRACE(f.name);
        std::string heard, uart1During, uart1After;
        bool on = false;
        int opened = -1;
        auto r = run([&] {
            world::setFault(f.call, lateBy(1000));
            typeOn(kPortUart2, f.typed[0]);
            osiThreadSleep(200);
            const int rc = zv_uart_open(ZV_UART_PORT_2);
            sim::uartTakeTx(kPortUart2);
            std::string during = exchange("AT");
            osiThreadSleep(f.answers * 1000 + 1000);
            std::string after = sim::uartTakeTx(kPortUart2);
            world::clearFaults();
            const bool radio = radioOn();
            std::string next = exchange("AT");
            sim::HostAllocScope host;
            opened = rc;
            heard = after;
            uart1During = during;
            uart1After = next;
            on = radio;
        });
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(opened, 0);
        EXPECT_EQ(heard, "") << "written to the application's port";
        EXPECT_EQ(uart1During, line("OK"));
        EXPECT_EQ(uart1After, line("OK"));
        EXPECT_TRUE(on) << "the radio is back on";
    }
}

// Waits, at most `boundMs`, until UART1 (and UART2 when `both`) ended in a
// final result, and keeps what each sent (host memory).
void awaitResults(std::string &uart1, std::string &uart2, bool both, unsigned boundMs)
{
    const int64_t start = osiUpTime();
    while (osiUpTime() - start < boundMs && !(endsInResult(uart1) && (!both || endsInResult(uart2)))) {
        osiThreadSleepUS(1000);
        takeInto(kPortUart1, uart1);
        takeInto(kPortUart2, uart2);
    }
}

// A level asked for while a radio restart has the radio off: its switch-off
// answer comes 3 s late and, meanwhile, +CFUN on the other channel or the
// open API sets level 0 or 4. The restart leaves the radio off as asked and
// answers OK (its setting is kept for when the radio goes on); +CFUN reads
// the level set.
TEST_F(LateAnswersAt, LevelSetDuringARadioRestartIsKept)
{
    struct Case {
        const char *what;
        const char *restart; // on UART1
        const char *other;   // on UART2; nullptr: zv_dev_set_modem_fun(level)
        uint8_t level;
        const char *read; // what AT+CFUN? answers then; nullptr: not asked
    };
    const Case cases[] = {
        {"AT+CFUN=4", "AT+ZCFG=\"nwscanmode\",3", "AT+CFUN=4", 4, "+CFUN: 4"},
        {"AT+CFUN=0", "AT+ZCFG=\"nwscanmode\",0", "AT+CFUN=0", 0, "+CFUN: 0"},
        {"the open API's level 4", "AT+ZNWLOCK=\"lte\",0", nullptr, 4, nullptr},
    };
    struct Seen {
        std::string restart, other, read;
        bool radio = true;
        uint8_t level = 0xFF;
    };
    std::vector<Seen> seen(sizeof cases / sizeof cases[0]);
    auto r = run([&] {
        for (size_t k = 0; k < seen.size(); k++) {
            const Case &c = cases[k];
            std::string restart, other;
            world::setFault("CFW_SetComm", lateBy(kLateMs));
            typeOn(kPortUart1, c.restart);
            osiThreadSleep(200);
            if (c.other != nullptr)
                typeOn(kPortUart2, c.other);
            else
                zv_dev_set_modem_fun(c.level, 0, 0);
            awaitResults(restart, other, c.other != nullptr, 3 * kLateMs + 5000);
            world::clearFaults();
            osiThreadSleep(500);
            const bool radio = radioOn();
            uint8_t level = 0xFF;
            zv_dev_get_modem_fun(&level, 0);
            std::string read = c.read != nullptr ? exchange("AT+CFUN?") : "";
            radioBackOn();
            sim::HostAllocScope host;
            seen[k] = Seen{restart, other, read, radio, level};
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t k = 0; k < seen.size(); k++) {
        const Case &c = cases[k];
        const Seen &s = seen[k];
        SCOPED_TRACE(c.what);
        // The card's reports of the new level may follow the answers.
        EXPECT_TRUE(s.restart.starts_with(line("OK"))) << s.restart;
        if (c.other != nullptr) {
            EXPECT_TRUE(s.other.starts_with(line("OK"))) << s.other;
        }
        EXPECT_FALSE(s.radio) << "the restart switched the radio back on";
        EXPECT_EQ(s.level, c.level);
        if (c.read != nullptr) {
            EXPECT_EQ(s.read, okAfter(c.read));
        }
    }
}

// Two radio restarts of one SIM, one on each channel, the second asked for
// while the first switches the radio on and the modem refuses other
// switches then: the second waits for the first and then runs whole, so
// both answer OK and the radio ends on, at level 1.
TEST_F(LateAnswersAt, RadioRestartsOfOneSimRunOneAfterTheOther)
{
    std::string first, second;
    bool radio = false;
    uint8_t flag = 0xFF;
    auto r = run([&] {
        std::string uart1, uart2;
        world::setFault("CFW_SetComm", lateBy(1000));
        typeOn(kPortUart1, "AT+ZCFG=\"nwscanmode\",3");
        osiThreadSleep(1500); // switched off; the switch-on's answer is due at 2 s
        world::setFault("CFW_SetComm", {world::FaultKind::Error, 1, 0});
        typeOn(kPortUart2, "AT+ZNWLOCK=\"lte\",0");
        osiThreadSleep(200);
        world::clearFaults();
        awaitResults(uart1, uart2, true, 10000);
        osiThreadSleep(500);
        const bool on = radioOn();
        const uint8_t f = atGetFlightModeFlag(0);
        sim::HostAllocScope host;
        first = uart1;
        second = uart2;
        radio = on;
        flag = f;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, line("OK"));
    EXPECT_EQ(second, line("OK"));
    EXPECT_TRUE(radio);
    EXPECT_EQ(flag, 1);
}

// +ZNWCFG "psm/timer" questions the modem never answers: each gives up
// after 30 s with ERROR and leaves no registration behind (the modem's
// requests would run out of them), and an answered question works after.
TEST_F(LateAnswersAt, PsmTimerGiveUpsLeaveNoRegistration)
{
    constexpr int kQueries = 3;
    int before = -1, after = -1;
    std::vector<std::string> answers;
    std::string answered;
    auto r = run([&] {
        osiThreadSleep(500);
        const int count = gCfwCtx->pending_uti_count;
        world::setFault("CFW_GetNetDLPsmParam", lateBy(kNever));
        for (int i = 0; i < kQueries; i++) {
            std::string a = exchange("AT+ZNWCFG=\"psm/timer\"", kGiveUpMs + 1000);
            sim::HostAllocScope host;
            answers.push_back(a);
        }
        const int left = gCfwCtx->pending_uti_count;
        world::clearFaults();
        std::string last = exchange("AT+ZNWCFG=\"psm/timer\"", 1000);
        sim::HostAllocScope host;
        before = count;
        after = left;
        answered = last;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(answers.size(), size_t(kQueries));
    for (const std::string &a : answers)
        EXPECT_EQ(a, line("ERROR"));
    EXPECT_EQ(after, before) << "registrations left by the questions given up";
    EXPECT_EQ(answered, okAfter("+ZNWCFG: \"psm/timer\",0,0,0,0"));
}

} // namespace

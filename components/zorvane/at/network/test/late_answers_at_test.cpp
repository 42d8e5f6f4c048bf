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
#include "cfw_rpc_api.h"
#include "sim_modem_world.h"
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

} // namespace

// Online command state of a dial-up call on UART1, on the virtual clock: the
// commands that wait for a measurement or a file job answer there as in
// command mode, ATO takes the call back online with CONNECT, the escape
// works again at once after it (by "+++" or by DTR), and ATH ends the call.
#include <string>
#include <vector>

#include "../../test/gprs_test_fixture.h"
#include "at_cfg.h"
#include "vfs.h"

namespace {

using namespace gprstest;

class OnlineCommand : public GprsFixture {};

// Silence, "+++", silence (the guard times): what the channel said.
std::string escape()
{
    osiThreadSleep(ZV_DATA_ESC_GUARD_TIME_MS + 100);
    sim::uartTakeTx(0);
    sim::uartInject(0, "+++", 3);
    osiThreadSleep(ZV_DATA_ESC_GUARD_TIME_MS + 300);
    return sim::uartTakeTx(0);
}

// The mode of the channel on UART1.
int modeOfUart1() { return zorv_dispatch_get_mode(zorv_get_dispatch_by_dev(DEV_UART1)); }

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ATH's OK, then the call's end.
bool hungUp(const std::string &text)
{
    return text.rfind(line("OK"), 0) == 0 && text.find(line("NO CARRIER")) != std::string::npos;
}

world::Cell gsmCell()
{
    world::Cell c;
    c.rat = world::kRatGsm;
    c.tac = 0x2345;
    c.cellId = 0x4E210000;
    c.earfcn = 62;
    c.bsic = 33;
    c.rssi = -70;
    return c;
}

// One command typed in online command state.
struct Row {
    const char *name;
    const char *before; // typed in command mode before the call, or nullptr
    const char *typed;
    const char *answer; // its start (the final result follows)
    bool okFirst;       // OK at once, the answer unsolicited after it
};

// A row by its name in the test's output.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// What one row's call showed, step by step.
struct Seen {
    std::string before, dial, escaped, answer, resumed, escapedAgain, at, hangUp;
    int modeAfterResume = -1, modeAtEnd = -1;
};

class OnlineCommandRow : public OnlineCommand, public ::testing::WithParamInterface<Row> {};

// The command waits for a measurement (or, "flst", for its 50 ms file steps)
// and writes its answer and final result when that ends; in online command
// state the channel takes them as in command mode, and ATO and ATH are still
// served after them.
TEST_P(OnlineCommandRow, WaitingCommandAnswersAndTheCallGoesOn)
{
    const Row &row = GetParam();
    Seen s;
    auto r = run([&] {
        world::changeCell(0, gsmCell());
        vfs_mkdir("/zvconfig/olc", 0777);
        ASSERT_EQ(vfs_file_write("/zvconfig/olc/a.txt", "abc", 3), 3);
        osiThreadSleep(200);
        std::string before = row.before != nullptr ? exchange(row.before) : line("OK");
        std::string dial = exchange("ATD*99#");
        std::string escaped = escape();
        std::string answer = exchange(row.typed, 1000);
        std::string resumed = exchange("ATO");
        const int modeAfterResume = modeOfUart1();
        std::string escapedAgain = escape();
        std::string at = exchange("AT");
        std::string hangUp = exchange("ATH", 1000);
        const int modeAtEnd = modeOfUart1();
        sim::HostAllocScope host;
        s = {before, dial, escaped, answer, resumed, escapedAgain, at, hangUp, modeAfterResume, modeAtEnd};
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(s.before, line("OK"));
    EXPECT_EQ(s.dial, line("CONNECT"));
    EXPECT_EQ(s.escaped, line("OK"));
    if (row.okFirst) {
        EXPECT_EQ(s.answer.rfind(line("OK"), 0), 0u) << s.answer;
        EXPECT_NE(s.answer.find(row.answer), std::string::npos) << s.answer;
    } else {
        EXPECT_EQ(s.answer.rfind(row.answer, 0), 0u) << s.answer;
        EXPECT_TRUE(endsWith(s.answer, line("OK"))) << s.answer;
    }
    EXPECT_EQ(s.resumed, line("CONNECT"));
    EXPECT_EQ(s.modeAfterResume, ZV_DATA_MODE_DATA);
    EXPECT_EQ(s.escapedAgain, line("OK")) << "one \"+++\" escapes again";
    EXPECT_EQ(s.at, line("OK"));
    EXPECT_TRUE(hungUp(s.hangUp)) << s.hangUp;
    EXPECT_EQ(s.modeAtEnd, ZV_ATC_MODE);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OnlineCommandRow,
    ::testing::Values(
        Row{"Zeng", nullptr, "AT+ZENG=\"servingcell\"", "\r\n+ZENG: \"servingcell\",", false},
        Row{"Zcell", nullptr, "AT+ZCELL?", "\r\n+ZCELL: \"servingcell\",\"GSM\",001,01,2345,4e21,33,", false},
        Row{"ZcellinfoMode0", "AT+ZCELLINFO=0", "AT+ZCELLINFO?",
            "\r\n+ZCELLINFO: \"servingcell\",\"GSM\",001,01,2345,4E21,33,", false},
        Row{"ZcellinfoMode2", "AT+ZCELLINFO=2", "AT+ZCELLINFO?", "+ZCELLINFO: \"servingcell\",\"GSM\",001,01,2345,",
            true},
        Row{"ZcellinfoMode3", "AT+ZCELLINFO=3", "AT+ZCELLINFO?",
            "\r\n+ZCELLINFO: \"servingcell\",\"GSM\",001,01,2345,4E21,33,", false},
        Row{"ZnwinfoOnGsm", nullptr, "AT+ZNWINFO", "\r\n+ZNWINFO: \"", false},
        Row{"ZdbgcfgFlstOnAFolder", nullptr, "AT+ZDBGCFG=\"flst\",\"/zvconfig/olc\"",
            "\r\n+ZDBGCFG: \"flst\",\"/zvconfig/olc/a.txt\",3\r\n", false}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// ATO ends with CONNECT and leaves the line in online data state, where the
// host's bytes are data; the escape detector starts afresh with it, so one
// "+++" escapes again, after "+++" as after a DTR drop (AT&D1, which says
// nothing). ATO outside a call is refused.
TEST_F(OnlineCommand, ResumeSaysConnectAndTheNextEscapeWorksAtOnce)
{
    struct Step {
        const char *what;
        std::string heard;
        int mode;
    };
    std::vector<Step> steps;
    auto r = run([&] {
        auto note = [&](const char *what, const std::string &heard) {
            const int mode = modeOfUart1();
            sim::HostAllocScope host;
            steps.push_back({what, heard, mode});
        };
        note("ATO in command mode", exchange("ATO"));
        note("dial", exchange("ATD*99#"));
        note("escape", escape());
        note("AT", exchange("AT"));
        note("ATO", exchange("ATO"));
        note("AT as data", exchange("AT"));
        note("escape after ATO", escape());
        note("AT again", exchange("AT"));
        gAtSetting.chsetting.andd = 1;
        note("ATO again", exchange("ATO"));
        osiThreadSleep(ZV_DATA_ESC_GUARD_TIME_MS + 100);
        zorv_dtr_rising_handler(zorv_get_dispatch_by_dev(DEV_UART1), DEV_UART1);
        note("DTR drop", take(100));
        note("AT after DTR", exchange("AT"));
        // The rest of a line that returns to data mode is not run into
        // the data stream.
        note("ATO after DTR", exchange("ATO;+CSQ"));
        note("escape after DTR and ATO", escape());
        note("ATH", exchange("ATH", 1000));
        note("AT at the end", exchange("AT"));
    });
    ASSERT_TRUE(r.finished);
    const std::vector<Step> expected = {
        {"ATO in command mode", line("+CME ERROR: 3"), ZV_ATC_MODE},
        {"dial", line("CONNECT"), ZV_DATA_MODE_DATA},
        {"escape", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"AT", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"ATO", line("CONNECT"), ZV_DATA_MODE_DATA},
        {"AT as data", "", ZV_DATA_MODE_DATA},
        {"escape after ATO", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"AT again", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"ATO again", line("CONNECT"), ZV_DATA_MODE_DATA},
        {"DTR drop", "", ZV_DATA_MODE_DATA_ESCAPE},
        {"AT after DTR", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"ATO after DTR", line("CONNECT"), ZV_DATA_MODE_DATA},
        {"escape after DTR and ATO", line("OK"), ZV_DATA_MODE_DATA_ESCAPE},
        {"ATH", "", ZV_ATC_MODE},
        {"AT at the end", line("OK"), ZV_ATC_MODE},
    };
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(expected[i].what);
        if (std::string(expected[i].what) == "ATH")
            EXPECT_TRUE(hungUp(steps[i].heard)) << steps[i].heard;
        else
            EXPECT_EQ(steps[i].heard, expected[i].heard);
        EXPECT_EQ(steps[i].mode, expected[i].mode);
    }
}

} // namespace

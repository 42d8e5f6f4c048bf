// The registration and operator commands and the network indications, typed
// on UART1 and answered through the real engine, the modem-services client
// and the RPC channel by the modem model's world. Unsolicited codes come on
// the same line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "ml.h"
#include "nvm.h"
#include "zorv_pm.h"
#include "vfs.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "vfs.h"
#include "zv_nw.h"

// The IMEI test sets this firmware switch to 1 before it writes its numbers. The firmware defines
// it with C linkage, so the declaration has to stay in an extern "C" form or the linker finds no
// match.
extern "C" uint8_t zorv_production_mode;

namespace {

using namespace attest;
namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// An empty subclass, so the tests get the suite name NwAt while set-up and tear-down remain those
// of ModemWorldAt. State a test needs, such as a directory, a report flag or a modem hook, is set
// up in the test's own body.
class NwAt : public ModemWorldAt {};

// Runs one long session from a table: the commands go out in order, the answers are collected, and
// the comparison follows once the firmware run has ended. A wrong answer therefore does not stop
// the later commands, and one run can report several mismatches.
TEST_F(NwAt, QueriesAnswerFromTheWorld)
{
    std::vector<Exchange> got;
    // The rows share one modem and one set of settings, so their order matters. AT+COPS=3,1
    // selects the short name that the next read shows, and AT+CREG=2 is why the registration text
    // after AT+CFUN=1 carries area and cell. Moving or inserting a row that changes a setting
    // changes what later rows must expect.
    const std::vector<Exchange> expected = {
        {"AT+CSQ", okAfter("+CSQ: 26,99")},
        {"AT+CESQ", okAfter("+CESQ: 99,99,255,255,22,55")},
        {"AT+CSQ=?", okAfter("+CSQ: (0-31,99),(0-7,99)")},
        {"AT+CESQ=?", okAfter("+CESQ: (0-63,99),(0-7,99),(255),(255),(0-34,255),(0-97,255)")},
        {"AT+COPS?", okAfter("+COPS: 0,0,\"Test Network\",7")},
        {"AT+COPS=3,1", line("OK")},
        {"AT+COPS?", okAfter("+COPS: 0,1,\"TestNet\",7")},
        {"AT+COPS=3,2", line("OK")},
        {"AT+COPS?", okAfter("+COPS: 0,2,\"00101\",7")},
        {"AT+COPS=?", okAfter("+COPS: (2,\"Test Network\",\"TestNet\",\"00101\",7),(1,\"Visited\",\"Vis\",\"26201\",7),"
                              "(1,\"Test Network US\",\"TestUS\",\"310260\",7),,(0-4),(0-2)")},
        {"AT+COPN", line("+COPN: \"00101\",\"Test Network\"") + "+COPN: \"26201\",\"Visited\"\r\n" +
                        "+COPN: \"310260\",\"Test Network US\"\r\n" + line("OK")},
        {"AT+COPS=2,0", line("+CME ERROR: 53")},
        {"AT+COPS=1,2,\"0010\"", line("+CME ERROR: 53")},
        {"AT+COPS=1,0,\"00101\"", line("+CME ERROR: 53")},
        {"AT+COPS=1,2,\"00101\",9", line("+CME ERROR: 53")},
        {"AT+COPS=1,0,\"Nowhere\"", line("+CME ERROR: 53")},
        {"AT+CREG=?", okAfter("+CREG: (0-2)")},
        {"AT+CREG?", okAfter("+CREG: 0,1")},
        {"AT+CREG=3", line("+CME ERROR: 53")},
        {"AT+CREG=2", line("OK")},
        {"AT+CREG?", okAfter("+CREG: 2,1,\"1234\",\"ABCDE01\",7")},
        {"AT+CGREG?", okAfter("+CGREG: 0,1")},
        {"AT+CEREG=2", line("OK")},
        {"AT+CEREG?", okAfter("+CEREG: 2,1,\"1234\",\"ABCDE01\",7")},
        {"AT+CEREG=3", line("+CME ERROR: 53")},
        {"AT+CGATT?", okAfter("+CGATT: 1")},
        {"AT+CGMI", okAfter("Zorvane")},
        {"AT+CGMM", okAfter("KX310N")},
        {"AT+CGMM?", line("+CME ERROR: 49")},
        {"AT+CFUN?", okAfter("+CFUN: 1")},
        {"AT+CFUN=8", line("+CME ERROR: 53")},
        // The report kept while +CFUN ran; the card switched off after the
        // radio, once the modem settled (the glue's first SIM indication
        // here, hence its level). A card switched off with the radio is not
        // announced as gone: the no-SIM indication that says so is marked.
        {"AT+CFUN=0", line("OK") + line("+CREG: 0") + line("+CFUN: 0"), 1500},
        {"AT+CFUN?", okAfter("+CFUN: 0")},
        {"AT+CSQ", okAfter("+CSQ: 99,99")},
        {"AT+COPS=0", line("+CME ERROR: 49")},
        // The card starts again before the radio comes on.
        {"AT+CFUN=1", line("OK") + line("+CPIN: READY") + line("+ZUSIM: 1") + line("+CREG: 1,\"1234\",\"ABCDE01\",7"),
         1500},
        {"AT+CFUN?", okAfter("+CFUN: 1")},
        {"AT+CGATT=0", line("OK")},
        {"AT+CGATT?", okAfter("+CGATT: 0")},
    };
    auto r = run([&] {
        for (const Exchange &e : expected) {
            // The wait comes from the row: the two +CFUN rows give 1500 ms because their
            // unsolicited lines follow OK late, and a shorter wait would leave those lines to be
            // read as part of the next row's answer.
            std::string answer = exchange(e.typed, e.ms);
            // The scope opens after the exchange has returned and closes with the loop body, so it
            // covers the copy into the test's own vector but not the work the command caused. Keep
            // that order when adding steps.
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    // Checked with ASSERT because the loop below indexes both vectors: a session cut short would
    // otherwise read past the end of got.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << expected[i].typed;
}

// Drives the modem's world directly and watches what the host sees: first the polled signal
// values, then the unsolicited +CREG lines for a cell change, a loss and a return, and last that
// nothing is written once the reports are off.
TEST_F(NwAt, SignalAndRegistrationFollowTheNetwork)
{
    std::string csqWeak, cesqWeak, cellChange, loss, back, silentWhenOff;
    auto r = run([&] {
        // The -104 becomes +CSQ 4, as (113 - 104) / 2 is 4.5 and is rounded down. The -15 becomes
        // 10 in the fifth +CESQ value, two steps for each dB above -20.
        world::setSignal(0, -110, -15, -104, 2);
        csqWeak = exchange("AT+CSQ");
        cesqWeak = exchange("AT+CESQ");
        exchange("AT+CREG=2");
        world::Cell cell;
        cell.tac = 0x2345;
        // Eight hex digits with a leading zero: the report prints BBBBBB2, so the check also fixes
        // that the cell id is written without padding.
        cell.cellId = 0x0BBBBBB2;
        world::changeCell(0, cell);
        cellChange = take(200);
        world::loseNetwork(0);
        loss = take(200);
        // The registration returns on the cell set above, so the report must repeat area 2345 and
        // cell BBBBBB2. The loss before it is a bare +CREG: 2 without a location, even though mode
        // 2 is on.
        world::setRegistration(0, world::Reg::Home);
        back = take(200);
        // The exchange consumes the OK of this command, which leaves the following take with
        // whatever the second loss produces, and that must be nothing.
        exchange("AT+CREG=0");
        world::loseNetwork(0);
        silentWhenOff = take(200);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(csqWeak, okAfter("+CSQ: 4,99"));
    EXPECT_EQ(cesqWeak, okAfter("+CESQ: 99,99,255,255,10,30"));
    EXPECT_EQ(cellChange, line("+CREG: 1,\"2345\",\"BBBBBB2\",7"));
    EXPECT_EQ(loss, line("+CREG: 2"));
    EXPECT_EQ(back, line("+CREG: 1,\"2345\",\"BBBBBB2\",7"));
    EXPECT_EQ(silentWhenOff, "");
}

// Checks the order of an unsolicited code against a command still waiting for the modem. The
// search is made to last 2000 ms, the cell changes about 300 ms into it, the line is read until
// about 600 ms, and a last read of 2500 ms reaches past the end of the search.
TEST_F(NwAt, UnsolicitedCodesWaitForTheRunningCommand)
{
    std::string duringSearch, afterSearch;
    auto r = run([&] {
        exchange("AT+CREG=2");
        // The braces hold the kind of fault, the error code and a time in ms. A late answer leaves
        // the command accepted and running, which is the state this test needs; an error would end
        // it at once.
        world::setFault("CFW_NwGetAvailableOperators", {world::FaultKind::LateAnswer, 0, 2000});
        // Output left from the earlier exchange is dropped here so that duringSearch can be
        // compared with an empty string.
        sim::uartTakeTx(0);
        // The bytes are injected instead of using exchange, because the test has to act while the
        // command is still running. The count is that of the typed text with its carriage return,
        // here 10, and must follow any change to the string.
        sim::uartInject(0, "AT+COPS=?\r", 10);
        osiThreadSleep(300);
        world::Cell cell;
        cell.cellId = 0x0CCCCCC3;
        world::changeCell(0, cell);
        duringSearch = take(300);
        afterSearch = take(2500);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(duringSearch, "") << "nothing cuts into a running command";
    const std::string result = line("OK");
    const std::string urc = line("+CREG: 1,\"1234\",\"CCCCCC3\",7");
    // Both searches are asserted before their positions are compared. npos is the largest value of
    // its type, so a missing +CREG line would otherwise count as coming after OK and the
    // comparison would pass.
    ASSERT_NE(afterSearch.find(result), std::string::npos) << afterSearch;
    ASSERT_NE(afterSearch.find(urc), std::string::npos) << afterSearch;
    EXPECT_LT(afterSearch.find(result), afterSearch.find(urc)) << "the kept code follows the final result";
}

// Puts the UART's dispatcher into data mode by hand, without a call or a connection, loses the
// network meanwhile and expects the report to be held back and then delivered.
TEST_F(NwAt, UnsolicitedCodesWaitForTheEndOfDataMode)
{
    std::string inData, afterData;
    auto r = run([&] {
        exchange("AT+CREG=1");
        zv_dispatch *d = zorv_get_dispatch_by_dev(DEV_UART1);
        zorv_dispatch_set_mode(d, ZV_DATA_MODE_DATA);
        world::loseNetwork(0);
        inData = take(300);
        // Data mode is ended through the mode switch, not by setting the mode back with
        // zorv_dispatch_set_mode, and the kept +CREG: 2 has to come out within the 100 ms that
        // follow.
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_END, d);
        afterData = take(100);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(inData, "") << "nothing is written into the data stream";
    EXPECT_EQ(afterData, line("+CREG: 2")) << "the kept code comes once command mode is back";
}

// Takes AT+COPS=1 through three outcomes on the same modem: refused at once, unanswered until the
// command's response time runs out, and accepted. After the first two the read must still show the
// automatic mode and the long name; the third must change the stored mode to 1.
TEST_F(NwAt, CopsKeepsSettingsOnlyWhenTheModemTakesThem)
{
    std::string refused, refusedRead, noAnswer, noAnswerRead, lateAnswerLine, accepted;
    // The starting values 9 and 99 are ones no check expects, so a run that stops before the
    // readings fails and does not pass on a leftover zero.
    uint8_t modeAfterRefusal = 9, modeAfterAccept = 9, formatAfterRefusal = 9;
    int64_t waited = 0;
    uint16_t pendingAfterTimeout = 99;
    auto r = run([&] {
        world::setFault("CFW_NwSetRegistration", {world::FaultKind::Error, 0x10000003u, 0});
        refused = exchange("AT+COPS=1,2,\"26201\"");
        refusedRead = exchange("AT+COPS?");
        modeAfterRefusal = gAtSetting.sim[0].cops_mode;
        formatAfterRefusal = gAtSetting.sim[0].cops_format;

        // An answer that never comes within the command's 180 s.
        world::setFault("CFW_NwSetRegistration", {world::FaultKind::LateAnswer, 0, 200000});
        sim::uartTakeTx(0);
        sim::uartInject(0, "AT+COPS=1,2,\"26201\"\r", 20);
        const int64_t start = osiUpTime();
        // Polls once a second, so waited can exceed the real response time by about a second; that
        // is why the check accepts 180000 up to 182000. The 190 s bound lies between the 180 s
        // time-out and the late answer at 200 s, so a command that does not time out leaves the
        // loop with an empty noAnswer.
        for (;;) {
            std::string part = sim::uartTakeTx(0);
            sim::HostAllocScope host;
            noAnswer += part;
            if (!noAnswer.empty() || osiUpTime() - start >= 190000)
                break;
            osiThreadSleep(1000);
        }
        waited = osiUpTime() - start;
        // Read straight after the time-out and before another command is typed, since a new
        // command could hold a transaction of its own and hide one that was not given back.
        pendingAfterTimeout = gCfwCtx->pending_uti_count;
        noAnswerRead = exchange("AT+COPS?");
        // Thirty seconds from a little after 180 s reach beyond 200 s, so the modem's late answer
        // falls inside this wait. Shortening it would make the empty result prove nothing.
        lateAnswerLine = take(30000); // the late answer at 200 s finds no command

        // Faults stay set until replaced, so the call is put back to normal here before the
        // accepted attempt.
        world::setFault("CFW_NwSetRegistration", {world::FaultKind::None, 0, 0});
        accepted = exchange("AT+COPS=1,2,\"26201\"");
        modeAfterAccept = gAtSetting.sim[0].cops_mode;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(refused, line("+CME ERROR: 53"));
    EXPECT_EQ(refusedRead, okAfter("+COPS: 0,0,\"Test Network\",7")) << "the refused mode and format were not kept";
    EXPECT_EQ(modeAfterRefusal, 0);
    EXPECT_EQ(formatAfterRefusal, 0);
    EXPECT_EQ(noAnswer, line("+CME ERROR: 915"));
    EXPECT_GE(waited, 180000);
    EXPECT_LT(waited, 182000) << "the command ends at its response time";
    EXPECT_EQ(pendingAfterTimeout, 0u) << "the transaction was given back";
    EXPECT_EQ(noAnswerRead, okAfter("+COPS: 0,0,\"Test Network\",7"));
    EXPECT_EQ(lateAnswerLine, "") << "a late answer writes nothing";
    EXPECT_EQ(accepted, line("OK"));
    EXPECT_EQ(modeAfterAccept, 1);
}

// The modem refuses with the same code that AT+COPS turns into 53, and here the answer is 50,
// while atCfwToCmeError maps that code to 4. The number the host sees is thus chosen by the
// command, and the read afterwards must still show mode 0.
TEST_F(NwAt, CregKeepsItsModeOnlyWhenTheModemTakesIt)
{
    std::string refused, read;
    auto r = run([&] {
        world::setFault("CFW_CfgSetNwStatus", {world::FaultKind::Error, 0x10000003u, 0});
        refused = exchange("AT+CREG=2");
        read = exchange("AT+CREG?");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(refused, line("+CME ERROR: 50"));
    EXPECT_EQ(read, okAfter("+CREG: 0,1"));
}

// A refused registration the network family recorded: the three
// registration reads show it as denied (3) while "cxreg/mode" is 1, and
// their own state otherwise.
TEST_F(NwAt, RegistrationReadsShowTheRecordedRejectInCxregMode)
{
    struct Read {
        std::string cmd, off, on;
    };
    // One row per command, holding what was read with the mode off and with it on, so both passes
    // go through the same loop and the checks below address the commands by index.
    std::vector<Read> reads = {{"AT+CREG?", "", ""}, {"AT+CGREG?", "", ""}, {"AT+CEREG?", "", ""}};
    std::string located;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        // An ASSERT inside the lambda returns from the lambda and not from the test. The strings
        // then stay empty and the expectations after the run fail as well.
        ASSERT_EQ(zv_nw_set_cxreg_reject_status(0, 3), 0u);
        for (Read &rd : reads)
            rd.off = exchange(rd.cmd);
        // The reject was recorded before the first pass, so the mode is the sole difference
        // between the two passes, and a change from 1 to 3 can be put down to it.
        ASSERT_EQ(zv_nw_set_cxreg_mode(0, 1), 0u);
        for (Read &rd : reads)
            rd.on = exchange(rd.cmd);
        exchange("AT+CREG=2");
        // In mode 2 the denied state replaces just the state number: area, cell and access
        // technology are still printed after the 3.
        located = exchange("AT+CREG?");
        // Both values go back to 0 so that the kept reject does not colour later registration
        // reads.
        zv_nw_set_cxreg_reject_status(0, 0);
        zv_nw_set_cxreg_mode(0, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(reads[0].off, okAfter("+CREG: 0,1"));
    EXPECT_EQ(reads[1].off, okAfter("+CGREG: 0,1"));
    EXPECT_EQ(reads[2].off, okAfter("+CEREG: 0,1"));
    EXPECT_EQ(reads[0].on, okAfter("+CREG: 0,3"));
    EXPECT_EQ(reads[1].on, okAfter("+CGREG: 0,3"));
    EXPECT_EQ(reads[2].on, okAfter("+CEREG: 0,3"));
    EXPECT_EQ(located, okAfter("+CREG: 2,3,\"1234\",\"ABCDE01\",7"));
}

// The SIM's preferred operators: writes by number and by name, with and
// without access technology, the format-only form, deletion and the errors
// of each form, read back from the card the modem model keeps; and the
// choice of the list the modem checks.
TEST_F(NwAt, PreferredOperatorsLiveOnTheCard)
{
    std::vector<Exchange> got;
    // The card's list builds up from row to row. Index 3 is written before index 2, yet the read
    // lists them by index, and "TestUS" written as a short name is read back as 310260 in format
    // 2. AT+CPOL=3 with the index alone deletes, while AT+CPOL=7,0 leaves entry 7 alone and sets
    // the format.
    const std::vector<Exchange> expected = {
        {"AT+CPOL=?", okAfter("+CPOL: (1-8),(0-2)")},
        {"AT+CPOL?", line("OK")},
        {"AT+CPOL", line("+CME ERROR: 3")},
        // The index left empty takes the first free entry.
        {"AT+CPOL=,2,\"00101\",1,0,0,1", line("OK")},
        {"AT+CPOL=3,2,\"26201\"", line("OK")},
        {"AT+CPOL=2,1,\"TestUS\",0,1,1,1", line("OK")},
        {"AT+CPOL?", line("+CPOL: 1,1,\"TestNet\",1,0,0,1") + "+CPOL: 2,1,\"TestUS\",0,1,1,1\r\n" +
                         "+CPOL: 3,1,\"Vis\",0,0,0,0\r\n" + line("OK")},
        // Two parameters change only the format.
        {"AT+CPOL=7,0", line("OK")},
        {"AT+CPOL?", line("+CPOL: 1,0,\"Test Network\",1,0,0,1") + "+CPOL: 2,0,\"Test Network US\",0,1,1,1\r\n" +
                         "+CPOL: 3,0,\"Visited\",0,0,0,0\r\n" + line("OK")},
        {"AT+CPOL=,2", line("OK")},
        {"AT+CPOL=3", line("OK")},
        {"AT+CPOL?", line("+CPOL: 1,2,\"00101\",1,0,0,1") + "+CPOL: 2,2,\"310260\",0,1,1,1\r\n" + line("OK")},
        {"AT+CPOL=1,2,\"0010\"", line("+CME ERROR: 53")},
        {"AT+CPOL=1,2,\"0010A\"", line("+CME ERROR: 53")},
        {"AT+CPOL=1,0,\"Nowhere\"", line("+CME ERROR: 53")},
        {"AT+CPOL=1,2,\"00101\",1", line("+CME ERROR: 53")},
        {"AT+CPOL=1,2,\"00101\",2,0,0,0", line("+CME ERROR: 53")},
        {"AT+CPOL=1,3", line("+CME ERROR: 53")},
        {"AT+CPOL=1,3,\"00101\"", line("+CME ERROR: 53")},
        {"AT+CPOL=256", line("+CME ERROR: 53")},
        {"AT+CPOL=1,2,\"00101\",1,0,0,1,1", line("+CME ERROR: 53")},
        // A failed write keeps the format.
        {"AT+CPOL?", line("+CPOL: 1,2,\"00101\",1,0,0,1") + "+CPOL: 2,2,\"310260\",0,1,1,1\r\n" + line("OK")},
        {"AT+CPLS=?", okAfter("+CPLS: (0-2)")},
        {"AT+CPLS=1", line("OK")},
        {"AT+CPLS?", okAfter("+CPLS: 1")},
        {"AT+CPLS=3", line("+CME ERROR: 53")},
        // The card has no home-network list: the modem refuses its check.
        {"AT+CPLS=2", line("+CME ERROR: 53")},
        {"AT+CPLS=1,1", line("+CME ERROR: 53")},
        {"AT+CPLS", line("+CME ERROR: 52")},
        {"AT+CPLS=", line("OK")},
        {"AT+CPLS?", okAfter("+CPLS: 0")},
    };
    auto r = run([&] {
        // As the list lives on the modem's card, a failed write early in this table shows up again
        // in the later +CPOL? rows; look at the first mismatch before the others.
        for (const Exchange &e : expected) {
            std::string answer = exchange(e.typed, e.ms);
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << expected[i].typed;
}

// The full frequency scan over the world's cells: one header per operator
// in digit order, its GSM cells (weakest level last) before its LTE cells
// (strongest RSRP first), numbered from 1 in each group; only execute and
// test are forms of the command.
TEST_F(NwAt, FrequencyScanGroupsTheWorldsCellsByOperator)
{
    std::vector<Exchange> got;
    // The number that starts a row runs on from an operator's 2G rows into its 4G rows, 1 and 2
    // and then 3 and 4 for "00101", and starts again at 1 for the next operator. The columns
    // differ too: a 2G row has the area and cell before the station code, a 4G row has the cell's
    // physical id before them.
    const std::vector<Exchange> expected = {
        {"AT+ZOPS=?", line("OK")},
        {"AT+ZOPS?", line("+CME ERROR: 52")},
        {"AT+ZOPS=1", line("+CME ERROR: 52")},
        {"AT+ZOPS",
         line("+ZOPS: \"Test Network\",\"TestNet\",\"00101\"") + "1,\"2G\",60,42,2345,21,-70,-,-,-\r\n" +
             "2,\"2G\",62,42,2346,22,-90,-,-,-\r\n" + "3,\"4G\",1650,101,1234,ABCDE01,-85,-9,-\r\n" +
             "4,\"4G\",1650,102,1234,ABCDE02,-95,-10,-\r\n" + "+ZOPS: \"Visited\",\"Vis\",\"26201\"\r\n" +
             "1,\"4G\",3050,7,A1,1234567,-100,-12,-\r\n" +
             "+ZOPS: \"Test Network US\",\"TestUS\",\"310260\"\r\n" + "1,\"2G\",512,7,99,5,-80,-,-,-\r\n" +
             line("OK"),
         1000},
    };
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            // Five default cells, of which just the differing fields are set. cells[0] keeps the
            // default operator, frequency and area, so it appears as 1650,102,1234,ABCDE02 under
            // "00101". The serving cell with id 101 is not in this vector; it comes from the world
            // itself.
            std::vector<world::Cell> cells(5);
            cells[0].pci = 102;
            cells[0].cellId = 0x0ABCDE02;
            cells[0].rsrp = -95;
            cells[0].rsrq = -10;
            cells[1].plmn = "26201";
            cells[1].earfcn = 3050;
            cells[1].pci = 7;
            cells[1].tac = 0xA1;
            cells[1].cellId = 0x1234567;
            cells[1].rsrp = -100;
            cells[1].rsrq = -12;
            // The weaker GSM cell, -90, is entered before the stronger one, -70, and must be
            // printed after it. The LTE neighbour at -95 likewise stands first in the vector but
            // follows the serving cell's -85. An implementation that kept the modem's order would
            // fail.
            cells[2].rat = world::kRatGsm;
            cells[2].earfcn = 62;
            cells[2].tac = 0x42;
            cells[2].cellId = 0x2346;
            cells[2].pci = 22;
            cells[2].rssi = -90;
            cells[3].rat = world::kRatGsm;
            cells[3].earfcn = 60;
            cells[3].tac = 0x42;
            cells[3].cellId = 0x2345;
            cells[3].pci = 21;
            cells[3].rssi = -70;
            cells[4].rat = world::kRatGsm;
            // A six-digit operator, so the scan also has to name and group a network with a
            // three-digit MNC. Its area 7 and cell 0x99 are printed in hex without padding.
            cells[4].plmn = "310260";
            cells[4].earfcn = 512;
            cells[4].tac = 7;
            cells[4].cellId = 0x99;
            cells[4].pci = 5;
            cells[4].rssi = -80;
            world::setNeighbours(0, cells);
        }
        for (const Exchange &e : expected) {
            std::string answer = exchange(e.typed, e.ms);
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << expected[i].typed;
}

// A refused scan answers error 50; a scan whose second phase never comes
// ends with error 915 after its response time and leaves nothing behind: the
// next scan runs.
// The paging cycle: the network's on LTE; on GSM the multiframes a
// serving-cell measurement reads from the cell's broadcast; the measurement
// refused, its record unreadable, and no registration each answer their
// error.
TEST_F(NwAt, PagingCycleFollowsTheServingCell)
{
    // One change to the modem's world and the command typed after it. Steps that need no change
    // carry an empty function, since the loop calls the function without testing it.
    struct Step {
        std::function<void()> world;
        Exchange exchange;
    };
    auto gsmCell = [] {
        sim::HostAllocScope host;
        // Starts from the current cell and overrides five fields, so the others keep the values of
        // the serving cell. The bsPaMfrms of 5 is the number the GSM rows expect after +DRXTM.
        world::Cell c = world::snapshot(0).cell;
        c.rat = world::kRatGsm;
        c.earfcn = 60;
        c.bsic = 21;
        c.bsPaMfrms = 5;
        world::changeCell(0, c);
    };
    // Builds a step that switches an error on or off for one modem call. The arguments are
    // captured by value because the returned function runs after this one has returned; the call
    // name is a string literal and so lives long enough.
    auto fault = [](const char *call, bool on) {
        return [call, on] {
            sim::HostAllocScope host;
            world::Fault f;
            f.kind = on ? world::FaultKind::Error : world::FaultKind::None;
            f.errorCode = 0x10000001;
            world::setFault(call, f);
        };
    };
    // The LTE rows come first, as gsmCell is not undone later. A fault is taken away again and
    // followed by a good read of 5, which shows that a failed measurement leaves nothing that
    // spoils the next one. Losing the registration stands last because it ends the usable state.
    const std::vector<Step> steps = {
        {[] {}, {"AT+DRXTM?", okAfter("+DRXTM: 128")}},
        {[] {}, {"AT+DRXTM", line("+CME ERROR: 52")}},
        {gsmCell, {"AT+DRXTM?", okAfter("+DRXTM: 5"), 1000}},
        {fault("CFW_EmodOutfieldTestStart", true), {"AT+DRXTM?", line("+CME ERROR: 53"), 1000}},
        {fault("CFW_EmodOutfieldTestStart", false), {"AT+DRXTM?", okAfter("+DRXTM: 5"), 1000}},
        {fault("CFW_GetCellInfo", true), {"AT+DRXTM?", line("+CME ERROR: 50"), 1000}},
        {fault("CFW_GetCellInfo", false), {"AT+DRXTM?", okAfter("+DRXTM: 5"), 1000}},
        {[] {
             sim::HostAllocScope host;
             world::setRegistration(0, world::Reg::NotRegistered);
         },
         {"AT+DRXTM?", line("+CME ERROR: 3"), 1000}},
    };
    std::vector<Exchange> got;
    auto r = run([&] {
        for (const Step &s : steps) {
            s.world();
            // Gives the firmware 50 ms to take in the change before the command is typed; without
            // it the command could still see the cell of the previous step.
            osiThreadSleep(50);
            std::string answer = exchange(s.exchange.typed, s.exchange.ms);
            sim::HostAllocScope host;
            got.push_back({s.exchange.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(got[i].answer, steps[i].exchange.answer) << i << " " << steps[i].exchange.typed;
}

// Fails the scan in two places: the call that starts it, which answers at once, and the call for
// its second phase, which leaves the command waiting. The third scan, run without faults, must
// deliver the complete result of the default world, a single cell.
TEST_F(NwAt, FrequencyScanFailures)
{
    std::string refused, noSecondPhase, again;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            world::setFault("CFW_GetFreqScanAllInfo", {world::FaultKind::Error, 0x10000003u, 0});
        }
        refused = exchange("AT+ZOPS", 200);
        {
            sim::HostAllocScope host;
            // The first fault must go before the second is set, or the scan would be refused at
            // its start and not reach the second phase.
            world::clearFaults();
            world::setFault("CFW_GetFreqScanEnd", {world::FaultKind::Error, 0x10000003u, 0});
        }
        // The wait of 181 s is just longer than the response time, so the error 915 falls within
        // it.
        noSecondPhase = exchange("AT+ZOPS", 181000);
        {
            sim::HostAllocScope host;
            world::clearFaults();
        }
        again = exchange("AT+ZOPS", 1000);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(refused, line("+CME ERROR: 50"));
    EXPECT_EQ(noSecondPhase, line("+CME ERROR: 915"));
    EXPECT_EQ(again, line("+ZOPS: \"Test Network\",\"TestNet\",\"00101\"") + "1,\"4G\",1650,101,1234,ABCDE01,-85,-9,-\r\n" +
                         line("OK"));
}

// Two unrelated reports share one run: the jamming line with its repetition, and the connection
// status in mode 2. The settings are written straight into gAtSetting, so the commands that
// normally set them play no part.
TEST_F(NwAt, JammingAndConnectionReports)
{
    std::string jammed, periodic, radioOff, cscon;
    auto r = run([&] {
        // A period of 2 is two seconds: the first line comes within 100 ms, and the following 2000
        // ms hold exactly one repetition. A longer second read could catch another repetition and
        // break the comparison.
        gAtSetting.jammingDetectSetting[0].reportPeriod = 2;
        const uint8_t jam[2] = {1, 1};
        modem::cfw::sendEvent_EV_CFW_NW_JAMMING_DETECT_IND(0, 0, 0, jam, nullptr);
        jammed = take(100);
        periodic = take(2000);
        {
            sim::HostAllocScope host;
            // From here the modem says that the SIM's radio is disabled. The jamming state itself
            // is not cleared, so the silence in the next 6000 ms, three report periods, has to
            // come from the radio check.
            modem::cfw::calls().CFW_GetComm = [](CFW_COMM_MODE *mode, CFW_SIM_ID) -> uint32_t {
                *mode = CFW_DISABLE_COMM;
                return 0;
            };
        }
        radioOff = take(6000);
        gAtSetting.sim[0].cscon = 2;
        const uint8_t connected[16] = {1, 7, 0, 0, 0x72, 0x06, 0, 0, 0, 1, 0x12, 0x34, 0, 0xAB, 0xCD, 0};
        modem::cfw::sendEvent_EV_CFW_ERRC_CONNSTATUS_V2_IND(0, 0, 0, connected, nullptr);
        const uint8_t idle[16] = {0};
        modem::cfw::sendEvent_EV_CFW_ERRC_CONNSTATUS_V2_IND(0, 0, 0, idle, nullptr);
        cscon = take(200);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(jammed, line("+UJDC: JAMMED"));
    EXPECT_EQ(periodic, line("+UJDC: JAMMED")) << "again after the report period";
    EXPECT_EQ(radioOff, "") << "the reports stop while the radio is off";
    EXPECT_EQ(cscon, line("+CSCON: 1,7") + line("+CSCON: 0"));
}

// Sends three raw modem indications and checks two texts and one stored value. The timing advance
// writes no text of its own here, so it is read from zorv_lte_ta after the take, when the event
// has been handled; 320 is kept as 20, a sixteenth.
TEST_F(NwAt, CellReportsOfTheModem)
{
    std::string texts;
    uint16_t ta = 0;
    auto r = run([&] {
        const uint8_t el1[6] = {1, 0, 0x40, 0x01, 40, 0}; // ta 320
        modem::cfw::sendEvent_EV_CFW_ENG_STATIS_RPT_EL1_IND(0, 0, 0, el1, nullptr);
        const uint8_t rej[12] = {5, 0x12, 0x0B, 33, 0x7C, 0x00, 0x00, 0xF1, 0x10, 0x12, 0x34, 0x56};
        modem::cfw::sendEvent_EV_CFW_GSM_NET_REJCAUSE_IND(0, 0, 0, rej, nullptr);
        const uint8_t mbs[10] = {0x2C, 0x01, 3, 1, 2, 0xA, 0xB, 0xC, 0xD, 0xE};
        modem::cfw::sendEvent_EV_CFW_MBS_CALL_INFO_IND(0, 0, 0, mbs, nullptr);
        texts = take(200);
        ta = zorv_lte_ta[0];
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ta, 20);
    EXPECT_EQ(texts, line("+GsmCause:5,0x12,0xb,33,124,\"00f110123456\"") + line("+MBS_INFO:300,3,\"12\",\"ABCDE\""));
}

// The network's eDRX answers: the values +ZPTWEDRXS reads and, with report
// mode 2, a +ZPTWEDRXP text for each change (none for a repeated grant).
TEST_F(NwAt, EdrxGrantsOfTheNetwork)
{
    std::vector<std::string> got;
    auto r = run([&] {
        // onEdrx drops a grant while this value is below 1, so without this line the first grant
        // would produce no text. It stands for a SIM whose services are already up.
        zorv_cfw_init_done[0] = 1;
        vfs_mkdir("/config", 0777); // where the report mode is kept
        auto keep = [&](const std::string &text) {
            sim::HostAllocScope host;
            got.push_back(text);
        };
        keep(exchange("AT+ZPTWEDRXS=2,4,\"0011\",\"0101\""));
        // The arguments after the SIM are the event's type, the eDRX value and the paging window.
        // 5 and 3 print as "0101" and "0011". In +ZPTWEDRXP the requested window comes before the
        // requested eDRX value, but the granted eDRX value comes before the granted window, hence
        // the mirrored look of the expected line.
        world::grantEdrx(0, 1, 5, 3);
        keep(take(200));
        // The same grant again: the request, the granted values and the access type 4 all match
        // the last report, so onEdrx returns before it builds a text.
        world::grantEdrx(0, 1, 5, 3);
        keep(take(200));
        keep(exchange("AT+ZPTWEDRXS?"));
        world::grantEdrx(0, 1, 9, 1);
        keep(take(200));
        // Type 255 turns the access type into 0. The last report had 4, so the change is announced
        // in the short form, with the requested values and no granted ones.
        world::grantEdrx(0, 255, 0, 0);
        keep(take(200));
        // Type 0 is not 255, so onEdrx still reports access type 4, now with zeros as the granted
        // values, and the final read shows the same zeros.
        world::grantEdrx(0, 0, 0, 0);
        keep(take(200));
        keep(exchange("AT+ZPTWEDRXS?"));
    });
    ASSERT_TRUE(r.finished);
    const std::vector<std::string> expected = {
        line("OK"),
        line("+ZPTWEDRXP: 4,\"0011\",\"0101\",\"0101\",\"0011\""),
        "",
        okAfter("+ZPTWEDRXS: 4,\"0011\",\"0101\",\"0101\",\"0011\""),
        line("+ZPTWEDRXP: 4,\"0011\",\"0101\",\"1001\",\"0001\""),
        line("+ZPTWEDRXP: 0,\"0011\",\"0101\""),
        line("+ZPTWEDRXP: 4,\"0011\",\"0101\",\"0000\",\"0000\""),
        okAfter("+ZPTWEDRXS: 4,\"0011\",\"0101\",\"0000\",\"0000\""),
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << "step " << i;
}

// Engineering event reports while the host's custom report flags ask for
// them (bit 1), with and without the cell's area and id, on LTE and GSM.
TEST_F(NwAt, EngineeringReportsFollowTheFlag)
{
    // Exercises both handlers behind +ENGMODE: onEngEvent for the reports with a network head, and
    // onRachResult for 5080, whose single byte is printed as the result after GSM.
    std::string off, lte, gsm;
    auto r = run([&] {
        gAtSetting.cus_urc_flag = 0;
        world::engineeringEvent(0, 5078, 1, true);
        off = take(200);
        gAtSetting.cus_urc_flag = 2;
        // Operator 00101 prints as 101: the MCC is the number 1, and an MNC below 10 gets a 0 in
        // front, giving 1, 0, 1. The area 0x1234 is printed in decimal as 4660 while the cell id
        // stays in hex. With the last argument false, as in the next call, the text ends after
        // frequency and cell number.
        world::engineeringEvent(0, 5078, 1, true);
        world::engineeringEvent(0, 5091, 0, false);
        world::engineeringEvent(0, 5080, 3, true);
        lte = take(200);
        {
            sim::HostAllocScope host;
            world::Cell c = world::snapshot(0).cell;
            c.rat = world::kRatGsm;
            c.earfcn = 60;
            c.tac = 0x42;
            c.cellId = 0x2345;
            c.bsic = 21;
            world::Operator op;
            // Three MNC digits, traced through plmnText: 2 and 6 give 26, the third digit 0 adds 0
            // times 100, so 310260 is printed as 31026.
            op.plmn = "310260";
            world::setOperator(0, op);
            world::changeCell(0, c);
        }
        // Drops whatever the change of operator and cell writes, so that gsm holds just the two
        // engineering lines.
        take(200);
        world::engineeringEvent(0, 5083, 2, true);
        world::engineeringEvent(0, 5090, 0, false);
        gsm = take(200);
        gAtSetting.cus_urc_flag = 0;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(off, "");
    EXPECT_EQ(lte, line("+ENGMODE: 5078,LTE,1,101,1650,101,4660,ABCDE01") + line("+ENGMODE: 5091,LTE,0,101,1650,101") +
                       line("+ENGMODE: 5080,GSM,3"));
    EXPECT_EQ(gsm, line("+ENGMODE: 5083,GSM,2,31026,60,21,66,2345") + line("+ENGMODE: 5090,GSM,0,31026,60,21"))
        << "a third MNC digit counts as hundreds in these reports";
}

// An attach reject with an ESM cause: the EMM cause is recorded at once,
// the ESM cause a second later; the reselection TAU asked for an idle move
// to another cell of the same tracking area, only while switched on.
TEST_F(NwAt, AttachRejectEsmCauseAndReselectionTau)
{
    // Follows one reject through the delayed ESM record and then uses the same registered SIM for
    // the tracking-area part. The command texts are collected in order, while the update requests
    // are copied from the modem's world into counters.
    std::vector<std::string> got;
    unsigned tausOff = 0, tausSameArea = 0, tausOtherArea = 0;
    auto r = run([&] {
        auto keep = [&](const std::string &text) {
            sim::HostAllocScope host;
            got.push_back(text);
        };
        world::rejectAttach(0, 19, 33);
        // onEmmFailed starts a one-second timer for the ESM cause. Reading after 300 ms finds the
        // EMM cause 19; the further 1000 ms pass the timer's end, and the second read finds 33.
        // Both waits must stay on their own side of that second.
        osiThreadSleep(300);
        keep(exchange("AT+ZCEER"));
        osiThreadSleep(1000);
        keep(exchange("AT+ZCEER"));
        // The same reject again: nothing new to record.
        world::setRegistration(0, world::Reg::Home);
        osiThreadSleep(200);
        keep(exchange("AT+ZCEER"));

        // Changes area and cell id on a copy of the present cell, so frequency and operator stay
        // the same and the move counts as a reselection within one network.
        auto moveTo = [](uint16_t tac, uint32_t cellId) {
            sim::HostAllocScope host;
            world::Cell c = world::snapshot(0).cell;
            c.tac = tac;
            c.cellId = cellId;
            world::changeCell(0, c);
        };
        moveTo(0x1234, 0x0ABCDE02);
        osiThreadSleep(200);
        tausOff = world::snapshot(0).tauRequests;
        keep(exchange("AT+ZNWCFG=\"resel/tau\",1"));
        moveTo(0x1234, 0x0ABCDE03);
        osiThreadSleep(200);
        tausSameArea = world::snapshot(0).tauRequests;
        moveTo(0x4321, 0x0ABCDE04);
        osiThreadSleep(200);
        // tauRequests keeps counting through the test, so the expected 1 here means that the move
        // to area 0x4321 added no request to the one made for the previous move.
        tausOtherArea = world::snapshot(0).tauRequests;
    });
    ASSERT_TRUE(r.finished);
    const std::vector<std::string> expected = {
        okAfter("+ZCEER: \"EMM\",19,\"ESM failure\""),
        okAfter("+ZCEER: \"ESM\",33,\"Requested service option not subscribed\""),
        okAfter("+ZCEER: \"ESM\",33,\"Requested service option not subscribed\""),
        line("OK"),
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << "step " << i;
    EXPECT_EQ(tausOff, 0u);
    EXPECT_EQ(tausSameArea, 1u) << "a new cell of the same tracking area";
    EXPECT_EQ(tausOtherArea, 1u) << "another tracking area updates by itself";
}

// Packet-domain causes reach the applications once: the same reject cause
// again (while the record still shows it) is not passed on, another one is.
std::vector<int32_t> *gCausesSeen;
// Runs as the registered event callback, a plain function without context, and so reaches the
// test's vector through gCausesSeen. The id is checked first because the payload is read as a
// zv_nw_cause_s, which holds for cause events.
void causeCb(uint8_t, uint32_t id, void *payload)
{
    if (id != ZV_NW_EVENT_CAUSE)
        return;
    sim::HostAllocScope host;
    gCausesSeen->push_back(static_cast<zv_nw_cause_s *>(payload)->causeDetail);
}

TEST_F(NwAt, ARepeatedRejectCauseIsPassedOnOnce)
{
    std::vector<int32_t> seen;
    gCausesSeen = &seen;
    auto r = run([&] {
        // gCausesSeen is set before the callback is registered, as an event may arrive from then
        // on.
        ASSERT_EQ(zv_nw_register_cb(causeCb), 0u);
        // Between two rejects the SIM registers at home again, so the second 7 is a fresh reject
        // and not a repeated indication. It is still held back, as the record goes on showing 7,
        // while 11 differs and passes: {7, 7, 11} becomes {7, 11}.
        for (uint8_t cause : {7, 7, 11}) {
            world::rejectRegistration(0, cause);
            osiThreadSleep(300);
            world::setRegistration(0, world::Reg::Home);
            osiThreadSleep(300);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen, (std::vector<int32_t>{7, 11}));
}

// The SIM phase of the initialisation machine: the ICCID and IMSI reads and
// +ZUSIM when the SIM becomes ready; a different card in place of a known
// one deregisters and goes down the no-SIM path, the first card and the same
// card again do not; answers longer than what they stand for change nothing
// or keep what fits.
struct SimAnswers {
    // What the modem hooks answer, changed between steps by the test. The ICCID is held as the
    // packed bytes the event carries, the IMSI as characters. deregisters counts the calls over
    // the whole test, and clearing answerDeregister makes the modem accept a deregistration
    // without sending its end.
    std::vector<uint8_t> iccid;
    std::string imsi;
    int deregisters = 0;
    bool answerDeregister = true;
};
SimAnswers *gSimAnswers;

// Packs two digits into a byte with the first one in the low half, so "89" becomes 0x98. The
// string must have an even number of decimal digits, because the end is looked for at every second
// character.
std::vector<uint8_t> iccidBcd(const char *digits)
{
    std::vector<uint8_t> bcd;
    for (size_t i = 0; digits[i] != '\0'; i += 2)
        bcd.push_back(uint8_t((digits[i] - '0') | (digits[i + 1] - '0') << 4));
    return bcd;
}

TEST_F(NwAt, SimPhaseReadsIccidAndImsi)
{
    SimAnswers answers;
    answers.iccid = iccidBcd("89860012345678901230");
    answers.imsi = "001010123456789";
    gSimAnswers = &answers;
    struct Step {
        std::string texts;
        std::string iccid;
        std::string imsi;
        int deregisters;
        uint8_t status;
    };
    std::vector<Step> got;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            // The bytes are copied into the posted function, so a later change of answers cannot
            // alter an answer already on its way. The event carries the request's uti in param3 to
            // reach the transaction that asked, and the length in param2, which is what the
            // 40-byte step makes use of.
            modem::cfw::calls().CFW_SimGetICCID = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                std::vector<uint8_t> bcd = gSimAnswers->iccid;
                sim::modem::post([uti, sim, bcd] {
                    modem::cfw::sendEvent_EV_CFW_SIM_GET_ICCID_RSP(0, uint32_t(bcd.size()),
                                                                   CFW_EVENT_PARAM3(sim, 0, uti), bcd.data(), nullptr);
                });
                return 0;
            };
            modem::cfw::calls().CFW_SimGetProviderId = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                std::string imsi = gSimAnswers->imsi;
                sim::modem::post([uti, sim, imsi] {
                    modem::cfw::sendEvent_EV_CFW_SIM_GET_PROVIDER_ID_RSP(
                        0, uint32_t(imsi.size()), CFW_EVENT_PARAM3(sim, 0, uti), imsi.data(), nullptr);
                });
                return 0;
            };
            // Counts the call before deciding on an answer. Returning 0 without posting the exit
            // event is a deregistration the modem accepted and then left unanswered, as the last
            // step needs.
            modem::cfw::calls().CFW_NwDeRegister = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                gSimAnswers->deregisters++;
                if (!gSimAnswers->answerDeregister)
                    return 0;
                sim::modem::post([uti, sim] { modem::sendEvent(EV_CFW_EXIT_IND, 0, 0, CFW_EVENT_PARAM3(sim, 0, uti)); });
                return 0;
            };
        }
        // One SIM-phase indication and a picture of the state 300 ms later. The deregistration
        // count in it is cumulative, so 1, 1 and 2 in steps 2, 3 and 5 mean one call, no new one
        // and one more.
        auto simReady = [&] {
            modem::sendEvent(EV_CFW_INIT_IND, 0x20, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_SIM, 0));
            std::string texts = take(300);
            sim::HostAllocScope host;
            got.push_back({texts, pre_iccid[0], ncimi[0], answers.deregisters, gAtCfwCtx.init_status[0]});
        };
        auto change = [&](const char *iccid, const char *imsi) {
            sim::HostAllocScope host;
            answers.iccid = iccidBcd(iccid);
            answers.imsi = imsi;
        };
        take(100);
        simReady(); // the first card
        simReady(); // the same card again: nothing new to say
        // A different ICCID triggers the deregistration. The IMSI has 19 characters; when the card
        // is finally accepted in the next step, the first 15 are kept, 001019999999999.
        change("89860012345678901248", "0010199999999990123");
        simReady(); // another card: deregistered, then no SIM
        simReady(); // that card again after the no-SIM path: a first card
        {
            sim::HostAllocScope host;
            answers.iccid.assign(40, 0x21);
        }
        // The oversized answer has to leave the stored ICCID as it was and must not be taken for
        // another card, so the count of deregistrations stays at 1.
        simReady(); // an "ICCID" of 40 bytes: not an ICCID
        change("89860012345678901255", "001010123456789");
        {
            sim::HostAllocScope host;
            answers.answerDeregister = false;
        }
        simReady(); // another card, and the modem never answers the deregistration
        // Stays in the same step without a new indication: the machine's own wait for the exit
        // event must run out within these 30 s and lead to the no-SIM text.
        std::string late = take(30000);
        sim::HostAllocScope host;
        got.push_back({late, pre_iccid[0], ncimi[0], answers.deregisters, gAtCfwCtx.init_status[0]});
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 7u);
    const std::string ready = line("+CPIN: READY") + line("+ZUSIM: 1");
    EXPECT_EQ(got[0].texts, line("+CFUN: 1") + ready) << "the first indication tells the functionality";
    EXPECT_EQ(got[0].iccid, "89860012345678901230");
    EXPECT_EQ(got[0].imsi, "001010123456789");
    EXPECT_EQ(got[0].deregisters, 0);
    EXPECT_EQ(got[1].texts, "") << "a SIM already ready is not announced again";
    EXPECT_EQ(got[1].deregisters, 0);
    EXPECT_EQ(got[2].texts, line("+CPIN: NOT READY"));
    EXPECT_EQ(got[2].deregisters, 1);
    EXPECT_EQ(got[2].iccid, "") << "the no-SIM path forgets the card";
    EXPECT_EQ(got[2].status, 0);
    EXPECT_EQ(got[3].texts, ready);
    EXPECT_EQ(got[3].iccid, "89860012345678901248");
    EXPECT_EQ(got[3].imsi, "001019999999999") << "a 19-digit answer keeps the first 15";
    EXPECT_EQ(got[3].deregisters, 1);
    EXPECT_EQ(got[3].status, 1);
    EXPECT_EQ(got[4].iccid, "89860012345678901248");
    EXPECT_EQ(got[4].deregisters, 1);
    EXPECT_EQ(got[5].texts, "") << "waiting for the deregistration";
    EXPECT_EQ(got[5].deregisters, 2);
    EXPECT_EQ(got[6].texts, line("+CPIN: NOT READY")) << "the wait ends without the answer";
    EXPECT_EQ(got[6].status, 0);
}

// The later initialisation phases: each keeps its event, the card phase
// starts the emergency-number read, the SMS phase hands the saved +CSSN
// values to the modem, the first SMS-total answer of a SIM takes the radio
// of an empty second slot off the air (saved), once; an automatic emergency
// call is retried while the modem refuses it.
struct InitSeen {
    // The modem calls in the order they came, written as short texts so that one comparison checks
    // both order and arguments. emcRefusals is counted down by the dial hook: 2 means two refusals
    // and then success, three calls in all.
    std::vector<std::string> calls;
    int emcRefusals = 2;
};
InitSeen *gInitSeen;

void noteCall(const std::string &call)
{
    sim::HostAllocScope host;
    gInitSeen->calls.push_back(call);
}

TEST_F(NwAt, LaterInitPhasesKeepTheirEventsAndTellTheModem)
{
    InitSeen seen;
    gInitSeen = &seen;
    // Values read during the run, as the state moves on: init_status is replaced by later phases
    // and has to be copied right after the phase it belongs to.
    struct Kept {
        uint32_t simCard = 0, pbk = 0, sms = 0;
        uint8_t statusAfterCard = 0, statusAfterPbk = 0, smsInitDone = 0;
        int initDone = 0;
    } kept;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_CfgSetSSN = [](uint8_t cssi, uint8_t cssu, CFW_SIM_ID sim) -> uint32_t {
                noteCall("ssn " + std::to_string(cssi) + "," + std::to_string(cssu) + " sim" + std::to_string(sim));
                return 0;
            };
            // The second SIM is reported absent. That makes the SMS-total answer switch its radio
            // off, which shows up as the single "comm" call for sim1 with the save argument 1.
            modem::cfw::calls().CFW_GetSimStatus = [](CFW_SIM_ID sim) -> CFW_SIM_STATUS {
                return sim == CFW_SIM_1 ? CFW_SIM_ABSENT : CFW_SIM_NORMAL;
            };
            modem::cfw::calls().CFW_SetComm = [](CFW_COMM_MODE mode, uint8_t save, uint16_t, CFW_SIM_ID sim) -> uint32_t {
                noteCall("comm " + std::to_string(mode) + "," + std::to_string(save) + " sim" + std::to_string(sim));
                return 0;
            };
            modem::cfw::calls().CFW_CcEmcDial = [](uint8_t *number, uint8_t size, CFW_SIM_ID) -> uint32_t {
                char digits[8];
                // Two bytes in hex are enough to recognise the number: 11 and f2 are the digits 1,
                // 1, 2 with a filler in the last half. Bytes beyond size are printed as 00 and not
                // read.
                snprintf(digits, sizeof digits, "%02x%02x", size > 0 ? number[0] : 0, size > 1 ? number[1] : 0);
                noteCall(std::string("emc ") + digits);
                if (gInitSeen->emcRefusals > 0) {
                    gInitSeen->emcRefusals--;
                    return 0x10000001u;
                }
                return 0;
            };
        }
        gAtSetting.sim[0].cssi = 1;
        gAtSetting.sim[0].cssu = 0;
        modem::sendEvent(EV_CFW_INIT_IND, 0x20, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_SIM, 0));
        take(300);
        modem::sendEvent(EV_CFW_INIT_IND, 0x1800, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_SIM_CARD, 0));
        take(100);
        kept.statusAfterCard = gAtCfwCtx.init_status[0];
        modem::sendEvent(EV_CFW_INIT_IND, 0, 0x28, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_SMS, 0));
        take(100);
        // The answer is sent twice, and seen.calls must contain one "comm" entry: the second
        // answer is not the SIM's first and does nothing more to the radio.
        for (int i = 0; i < 2; i++) {
            modem::sendEvent(EV_CFW_SIM_GET_SMS_TOTAL_NUM_RSP, 40, 0, CFW_EVENT_PARAM3(0, 0, 0));
            take(100);
        }
        modem::sendEvent(EV_CFW_INIT_IND, 0, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_PBK, 0));
        take(300);
        kept.statusAfterPbk = gAtCfwCtx.init_status[0];
        modem::sendEvent(EV_CFW_INIT_IND, 0, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_EMC_CALL, 0));
        // Two refusals at half-second steps put the third attempt about 1 s after the phase, well
        // within this wait.
        take(2000);
        kept.simCard = gAtCfwCtx.init_info.simCard.nParam1;
        kept.pbk = gAtCfwCtx.init_info.pbk.nEventId;
        kept.sms = gAtCfwCtx.init_info.sim.nParam1;
        kept.smsInitDone = gAtCfwCtx.sim[0].sms_init_done;
        kept.initDone = zorv_cfw_init_done[0];
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(kept.statusAfterCard, AT_MODULE_INIT_NORMAL_CHANGED_SIM_CARD);
    EXPECT_EQ(kept.simCard, 0x1800u) << "the card phase's event is kept";
    EXPECT_EQ(kept.sms, 0x20u) << "the SIM phase's event is kept";
    EXPECT_EQ(kept.pbk, uint32_t(EV_CFW_INIT_IND));
    EXPECT_EQ(kept.statusAfterPbk, AT_MODULE_INIT_SIM_PBK_OK);
    EXPECT_EQ(kept.smsInitDone, 1);
    EXPECT_EQ(kept.initDone, 7) << "SIM, SMS and phonebook phases done";
    const std::vector<std::string> want = {"ssn 1,0 sim0", "comm " + std::to_string(CFW_DISABLE_COMM) + ",1 sim1",
                                           "emc 11f2", "emc 11f2", "emc 11f2"};
    EXPECT_EQ(seen.calls, want);
}

// The automatic emergency call waits between its attempts on a timer: the
// AT event thread takes other work meanwhile, and the attempts stop at 20.
void noteRanAt(void *ctx) { *static_cast<int64_t *>(ctx) = osiUpTime(); }

// Measures the event thread from outside: a function is queued to it while the redial is under
// way, and the delay until it runs shows whether the thread was sleeping between attempts.
TEST_F(NwAt, AutomaticEmergencyRedialLeavesTheEventThreadFree)
{
    InitSeen seen;
    seen.emcRefusals = 1000; // refused every time
    gInitSeen = &seen;
    // ran starts at -1 so that a function that did not run at all is told apart from one that ran
    // at once; the ASSERT_GE below relies on it.
    int64_t posted = 0, ran = -1;
    size_t attemptsSoon = 0;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_CcEmcDial = [](uint8_t *, uint8_t, CFW_SIM_ID) -> uint32_t {
                noteCall("emc");
                gInitSeen->emcRefusals--;
                return 0x10000001u;
            };
        }
        modem::sendEvent(EV_CFW_INIT_IND, 0, 0, CFW_EVENT_PARAM3(0, EV_CFW_INIT_IND_PHASE_EMC_CALL, 0));
        // Attempts fall at about 0, 500 and 1000 ms. After this wait and the next 100 ms three
        // have been made, and the fourth is due at 1500 ms, hence the accepted range of 3 to 4.
        take(1200);
        posted = osiUpTime();
        ASSERT_TRUE(osiThreadCallback(atEngineGetThreadId(), noteRanAt, &ran));
        take(100);
        {
            sim::HostAllocScope host;
            attemptsSoon = seen.calls.size();
        }
        // Twenty attempts span 19 times 500 ms, about 9.5 s. The run lasts past 13 s, so further
        // attempts would have had time to show, and the count of exactly 20 proves that the redial
        // stopped.
        take(12000);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_GE(ran, 0);
    EXPECT_LT(ran - posted, 50) << "the event thread was held for " << ran - posted << " ms";
    EXPECT_GE(attemptsSoon, 3u);
    EXPECT_LE(attemptsSoon, 4u) << "an attempt every 500 ms";
    EXPECT_EQ(seen.calls.size(), 20u) << "given up after 20 attempts";
}

// A PSM-restore boot: the host heard the start-up texts before the module
// slept, so the first functionality, +CPIN and +ZUSIM texts of the SIM are
// kept back, and the SIM state saved at PSM entry replaces the computed one
// once; what follows is reported as usual.
TEST_F(NwAt, PsmRestoreBootKeepsBackTheFirstStartUpTexts)
{
    struct Step {
        std::string texts;
        uint8_t status;
        int initDone;
        int32_t restoredDone;
    };
    std::vector<Step> got;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_PSM_RESTORE);
        // The state as saved before sleep: 7 must come back in zorv_cfw_init_done and 12 as the
        // SIM's init_status. Once used, the saved init_done reads -1, which the first step checks.
        zv_sim_psm_wakeup[0] = {7, 12};
        auto step = [&](uint8_t phase, uint32_t flags) {
            modem::sendEvent(EV_CFW_INIT_IND, flags, 0, CFW_EVENT_PARAM3(0, phase, 0));
            std::string texts = take(300);
            sim::HostAllocScope host;
            got.push_back({texts, gAtCfwCtx.init_status[0], zorv_cfw_init_done[0], zv_sim_psm_wakeup[0].init_done});
        };
        take(100);
        // The three phases separate the one-time behaviour from the usual one. The first
        // indication is silent and takes the saved state; after a no-SIM phase, the same
        // indication prints its texts and computes AT_MODULE_INIT_SIM_AUTH_READY, although the
        // boot mode is still the restore one.
        step(EV_CFW_INIT_IND_PHASE_SIM, 0x20);
        step(EV_CFW_INIT_IND_PHASE_NO_SIM, 0);
        step(EV_CFW_INIT_IND_PHASE_SIM, 0x20);
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].texts, "") << "+CFUN, +CPIN and +ZUSIM kept back";
    EXPECT_EQ(got[0].status, AT_MODULE_INIT_SIM_PBK_OK) << "the saved state";
    EXPECT_EQ(got[0].initDone, 7);
    EXPECT_EQ(got[0].restoredDone, -1) << "used once";
    EXPECT_EQ(got[1].texts, line("+CPIN: NOT READY"));
    EXPECT_EQ(got[2].texts, line("+CPIN: READY") + line("+ZUSIM: 1"));
    EXPECT_EQ(got[2].status, AT_MODULE_INIT_SIM_AUTH_READY);
}

// A second SIM's radio waits for its slot's own IMEI: none, the built-in
// default or all zeros do not count.
TEST_F(NwAt, ImeiSetOnlyWithTheSlotsOwnImei)
{
    struct Row {
        const char *what;
        const char *imei; // nullptr: none written
        bool set;
    };
    // The row without a number must come first, since a written IMEI stays for the rows after it.
    // The own number stands last, so its true cannot carry over into a row that expects false.
    const Row rows[] = {
        {"nothing written", nullptr, false},
        {"the built-in default", "359000000000015", false},
        {"all zeros", "000000000000000", false},
        {"its own", "490154203237518", true},
    };
    std::vector<int> got;
    auto r = run([&] {
        zorv_production_mode = 1;
        vfs_mkdir("/factory", 0777); // where the IMEIs live
        for (const Row &row : rows) {
            if (row.imei != nullptr) {
                nvmImeiStr_t imei;
                memcpy(imei.sz, row.imei, 15);
                // Slot 1 is the second SIM, the same index that zorv_checkImeiSet is asked about
                // just below.
                nvmWriteImeiStr(1, &imei);
            }
            const bool set = zorv_checkImeiSet(1);
            sim::HostAllocScope host;
            got.push_back(set);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(got[i], rows[i].set) << rows[i].what;
}

// The +CTZR setting: the network's time zone reaches the host as +CTZV (mode 1) or
// +CTZE with the local time (mode 2) when it changes; the same zone again
// says nothing, mode 0 says nothing.
TEST_F(NwAt, TimeZoneReports)
{
    std::vector<std::string> got;
    auto r = run([&] {
        // Builds the modem's network information with a fixed time and a chosen zone. A
        // daylight-saving length of 0 says that the field is absent, whatever dst holds.
        auto nitz = [&](uint8_t zoneOctet, bool withDst, uint8_t dst) {
            CFW_NW_NETWORK_INFO info = {};
            // 2024-03-05 12:34:56 UTC in swapped BCD, then the zone octet.
            const uint8_t universal[7] = {0x42, 0x30, 0x50, 0x21, 0x43, 0x65, zoneOctet};
            memcpy(info.nUniversalTimeZone, universal, 7);
            info.nUniversalTimeZoneLen = 7;
            info.nDaylightSavingTimeLen = withDst ? 1 : 0;
            info.nDaylightSavingTime = dst;
            modem::cfw::sendEvent_EV_CFW_NW_NETWORKINFO_IND(0, 0, 0, &info, nullptr);
            std::string texts = take(100);
            sim::HostAllocScope host;
            got.push_back(texts);
        };
        gAtSetting.ctzr = 1; // no +CTZR command yet: the setting it keeps
        nitz(0x23, false, 0); // +32 quarter hours
        nitz(0x23, false, 0); // the same zone
        gAtSetting.ctzr = 2;
        // The octet 0x8A has its digits swapped: the low half A is the sign bit 8 plus the digit
        // 2, the high half is the digit 8, giving -28. That is 7 hours, so 12:34:56 becomes
        // 05:34:56; the daylight-saving hour is printed as its own field and not added to the
        // time.
        nitz(0x8A, true, 1); // -28 quarter hours, one hour of daylight saving
        gAtSetting.ctzr = 0;
        // The zone differs from the last one, so the silence comes from mode 0 and not from the
        // check for a repeated zone.
        nitz(0x00, false, 0);
    });
    ASSERT_TRUE(r.finished);
    const std::vector<std::string> expected = {
        line("+CTZV: \"+32\""),
        "",
        line("+CTZE: \"-28\",1,\"2024/03/05,05:34:56\""),
        "",
    };
    EXPECT_EQ(got, expected);
}

// The statistics indication: the modem's record read back and written as
// +PDCP, +RLC and the timing advance by the custom report flags; empty
// bearer slots and bearer ids out of range say nothing.
TEST_F(NwAt, StatisticsReports)
{
    struct Row {
        uint32_t flags;
        std::string expected;
    };
    const std::string pdcp = line("+PDCP: 1,7") + line("+PDCP: 5,9");
    const std::string rlc = line("+RLC: 1,2,3,4,5,6,7,8,9") + line("+RLC: 5,0,0,0,0,0,0,0,4000000000");
    // Bit 2 selects +PDCP, bit 0 +RLC and bit 3 the timing advance. With 0xF the texts come in
    // that order, not in bit order, and bit 1, which belongs to the engineering reports, adds
    // nothing here.
    const std::vector<Row> rows = {
        {0, ""}, {1u << 2, pdcp}, {1u << 0, rlc}, {1u << 3, line("ta:-3, phr:40")}, {0xF, pdcp + rlc + line("ta:-3, phr:40")},
    };
    std::vector<std::string> got;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_NwGetStatisticRpt = [](CFW_ENG_STATIS_RPT *rpt, CFW_SIM_ID) -> uint32_t {
                memset(rpt, 0, sizeof *rpt);
                rpt->el1ValidFlag = 1;
                rpt->el1StatisInfo.ta = -3;
                rpt->el1StatisInfo.phr = 40;
                rpt->el2ValidFlag = 1;
                auto &el2 = rpt->el2StatisInfo;
                el2.pdcpInstStatis[0] = {1, {}, 7};
                el2.pdcpInstStatis[1] = {33, {}, 8}; // not a bearer id
                // The last slot is used with empty ones before it, so a loop that stopped at the
                // first empty slot would lose bearer 5.
                el2.pdcpInstStatis[7] = {5, {}, 9};
                el2.rlcInstStatis[0] = {1, {}, 2, 3, 4, 5, 6, 7, 8, 9};
                el2.rlcInstStatis[7].drbId = 5;
                // Larger than 2147483647, so a signed conversion in the text would turn it
                // negative.
                el2.rlcInstStatis[7].dlAmPduByte = 4000000000u;
                return 0;
            };
        }
        for (const Row &row : rows) {
            gAtSetting.cus_urc_flag = row.flags;
            modem::sendEvent(EV_CFW_ENG_STATIS_RPT_V2_IND, 0, 0, CFW_EVENT_PARAM3(0, 0, 0));
            std::string texts = take(100);
            sim::HostAllocScope host;
            got.push_back(texts);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].expected) << "flags " << rows[i].flags;
}

// The push-to-talk SIM switch at the modem's indication: detach on the
// master, the other SIM becomes master and attaches, context 1 is activated
// there; a refused step ends the switch with the modem's switch mark
// cleared; without a master card nothing starts.
struct SwitchModem {
    // The switch's modem calls in order, and whether the attach is to be refused. The hooks use it
    // through gSwitchModem.
    std::vector<std::string> calls;
    bool refuseAttach = false;
};
SwitchModem *gSwitchModem;

void switchCall(const std::string &what)
{
    sim::HostAllocScope host;
    gSwitchModem->calls.push_back(what);
}

// Three indications meet three states of appSimSwitchAction: no master card, a switch that runs to
// its end, and one whose attach fails. The recorded calls show how far the state machine went, and
// the cleared mark at the end shows that endSwitch ran.
TEST_F(NwAt, SimSwitchFollowsTheModem)
{
    SwitchModem modemLog;
    gSwitchModem = &modemLog;
    struct Seen {
        std::string texts;
        std::vector<std::string> calls;
        uint8_t master;
        uint8_t state;
    };
    std::vector<Seen> got;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_NwSetSimSwich = [](uint8_t on) -> uint32_t {
                switchCall("mark " + std::to_string(on));
                return 0;
            };
            // The event's type repeats the requested state, which is what step() checks: 0 after
            // the detach, 1 after the attach. The uti in param3 leads the event to the switch's
            // transaction. A refusal returns an error and sends no event, so the switch has to end
            // from the return value.
            modem::cfw::calls().CFW_AttDetach = [](uint8_t state, uint16_t uti, uint8_t, CFW_SIM_ID sim) -> uint32_t {
                switchCall((state ? "attach " : "detach ") + std::to_string(sim));
                if (state == 1 && gSwitchModem->refuseAttach)
                    return 0x10080004u;
                sim::modem::post([=] { modem::sendEvent(852, 0, 0, CFW_EVENT_PARAM3(sim, state, uti)); });
                return 0;
            };
            modem::cfw::calls().CFW_GprsAct = [](uint8_t state, uint8_t cid, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                switchCall("activate " + std::to_string(cid) + " on " + std::to_string(sim));
                sim::modem::post([=] { modem::sendEvent(853, cid, 0, CFW_EVENT_PARAM3(sim, state, uti)); });
                return 0;
            };
        }
        // appSimSwitchAction gives up while this flag is 0 for either SIM, so both are set to 1.
        // Without them the second and third indications would make no modem call.
        atSetFlightModeFlag(1, 0);
        atSetFlightModeFlag(1, 1);
        auto indication = [&] {
            // 0x0102 is printed as 2,1: the low byte comes first. The type and transaction in
            // param3 are 0 and play no part in the text.
            modem::sendEvent(EV_CFW_NW_SIM_SWITCH_IND, 0x0102, 0, CFW_EVENT_PARAM3(0, 0, 0));
            std::string texts = take(300);
            sim::HostAllocScope host;
            got.push_back({texts, modemLog.calls, atGetPocMasterCard(), gAppSimSwitchSate});
            modemLog.calls.clear();
        };
        // Returns before CFW_NwSetSimSwich(1), so not even the mark is set and the list of calls
        // stays empty; the +SIM_SWITCH text is written regardless.
        indication(); // no master card yet
        atSetPocMasterCard(0);
        // Drops output from setting the master card by hand, so that the "+POC SIM: 1" in the next
        // step can be put down to the switch.
        take(50);
        indication(); // the whole switch, to SIM 1
        {
            sim::HostAllocScope host;
            modemLog.refuseAttach = true;
        }
        // The master is 1 now, so the card to detach is 1 and the next is 0. The attach error
        // makes step() return false, and endSwitch clears the mark and returns to idle, which
        // gives the order mark 1, detach 1, attach 0, mark 0.
        indication(); // back to SIM 0, whose attach the modem refuses
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].texts, line("+SIM_SWITCH:2,1"));
    EXPECT_TRUE(got[0].calls.empty());
    EXPECT_EQ(got[1].texts, line("+SIM_SWITCH:2,1") + line("+POC SIM: 1"));
    EXPECT_EQ(got[1].calls,
              (std::vector<std::string>{"mark 1", "detach 0", "attach 1", "activate 1 on 1", "mark 0"}));
    EXPECT_EQ(got[1].master, 1);
    EXPECT_EQ(got[1].state, APP_SIM_SWITCH_STATE_IDLE);
    EXPECT_EQ(got[2].calls, (std::vector<std::string>{"mark 1", "detach 1", "attach 0", "mark 0"}));
    EXPECT_EQ(got[2].state, APP_SIM_SWITCH_STATE_IDLE);
}

TEST(AtsNw, EmergencyNumberListIsBounded)
{
    // One list, the length handed to the parser, and what must come out: how many entries, and the
    // digit octets of the last one. Checking the last entry shows that parsing was still in step
    // when it stopped.
    struct Row {
        const char *what;
        std::vector<uint8_t> list;
        unsigned len;
        uint8_t count;
        uint16_t lastLen;
    };
    std::vector<uint8_t> eleven;
    for (int i = 0; i < 11; i++)
        eleven.insert(eleven.end(), {2, 1, 0x11});
    std::vector<uint8_t> tooLong = {3, 1, 0x11, 0xF2, 22, 0};
    tooLong.resize(60, 0x99);
    // An entry is a length octet, a category and the digits, and the length counts the category.
    // {3, 0x03, 0x11, 0xF2} thus has 2 digit octets and {2, 0x04, 0x99} has 1. An entry that is
    // cut off or too long is left out, while those before it are kept.
    const std::vector<Row> rows = {
        {"two entries", {3, 0x03, 0x11, 0xF2, 2, 0x04, 0x99}, 7, 2, 1},
        {"a length octet of 1 ends it", {3, 0x03, 0x11, 0xF2, 1, 0x04, 2, 1, 0x99}, 9, 1, 2},
        {"an eleventh entry is ignored", eleven, unsigned(eleven.size()), 10, 1},
        {"an entry running past the list", {3, 0x03, 0x11, 0xF2, 9, 0x01, 0x11}, 7, 1, 2},
        {"more digits than an entry keeps", tooLong, 60, 1, 2},
        {"a length beyond the 48 octets", std::vector<uint8_t>(60, 2), 60, 10, 1},
    };
    std::vector<AT_EMG_NUM_LIST_T> got;
    auto r = sim::runFirmware([&] {
        for (const Row &row : rows) {
            AT_EMG_NUM_LIST_T out;
            atNwParseEmcNumList(row.list.data(), row.len, &out);
            sim::HostAllocScope host;
            got.push_back(out);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(got[i].count, rows[i].count) << rows[i].what;
        // The last entry is found at count - 1, so an empty result must not get here.
        if (got[i].count > 0) {
            EXPECT_EQ(got[i].nums[got[i].count - 1].emg_num_len, rows[i].lastLen) << rows[i].what;
        }
    }
    // The first entry's category is 0x03, two bits set for police and ambulance; the clear third
    // bit is the fire brigade's.
    EXPECT_TRUE(got[0].nums[0].emg_serv_catg_val.is_police_support);
    EXPECT_TRUE(got[0].nums[0].emg_serv_catg_val.is_ambulance_support);
    EXPECT_FALSE(got[0].nums[0].emg_serv_catg_val.is_fire_brigade_support);
}

// A secondary context takes its primary's whole record, then its own id and
// the primary's; ids out of range change nothing.
TEST(AtsGlue, SecondaryContextTakesItsPrimarysRecord)
{
    // Copies of what the records hold, taken during the firmware run and compared after it.
    struct Seen {
        bool set = false, refusedCid = true, refusedSim = true;
        uint8_t uCid = 0, uPCid = 0, apnSize = 0;
        std::string apn;
        uint8_t otherSimCid = 0;
    } seen;
    auto r = sim::runFirmware([&] {
        AT_Gprs_CidInfo &primary = gAtSetting.g_staAtGprsCidInfo[0][1];
        primary = {};
        primary.uCid = 1;
        memcpy(primary.pApn, "internet", 8);
        primary.nApnSize = 8;
        // Cleared so that its uCid is known to be 0: if a call wrote to the wrong SIM, context 3
        // there would show it at the end.
        gAtSetting.g_staAtGprsCidInfo[1][3] = {};
        const bool set = atCfwGprsSetPCid(3, 1, 0);
        // Context 8 and, in the next call, SIM 2 lie outside the accepted ids. Both calls come
        // before the record is read, so the checks on context 3 also show that the refused calls
        // left it alone.
        const bool refusedCid = !atCfwGprsSetPCid(8, 1, 0);
        const bool refusedSim = !atCfwGprsSetPCid(3, 1, 2);
        const AT_Gprs_CidInfo &secondary = gAtSetting.g_staAtGprsCidInfo[0][3];
        sim::HostAllocScope host;
        seen.set = set;
        seen.refusedCid = refusedCid;
        seen.refusedSim = refusedSim;
        seen.uCid = secondary.uCid;
        seen.uPCid = secondary.uPCid;
        seen.apnSize = secondary.nApnSize;
        // The length comes from nApnSize and not from a terminator, as the name was copied in
        // without one.
        seen.apn.assign(reinterpret_cast<const char *>(secondary.pApn), secondary.nApnSize);
        seen.otherSimCid = gAtSetting.g_staAtGprsCidInfo[1][3].uCid;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(seen.set);
    EXPECT_EQ(seen.uCid, 3);
    EXPECT_EQ(seen.uPCid, 1);
    EXPECT_EQ(seen.apn, "internet");
    EXPECT_TRUE(seen.refusedCid);
    EXPECT_TRUE(seen.refusedSim);
    EXPECT_EQ(seen.otherSimCid, 0) << "the other SIM's contexts stay";
}

TEST(AtsGlue, ModemErrorsMapToCme)
{
    // In the rows of the form 0x100800nn the result is nn less one: 0x16 is 22 and gives 21, 0x30
    // is 48 and gives 47. The other rows fix single codes, and 0x12345 and 0 show that a code
    // without a mapping gives 50.
    const std::vector<std::pair<uint32_t, int>> rows = {
        {0x10080101u, 900}, {0x10080001u, 0}, {0x10000003u, 4}, {0x10080005u, 4}, {0x2Au, 15},
        {0x10080016u, 21},  {0x1008001Cu, 27}, {0x10080030u, 47}, {0x12345u, 50},  {0u, 50},
    };
    std::vector<int> got;
    auto r = sim::runFirmware([&] {
        for (auto &row : rows) {
            const int v = atCfwToCmeError(row.first);
            sim::HostAllocScope host;
            got.push_back(v);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << std::hex << rows[i].first;
}

} // namespace

// The network summary and the cell-information commands typed on UART1
// against the modem's world: the GSM forms of +ZNWINFO, +ZENG, +ZCELL and
// +ZCELLINFO, the periodic modes (+ZCELLINFO 1 and 4, +ZCELLEX), whose
// timers refresh the cache that reads answer from without measuring (and
// pause while sleep is allowed, when asked to), the commands that measure for
// their answer without holding the other channels, and answers from the
// cache that show one measurement whole while another ends, on the virtual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "../../../../ats/test/ats_second_channel.h"
#include "../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "sim_modem_world.h"
#include "zv_uart.h"

namespace {

// An answer held half-formatted: the program wraps the quality report, the
// modem call +ZENG's serving-cell answer makes between the cell's fields
// (see CMakeLists.txt). Armed for one thread, the call's next return on that
// thread waits there for gHoldMs of virtual time while the others go on.
std::atomic<osiThread_t *> gHoldThread{nullptr};
std::atomic<uint32_t> gHoldMs{0};
std::atomic<unsigned> gHolds{0}; // holds done

} // namespace

extern "C" uint32_t __real_CFW_NwGetQualReport(CFW_NW_QUAL_INFO *report, CFW_SIM_ID sim);

extern "C" uint32_t __wrap_CFW_NwGetQualReport(CFW_NW_QUAL_INFO *report, CFW_SIM_ID sim)
{
    const uint32_t rc = __real_CFW_NwGetQualReport(report, sim);
    osiThread_t *armed = osiThreadCurrent();
    if (armed != nullptr && gHoldThread.compare_exchange_strong(armed, nullptr)) {
        osiThreadSleep(gHoldMs);
        gHolds++;
    }
    return rc;
}

namespace {

using namespace attest;
namespace world = sim::modem::world;

class CellsAt : public ModemWorldAt {
protected:
    void start() override
    {
        startSettingsAndModem({"/config"});
        if (HasFatalFailure())
            return;
        openUart1Channel();
        if (HasFatalFailure())
            return;
        startNetworkAndAnnounce();
        if (HasFatalFailure())
            return;
        settleWithoutEcho();
    }
};

world::Cell gsmCell(uint32_t cellId, uint16_t arfcn, uint8_t bsic, int16_t rssi)
{
    world::Cell c;
    c.rat = world::kRatGsm;
    c.tac = 0x2345;
    c.cellId = cellId; // a GSM cell id is the first two bytes
    c.earfcn = arfcn;
    c.bsic = bsic;
    c.rssi = rssi;
    return c;
}

world::Cell lteCell(uint16_t pci)
{
    world::Cell c;
    c.pci = pci;
    return c;
}

// On a GSM cell every command answers in its GSM form: the summary by the
// packet service, band and ARFCN; the engineering view and the cell lists
// with the location area, cell id, BSIC and levels (five PLMN digits: the
// MNC has two).
TEST_F(CellsAt, GsmFormsOfTheSummaryAndTheCellCommands)
{
    std::vector<Exchange> got;
    const std::vector<Exchange> expected = {
        {"AT+ZNWINFO", okAfter("+ZNWINFO: \"GPRS\",\"00101\",\"GSM 900\",62")},
        {"AT+ZENG=\"servingcell\"",
         okAfter("+ZENG: \"servingcell\",\"NOCONN\",\"GSM\",001,01,2345,4E21,33,62,2,40,0,0,0,0,0,-,-,-,-,-,-,-,-,-,-,"
                 "\"-\"")},
        {"AT+ZENG=\"neighbourcell\"", okAfter("+ZENG: \"neighbourcell\",\"GSM\",001,01,2345,4E22,12,75,30,0,0,0,0")},
        // One frame for the whole list: the lines follow each other.
        {"AT+ZCELL?", line("+ZCELL: \"servingcell\",\"GSM\",001,01,2345,4e21,33,40\r\n"
                           "+ZCELL: \"neighbourcell\",\"GSM\",001,01,2345,4e22,12,30") +
                          line("OK")},
        {"AT+ZCELLINFO?", line("+ZCELLINFO: \"servingcell\",\"GSM\",001,01,2345,4E21,33,40,0,62,-,-,-\r\n"
                               "+ZCELLINFO: \"neighbourcell\",\"GSM\",001,01,2345,4E22,12,30,-,75,-,-,-") +
                              line("OK")},
    };
    auto r = run([&] {
        world::changeCell(0, gsmCell(0x4E210000, 62, 33, -70));
        world::setNeighbours(0, {gsmCell(0x4E220000, 75, 12, -80)});
        osiThreadSleep(200);
        runTable(expected, got, 500);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
}

// Modes 1 and 4 answer from the cache that their timers refresh: a new cell
// shows only after the interval, never through the read itself. +ZCELLEX
// is mode 4 at 120 s, where the serving timer takes the modem's network
// record; mode 2 answers OK and sends the cells unsolicited.
TEST_F(CellsAt, PeriodicModesRefreshTheCacheFromTimers)
{
    struct Seen {
        std::string what, answer;
    };
    std::vector<Seen> seen;
    auto r = run([&] {
        auto note = [&](const char *what, const std::string &answer) {
            sim::HostAllocScope host;
            seen.push_back({what, answer});
        };
        world::changeCell(0, lteCell(321));
        osiThreadSleep(200);
        note("set mode 1", exchange("AT+ZCELLINFO=1,5"));
        note("first cycles", exchange("AT+ZCELLINFO?"));
        world::changeCell(0, lteCell(456));
        note("read after a change", exchange("AT+ZCELLINFO?"));
        osiThreadSleep(5100);
        note("after the interval", exchange("AT+ZCELLINFO?"));
        note("query", exchange("AT+ZCELLINFO=255"));

        note("zcellex on", exchange("AT+ZCELLEX=1"));
        note("zcellex read", exchange("AT+ZCELLEX?"));
        note("zcellex query", exchange("AT+ZCELLINFO=255"));
        world::changeCell(0, lteCell(789));
        note("zcellex again before the interval", exchange("AT+ZCELLEX=1"));
        osiThreadSleep(121000);
        note("zcellex again after the interval", exchange("AT+ZCELLEX=1"));
        note("zcellex bad", exchange("AT+ZCELLEX=2"));
        note("zcellex test", exchange("AT+ZCELLEX=?"));
        note("zcellex execute", exchange("AT+ZCELLEX"));
        note("zcellex off", exchange("AT+ZCELLEX=0"));
        note("zcellex read off", exchange("AT+ZCELLEX?"));

        note("mode 2", exchange("AT+ZCELLINFO=2"));
        note("mode 2 read", exchange("AT+ZCELLINFO?", 500));
        note("mode 3", exchange("AT+ZCELLINFO=3"));
        world::changeCell(0, lteCell(654));
        note("mode 3 read", exchange("AT+ZCELLINFO?", 500));
    });
    ASSERT_TRUE(r.finished);
    auto answer = [&](const std::string &what) {
        for (const Seen &s : seen)
            if (s.what == what)
                return s.answer;
        return std::string("(not seen)");
    };
    auto showsPci = [](const std::string &text, int pci) {
        return text.find("\"servingcell\",\"LTE\",001,01,1234,ABCDE01," + std::to_string(pci) + ",") !=
               std::string::npos;
    };
    EXPECT_EQ(answer("set mode 1"), line("OK"));
    EXPECT_TRUE(showsPci(answer("first cycles"), 321)) << answer("first cycles");
    EXPECT_TRUE(showsPci(answer("read after a change"), 321)) << "a read does not measure in mode 1";
    EXPECT_TRUE(showsPci(answer("after the interval"), 456)) << answer("after the interval");
    EXPECT_EQ(answer("query"), okAfter("+ZCELLINFO: 1,5,5,0"));

    EXPECT_EQ(answer("zcellex on"), line("OK"));
    EXPECT_EQ(answer("zcellex read"), okAfter("+ZCELLEX: 1"));
    EXPECT_EQ(answer("zcellex query"), okAfter("+ZCELLINFO: 4,120,120,0"));
    const std::string before = answer("zcellex again before the interval");
    EXPECT_NE(before.find("+ZCELL: \"servingcell\",\"LTE\",001,01,1234,abcde01,456,"), std::string::npos) << before;
    const std::string after = answer("zcellex again after the interval");
    EXPECT_NE(after.find("+ZCELL: \"servingcell\",\"LTE\",001,01,1234,abcde01,789,"), std::string::npos) << after;
    EXPECT_EQ(answer("zcellex bad"), cme(53));
    EXPECT_EQ(answer("zcellex test"), line("OK"));
    EXPECT_EQ(answer("zcellex execute"), cme(4));
    EXPECT_EQ(answer("zcellex off"), line("OK"));
    EXPECT_EQ(answer("zcellex read off"), okAfter("+ZCELLEX: 0"));

    EXPECT_EQ(answer("mode 2"), line("OK"));
    const std::string urc = answer("mode 2 read");
    EXPECT_EQ(urc.rfind(line("OK"), 0), 0u) << "OK first: " << urc;
    EXPECT_TRUE(showsPci(urc, 789)) << urc;
    EXPECT_EQ(answer("mode 3"), line("OK"));
    EXPECT_TRUE(showsPci(answer("mode 3 read"), 654)) << answer("mode 3 read");
}

// A periodic refresh runs on the AT event thread without waiting for the
// modem: while a slow measurement is under way another channel's command
// answers at once, and the measured cell reaches the cache when the modem
// answers.
TEST_F(CellsAt, PeriodicRefreshLeavesTheChannelsFree)
{
    std::string set, other, laterRead;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        world::changeCell(0, lteCell(321));
        osiThreadSleep(200);
        world::Fault slow;
        slow.kind = world::FaultKind::LateAnswer;
        slow.delayMs = 3000;
        world::setFault("CFW_EmodOutfieldTestStart", slow);
        std::string typedSet = exchange("AT+ZCELLINFO=1,5");
        osiThreadSleep(300); // the serving refresh waits for the modem
        std::string at;
        {
            sim::HostAllocScope host;
            at = "ATE0\r";
        }
        sim::uartTakeTx(1);
        sim::uartInject(1, at.data(), at.size());
        osiThreadSleep(200);
        std::string heard = sim::uartTakeTx(1);
        osiThreadSleep(3500);
        std::string read = exchange("AT+ZCELLINFO?");
        sim::HostAllocScope host;
        set = typedSet;
        other = heard;
        laterRead = read;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(set, line("OK"));
    EXPECT_NE(other.find(line("OK")), std::string::npos) << "the other channel waited: " << other;
    EXPECT_NE(laterRead.find("\"servingcell\",\"LTE\",001,01,1234,ABCDE01,321,"), std::string::npos) << laterRead;
}

// What one channel heard: the bytes, and how long after the command was
// typed (virtual time) the last of them came.
struct Heard {
    std::string text;
    int64_t afterMs = -1;
};

// Collects UART1's bytes for up to `boundMs` of virtual time, until they
// contain `until`.
Heard listenUntil(const std::string &until, int64_t typedAt, unsigned boundMs)
{
    std::string got;
    for (unsigned waited = 0; waited < boundMs; waited += 50) {
        osiThreadSleep(50);
        std::string more = sim::uartTakeTx(0);
        sim::HostAllocScope host;
        got += more;
        if (got.find(until) != std::string::npos)
            return {got, osiUpTime() - typedAt};
    }
    sim::HostAllocScope host;
    return {got, -1};
}

// Types `line` on UART2 and returns what came back within 200 ms.
std::string onUart2(const char *line)
{
    typeOn(kPortUart2, line);
    osiThreadSleep(200);
    return sim::uartTakeTx(kPortUart2);
}

constexpr uint64_t kNever = 24ull * 3600 * 1000; // later than any run
constexpr int64_t kGiveUpMs = 10000;             // a measurement phase's time-out

// The commands that measure for their answer hand the measurement to the AT
// event thread and return: while the modem takes its time, another channel
// is answered at once; the waiting channel gets the cells and its final
// result when the measurement ends, and error 50 when it never does (mode 2:
// OK at once and the cells, or "+ZCELLINFO: 50", unsolicited).
TEST_F(CellsAt, MeasuringCommandsLeaveTheOtherChannelsFree)
{
    struct Form {
        const char *name;
        const char *mode; // the +ZCELLINFO mode set first, nullptr for none
        const char *typed;
        std::string cells; // the start of the answer's text, before the PCI
        std::string failure;
        bool okFirst;
    };
    const std::vector<Form> forms = {
        {"+ZENG", nullptr, "AT+ZENG=\"servingcell\"",
         "+ZENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",001,01,ABCDE01,", cme(50), false},
        {"+ZCELL", nullptr, "AT+ZCELL?", "+ZCELL: \"servingcell\",\"LTE\",001,01,1234,abcde01,", cme(50), false},
        {"+ZCELLINFO mode 0", "AT+ZCELLINFO=0", "AT+ZCELLINFO?",
         "+ZCELLINFO: \"servingcell\",\"LTE\",001,01,1234,ABCDE01,", cme(50), false},
        {"+ZCELLINFO mode 2", "AT+ZCELLINFO=2", "AT+ZCELLINFO?",
         "+ZCELLINFO: \"servingcell\",\"LTE\",001,01,1234,ABCDE01,", line("+ZCELLINFO: 50"), true},
        {"+ZCELLINFO mode 3", "AT+ZCELLINFO=3", "AT+ZCELLINFO?",
         "+ZCELLINFO: \"servingcell\",\"LTE\",001,01,1234,ABCDE01,", cme(50), false},
    };
    struct Seen {
        std::string modeSet, early, other;
        Heard answer;
    };
    std::vector<Seen> slow, never;
    std::vector<int> pcis;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        int pci = 100;
        auto measure = [&](const Form &f, uint64_t delayMs, const std::string &until, unsigned boundMs) {
            world::Fault late;
            late.kind = world::FaultKind::LateAnswer;
            late.delayMs = delayMs;
            world::setFault("CFW_EmodOutfieldTestStart", late);
            std::string typed;
            {
                sim::HostAllocScope host;
                typed = std::string(f.typed) + "\r";
            }
            sim::uartTakeTx(0);
            const int64_t typedAt = osiUpTime();
            sim::uartInject(0, typed.data(), typed.size());
            osiThreadSleep(300);
            std::string early = sim::uartTakeTx(0);
            std::string other = onUart2("AT");
            Heard answer = listenUntil(until, typedAt, boundMs);
            world::setFault("CFW_EmodOutfieldTestStart", world::Fault{});
            sim::HostAllocScope host;
            return Seen{"", early, other, answer};
        };
        for (const Form &f : forms) {
            std::string modeSet = f.mode != nullptr ? exchange(f.mode) : line("OK");
            world::changeCell(0, lteCell(uint16_t(++pci)));
            osiThreadSleep(200);
            std::string cells;
            {
                sim::HostAllocScope host;
                cells = f.cells + std::to_string(pci) + ",";
                pcis.push_back(pci);
            }
            Seen s = measure(f, 3000, f.okFirst ? cells : line("OK"), 10000);
            Seen n = measure(f, kNever, f.failure, kGiveUpMs + 2000);
            sim::HostAllocScope host;
            s.modeSet = modeSet;
            slow.push_back(s);
            never.push_back(n);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(slow.size(), forms.size());
    ASSERT_EQ(never.size(), forms.size());
    for (size_t i = 0; i < forms.size(); i++) {
        const Form &f = forms[i];
        SCOPED_TRACE(f.name);
        const std::string cells = f.cells + std::to_string(pcis[i]) + ",";
        const std::string early = f.okFirst ? line("OK") : "";
        EXPECT_EQ(slow[i].modeSet, line("OK"));
        // Measurement 3 s late.
        EXPECT_NE(slow[i].other.find(line("OK")), std::string::npos) << "the other channel waited: " << slow[i].other;
        EXPECT_EQ(slow[i].early, early) << "answered before the measurement ended";
        EXPECT_GE(slow[i].answer.afterMs, 3000) << slow[i].answer.text;
        EXPECT_EQ(slow[i].answer.text.rfind("\r\n" + cells, 0), 0u) << slow[i].answer.text;
        if (!f.okFirst) {
            const std::string &text = slow[i].answer.text;
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), line("OK").size())), line("OK")) << text;
        }
        // Measurement that never ends: the failure after the time-out.
        EXPECT_NE(never[i].other.find(line("OK")), std::string::npos) << "the other channel waited: " << never[i].other;
        EXPECT_EQ(never[i].early, early);
        EXPECT_GE(never[i].answer.afterMs, kGiveUpMs) << never[i].answer.text;
        EXPECT_EQ(never[i].answer.text, f.failure);
    }
}

// A periodic refresh whose measurement the modem refuses to start is tried
// again after a second, not after the whole interval.
TEST_F(CellsAt, RefusedPeriodicStartIsRetriedAfterASecond)
{
    std::string set, read;
    auto r = run([&] {
        world::Fault refused;
        refused.kind = world::FaultKind::Error;
        refused.errorCode = 1;
        world::setFault("CFW_EmodOutfieldTestStart", refused);
        std::string typed = exchange("AT+ZCELLINFO=1,60");
        osiThreadSleep(300); // both first starts (10 and 20 ms) refused
        world::setFault("CFW_EmodOutfieldTestStart", world::Fault{});
        world::changeCell(0, lteCell(777));
        osiThreadSleep(1000);
        std::string answer = exchange("AT+ZCELLINFO?");
        sim::HostAllocScope host;
        set = typed;
        read = answer;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(set, line("OK"));
    EXPECT_NE(read.find("\"servingcell\",\"LTE\",001,01,1234,ABCDE01,777,"), std::string::npos) << read;
}

// A command whose channel an application takes while the measurement runs:
// the late answer writes nothing to the port (now the application's), and
// the SIM is free for the next measurement, which answers on UART1.
TEST_F(CellsAt, AnswerForAChannelThatWentAwayIsDropped)
{
    std::string waitingAnswer, afterTakeover, next;
    int opened = -1;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        world::changeCell(0, lteCell(321));
        osiThreadSleep(200);
        world::Fault late;
        late.kind = world::FaultKind::LateAnswer;
        late.delayMs = 3000;
        world::setFault("CFW_EmodOutfieldTestStart", late);
        std::string early = onUart2("AT+ZENG=\"servingcell\"");
        const int rc = zv_uart_open(ZV_UART_PORT_2);
        sim::uartTakeTx(1);
        osiThreadSleep(4000);
        std::string heard = sim::uartTakeTx(1);
        world::setFault("CFW_EmodOutfieldTestStart", world::Fault{});
        world::changeCell(0, lteCell(654));
        osiThreadSleep(200);
        std::string again = exchange("AT+ZENG=\"servingcell\"", 500);
        sim::HostAllocScope host;
        waitingAnswer = early;
        opened = rc;
        afterTakeover = heard;
        next = again;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(waitingAnswer.find("+ZENG"), std::string::npos) << waitingAnswer;
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(afterTakeover, "") << "written to the application's port";
    EXPECT_NE(next.find(",ABCDE01,654,"), std::string::npos) << next;
    EXPECT_EQ(next.substr(next.size() - std::min(next.size(), line("OK").size())), line("OK")) << next;
}

// A read answered from the cache while a measurement ends: the measurement
// writes the cache on the AT event thread while "ZV_ATC" formats the answer.
// Held between the serving cell's fields until the measurement has written
// its cell, the answer still shows one cell whole (the one cached when it
// began), never the first fields of one cell and the last of the other.
TEST_F(CellsAt, CachedAnswerShowsOneMeasurementWhole)
{
    // Two cells that differ in what the answer shows before the hold (PCI,
    // RSRP) and after it (SINR, Srxlev); the RSSI, which the answer reads
    // from the modem as it is written, is the same.
    world::Cell a = lteCell(321), b = lteCell(456);
    a.rsrp = -90, a.sinr = 5, a.srxlev = 40;
    b.rsrp = -75, b.sinr = 20, b.srxlev = 12;
    std::string first, held, measured, last;
    unsigned holds = 0;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        world::changeCell(0, a);
        osiThreadSleep(200);
        std::string measuredA = exchange("AT+ZENG=\"servingcell\"", 500);
        // UART2 measures (the modem answers 3 s late); meanwhile the cell
        // changes and UART1 reads the cache, held for 4 s.
        world::Fault late;
        late.kind = world::FaultKind::LateAnswer;
        late.delayMs = 3000;
        world::setFault("CFW_EmodOutfieldTestStart", late);
        typeOn(kPortUart2, "AT+ZENG=\"servingcell\"");
        osiThreadSleep(100);
        world::changeCell(0, b);
        osiThreadSleep(100);
        const unsigned holdsBefore = gHolds;
        gHoldMs = 4000;
        gHoldThread = zorv_at_get_engine_id();
        typeOn(kPortUart1, "AT+ZENG=\"servingcell\"");
        Heard answer = listenUntil(line("OK"), osiUpTime(), 6000);
        gHoldThread = nullptr;
        osiThreadSleep(500);
        std::string uart2 = sim::uartTakeTx(kPortUart2);
        world::setFault("CFW_EmodOutfieldTestStart", world::Fault{});
        std::string measuredB = exchange("AT+ZENG=\"servingcell\"", 500);
        sim::HostAllocScope host;
        first = measuredA;
        held = answer.text;
        measured = uart2;
        last = measuredB;
        holds = gHolds - holdsBefore;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(holds, 1u) << "the answer was not held";
    ASSERT_NE(first, last);
    EXPECT_EQ(measured, last) << "the measurement did not end during the hold";
    EXPECT_EQ(held, first) << "the answer mixes two measurements";
}

// Reads without service still measure, as they do with it: the modem
// refuses a measurement while it is not camped, so mode 0, mode 3 and
// +ZCELL answer error 50 and mode 2 its OK and "+ZCELLINFO: 50", rather
// than the cells an earlier measurement left in the cache.
TEST_F(CellsAt, ReadsWithoutServiceMeasure)
{
    struct Row {
        const char *mode, *typed;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"AT+ZCELLINFO=0", "AT+ZCELLINFO?", cme(50)},
        {"AT+ZCELLINFO=2", "AT+ZCELLINFO?", line("OK") + line("+ZCELLINFO: 50")},
        {"AT+ZCELLINFO=3", "AT+ZCELLINFO?", cme(50)},
        {"AT+ZCELLINFO=0", "AT+ZCELL?", cme(50)},
    };
    std::string cached;
    std::vector<std::string> got;
    auto r = run([&] {
        world::changeCell(0, lteCell(321));
        osiThreadSleep(200);
        std::string measured = exchange("AT+ZCELL?", 500);
        world::setRegistration(0, world::Reg::NotRegistered);
        take(500);
        for (const Row &row : rows) {
            exchange(row.mode);
            std::string answer = exchange(row.typed, 1000);
            sim::HostAllocScope host;
            got.push_back(answer);
        }
        sim::HostAllocScope host;
        cached = measured;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(cached.find("+ZCELL: \"servingcell\",\"LTE\",001,01,1234,abcde01,321,"), std::string::npos) << cached;
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].expected) << rows[i].mode << " then " << rows[i].typed;
}

// +ZCELLINFO=1 or 4 with "off in sleep": while sleep is allowed the timers
// only start themselves again and the cache keeps its cell; once sleep is no
// longer allowed the next interval refreshes it. Without the flag, or while
// sleep is not allowed, every interval refreshes.
TEST_F(CellsAt, PeriodicRefreshPausesWhileSleepIsAllowed)
{
    struct Row {
        const char *set;
        uint8_t csclk; // the sleep setting (+ZSCLK) during one interval
        bool refreshed;
    };
    const std::vector<Row> rows = {
        {"AT+ZCELLINFO=1,5,5,1", 1, false},
        {"AT+ZCELLINFO=1,5,5,1", 2, false},
        {"AT+ZCELLINFO=4,5,5,1", 1, false},
        {"AT+ZCELLINFO=1,5,5,1", 0, true},
        {"AT+ZCELLINFO=1,5,5,0", 1, true},
        {"AT+ZCELLINFO=4,5,5,0", 1, true},
    };
    struct Seen {
        std::string set, before, during, after;
    };
    std::vector<Seen> seen;
    auto r = run([&] {
        for (size_t i = 0; i < rows.size(); i++) {
            const uint16_t pci = uint16_t(400 + 10 * i);
            world::changeCell(0, lteCell(pci));
            osiThreadSleep(200);
            std::string set = exchange(rows[i].set);
            osiThreadSleep(300); // the first cycles, 10 and 20 ms after the set
            std::string before = exchange("AT+ZCELLINFO?");
            // The setting as +ZSCLK leaves it (the command would also let
            // the UART's sleep timer run, which this test does not need).
            gAtSetting.csclk = rows[i].csclk;
            world::changeCell(0, lteCell(uint16_t(pci + 1)));
            osiThreadSleep(5100);
            std::string during = exchange("AT+ZCELLINFO?");
            gAtSetting.csclk = 0;
            osiThreadSleep(5100);
            std::string after = exchange("AT+ZCELLINFO?");
            exchange("AT+ZCELLINFO=0");
            sim::HostAllocScope host;
            seen.push_back({set, before, during, after});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), rows.size());
    auto shows = [](const std::string &text, size_t pci) {
        return text.find("\"servingcell\",\"LTE\",001,01,1234,ABCDE01," + std::to_string(pci) + ",") !=
               std::string::npos;
    };
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(std::string(rows[i].set) + " with sleep setting " + std::to_string(rows[i].csclk));
        const size_t pci = 400 + 10 * i;
        EXPECT_EQ(seen[i].set, line("OK"));
        EXPECT_TRUE(shows(seen[i].before, pci)) << seen[i].before;
        EXPECT_TRUE(shows(seen[i].during, rows[i].refreshed ? pci + 1 : pci)) << seen[i].during;
        EXPECT_TRUE(shows(seen[i].after, pci + 1)) << seen[i].after;
    }
}

// +ZCELLEX on GSM: the modem's network record holds an LTE serving cell
// only, so there the serving timer measures the GSM serving cell as in mode
// 1; a new cell shows after the 120 s interval.
TEST_F(CellsAt, ZcellexRefreshesTheGsmServingCell)
{
    std::string first, later;
    auto r = run([&] {
        world::changeCell(0, gsmCell(0x4E210000, 62, 33, -70));
        osiThreadSleep(200);
        exchange("AT+ZCELLEX=1");
        osiThreadSleep(300);
        std::string before = exchange("AT+ZCELLEX=1");
        world::changeCell(0, gsmCell(0x4E230000, 70, 44, -60));
        osiThreadSleep(121000);
        std::string after = exchange("AT+ZCELLEX=1");
        exchange("AT+ZCELLEX=0");
        sim::HostAllocScope host;
        first = before;
        later = after;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(first.find("+ZCELL: \"servingcell\",\"GSM\",001,01,2345,4e21,33,40"), std::string::npos) << first;
    EXPECT_NE(later.find("+ZCELL: \"servingcell\",\"GSM\",001,01,2345,4e23,44,50"), std::string::npos) << later;
}

} // namespace

// The network summary and the cell-information commands typed on UART1
// against the modem's world: the GSM forms of +ZNWINFO, +ZENG, +ZCELL and
// +ZCELLINFO, and the periodic modes (+ZCELLINFO 1 and 4, +ZCELLEX), whose
// timers refresh the cache that reads answer from without measuring, on the
// virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "sim_modem_world.h"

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
    constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;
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

} // namespace

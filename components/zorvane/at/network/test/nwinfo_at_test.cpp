// +ZNWINFO on a GSM cell waits for a serving-cell measurement without
// holding the AT line: another channel answers while the modem is slow, the
// summary comes when the measurement ends (an error when it fails or times
// out), and nothing is written on a channel that went away meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_second_channel.h"
#include "../../../../ats/test/ats_uart_test_support.h"
#include "sim_modem_world.h"
#include "zv_uart.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class NwinfoAt : public ModemWorldAt {
protected:
    void start() override
    {
        startWith({"/config"});
        if (HasFatalFailure())
            return;
        openUart2Channel();
        if (HasFatalFailure())
            return;
        world::Cell cell;
        cell.rat = world::kRatGsm;
        cell.tac = 0x2345;
        cell.cellId = 0x4E210000;
        cell.earfcn = 62;
        cell.bsic = 33;
        cell.rssi = -70;
        world::changeCell(0, cell);
        osiThreadSleep(200);
    }
};

world::Fault lateMeasurement(uint64_t ms)
{
    world::Fault slow;
    if (ms == 0)
        return slow;
    slow.kind = world::FaultKind::LateAnswer;
    slow.delayMs = ms;
    return slow;
}

// While the modem takes its time, another channel's command answers at
// once; the summary follows the measurement's end, and a measurement that
// does not end within its 10 s gives error 50.
TEST_F(NwinfoAt, SlowMeasurementLeavesOtherChannelsFree)
{
    struct Row {
        const char *what;
        world::Fault fault;
        std::string answer;
        int64_t atLeastMs;
    };
    const std::vector<Row> rows = {
        {"answered after 3 s", lateMeasurement(3000), okAfter("+ZNWINFO: \"GPRS\",\"00101\",\"GSM 900\",62"), 3000},
        {"answered after the 10 s time-out", lateMeasurement(15000), cme(50), 10000},
    };
    std::vector<Race> races;
    auto r = run([&] {
        for (const Row &row : rows) {
            world::setFault("CFW_EmodOutfieldTestStart", row.fault);
            Race seen = raceOtherChannel("AT+ZNWINFO", 100, 12000);
            world::clearFaults();
            osiThreadSleep(6000); // a late answer of the modem has come and gone
            sim::HostAllocScope host;
            races.push_back(seen);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(races.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(races[i].answer, rows[i].answer) << rows[i].what;
        EXPECT_GE(races[i].answerMs, rows[i].atLeastMs) << rows[i].what;
        EXPECT_EQ(races[i].other, line("OK")) << rows[i].what;
        EXPECT_LT(races[i].otherMs, 300) << rows[i].what << ": the other channel waited for the modem";
    }
}

// A summary whose channel is taken by an application while the modem
// measures is dropped: nothing is written on that port, and the line goes on
// serving UART1, whose own summary then comes.
TEST_F(NwinfoAt, AnswerOfAChannelThatWentAwayIsDropped)
{
    std::string after, uart1;
    auto r = run([&] {
        world::setFault("CFW_EmodOutfieldTestStart", lateMeasurement(1000));
        typeOn(kPortUart2, "AT+ZNWINFO");
        osiThreadSleep(200);
        ASSERT_EQ(zv_uart_open(ZV_UART_PORT_2), 0);
        osiThreadSleep(1500);
        takeInto(kPortUart2, after);
        world::clearFaults();
        std::string answer = exchange("AT+ZNWINFO", 500);
        sim::HostAllocScope host;
        uart1 = answer;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after, "") << "written after the channel went away";
    EXPECT_EQ(uart1, okAfter("+ZNWINFO: \"GPRS\",\"00101\",\"GSM 900\",62"));
}

} // namespace

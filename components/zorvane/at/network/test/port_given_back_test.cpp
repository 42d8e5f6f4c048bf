// A port an application takes while a command on it waits for a
// measurement, and then gives back to the AT engine (as the GNSS handler does
// with UART2), on the virtual clock: the channel made anew answers at once,
// and the old command's late answer reaches no channel.
#include <gtest/gtest.h>

#include <string>

#include "../../../../ats/test/ats_second_channel.h"
#include "../../../../ats/test/ats_uart_test_support.h"
#include "cfw_uti.h"
#include "sim_modem_world.h"
#include "zv_uart.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class PortGivenBack : public ModemWorldAt {};

TEST_F(PortGivenBack, NewChannelAnswersAndTheOldAnswerReachesNoChannel)
{
    struct Seen {
        std::string early, given, onUart2, onUart1, next;
        int taken = -1, closed = -1;
        bool recreated = false;
    } seen;
    auto r = run([&] {
        openUart2Channel();
        if (HasFatalFailure())
            return;
        world::Cell cell;
        cell.pci = 321;
        world::changeCell(0, cell);
        osiThreadSleep(200);
        world::Fault late;
        late.kind = world::FaultKind::LateAnswer;
        late.delayMs = 3000;
        world::setFault("CFW_EmodOutfieldTestStart", late);
        typeOn(kPortUart2, "AT+ZENG=\"servingcell\"");
        osiThreadSleep(200);
        std::string early = sim::uartTakeTx(kPortUart2);
        const int taken = zv_uart_open(ZV_UART_PORT_2);
        const int closed = zv_uart_close(ZV_UART_PORT_2);
        const bool recreated = zorv_uart_at_device_create(ZV_UART_PORT_2);
        std::string given = otherChannelAnswer(200);
        sim::uartTakeTx(kPortUart1);
        osiThreadSleep(4000); // the measurement's answer comes meanwhile
        std::string onUart2 = sim::uartTakeTx(kPortUart2);
        std::string onUart1 = sim::uartTakeTx(kPortUart1);
        world::setFault("CFW_EmodOutfieldTestStart", world::Fault{});
        std::string next;
        typeOn(kPortUart2, "AT+ZENG=\"servingcell\"");
        osiThreadSleep(500);
        takeInto(kPortUart2, next);
        sim::HostAllocScope host;
        seen = {early, given, onUart2, onUart1, next, taken, closed, recreated};
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.early, "") << "answered before the measurement ended";
    ASSERT_EQ(seen.taken, 0);
    ASSERT_EQ(seen.closed, 0);
    ASSERT_TRUE(seen.recreated);
    EXPECT_EQ(seen.given, line("OK")) << "the port given back does not start clean";
    EXPECT_EQ(seen.onUart2, "") << "the old command's answer reached the new channel";
    EXPECT_EQ(seen.onUart1, "");
    EXPECT_EQ(seen.next.rfind("\r\n+ZENG: \"servingcell\",", 0), 0u) << seen.next;
    EXPECT_TRUE(endsInResult(seen.next) && seen.next.find(line("OK")) != std::string::npos) << seen.next;
}

// A command that gives the port's record to its modem request as the
// answer's context, taken by the modem and answered late, after the port
// went to an application and came back.
struct LateRow {
    const char *name;
    const char *before;    // typed on UART1 first, or nullptr
    const char *typed;     // on UART2
    const char *call;      // the modem call whose answer comes late
    const char *next;      // typed on the channel made anew: it waits too
    const char *nextCall;  // for the answer of this call, later than the old one
    const char *nextStart; // how its answer starts
};

void PrintTo(const LateRow &row, std::ostream *os) { *os << row.name; }

constexpr const char *kZeng = "AT+ZENG=\"servingcell\"";
constexpr const char *kMeasure = "CFW_EmodOutfieldTestStart";
constexpr const char *kZengAnswer = "\r\n+ZENG: \"servingcell\",";

class PortGivenBackLate : public ModemWorldAt, public ::testing::WithParamInterface<LateRow> {};

// Registrations of modem requests whose answer would run with `context`.
int requestsWaitingWith(const void *context)
{
    int n = 0;
    osiMutexLock(gCfwCtx->lock);
    for (int i = 0; i < gCfwCtx->pending_uti_count; i++)
        n += gCfwCtx->pending_uti_regs[i].cb_ctx == context ? 1 : 0;
    osiMutexUnlock(gCfwCtx->lock);
    return n;
}

// The old command's answer comes while a command of the new channel waits
// for its own (a measurement): the new command is not ended by it, gets its
// own answer, and the old request left nothing registered for the record.
TEST_P(PortGivenBackLate, OldAnswerNeitherEndsNorTouchesTheNewChannelsCommand)
{
    const LateRow &row = GetParam();
    struct Seen {
        std::string before, early, given, whileWaiting, own;
        int leftBehind = -1;
        bool recreated = false;
    } seen;
    auto r = run([&] {
        openUart2Channel();
        if (HasFatalFailure())
            return;
        std::string before = row.before != nullptr ? exchange(row.before) : line("OK");
        world::setFault(row.call, {world::FaultKind::LateAnswer, 0, 3000});
        typeOn(kPortUart2, row.typed);
        osiThreadSleep(200);
        std::string early = sim::uartTakeTx(kPortUart2);
        const zv_at_cmd_t *record = zorv_at_get_cmd_table(zorv_get_dispatch_by_dev(DEV_UART2));
        zv_uart_open(ZV_UART_PORT_2);
        zv_uart_close(ZV_UART_PORT_2);
        const bool recreated = zorv_uart_at_device_create(ZV_UART_PORT_2);
        std::string given = otherChannelAnswer(200);
        const int leftBehind = requestsWaitingWith(record);
        world::setFault(row.nextCall, {world::FaultKind::LateAnswer, 0, 5000});
        typeOn(kPortUart2, row.next);
        osiThreadSleep(3500); // the old answer comes meanwhile, the new one's not yet
        std::string whileWaiting = sim::uartTakeTx(kPortUart2);
        std::string own;
        for (int waited = 0; waited < 10000 && !endsInResult(own); waited += 100) {
            osiThreadSleep(100);
            takeInto(kPortUart2, own);
        }
        world::clearFaults();
        sim::HostAllocScope host;
        seen = {before, early, given, whileWaiting, own, leftBehind, recreated};
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.before, line("OK"));
    EXPECT_EQ(seen.early, "") << "answered before the modem did";
    ASSERT_TRUE(seen.recreated);
    EXPECT_EQ(seen.given, line("OK"));
    EXPECT_EQ(seen.leftBehind, 0) << "the ended command's request still waits with the port's record";
    EXPECT_EQ(seen.whileWaiting, "") << "the old command's answer reached the new channel's command";
    EXPECT_EQ(seen.own.rfind(row.nextStart, 0), 0u) << seen.own;
    EXPECT_TRUE(endsInResult(seen.own) && seen.own.find(line("OK")) != std::string::npos) << seen.own;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PortGivenBackLate,
    ::testing::Values(LateRow{"Cgact", "AT+CGDCONT=1,\"IP\",\"internet\"", "AT+CGACT=1,1", "CFW_GprsAct", kZeng,
                              kMeasure, kZengAnswer},
                      LateRow{"Cgatt", nullptr, "AT+CGATT=0", "CFW_AttDetach", kZeng, kMeasure, kZengAnswer},
                      // The radio is off then: the new command switches it on.
                      LateRow{"Cfun", nullptr, "AT+CFUN=4", "CFW_SetComm", "AT+CFUN=1", "CFW_SetComm", "\r\nOK\r\n"},
                      // One scan at a time: the ended one must not hold it.
                      LateRow{"Zops", nullptr, "AT+ZOPS", "CFW_GetFreqScanAllInfo", "AT+ZOPS", "CFW_GetFreqScanAllInfo",
                              "\r\n+ZOPS: "}),
    [](const ::testing::TestParamInfo<LateRow> &info) { return std::string(info.param.name); });

} // namespace

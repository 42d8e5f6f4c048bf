// A port an application takes while a command on it waits for a
// measurement, and then gives back to the AT engine (as the GNSS handler does
// with UART2), on the virtual clock: the channel made anew answers at once,
// and the old command's late answer reaches no channel.
#include <gtest/gtest.h>

#include <string>

#include "../../../../ats/test/ats_second_channel.h"
#include "../../../../ats/test/ats_uart_test_support.h"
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

} // namespace

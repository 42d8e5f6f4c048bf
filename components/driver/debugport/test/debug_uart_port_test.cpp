// The debug UART port over the general UARTs: which modes and tags make a
// port, a host-command engine answering through it, the trace stream with
// whole answers in it, and a blue-screen-only port that leaves the UART to
// its owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_axidma.h"
#include "drv_debug_uart.h"
#include "drv_host_cmd.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "sim_dma.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "sim_uart.h"

namespace {

constexpr uint32_t kUrt1 = OSI_MAKE_TAG('U', 'R', 'T', '1');
constexpr uint32_t kUrt2 = OSI_MAKE_TAG('U', 'R', 'T', '2');
constexpr uint32_t kUrt3 = OSI_MAKE_TAG('U', 'R', 'T', '3');

std::string frame(uint8_t flow, const std::string &payload)
{
    std::string f = {char(0xAD), char((payload.size() + 1) >> 8), char(payload.size() + 1), char(flow)};
    f += payload;
    uint8_t check = flow;
    for (char c : payload)
        check ^= uint8_t(c);
    f += char(check);
    return f;
}

std::string echoRequest(size_t size)
{
    std::string payload(1, char(1));
    for (size_t i = 0; i < size; i++)
        payload += char(i * 7);
    return frame(0xFD, payload);
}

// Whether the PM source of `tag` holds a wake lock (is on the active list).
bool wakeLocked(uint32_t tag)
{
    uint32_t dump[64] = {};
    if (osiPmSourceDump(dump, sizeof(dump)) < 0)
        return false;
    const uint8_t *counts = reinterpret_cast<const uint8_t *>(dump);
    for (unsigned i = 0; i < counts[1]; i++) {
        if (dump[1 + counts[0] + i] == tag)
            return true;
    }
    return false;
}

void run(const std::function<void()> &body)
{
    sim::RunResult r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(DebugUartPort, RefusedModesAndTags)
{
    run([] {
        struct {
            uint32_t name, mode;
        } refused[] = {
            {kUrt2, 0x901},                          // trace with blue screen only
            {OSI_MAKE_TAG('U', 'R', 'T', '4'), 0x601}, // no such UART
            {OSI_MAKE_TAG('D', 'U', 'R', 'T'), 0x601},
        };
        for (const auto &c : refused)
            EXPECT_EQ(drvDebugUartPortCreate(c.name, c.mode, 921600), nullptr) << std::hex << c.mode;
    });
}

TEST(DebugUartPort, HostCommandsAnsweredOnTheLine)
{
    run([] {
        drvDebugPort_t *port = drvDebugUartPortCreate(kUrt2, 0x601, 921600);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(drvDebugPortFindByName(kUrt2), port);
        EXPECT_NEAR(double(sim::uartLine(1).baud), 921600.0, 921600.0 * 0.02);
        ASSERT_NE(drvHostCmdEngineCreate(port), nullptr);
        // Longer than the hardware FIFO both ways.
        std::string echo = echoRequest(300);
        sim::uartInject(1, echo.data(), echo.size());
        osiThreadSleep(100);
        EXPECT_EQ(sim::uartTakeTx(1), echo);
        drvDebugPortUnregister(port);
    });
}

// The trace leaves by the AXI DMA channel on the UART's transmit request
// line (the first channel handed out), with the answers inside it; the port
// holds its wake lock while a transfer runs and lets it go once idle.
TEST(DebugUartPort, TraceStreamLeavesByDmaWithWholeAnswers)
{
    static unsigned bursts;
    static bool lockedWhileSending, lockedWhenIdle;
    run([] {
        drvAxidmaInit();
        // A slow line, so that a transfer lasts longer than the idle
        // thread's sleeps.
        drvDebugPort_t *port = drvDebugUartPortCreate(kUrt3, 0x701, 115200);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(drvHostCmdEngineCreate(port), nullptr);
        osiThreadSleep(300);
        sim::uartTakeTx(2);
        for (int i = 0; i < 10; i++)
            OSI_LOGI("debug uart record %d", i);
        std::string echo = echoRequest(100);
        sim::uartInject(2, echo.data(), echo.size());
        for (int ms = 0; ms < 500; ms++) {
            lockedWhileSending = lockedWhileSending || wakeLocked(kUrt3);
            osiThreadSleep(1);
        }
        lockedWhenIdle = wakeLocked(kUrt3);
        bursts = sim::axidma::burstsServed(0);
        std::string line = sim::uartTakeTx(2);
        EXPECT_NE(line.find(echo), std::string::npos);
        size_t records = 0;
        for (size_t at = line.find("debug uart record %d"); at != std::string::npos;
             at = line.find("debug uart record %d", at + 1))
            records++;
        EXPECT_EQ(records, 10u);
        drvDebugPortUnregister(port);
    });
    // Parts of 16 bytes: the records and the answer take many.
    EXPECT_GE(bursts, 10u);
    EXPECT_TRUE(lockedWhileSending);
    EXPECT_FALSE(lockedWhenIdle);
}

// A fatal error while the trace leaves by DMA: the chunk in flight is let
// finish, the blue-screen event follows it, and the records still waiting
// leave by direct writes from the blue screen's polling; none is lost.
TEST(DebugUartPort, BlueScreenTakesOverTheDmaTrace)
{
    static int pollRounds;
    pollRounds = 0;
    sim::RunResult r = sim::runFirmware([] {
        drvAxidmaInit();
        drvDebugPort_t *port = drvDebugUartPortCreate(kUrt3, 0x701, 921600);
        ASSERT_NE(port, nullptr);
        osiThreadSleep(300);
        for (int i = 0; i < 200; i++)
            OSI_LOGI("record before the blue screen %d", i);
        osiThreadSleep(30); // a chunk of them is on its way
        for (int i = 0; i < 20; i++)
            OSI_LOGI("record in the blue screen %d", i);
        osiRegisterBlueScreenHandler(nullptr,
                                     [](void *) {
                                         osiDelayUS(1000); // the line drains the FIFO meanwhile
                                         if (++pollRounds == 30) {
                                             sim::kernel::requestStop(sim::kernel::StopReason::Panic);
                                             (void)osiUpHWTick32();
                                         }
                                     },
                                     nullptr);
        osiPanic();
    });
    EXPECT_TRUE(r.panicked);
    std::string line = sim::uartTakeTx(2);
    const std::string event = {char(0xAD), 0x00, 0x06, char(0xFF), 0x00, 0x00, 0x00, char(0xB0), char(0x9D), char(0xD2)};
    EXPECT_NE(line.find(event), std::string::npos);
    size_t records = 0;
    for (size_t at = line.find("record before the blue screen %d"); at != std::string::npos;
         at = line.find("record before the blue screen %d", at + 1))
        records++;
    EXPECT_EQ(records, 200u);
    size_t late = 0;
    for (size_t at = line.find("record in the blue screen %d"); at != std::string::npos;
         at = line.find("record in the blue screen %d", at + 1))
        late++;
    EXPECT_EQ(late, 20u);
}

TEST(DebugUartPort, BlueScreenOnlyPortLeavesTheUartAlone)
{
    run([] {
        drvDebugPort_t *port = drvDebugUartPortCreate(kUrt1, 0xE01, 921600);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(sim::uartLine(0).baud, 0u); // not programmed
        std::string echo = echoRequest(4);
        sim::uartInject(0, echo.data(), echo.size());
        osiThreadSleep(50);
        EXPECT_EQ(sim::uartTakeTx(0), "");
        drvDebugPortUnregister(port);
    });
}

} // namespace

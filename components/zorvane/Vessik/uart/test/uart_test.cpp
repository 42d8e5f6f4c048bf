// The image's serial ports on the chip's UART model: the port map, the
// parity translation, the layer's receive callback (0, image port, bytes
// waiting), writes and reads, and the RS-485 direction GPIO that follows each
// transmission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osi_api.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "vessik_uart.h"

namespace {

// Runs one pass over image port 1 inside the simulated firmware: refused calls first, then init,
// callback, RS-485 setup, a receive and a transmission. onRx stores what the layer reports in the
// Rx that gRx points to, and the results are checked after the run. The order matters, as the port
// must be open and the callback set before bytes are injected.
struct Rx {
    int calls = 0;
    // 99 and the -1 of count are values the callback shouldn't deliver, so an untouched record
    // fails the checks.
    uint64_t event = 99;
    uint32_t port = 0;
    int64_t count = -1;
};
// The callback has no user argument, so the test's record is reached through this pointer.
Rx *gRx;

void onRx(uint64_t event, uint32_t port, int64_t count)
{
    gRx->calls++;
    gRx->event = event;
    gRx->port = port;
    gRx->count = count;
}

TEST(VessikUart, ImagePortOneIsUart2WithTheImagesParityAndCallback)
{
    Rx rx;
    gRx = &rx;
    int refused[4] = {}, init = -1, rs485 = -1, badDirec = 0, written = 0, readBack = 0, anyUnknown = -1;
    sim::UartLine line{};
    std::string sent, received;
    bool rs485Idle = false;
    auto r = sim::runFirmware([&] {
        Vessik_UARTConfig cfg = {115200, 8, 1, 1, 0}; // even parity in the image's numbering
        Vessik_UARTInitStruct init_rec = {&cfg, nullptr};
        refused[0] = Vessik_UART_Init(0, &init_rec);
        refused[1] = Vessik_UART_Init(5, &init_rec);
        refused[2] = Vessik_UART_Init(1, nullptr);
        refused[3] = Vessik_UART_SetCallback(1, nullptr);
        anyUnknown = Vessik_UART_Any(7);
        init = Vessik_UART_Init(1, &init_rec);
        line = sim::uartLine(1);
        Vessik_UART_SetCallback(1, onRx);
        badDirec = Vessik_UART_SetCtl_485(1, 13, 2);
        rs485 = Vessik_UART_SetCtl_485(1, 13, 0); // image GPIO 13: the chip's GPIO 12
        sim::uartInject(1, "abc", 3);
        // Gives the receive callback time to run before the read empties the port; otherwise the
        // count of 3 could be missed.
        osiThreadSleep(200);
        uint8_t buf[16];
        readBack = Vessik_UART_Read(1, buf, sizeof buf);
        const uint8_t out[] = "to the far end";
        // Leaves out the terminating zero, hence the 14 bytes expected below.
        written = Vessik_UART_Write(1, out, sizeof out - 1);
        // The GPIO is sampled after this pause, when the transmission is over and the line should
        // be idle.
        osiThreadSleep(200);
        rs485Idle = sim::gpio::latch(12);
        std::string tx = sim::uartTakeTx(1);
        sim::HostAllocScope host;
        sent = tx;
        // A failed read gives -1, which would turn into a huge size without this test.
        received.assign(reinterpret_cast<char *>(buf), readBack > 0 ? size_t(readBack) : 0);
    });
    ASSERT_TRUE(r.finished);
    for (int rc : refused)
        EXPECT_EQ(rc, -1);
    EXPECT_EQ(anyUnknown, 0);
    EXPECT_EQ(init, 0);
    EXPECT_EQ(line.parity, 'E') << "the image's 1 is even parity";
    // The number of events for the three bytes isn't fixed; the record keeps the last one.
    EXPECT_GE(rx.calls, 1);
    EXPECT_EQ(rx.event, 0u);
    EXPECT_EQ(rx.port, 1u) << "the image's number, not the firmware's";
    EXPECT_EQ(rx.count, 3);
    EXPECT_EQ(received, "abc");
    EXPECT_EQ(badDirec, -1);
    EXPECT_EQ(rs485, 0);
    EXPECT_EQ(written, 14);
    EXPECT_EQ(sent, "to the far end");
    EXPECT_TRUE(rs485Idle) << "direction 0: the GPIO is back high once the transmission ended";
}

} // namespace

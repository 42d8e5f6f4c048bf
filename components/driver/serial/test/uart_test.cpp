// UART driver on the UART model: line settings, transmit, receive through
// interrupt and DMA, overflow, flow control stall, and a real pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "drv_serial.h"
#include "drv_uart.h"
#include "osi_api.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_uart.h"

namespace {

constexpr uint32_t kURT1 = DRV_SERIAL_NAME('U', 'R', 'T', '1');
constexpr uint32_t kURT2 = DRV_SERIAL_NAME('U', 'R', 'T', '2');

uint32_t gEvents;

drvUartCfg_t makeCfg(uint32_t baud, size_t rx = 1024, size_t tx = 1024)
{
    drvUartCfg_t c{};
    c.baud = baud;
    c.data_bits = DRV_UART_DATA_BITS_8;
    c.stop_bits = DRV_UART_STOP_BITS_1;
    c.parity = DRV_UART_NO_PARITY;
    c.rx_buf_size = rx;
    c.tx_buf_size = tx;
    c.event_mask = 0xff;
    c.event_cb = [](void *, uint32_t ev) { gEvents |= ev; };
    return c;
}

std::string receiveAll(drvUart_t *d, size_t want, int rounds = 200)
{
    std::string got;
    char buf[512];
    for (int i = 0; i < rounds && got.size() < want; i++) {
        int n = drvUartReceive(d, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, size_t(n));
        else
            osiThreadSleep(5);
    }
    return got;
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char('A' + i % 26));
    return s;
}

TEST(Uart, CreateLimitsAndNames)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(3000000);
        EXPECT_EQ(drvUartCreate(kURT1, &c), nullptr);
        drvUart_t *d = drvUartCreate(kURT2, &c);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drvUartGetName(d), kURT2);
        EXPECT_EQ(drvUartConfig(d)->baud, 3000000u);
        drvUartDestroy(d);
        EXPECT_EQ(drvUartCreate(DRV_SERIAL_NAME('U', 'R', 'T', '4'), &c), nullptr);
        EXPECT_EQ(drvUartCreate(kURT1, nullptr), nullptr);
        ASSERT_NE(drvUartAttributeFromName(kURT1), nullptr);
        EXPECT_EQ(drvUartAttributeFromName(kURT1)->baud_max, 2166667u);
        EXPECT_EQ(drvUartAttributeFromName(kURT1)->parity_mark_support, 0u);
        EXPECT_EQ(drvUartReceive(nullptr, nullptr, 0), -1);
        EXPECT_EQ(drvUartSendAll(nullptr, "a", 1, 10), -1);
        EXPECT_EQ(drvUartReadAvail(nullptr), -1);
        EXPECT_FALSE(drvUartReconfig(nullptr, nullptr));
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, DividerSearch)
{
    struct Case { uint32_t input, baud, div, cst; };
    // 26 MHz / 115200: s=16 gives d=14 (116071, err 871); s=15 d=15 (115556, err 356);
    // s=13 d=17 (117647); s=14 d=16 (116071); s=12 d=19 (114035); s=11 d=21 (112554);
    // s=10 d=23 (113043); s=9 d=25 (115556, err 356, a tie kept at s=15); s=8 d=28 (116071);
    // s=7 d=32 (116071); s=6 d=38 (114035).
    const Case cases[] = {
        {26000000, 115200, 14, 14},
        {96000000, 3000000, 1, 15}, // exact at s=16, d=2
        {96000000, 8000000, 1, 5},  // s=6, d=2 exact
        {26000000, 3000000, 0, 0},  // no divider of at least 2 fits
    };
    for (const Case &c : cases) {
        uint32_t div = 99, cst = 99;
        drvUartCalcDiv(c.input, c.baud, &div, &cst);
        EXPECT_EQ(div, c.div) << c.baud;
        EXPECT_EQ(cst, c.cst) << c.baud;
    }
}

TEST(Uart, TransmitAtProgrammedLine)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(115200);
        c.parity = DRV_UART_EVEN_PARITY;
        c.stop_bits = DRV_UART_STOP_BITS_2;
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drvUartSendAll(d, "x", 1, 100), 0); // not open yet
        ASSERT_TRUE(drvUartOpen(d));
        sim::UartLine line = sim::uartLine(0);
        EXPECT_EQ(line.baud, 26000000u / (15 * 15));
        EXPECT_EQ(line.parity, 'E');
        EXPECT_EQ(line.stopBits, 2u);
        EXPECT_FALSE(line.hwFlowControl);
        gEvents = 0;
        std::string msg = pattern(600);
        int64_t start = osiUpTime();
        EXPECT_EQ(drvUartSendAll(d, msg.data(), msg.size(), 1000), int(msg.size()));
        EXPECT_TRUE(drvUartWaitTxFinish(d, 1000));
        // 600 characters of 12 bits at ~115.5 kbaud take ~62 ms on the line.
        EXPECT_GE(osiUpTime() - start, 55);
        EXPECT_EQ(sim::uartTakeTx(0), msg);
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_TX_COMPLETE);
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, ReceiveInterruptAndDmaModes)
{
    for (uint32_t irqMode : {1u, 0u}) {
        auto r = sim::runFirmware([irqMode] {
            gUartCustomNv.u2_rxmode = irqMode;
            drvUartCfg_t c = makeCfg(921600);
            drvUart_t *d = drvUartCreate(kURT2, &c);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(drvUartRxUsesDma(d), irqMode == 0);
            ASSERT_TRUE(drvUartOpen(d));
            gEvents = 0;
            std::string msg = pattern(700); // more than the DMA buffer and the hardware FIFO
            sim::uartInject(1, msg.data(), msg.size());
            EXPECT_EQ(receiveAll(d, msg.size()), msg);
            EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_ARRIVED);
            if (irqMode == 0) {
                EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_DMA_COMPLETE);
            }
            EXPECT_FALSE(gEvents & DRV_UART_EVENT_RX_OVERFLOW);
            EXPECT_EQ(sim::uartOverruns(1), 0u);
            drvUartDestroy(d);
        });
        EXPECT_TRUE(r.finished) << irqMode;
    }
}

TEST(Uart, OverflowPausesInterruptReceptionUntilRead)
{
    auto r = sim::runFirmware([] {
        gUartCustomNv.u1_rxmode = 1;
        drvUartCfg_t c = makeCfg(115200, 200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(drvUartOpen(d));
        gEvents = 0;
        std::string msg = pattern(300);
        sim::uartInject(0, msg.data(), msg.size());
        osiThreadSleep(100); // the whole burst is on the line by now
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_OVERFLOW);
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_ARRIVED);
        EXPECT_EQ(drvUartReadAvail(d), 200);
        std::string got = receiveAll(d, 300, 50);
        // The first 200 bytes are intact; the hardware FIFO held more while paused.
        ASSERT_GE(got.size(), 200u);
        EXPECT_EQ(got.substr(0, 200), msg.substr(0, 200));
        EXPECT_LE(got.size(), 300u);
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, StalledLineTimesOutWithBytesAccepted)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(115200, 256, 256);
        c.cts_enable = true;
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(drvUartOpen(d));
        EXPECT_TRUE(sim::uartLine(0).hwFlowControl);
        sim::uartSetCts(0, false);
        std::string msg = pattern(1000);
        int64_t start = osiUpTime();
        // 128 in the hardware FIFO and 256 in the software FIFO, then no progress.
        EXPECT_EQ(drvUartSendAll(d, msg.data(), msg.size(), 300), 128 + 256);
        EXPECT_GE(osiUpTime() - start, 300);
        EXPECT_EQ(sim::uartTakeTx(0), "");
        sim::uartSetCts(0, true);
        EXPECT_TRUE(drvUartWaitTxFinish(d, 1000));
        EXPECT_EQ(sim::uartTakeTx(0), msg.substr(0, 384));
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, SettingsFileMissingSelectsDma)
{
    auto r = sim::runFirmware([] {
        gUartCustomNv.u1_rxmode = 5;
        drvUartLoadCustomCfg(); // nothing mounted: the file is missing
        EXPECT_EQ(gUartCustomNv.u1_rxmode, 0u);
        EXPECT_EQ(gUartCustomNv.u2_rxmode, 0u);
        EXPECT_EQ(gUartCustomNv.u3_rxmode, 0u);
        drvUartCfg_t c = makeCfg(115200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        EXPECT_TRUE(drvUartRxUsesDma(d));
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, PseudoTerminalBytesReachFirmware)
{
    std::string link = "/tmp/uart_test_link_" + std::to_string(getpid());
    auto r = sim::runFirmware([&] {
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::uartServePty(0, link.c_str()));
        }
        drvUartCfg_t c = makeCfg(115200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_TRUE(drvUartOpen(d));
        ASSERT_TRUE(drvUartSendAll(d, "OK\r\n", 4, 100) == 4);
        EXPECT_TRUE(drvUartWaitTxFinish(d, 100));
        std::string echoed;
        {
            sim::HostAllocScope host;
            std::thread peer([&] {
                int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, "AT+CSQ\r", 7), 7);
                char buf[8] = {};
                ssize_t n = ::read(fd, buf, 4);
                if (n > 0)
                    echoed.assign(buf, size_t(n));
                ::close(fd);
            });
            peer.join();
        }
        EXPECT_EQ(echoed, "OK\r\n");
        EXPECT_EQ(receiveAll(d, 7), "AT+CSQ\r");
        drvUartDestroy(d);
        sim::HostAllocScope host;
        sim::uartStopPty(0);
    });
    EXPECT_TRUE(r.finished);
    ::unlink(link.c_str());
}

} // namespace

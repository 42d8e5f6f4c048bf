// The application's serial ports against the chip's UART2 model: bytes the
// far end sends reach the application's callback and read, bytes the
// application writes leave on the line; a port the AT engine holds is taken
// over; line settings are checked against the port's baud list and frames.
#include <gtest/gtest.h>

#include <string>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "sim_uart.h"
#include "zorv_at_dispatch.h"
#include "zorv_board.h"
#include "zv_uart.h"

namespace {

using namespace attest;

constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;

unsigned gRxCalls;
uint32_t gRxEvent, gRxLen;
zv_uart_port_number_e gRxPort;
unsigned gTxHookCalls;

void rxCallback(uint32_t event, zv_uart_port_number_e port, uint32_t len) {
    gRxCalls++;
    gRxEvent = event;
    gRxPort = port;
    gRxLen = len;
}

void txHook(zv_uart_port_number_e, uint32_t) { gTxHookCalls++; }

class UartApi : public ModemWorldAt {};

TEST_F(UartApi, Uart2ExchangesBytesWithTheFarEnd)
{
    std::string received, sent, atAnswer;
    int readFromAtPort = 0, writeToAtPort = 0, reopen = 0, closeTwice = 0;
    unsigned calls = 0, txHooks = 0;
    uint32_t event = 0, len = 0;
    zv_uart_port_number_e cbPort = ZV_UART_PORT_MAX;
    sim::UartLine lineSettings{};
    auto r = run([&] {
        // UART2 first carries an AT channel: the application may write on
        // it but not read from it, and its open takes the port over.
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        uint8_t probe[4];
        readFromAtPort = zv_uart_read(ZV_UART_PORT_2, probe, sizeof probe);
        uint8_t at[] = {'x'};
        writeToAtPort = zv_uart_write(ZV_UART_PORT_2, at, 1);
        osiThreadSleep(50);
        sim::uartTakeTx(1);

        zv_uart_config_s cfg{};
        ASSERT_EQ(zv_uart_get_dcbconfig(ZV_UART_PORT_2, &cfg), 0);
        cfg.baudrate = 921600;
        ASSERT_EQ(zv_uart_set_dcbconfig(ZV_UART_PORT_2, &cfg), 0);
        ASSERT_EQ(zv_uart_register_tx_cb(ZV_UART_PORT_2, txHook), 0);
        gRxCalls = gTxHookCalls = 0;
        ASSERT_EQ(zv_uart_open(ZV_UART_PORT_2), 0);
        // Taking the port from the AT engine closed its AT use, and closing
        // clears the receive callback: it is registered on the open port.
        ASSERT_EQ(zv_uart_register_cb(ZV_UART_PORT_2, rxCallback), 0);
        reopen = zv_uart_open(ZV_UART_PORT_2);
        lineSettings = sim::uartLine(1);

        // Text the AT engine would answer is now the application's data.
        sim::uartInject(1, "AT\r", 3);
        osiThreadSleep(200);
        calls = gRxCalls;
        event = gRxEvent;
        len = gRxLen;
        cbPort = gRxPort;
        EXPECT_EQ(zv_uart_any(ZV_UART_PORT_2), 3);
        uint8_t buf[64];
        const int n = zv_uart_read(ZV_UART_PORT_2, buf, sizeof buf);
        {
            sim::HostAllocScope host;
            received.assign(reinterpret_cast<char *>(buf), n > 0 ? size_t(n) : 0);
        }
        uint8_t out[] = "hello far end";
        EXPECT_EQ(zv_uart_write(ZV_UART_PORT_2, out, sizeof out - 1), int(sizeof out - 1));
        zv_uart_tx_wait_complete(ZV_UART_PORT_2, 1000);
        uint8_t drained = 0;
        EXPECT_EQ(zv_uart_get_tx_fifo_status(ZV_UART_PORT_2, &drained), 0);
        EXPECT_EQ(drained, 1) << "the wait returns once everything left";
        osiThreadSleep(100);
        txHooks = gTxHookCalls;
        std::string tx = sim::uartTakeTx(1);
        {
            sim::HostAllocScope host;
            sent = tx;
        }
        EXPECT_EQ(zv_uart_close(ZV_UART_PORT_2), 0);
        closeTwice = zv_uart_close(ZV_UART_PORT_2);
        EXPECT_EQ(zv_uart_read(ZV_UART_PORT_2, buf, sizeof buf), int(ZV_UART_NOT_OPEN_ERR));
        // UART1's AT channel was never touched.
        atAnswer = exchange("AT");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(readFromAtPort, int(ZV_UART_NOT_OPEN_ERR));
    EXPECT_EQ(writeToAtPort, 1);
    EXPECT_EQ(reopen, int(ZV_UART_OPEN_REPEAT_ERR));
    EXPECT_EQ(lineSettings.parity, 'N');
    EXPECT_EQ(lineSettings.stopBits, 1u);
    EXPECT_NEAR(double(lineSettings.baud), 921600.0, 921600.0 * 0.03);
    EXPECT_GE(calls, 1u);
    EXPECT_EQ(event, ZV_UART_EVENT_RX_ARRIVED);
    EXPECT_EQ(cbPort, ZV_UART_PORT_2);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(received, "AT\r");
    EXPECT_EQ(sent, "hello far end");
    EXPECT_GE(txHooks, 1u);
    EXPECT_EQ(closeTwice, int(ZV_UART_INVALID_PARAM_ERR));
    EXPECT_EQ(atAnswer, line("OK"));
}

// UART2 given back to the AT engine: its pins switch to their UART functions
// and the channel answers; UART3 stays with the GNSS receiver and UART1 has
// no pins to switch.
TEST_F(UartApi, Uart2IsGivenBackToTheAtEngine)
{
    bool uart3 = true, uart1 = true, uart2 = false, again = true;
    uint8_t txFunc = 0, rxFunc = 0;
    int status = -1;
    std::string answer;
    auto r = run([&] {
        // The pins carry other functions first (as GNSS use may leave them).
        ASSERT_EQ(zv_pin_set_func_internal(138, 0), 0);
        ASSERT_EQ(zv_pin_set_func_internal(137, 0), 0);
        uart3 = zorv_uart_at_device_create(ZV_UART_PORT_3);
        uart1 = zorv_uart_at_device_create(ZV_UART_PORT_1);
        uart2 = zorv_uart_at_device_create(ZV_UART_PORT_2);
        again = zorv_uart_at_device_create(ZV_UART_PORT_2);
        zv_pin_get_func(138, &txFunc);
        zv_pin_get_func(137, &rxFunc);
        status = zorv_get_uart_status(DEV_UART2);
        sim::uartInject(1, "AT\r", 3);
        osiThreadSleep(200);
        std::string tx = sim::uartTakeTx(1);
        sim::HostAllocScope host;
        answer = tx;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(uart3) << "UART3 is the GNSS receiver's";
    EXPECT_FALSE(uart1) << "UART1 has no pins to switch (and has its channel)";
    EXPECT_TRUE(uart2);
    EXPECT_FALSE(again) << "the port already has its channel";
    EXPECT_EQ(txFunc, 3);
    EXPECT_EQ(rxFunc, 3);
    EXPECT_EQ(status, int(ZV_UART_AT_OPEN));
    EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
}

TEST(UartApiSettings, LineSettingsAreChecked)
{
    struct Case {
        const char *what;
        zv_uart_port_number_e port;
        zv_uart_config_s cfg;
        int expected;
    };
    const Case cases[] = {
        {"7 data bits", ZV_UART_PORT_2, {115200, 7, 1, 0, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"2 stop bits with even parity", ZV_UART_PORT_2, {115200, 8, 2, 2, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"3686400 on UART1", ZV_UART_PORT_1, {3686400, 8, 1, 0, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"3686400 on UART2", ZV_UART_PORT_2, {3686400, 8, 1, 0, 0, 0, 0}, 0},
        {"a baud in no list", ZV_UART_PORT_3, {12345, 8, 1, 0, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"parity 3", ZV_UART_PORT_3, {9600, 8, 1, 3, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"flow control 2", ZV_UART_PORT_3, {9600, 8, 1, 0, 2, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
        {"odd parity, hardware flow", ZV_UART_PORT_3, {9600, 8, 1, 1, 1, 0, 0}, 0},
        {"port 7", ZV_UART_PORT_MAX, {9600, 8, 1, 0, 0, 0, 0}, int(ZV_UART_INVALID_PARAM_ERR)},
    };
    auto r = sim::runFirmware([&] {
        for (const Case &c : cases) {
            zv_uart_config_s before{};
            zv_uart_get_dcbconfig(c.port, &before);
            zv_uart_config_s cfg = c.cfg;
            EXPECT_EQ(zv_uart_set_dcbconfig(c.port, &cfg), c.expected) << c.what;
            zv_uart_config_s after{};
            zv_uart_get_dcbconfig(c.port, &after);
            const zv_uart_config_s &want = c.expected == 0 ? c.cfg : before;
            EXPECT_EQ(after.baudrate, want.baudrate) << c.what;
            EXPECT_EQ(after.parity_bit, want.parity_bit) << c.what;
        }
        EXPECT_EQ(zv_uart_set_dcbconfig(ZV_UART_PORT_2, nullptr), int(ZV_UART_MEM_ADDR_NULL_ERR));
        EXPECT_EQ(zv_uart_open(ZV_UART_PORT_MAX), int(ZV_UART_INVALID_PARAM_ERR));
        uint8_t b = 0;
        EXPECT_EQ(zv_uart_write(ZV_UART_PORT_2, &b, 0), int(ZV_UART_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_uart_write(ZV_UART_PORT_2, nullptr, 1), int(ZV_UART_MEM_ADDR_NULL_ERR));
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

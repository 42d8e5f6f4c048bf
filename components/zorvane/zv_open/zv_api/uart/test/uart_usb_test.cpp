// The application's USB serial ports against the USB controller model's
// host side: bytes the host sends on a port reach the application's
// callback and read, bytes the application writes reach the host; the USB
// AT port is taken from the AT engine on open and given back on close.
#include <gtest/gtest.h>

#include <string>

#include "drv_usb.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_serial.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_uart.h"

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

using sim::usb::control;
using sim::usb::ok;
using sim::usb::setupPacket;

constexpr uint32_t kUSL0 = 'U' | 'S' << 8 | 'L' << 16 | uint32_t('0') << 24;
// Interface numbers of the AT and modem serial functions in the default
// composition (network plus serial ports); their bulk endpoints follow.
constexpr int kAtIntf = 2, kModemIntf = 7;

struct Seen {
    unsigned calls = 0, txDone = 0;
    uint32_t event = 0, len = 0;
    zv_uart_port_number_e port = ZV_UART_PORT_MAX;
};
Seen gSeen[ZV_UART_PORT_MAX];

void rxCallback(uint32_t event, zv_uart_port_number_e port, uint32_t len) {
    if (unsigned(port) >= ZV_UART_PORT_MAX)
        return;
    Seen &s = gSeen[port];
    if (event == ZV_UART_EVENT_TX_COMPLETE) {
        s.txDone++;
        return;
    }
    s.calls++;
    s.event = event;
    s.len = len;
    s.port = port;
}

struct Endpoints {
    uint8_t in = 0xff, out = 0xff;
};

// The bulk endpoints of one interface, from the configuration descriptor.
Endpoints bulkEndpoints(const std::string &config, int intf) {
    Endpoints e;
    int current = -1;
    for (size_t i = 9; i + 2 <= config.size();) {
        const size_t len = uint8_t(config[i]);
        if (len < 2 || i + len > config.size())
            break;
        const uint8_t type = uint8_t(config[i + 1]);
        if (type == USB_DT_INTERFACE)
            current = uint8_t(config[i + 2]);
        else if (type == USB_DT_ENDPOINT && current == intf && (uint8_t(config[i + 3]) & 3) == 2) {
            const uint8_t addr = uint8_t(config[i + 2]);
            if (addr & 0x80)
                e.in = addr & 0x0f;
            else
                e.out = addr;
        }
        i += len;
    }
    return e;
}

// What a host does after plugging in; the configuration descriptor.
std::string enumerate() {
    sim::HostAllocScope host;
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    sim::usb::busReset(sim::usb::Speed::High);
    osiThreadSleep(10);
    if (!ok(control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 5, 0, 0))))
        return {};
    auto head = control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 9));
    if (head.data.size() < 4)
        return {};
    const uint16_t total = uint16_t(uint8_t(head.data[2]) | uint8_t(head.data[3]) << 8);
    auto cfg = control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, total));
    if (!ok(cfg) || !ok(control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0))))
        return {};
    return cfg.data;
}

// The host opens a serial port (DTR and RTS up).
void hostOpens(int intf) { control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 3, uint16_t(intf), 0)); }

std::string readAll(zv_uart_port_number_e port) {
    uint8_t buf[256];
    const int n = zv_uart_read(port, buf, sizeof buf);
    sim::HostAllocScope host;
    return std::string(reinterpret_cast<char *>(buf), n > 0 ? size_t(n) : 0);
}

TEST(UartApiUsb, ModemAndAtPortsExchangeBytesWithTheHost)
{
    struct Result {
        bool enumerated = false;
        int openModem = -1, openAt = -1, reopenAt = 0, writeModem = 0, writeAt = 0, txStatus = 0;
        int anyModem = -1, closeAt = -1, atStatusAfterOpen = -1, atStatusAfterClose = -1;
        std::string modemRead, atRead, hostModem, hostAt, atAnswerWhileHeld, atAnswerAfterClose;
    };
    static Result res;
    res = Result{};
    for (Seen &s : gSeen)
        s = Seen{};
    auto r = sim::runFirmware([] {
        zv_uart_init();
        zorv_at_engine_init();
        drvUsbInit();
        drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
        drvUsbEnable(0);
        ASSERT_TRUE(zorv_at_userial_create(kUSL0, 4096, 4096));
        res.openModem = zv_uart_open(ZV_USB_MODEM_PORT);
        res.openAt = zv_uart_open(ZV_USB_AT_PORT);
        res.reopenAt = zv_uart_open(ZV_USB_AT_PORT);
        res.atStatusAfterOpen = zorv_get_uart_status(DEV_USB_AT);
        zv_uart_register_cb(ZV_USB_MODEM_PORT, rxCallback);
        zv_uart_register_cb(ZV_USB_AT_PORT, rxCallback);
        const std::string config = enumerate();
        res.enumerated = !config.empty();
        if (!res.enumerated)
            return;
        Endpoints modem, at;
        {
            sim::HostAllocScope host;
            modem = bulkEndpoints(config, kModemIntf);
            at = bulkEndpoints(config, kAtIntf);
        }
        hostOpens(kModemIntf);
        hostOpens(kAtIntf);
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(modem.out, "ping from the host");
            // A command line on the AT port is now the application's data.
            sim::usb::hostOut(at.out, "AT\r");
        }
        osiThreadSleep(50);
        res.anyModem = zv_uart_any(ZV_USB_MODEM_PORT);
        res.modemRead = readAll(ZV_USB_MODEM_PORT);
        res.atRead = readAll(ZV_USB_AT_PORT);
        uint8_t pong[] = "pong from the application";
        res.writeModem = zv_uart_write(ZV_USB_MODEM_PORT, pong, sizeof pong - 1);
        uint8_t atData[] = "raw";
        res.writeAt = zv_uart_write(ZV_USB_AT_PORT, atData, 3);
        uint8_t status = 0;
        res.txStatus = zv_uart_get_tx_fifo_status(ZV_USB_MODEM_PORT, &status);
        osiThreadSleep(20);
        {
            sim::HostAllocScope host;
            res.hostModem = sim::usb::hostIn(modem.in);
            res.atAnswerWhileHeld = sim::usb::hostIn(at.in);
        }
        // Closing gives the port back to nobody: the AT engine gets it only
        // when it creates its channel again, which then answers as before.
        res.closeAt = zv_uart_close(ZV_USB_AT_PORT);
        res.atStatusAfterClose = zorv_get_uart_status(DEV_USB_AT);
        EXPECT_TRUE(zorv_at_userial_create(kUSL0, 4096, 4096));
        hostOpens(kAtIntf);
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(at.out, "AT\r");
        }
        osiThreadSleep(50);
        sim::HostAllocScope host;
        res.atAnswerAfterClose = sim::usb::hostIn(at.in);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(res.enumerated);
    EXPECT_EQ(res.openModem, 0);
    EXPECT_EQ(res.openAt, 0) << "an AT-held port is taken over";
    EXPECT_EQ(res.reopenAt, int(ZV_UART_OPEN_REPEAT_ERR));
    EXPECT_EQ(res.atStatusAfterOpen, int(ZV_UART_APP_OPEN));
    EXPECT_EQ(res.anyModem, 18);
    EXPECT_EQ(res.modemRead, "ping from the host");
    EXPECT_EQ(res.atRead, "AT\r");
    const Seen &m = gSeen[ZV_USB_MODEM_PORT];
    EXPECT_GE(m.calls, 1u);
    EXPECT_EQ(m.event, ZV_UART_EVENT_RX_ARRIVED);
    EXPECT_EQ(m.port, ZV_USB_MODEM_PORT);
    EXPECT_EQ(m.len, 18u);
    EXPECT_GE(gSeen[ZV_USB_AT_PORT].calls, 1u);
    EXPECT_EQ(gSeen[ZV_USB_AT_PORT].len, 3u);
    EXPECT_GE(m.txDone, 1u) << "the callback hears when the host took the bytes";
    EXPECT_EQ(res.writeModem, 25);
    EXPECT_EQ(res.writeAt, 3);
    EXPECT_EQ(res.hostModem, "pong from the application");
    EXPECT_EQ(res.atAnswerWhileHeld, "raw") << "the AT engine no longer answers on the port";
    EXPECT_EQ(res.txStatus, int(ZV_UART_INVALID_PARAM_ERR)) << "the FIFO state is the UARTs' only";
    EXPECT_EQ(res.closeAt, 0);
    EXPECT_EQ(res.atStatusAfterClose, int(ZV_UART_CLOSE));
    EXPECT_EQ(res.atAnswerAfterClose, "AT\r\r\nOK\r\n");
}

} // namespace

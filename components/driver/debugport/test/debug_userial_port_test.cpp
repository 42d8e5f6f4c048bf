// The USB serial debug port over the single debug serial function of USB
// work mode 4, against the controller model's host side: which tags make a
// port, nothing is sent before the host opened the port, a host that sends
// more than the receive FIFO holds is held off instead of losing bytes, and a
// packet larger than one transfer arrives whole.
#include <gtest/gtest.h>

#include <string>

#include "drv_debug_userial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "usb_udc.h"

namespace {

using sim::usb::ControlResult;
using sim::usb::setupPacket;

constexpr uint32_t kUsl1 = OSI_MAKE_TAG('U', 'S', 'L', '1');
constexpr uint32_t kHostPacketsMode = 0x601; /* host packets, commands, blue screen */
constexpr size_t kFifoSize = 8224;

ControlResult control(const std::string &setup)
{
    sim::usb::startControl(setup);
    ControlResult r;
    for (int i = 0; i < 200 && !r.done; i++) {
        osiThreadSleep(1);
        r = sim::usb::controlResult();
    }
    return r;
}

bool ok(const ControlResult &r) { return r.done && !r.stalled; }

bool enumerate()
{
    sim::HostAllocScope host;
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    sim::usb::busReset(sim::usb::Speed::High);
    osiThreadSleep(10);
    return ok(control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 3, 0, 0))) &&
           ok(control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0)));
}

std::string pattern(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = char(i * 13 + seed);
    return s;
}

struct Seen {
    bool created = false, secondCreate = true, unknownTag = true, enumerated = false;
    bool sentBeforeOpen = true;
    size_t heldOff = 0;
    std::string received;
    bool sent = false;
    std::string atHost;
};

TEST(DebugUserialPort, HoldsTheHostOffInsteadOfLosingBytes)
{
    static Seen seen;
    seen = Seen{};
    static const std::string incoming = pattern(3 * kFifoSize, 1);
    static const std::string outgoing = pattern(6000, 5);
    ASSERT_TRUE(sim::runFirmware([] {
        drvUsbInit();
        drvDebugPort_t *port = drvDebugUserialPortCreate(kUsl1, kHostPacketsMode);
        seen.created = port != nullptr && drvDebugPortFindByName(kUsl1) == port;
        seen.secondCreate = drvDebugUserialPortCreate(kUsl1, kHostPacketsMode) != nullptr;
        seen.unknownTag = drvDebugUserialPortCreate(OSI_MAKE_TAG('U', 'S', 'L', '9'), kHostPacketsMode) != nullptr;
        drvUsbSetWorkMode(DRV_USB_NPI_SERIAL);
        drvUsbEnable(0);
        seen.enumerated = enumerate();
        seen.sentBeforeOpen = drvDebugPortSendPacket(port, "x", 1);

        /* The only function: its bulk endpoints are 1 IN and 1 OUT. */
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(1, incoming);
        }
        osiThreadSleep(50);
        {
            sim::HostAllocScope host;
            seen.heldOff = sim::usb::hostOutPending(1);
        }
        std::string got;
        for (int i = 0; i < 500 && got.size() < incoming.size(); i++) {
            char buf[1000];
            int n = drvDebugPortRead(port, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, size_t(n));
            else
                osiThreadSleep(1);
        }
        seen.sent = drvDebugPortSendPacket(port, outgoing.data(), unsigned(outgoing.size()));
        osiThreadSleep(10);
        sim::HostAllocScope host;
        seen.received = got;
        seen.atHost = sim::usb::hostIn(1);
    }).finished);

    EXPECT_TRUE(seen.created);
    EXPECT_FALSE(seen.secondCreate);
    EXPECT_FALSE(seen.unknownTag);
    ASSERT_TRUE(seen.enumerated);
    EXPECT_FALSE(seen.sentBeforeOpen);
    /* The FIFO took what it could; the rest waited with the host. */
    EXPECT_GE(seen.heldOff, incoming.size() - kFifoSize - 512);
    EXPECT_TRUE(seen.received == incoming) << "received " << seen.received.size() << " of " << incoming.size();
    EXPECT_TRUE(seen.sent);
    EXPECT_TRUE(seen.atHost == outgoing) << "host got " << seen.atHost.size() << " bytes";
}

} // namespace

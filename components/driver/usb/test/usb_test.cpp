// The USB device side on the controller model: a host in the test sends
// setup packets and bulk transfers through sim_usb.h, the firmware's
// controller driver, composite device, serial functions, USB manager and
// (for the ACM port) the AT engine answer as they would a real host.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "usb_serial.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

// ---- the neighbours' settings, as the tests choose them ----
namespace {
int gEnumMode = ZV_USB_ENUM_ACM_ONLY;
int gDetMode = ZV_USB_DET_AON;
uint32_t gDetectTime = 0;
int gChargerType = 1;
int gNetSetAlts = 0;
} // namespace

int zv_usb_get_enum_mode(void) { return gEnumMode; }
int zv_usb_get_det_mode(void) { return gDetMode; }
uint32_t zv_usb_get_detect_time(void) { return gDetectTime; }
int drvChargerGetType(void) { return gChargerType; }

// A stand-in network function with two interfaces (as RNDIS and ECM have),
// so compositions and configuration can be checked before those land.
namespace {
struct FakeNet {
    copsFunc_t func;
    int intf[2];
};
uint32_t fakeFill(copsFunc_t *f, void *buf, uint32_t size)
{
    auto *n = reinterpret_cast<FakeNet *>(f);
    if (size < 18)
        return 0;
    uint8_t *b = static_cast<uint8_t *>(buf);
    for (int i = 0; i < 2; i++) {
        const uint8_t d[9] = {9, USB_DT_INTERFACE, uint8_t(n->intf[i]), 0, 0, 0xEF, 0, 0, 0};
        memcpy(b + 9 * i, d, 9);
    }
    return 18;
}
int fakeBind(copsFunc_t *f, cops_t *c, udc_t *)
{
    auto *n = reinterpret_cast<FakeNet *>(f);
    n->intf[0] = copsAssignInterface(c, f);
    n->intf[1] = copsAssignInterface(c, f);
    return n->intf[1] < 0 ? -1 : 0;
}
void fakeUnbind(copsFunc_t *f)
{
    auto *n = reinterpret_cast<FakeNet *>(f);
    copsRemoveInterface(f->cops, n->intf[0]);
    copsRemoveInterface(f->cops, n->intf[1]);
}
void fakeDestroy(copsFunc_t *f) { free(f); }
int fakeSetAlt(copsFunc_t *, uint8_t, uint8_t)
{
    gNetSetAlts++;
    return 0;
}
} // namespace

copsFunc_t *drvUsbCreateNetFunc(bool ecm)
{
    auto *n = static_cast<FakeNet *>(calloc(1, sizeof(FakeNet)));
    n->func.name = ecm ? DRV_SERIAL_NAME('E', 'C', 'M', ' ') : DRV_SERIAL_NAME('R', 'N', 'D', 'S');
    n->func.ops.fill_desc = fakeFill;
    n->func.ops.bind = fakeBind;
    n->func.ops.unbind = fakeUnbind;
    n->func.ops.destroy = fakeDestroy;
    n->func.ops.set_alt = fakeSetAlt;
    return &n->func;
}

namespace {

using sim::usb::ControlResult;
using sim::usb::setupPacket;

constexpr uint32_t kACM0 = DRV_SERIAL_NAME('A', 'C', 'M', '0');
constexpr uint32_t kUSL5 = DRV_SERIAL_NAME('U', 'S', 'L', '5');

// One control transfer from the host, waited for on the virtual clock.
ControlResult control(const std::string &setup, const std::string &out = std::string())
{
    sim::usb::startControl(setup, out);
    ControlResult r;
    for (int i = 0; i < 200; i++) {
        osiThreadSleep(1);
        r = sim::usb::controlResult();
        if (r.done)
            break;
    }
    return r;
}

ControlResult getDescriptor(uint8_t type, uint8_t index, uint16_t length)
{
    return control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, uint16_t(type << 8 | index), 0, length));
}

bool ok(const ControlResult &r) { return r.done && !r.stalled; }
[[maybe_unused]] bool stalled(const ControlResult &r) { return r.done && r.stalled; }

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

struct Interface {
    std::string desc;             // the interface descriptor
    std::vector<std::string> eps; // its endpoint descriptors
};

// The configuration descriptor, split by interface number.
std::map<int, Interface> interfaces(const std::string &config)
{
    std::map<int, Interface> m;
    int current = -1;
    for (size_t i = 9; i + 2 <= config.size();) {
        size_t len = uint8_t(config[i]);
        if (len < 2 || i + len > config.size())
            break;
        uint8_t type = uint8_t(config[i + 1]);
        if (type == USB_DT_INTERFACE) {
            current = uint8_t(config[i + 2]);
            m[current].desc = config.substr(i, len);
        } else if (type == USB_DT_ENDPOINT && current >= 0) {
            m[current].eps.push_back(config.substr(i, len));
        }
        i += len;
    }
    return m;
}

uint8_t epAddress(const Interface &intf, bool in)
{
    for (const std::string &e : intf.eps)
        if (((uint8_t(e[2]) & 0x80) != 0) == in && (uint8_t(e[3]) & 3) == 2)
            return uint8_t(e[2]);
    return 0xff;
}

struct Enumerated {
    std::string device;
    std::string config;
    bool ok = false;
};

// What a host does after plugging in: reset, descriptors, address,
// configuration.
Enumerated enumerate(sim::usb::Speed speed = sim::usb::Speed::High)
{
    Enumerated e;
    sim::HostAllocScope host;
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    if (!sim::usb::attached())
        return e;
    sim::usb::busReset(speed);
    osiThreadSleep(10);
    ControlResult d8 = getDescriptor(USB_DT_DEVICE, 0, 64);
    ControlResult addr = control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 5, 0, 0));
    ControlResult dev = getDescriptor(USB_DT_DEVICE, 0, 18);
    ControlResult head = getDescriptor(USB_DT_CONFIG, 0, 9);
    uint16_t total = head.data.size() >= 4 ? uint16_t(uint8_t(head.data[2]) | uint8_t(head.data[3]) << 8) : 0;
    ControlResult cfg = getDescriptor(USB_DT_CONFIG, 0, total);
    ControlResult set = control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
    e.device = dev.data;
    e.config = cfg.data;
    e.ok = ok(d8) && ok(addr) && ok(dev) && ok(head) && ok(cfg) && ok(set);
    return e;
}

// Start-up as stage 3 does it, for one work mode.
void startUsb(drvUsbWorkMode_t mode)
{
    drvUsbInit();
    drvUsbSetWorkMode(mode);
    drvUsbEnable(0);
}

[[maybe_unused]] drvSerialCfg_t serialCfg(uint32_t rx, uint32_t rxDma, uint32_t tx, uint32_t txDma)
{
    drvSerialCfg_t c{};
    c.rx_buf_size = rx;
    c.rx_dma_size = rxDma;
    c.tx_buf_size = tx;
    c.tx_dma_size = txDma;
    c.event_mask = 0xff;
    return c;
}

[[maybe_unused]] std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char('a' + (i * 7 + i / 26) % 26));
    return s;
}

struct Settings {
    Settings(int enumMode, int det = ZV_USB_DET_AON)
    {
        gEnumMode = enumMode;
        gDetMode = det;
        gDetectTime = 0;
        gChargerType = 1;
        gNetSetAlts = 0;
    }
};

} // namespace

TEST(Usb, EnumerationGivesTheDescriptorsOfTheAcmComposition)
{
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    Enumerated e;
    std::string lang, product, shortString, qualifier;
    uint8_t address = 0;
    drvUsbState_t state = DRV_USB_IDLE;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        sim::HostAllocScope host;
        address = sim::usb::address();
        state = drvUsbState();
        lang = getDescriptor(USB_DT_STRING, 0, 255).data;
        product = getDescriptor(USB_DT_STRING, 2, 255).data;
        shortString = getDescriptor(USB_DT_STRING, 2, 2).data;
        qualifier = getDescriptor(USB_DT_DEVICE_QUALIFIER, 0, 10).data;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(address, 5);
    EXPECT_EQ(state, DRV_USB_CONNECTED);
    EXPECT_EQ(e.device, bytes({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xCC, 0x2E, 0x01, 0x09, 0x18, 0x03, 1, 2, 3, 1}));
    ASSERT_GE(e.config.size(), 9u);
    EXPECT_EQ(e.config.size(), size_t(9 + 66 + 23 + 23));
    EXPECT_EQ(e.config.substr(0, 9), bytes({9, 2, int(e.config.size()), 0, 4, 1, 0, 0xE0, 200}));
    // ACM at interfaces 20/21, then the debug serials at their fixed numbers.
    const std::string acm = e.config.substr(9, 66);
    EXPECT_EQ(acm.substr(0, 8), bytes({8, 0x0B, 20, 2, 2, 2, 1, uint8_t(acm[7])}));
    EXPECT_EQ(acm.substr(8, 9), bytes({9, 4, 20, 0, 1, 2, 2, 1, uint8_t(acm[16])}));
    EXPECT_EQ(acm.substr(17, 19), bytes({5, 0x24, 0, 0x10, 1, 5, 0x24, 1, 0, 21, 4, 0x24, 2, 2, 5, 0x24, 6, 20, 21}));
    EXPECT_EQ(acm.substr(36, 7), bytes({7, 5, uint8_t(acm[38]), 3, 16, 0, 10}));
    EXPECT_EQ(acm.substr(43, 9), bytes({9, 4, 21, 0, 2, 0x0A, 0, 0, uint8_t(acm[51])}));
    EXPECT_EQ(acm.substr(52, 7), bytes({7, 5, 0x81, 2, 0x00, 0x02, 0}));
    EXPECT_EQ(acm.substr(59, 7), bytes({7, 5, 0x01, 2, 0x00, 0x02, 0}));
    auto intfs = interfaces(e.config);
    ASSERT_EQ(intfs.count(5), 1u);
    ASSERT_EQ(intfs.count(6), 1u);
    EXPECT_EQ(intfs[5].desc, bytes({9, 4, 5, 0, 2, 0xFF, 0, 0, uint8_t(intfs[5].desc[8])}));
    EXPECT_EQ(lang, bytes({4, 3, 0x09, 0x04}));
    EXPECT_EQ(product, bytes({16, 3, 'A', 0, 'n', 0, 'd', 0, 'r', 0, 'o', 0, 'i', 0, 'd', 0}));
    EXPECT_EQ(shortString, bytes({16, 3})) << "the header keeps the full length";
    EXPECT_EQ(qualifier, bytes({10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}));
}

TEST(Usb, AtCommandsOverTheAcmPortReachTheAtEngine)
{
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    std::string first, beforeDtr, text;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        static const zv_at_desc_t kRows[] = {
            {"+TUSB",
             [](zv_at_cmd_t *cmd) {
                 // An answer longer than one transfer block.
                 static char line[3001];
                 memset(line, 'x', 3000);
                 atCmdRespInfoText(cmd->engine, line);
                 atCmdRespOK(cmd->engine);
             },
             0},
        };
        zorv_app_at_add(kRows, 1);
        zv_uart_init();
        zorv_at_engine_init();
        startUsb(DRV_USB_ECM_AND_SERIALS);
        EXPECT_TRUE(zorv_at_userial_create(kACM0, 4096, 4096));
        e = enumerate();
        sim::HostAllocScope host;
        auto intfs = interfaces(e.config);
        uint8_t in = epAddress(intfs[21], true) & 0x0f, out = epAddress(intfs[21], false);
        // A line sent before DTR: the data itself opens the port.
        sim::usb::hostOut(out, "AT\r");
        osiThreadSleep(50);
        beforeDtr = sim::usb::hostIn(in);
        EXPECT_TRUE(ok(control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 3, 20, 0))));
        sim::usb::hostOut(out, "AT\r");
        osiThreadSleep(50);
        first = sim::usb::hostIn(in);
        sim::usb::hostOut(out, "AT+TUSB\r");
        osiThreadSleep(200);
        text = sim::usb::hostIn(in);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    // The engine echoes (E1 by default).
    EXPECT_EQ(first, "AT\r\r\nOK\r\n");
    EXPECT_TRUE(text == "AT+TUSB\r\r\n" + std::string(3000, 'x') + "\r\n\r\nOK\r\n") << text.size();
    // Data from the host counts as the host having opened the port, so the
    // first line is answered even before DTR.
    EXPECT_EQ(beforeDtr, "AT\r\r\nOK\r\n");
}

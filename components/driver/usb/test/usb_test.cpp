// The USB device side on the controller model: a host in the test sends
// setup packets and bulk transfers through sim_usb.h, the firmware's
// controller driver, composite device, serial functions, USB manager and
// (for the ACM port) the AT engine answer as they would a real host.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "at_cfg.h"
#include "drv_charger.h"
#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_serial.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

// ---- the neighbours' settings, as the tests choose them ----
namespace {
// The getters below return these values, so a test steers the firmware by writing them. Settings
// gives all five a known value before a run.
int gEnumMode = ZV_USB_ENUM_ACM_ONLY;
int gDetMode = ZV_USB_DET_AON;
uint32_t gDetectTime = 0;
drvChargerType_t gChargerType = DRV_CHARGER_TYPE_SDP;
// Counts the calls of fakeSetAlt. ConfigurationSetsEachInterfaceOnceAndBatchesAreAllOrNothing
// reads it after one SET_CONFIGURATION and again after a repeated one.
int gNetSetAlts = 0;
} // namespace

// The __wrap_ prefix is the GNU linker's --wrap convention: a call to a wrapped symbol lands on
// the function of that name here. The variable is read at each call, so a test can change the
// answer while the firmware runs.
extern "C" int __wrap_zv_usb_get_enum_mode(void) { return gEnumMode; }
extern "C" int __wrap_zv_usb_get_det_mode(void) { return gDetMode; }
extern "C" uint32_t __wrap_zv_usb_get_detect_time(void) { return gDetectTime; }
extern "C" drvChargerType_t __wrap_drvChargerGetType(void) { return gChargerType; }

// A stand-in network function with two interfaces (as RNDIS and ECM have),
// so compositions and configuration can be checked before those land.
namespace {
// func has to stay the first member. The callbacks get a copsFunc_t pointer and cast it back to
// FakeNet, and fakeDestroy frees the block through that same pointer.
struct FakeNet {
    copsFunc_t func;
    // Filled by fakeBind, then used by fakeFill for the descriptors and by fakeUnbind to hand the
    // numbers back.
    int intf[2];
};
// Returns the number of bytes written: 18 for two interface descriptors of 9 bytes. A buffer with
// less room gets nothing, so a half-written pair never appears.
uint32_t fakeFill(copsFunc_t *f, void *buf, uint32_t size)
{
    auto *n = reinterpret_cast<FakeNet *>(f);
    if (size < 18)
        return 0;
    uint8_t *b = static_cast<uint8_t *>(buf);
    for (int i = 0; i < 2; i++) {
        // The fifth byte, the endpoint count, is 0: this function takes two interface numbers but
        // no endpoints, so it does not use up those the serial functions need.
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
    // A negative interface number means that none was assigned, and it fails the bind.
    return n->intf[1] < 0 ? -1 : 0;
}
void fakeUnbind(copsFunc_t *f)
{
    // Both numbers go back to the composite device, so that the next work mode can assign them
    // again.
    auto *n = reinterpret_cast<FakeNet *>(f);
    copsRemoveInterface(f->cops, n->intf[0]);
    copsRemoveInterface(f->cops, n->intf[1]);
}
void fakeDestroy(copsFunc_t *f) { free(f); }
// Ignores which interface and alternate setting were asked for and just counts, so a configuration
// that sets both interfaces adds 2.
int fakeSetAlt(copsFunc_t *, uint8_t, uint8_t)
{
    gNetSetAlts++;
    return 0;
}
} // namespace

// Has external linkage, unlike its helpers, so that calls from outside this file can resolve to
// it. The object comes from calloc, which leaves the callbacks not set here null. Whoever holds
// the function ends it through ops.destroy, as the batch test does for its three extras.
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

using sim::usb::control;
using sim::usb::ControlResult;
using sim::usb::ok;
using sim::usb::setupPacket;

// Four characters packed into one number. The same tag names the function in the composition's
// list and the port handed to zorv_at_userial_create.
constexpr uint32_t kACM0 = DRV_SERIAL_NAME('A', 'C', 'M', '0');
constexpr uint32_t kUSL5 = DRV_SERIAL_NAME('U', 'S', 'L', '5');

ControlResult getDescriptor(uint8_t type, uint8_t index, uint16_t length)
{
    // wValue holds the type in its high byte and the index in its low byte: string 2 gives 0x0302.
    // wIndex stays 0, also for strings, so no language is named.
    return control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, uint16_t(type << 8 | index), 0, length));
}

// Builds the string byte by byte, so zero bytes are kept where a C string literal would end at the
// first one. Values such as 0xCC fit because the list holds ints.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

// One entry stands for an interface number, not for an alternate setting: with several alternates,
// interfaces() keeps the last descriptor and collects the endpoints of all of them.
struct Interface {
    std::string desc;             // the interface descriptor
    std::vector<std::string> eps; // its endpoint descriptors
};

// The configuration descriptor, split by interface number.
std::map<int, Interface> interfaces(const std::string &config)
{
    std::map<int, Interface> m;
    int current = -1;
    // Starts at 9 to step over the configuration header, then moves from one descriptor to the
    // next by its length byte.
    for (size_t i = 9; i + 2 <= config.size();) {
        size_t len = uint8_t(config[i]);
        // A length below 2 cannot cover the length and type bytes, and a length of 0 would keep
        // the loop on the same spot for ever. A descriptor that runs past the end stops the walk
        // too.
        if (len < 2 || i + len > config.size())
            break;
        uint8_t type = uint8_t(config[i + 1]);
        if (type == USB_DT_INTERFACE) {
            // Endpoint descriptors follow the interface they belong to, so they are filed under
            // the last number seen. Other types, such as associations and class descriptors, are
            // passed over by their length.
            current = uint8_t(config[i + 2]);
            m[current].desc = config.substr(i, len);
        } else if (type == USB_DT_ENDPOINT && current >= 0) {
            m[current].eps.push_back(config.substr(i, len));
        }
        i += len;
    }
    return m;
}

// Finds the first bulk endpoint of one direction. Bit 7 of the address byte is set for IN, and the
// low two bits of the attributes are 2 for bulk, so the ACM notification endpoint is passed over.
// Callers mask an IN address with 0x0f because hostIn takes the bare number: 0x81 becomes 1.
// Without a match the result is 0xff.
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
    // Stays false when the device never attaches or when one of the requests fails, so tests
    // assert it before they look at the descriptors.
    bool ok = false;
};

// What a host does after plugging in: reset, descriptors, address,
// configuration.
Enumerated enumerate(sim::usb::Speed speed = sim::usb::Speed::High)
{
    Enumerated e;
    sim::HostAllocScope host;
    // Waits up to 100 sleeps of 1 ms for the device to attach. A device that stays detached gives
    // back an empty result with ok false, and no setup packet is sent.
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    if (!sim::usb::attached())
        return e;
    sim::usb::busReset(speed);
    // Leaves the firmware time to handle the reset before the first setup packet arrives.
    osiThreadSleep(10);
    // Read while the device still has address 0. The request allows 64 bytes, though the
    // descriptor has 18, so a shorter answer must count as success.
    ControlResult d8 = getDescriptor(USB_DT_DEVICE, 0, 64);
    ControlResult addr = control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 5, 0, 0));
    ControlResult dev = getDescriptor(USB_DT_DEVICE, 0, 18);
    // Two steps, because the size is not known beforehand: the 9-byte header carries the total
    // length in bytes 2 and 3, low byte first, and the second request asks for that many. For the
    // ACM composition these bytes are 121 and 0. A header too short to hold them gives a total of
    // 0.
    ControlResult head = getDescriptor(USB_DT_CONFIG, 0, 9);
    uint16_t total = head.data.size() >= 4 ? uint16_t(uint8_t(head.data[2]) | uint8_t(head.data[3]) << 8) : 0;
    ControlResult cfg = getDescriptor(USB_DT_CONFIG, 0, total);
    // The value 1 has to match the configuration value in the header, its sixth byte.
    ControlResult set = control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
    e.device = dev.data;
    e.config = cfg.data;
    e.ok = ok(d8) && ok(addr) && ok(dev) && ok(head) && ok(cfg) && ok(set);
    return e;
}

// Start-up as stage 3 does it, for one work mode.
void startUsb(drvUsbWorkMode_t mode)
{
    // The work mode comes before the enable, so the functions are in place by the time a host can
    // see the device. The 0 is the VBUS debounce time; the VBUS test calls the same three steps
    // itself with 600.
    drvUsbInit();
    drvUsbSetWorkMode(mode);
    drvUsbEnable(0);
}

// The DMA sizes have to be multiples of 32, or drvSerialOpen fails. Fields not set here are zero
// through the braces.
drvSerialCfg_t serialCfg(uint32_t rx, uint32_t rxDma, uint32_t tx, uint32_t txDma)
{
    drvSerialCfg_t c{};
    c.rx_buf_size = rx;
    c.rx_dma_size = rxDma;
    c.tx_buf_size = tx;
    c.tx_dma_size = txDma;
    c.event_mask = 0xff;
    return c;
}

// Neighbouring letters are 7 apart and the row shifts by one every 26 bytes: byte 0 is 'a', byte 1
// is 'h', byte 26 is 'b'. The text repeats only after 676 bytes, so a lost, doubled or swapped
// 512-byte packet shows in a comparison.
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char('a' + (i * 7 + i / 26) % 26));
    return s;
}

struct Settings {
    // Has to run before runFirmware, as the firmware asks for these values while it starts.
    // Nothing is restored at the end of a test; the next one sets its own.
    Settings(int enumMode, int det = ZV_USB_DET_AON)
    {
        gEnumMode = enumMode;
        gDetMode = det;
        gDetectTime = 0;
        gChargerType = DRV_CHARGER_TYPE_SDP;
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
        // ECM is requested, but the enumeration mode ACM_ONLY decides: the composition has the ACM
        // port and two serial functions, and no network function.
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        sim::HostAllocScope host;
        address = sim::usb::address();
        state = drvUsbState();
        lang = getDescriptor(USB_DT_STRING, 0, 255).data;
        product = getDescriptor(USB_DT_STRING, 2, 255).data;
        // A request for just 2 bytes gets the header of the string. Its length byte must still
        // name the whole descriptor, since a host uses it to size the second request.
        shortString = getDescriptor(USB_DT_STRING, 2, 2).data;
        qualifier = getDescriptor(USB_DT_DEVICE_QUALIFIER, 0, 10).data;
    });
    // Checked first, because after a run that broke off the variables may still hold their initial
    // values.
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(address, 5);
    EXPECT_EQ(state, DRV_USB_CONNECTED);
    // Fields of two bytes are sent low byte first: 0x01, 0x09 is the product id 0x0901 that the
    // work mode table below expects for this composition too.
    EXPECT_EQ(e.device, bytes({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xCC, 0x2E, 0x01, 0x09, 0x18, 0x03, 1, 2, 3, 1}));
    ASSERT_GE(e.config.size(), 9u);
    // 121 bytes: 9 for the header, 66 for the ACM function (8 + 9 + 19 + 7 + 9 + 7 + 7) and 23 for
    // each serial function (an interface of 9 and two endpoints of 7).
    EXPECT_EQ(e.config.size(), size_t(9 + 66 + 23 + 23));
    // The 4 counts interfaces, not functions: 20 and 21 of the ACM port, 5 and 6 of the two
    // serials.
    EXPECT_EQ(e.config.substr(0, 9), bytes({9, 2, int(e.config.size()), 0, 4, 1, 0, 0xE0, 200}));
    // ACM at interfaces 20/21, then the debug serials at their fixed numbers.
    const std::string acm = e.config.substr(9, 66);
    // The last byte is a string index. It is taken from the answer itself, so the comparison does
    // not depend on the order in which strings get their ids.
    EXPECT_EQ(acm.substr(0, 8), bytes({8, 0x0B, 20, 2, 2, 2, 1, uint8_t(acm[7])}));
    EXPECT_EQ(acm.substr(8, 9), bytes({9, 4, 20, 0, 1, 2, 2, 1, uint8_t(acm[16])}));
    // Call management names the data interface 21, and the union descriptor names control 20 and
    // data 21. These must follow the association above, or a host would pair the wrong interfaces.
    EXPECT_EQ(acm.substr(17, 19), bytes({5, 0x24, 0, 0x10, 1, 5, 0x24, 1, 0, 21, 4, 0x24, 2, 2, 5, 0x24, 6, 20, 21}));
    EXPECT_EQ(acm.substr(36, 7), bytes({7, 5, uint8_t(acm[38]), 3, 16, 0, 10}));
    EXPECT_EQ(acm.substr(43, 9), bytes({9, 4, 21, 0, 2, 0x0A, 0, 0, uint8_t(acm[51])}));
    // 0x00, 0x02 is 512, the bulk packet size at high speed, which enumerate() asks for by
    // default.
    EXPECT_EQ(acm.substr(52, 7), bytes({7, 5, 0x81, 2, 0x00, 0x02, 0}));
    EXPECT_EQ(acm.substr(59, 7), bytes({7, 5, 0x01, 2, 0x00, 0x02, 0}));
    auto intfs = interfaces(e.config);
    ASSERT_EQ(intfs.count(5), 1u);
    ASSERT_EQ(intfs.count(6), 1u);
    EXPECT_EQ(intfs[5].desc, bytes({9, 4, 5, 0, 2, 0xFF, 0, 0, uint8_t(intfs[5].desc[8])}));
    EXPECT_EQ(lang, bytes({4, 3, 0x09, 0x04}));
    // 16 bytes: the 2-byte header and seven letters of two bytes each in UTF-16, low byte first.
    EXPECT_EQ(product, bytes({16, 3, 'A', 0, 'n', 0, 'd', 0, 'r', 0, 'o', 0, 'i', 0, 'd', 0}));
    EXPECT_EQ(shortString, bytes({16, 3})) << "the header keeps the full length";
    EXPECT_EQ(qualifier, bytes({10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}));
}

// A bus reset whose interrupt is taken late, when the end of the reset
// (enumeration done) is already flagged beside it: a long critical section
// on the chip, or a busy host holding the simulated core. The device must
// still take the host's setup packets after it, whether the reset came
// while configured or after an address only.
TEST(Usb, ResetNoticedAfterItsEndStillLeavesTheDeviceAnswering)
{
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    struct Step {
        const char *what;
        bool configure; // the host sets the configuration before the next reset
    };
    // The order matters, because each step starts from the state the one before left behind. The
    // first reset meets the configuration made by enumerate(), the second the one set in step one.
    // Step two sends no configuration, so the third reset meets a device that has an address and
    // nothing more.
    const Step steps[] = {{"reset while configured", true}, {"reset while configured, again", false},
                          {"reset while addressed only", true}};
    Enumerated e;
    std::vector<std::string> failed;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        for (const Step &step : steps) {
            // Interrupts are masked before the bus reset, so the handler cannot run between the
            // start of the reset and its end and finds both flagged at once.
            uint32_t critical = osiEnterCritical();
            {
                sim::HostAllocScope host;
                sim::usb::busReset(sim::usb::Speed::High);
            }
            // A busy wait, since a sleeping thread would depend on the interrupts that are masked
            // here.
            osiDelayUS(5000); // the reset's end passes with interrupts masked
            osiExitCritical(critical);
            osiThreadSleep(5);
            sim::HostAllocScope host;
            ControlResult addr = control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 6, 0, 0));
            ControlResult dev = getDescriptor(USB_DT_DEVICE, 0, 18);
            // A step that does not configure counts as passed, so it cannot add a failure for a
            // request it never sent.
            bool set = !step.configure || ok(control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0)));
            if (!ok(addr) || dev.data.size() != 18 || !set)
                failed.push_back(std::string(step.what) + ": address " + (addr.done ? "answered" : "not answered") +
                                 ", device descriptor of " + std::to_string(dev.data.size()) + " bytes" +
                                 (set ? "" : ", configuration refused"));
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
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
                 // The buffer is static and so starts out as zeros. Filling 3000 of its 3001 bytes
                 // leaves the last one as the terminator.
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
        // The port is attached to the AT engine before the host enumerates, so the first line the
        // host sends already has a reader.
        EXPECT_TRUE(zorv_at_userial_create(kACM0, 4096, 4096));
        e = enumerate();
        sim::HostAllocScope host;
        auto intfs = interfaces(e.config);
        // 21 is the data interface of the ACM port and has the bulk pair; 20 is its control
        // interface and receives the class requests.
        uint8_t in = epAddress(intfs[21], true) & 0x0f, out = epAddress(intfs[21], false);
        // A line sent before DTR: the data itself opens the port.
        sim::usb::hostOut(out, "AT\r");
        osiThreadSleep(50);
        // hostIn hands over what arrived since the last read. Reading after each command keeps the
        // answers apart, so each can be compared whole.
        beforeDtr = sim::usb::hostIn(in);
        // The value 3 raises DTR (bit 0) and RTS (bit 1); the index 20 addresses the control
        // interface.
        EXPECT_TRUE(ok(control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 3, 20, 0))));
        sim::usb::hostOut(out, "AT\r");
        osiThreadSleep(50);
        first = sim::usb::hostIn(in);
        sim::usb::hostOut(out, "AT+TUSB\r");
        // Longer than the other waits, because the answer is 3018 bytes long: 8 of echo, 3000 of
        // text, and the line ends and OK around them.
        osiThreadSleep(200);
        text = sim::usb::hostIn(in);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    // The engine echoes (E1 by default).
    EXPECT_EQ(first, "AT\r\r\nOK\r\n");
    // A plain truth check with the size as message, so a failure does not print 3000 letters
    // twice.
    EXPECT_TRUE(text == "AT+TUSB\r\r\n" + std::string(3000, 'x') + "\r\n\r\nOK\r\n") << text.size();
    // Data from the host counts as the host having opened the port, so the
    // first line is answered even before DTR.
    EXPECT_EQ(beforeDtr, "AT\r\r\nOK\r\n");
}

namespace {

// The generic serial functions share this one tag in the composition's list. The list therefore
// shows their number and position, while the interface numbers tell which of them are present.
constexpr uint32_t kGSRL = DRV_SERIAL_NAME('G', 'S', 'R', 'L');
constexpr uint32_t kECM = DRV_SERIAL_NAME('E', 'C', 'M', ' ');
constexpr uint32_t kZUAC = DRV_SERIAL_NAME('Z', 'U', 'A', 'C');
constexpr uint32_t kRNDS = DRV_SERIAL_NAME('R', 'N', 'D', 'S');

// One combination of work mode and enumeration mode with the expected outcome. For a refused
// combination the ids and interfaces are not compared.
struct ModeRow {
    int mode;
    int enumMode;
    bool accepted;
    std::vector<uint32_t> funcs; // tags in order
    uint16_t vid, pid;
    std::vector<int> interfaces; // taken interface numbers (empty: not checked)
};

struct ModeSeen {
    bool accepted = false;
    int modeAfter = -1;
    std::vector<uint32_t> funcs;
    uint16_t vid = 0, pid = 0;
    std::vector<int> interfaces;
};

// Both ends are included: range(0, 7) gives eight numbers.
std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; i++)
        v.push_back(i);
    return v;
}

} // namespace

TEST(Usb, WorkModesBuildTheirFunctionSets)
{
    const std::vector<uint32_t> serials7 = {kGSRL, kGSRL, kGSRL, kGSRL, kGSRL, kGSRL, kGSRL};
    // Puts one tag in front of a list and can be nested: with(kECM, with(kGSRL, ...)) over five
    // serials and the audio tag gives ECM, six serials, audio.
    auto with = [](uint32_t first, std::vector<uint32_t> rest) {
        rest.insert(rest.begin(), first);
        return rest;
    };
    // The network function takes 0 and 1, the first six serials 2 to 7, and the seventh sits apart
    // at 32. A composition without that serial ends at 7, as the row for mode 5 with enumeration
    // mode 2 shows.
    std::vector<int> fixed = range(0, 7);
    fixed.push_back(32);
    std::vector<int> mode6Interfaces = range(0, 7);
    mode6Interfaces.push_back(20);
    mode6Interfaces.push_back(21);
    const std::vector<ModeRow> rows = {
        {0, 0, true, {}, 0x0525, 0xA4A7, {}},
        {1, 0, true, {kGSRL}, 0x0525, 0xA4A7, {0}},
        {2, 0, false, {}, 0, 0, {}},
        {3, 0, true, with(kRNDS, serials7), DRV_USB_MAKER_VID, 0x0901, fixed},
        {4, 0, true, {kGSRL}, DRV_USB_CHIP_VID, 0x4D12, {0}},
        {5, 0, true, with(kECM, serials7), DRV_USB_MAKER_VID, 0x0901, fixed},
        {5, 2, true, with(kECM, std::vector<uint32_t>(6, kGSRL)), DRV_USB_MAKER_VID, 0x0901, range(0, 7)},
        {5, 3, true, {kACM0, kGSRL, kGSRL}, DRV_USB_MAKER_VID, 0x0901, {5, 6, 20, 21}},
        {3, 3, true, {kACM0, kGSRL, kGSRL}, DRV_USB_MAKER_VID, 0x0901, {5, 6, 20, 21}},
        {5, -1, false, {}, 0, 0, {}},
        // The audio function in place of "USL6", its three interfaces the lowest free ones.
        {5, 1, true, with(kECM, with(kGSRL, {kGSRL, kGSRL, kGSRL, kGSRL, kGSRL, kZUAC})), DRV_USB_MAKER_VID, 0x0901,
         range(0, 10)},
        // Mode 6 is ECM with the ACM port and the serials (without "USL6": the controller's IN endpoints
        // do not reach); they take the lowest free interfaces.
        {6, 0, true, with(kECM, with(kACM0, std::vector<uint32_t>(6, kGSRL))), DRV_USB_MAKER_VID, 0x0901,
         mode6Interfaces},
        {7, 0, false, {}, 0, 0, {}},
        {8, 0, false, {}, 0, 0, {}},
        {9, 0, false, {}, 0, 0, {}},
        {10, 0, false, {}, 0, 0, {}},
    };
    // Sized before the firmware starts, so the loop inside fills entries that already exist.
    std::vector<ModeSeen> seen(rows.size());
    Settings s(0);
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        for (size_t i = 0; i < rows.size(); i++) {
            gEnumMode = rows[i].enumMode;
            // Going through charger-only makes the next call a real change. Setting the mode that
            // is already current builds nothing, so mode 5 would otherwise keep its old functions
            // when just the enumeration mode changes. It also gives a refused mode a known state
            // to be checked against.
            drvUsbSetWorkMode(DRV_USB_CHARGER_ONLY);
            bool accepted = drvUsbSetWorkMode(drvUsbWorkMode_t(rows[i].mode));
            sim::HostAllocScope host;
            cops_t *c = drvUsbComposite();
            seen[i].accepted = accepted;
            seen[i].modeAfter = drvUsbCurrentMode();
            // Follows the linked list, so the order in which the functions were added is compared
            // as well as their tags.
            for (copsFunc_t *f = c->funcs; f != nullptr; f = f->next)
                seen[i].funcs.push_back(f->name);
            seen[i].vid = c->device_desc.idVendor;
            seen[i].pid = c->device_desc.idProduct;
            // A slot that is not null belongs to a function, so this collects the taken numbers in
            // rising order.
            for (int n = 0; n < COPS_INTF_MAX; n++)
                if (c->intf_func_map[n] != nullptr)
                    seen[i].interfaces.push_back(n);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("mode " + std::to_string(rows[i].mode) + " enumeration " + std::to_string(rows[i].enumMode));
        EXPECT_EQ(seen[i].accepted, rows[i].accepted);
        // A refused mode has to leave the charger-only mode set above, which is 0.
        EXPECT_EQ(seen[i].modeAfter, rows[i].accepted ? rows[i].mode : 0);
        EXPECT_EQ(seen[i].funcs, rows[i].funcs);
        // Mode 0 is accepted but has no functions, so its ids and interfaces are left out of the
        // comparison.
        if (rows[i].accepted && !rows[i].funcs.empty()) {
            EXPECT_EQ(seen[i].vid, rows[i].vid);
            EXPECT_EQ(seen[i].pid, rows[i].pid);
            EXPECT_EQ(seen[i].interfaces, rows[i].interfaces);
        }
    }
}

TEST(Usb, ConfigurationSetsEachInterfaceOnceAndBatchesAreAllOrNothing)
{
    Settings s(ZV_USB_ENUM_USBNET_COM);
    // The initial values are the opposite of what is expected, or out of range, so a call that
    // never ran cannot pass as a success.
    int setAltsFirst = -1, setAltsAgain = -1, funcsAfterBatch = -1;
    bool batch = true, single64 = true, sameModeAgain = false;
    drvUsbState_t stateAfterSameMode = DRV_USB_IDLE;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        setAltsFirst = gNetSetAlts;
        // A host may repeat the configuration that is already active. The count has to stay at 2,
        // since setting the interfaces again would disturb running functions.
        control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
        setAltsAgain = gNetSetAlts;
        // Setting the current mode again keeps the connection.
        sameModeAgain = drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
        stateAfterSameMode = drvUsbState();
        cops_t *c = drvUsbComposite();
        // Eight functions are present: three more make eleven.
        copsFunc_t *extra[3] = {drvUsbCreateNetFunc(true), drvUsbCreateNetFunc(true), drvUsbCreateNetFunc(true)};
        // The check is on the batch as a whole: 8 + 3 goes beyond what the composite device takes,
        // so not even the first of the three may be added, and n_func has to stay 8.
        batch = copsAddFunctions(c, extra, 3);
        funcsAfterBatch = c->n_func;
        // The refused functions never became part of the composition, so the test still owns them
        // and has to end them itself.
        for (copsFunc_t *f : extra)
            f->ops.destroy(f);
        single64 = zorv_usb_assign_interface(64, c, c->funcs) >= 0;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(setAltsFirst, 2) << "both interfaces of the network function";
    EXPECT_EQ(setAltsAgain, 2) << "the same configuration again sets nothing";
    EXPECT_TRUE(sameModeAgain);
    EXPECT_EQ(stateAfterSameMode, DRV_USB_CONNECTED);
    EXPECT_FALSE(batch);
    EXPECT_EQ(funcsAfterBatch, 8);
    EXPECT_FALSE(single64);
}

namespace {

// One supply on the VBUS line with the manager's state and the attachment at two moments, counted
// in milliseconds from the VBUS report.
struct VbusRow {
    const char *name;
    drvChargerType_t charger;
    // How long the device waits for a host to enumerate it. With 1000 and a silent host it is
    // detached again and falls back to DRV_USB_VBUS_STABLE; the host port row with 0 is still
    // waiting at 3000.
    uint32_t detectTime;
    bool enumerateHost;
    drvUsbState_t stateAt700;  // after the 600 ms debounce
    bool attachedAt700;
    drvUsbState_t stateAt3000;
    bool attachedAt3000;
};

} // namespace

TEST(Usb, VbusDebounceChargerTypeAndEnumerationTimeOut)
{
    const std::vector<VbusRow> rows = {
        {"host port", DRV_CHARGER_TYPE_SDP, 0, false, DRV_USB_CONNECT_WIP, true, DRV_USB_CONNECT_WIP, true},
        {"dedicated charger", DRV_CHARGER_TYPE_DCP, 0, false, DRV_USB_DEBOUNCE, false, DRV_USB_DEBOUNCE, false},
        {"host that never enumerates", DRV_CHARGER_TYPE_CDP, 1000, false, DRV_USB_CONNECT_WIP, true, DRV_USB_VBUS_STABLE, false},
        {"host that enumerates in time", DRV_CHARGER_TYPE_CDP, 1000, true, DRV_USB_CONNECTED, true, DRV_USB_CONNECTED, true},
    };
    for (const VbusRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Charger detection in place of always-on: the manager now waits for drvUsbSetAttach and
        // takes the charger type into account. Each row runs the firmware from its start.
        Settings s(ZV_USB_ENUM_ACM_ONLY, ZV_USB_DET_CHARGER);
        gChargerType = row.charger;
        gDetectTime = row.detectTime;
        drvUsbState_t before = DRV_USB_CONNECTED, at700 = DRV_USB_IDLE, at3000 = DRV_USB_IDLE;
        bool attached700 = false, attached3000 = false;
        auto r = sim::runFirmware([&] {
            drvUsbInit();
            drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
            drvUsbEnable(600);
            before = drvUsbState();
            drvUsbSetAttach(true);
            // 100 ms beyond the debounce of 600. A dedicated charger must still be unattached by
            // now, since no data connection will follow.
            osiThreadSleep(700);
            // Happens within the 1000 ms limit of that row, so the time-out must not detach the
            // device later on.
            if (row.enumerateHost)
                enumerate();
            at700 = drvUsbState();
            attached700 = sim::usb::attached();
            // 700 + 2300 makes 3000 ms, well past the point where a detection time of 1000 has run
            // out.
            osiThreadSleep(2300);
            at3000 = drvUsbState();
            attached3000 = sim::usb::attached();
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(before, DRV_USB_IDLE) << "no VBUS yet";
        EXPECT_EQ(at700, row.stateAt700);
        EXPECT_EQ(attached700, row.attachedAt700);
        EXPECT_EQ(at3000, row.stateAt3000);
        EXPECT_EQ(attached3000, row.attachedAt3000);
    }
}

namespace {

// setup holds the 8 bytes of the request and out the data that the host sends after it, empty for
// requests without such data.
struct ControlRow {
    const char *name;
    std::string setup;
    std::string out;
    bool stall;
    int replyBytes; // -1: not checked
};

} // namespace

// Every field of a setup packet comes from the host: indexes, lengths and
// descriptor requests beyond the tables are refused (endpoint 0 stalls) or
// cut to what exists, and the device keeps answering afterwards.
TEST(Usb, UntrustedSetupPacketsAreCheckedAndTheDeviceKeepsAnswering)
{
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    // wValue 0x0341 asks for string 0x41, which is 65. The order of the rows counts: the last one
    // reads back the line coding stored by the one before, and the checks below pick out the
    // device status as got[6] and the read-back as the last entry. New rows must keep these
    // places.
    const std::vector<ControlRow> rows = {
        {"string index above the table", setupPacket(0x80, 6, 0x0341, 0, 255), "", true, -1},
        {"string index 200", setupPacket(0x80, 6, 0x03C8, 0, 255), "", true, -1},
        {"string id not assigned", setupPacket(0x80, 6, 0x0330, 0, 255), "", true, -1},
        {"unknown descriptor type", setupPacket(0x80, 6, 0x2200, 0, 255), "", true, -1},
        {"configuration with wLength 0xFFFF", setupPacket(0x80, 6, 0x0200, 0, 0xFFFF), "", false, 9 + 66 + 46},
        {"device descriptor cut to 8", setupPacket(0x80, 6, 0x0100, 0, 8), "", false, 8},
        {"device status", setupPacket(0x80, 0, 0, 0, 2), "", false, 2},
        {"status of endpoint 15", setupPacket(0x82, 0, 0, 0x8F, 2), "", true, -1},
        {"status with wLength 4", setupPacket(0x80, 0, 0, 0, 4), "", true, -1},
        {"halt of an endpoint nobody owns", setupPacket(0x02, 3, 0, 0x0C, 0), "", true, -1},
        {"halt of endpoint 0x75", setupPacket(0x02, 3, 0, 0x75, 0), "", true, -1},
        {"class request to interface 63", setupPacket(0x21, 0x22, 1, 63, 0), "", true, -1},
        {"class request to interface 200", setupPacket(0x21, 0x22, 1, 200, 0), "", true, -1},
        {"line coding of 100 bytes", setupPacket(0x21, 0x20, 0, 20, 100), std::string(100, 'x'), true, -1},
        {"vendor request", setupPacket(0xC0, 0x01, 0, 0, 16), "", true, -1},
        {"interface that does not exist", setupPacket(0x01, 11, 0, 99, 0), "", true, -1},
        {"address above 127", setupPacket(0x00, 5, 200, 0, 0), "", true, -1},
        {"line coding of 7 bytes", setupPacket(0x21, 0x20, 0, 20, 7), bytes({0x00, 0xC2, 0x01, 0, 0, 0, 8}), false,
         -1},
        {"line coding read back", setupPacket(0xA1, 0x21, 0, 20, 7), "", false, 7},
    };
    std::vector<ControlResult> got(rows.size());
    ControlResult afterShortSetup, afterAll;
    bool shortSetupAnswered = true;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        for (size_t i = 0; i < rows.size(); i++)
            got[i] = control(rows[i].setup, rows[i].out);
        // A setup packet of 5 bytes is dropped; the next one is answered.
        shortSetupAnswered = control(std::string("\x80\x06\x00\x01\x00", 5)).done;
        afterShortSetup = getDescriptor(USB_DT_DEVICE, 0, 18);
        afterAll = control(setupPacket(0x80, 0, 0, 0, 2));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        // done is expected for the stalled rows as well: a refusal is an answer, while silence
        // would leave the host waiting.
        EXPECT_TRUE(got[i].done);
        EXPECT_EQ(got[i].stalled, rows[i].stall);
        if (rows[i].replyBytes >= 0) {
            EXPECT_EQ(int(got[i].data.size()), rows[i].replyBytes);
        }
    }
    // The first four bytes are the rate, low byte first: 0x0001C200 is 115200. The final 8 is the
    // number of data bits.
    EXPECT_EQ(got.back().data, bytes({0x00, 0xC2, 0x01, 0, 0, 0, 8})) << "the stored line coding";
    EXPECT_EQ(got[6].data, bytes({1, 0})) << "self-powered";
    EXPECT_FALSE(shortSetupAnswered);
    EXPECT_TRUE(ok(afterShortSetup));
    EXPECT_EQ(afterShortSetup.data.size(), 18u);
    EXPECT_TRUE(ok(afterAll));
}

TEST(Usb, SerialPortWritesFollowTheHostAndFullReceiveBuffersHoldTheHostOff)
{
    Settings s(ZV_USB_ENUM_USBNET_COM);
    int beforeOpen = 0, afterOpen = 0, badOpen = 1;
    std::vector<std::string> chunks512, chunks513;
    std::string received;
    size_t heldOff = 0;
    const std::string sent = pattern(20000);
    Enumerated e;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        drvSerialCfg_t cfg = serialCfg(8192, 2048, 4096, 2048);
        drvSerial_t *port = drvSerialAcquire(kUSL5, &cfg);
        // The port is open on the firmware's side from here on, but writes are refused with -1
        // until the host raises DTR as well.
        drvSerialOpen(port);
        e = enumerate();
        sim::HostAllocScope host;
        auto intfs = interfaces(e.config);
        // Interface 7 belongs to the serial "USL5".
        uint8_t in = epAddress(intfs[7], true) & 0x0f, out = epAddress(intfs[7], false);
        static const char data[513] = {};
        beforeOpen = drvSerialWrite(port, data, 16);
        control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 1, 7, 0));
        // 512 bytes fill one bulk packet exactly. The host cannot tell from a full packet that the
        // transfer is over, so an empty one has to follow. With 513 the second packet carries 1
        // byte and ends the transfer by being short.
        afterOpen = drvSerialWrite(port, data, 512);
        osiThreadSleep(20);
        chunks512 = sim::usb::hostInChunks(in);
        drvSerialWrite(port, data, 513);
        osiThreadSleep(20);
        chunks513 = sim::usb::hostInChunks(in);
        // The user does not read: after the receive buffer fills, the host
        // keeps the rest.
        sim::usb::hostOut(out, sent);
        osiThreadSleep(50);
        // The receive buffer of 8192 bytes must have filled before the device stops taking data,
        // so at most 20000 - 8192 = 11808 bytes may still wait on the host's side.
        heldOff = sim::usb::hostOutPending(out);
        char buf[1000];
        // Reading frees room in the buffer, which lets the device take more from the host. The
        // sleep gives it time for that when nothing is ready, and the limit of 500 rounds ends the
        // test if data went missing.
        for (int i = 0; i < 500 && received.size() < sent.size(); i++) {
            int n = drvSerialRead(port, buf, sizeof(buf));
            if (n > 0)
                received.append(buf, size_t(n));
            else
                osiThreadSleep(2);
        }
        // Transfer sizes must be multiples of 32.
        drvSerialCfg_t bad = serialCfg(8192, 100, 4096, 2048);
        drvSerial_t *other = drvSerialAcquire(DRV_SERIAL_NAME('U', 'S', 'L', '6'), &bad);
        badOpen = drvSerialOpen(other) ? 1 : 0;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(beforeOpen, -1) << "the host has not opened the port";
    EXPECT_EQ(afterOpen, 512);
    ASSERT_EQ(chunks512.size(), 2u) << "a multiple of the packet size ends with a zero-length packet";
    EXPECT_EQ(chunks512[0].size(), 512u);
    EXPECT_EQ(chunks512[1].size(), 0u);
    ASSERT_EQ(chunks513.size(), 1u);
    EXPECT_EQ(chunks513[0].size(), 513u);
    EXPECT_GT(heldOff, 0u);
    EXPECT_LE(heldOff, sent.size() - 8192);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
    EXPECT_EQ(badOpen, 0);
}

// Without the module maker's USB settings remote wake-up is allowed: a bus
// suspend leaves the serial ports open, a write while suspended is taken
// and reaches the host once the bus runs again.
TEST(Usb, SerialPortTakesWritesWhileTheBusIsSuspended)
{
    Settings s(ZV_USB_ENUM_USBNET_COM);
    int whileSuspended = 0;
    bool stopped = false;
    std::string arrived;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        drvSerialCfg_t cfg = serialCfg(8192, 2048, 4096, 2048);
        drvSerial_t *port = drvSerialAcquire(kUSL5, &cfg);
        drvSerialOpen(port);
        e = enumerate();
        sim::HostAllocScope host;
        auto intfs = interfaces(e.config);
        uint8_t in = epAddress(intfs[7], true) & 0x0f;
        control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 1, 7, 0));
        sim::usb::suspend();
        osiThreadSleep(5);
        // Proof that the suspend took effect. Without it, a write on a bus that was still running
        // would pass the check below.
        stopped = sim::usb::clockStopped();
        whileSuspended = drvSerialWrite(port, "wake", 4);
        sim::usb::resume();
        osiThreadSleep(20);
        // The pieces are joined, so the check does not depend on how the four bytes were split
        // into transfers or whether an empty packet followed.
        for (const std::string &chunk : sim::usb::hostInChunks(in))
            arrived += chunk;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(stopped) << "the bus was suspended";
    EXPECT_EQ(whileSuspended, 4) << "a suspended bus does not refuse writes when remote wake-up is allowed";
    EXPECT_EQ(arrived, "wake");
}

TEST(Usb, EndpointHaltCancelsTransfersAndClearResetsTheToggle)
{
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    ControlResult halt, statusHalted, clear, statusCleared;
    unsigned togglesBefore = 0, togglesAfter = 0;
    size_t pendingWhileHalted = 0;
    int queueInactive = 0, queueFirst = 1, queueTwice = 0, cancelled = 0;
    bool wokenByReset = false, stoppedBySuspend = false;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        e = enumerate();
        void *dma = malloc(512); // the firmware heap: DMA reaches only RAM
        // Opened after the malloc above: memory taken inside this scope does not come from the
        // firmware heap, and the transfer further down needs a buffer the controller can reach.
        sim::HostAllocScope host;
        auto intfs = interfaces(e.config);
        uint8_t out = epAddress(intfs[21], false);
        // A count since some earlier moment, so the test compares it with the later value and
        // expects exactly one more.
        togglesBefore = sim::usb::toggleResets(out, false);
        // Feature 0 of an endpoint is its halt. The request type 0x02 addresses an endpoint, whose
        // address goes into wIndex.
        halt = control(setupPacket(0x02, USB_REQ_SET_FEATURE, 0, out, 0));
        statusHalted = control(setupPacket(0x82, USB_REQ_GET_STATUS, 0, out, 2));
        sim::usb::hostOut(out, "held");
        osiThreadSleep(10);
        pendingWhileHalted = sim::usb::hostOutPending(out);
        clear = control(setupPacket(0x02, USB_REQ_CLEAR_FEATURE, 0, out, 0));
        statusCleared = control(setupPacket(0x82, USB_REQ_GET_STATUS, 0, out, 2));
        togglesAfter = sim::usb::toggleResets(out, false);

        // Queueing rules, on an endpoint of the test's own.
        udc_t *udc = drvUsbComposite()->driver.udc;
        // The address byte holds just the direction bit, IN, with endpoint number 0. The number in
        // use is read from ep->address after the allocation.
        const usb_endpoint_descriptor_t d = {7, USB_DT_ENDPOINT, 0x80, 2, 512, 0};
        usbEp_t *ep = udcEpAlloc(udc, &d);
        usbXfer_t *x = udcXferAlloc(udc, ep);
        x->buf = dma;
        x->length = 512;
        // A lambda without captures, since complete is a plain function pointer. The counter
        // travels through param and moves only for a cancelled transfer.
        x->complete = [](usbEp_t *, usbXfer_t *t) {
            if (t->status == USB_XFER_CANCELLED)
                (*static_cast<int *>(t->param))++;
        };
        x->param = &cancelled;
        // The endpoint is not enabled yet, so the transfer is refused with -2 and stays free to be
        // queued again below.
        queueInactive = udcEpQueue(udc, ep, x);
        udcEpEnable(udc, ep);
        // The host stops collecting from this endpoint, so the transfer stays queued. Otherwise it
        // could complete normally, and neither the second queueing nor the cancellation would find
        // it pending.
        sim::usb::setInPaused(ep->address & 0x0f, true);
        queueFirst = udcEpQueue(udc, ep, x);
        // The same transfer is already in the queue, so it is refused with -16; linking it twice
        // would damage the list.
        queueTwice = udcEpQueue(udc, ep, x);
        // Has to come before the two frees: it takes the transfer off the endpoint and reports it
        // through complete, after which nothing refers to x any more.
        udcEpDisable(udc, ep);
        udcXferFree(udc, x);
        udcEpFree(udc, ep);

        // A bus reset during suspend wakes the controller first.
        sim::usb::suspend();
        osiThreadSleep(5);
        stoppedBySuspend = sim::usb::clockStopped();
        // The controller's clock stands still during suspend, so it has to run again before the
        // reset can be handled.
        sim::usb::busReset();
        osiThreadSleep(5);
        wokenByReset = !sim::usb::clockStopped();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(ok(halt));
    EXPECT_EQ(statusHalted.data, bytes({1, 0}));
    EXPECT_EQ(pendingWhileHalted, 4u) << "a halted endpoint takes nothing";
    EXPECT_TRUE(ok(clear));
    EXPECT_EQ(statusCleared.data, bytes({0, 0}));
    EXPECT_EQ(togglesAfter, togglesBefore + 1);
    EXPECT_EQ(queueInactive, -2);
    EXPECT_EQ(queueFirst, 0);
    EXPECT_EQ(queueTwice, -16);
    EXPECT_EQ(cancelled, 1) << "disabling completes the queued transfer as cancelled";
    EXPECT_TRUE(stoppedBySuspend);
    EXPECT_TRUE(wokenByReset);
}

// A DMA buffer outside RAM (or unaligned) is a driver error that stops the
// system rather than letting the controller write to a wrong address.
TEST(Usb, DmaBufferOutsideRamIsFatal)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "the sanitizer's heap is outside the chip's RAM";
#endif
    Settings s(ZV_USB_ENUM_ACM_ONLY);
    auto r = sim::runFirmware([&] {
        startUsb(DRV_USB_ECM_AND_SERIALS);
        enumerate();
        udc_t *udc = drvUsbComposite()->driver.udc;
        const usb_endpoint_descriptor_t d = {7, USB_DT_ENDPOINT, 0x80, 2, 512, 0};
        usbEp_t *ep = udcEpAlloc(udc, &d);
        usbXfer_t *x = udcXferAlloc(udc, ep);
        // An array of the test program lies outside the simulated chip's RAM, so its address alone
        // must cause the stop; endpoint, length and order of calls match a valid transfer.
        static uint32_t hostMemory[16];
        x->buf = hostMemory;
        x->length = sizeof(hostMemory);
        udcEpEnable(udc, ep);
        udcEpQueue(udc, ep, x);
    });
    // The run must end in a panic. An error code from udcEpQueue would let the lambda finish and
    // fail this check.
    EXPECT_TRUE(r.panicked);
}

// DTR dropped on the AT port while its channel is in data mode reaches the
// AT engine once (&D1 escapes to command mode); the same level again does
// nothing.
TEST(Usb, DtrDropOnTheAtPortEscapesDataModeOnce)
{
    Settings s(ZV_USB_ENUM_USBNET_COM);
    int modeAfterDrop = -1, modeAfterRepeat = -1;
    Enumerated e;
    auto r = sim::runFirmware([&] {
        zv_uart_init();
        zorv_at_engine_init();
        // The &D1 setting: when DTR drops, a channel in data mode goes back to taking commands.
        gAtSetting.chsetting.andd = 1;
        startUsb(DRV_USB_ECM_AND_SERIALS);
        zv_usb_driver_init();
        EXPECT_TRUE(zorv_at_userial_create(DRV_SERIAL_NAME('U', 'S', 'L', '0'), 4096, 4096));
        e = enumerate();
        zv_dispatch *ch = zorv_get_dispatch_by_dev(DEV_USB_AT);
        // DTR goes up first, on interface 2, which belongs to "USL0". Without this, the later 0
        // would be no change and nothing would be reported.
        control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 1, 2, 0));
        osiThreadSleep(10);
        zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
        control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 0, 2, 0));
        osiThreadSleep(10);
        modeAfterDrop = zorv_dispatch_get_mode(ch);
        // Back to data mode by hand, so that a second escape would be seen. The repeated 0 is the
        // same level, and the mode must stay as it is set here.
        zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
        control(setupPacket(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 0, 2, 0));
        osiThreadSleep(10);
        modeAfterRepeat = zorv_dispatch_get_mode(ch);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(modeAfterDrop, ZV_DATA_MODE_DATA_ESCAPE);
    EXPECT_EQ(modeAfterRepeat, ZV_DATA_MODE_DATA);
}

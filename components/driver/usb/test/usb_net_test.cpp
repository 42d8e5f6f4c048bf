// The USB network functions on the controller model: a host in the test
// enumerates the ECM and RNDIS compositions, reads their descriptors back,
// runs the RNDIS control messages and moves Ethernet frames both ways
// through the USB Ethernet core.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <string>
#include <vector>

#include "drv_usb.h"
#include "netdev.h"
#include "osi_api.h"
#include "sim_efuse.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_ether.h"
#include "task.h"

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {
int gEnumMode = ZV_USB_ENUM_USBNET_COM;
} // namespace

extern "C" int __wrap_zv_usb_get_enum_mode(void) { return gEnumMode; }

namespace {

using sim::usb::control;
using sim::usb::ControlResult;
using sim::usb::ok;
using sim::usb::setupPacket;

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

std::string le32(uint32_t v) { return bytes({int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)}); }
uint32_t get32(const std::string &s, size_t at)
{
    if (s.size() < at + 4)
        return 0xdeadbeef;
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// The configuration descriptor after SET_CONFIGURATION, and the string
// descriptor reader.
std::string enumerate()
{
    sim::HostAllocScope host;
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    sim::usb::busReset(sim::usb::Speed::High);
    osiThreadSleep(10);
    control(setupPacket(0x00, 5, 5, 0, 0));
    ControlResult head = control(setupPacket(0x80, 6, 0x0200, 0, 9));
    uint16_t total = head.data.size() >= 4 ? uint16_t(uint8_t(head.data[2]) | uint8_t(head.data[3]) << 8) : 0;
    ControlResult cfg = control(setupPacket(0x80, 6, 0x0200, 0, total));
    control(setupPacket(0x00, 9, 1, 0, 0));
    osiThreadSleep(20);
    return cfg.data;
}

std::string stringDesc(uint8_t index)
{
    std::string d = control(setupPacket(0x80, 6, uint16_t(0x0300 | index), 0x0409, 255)).data;
    std::string ascii;
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        ascii.push_back(d[i]);
    return ascii;
}

// An IPv4 packet of `n` bytes (header and a counting payload).
std::string ipv4(size_t n, uint8_t seed = 0)
{
    std::string p(n, 0);
    p[0] = 0x45;
    p[2] = char(n >> 8);
    p[3] = char(n);
    p[8] = 64;
    p[9] = 17;
    for (size_t i = 20; i < n; i++)
        p[i] = char(seed + i);
    return p;
}

const std::string kHostMac = bytes({0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5});
const std::string kDevMac = bytes({0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88});

std::string frame(const std::string &ip, int typeHi = 0x08, int typeLo = 0x00)
{
    return kDevMac + kHostMac + bytes({typeHi, typeLo}) + ip;
}

struct Frames {
    std::vector<std::string> got;
    std::vector<uint32_t> events;
};
Frames *gFrames;

void onFrame(const void *data, uint32_t size, void *)
{
    sim::HostAllocScope host;
    gFrames->got.emplace_back(static_cast<const char *>(data), size);
}
void onEvent(uint32_t event, void *)
{
    sim::HostAllocScope host;
    gFrames->events.push_back(event);
}

drvEther_t *listen(Frames &f)
{
    gFrames = &f;
    drvEther_t *e = netdevEther();
    if (e != nullptr) {
        drvEtherSetEventCB(e, onEvent, nullptr);
        drvEtherSetULDataCB(e, onFrame, nullptr);
    }
    return e;
}

// Submits an IPv4 packet of `n` bytes; false when refused.
bool send(drvEther_t *e, const std::string &packet)
{
    drvEthReq_t *r = drvEtherTxReqAlloc(e);
    if (r == nullptr)
        return false;
    memcpy(r->payload->data, packet.data(), packet.size());
    return drvEtherTxReqSubmit(e, r, uint32_t(packet.size()));
}

} // namespace

TEST(UsbNet, EcmCompositionDescriptorsAndStrings)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    std::string config, mac, iad, ctrl, data;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS));
        drvUsbEnable(0);
        config = enumerate();
        sim::HostAllocScope host;
        if (config.size() >= 9 + 79) {
            iad = stringDesc(uint8_t(config[9 + 7]));
            ctrl = stringDesc(uint8_t(config[9 + 8 + 8]));
            mac = stringDesc(uint8_t(config[9 + 8 + 9 + 10 + 3]));
            data = stringDesc(uint8_t(config[9 + 55]));
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_GE(config.size(), size_t(9 + 79));
    EXPECT_EQ(uint8_t(config[4]), 9) << "ECM's two interfaces and the seven serial functions";
    const std::string ecm = config.substr(9, 79);
    const int sIad = uint8_t(ecm[7]), sCtrl = uint8_t(ecm[16]), sMac = uint8_t(ecm[30]), sData = uint8_t(ecm[55]);
    const int notify = uint8_t(ecm[42]), in = uint8_t(ecm[67]), out = uint8_t(ecm[74]);
    EXPECT_EQ(ecm, bytes({8, 0x0B, 0, 2, 2, 6, 0, sIad,                                // association
                          9, 4, 0, 0, 1, 2, 6, 0, sCtrl,                               // control interface
                          5, 0x24, 0, 0x10, 1,                                         // CDC header
                          5, 0x24, 6, 0, 1,                                            // union
                          13, 0x24, 0x0F, sMac, 0, 0, 0, 0, 0xEA, 5, 0, 0, 0,          // Ethernet networking
                          7, 5, notify, 3, 16, 0, 32,                                  // notification
                          9, 4, 1, 0, 0, 0x0A, 0, 0, sData,                            // data, alternate 0
                          9, 4, 1, 1, 2, 0x0A, 0, 0, sData,                            // data, alternate 1
                          7, 5, in, 2, 0, 2, 0, 7, 5, out, 2, 0, 2, 0}));              // bulk IN, bulk OUT
    EXPECT_EQ(notify & 0x80, 0x80);
    EXPECT_EQ(in & 0x80, 0x80);
    EXPECT_EQ(out & 0x80, 0);
    EXPECT_EQ(iad, "CDC Ethernet Control Modle (ECM)");
    EXPECT_EQ(ctrl, "CDC ECM");
    EXPECT_EQ(mac, "024bb3b9ebe5") << "the host MAC, as cdc_ether reads it";
    EXPECT_EQ(data, "CDC Ethernet Data");
}

TEST(UsbNet, RndisCompositionDescriptors)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    std::string config, iad, ctrl, data;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_RNDIS_AND_SERIALS));
        drvUsbEnable(0);
        config = enumerate();
        sim::HostAllocScope host;
        if (config.size() >= 9 + 66) {
            iad = stringDesc(uint8_t(config[9 + 7]));
            ctrl = stringDesc(uint8_t(config[9 + 16]));
            data = stringDesc(uint8_t(config[9 + 51]));
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_GE(config.size(), size_t(9 + 66));
    const std::string nd = config.substr(9, 66);
    const int sIad = uint8_t(nd[7]), sCtrl = uint8_t(nd[16]), sData = uint8_t(nd[51]);
    const int notify = uint8_t(nd[38]), in = uint8_t(nd[54]), out = uint8_t(nd[61]);
    EXPECT_EQ(nd, bytes({8, 0x0B, 0, 2, 0xE0, 1, 3, sIad,                        // association
                         9, 4, 0, 0, 1, 0xE0, 1, 3, sCtrl,                       // control interface
                         5, 0x24, 0, 0x10, 1, 5, 0x24, 1, 0, 1, 4, 0x24, 2, 0,   // header, call management, ACM
                         5, 0x24, 6, 0, 1,                                       // union
                         7, 5, notify, 3, 8, 0, 0x10,                            // notification
                         9, 4, 1, 0, 2, 0x0A, 0, 0, sData,                       // data
                         7, 5, in, 2, 0, 2, 0, 7, 5, out, 2, 0, 2, 0}));
    EXPECT_EQ(iad, "RNDIS");
    EXPECT_EQ(ctrl, "RNDIS Communications Control");
    EXPECT_EQ(data, "RNDIS Ethernet Data");
}

namespace {

// The ECM composition, enumerated by the host; its Ethernet device with `f`
// listening (null when the composition does not start).
drvEther_t *startEcm(Frames &f, std::string *config)
{
    drvUsbInit();
    if (!drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS))
        return nullptr;
    drvUsbEnable(0);
    *config = enumerate();
    return listen(f);
}

struct EcmSeen {
    std::string notifyAtAlt1, notifyAtNetup;
    std::vector<std::string> up;
    std::string down;
    bool unknownRefused = true;
    unsigned long txDropped = 0;
    int allocated = 0;
    bool sixtyFifth = true;
    int afterNetdown = 0;
    std::string newDest;
    bool afterAlt0 = true;
    std::string seenAfterAlt0;
    std::vector<uint32_t> events;
    bool heldOff = false;
    size_t pendingWhileHeld = 0;
};

} // namespace

TEST(UsbNet, EcmMovesFramesAndKeepsItsRequestPools)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    EcmSeen s;
    Frames f;
    auto r = sim::runFirmware([&] {
        std::string config;
        drvEther_t *e = startEcm(f, &config);
        ASSERT_NE(e, nullptr);
        ASSERT_GE(config.size(), size_t(9 + 79));
        const unsigned notify = uint8_t(config[9 + 42]) & 15, in = uint8_t(config[9 + 67]) & 15,
                       out = uint8_t(config[9 + 74]);
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(ok(control(setupPacket(0x01, 11, 1, 1, 0)))); // data interface, alternate 1
            osiThreadSleep(20);
            s.notifyAtAlt1 = sim::usb::hostIn(notify);
        }
        ASSERT_TRUE(drvEtherNetUp(e));
        osiThreadSleep(20);
        {
            sim::HostAllocScope host;
            s.notifyAtNetup = sim::usb::hostIn(notify);
            sim::usb::hostOut(out, frame(ipv4(100, 1)));
            sim::usb::hostOut(out, frame(ipv4(1500, 2)));
        }
        osiThreadSleep(20);
        // The host's frames are passed up; until they are, the OUT endpoint
        // is not armed again: with the upward path stalled, the host waits.
        ASSERT_TRUE(send(e, ipv4(60, 3)));
        ASSERT_TRUE(send(e, ipv4(1500, 4)));
        osiThreadSleep(20);
        {
            sim::HostAllocScope host;
            s.down = sim::usb::hostIn(in);
        }
        drvEthReq_t *bad = drvEtherTxReqAlloc(e);
        memset(bad->payload->data, 0, 40);
        s.unknownRefused = drvEtherTxReqSubmit(e, bad, 40);
        s.txDropped = e->stats.tx_dropped;
        std::vector<drvEthReq_t *> held;
        while (drvEthReq_t *q = drvEtherTxReqAlloc(e))
            held.push_back(q);
        s.allocated = int(held.size());
        s.sixtyFifth = drvEtherTxReqAlloc(e) != nullptr;
        const uint8_t other[6] = {0x02, 1, 2, 3, 4, 5};
        drvEtherSetHostMac(e, other);
        s.newDest.assign(reinterpret_cast<const char *>(held[0]->payload->ethhd.h_dest), 6);
        drvEtherNetDown(e);
        held.clear();
        while (drvEthReq_t *q = drvEtherTxReqAlloc(e))
            held.push_back(q);
        s.afterNetdown = int(held.size());
        for (drvEthReq_t *q : held)
            drvEtherTxReqFree(e, q);
        ASSERT_TRUE(drvEtherNetUp(e));
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(ok(control(setupPacket(0x01, 11, 0, 1, 0)))); // alternate 0: the channel stops
        }
        osiThreadSleep(20);
        s.afterAlt0 = send(e, ipv4(60, 5));
        sim::HostAllocScope host;
        s.seenAfterAlt0 = sim::usb::hostIn(in);
        s.events = f.events;
    });
    ASSERT_TRUE(r.finished);
    const std::string speed = bytes({0xA1, 0x2A, 0, 0, 0, 0, 8, 0}) + le32(425984000) + le32(425984000);
    EXPECT_EQ(s.notifyAtAlt1, bytes({0xA1, 0, 0, 0, 0, 0, 0, 0}) + speed) << "link closed until the network is up";
    EXPECT_EQ(s.notifyAtNetup, bytes({0xA1, 0, 1, 0, 0, 0, 0, 0}) + speed);
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.got[0], frame(ipv4(100, 1)));
    EXPECT_EQ(f.got[1], frame(ipv4(1500, 2)));
    EXPECT_EQ(s.down, kHostMac + kDevMac + bytes({8, 0}) + ipv4(60, 3) + kHostMac + kDevMac + bytes({8, 0}) +
                          ipv4(1500, 4));
    EXPECT_FALSE(s.unknownRefused) << "neither IPv4, IPv6 nor ARP";
    EXPECT_EQ(s.txDropped, 1u);
    EXPECT_EQ(s.allocated, 64);
    EXPECT_FALSE(s.sixtyFifth);
    EXPECT_EQ(s.newDest, bytes({0x02, 1, 2, 3, 4, 5})) << "requests already held take the new host MAC";
    EXPECT_EQ(s.afterNetdown, 64) << "netdown returns the requests the network side held";
    EXPECT_FALSE(s.afterAlt0);
    EXPECT_EQ(s.seenAfterAlt0, "");
    EXPECT_EQ(s.events, (std::vector<uint32_t>{DRV_ETHER_EVENT_CONNECT, DRV_ETHER_EVENT_DISCONNECT}));
}

// The host polls the notification endpoint only once its network interface
// is open: a connection state it has not read by then and that changed since
// is replaced, so the host reads the current state alone. Told "off" and at
// once "on", Linux's usbnet can lose the "on" and keep the link down.
TEST(UsbNet, EcmHostReadsOnlyTheCurrentConnectionState)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    std::string unread, afterNetdown;
    Frames f;
    auto r = sim::runFirmware([&] {
        std::string config;
        drvEther_t *e = startEcm(f, &config);
        ASSERT_NE(e, nullptr);
        ASSERT_GE(config.size(), size_t(9 + 79));
        const unsigned notify = uint8_t(config[9 + 42]) & 15;
        {
            sim::HostAllocScope host;
            sim::usb::setInPaused(notify, true); /* the host does not poll yet */
            ASSERT_TRUE(ok(control(setupPacket(0x01, 11, 1, 1, 0)))); // data interface, alternate 1
        }
        osiThreadSleep(20);
        ASSERT_TRUE(drvEtherNetUp(e));
        osiThreadSleep(20);
        {
            sim::HostAllocScope host;
            sim::usb::setInPaused(notify, false);
        }
        osiThreadSleep(20);
        {
            sim::HostAllocScope host;
            unread = sim::usb::hostIn(notify);
            sim::usb::setInPaused(notify, true);
        }
        // Down and up again before the host polls: the "off" it never read
        // gives way to the "on".
        drvEtherNetDown(e);
        osiThreadSleep(20);
        ASSERT_TRUE(drvEtherNetUp(e));
        {
            sim::HostAllocScope host;
            sim::usb::setInPaused(notify, false);
        }
        osiThreadSleep(20);
        sim::HostAllocScope host;
        afterNetdown = sim::usb::hostIn(notify);
    });
    ASSERT_TRUE(r.finished);
    const std::string speed = bytes({0xA1, 0x2A, 0, 0, 0, 0, 8, 0}) + le32(425984000) + le32(425984000);
    const std::string on = bytes({0xA1, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(unread, on + speed);
    EXPECT_EQ(afterNetdown, on + speed);
}

namespace {

std::string rndisMsg(uint32_t type, uint32_t id, const std::string &body)
{
    return le32(type) + le32(uint32_t(12 + body.size())) + le32(id) + body;
}

std::string query(uint32_t id, uint32_t oid) { return rndisMsg(4, id, le32(oid) + le32(0) + le32(20) + le32(0)); }

std::string setFilter(uint32_t id, uint32_t filter)
{
    return rndisMsg(5, id, le32(0x0001010E) + le32(4) + le32(20) + le32(0) + le32(filter));
}

std::string packetMsg(const std::string &eth, uint32_t type = 1, uint32_t offset = 36, int64_t length = -1)
{
    uint32_t len = length < 0 ? uint32_t(eth.size()) : uint32_t(length);
    return le32(type) + le32(uint32_t(44 + eth.size())) + le32(offset) + le32(len) + std::string(28, '\0') + eth;
}

struct RndisSeen {
    std::string initNotify, init, supported, filterReply, mac;
    bool longCommand = false;
    bool oversizeStalled = false;
    int fetchedAfterEleven = 0;
    std::string nothingReady;
    std::string liarReply, badSet;
    std::vector<std::string> up;
    unsigned long rxErrors = 0;
    std::string down;
    rndisState_t stateAfterZeroFilter = RNDIS_UNINITIALIZED;
};

} // namespace

TEST(UsbNet, RndisControlMessagesAndPacketFraming)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    RndisSeen s;
    Frames f;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_RNDIS_AND_SERIALS));
        drvUsbEnable(0);
        std::string config = enumerate();
        drvEther_t *e = listen(f);
        ASSERT_NE(e, nullptr);
        ASSERT_GE(config.size(), size_t(9 + 66));
        const unsigned notify = uint8_t(config[9 + 38]) & 15, in = uint8_t(config[9 + 54]) & 15,
                       out = uint8_t(config[9 + 61]);
        sim::HostAllocScope host;
        auto command = [&](const std::string &m) {
            return ok(control(setupPacket(0x21, 0, 0, 0, uint16_t(m.size())), m));
        };
        auto response = [&] { return control(setupPacket(0xA1, 1, 0, 0, 1025)); };
        command(rndisMsg(2, 7, le32(1) + le32(0) + le32(0x4000)));
        osiThreadSleep(5);
        s.initNotify = sim::usb::hostIn(notify);
        s.init = response().data;
        command(query(8, 0x00010101));
        s.supported = response().data;
        // As rndis_host asks: with a 48-byte buffer, a command of two packets.
        s.longCommand = command(rndisMsg(4, 9, le32(0x01010101) + le32(48) + le32(20) + le32(0) + std::string(48, '\0')));
        s.mac = response().data;
        command(setFilter(10, 0x0B));
        s.filterReply = response().data;
        // A command longer than the control buffer never reaches the engine.
        s.oversizeStalled = control(setupPacket(0x21, 0, 0, 0, 600), std::string(600, 'x')).stalled;
        // A message whose length field claims more than arrived: no reply.
        std::string liar = rndisMsg(8, 11, "");
        liar.replace(4, 4, le32(200));
        command(liar);
        s.liarReply = response().data;
        // A SET whose information buffer lies outside the message.
        command(rndisMsg(5, 12, le32(0x0001010E) + le32(4) + le32(0x7ffffff0) + le32(0) + le32(1)));
        s.badSet = response().data;
        // Eleven messages without fetching: ten responses, the eleventh none.
        for (uint32_t i = 0; i < 11; i++)
            command(rndisMsg(8, 100 + i, ""));
        for (int i = 0; i < 12 && response().data.size() == 16; i++)
            s.fetchedAfterEleven++;
        s.nothingReady = response().data;
        // Frames: the 44-byte header is checked before the frame is taken.
        drvEtherNetUp(e);
        sim::usb::hostIn(notify);
        sim::usb::hostOut(out, packetMsg(frame(ipv4(100, 1))));
        sim::usb::hostOut(out, packetMsg(frame(ipv4(100, 2)), 2));           // not a packet message
        sim::usb::hostOut(out, packetMsg(frame(ipv4(100, 3)), 1, 0x7fffff00)); // offset outside
        sim::usb::hostOut(out, packetMsg(frame(ipv4(100, 4)), 1, 36, 5000));  // length outside
        sim::usb::hostOut(out, packetMsg(frame(ipv4(1400, 5))));
        osiThreadSleep(20);
        send(e, ipv4(80, 6));
        osiThreadSleep(10);
        s.rxErrors = e->stats.rx_errors;
        s.down = sim::usb::hostIn(in);
        command(setFilter(13, 0));
        response();
        s.up = f.got;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(s.initNotify, le32(1) + le32(0));
    EXPECT_EQ(s.init, le32(0x80000002) + le32(52) + le32(7) + le32(0) + le32(1) + le32(0) + le32(1) + le32(0) +
                          le32(1) + le32(1580) + le32(0) + le32(0) + le32(0));
    ASSERT_EQ(s.supported.size(), 136u);
    EXPECT_EQ(get32(s.supported, 0), 0x80000004u);
    EXPECT_EQ(get32(s.supported, 4), 136u);
    EXPECT_EQ(get32(s.supported, 16), 112u);
    EXPECT_EQ(get32(s.supported, 20), 16u);
    EXPECT_EQ(get32(s.supported, 24), 0x00010101u);
    EXPECT_EQ(get32(s.supported, 24 + 27 * 4), 0x01020103u);
    EXPECT_TRUE(s.longCommand);
    EXPECT_EQ(s.mac.substr(std::min<size_t>(24, s.mac.size())), kHostMac);
    EXPECT_EQ(s.filterReply, le32(0x80000005) + le32(16) + le32(10) + le32(0));
    EXPECT_TRUE(s.oversizeStalled);
    EXPECT_EQ(s.liarReply, bytes({0})) << "a message longer than what arrived gets no reply";
    EXPECT_EQ(s.badSet, le32(0x80000005) + le32(16) + le32(12) + le32(0xC00000BB));
    EXPECT_EQ(s.fetchedAfterEleven, 10);
    EXPECT_EQ(s.nothingReady, bytes({0})) << "nothing ready: the one zero byte";
    ASSERT_EQ(s.up.size(), 2u);
    EXPECT_EQ(s.up[0], frame(ipv4(100, 1)));
    EXPECT_EQ(s.up[1], frame(ipv4(1400, 5)));
    EXPECT_EQ(s.rxErrors, 3u);
    const std::string sent = kHostMac + kDevMac + bytes({8, 0}) + ipv4(80, 6);
    EXPECT_EQ(s.down, le32(1) + le32(44 + 94) + le32(36) + le32(94) + std::string(28, '\0') + sent);
}

namespace {

// The MAC string of the ECM composition on a chip whose unique id is
// `high`:`low` (an efuse array of its own).
std::string macOfChip(uint32_t high, uint32_t low)
{
    std::string dir = ::testing::TempDir() + "usbnet-efuse-" + std::to_string(getpid()) + "-" + std::to_string(high);
    std::string file = dir + ".bin";
    std::remove(file.c_str());
    sim::efuse::setPath(file);
    if (high != 0 || low != 0) {
        // Double block n is single blocks 2n and 2n + 1.
        sim::efuse::burn(24, high);
        sim::efuse::burn(26, low);
    }
    std::string mac;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
        drvUsbEnable(0);
        std::string config = enumerate();
        sim::HostAllocScope host;
        if (config.size() >= 9 + 79)
            mac = stringDesc(uint8_t(config[9 + 30]));
    });
    std::remove(file.c_str());
    return r.finished ? mac : "(run failed)";
}

} // namespace

TEST(UsbNet, TheHostMacIsTheChipsOwn)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    const std::string blank = macOfChip(0, 0), one = macOfChip(0x12345678, 0x9abcdef0),
                      other = macOfChip(0x12345678, 0x9abcdef1);
    EXPECT_EQ(blank, "024bb3b9ebe5") << "no unique id: the built-in default";
    ASSERT_EQ(one.size(), 12u);
    EXPECT_EQ(one.substr(0, 2), "02") << "locally administered, unicast";
    EXPECT_NE(one, blank);
    EXPECT_NE(one, other) << "two chips, two host MACs";
}

// The host MAC tells chips apart without giving their unique id away (the
// SIM lock's key derives from it, and any USB host reads the MAC): chips
// whose ids differ in one bit must not have MACs that differ in a way the
// bit alone decides, as a mixing that can be undone would give.
TEST(UsbNet, TheHostMacDoesNotGiveTheUniqueIdAway)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    auto value = [](const std::string &mac) {
        uint64_t v = 0;
        for (int i = 5; i >= 1; i--)
            v = v << 8 | std::stoul(mac.substr(size_t(2 * i), 2), nullptr, 16);
        return v;
    };
    constexpr uint64_t kMask = (uint64_t(1) << 40) - 1;
    const uint32_t highs[] = {0x12345678, 0x0badcafe, 0x7f00ff01};
    std::vector<uint64_t> differences;
    for (uint32_t high : highs) {
        const uint32_t low = high * 2654435761u & 0x7fffffff;
        const std::string a = macOfChip(high, low), b = macOfChip(high, low | 0x80000000u);
        ASSERT_EQ(a.size(), 12u);
        ASSERT_EQ(b.size(), 12u);
        differences.push_back((value(b) - value(a)) & kMask);
    }
    auto sameUpToSign = [&](uint64_t x, uint64_t y) { return x == y || ((x + y) & kMask) == 0; };
    EXPECT_FALSE(sameUpToSign(differences[0], differences[1]) && sameUpToSign(differences[0], differences[2]))
        << "one bit of the id moves the MAC by a fixed step";
}

// Each bind of a network function creates the core's work queue (a thread);
// each unbind must end it again, or mode changes leak a thread each.
TEST(UsbNet, ModeChangesDoNotLeakTheCoresThread)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    UBaseType_t before = 0, after = 0, bound = 0;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        // A first round creates what lives on once created (the serial
        // functions' own tasks).
        drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
        drvUsbSetWorkMode(DRV_USB_CHARGER_ONLY);
        osiThreadSleep(5);
        before = uxTaskGetNumberOfTasks();
        for (int i = 0; i < 20; i++) {
            drvUsbSetWorkMode(i % 2 ? DRV_USB_RNDIS_AND_SERIALS : DRV_USB_ECM_AND_SERIALS);
            osiThreadSleep(5);
            bound = uxTaskGetNumberOfTasks();
            drvUsbSetWorkMode(DRV_USB_CHARGER_ONLY);
            osiThreadSleep(5);
        }
        after = uxTaskGetNumberOfTasks();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(bound, before + 1) << "the core's own work queue while a network function is bound";
    EXPECT_EQ(after, before);
}

// Mode 6: ECM first (as in mode 5), then the CDC ACM port its name promises
// and six serial functions (a seventh would need a thirteenth IN endpoint),
// each on the lowest free interfaces.
TEST(UsbNet, Mode6BuildsEcmWithTheAcmPort)
{
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    std::string config;
    auto r = sim::runFirmware([&] {
        drvUsbInit();
        ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_ECM_ACM_SERIALS));
        drvUsbEnable(0);
        config = enumerate();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_GE(config.size(), size_t(9 + 79 + 66));
    EXPECT_EQ(uint8_t(config[4]), 10) << "ECM 2, ACM 2, six serial functions";
    const std::string ecm = config.substr(9, 79), acm = config.substr(9 + 79, 66);
    EXPECT_EQ(ecm.substr(0, 7), bytes({8, 0x0B, 0, 2, 2, 6, 0}));
    EXPECT_EQ(ecm.substr(17, 10), bytes({5, 0x24, 0, 0x10, 1, 5, 0x24, 6, 0, 1}));
    EXPECT_EQ(acm.substr(0, 7), bytes({8, 0x0B, 20, 2, 2, 2, 1})) << "the ACM port at interfaces 20 and 21";
}

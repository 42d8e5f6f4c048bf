// The USB serial debug port over the single debug serial function of USB
// work mode 4, against the controller model's host side: which tags make a
// port, nothing is sent before the host opened the port, a host that sends
// more than the receive FIFO holds is held off instead of losing bytes, and a
// packet larger than one transfer arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string.h>
#include <vector>

#include "drv_debug_userial.h"
#include "drv_usb.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "osi_mem.h"
#include "osi_trace.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_udc.h"

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

using sim::usb::control;
using sim::usb::ControlResult;
using sim::usb::ok;
using sim::usb::setupPacket;

constexpr uint32_t kUsl1 = OSI_MAKE_TAG('U', 'S', 'L', '1');
constexpr uint32_t kHostPacketsMode = 0x601; /* host packets, commands, blue screen */
constexpr size_t kFifoSize = 8224;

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

/* The trace stream as it leaves: frames of sync 0xAD, a 16-bit big-endian
 * length and that many bytes plus one, trace frames padded with zeros to 4
 * bytes. Returns false at the first byte that fits none of it. */
bool splitStream(const std::string &s, size_t *traceFrames, std::vector<std::string> *others)
{
    size_t pos = 0;
    while (pos < s.size()) {
        uint8_t b = uint8_t(s[pos]);
        if (b == 0) {
            pos++;
            continue;
        }
        if (b != 0xAD || pos + 4 > s.size())
            return false;
        size_t len = size_t(uint8_t(s[pos + 1])) << 8 | uint8_t(s[pos + 2]);
        if (pos + 4 + len > s.size())
            return false;
        uint8_t flow = uint8_t(s[pos + 3]);
        if (flow == 0x98 || flow == 0x97)
            ++*traceFrames;
        else
            others->push_back(s.substr(pos, 4 + len));
        pos += 4 + len;
    }
    return true;
}

/* The host-command port carrying the trace: a stream far larger than the
 * port's transfers arrives whole, with a packet in it unbroken. The trace
 * stream's chunks are the transfers' own buffers where they lie in RAM: the
 * packet (queued by reference from the heap) leaves as one transfer larger
 * than the port's 4096-byte bounce buffer. */
TEST(DebugUserialPort, TheTraceStreamAndAPacketLeaveWhole)
{
    struct TraceSeen {
        bool enumerated = false, sent = false;
        std::string stream;
        size_t largestTransfer = 0;
    };
    static TraceSeen seen;
    seen = TraceSeen{};
    static const std::string packet = [] {
        std::string payload = pattern(6000, 9);
        std::string f = {char(0xAD), char((payload.size() + 1) >> 8), char(payload.size() + 1), char(0xFD)};
        f += payload;
        uint8_t check = 0xFD;
        for (char c : payload)
            check ^= uint8_t(c);
        return f + char(check);
    }();
    ASSERT_TRUE(sim::runFirmware([] {
        drvUsbInit();
        drvDebugPort_t *port = drvDebugUserialPortCreate(kUsl1, kHostPacketsMode | 0x100);
        drvUsbSetWorkMode(DRV_USB_NPI_SERIAL);
        drvUsbEnable(0);
        seen.enumerated = enumerate();
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(1, std::string(1, '\0')); /* the host opens the port */
        }
        osiThreadSleep(20);
        /* In batches the trace buffers hold, so none is dropped there. */
        for (int i = 0; i < 2000; i++) {
            OSI_LOGI("trace record %d of the stream through the USB debug port, padded to some length", i);
            if (i % 50 == 49)
                osiThreadSleep(5);
        }
        void *inRam = osiMalloc(packet.size());
        memcpy(inRam, packet.data(), packet.size());
        seen.sent = drvDebugPortSendPacket(port, inRam, unsigned(packet.size()));
        for (int i = 0; i < 100; i++) {
            osiThreadSleep(20);
            sim::HostAllocScope host;
            seen.stream += sim::usb::hostIn(1);
            for (const std::string &c : sim::usb::hostInChunks(1))
                seen.largestTransfer = std::max(seen.largestTransfer, c.size());
        }
        osiFree(inRam);
    }).finished);
    ASSERT_TRUE(seen.enumerated);
    EXPECT_TRUE(seen.sent);
    size_t traceFrames = 0;
    std::vector<std::string> others;
    EXPECT_TRUE(splitStream(seen.stream, &traceFrames, &others)) << seen.stream.size() << " bytes";
    EXPECT_GT(seen.stream.size(), 40000u);
    EXPECT_GE(traceFrames, 2000u);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0] == packet);
    EXPECT_GT(seen.largestTransfer, 4096u);
}

namespace modemlog {

/* The modem side's log rings, in the modem's part of RAM. */
constexpr uint32_t kCpRecord = 0x80040000u, kCpRing = kCpRecord + 0x100u;
constexpr uint32_t kZspRecord = 0x80044000u, kZspRing = kZspRecord + 0x100u;
constexpr uint32_t kRingLength = 8192;
constexpr uint32_t kModemLogMode = 0x410; /* modem log, blue screen */

const halShmemRegion_t kRegions[] = {
    {MODEM_LOG_REGION_CP, kCpRecord, 0x2100u, 0},
    {MODEM_LOG_REGION_ZSP, kZspRecord, 0x1000u, 0},
};

modemLogBuf_t *record(uint32_t address) { return reinterpret_cast<modemLogBuf_t *>(uintptr_t(address)); }

void setUp(modemLogBuf_t *b, uint32_t head, uint32_t length, uint16_t status)
{
    memset(const_cast<modemLogBuf_t *>(b), 0, sizeof(*b));
    b->head = head;
    b->length = length;
    b->overflow_index = length;
    b->port = MODEM_LOG_PORT;
    b->status = status;
}

struct Seen {
    bool created = false, enumerated = false;
    std::string atHost, quietAtHost, zspAtHost;
    size_t pendingAtEnd = 0;
};

/* The modem processor's log ring, written by the modem model, leaves through
 * the modem-log port straight from shared memory: every byte the modem logs arrives at the host in
 * order, across several wraps of the ring, some at the overflow index. A ring
 * that is not set up (status) or has no power-of-two length sends nothing. */
TEST(DebugUserialPort, ModemLogRingArrivesWholeAcrossWraps)
{
    static Seen seen;
    seen = Seen{};
    static std::string logged, zspLogged;
    logged.clear();
    zspLogged.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 2;
        modemLogBuf_t *cp = record(kCpRecord), *zsp = record(kZspRecord);
        auto *cpRing = reinterpret_cast<uint8_t *>(uintptr_t(kCpRing));
        setUp(cp, kCpRing, kRingLength, 0x4F4E); /* not set up yet */
        setUp(zsp, kZspRing / 2, 3000, MODEM_LOG_STATUS_OK);
        zsp->wr_index = 400;
        drvUsbInit();
        drvDebugPort_t *port = drvDebugUserialPortCreate(kUsl1, kModemLogMode);
        seen.created = port != nullptr;
        drvUsbSetWorkMode(DRV_USB_NPI_SERIAL);
        drvUsbEnable(0);
        seen.enumerated = enumerate();
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(1, std::string(1, '\0')); /* the host opens the port */
        }
        memcpy(cpRing, "not yet", 8);
        cp->wr_index = 8;
        osiThreadSleep(100);
        {
            sim::HostAllocScope host;
            seen.quietAtHost = sim::usb::hostIn(1);
        }
        ASSERT_TRUE(sim::modem::setUpLogRings());
        ASSERT_EQ(cp->length, kRingLength);
        ASSERT_EQ(cp->head, kCpRing);

        std::string rec;
        for (int i = 0; i < 300;) {
            {
                sim::HostAllocScope host;
                size_t size = 4 * (8 + (i * 37) % 180);
                rec.assign(size, '\0');
                for (size_t k = 0; k < size; k++)
                    rec[k] = char(i * 7 + k);
            }
            if (sim::modem::writeLog(sim::modem::LogRing::Cp, rec)) {
                sim::HostAllocScope host;
                logged += rec;
                i++;
            } else {
                osiThreadSleep(5);
            }
            if (i % 25 == 0) {
                sim::HostAllocScope host;
                seen.atHost += sim::usb::hostIn(1);
            }
        }
        for (int i = 0; i < 200; i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            seen.atHost += sim::usb::hostIn(1);
        }
        seen.pendingAtEnd = (cp->wr_index - cp->rd_index) & (kRingLength - 1);
        /* The DSP's ring (word-addressed) leaves when the modem's has
         * nothing. */
        for (int i = 0; i < 40;) {
            {
                sim::HostAllocScope host;
                rec.assign(size_t(4 * (5 + i % 30)), char('a' + i % 26));
            }
            if (sim::modem::writeLog(sim::modem::LogRing::Zsp, rec)) {
                sim::HostAllocScope host;
                zspLogged += rec;
                i++;
            } else {
                osiThreadSleep(5);
            }
        }
        for (int i = 0; i < 20; i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            seen.zspAtHost += sim::usb::hostIn(1);
        }
    }).finished);
    EXPECT_GT(zspLogged.size(), 2048u); /* the DSP's ring wrapped too */
    EXPECT_TRUE(seen.zspAtHost == zspLogged) << seen.zspAtHost.size() << " of " << zspLogged.size();
    ASSERT_TRUE(seen.created);
    ASSERT_TRUE(seen.enumerated);
    EXPECT_EQ(seen.quietAtHost.size(), 0u);
    EXPECT_GT(logged.size(), 3 * kRingLength);
    EXPECT_EQ(seen.pendingAtEnd, 0u);
    EXPECT_EQ(seen.atHost.size(), logged.size());
    EXPECT_TRUE(seen.atHost == logged);
}

} // namespace modemlog

} // namespace

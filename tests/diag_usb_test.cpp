// The diag channel end to end over USB: the virtual module boots with the
// saved USB work mode of the single debug serial port ("USL1", where the
// diag device setting puts the diag channel), a USB host (the controller
// model's host side) enumerates it, sends HDLC-framed diag requests on the
// bulk OUT endpoint and reads the answers from the bulk IN endpoint. The
// framing is done here on its own, not with the firmware's codec.

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_start.h"
#include "drv_usb.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_lcd.h"
#include "sim_module.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_udc.h"
#include "vfs.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

using sim::usb::control;
using sim::usb::ControlResult;
using sim::usb::ok;
using sim::usb::setupPacket;

/* ---- the host's side of the cable, run on a firmware thread that sleeps
 * while the device works ---- */

/* Reset, address, configuration; the bulk endpoints of the one interface. */
bool enumerate(uint8_t *in, uint8_t *out)
{
    sim::HostAllocScope host;
    sim::usb::plugHost(); /* VBUS: the module detects a host by its charger input */
    for (int i = 0; i < 400 && !sim::usb::attached(); i++)
        osiThreadSleep(5);
    if (!sim::usb::attached())
        return false;
    sim::usb::busReset(sim::usb::Speed::High);
    osiThreadSleep(10);
    bool good = ok(control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 64))) &&
                ok(control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 7, 0, 0)));
    ControlResult cfg = control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255));
    good = good && ok(cfg) && ok(control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0)));
    *in = *out = 0;
    const std::string &c = cfg.data;
    for (size_t i = 0; i + 2 <= c.size() && uint8_t(c[i]) >= 2; i += uint8_t(c[i])) {
        if (uint8_t(c[i + 1]) == USB_DT_ENDPOINT && (uint8_t(c[i + 3]) & 3) == 2)
            (uint8_t(c[i + 2]) & 0x80 ? *in : *out) = uint8_t(c[i + 2]);
    }
    return good && *in != 0 && *out != 0;
}

std::string hdlc(const std::string &packet)
{
    std::string f = "\x7e";
    for (char ch : packet) {
        if (ch == 0x7e || ch == 0x7d) {
            f.push_back(0x7d);
            f.push_back(char(ch ^ 0x20));
        } else {
            f.push_back(ch);
        }
    }
    f.push_back(0x7e);
    return f;
}

/* Complete frames out of the received bytes (kept across calls). */
std::vector<std::string> unframe(std::string &pending)
{
    std::vector<std::string> packets;
    size_t start;
    while ((start = pending.find('\x7e')) != std::string::npos) {
        size_t end = pending.find('\x7e', start + 1);
        if (end == std::string::npos)
            break;
        std::string body, raw = pending.substr(start + 1, end - start - 1);
        for (size_t i = 0; i < raw.size(); i++)
            body.push_back(raw[i] == 0x7d && i + 1 < raw.size() ? char(raw[++i] ^ 0x20) : raw[i]);
        if (!body.empty())
            packets.push_back(body);
        pending.erase(0, end);
    }
    return packets;
}

std::string le16(unsigned v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

std::string diagPacket(uint32_t seq, uint8_t type, uint8_t subtype, const std::string &payload)
{
    return le32(seq) + le16(unsigned(8 + payload.size())) + char(type) + char(subtype) + payload;
}

struct Answer {
    bool got = false;
    uint32_t seq = 0;
    unsigned len = 0;
    uint8_t type = 0, subtype = 0;
    std::string payload;
};

/* Sends one request and waits (up to 2 s of module time) for the answer
 * with its sequence number. */
Answer request(uint8_t in, uint8_t out, uint32_t seq, uint8_t type, uint8_t subtype, const std::string &payload)
{
    sim::HostAllocScope host;
    static std::string pending;
    sim::usb::hostOut(out & 0x0f, hdlc(diagPacket(seq, type, subtype, payload)));
    Answer a;
    for (int i = 0; i < 400 && !a.got; i++) {
        osiThreadSleep(5);
        pending += sim::usb::hostIn(in & 0x0f);
        for (const std::string &p : unframe(pending)) {
            if (p.size() < 8)
                continue;
            uint32_t s;
            memcpy(&s, p.data(), 4);
            if (s != seq)
                continue;
            a.got = true;
            a.seq = s;
            a.len = uint8_t(p[4]) | uint8_t(p[5]) << 8;
            a.type = uint8_t(p[6]);
            a.subtype = uint8_t(p[7]);
            a.payload = p.substr(8);
        }
    }
    return a;
}

struct Seen {
    bool enumerated = false;
    std::map<std::string, Answer> answers;
    std::string nvItem, fileContent;
    int savedMode = -1;
};
Seen gSeen;

void powerOff() { sim::kernel::requestStop(sim::kernel::StopReason::PowerOff); }

TEST(DiagUsb, TheDiagChannelAnswersOverTheUsbDebugSerialPort)
{
    std::string dir = ::testing::TempDir() + "diag-usb-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    gSeen = Seen{};
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    /* The firmware's warnings and errors, to explain an extra boot. */
    options.consoleLevel = OSI_LOG_LEVEL_WARN;
    options.limitMs = 120000;
    options.afterStartup = [](unsigned boot) {
        if (boot == 0) {
            /* The single debug serial port as the saved work mode. */
            gSysnvUsbWorkMode = DRV_USB_NPI_SERIAL;
            osiSysnvSave();
            osiShutdown(OSI_SHUTDOWN_RESET);
            return;
        }
        gSeen.savedMode = gSysnvUsbWorkMode;
        /* What the NV and file requests read. */
        std::string item(300, '\0'), file(5000, '\0');
        for (size_t i = 0; i < item.size(); i++)
            item[i] = char(i * 7);
        for (size_t i = 0; i < file.size(); i++)
            file[i] = char(0x70 + i % 16); /* 0x7D and 0x7E need escaping */
        nvmWriteItem(603, item.data(), uint32_t(item.size()));
        vfs_mkfilepath("/user/diag/read.bin", 0);
        vfs_file_write("/user/diag/read.bin", file.data(), file.size());
        {
            sim::HostAllocScope host;
            gSeen.nvItem = item;
            gSeen.fileContent = file;
        }
        uint8_t in = 0, out = 0;
        bool enumerated = enumerate(&in, &out);
        gSeen.enumerated = enumerated;
        if (enumerated) {
            auto ask = [&](const char *name, uint32_t seq, uint8_t type, uint8_t subtype, const std::string &payload) {
                Answer a = request(in, out, seq, type, subtype, payload);
                sim::HostAllocScope host;
                gSeen.answers[name] = a;
            };
            ask("version", 0x1001, 0, 0, "");
            ask("nv read", 0x1002, 13, 0, le16(603));
            ask("nv read missing", 0x1003, 13, 0, le16(9999));
            ask("nv size", 0x1004, 13, 5, le16(603));
            ask("ping", 0x1005, 5, 32, "");
            ask("unknown type", 0x1006, 200, 3, "abc");
            ask("type 255", 0x1007, 255, 0, "");
            ask("file read", 0x1008, 5, 74, le32(0) + le16(4000) + std::string("/user/diag/read.bin") + '\0');
            /* The camera preview on the board's LCD: the sensor's test
             * pattern for half a second, then off (the panel keeps the last
             * frame, as "lcd.png" of the run directory shows). */
            ask("camera start", 0x1009, 57, 25, std::string(1, '\0'));
            osiThreadSleep(500);
            ask("camera stop", 0x100A, 57, 25, std::string(1, '\1'));
            ask("camera bad command", 0x100B, 57, 25, std::string(1, '\7'));
        }
        powerOff();
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    sim::usb::unplugHost();
    unsigned w = 0, h = 0;
    std::vector<uint8_t> lcd;
    bool lcdRead = sim::lcd::readPng(dir + "/lcd.png", w, h, lcd);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result.boots, 2u);
    EXPECT_EQ(gSeen.savedMode, int(DRV_USB_NPI_SERIAL));
    ASSERT_TRUE(gSeen.enumerated);
    auto &a = gSeen.answers;

    ASSERT_TRUE(a["version"].got);
    EXPECT_EQ(a["version"].type, 0);
    EXPECT_EQ(a["version"].len, 8u + 151u);
    EXPECT_NE(a["version"].payload.find("\nManufacturer:    DRAVIK"), std::string::npos);

    ASSERT_TRUE(a["nv read"].got);
    EXPECT_EQ(a["nv read"].subtype, 0);
    EXPECT_EQ(a["nv read"].payload, le16(603) + gSeen.nvItem);

    ASSERT_TRUE(a["nv read missing"].got);
    EXPECT_EQ(a["nv read missing"].subtype, 4);
    EXPECT_EQ(a["nv read missing"].len, 8u);

    ASSERT_TRUE(a["nv size"].got);
    EXPECT_EQ(a["nv size"].payload, le16(603) + le16(300));

    ASSERT_TRUE(a["ping"].got);
    EXPECT_EQ(a["ping"].payload, std::string(1, '\1'));

    ASSERT_TRUE(a["unknown type"].got);
    EXPECT_EQ(a["unknown type"].type, 200);
    EXPECT_EQ(a["unknown type"].subtype, 3);
    EXPECT_EQ(a["unknown type"].len, 8u);

    ASSERT_TRUE(a["type 255"].got);
    EXPECT_EQ(a["type 255"].type, 213);

    /* An answer larger than one transfer of the port. */
    ASSERT_TRUE(a["file read"].got);
    EXPECT_EQ(a["file read"].payload, le16(4000) + gSeen.fileContent.substr(0, 4000));

    for (const char *name : {"camera start", "camera stop", "camera bad command"}) {
        ASSERT_TRUE(a[name].got) << name;
        EXPECT_EQ(a[name].type, 57) << name;
        EXPECT_EQ(a[name].subtype, 25) << name;
    }
    EXPECT_EQ(a["camera start"].payload, std::string(1, '\0'));
    EXPECT_EQ(a["camera stop"].payload, std::string(1, '\0'));
    EXPECT_EQ(a["camera bad command"].payload, std::string(1, '\1'));
    /* Eight vertical bars, each known by which channels are lit: white,
     * yellow, cyan, green, magenta, red, blue, black. */
    ASSERT_TRUE(lcdRead);
    ASSERT_EQ(w, 240u);
    ASSERT_EQ(h, 320u);
    const char *const kBars[8] = {"RGB", "RG", "GB", "G", "RB", "R", "B", ""};
    for (unsigned bar = 0; bar < 8; bar++) {
        for (unsigned y : {10u, 160u, 310u}) {
            const uint8_t *p = &lcd[(size_t(y) * w + bar * 30 + 15) * 3];
            std::string lit = std::string(p[0] > 128 ? "R" : "") + (p[1] > 128 ? "G" : "") + (p[2] > 128 ? "B" : "");
            EXPECT_EQ(lit, kBars[bar]) << "bar " << bar << " row " << y;
        }
    }
}

} // namespace

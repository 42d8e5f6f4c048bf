// The diag channel and its commands on a port in host memory: framing,
// the handler table, AT over diag, the run-mode check, memory, files, efuse
// and NV commands, and what a locked module refuses.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../fs/vfs/test/vfs_memfs.h"
#include "calclib.h"
#include "diag.h"
#include "diag_cmd.h"
#include "diag_frames.h"
#include "drv_debug_access.h"
#include "hal_chip.h"
#include "hal_efuse.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_bitmap.h"
#include "osi_hdlc.h"
#include "osi_pm.h"
#include "sim_debug_port.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

using diagtest::Bytes;
using diagtest::hdlc;
using diagtest::le16;
using diagtest::le32;
using diagtest::packet;
using diagtest::unframe;

uint32_t rd16(const Bytes &b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t rd32(const Bytes &b, size_t at) { return rd16(b, at) | (rd16(b, at + 2) << 16); }

struct Bench {
    sim::MemDebugPort port{"USL2", 0x602};
    Bench()
    {
        diagInit(port.port());
        port.takeSent();
    }
    std::vector<Bytes> exchange(const Bytes &raw_packet)
    {
        port.receive(hdlc(raw_packet));
        // Answers that touch the efuse array take milliseconds.
        for (int waited = 0; waited < 2000 && port.sentCount() == 0; waited += 10)
            osiThreadSleep(10);
        osiThreadSleep(20);
        std::vector<Bytes> out;
        for (const Bytes &f : port.takeSent())
            out.push_back(unframe(f));
        return out;
    }
    Bytes one(const Bytes &raw_packet)
    {
        auto all = exchange(raw_packet);
        return all.size() == 1 ? all[0] : Bytes{};
    }
};

void run(const std::function<void()> &body)
{
    sim::RunResult r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(DiagChannel, InitAnnouncesNormalBootAndAnswersReservedUnknownAndShortPackets)
{
    run([] {
        sim::MemDebugPort port{"USL2", 0x602};
        diagInit(port.port());
        auto sent = port.takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(unframe(sent[0]), packet(5, 0x80, {0, 0, 0, 0}, 0));

        auto exchange = [&](const Bytes &raw) {
            port.receive(hdlc(raw));
            osiThreadSleep(20);
            std::vector<Bytes> out;
            for (const Bytes &f : port.takeSent())
                out.push_back(unframe(f));
            return out;
        };
        // 10 bytes whose len says 12: dropped without an answer.
        EXPECT_TRUE(exchange(packet(0, 0, {1, 2}, 7, 2)).empty());
        // An unregistered type: its own head with len 8.
        auto a = exchange(packet(200, 3, {9, 9, 9}, 77));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], packet(200, 3, {}, 77));
        // Type 255: answered as type 213.
        a = exchange(packet(255, 6, {}, 88));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], packet(213, 0, {}, 88));
        // Software version: the 151-byte board information.
        a = exchange(packet(0, 0));
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(a[0].size(), 8u + DIAG_BOARD_INFO_SIZE);
        EXPECT_EQ(std::string(a[0].begin() + 8, a[0].begin() + 32), "\nManufacturer:    DRAVIK");
        // Two packets in one read, and flag bytes inside the payload.
        Bytes two = hdlc(packet(201, 0, {0x7E, 0x7D}, 1));
        Bytes second = hdlc(packet(202, 0, {}, 2));
        two.insert(two.end(), second.begin(), second.end());
        port.receive(two);
        osiThreadSleep(20);
        sent = port.takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(unframe(sent[0]), packet(201, 0, {}, 1));
        EXPECT_EQ(unframe(sent[1]), packet(202, 0, {}, 2));
        // Registration: 255 is refused; NULL restores the unknown answer.
        EXPECT_FALSE(diagRegisterCmdHandle(255, nullptr, nullptr));
        EXPECT_FALSE(diagOutputPacket(nullptr, 1));
    });
}

TEST(DiagChannel, AtOverDiag)
{
    run([] {
        Bench b;
        struct Seen {
            int notified = 0;
        } seen;
        diagAtCfg_t cfg = {64, [](void *ctx) { static_cast<Seen *>(ctx)->notified++; }, &seen};
        diagAt_t *at = diagAtCreate(&cfg);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(diagAtCreate(nullptr), nullptr);
        ASSERT_TRUE(diagAtOpen(at));
        // Check packets: subtypes 155 and 156 are answered, others are not.
        EXPECT_EQ(b.one(packet(99, 155, {1}, 5)), packet(99, 155, {}, 5));
        EXPECT_EQ(b.one(packet(100, 156, {}, 6)), packet(100, 156, {}, 6));
        EXPECT_TRUE(b.exchange(packet(99, 1)).empty());
        // Data packets fill the FIFO, tell the owner and answer nothing.
        EXPECT_TRUE(b.exchange(packet(155, 0, {'A', 'T', '\r'})).empty());
        EXPECT_EQ(seen.notified, 1);
        EXPECT_EQ(diagAtReadAvail(at), 3);
        char buf[8] = {};
        EXPECT_EQ(diagAtRead(at, buf, sizeof(buf)), 3);
        EXPECT_STREQ(buf, "AT\r");
        // A write of 20 bytes: one 28-byte packet of type 156.
        EXPECT_EQ(diagAtWrite(at, "0123456789abcdefghij", 20), 20);
        auto sent = b.port.takeSent();
        ASSERT_EQ(sent.size(), 1u);
        Bytes w = unframe(sent[0]);
        ASSERT_EQ(w.size(), 28u);
        EXPECT_EQ(rd16(w, 4), 28u);
        EXPECT_EQ(w[6], 156);
        b.port.failSends(true);
        EXPECT_EQ(diagAtWrite(at, "x", 1), -1);
        b.port.failSends(false);
        // After close, type 155 is an unknown command again.
        diagAtClose(at);
        EXPECT_EQ(b.one(packet(155, 0, {'x'}, 9)), packet(155, 0, {}, 9));
        diagAtDestroy(at);
        EXPECT_EQ(diagAtRead(nullptr, buf, 1), -1);
    });
}

TEST(DiagRunMode, UartAnswerDecidesTheMode)
{
    struct Case {
        int subtype; // -1: no answer
        int mode;
    };
    const Case cases[] = {{0x85, 5}, {0x90, 1}, {0x95, 7}, {0x42, 0}, {-1, 0}};
    for (const Case &c : cases) {
        int got = -100;
        Bytes request;
        run([&] {
            sim::MemDebugPort port{"URT1"};
            if (c.subtype >= 0)
                port.receive(hdlc(packet(254, uint8_t(c.subtype))));
            int64_t start = osiUpTime();
            got = diagRunModeCheck(port.port());
            auto sent = port.takeSent();
            sim::HostAllocScope host;
            if (!sent.empty())
                request = unframe(sent[0]);
            EXPECT_LE(osiUpTime() - start, 250);
        });
        EXPECT_EQ(got, c.mode) << c.subtype;
        EXPECT_EQ(request, packet(254, 1, {}, 0));
    }
}

// Memory request {signal, packet_size, access_mode, access_addr, access_size}.
Bytes mcu(uint16_t signal, uint32_t mode, uint32_t addr, uint32_t units, const Bytes &data = {})
{
    Bytes p;
    le16(p, signal);
    le16(p, uint32_t(16 + data.size()));
    le32(p, mode);
    le32(p, addr);
    le32(p, units);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(DiagMemory, ReadsAndLockedWrites)
{
    run([] {
        Bench b;
        // External RAM that nothing uses here: the application image's window.
        auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_APPIMG_RAM_ADDRESS));
        for (int i = 0; i < 4096; i++)
            mem[i] = uint8_t(i);
        const uint32_t addr = uint32_t(uintptr_t(mem));
        // Reads need the production modes or the unlock as well.
        drvDebugAccessSetUnlocked(true);
        // 4 units of 4 bytes: 16 data bytes, result 0.
        Bytes a = b.one(packet(11, 0, mcu(0xA003, 2, addr, 4)));
        ASSERT_EQ(a.size(), 8u + 16 + 16);
        EXPECT_EQ(rd32(a, 16), 0u);
        EXPECT_EQ(rd16(a, 10), 32u);
        EXPECT_EQ(0, memcmp(&a[24], mem, 16));
        // 2049 bytes: result 3; the efuse cache (key words): result 2.
        a = b.one(packet(11, 0, mcu(0xA003, 0, addr, 2049)));
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(rd32(a, 16), 3u);
        a = b.one(packet(11, 0, mcu(0xA003, 2, uint32_t(uintptr_t(&gEfuseCache)), 1)));
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(rd32(a, 16), 2u);
        // A packet_size that disagrees with len: no answer.
        Bytes lying = mcu(0xA003, 2, addr, 1);
        lying[2] = 99;
        EXPECT_TRUE(b.exchange(packet(11, 0, lying)).empty());
        // Writes: refused while locked (result 2, memory unchanged), done
        // when unlocked.
        drvDebugAccessSetUnlocked(false);
        a = b.one(packet(11, 0, mcu(0xA004, 0, addr, 4, {9, 9, 9, 9})));
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(rd32(a, 16), 2u);
        EXPECT_EQ(mem[0], 0);
        drvDebugAccessSetUnlocked(true);
        a = b.one(packet(11, 0, mcu(0xA004, 0, addr, 4, {9, 9, 9, 9})));
        ASSERT_EQ(a.size(), 24u);
        EXPECT_EQ(rd32(a, 16), 0u);
        EXPECT_EQ(mem[3], 9);
    });
}

// What a tool may look at depends on the module's state: in a normal boot,
// locked, it reads no memory, neither the unique id that the SIM lock's key
// derives from (nor its efuse blocks), and it cannot switch the trace
// output; the production modes and the unlock allow all of it.
TEST(DiagInspection, MemoryUniqueIdAndTraceSwitchOnlyInProductionModesOrUnlocked)
{
    struct Case {
        const char *name;
        osiBootMode_t mode;
        bool unlocked;
        bool allowed;
    };
    const Case cases[] = {
        {"normal boot, locked", OSI_BOOTMODE_NORMAL, false, false},
        {"normal boot, unlocked", OSI_BOOTMODE_NORMAL, true, true},
        {"calibration boot", OSI_BOOTMODE_CALIB, false, true},
        {"baseband-test boot", OSI_BOOTMODE_BBAT, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            osiSetBootMode(c.mode);
            drvDebugAccessSetUnlocked(c.unlocked);
            Bench b;
            auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_APPIMG_RAM_ADDRESS));
            memcpy(mem, "\x5A\xA5\x3C\xC3", 4);
            Bytes a = b.one(packet(11, 0, mcu(0xA003, 0, uint32_t(uintptr_t(mem)), 4)));
            ASSERT_GE(a.size(), 24u);
            EXPECT_EQ(rd32(a, 16), c.allowed ? 0u : 2u) << "memory read result";
            EXPECT_EQ(a.size(), c.allowed ? 28u : 24u);

            // The unique id: 16 hexadecimal characters, or one byte 0.
            a = b.one(packet(5, 50));
            EXPECT_EQ(a.size(), c.allowed ? 8u + 16 : 8u + 1) << "unique id";
            // Its efuse blocks, double and single.
            for (uint16_t id : {uint16_t(0x8000 | 12), uint16_t(0x8000 | 13), uint16_t(24), uint16_t(27)}) {
                Bytes req;
                le16(req, id);
                a = b.one(packet(5, 89, req));
                EXPECT_EQ(a.size(), c.allowed ? 8u + 6 : 10u) << "efuse block " << std::hex << id;
            }
            // A block beside them reads in every mode.
            a = b.one(packet(5, 89, Bytes{23, 0}));
            EXPECT_EQ(a.size(), 8u + 6);

            // The trace switch: off, then on.
            osiTraceSetOutputEnable(true);
            Bytes off = b.one(packet(5, 38));
            EXPECT_EQ(osiTraceIsOutputEnable(), !c.allowed) << "trace output after the switch-off";
            EXPECT_EQ(off, c.allowed ? Bytes{} : packet(5, 38, {0xFF, 0xFF}));
            osiTraceSetOutputEnable(false);
            b.exchange(packet(5, 37));
            EXPECT_EQ(osiTraceIsOutputEnable(), c.allowed) << "trace output after the switch-on";
            drvDebugAccessSetUnlocked(false);
        });
    }
}

Bytes pathPayload(const char *path)
{
    return Bytes(path, path + strlen(path) + 1);
}

Bytes fileWrite(uint32_t offset, const char *path, const std::string &data)
{
    Bytes p;
    le32(p, offset);
    le16(p, uint32_t(data.size()));
    Bytes pp = pathPayload(path);
    p.insert(p.end(), pp.begin(), pp.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes fileRead(uint32_t offset, uint32_t count, const char *path)
{
    Bytes p;
    le32(p, offset);
    le16(p, count);
    Bytes pp = pathPayload(path);
    p.insert(p.end(), pp.begin(), pp.end());
    return p;
}

uint32_t status16(const Bytes &a) { return a.size() == 10 ? rd16(a, 8) : 0xDEAD; }

TEST(DiagToolbox, FilesUnderTheLockAndInsideTheFileSystems)
{
    run([] {
        ASSERT_NE(memfs::mount("/"), nullptr);
        Bench b;
        EXPECT_EQ(status16(b.one(packet(5, 75, fileWrite(0, "/cfg/x.bin", "abc")))), 0xFFFFu);
        struct stat st;
        EXPECT_NE(vfs_stat("/cfg/x.bin", &st), 0);
        drvDebugAccessSetUnlocked(true);
        EXPECT_EQ(status16(b.one(packet(5, 75, fileWrite(0, "/cfg/x.bin", "abc")))), 0u);
        EXPECT_EQ(status16(b.one(packet(5, 75, fileWrite(0, "/cfg/../x.bin", "abc")))), 0xFFFFu);
        // A write whose len disagrees with its count is refused.
        Bytes bad = fileWrite(0, "/cfg/y.bin", "abc");
        bad[4] = 9;
        EXPECT_EQ(status16(b.one(packet(5, 75, bad))), 0xFFFFu);
        // A read answer above the 4 KiB encoding buffer goes out whole.
        // (every other byte a flag byte: it is sent escaped, doubled)
        std::string big(4000, 'q');
        for (size_t i = 0; i < big.size(); i += 2)
            big[i] = 0x7E;
        EXPECT_EQ(vfs_file_write("/cfg/big.bin", big.data(), big.size()), ssize_t(big.size()));
        Bytes a = b.one(packet(5, 74, fileRead(0, 4000, "/cfg/big.bin")));
        ASSERT_EQ(a.size(), 8u + 2 + 4000);
        EXPECT_EQ(rd16(a, 8), 4000u);
        EXPECT_EQ(std::string(a.begin() + 10, a.end()), big);
        // Stat: mode, size, CRC-32.
        a = b.one(packet(5, 73, pathPayload("/cfg/x.bin")));
        ASSERT_EQ(a.size(), 20u);
        EXPECT_EQ(rd32(a, 12), 3u);
        EXPECT_EQ(rd32(a, 16), crc32Calc("abc", 3));
        // Directory list holds both files' full paths.
        a = b.one(packet(5, 77, pathPayload("/cfg")));
        std::string list(a.begin() + 10, a.end());
        EXPECT_NE(list.find("/cfg/x.bin"), std::string::npos);
        EXPECT_NE(list.find("/cfg/big.bin"), std::string::npos);
        // Ping and an unknown subtype.
        EXPECT_EQ(b.one(packet(5, 32)), packet(5, 32, {1}));
        EXPECT_EQ(b.one(packet(5, 200)), packet(5, 200));
    });
}

TEST(DiagToolbox, EfuseReadsSkipKeyBlocksAndWritesNeedTheUnlock)
{
    run([] {
        Bench b;
        Bytes req;
        le16(req, 3);
        Bytes a = b.one(packet(5, 89, req));
        ASSERT_EQ(a.size(), 8u + 6);
        EXPECT_EQ(rd16(a, 8), 3u);
        // A block the efuse driver keeps unreadable (key material).
        osiBitmapSet(gEfuseCache.unreadable, 40);
        Bytes key;
        le16(key, 40);
        EXPECT_EQ(status16(b.one(packet(5, 89, key))), 0xFFFFu);
        Bytes all;
        le16(all, 0xFFFF);
        a = b.one(packet(5, 89, all));
        ASSERT_GE(a.size(), 10u);
        uint32_t count = rd16(a, 8);
        // Block 40 and double block 20; and, locked, the unique id's blocks
        // (single 24..27, double 12 and 13).
        EXPECT_EQ(count, 256u + 128 - 1 - 1 - 4 - 2);
        EXPECT_EQ(a.size(), 10u + 6 * count);
        // Writes: refused while locked.
        Bytes w;
        le16(w, 100);
        le32(w, 0x5);
        EXPECT_EQ(status16(b.one(packet(5, 90, w))), 0xFFFFu);
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        EXPECT_EQ(status16(b.one(packet(5, 90, w))), 0u);
        a = b.one(packet(5, 89, Bytes{100, 0}));
        ASSERT_EQ(a.size(), 14u);
        EXPECT_EQ(rd32(a, 10), 5u);
    });
}

TEST(DiagNv, MissingItemAndFactoryRecordCrc)
{
    run([] {
        Bench b;
        EXPECT_EQ(b.one(packet(13, 0, {0x34, 0x12})), packet(13, 4));
        EXPECT_EQ(b.one(packet(13, 9, {0x34, 0x12})), packet(13, 1));
        // A type-94 request with a wrong CRC: status 1.
        Bytes body(106, 0);
        le16(body, crc16NvCalc(body.data(), 106) ^ 1);
        Bytes a = b.one(packet(94, 0x03, body));
        ASSERT_EQ(a.size(), 10u);
        EXPECT_EQ(rd16(a, 8), 1u);
        // A type-95 read: the phase-check record (0xFF when unreadable) with
        // its CRC-16, len 266.
        Bytes rd;
        le16(rd, crc16NvCalc(rd.data(), 0));
        a = b.one(packet(95, 0x80, rd));
        ASSERT_EQ(a.size(), 266u);
        EXPECT_EQ(a[9], 0xFF);
        EXPECT_EQ(rd16(a, 264), crc16NvCalc(&a[8], 256));
        // Current test in normal boot: ignored, no answer.
        EXPECT_TRUE(b.exchange(packet(17, 2)).empty());
    });
}

// NV writes of the items the modem checks by a checksum get theirs; the
// phase-check record written by the factory tool is the serial numbers'
// store. A write too short to hold a checksum fails.
TEST(DiagNv, ChecksummedItemsAndThePhaseCheckRecord)
{
    run([] {
        ASSERT_NE(memfs::mount("/"), nullptr);
        vfs_mkdir(NVM_FIXED_DIR, 0);
        vfs_mkdir(NVM_RUNNING_DIR, 0);
        vfs_mkdir("/factory", 0);
        drvDebugAccessSetUnlocked(true);
        Bench b;
        auto write = [&](unsigned nvid, const Bytes &data) {
            Bytes p;
            le16(p, nvid);
            p.insert(p.end(), data.begin(), data.end());
            return b.one(packet(13, 1, p));
        };
        Bytes data(32);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(0x31 * i + 7);
        struct Case {
            unsigned nvid;
            bool head;
        } cases[] = {{603, true}, {620, true}, {631, false}};
        for (const Case &c : cases) {
            EXPECT_EQ(write(c.nvid, data), packet(13, 0)) << c.nvid;
            Bytes got(32);
            ASSERT_EQ(nvmReadItem(c.nvid, got.data(), 32), 32) << c.nvid;
            if (c.head) {
                EXPECT_EQ(rd16(got, 0), calculateCrc16(&got[4], 14)) << c.nvid;
                EXPECT_EQ(Bytes(got.begin() + 2, got.end()), Bytes(data.begin() + 2, data.end())) << c.nvid;
            } else {
                EXPECT_EQ(rd16(got, 28), calculateCrc16(&got[0], 14)) << c.nvid;
                EXPECT_EQ(rd16(got, 30), 0u) << c.nvid;
                EXPECT_EQ(Bytes(got.begin(), got.begin() + 28), Bytes(data.begin(), data.begin() + 28)) << c.nvid;
            }
        }
        EXPECT_EQ(write(631, {1, 2, 3}), packet(13, 4)) << "no room for the checksum";
        EXPECT_EQ(write(601, data), packet(13, 0)) << "an item without a checksum";
        Bytes plain(32);
        ASSERT_EQ(nvmReadItem(601, plain.data(), 32), 32);
        EXPECT_EQ(plain, data);

        // Subtype 2 without a record: zeros under the magic.
        Bytes a = b.one(packet(13, 2, {0, 0, 8, 0}));
        EXPECT_EQ(a, packet(13, 0, {0, 0, 8, 0, 0x39, 0x30, 0x50, 0x53, 0, 0, 0, 0}));
        // The factory tool writes the record (type 95); the serial numbers
        // are read from it.
        Bytes rec(256, 0xFF);
        const char serial[] = "KX310N0000042";
        memcpy(&rec[4], serial, strlen(serial));
        Bytes w = rec;
        le16(w, crc16NvCalc(rec.data(), 256));
        a = b.one(packet(95, 0x00, w));
        ASSERT_EQ(a.size(), 10u);
        EXPECT_EQ(rd16(a, 8), 0u);
        char sn[NVM_SN_MAX] = {};
        EXPECT_EQ(nvmReadSN(0, sn, NVM_SN_MAX), int(strlen(serial)));
        EXPECT_EQ(std::string(sn), serial);
        a = b.one(packet(13, 2, {0, 0, 8, 0}));
        ASSERT_EQ(a.size(), 8u + 4 + 8);
        EXPECT_EQ(std::string(a.begin() + 16, a.end()), "KX31");
        drvDebugAccessSetUnlocked(false);
    });
}

} // namespace

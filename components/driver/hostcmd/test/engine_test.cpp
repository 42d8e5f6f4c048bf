// The host-command engine on a port in host memory: frame assembly, memory
// access, system commands, and what a locked module refuses.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../fs/vfs/test/vfs_memfs.h"
#include "drv_debug_access.h"
#include "drv_host_cmd.h"
#include "hal_adi_bus.h"
#include "hal_chip.h"
#include "hal_efuse.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_debug_port.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t flow, const Bytes &payload, int check_delta = 0)
{
    Bytes f = {0xAD, uint8_t((payload.size() + 1) >> 8), uint8_t(payload.size() + 1), flow};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (size_t i = 3; i < f.size(); i++)
        check ^= f[i];
    f.push_back(uint8_t(check + check_delta));
    return f;
}

void le16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void str(Bytes &b, const char *s) { b.insert(b.end(), s, s + strlen(s) + 1); }

uint32_t codeOf(const Bytes &answer) { return answer.size() == 8 ? answer[5] | (answer[6] << 8) : 0xDEAD; }

// One engine on one port, the port's traffic run through the work queue.
struct Bench {
    sim::MemDebugPort port{"USL4"};
    drvHostCmdEngine_t *engine = drvHostCmdEngineCreate(port.port());

    std::vector<Bytes> exchange(const Bytes &request)
    {
        port.receive(request);
        osiThreadSleep(20);
        return port.takeSent();
    }
    // A system command that answers with one frame.
    Bytes syscmd(uint8_t cmd, const Bytes &args = {})
    {
        Bytes p = {cmd};
        p.insert(p.end(), args.begin(), args.end());
        auto sent = exchange(frame(0xFD, p));
        return sent.size() == 1 ? sent[0] : Bytes{};
    }
};

Bytes pathArgs(const char *path)
{
    Bytes b;
    str(b, path);
    return b;
}

Bytes fileWriteArgs(uint32_t offset, const char *path, const std::string &data)
{
    Bytes b;
    le32(b, offset);
    le16(b, uint32_t(data.size()));
    str(b, path);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes fileReadArgs(uint32_t offset, uint32_t size, const char *path)
{
    Bytes b;
    le32(b, offset);
    le16(b, size);
    str(b, path);
    return b;
}

void run(const std::function<void()> &body)
{
    sim::RunResult r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(HostCmdFrames, LengthLimitCheckByteAndStaleHalves)
{
    run([] {
        Bench b;
        ASSERT_NE(b.engine, nullptr);
        // Echo of the largest frame (L = 8220) comes back unchanged.
        Bytes big(8219, 0x5A);
        big[0] = 1;
        Bytes f = frame(0xFD, big);
        auto sent = b.exchange(f);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], f);
        // L = 8221 is dropped at its fourth byte: what follows is searched
        // for a sync byte, so an echo right behind it is served.
        Bytes over = {0xAD, 0x20, 0x1D, 0xFD};
        Bytes echo = frame(0xFD, {1, 2, 3});
        over.insert(over.end(), echo.begin(), echo.end());
        sent = b.exchange(over);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], echo);
        // A bad check byte: no answer.
        EXPECT_TRUE(b.exchange(frame(0xFD, {1, 9}, 1)).empty());
        // Two halves 1.2 s apart: the first is dropped, the second scanned
        // for a new frame.
        Bytes e2 = frame(0xFD, {1, 7, 7});
        b.exchange(Bytes(e2.begin(), e2.begin() + 3));
        osiThreadSleep(1200);
        sent = b.exchange(Bytes(e2.begin() + 3, e2.end()));
        EXPECT_TRUE(sent.empty());
        sent = b.exchange(e2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], e2);
        // Unknown flow and unknown command: the invalid-command answer.
        const Bytes invalid = {0xAD, 0x00, 0x02, 0xFD, 0xFF, 0x02};
        EXPECT_EQ(b.syscmd(24), invalid);
        sent = b.exchange(frame(0x42, {0}));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], invalid);
    });
}

TEST(HostCmdMemory, ReadsInChunksAndRefusedRangesReadAsEE)
{
    run([] {
        Bench b;
        drvDebugAccessSetUnlocked(true); /* reads need it, or a production mode */
        // External RAM that nothing uses in this test: the application
        // image's window (the sanitizer build's heap is the host's).
        const uint32_t kSize = 16384;
        auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_APPIMG_RAM_ADDRESS));
        for (uint32_t i = 0; i < kSize; i++)
            mem[i] = uint8_t(i * 7 + 3);
        Bytes req = {0x03};
        le32(req, uint32_t(uintptr_t(mem)));
        req.push_back(0x42);
        le16(req, kSize);
        auto sent = b.exchange(frame(0xFF, req));
        ASSERT_EQ(sent.size(), 2u);
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(sent[k].size(), 8192u + 6);
            EXPECT_EQ(sent[k][1] << 8 | sent[k][2], 8192 + 2);
            EXPECT_EQ(sent[k][3], 0xFF);
            EXPECT_EQ(sent[k][4], 0x42);
            EXPECT_EQ(0, memcmp(&sent[k][5], mem + 8192 * k, 8192)) << k;
        }
        // Unmapped memory, device registers and the efuse cache (which holds
        // key words) read as 0xEE.
        const uint32_t refused[] = {0x00000000, 0x500c0000, uint32_t(uintptr_t(&gEfuseCache))};
        for (uint32_t addr : refused) {
            Bytes r = {0x02};
            le32(r, addr);
            r.push_back(1);
            le16(r, 0);
            sent = b.exchange(frame(0xFE, r));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], frame(0xFE, {1, 0xEE, 0xEE, 0xEE, 0xEE})) << std::hex << addr;
        }
    });
}

// What a tool may look at depends on the module's state: in a normal boot,
// locked, it reads no memory and no PMIC register and cannot switch the
// trace output, and is told so with the invalid-command answer; the
// production modes and the unlock allow it.
TEST(HostCmdMemory, ReadsAndTheTraceSwitchOnlyInProductionModesOrUnlocked)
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
        {"calibration-post boot", OSI_BOOTMODE_CALIB_POST, false, true},
    };
    const Bytes invalid = {0xAD, 0x00, 0x02, 0xFD, 0xFF, 0x02};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            osiSetBootMode(c.mode);
            drvDebugAccessSetUnlocked(c.unlocked);
            Bench b;
            auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_APPIMG_RAM_ADDRESS));
            memcpy(mem, "\x01\x02\x03\x04", 4);
            for (uint8_t type : {uint8_t(0x00), uint8_t(0x02), uint8_t(0x03)}) {
                Bytes r = {type};
                le32(r, uint32_t(uintptr_t(mem)));
                r.push_back(7);
                le16(r, 4);
                auto sent = b.exchange(frame(0xFE, r));
                ASSERT_EQ(sent.size(), 1u) << int(type);
                if (c.allowed)
                    EXPECT_EQ(sent[0][4], 7) << int(type);
                else
                    EXPECT_EQ(sent[0], invalid) << int(type);
            }
            // A PMIC register over the ADI bus.
            Bytes special = {0x0A};
            le32(special, REG_ADI_PMIC_BASE);
            special.push_back(8);
            le16(special, 4);
            auto sent = b.exchange(frame(0xFE, special));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0] == invalid, !c.allowed);

            // The trace switch (byte 5 set; bits 2-3 of byte 6): off (01), then on (10).
            osiTraceSetOutputEnable(true);
            sent = b.exchange(frame(0x86, {0, 1, 1 << 2}));
            EXPECT_EQ(osiTraceIsOutputEnable(), !c.allowed) << "after the switch-off";
            EXPECT_EQ(sent, c.allowed ? std::vector<Bytes>{} : std::vector<Bytes>{invalid});
            osiTraceSetOutputEnable(false);
            b.exchange(frame(0x86, {0, 1, 2 << 2}));
            EXPECT_EQ(osiTraceIsOutputEnable(), c.allowed) << "after the switch-on";
            drvDebugAccessSetUnlocked(false);
        });
    }
}

TEST(HostCmdMemory, WritesOnlyInDebugBootModesOrWhenUnlocked)
{
    run([] {
        Bench b;
        auto *word = reinterpret_cast<uint32_t *>(uintptr_t(CONFIG_APPIMG_RAM_ADDRESS));
        auto write = [&](uint32_t value) {
            *word = 0x11111111;
            Bytes w = {0x82};
            le32(w, uint32_t(uintptr_t(word)));
            le32(w, value);
            EXPECT_TRUE(b.exchange(frame(0xFE, w)).empty());
            return *word;
        };
        EXPECT_EQ(write(0xCAFEF00D), 0x11111111u) << "normal boot, locked";
        drvDebugAccessSetUnlocked(true);
        EXPECT_EQ(write(0xCAFEF00D), 0xCAFEF00Du) << "unlocked";
        drvDebugAccessSetUnlocked(false);
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        EXPECT_EQ(write(0x12345678), 0x12345678u) << "calibration boot";
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        // An unmapped address is never written, even unlocked.
        drvDebugAccessSetUnlocked(true);
        Bytes w = {0x82};
        le32(w, 0x00000010);
        le32(w, 1);
        EXPECT_TRUE(b.exchange(frame(0xFE, w)).empty());
    });
}

TEST(HostCmdFiles, LockedModuleRefusesChangesAndPathsStayInTheFileSystems)
{
    run([] {
        ASSERT_NE(memfs::mount("/"), nullptr);
        Bench b;
        struct stat st;
        // Locked: a write is refused and creates nothing.
        EXPECT_EQ(codeOf(b.syscmd(14, fileWriteArgs(0, "/data/a.txt", "hello"))), 0xFFFFu);
        EXPECT_NE(vfs_stat("/data/a.txt", &st), 0);
        EXPECT_EQ(codeOf(b.syscmd(17, pathArgs("/d"))), 0xFFFFu);
        drvDebugAccessSetUnlocked(true);
        // Unlocked: parents are created, then read back at an offset.
        EXPECT_EQ(codeOf(b.syscmd(14, fileWriteArgs(0, "/data/a.txt", "hello world"))), 0u);
        Bytes ans = b.syscmd(13, fileReadArgs(6, 5, "/data/a.txt"));
        ASSERT_EQ(ans.size(), 5u + 8);
        EXPECT_EQ(std::string(ans.begin() + 7, ans.end() - 1), "world");
        // Size 0: an empty data answer. Past the end: failure.
        EXPECT_EQ(b.syscmd(13, fileReadArgs(0, 0, "/nothing")).size(), 8u);
        EXPECT_EQ(codeOf(b.syscmd(13, fileReadArgs(8, 5, "/data/a.txt"))), 0xFFFFu);
        // Paths with "." or ".." components or not absolute are refused.
        for (const char *bad : {"/data/../data/a.txt", "data/a.txt", "/data/./a.txt"})
            EXPECT_EQ(codeOf(b.syscmd(13, fileReadArgs(0, 5, bad))), 0xFFFFu) << bad;
        // A write whose count runs past the frame is refused.
        Bytes lying = fileWriteArgs(0, "/data/b.txt", "ab");
        lying[4] = 200;
        EXPECT_EQ(codeOf(b.syscmd(14, lying)), 0xFFFFu);
        EXPECT_NE(vfs_stat("/data/b.txt", &st), 0);
        // File information: mode, size, CRC-32 of "hello world".
        ans = b.syscmd(12, pathArgs("/data/a.txt"));
        ASSERT_EQ(ans.size(), 18u);
        EXPECT_EQ(ans[9] | ans[10] << 8, 11);
        EXPECT_EQ(uint32_t(ans[13] | ans[14] << 8 | ans[15] << 16 | uint32_t(ans[16]) << 24), 0x0d4a1185u);
        // The directory list: mode and size, then the full path.
        ans = b.syscmd(16, pathArgs("/data"));
        ASSERT_EQ(ans.size(), 8u + 8 + sizeof("/data/a.txt"));
        EXPECT_STREQ(reinterpret_cast<const char *>(&ans[15]), "/data/a.txt");
        EXPECT_EQ(ans[11], 11);
        // Rename and unlink.
        EXPECT_EQ(codeOf(b.syscmd(21, [] {
                      Bytes a;
                      str(a, "/data/a.txt");
                      str(a, "/data/c.txt");
                      return a;
                  }())),
                  0u);
        EXPECT_EQ(vfs_stat("/data/c.txt", &st), 0);
        EXPECT_EQ(codeOf(b.syscmd(15, pathArgs("/data/c.txt"))), 0u);
        EXPECT_NE(vfs_stat("/data/c.txt", &st), 0);
    });
}

TEST(HostCmdSystem, HeapStatisticsAndSystemNvLock)
{
    run([] {
        ASSERT_NE(memfs::mount("/"), nullptr);
        Bench b;
        Bytes ans = b.syscmd(8);
        ASSERT_EQ(ans.size(), 23u);
        EXPECT_EQ(ans[5], 1);
        uint32_t size = ans[10] | ans[11] << 8 | ans[12] << 16 | uint32_t(ans[13]) << 24;
        uint32_t avail = ans[14] | ans[15] << 8 | ans[16] << 16 | uint32_t(ans[17]) << 24;
        EXPECT_GT(size, 0u);
        EXPECT_LE(avail, size);
        // Clearing and writing the system NV image are refused while locked.
        EXPECT_EQ(codeOf(b.syscmd(7)), 0xFFFFu);
        EXPECT_EQ(codeOf(b.syscmd(6)), 0xFFFFu);
        drvDebugAccessSetUnlocked(true);
        ASSERT_EQ(vfs_mkdir("/nvm", 0), 0);
        EXPECT_EQ(codeOf(b.syscmd(6)), 0u);
        struct stat st;
        EXPECT_EQ(vfs_stat(OSI_SYSNV_FILE_NAME, &st), 0);
        EXPECT_EQ(codeOf(b.syscmd(7)), 0u);
    });
}

TEST(HostCmdSystem, PanicAndShutdownOnlyInProductionModesOrUnlocked)
{
    run([] {
        Bench b;
        // Locked: both are refused with the failure code and the module runs
        // on (an accepted panic would end the run in the blue screen, which
        // keeps serving this port).
        EXPECT_EQ(codeOf(b.syscmd(2)), 0xFFFFu);
        Bytes mode;
        le16(mode, OSI_SHUTDOWN_POWER_OFF);
        EXPECT_EQ(codeOf(b.syscmd(3, mode)), 0xFFFFu);
    });
}

} // namespace

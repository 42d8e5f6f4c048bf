// The module maker's "/config" settings files: defaults when a file is
// missing or short, whole-record reads, and the writers.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "../../../../fs/vfs/test/vfs_memfs.h"
#include "drv_uart.h"
#include "ip4_nat.h"
#include "sim_harness.h"
#include "vfs.h"
#include "zorv_setting_nv.h"

namespace {

// Lives in the test process, so files written in one boot() are still there in the next; only
// memfs::init() empties it. WritersAndFactoryReset depends on that, while the looped tests clear
// it for each case.
memfs::Fs gDisk;

void putFile(const char *path, const std::vector<uint8_t> &data)
{
    // Node names have no leading slash because the disk is mounted at "/": "config/zwdtcfg.nv"
    // here is the file the firmware opens as "/config/zwdtcfg.nv".
    if (memfs::findNode(&gDisk, "config") < 0)
        memfs::newNode(&gDisk, "config", true);
    int n = memfs::newNode(&gDisk, path, false);
    memcpy(gDisk.nodes[n].data, data.data(), data.size());
    gDisk.nodes[n].size = int(data.size());
}

// Least significant byte first, the way the records lie in memory: 9600 (0x2580) becomes 80 25 00
// 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// The lambda captures nothing, so the body reaches it through a static pointer. The pointer is
// good only during this call, which is enough because the body runs before runFirmware() returns.
void boot(const std::function<void()> &body)
{
    static const std::function<void()> *sBody;
    sBody = &body;
    auto r = sim::runFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        vfs_register("/", &ops, &gDisk);
        // The result is ignored, since putFile() may already have made the directory.
        vfs_mkdir("/config", 0777);
        (*sBody)();
    });
    // A failed ASSERT leaves only boot(); the caller's own checks still run.
    ASSERT_TRUE(r.finished);
}

// Copies taken while the firmware runs, so the checks after boot() don't read the live records.
struct Seen {
    bool uart_ok, custom_ok, usb_ok;
    zorv_uart_setting_t uart[3];
    zorv_uart_custom_nv_t custom;
    zv_usb_setting_t usb;
    uint8_t wdt;
    zorv_at_setting_t at;
};
Seen gSeen;

void readAll()
{
    gUartCustomNv = {7, 7, 7}; // a failed read leaves the record as it was
    gSeen.uart_ok = zorv_uart_setting_read();
    gSeen.custom_ok = zorv_uart_custom_nv_read();
    gSeen.usb_ok = zorv_usb_setting_read();
    // There is no success flag here: a failed read shows only as the fallback value 1.
    gSeen.wdt = zorv_wdt_cfg_read();
    zorv_at_setting_read();
    memcpy(gSeen.uart, zorv_uart_current_setting, sizeof(gSeen.uart));
    gSeen.custom = gUartCustomNv;
    gSeen.usb = zorv_usb_current_setting;
    gSeen.at = zorv_at_current_setting;
}

TEST(SettingNv, MissingFilesKeepTheDefaults)
{
    memfs::init(&gDisk);
    boot(readAll);
    EXPECT_FALSE(gSeen.uart_ok);
    EXPECT_FALSE(gSeen.custom_ok);
    EXPECT_FALSE(gSeen.usb_ok);
    for (const zorv_uart_setting_t &u : gSeen.uart) {
        EXPECT_EQ(u.baudrate, 115200u);
        EXPECT_EQ(u.icf_format, 3u);
        EXPECT_EQ(u.icf_parity, 0u);
        EXPECT_EQ(u.ifc_rx + u.ifc_tx, 0u);
    }
    EXPECT_EQ(gSeen.custom.u1_rxmode, 7u);
    EXPECT_EQ(gSeen.usb.usb_detect_time, 0u);
    EXPECT_EQ(gSeen.usb.charging_on_time, 9000u);
    EXPECT_EQ(gSeen.usb.charging_off_time, 1000u);
    EXPECT_EQ(gSeen.wdt, 1);
    EXPECT_EQ(gSeen.at.sim_stat_urc + gSeen.at.slot_stat_urc, 0);
}

TEST(SettingNv, WholeFilesAreReadShortOnesRefused)
{
    struct Case {
        const char *what;
        bool full; // whole records present, else each file one byte short
    };
    for (const Case &c : {Case{"whole files", true}, Case{"short files", false}}) {
        SCOPED_TRACE(c.what);
        memfs::init(&gDisk);
        // Three records of five words, 60 bytes, which still fits the 64-byte scratch buffer of
        // readWhole(). One byte less refuses all three, even the first, whose own 20 bytes are
        // complete.
        std::vector<uint8_t> uart = words({9600, 1, 1, 2, 2, 19200, 2, 0, 0, 0, 460800, 3, 1, 2, 0});
        std::vector<uint8_t> custom = words({1, 0, 5});
        std::vector<uint8_t> usb = words({3000, 1, 2, 4, 5, 6, 7, 0xEEEEEEEE}); // 32 bytes: longer than the record
        std::vector<uint8_t> at = {1, 1};
        // Zero differs from the fallback 1, so the two cases can be told apart. Without its only
        // byte the file is empty.
        std::vector<uint8_t> wdt = {0};
        if (!c.full) {
            uart.pop_back(), custom.pop_back(), at.pop_back(), wdt.pop_back();
            // Dropping one byte from 32 would leave 31, still enough for the 28-byte record, so
            // this file is cut to 27 instead.
            usb.resize(27);
        }
        putFile("config/zuartsetting.nv", uart);
        putFile("config/uart_custom_cfg.nv", custom);
        putFile("config/zusbsetting.nv", usb);
        putFile("config/zatsetting.nv", at);
        putFile("config/zwdtcfg.nv", wdt);
        boot(readAll);
        EXPECT_EQ(gSeen.uart_ok, c.full);
        EXPECT_EQ(gSeen.custom_ok, c.full);
        EXPECT_EQ(gSeen.usb_ok, c.full);
        EXPECT_EQ(gSeen.uart[0].baudrate, c.full ? 9600u : 115200u);
        EXPECT_EQ(gSeen.uart[2].icf_parity, c.full ? 1u : 0u);
        EXPECT_EQ(gSeen.custom.u3_rxmode, c.full ? 5u : 7u);
        EXPECT_EQ(gSeen.usb.usb_detect_time, c.full ? 3000u : 0u);
        EXPECT_EQ(gSeen.usb.usb_det_mode.reserve[1], c.full ? 7u : 0u) << "only the record's 28 bytes";
        EXPECT_EQ(gSeen.wdt, c.full ? 0 : 1);
        EXPECT_EQ(gSeen.at.slot_stat_urc, c.full ? 1 : 0);
    }
}

/* The start-up's settings load gives "/config/zdmz.nv" to the NAT: a whole
 * record turns the DMZ on for its host; a short one changes nothing. */
TEST(SettingNv, TheDmzSettingReachesTheNat)
{
    struct Case {
        const char *what;
        size_t bytes;
        uint8_t status;
        uint32_t host;
    };
    // Network order puts C0 A8 05 09 in memory, the same four bytes the file holds from offset 4.
    const uint32_t host = PP_HTONL(0xC0A80509); /* 192.168.5.9 */
    for (const Case &c : {Case{"whole record", 16, 1, host}, Case{"short record", 15, 0, 0}}) {
        SCOPED_TRACE(c.what);
        memfs::init(&gDisk);
        std::vector<uint8_t> dmz = {1, 4, 0, 0, 192, 168, 5, 9, 8, 8, 4, 4, 0, 0, 0, 0};
        // At 15 bytes only the end of the last address is lost. The status and host bytes are all
        // present, yet they must not be applied.
        dmz.resize(c.bytes);
        putFile("config/zdmz.nv", dmz);
        zv_qdmz_cfg_t seen{};
        boot([&] {
            *zv_qdmz_cfg_get() = zv_qdmz_cfg_t{};
            // The other settings files are absent on this disk, so this also shows that their
            // failed loads don't stop the pass before or after the DMZ record.
            zorv_at_config_init_from_nv();
            seen = *zv_qdmz_cfg_get();
        });
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.ip_addr.addr, c.host);
    }
}

TEST(SettingNv, WritersAndFactoryReset)
{
    memfs::init(&gDisk);
    static bool saved_uart, saved_at, reset;
    static zorv_at_setting_t after_reset;
    boot([] {
        zorv_uart_current_setting[1].baudrate = 230400;
        saved_uart = zorv_uart_setting_save();
        zorv_at_current_setting = {1, 1};
        saved_at = zorv_at_setting_save();
    });
    ASSERT_TRUE(saved_uart && saved_at);
    static uint32_t baud1;
    boot([] {
        zorv_uart_setting_read();
        zorv_at_setting_read();
        baud1 = zorv_uart_current_setting[1].baudrate;
        after_reset = zorv_at_current_setting;
        reset = zorv_at_setting_reset_default();
        // Dirties the RAM copy after the reset, so the zeros seen after the next read can only
        // have come from the file.
        zorv_at_current_setting = {1, 1};
        zorv_at_setting_read(); // the file now holds the defaults
        after_reset = zorv_at_current_setting;
    });
    EXPECT_EQ(baud1, 230400u);
    EXPECT_TRUE(reset);
    EXPECT_EQ(after_reset.sim_stat_urc, 0);
    EXPECT_EQ(after_reset.slot_stat_urc, 0);
}

} // namespace

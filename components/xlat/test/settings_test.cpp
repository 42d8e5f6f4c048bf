/* The translator's configuration: what a file on flash loads as, the
 * options of the "CLAT" sub-setting (each saved), the report line and the
 * run-time enable flag. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fs_mount.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "vfs.h"
#include "zv_xlat.h"

namespace {

using sim::flash::Chip;

// Checks the translator's configuration through its file and its calls on simulated flash. A test
// takes freshly programmed internal flash from the fixture, then runs firmware code in which the
// file system is mounted before zv_xlat_init loads the configuration. Results are carried out of
// the run in captured variables and compared once the run is known to have finished. The table
// tests feed one damaged record or one option at a time and read the outcome back through
// zv_clat_get_cfg(0).
class XlatSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
    }
};

bool mount()
{
    if (!fsMountAll())
        return false;
    // The result is not looked at, so a directory left by an earlier mount of the same flash does
    // not make this return false.
    vfs_mkdir("/config", 0777);
    return true;
}

// The base that each file case alters. Its 1400, 64, 64 and example name differ from the fallbacks
// 1280, 96, 96 and ipv4only.arpa, so a replaced field cannot pass for a kept one.
zv_xlat_config validRecord()
{
    zv_xlat_config c;
    // The struct goes to flash as raw bytes, so fields not set below must have a known value too.
    memset(&c, 0, sizeof c);
    c.valid_id = ZV_XLAT_VALID_ID;
    c.mtu = 1400;
    c.src_prefix_len = 64;
    c.dest_prefix_len = 64;
    strcpy(c.fqdn, "ipv4only.example");
    c.clat_status = 1;
    return c;
}

} // namespace

/* A file's values outside what works are replaced at load. */
TEST_F(XlatSettings, FileLoadsWithSaneValues)
{
    struct Case {
        const char *name;
        // Edits the valid record before it is written; the other fields must then load unchanged,
        // except when valid_id is wrong, which brings back every default.
        void (*change)(zv_xlat_config &);
        int mtu, dst, src;
        // A name filled to its last byte is expected cut to a terminated string, while an empty
        // one is replaced.
        const char *fqdn;
        uint8_t clat;
    } cases[] = {
        {"kept", [](zv_xlat_config &) {}, 1400, 64, 64, "ipv4only.example", 1},
        {"mtu 1500", [](zv_xlat_config &c) { c.mtu = 1500; }, 1280, 64, 64, "ipv4only.example", 1},
        {"mtu 19", [](zv_xlat_config &c) { c.mtu = 19; }, 1280, 64, 64, "ipv4only.example", 1},
        {"lengths 33 and 0", [](zv_xlat_config &c) { c.dest_prefix_len = 33; c.src_prefix_len = 0; }, 1400, 96, 96,
         "ipv4only.example", 1},
        {"empty name", [](zv_xlat_config &c) { memset(c.fqdn, 0, sizeof c.fqdn); }, 1400, 64, 64, "ipv4only.arpa", 1},
        {"name without end", [](zv_xlat_config &c) { memset(c.fqdn, 'a', sizeof c.fqdn); }, 1400, 64, 64,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1},
        {"not a record", [](zv_xlat_config &c) { c.valid_id = 1; }, 1280, 96, 96, "ipv4only.arpa", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zv_xlat_config got;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(mount());
            zv_xlat_config rec = validRecord();
            c.change(rec);
            // A short write must stop the case here, or the load would be judged on a truncated
            // record.
            ASSERT_EQ(vfs_sfile_write(ZV_XLAT_CFG_FILE, &rec, sizeof rec), ssize_t(sizeof rec));
            zv_xlat_init();
            got = *zv_clat_get_cfg(0);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(got.mtu, c.mtu);
        EXPECT_EQ(got.dest_prefix_len, c.dst);
        EXPECT_EQ(got.src_prefix_len, c.src);
        EXPECT_STREQ(got.fqdn, c.fqdn);
        EXPECT_EQ(got.clat_status, c.clat);
    }
}

/* Each accepted option is saved (it is there after a new load); refused
 * ones change and save nothing. */
TEST_F(XlatSettings, OptionsAndTheirChecks)
{
    struct Case {
        int tag;
        // Numeric options are one raw byte, names and addresses are text; the length is passed
        // separately, so no terminator is counted.
        std::string value;
        bool accepted;
    } cases[] = {
        {1, std::string(1, '\1'), true},
        {2, std::string(1, char(64)), true},
        {2, std::string(1, char(33)), false},
        {7, std::string(1, '\1'), true},
        {8, std::string(1, '\2'), true},
        {9, "ipv4only.example", true},
        {9, std::string(64, 'a'), false},
        {10, "2001:db8:64::", true},
        {10, "not an address", false},
        {11, std::string(1, '\1'), false},
    };
    struct Got {
        uint32_t ret;
        zv_xlat_config after;
    };
    // Sized before the run, so the firmware code only assigns to existing elements and never grows
    // the vector.
    std::vector<Got> got(std::size(cases));
    uint32_t nullValue = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(mount());
        zv_xlat_init();
        nullValue = zv_xlat_setopt(0, 1, nullptr, 1);
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case &c = cases[i];
            got[i].ret = zv_xlat_setopt(0, c.tag, c.value.data(), int(c.value.size()));
            // Without this reload, an option changed in RAM but not saved would pass.
            zv_clat_init(); /* from the file again */
            got[i].after = *zv_clat_get_cfg(0);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nullValue, ZV_XLAT_ERR_PARAM);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].ret, c.accepted ? 0u : ZV_XLAT_ERR_PARAM);
        const zv_xlat_config &a = got[i].after;
        // Rows build on each other: the refused length 33 must leave the 64 saved by the row
        // before it. Row 0 has no predecessor, so it must stay an accepted one.
        const zv_xlat_config &before = i > 0 ? got[i - 1].after : a;
        if (!c.accepted) {
            EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
            continue;
        }
        switch (c.tag) {
        case 1:
            EXPECT_EQ(a.dns64_mode, 1);
            break;
        case 2:
            EXPECT_EQ(a.dest_prefix_len, 64);
            break;
        case 7:
            EXPECT_EQ(a.icmpv4_err_mode, 1);
            break;
        case 8:
            EXPECT_EQ(a.icmpv6_err_mode, 2);
            break;
        case 9:
            EXPECT_EQ(std::string(a.fqdn), c.value);
            break;
        case 10: {
            // Groups are hexadecimal: 2001:db8:64:: gives 20 01 0d b8 00 64, and the remaining ten
            // bytes are zero.
            const uint8_t expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
            EXPECT_EQ(memcmp(a.dst_prefix, expected, 16), 0);
            break;
        }
        }
    }
}

TEST_F(XlatSettings, ReportLineAndEnableFlag)
{
    struct {
        std::string line;
        uint32_t shortBuffer = 0;
        // 9 is neither on nor off, so a flag that was never read fails the checks.
        uint8_t enableStatic = 9, enableDns64 = 9, enableOff = 9;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(mount());
        zv_xlat_init();
        const uint8_t on = 1, off = 0;
        zv_xlat_setopt(0, 0, &on, 1);
        got.enableStatic = zv_xlat_get_enable();
        char buf[200];
        zv_xlat_get_allparam_string(buf, sizeof buf);
        // Twenty bytes cannot hold the line, which must be reported as a parameter error.
        got.shortBuffer = zv_xlat_get_allparam_string(buf, 20);
        {
            // The string outlives the run, so its storage has to come from the host's allocator.
            sim::HostAllocScope host;
            char line[200];
            zv_xlat_get_allparam_string(line, sizeof line);
            got.line = line;
        }
        zv_xlat_setopt(0, 1, &on, 1); /* DNS64 discovery: no prefix known yet */
        // Cleared by hand, so the check shows that the update does not raise the flag while
        // discovery has no prefix.
        zv_xlat_set_enable(0);
        zv_xlat_update_enable();
        got.enableDns64 = zv_xlat_get_enable();
        zv_xlat_setopt(0, 0, &off, 1);
        got.enableOff = zv_xlat_get_enable();
    });
    ASSERT_TRUE(r.finished);
    // Taken after option 0 was switched on but before option 1, so the prefix length and name are
    // still the defaults.
    EXPECT_EQ(got.line, "+ZCFG: \"CLAT\",1,0,\"64:FF9B::\",96,\"ipv4only.arpa\",0,0,0,0,0,0,1");
    EXPECT_EQ(got.shortBuffer, ZV_XLAT_ERR_PARAM);
    EXPECT_EQ(got.enableStatic, 1);
    EXPECT_EQ(got.enableDns64, 0);
    EXPECT_EQ(got.enableOff, 0);
}

// System NV settings over an in-memory disk that survives power cycles of
// the simulated chip (it lives in host memory): defaults, save and reload,
// partial and damaged files, the encoding as protoc reads it.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../fs/vfs/test/vfs_memfs.h"
#include "osi_sysnv.h"
#include "sim_harness.h"

namespace {

// Carries the saved file from one boot to the next within a test, while each boot starts the
// setting variables again at their built-in defaults.
memfs::Fs gDisk; // host memory: kept across boots

// Plain copy of the settings, taken inside a boot so that the checks can run after the simulated
// chip has stopped. The initialisers below are positional, so a new member needs the same place in
// snapshot(), kDefaults and the expected value in SaveThenLoadAfterRestart, plus a term in
// operator==.
struct Snapshot {
    bool trace, deep, psm;
    int usb_work, trace_dev, diag_dev;
    bool hot_plug, volt_trig;
    int usb_det, nat;
    unsigned fstrace;
    bool poff_charge, pm2, pm3;
    int self_reg;
    bool usb_mode, calib, log_output;
};

Snapshot snapshot()
{
    // Two neighbours of the same type swapped here would still compile, so the order has to follow
    // the struct.
    return {gSysnvTraceEnabled, gSysnvDeepSleepEnabled, gSysnvPsmSleepEnabled, gSysnvUsbWorkMode,
            gSysnvTraceDevice,  gSysnvDiagDevice,       gSysnvSimHotPlug,      gSysnvSimVoltTrigMode,
            gSysnvUsbDetMode,   gSysnvNATCfg,           gSysnvFstraceMask,     gSysnvPoffChargeEnable,
            gSysnvPm2GpioInd,   gSysnvPm3GpioInd,       gSysnvSelfRegisterEnabled, gSysnvUsbMode,
            gSysnvCalibTraceEnabled, gSysnvLogOutput};
}

const Snapshot kDefaults = {true, true, false, 5, 2, 2, false, false, 0, 0, 0u, false, false, false, 0, false, false, false};

// Yields only true or false, so a failed comparison does not name the setting; some tests
// therefore check single members as well.
bool operator==(const Snapshot &a, const Snapshot &b)
{
    return a.trace == b.trace && a.deep == b.deep && a.psm == b.psm && a.usb_work == b.usb_work &&
           a.trace_dev == b.trace_dev && a.diag_dev == b.diag_dev && a.hot_plug == b.hot_plug &&
           a.volt_trig == b.volt_trig && a.usb_det == b.usb_det && a.nat == b.nat && a.fstrace == b.fstrace &&
           a.poff_charge == b.poff_charge && a.pm2 == b.pm2 && a.pm3 == b.pm3 && a.self_reg == b.self_reg &&
           a.usb_mode == b.usb_mode && a.calib == b.calib && a.log_output == b.log_output;
}

// Each value differs from its default, so a setting lost in saving or loading shows up as its
// default. The mask has all 32 bits set and 300 exceeds one byte, which would reveal a truncated
// value.
void setNonDefaults()
{
    gSysnvTraceEnabled = false;
    gSysnvDeepSleepEnabled = false;
    gSysnvPsmSleepEnabled = true;
    gSysnvUsbWorkMode = 3;
    gSysnvTraceDevice = 1;
    gSysnvDiagDevice = 0;
    gSysnvSimHotPlug = true;
    gSysnvSimVoltTrigMode = true;
    gSysnvUsbDetMode = 2;
    gSysnvNATCfg = 0x0101;
    gSysnvFstraceMask = 0xFFFFFFFFu;
    gSysnvPoffChargeEnable = true;
    gSysnvPm2GpioInd = true;
    gSysnvPm3GpioInd = true;
    gSysnvSelfRegisterEnabled = 300;
    gSysnvUsbMode = true;
    gSysnvCalibTraceEnabled = true;
    gSysnvLogOutput = true;
}

// Mounts the host-side disk at "/" with "/nvm", as start-up leaves it.
void mountDisk()
{
    // The result of the mkdir is not checked because "/nvm" already exists when the disk comes
    // from an earlier boot or from putSettingsFile.
    vfs_ops_t ops = memfs::plainOps();
    ASSERT_EQ(vfs_register("/", &ops, &gDisk), 0);
    vfs_mkdir("/nvm", 0777);
}

// Looks at the disk directly, without the firmware's file calls; node names have no leading slash.
// Null when there is no settings file.
const memfs::Node *settingsFile()
{
    int n = memfs::findNode(&gDisk, "nvm/sys_osi.nv");
    return n < 0 ? nullptr : &gDisk.nodes[n];
}

// Plants file content between boots without going through osiSysnvSave, so it can be content that
// the firmware would refuse to write. It creates the directory itself since no boot may have
// mounted the disk yet.
void putSettingsFile(const void *data, int size)
{
    if (memfs::findNode(&gDisk, "nvm") < 0)
        memfs::newNode(&gDisk, "nvm", true);
    int n = memfs::findNode(&gDisk, "nvm/sys_osi.nv");
    if (n < 0)
        n = memfs::newNode(&gDisk, "nvm/sys_osi.nv", false);
    if (size > 0) /* an empty file may come from a null buffer */
        memcpy(gDisk.nodes[n].data, data, (size_t)size);
    gDisk.nodes[n].size = size;
}

// Feeds the bytes to a host command through a temporary file, as popen gives a pipe in one
// direction only. Stderr is merged into the result, so a command that cannot run shows its message
// in the failed comparison.
std::string run(const char *cmd, const std::vector<uint8_t> &input)
{
    char path[] = "/tmp/sysnv_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, input.data(), input.size()) != (ssize_t)input.size())
        return "(no temp file)";
    close(fd);
    std::string out;
    FILE *f = popen((std::string(cmd) + " < " + path + " 2>&1").c_str(), "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
        out += line;
    if (f != nullptr)
        pclose(f);
    unlink(path);
    return out;
}

class Sysnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        memfs::init(&gDisk);
    }

    // The bodies passed in capture nothing and hand their results out through static locals. The
    // assertion here leaves only boot(), not the calling test.
    void boot(const std::function<void()> &body)
    {
        auto r = sim::runFirmware([&] {
            mountDisk();
            body();
        });
        ASSERT_TRUE(r.finished);
    }
};

TEST_F(Sysnv, WithoutFileTheDefaultsStay)
{
    // Starts as true so that the false expected below can only come from the call.
    static bool loaded = true;
    static Snapshot after;
    boot([] {
        loaded = osiSysnvLoad();
        after = snapshot();
    });
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(after == kDefaults);
    EXPECT_TRUE(after.trace && after.deep && !after.psm);
    EXPECT_EQ(after.usb_work, 5);
    EXPECT_EQ(after.trace_dev, 2);
    EXPECT_EQ(after.diag_dev, 2);
}

TEST_F(Sysnv, SaveThenLoadAfterRestart)
{
    static bool saved, loaded, second_save;
    static int size, writes_after_first, writes_after_second;
    static Snapshot before_load, after_load;
    boot([] {
        setNonDefaults();
        saved = osiSysnvSave();
        size = osiSysnvSize();
        writes_after_first = gDisk.writes;
        // osiSysnvSave still returns true, so the safe write reports the full size even when it
        // leaves the disk untouched.
        second_save = osiSysnvSave(); // same bytes: not written again
        writes_after_second = gDisk.writes;
    });
    ASSERT_TRUE(saved);
    EXPECT_TRUE(second_save);
    EXPECT_EQ(writes_after_second, writes_after_first);
    ASSERT_NE(settingsFile(), nullptr);
    // The file holds the bare encoding, with no header or checksum added around it.
    EXPECT_EQ(settingsFile()->size, size);

    boot([] {
        before_load = snapshot(); // power-on restored the defaults
        loaded = osiSysnvLoad();
        after_load = snapshot();
    });
    EXPECT_TRUE(before_load == kDefaults);
    EXPECT_TRUE(loaded);
    Snapshot expected = {false, false, true, 3, 1, 0, true, true, 2, 0x0101, 0xFFFFFFFFu, true, true, true, 300, true,
                         false /* calibration trace is not applied at load */, true};
    EXPECT_TRUE(after_load == expected);
    EXPECT_FALSE(after_load.calib);
    EXPECT_EQ(after_load.fstrace, 0xFFFFFFFFu);
    EXPECT_EQ(after_load.self_reg, 300);
}

TEST_F(Sysnv, EncodingAsProtocReadsIt)
{
    static bool saved;
    boot([] {
        setNonDefaults();
        saved = osiSysnvSave();
    });
    ASSERT_TRUE(saved);
    const memfs::Node *file = settingsFile();
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes(file->data, file->data + file->size);
    // Raw decoding needs no schema: it prints field numbers and wire values, so it checks the
    // format independently of the firmware's decoder. 0x0101 appears as 257, and field 19 shows
    // that the calibration trace is saved although loading skips it.
    std::string decoded = run("protoc --decode_raw", bytes);
    EXPECT_EQ(decoded, "1: 0\n2: 0\n3: 1\n4: 3\n5: 1\n6: 0\n7: 1\n8: 1\n9: 2\n10: 257\n11: 4294967295\n"
                       "12: 1\n13: 1\n14: 1\n17: 300\n18: 1\n19: 1\n20: 1\n");

    // The defaults, as a fresh start would save them: 18 fields, none absent.
    boot([] {
        // Nothing is loaded first, so this boot overwrites the earlier file with the defaults.
        osiSysnvSave();
    });
    file = settingsFile();
    ASSERT_NE(file, nullptr);
    bytes.assign(file->data, file->data + file->size);
    // 14 * 2 + 4 * 3 = 40. A key is the field number times 8 plus the wire type, so from field 16
    // on it no longer fits the 7 bits of one varint byte. Zeros take space too, because
    // fillMessage marks every field as present.
    EXPECT_EQ(bytes.size(), 40u); // 14 one-byte keys, 4 two-byte keys (17..20), one-byte values
    EXPECT_EQ(run("protoc --decode_raw", bytes),
              "1: 1\n2: 1\n3: 0\n4: 5\n5: 2\n6: 2\n7: 0\n8: 0\n9: 0\n10: 0\n11: 0\n12: 0\n13: 0\n14: 0\n"
              "17: 0\n18: 0\n19: 0\n20: 0\n");
}

TEST_F(Sysnv, FileWithOneFieldChangesOnlyThatSetting)
{
    static bool loaded;
    static Snapshot after;
    // 0x18 is 3 * 8 + 0: field 3 as a varint.
    const uint8_t only_psm[] = {0x18, 0x01}; // field 3 = 1
    putSettingsFile(only_psm, sizeof(only_psm));
    boot([] {
        loaded = osiSysnvLoad();
        after = snapshot();
    });
    EXPECT_TRUE(loaded);
    Snapshot expected = kDefaults;
    expected.psm = true;
    EXPECT_TRUE(after == expected);
}

TEST_F(Sysnv, DamagedFilesKeepTheDefaults)
{
    static bool saved;
    boot([] {
        setNonDefaults();
        saved = osiSysnvSave();
    });
    ASSERT_TRUE(saved);
    std::vector<uint8_t> good(settingsFile()->data, settingsFile()->data + settingsFile()->size);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // Leaves the key of field 20 without its value. The 17 fields before it decode, yet none may
    // reach the variables, which holds because osiSysnvLoad applies the message only after the
    // whole decode succeeds.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    // Every byte has its continuation bit set, so the first key never ends.
    std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> wrong_type = {0x1A, 0x01, 0x00}; // field 3 as length-delimited
    // Read in pairs, 0x08 0x08 is a valid field 1 with value 8, so only the size limit of 256
    // bytes rejects this file.
    std::vector<uint8_t> oversized(300, 0x08);             // 300 bytes of "field 1"...
    Case cases[] = {{"last byte cut", cut}, {"garbage", garbage}, {"wrong wire type", wrong_type},
                    {"oversized", oversized}, {"empty", {}}};
    for (const Case &c : cases) {
        // Removes the file of the previous case; the good bytes were copied out beforehand.
        memfs::init(&gDisk);
        static bool loaded;
        static Snapshot after;
        putSettingsFile(c.bytes.data(), (int)c.bytes.size());
        boot([] {
            loaded = osiSysnvLoad();
            after = snapshot();
        });
        EXPECT_FALSE(loaded) << c.what;
        EXPECT_TRUE(after == kDefaults) << c.what;
    }
}

TEST_F(Sysnv, ReservedAndUnknownFieldsAreSkipped)
{
    static bool loaded;
    static Snapshot after;
    // Fields 15 and 16 (reserved), 25 (unknown), then field 4 = 7.
    const uint8_t bytes[] = {0x78, 0x01, 0x80, 0x01, 0x01, 0xC8, 0x01, 0x09, 0x20, 0x07};
    // Field 16 has the two-byte key 0x80 0x01 (128 = 16 * 8), and field 25 has 0xC8 0x01 (200 = 25
    // * 8). Field 4 comes last to show that decoding goes on after the skipped fields.
    putSettingsFile(bytes, sizeof(bytes));
    boot([] {
        loaded = osiSysnvLoad();
        after = snapshot();
    });
    EXPECT_TRUE(loaded);
    Snapshot expected = kDefaults;
    expected.usb_work = 7;
    EXPECT_TRUE(after == expected);
}

TEST_F(Sysnv, ClearAndRawCopies)
{
    static bool saved, exists_after_clear, loaded_after_clear;
    static int size, copied, restored, refused, too_small;
    static uint8_t image[256];
    boot([] {
        // Differs from the default 5, so the last boot can tell a restored file from a missing
        // one.
        gSysnvUsbWorkMode = 9;
        saved = osiSysnvSave();
        size = osiSysnvSize();
        copied = osiSysnvLoadToMem(image, sizeof(image));
        osiSysnvClear();
        exists_after_clear = vfs_sfile_size(OSI_SYSNV_FILE_NAME) >= 0;
        loaded_after_clear = osiSysnvLoad();
        // The valid restore comes before the refused one, so the final boot also proves that a
        // refused image leaves the existing file in place.
        restored = osiSysnvSaveFromMem(image, copied);
        const uint8_t bad[] = {0xFF, 0xFF};
        refused = osiSysnvSaveFromMem(bad, sizeof(bad));
        too_small = osiSysnvLoadToMem(image, 0);
    });
    ASSERT_TRUE(saved);
    EXPECT_EQ(copied, size);
    EXPECT_FALSE(exists_after_clear);
    EXPECT_FALSE(loaded_after_clear);
    EXPECT_EQ(restored, size);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(too_small, -1);

    static int work_mode;
    boot([] {
        // This boot starts at 5 again, so a 9 can only have come from the restored file.
        osiSysnvLoad();
        work_mode = gSysnvUsbWorkMode;
    });
    EXPECT_EQ(work_mode, 9);
}

} // namespace

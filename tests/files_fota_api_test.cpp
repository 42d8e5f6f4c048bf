// The firmware update through the open API, end to end: an application
// stores a package through the file family and asks the update family to
// check it and make it ready; the boot stage's model installs it across a
// restart (the second version of the test application image then runs and
// the changed file holds its new content). Damaged, foreign (made for
// another version) and, with secure boot on, unsigned packages are refused
// and the module keeps what it runs.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_image.h"
#include "app_start.h"
#include "drv_secure.h"
#include "fs_mount.h"
#include "fupdate.h"
#include "osi_api.h"
#include "own_temp_dir.h"
#include "sim_boot_stage.h"
#include "sim_efuse.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_module.h"
#include "vfs.h"
#include "zv_dev.h"
#include "zv_file.h"
#include "zv_fota.h"

extern "C" {
// Host code builds the packages with the pack tool and checks the outcome, while capture-free
// lambdas run inside the simulated firmware and talk to it through globals: the packages go in by
// gGood, gDamaged and gForeign, and the findings come out by gSeen. A package names the version it
// updates, so the flash is programmed first, the running version is read next and only then are
// packages made. The first test boots the whole module three times; the second runs the file and
// update families without a system start.
extern appImageHandler_t gAppImgFlash;
}

// True only around runModule. While it is false the start-up hook does nothing, so the short
// runFirmware sections don't start the whole system.
bool gModuleRuns = false;

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (gModuleRuns && !sim::factory::programming()) {
        // The pending package has to be installed before osiAppStart, so that this same boot
        // already runs the new image. A factory programming run skips both steps.
        sim::bootstage::installPendingUpdate();
        osiAppStart();
    }
}

namespace {

using Bytes = std::vector<uint8_t>;
using sim::flash::Chip;

// These are the values flashMagic is expected to return: the first on boot 0, the second on boots
// 1 and 2. Being different, they tell which image is in the flash.
constexpr uint32_t kMagicV1 = 0x5eed1e55;
constexpr uint32_t kMagicV2 = 0x5eed2e55;
constexpr uint32_t kParamMagic = 2;
constexpr const char *kPlainPath = "/user/app/settings.txt";
// The two contents differ in both letter and length, so the update also has to grow the file from
// 2000 to 2600 bytes.
const std::string kPlainOld(2000, 'o'), kPlainNew(2600, 'n');

std::string tempDir()
{
    static OwnTempDir dir("fota-api-");
    return dir.path();
}

bool sh(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file that can't be opened gives an empty result, just as an empty file does. The character is
// held in an int so that a byte 0xFF isn't taken for EOF.
Bytes readHost(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;)
        b.push_back(uint8_t(c));
    if (f != nullptr)
        fclose(f);
    return b;
}

void writeHost(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// The plain files are written into the temporary directory first, and the command changes into it
// because it names them without a path. The package name must differ for each package kept on
// disk, and oldVersion decides whether the module accepts the result. A failing tool is reported,
// but the function still returns whatever the output file holds.
Bytes makePackage(const std::string &name, const std::string &oldVersion, const std::string &extra = "")
{
    writeHost(tempDir() + "/plain.old", kPlainOld);
    writeHost(tempDir() + "/plain.new", kPlainNew);
    std::string out = tempDir() + "/" + name + ".pack";
    std::string command = "cd " + tempDir() + " && python3 " FOTA_PACK_TOOL " --old-version " + oldVersion +
                          " --new-version API-2 --flash SFL1:0x260000:" APPIMG_TEST_IMAGE ":" APPIMG_TEST_IMAGE_V2
                          " --plain " + kPlainPath + ":plain.old:plain.new " + extra + " -o " + out;
    EXPECT_TRUE(sh(command)) << command;
    return readHost(out);
}

std::string firmwareVersion()
{
    // Static, so that the lambda can fill it without a capture and the value is still there once
    // the firmware run has ended.
    static std::string version;
    EXPECT_TRUE(sim::runFirmware([] {
        char v[64] = {};
        zv_dev_get_firmware_version(v, sizeof(v));
        sim::HostAllocScope host;
        version = v;
    }).finished);
    return version;
}

/* ---- inside the firmware: what an application does ---- */

bool storeThroughApi(const char *name, const Bytes &pack)
{
    // Any earlier file of that name goes first, then the package is written in pieces of at most
    // 4096 bytes: 10000 bytes make 4096, 4096 and 1808. A short write ends the loop, yet the file
    // is still closed, and the result is true only if both the writes and the close succeeded.
    zv_remove(name);
    ZFILE fd = zv_fopen(name, "w");
    if (fd <= 0)
        return false;
    bool ok = true;
    for (size_t at = 0; ok && at < pack.size(); at += 4096) {
        size_t n = std::min<size_t>(4096, pack.size() - at);
        ok = zv_fwrite(pack.data() + at, 1, n, fd) == (int)n;
    }
    return zv_fclose(fd) == 0 && ok;
}

// Failures come back as marker texts, which can't equal kPlainOld or kPlainNew, so a missing or
// partly read file fails the comparison.
std::string readModuleFile(const char *path)
{
    ssize_t size = vfs_file_size(path);
    if (size < 0)
        return "<missing>";
    std::string s(size_t(size), '\0');
    return vfs_file_read(path, s.data(), s.size()) == size ? s : "<unreadable>";
}

// The packages are built as a change from exactly this content, so it must be in place before they
// are verified.
void installOldFile()
{
    vfs_mkfilepath(kPlainPath, 0);
    vfs_file_write(kPlainPath, kPlainOld.data(), kPlainOld.size());
}

struct Seen {
    // Indexed by boot number. An entry stays 0 if its boot never ran, and 0 matches neither magic
    // constant.
    uint32_t magic[3] = {};
    uint32_t damaged = 0, foreign = 0, good = 0, badPath = 0;
    int resultBefore = -1, resultAfter = -1;
    bool oldAfterRefusals = false, plainNew = false;
};
Seen gSeen;
Bytes gGood, gDamaged, gForeign;

uint32_t flashMagic()
{
    uint32_t magic = 0;
    if (gAppImgFlash.get_param != nullptr)
        gAppImgFlash.get_param(kParamMagic, &magic);
    return magic;
}

class FotaApi : public testing::Test {
protected:
    void SetUp() override
    {
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
        sim::flash::unfit(Chip::External);
        // Fuse bits burned by an earlier test would otherwise carry over, so the file is deleted
        // before the path is set and the flash is programmed.
        unlink((tempDir() + "/efuse.bin").c_str());
        sim::efuse::setPath(tempDir() + "/efuse.bin");
        ASSERT_TRUE(sim::factory::programInternalFlash());
    }
    void TearDown() override { sim::efuse::setPath(""); }
};

TEST_F(FotaApi, AnApplicationUpdatesTheModuleThroughTheApi)
{
    std::string version = firmwareVersion();
    ASSERT_FALSE(version.empty());
    gSeen = Seen{};
    gGood = makePackage("good", version);
    gDamaged = gGood;
    // One flipped bit in the middle byte leaves the length as it was, so the refusal must come
    // from the content.
    gDamaged[gDamaged.size() / 2] ^= 0x40;
    gForeign = makePackage("foreign", "SOMEONE-ELSES-1.0");
    ASSERT_GT(gGood.size(), 1000u);

    std::string dir = tempDir() + "/module";
    std::filesystem::remove_all(dir);
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    /* The firmware's warnings and errors, to explain an extra boot. */
    options.consoleLevel = OSI_LOG_LEVEL_WARN;
    options.limitMs = 120000;
    // Boot 0 tries the bad packages, then readies the good one; boot 1 looks at the result and
    // clears it; boot 2 shows that the new image stays. Each of the first two ends in a reset,
    // which leads through the start-up hook again.
    options.afterStartup = [](unsigned boot) {
        Seen &s = gSeen;
        if (boot < 3)
            s.magic[boot] = flashMagic();
        if (boot == 0) {
            installOldFile();
            zv_mkdir("UFS:download", 0777);
            storeThroughApi("UFS:download/damaged.bin", gDamaged);
            s.damaged = zv_fota_image_verify("UFS:download/damaged.bin");
            storeThroughApi("UFS:download/foreign.bin", gForeign);
            s.foreign = zv_fota_image_verify("UFS:download/foreign.bin");
            s.badPath = zv_fota_image_verify("UFS:../fota/fota.pack");
            // Starts from a value the check below doesn't accept, so a call that leaves it
            // untouched can't pass for a correct answer. After three refusals there must be no
            // update on record and the old file must be unchanged.
            zv_fota_result_e r = ZV_FOTA_STATUS_INVALID;
            zv_fota_get_result(&r);
            s.oldAfterRefusals = r == ZV_FOTA_NOT_EXIST && readModuleFile(kPlainPath) == kPlainOld;
            storeThroughApi("UFS:download/update.bin", gGood);
            s.good = zv_fota_image_verify("UFS:download/update.bin");
            zv_fota_get_result(&r);
            s.resultBefore = r;
            osiShutdown(OSI_SHUTDOWN_RESET);
        } else if (boot == 1) {
            zv_fota_result_e r = ZV_FOTA_STATUS_INVALID;
            zv_fota_get_result(&r);
            s.resultAfter = r;
            s.plainNew = readModuleFile(kPlainPath) == kPlainNew;
            zv_fota_file_reset(true);
            osiShutdown(OSI_SHUTDOWN_RESET);
        } else {
            sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        }
    };
    gModuleRuns = true;
    sim::module::ModuleResult result = sim::module::runModule(options);
    gModuleRuns = false;

    EXPECT_EQ(result.boots, 3u);
    EXPECT_EQ(gSeen.magic[0], kMagicV1);
    EXPECT_EQ(gSeen.damaged, (uint32_t)ZV_FOTA_IMAGE_VERIFY_READY_ERR);
    EXPECT_EQ(gSeen.foreign, (uint32_t)ZV_FOTA_IMAGE_VERIFY_READY_ERR);
    EXPECT_EQ(gSeen.badPath, (uint32_t)ZV_FOTA_PACKPATH_INVALID);
    EXPECT_TRUE(gSeen.oldAfterRefusals);
    EXPECT_EQ(gSeen.good, (uint32_t)ZV_FOTA_SUCCESS);
    EXPECT_EQ(gSeen.resultBefore, ZV_FOTA_READY);
    /* The boot stage found the package by its record and installed it. */
    EXPECT_EQ(gSeen.magic[1], kMagicV2);
    EXPECT_EQ(gSeen.resultAfter, ZV_FOTA_FINISHED);
    EXPECT_TRUE(gSeen.plainNew);
    EXPECT_EQ(gSeen.magic[2], kMagicV2);
    std::filesystem::remove_all(dir);
}

// With secure boot on, only a package signed by the fused key is made
// ready; an unsigned one is refused at the signature step.
TEST_F(FotaApi, WithSecureBootAnUnsignedPackageIsRefused)
{
    std::string pem = tempDir() + "/key.pem", der = tempDir() + "/key.der";
    ASSERT_TRUE(sh("openssl genpkey -algorithm ed25519 -out " + pem));
    // The DER form of an Ed25519 public key is 44 bytes: a 12-byte header and then the 32 raw key
    // bytes, which is why the last 32 are used.
    ASSERT_TRUE(sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + der));
    Bytes pub = readHost(der);
    ASSERT_GE(pub.size(), 32u);
    pub.assign(pub.end() - 32, pub.end());
    unlink((tempDir() + "/efuse.bin").c_str());
    sim::efuse::setPath(tempDir() + "/efuse.bin");
    static const unsigned kKeyBlocks[8] = {4, 5, 6, 7, 8, 9, 10, 15};
    for (unsigned i = 0; i < 8; i++) {
        // The key is burned as eight 32-bit words, first byte highest: bytes 01 02 03 04 become
        // 0x01020304. Each word goes into both places of its block, so block 15 fills indexes 30
        // and 31.
        uint32_t w = uint32_t(pub[4 * i]) << 24 | uint32_t(pub[4 * i + 1]) << 16 | uint32_t(pub[4 * i + 2]) << 8 |
                     pub[4 * i + 3];
        sim::efuse::burn(2 * kKeyBlocks[i], w);
        sim::efuse::burn(2 * kKeyBlocks[i] + 1, w);
    }
    for (uint32_t bit : {1u << 4, 1u << 23}) {
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK, bit);
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK + 1, bit);
    }
    std::string version = firmwareVersion();
    gGood = makePackage("signed", version, "--sign " + pem);
    gForeign = makePackage("unsigned", version);
    static uint32_t unsignedResult, signedResult;
    ASSERT_TRUE(sim::runFirmware([] {
        // The system start-up doesn't run here, so the lambda does its share by hand: the file
        // systems are mounted, then the directories made, then the file family initialised, all
        // before the first file call.
        ASSERT_TRUE(fsMountAll());
        vfs_mkdir("/fota", 0777); /* as the start-up makes them */
        vfs_mkdir("/config", 0777);
        zv_open_file_init();
        installOldFile();
        storeThroughApi("UFS:unsigned.bin", gForeign);
        unsignedResult = zv_fota_image_verify("UFS:unsigned.bin");
        storeThroughApi("UFS:signed.bin", gGood);
        signedResult = zv_fota_image_verify("UFS:signed.bin");
        fsUmountAll();
    }).finished);
    // The two packages differ only in the signing option, so this code and the success below show
    // that the signature alone decided.
    EXPECT_EQ(unsignedResult, (uint32_t)ZV_FOTA_SIGNATURE_CHECK_ERR);
    EXPECT_EQ(signedResult, (uint32_t)ZV_FOTA_SUCCESS);
}

} // namespace

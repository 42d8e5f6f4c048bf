// Firmware-update packages end to end: packages built by tools/fota, checked
// by the firmware against what is installed and signed by the key fused into
// efuse (openssl makes the keys and signatures), installed by the boot
// stage's model across a restart (the second version of the test
// application image then runs), refused with nothing changed when damaged,
// and resumed after a power cut in the middle of the installation.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_image.h"
#include "app_start.h"
#include "calclib.h"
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

extern "C" {
// The handler of the image that the running module has bound. The restart test asks it for the
// magic, after checking that get_param is set.
extern appImageHandler_t gAppImgFlash;
}

/* True while the whole module runs: the other tests boot the kernel alone
 * and drive the boot stage's model themselves. */
bool gModuleRuns = false;

/* The module's start-up, after the boot stage installed a ready update. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    // The update has to be installed before osiAppStart, so that the application starts from the
    // new image and files. While the factory model programs the flash, neither step runs.
    if (gModuleRuns && !sim::factory::programming()) {
        sim::bootstage::installPendingUpdate();
        osiAppStart();
    }
}

namespace {

using Bytes = std::vector<uint8_t>;
using sim::flash::Chip;

// What parameter 2 of the two test images answers. The tests tell by it which version is in flash
// or running.
constexpr uint32_t kMagicV1 = 0x5eed1e55;
constexpr uint32_t kMagicV2 = 0x5eed2e55;
constexpr uint32_t kParamMagic = 2;
// The version named in the packages and also passed to fupdateSetReady as the installed one. The
// two must agree for a package to be accepted.
constexpr const char *kOldVersion = "DRAVIK-1.0";
constexpr const char *kNewVersion = "DRAVIK-1.1";

std::string tempDir()
{
    // Static, so the helpers of one process share a single folder, made at the first call.
    static OwnTempDir dir("fota-");
    return dir.path();
}

std::string hostPath(const std::string &name) { return tempDir() + "/" + name; }

// A file that cannot be opened gives an empty result. OpensslKey relies on this: its publicValue
// then stays empty, and the tests that burn the key check for 32 bytes first.
Bytes readHost(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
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

bool sh(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The same seed and size give the same text, so contents can be compared without being stored. The
// letter comes from bits 16 and up, because the low bits of such a generator repeat after a short
// period. Only a to z occur.
std::string text(int seed, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 7;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = char('a' + (x >> 16) % 26);
    }
    return s;
}

/* The module's files the packages change, before and after. */
const std::string kPlainOld = text(1, 3000), kPlainNew = text(2, 4500);
const std::string kGoneOld = text(3, 200);
const std::string kInserted = text(4, 700);
// With blocks of 1000 bytes the old content fills two pieces (1000 and 500) and the new one three
// (1000, 1000 and 500), so the update has to add a piece as well as change some.
const std::string kBlockedOld = text(5, 1500), kBlockedNew = text(6, 2500);
constexpr uint32_t kBlock = 1000;
constexpr const char *kPlainPath = "/user/fota-test/plain.txt";
constexpr const char *kGonePath = "/user/fota-test/gone.txt";
constexpr const char *kInsertPath = "/user/fota-test/new/inserted.txt";
constexpr const char *kBlockedPath = "/user/fota-test/blk";

/* Runs tools/fota/fota_pack.py; returns the package bytes. */
Bytes makePackage(const std::string &name, const std::string &args)
{
    // The input files are written again for each package, so a call does not depend on earlier
    // ones. The command runs inside the temporary folder, which lets the arguments use bare names
    // such as plain.old.
    for (auto &[file, content] : std::vector<std::pair<std::string, std::string>>{
             {"plain.old", kPlainOld}, {"plain.new", kPlainNew}, {"gone.old", kGoneOld}, {"inserted", kInserted},
             {"blk.old", kBlockedOld}, {"blk.new", kBlockedNew}})
        writeHost(hostPath(file), content);
    std::string out = hostPath(name + ".pack");
    std::string command = std::string("cd ") + tempDir() + " && python3 " FOTA_PACK_TOOL " " + args + " -o " + out;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller goes on with whatever the output file holds, possibly nothing.
    EXPECT_TRUE(sh(command)) << command;
    return readHost(out);
}

// One change of each kind: a flash region, a plain file, an inserted file, a removed file and a
// blocked file. Where something is replaced or removed, the old content is given too, so that the
// package can be checked against what is installed.
std::string fullUpdateArgs(const char *oldVersion = kOldVersion)
{
    return std::string("--old-version ") + oldVersion + " --new-version " + kNewVersion +
           " --flash SFL1:0x260000:" APPIMG_TEST_IMAGE ":" APPIMG_TEST_IMAGE_V2 + " --plain " + kPlainPath +
           ":plain.old:plain.new --insert " + kInsertPath + ":inserted --remove " + kGonePath +
           ":gone.old --blocked " + kBlockedPath + ":" + std::to_string(kBlock) + ":blk.old:blk.new";
}

/* ---- inside the firmware ---- */

std::string readModuleFile(const char *path)
{
    // The two markers contain '<', which text() does not produce, so they cannot be mistaken for
    // file content. A file of size 0 gives an empty string, not a marker.
    ssize_t size = vfs_file_size(path);
    if (size < 0)
        return "<missing>";
    std::string s(size_t(size), '\0');
    return vfs_file_read(path, s.data(), s.size()) == size ? s : "<unreadable>";
}

// Joins the pieces 0, 1, 2 and so on, up to the first one that does not exist. A gap therefore
// cuts the content short, and the comparison with the old or new text fails.
std::string readBlocked()
{
    std::string all;
    char piece[VFS_PATH_MAX];
    // The name must be built before the size is asked for, as both use the same buffer; the &&
    // keeps that order.
    for (unsigned i = 0; fupdateBlockedFname(piece, sizeof(piece), kBlockedPath, i) && vfs_file_size(piece) >= 0; i++)
        all += readModuleFile(piece);
    return all;
}

void writeModuleFile(const char *path, const std::string &data)
{
    vfs_mkfilepath(path, 0);
    EXPECT_EQ(vfs_file_write(path, data.data(), data.size()), ssize_t(data.size())) << path;
}

/* The installed software the packages were made for. */
void installOldFiles()
{
    writeModuleFile(kPlainPath, kPlainOld);
    writeModuleFile(kGonePath, kGoneOld);
    char piece[VFS_PATH_MAX];
    // For 1500 bytes the loop runs with i = 0 and 1. substr stops at the end of the text, so the
    // second piece has 500 bytes.
    for (unsigned i = 0; i * kBlock < kBlockedOld.size(); i++) {
        fupdateBlockedFname(piece, sizeof(piece), kBlockedPath, i);
        writeModuleFile(piece, kBlockedOld.substr(i * kBlock, kBlock));
    }
}

// The previous package is invalidated before the new one is written, so a case does not start with
// the state the last one left. Runs inside the firmware with the file systems mounted.
void placePackage(const Bytes &pack)
{
    fupdateInvalidate(true);
    vfs_mkfilepath(gFupdatePackFileName, 0);
    ASSERT_EQ(vfs_file_write(gFupdatePackFileName, pack.data(), pack.size()), ssize_t(pack.size()));
}

/* What the files hold: old, new or something else. */
struct FileState {
    std::string plain, gone, inserted, blocked;
    // isOld and isNew can both be false: a half-installed set is neither. Tests therefore check
    // the one they expect and do not take it from the other being false.
    bool isOld() const
    {
        return plain == kPlainOld && gone == kGoneOld && inserted == "<missing>" && blocked == kBlockedOld;
    }
    bool isNew() const
    {
        return plain == kPlainNew && gone == "<missing>" && inserted == kInserted && blocked == kBlockedNew;
    }
};

FileState fileState()
{
    return {readModuleFile(kPlainPath), readModuleFile(kGonePath), readModuleFile(kInsertPath), readBlocked()};
}

// Loads the image from the flash window and asks for its magic without calling enter. 0 stands for
// an image that does not load or does not answer, and differs from both magics.
uint32_t appMagicInFlash()
{
    appImageHandler_t h = {};
    uint32_t magic = 0;
    if (!appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START)), &h) ||
        h.get_param == nullptr || !h.get_param(kParamMagic, &magic))
        return 0;
    return magic;
}

/* ---- efuse: the key value and the secure-boot bits ---- */

constexpr unsigned kKeyBlocks[8] = {4, 5, 6, 7, 8, 9, 10, 15};

struct OpensslKey {
    std::string pem;
    Bytes publicValue;
    explicit OpensslKey(const std::string &name) : pem(hostPath(name + ".pem"))
    {
        std::string der = hostPath(name + ".der");
        EXPECT_TRUE(sh("openssl genpkey -algorithm ed25519 -out " + pem));
        EXPECT_TRUE(sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + der));
        Bytes d = readHost(der);
        // The raw Ed25519 key is the last 32 bytes of the DER file. With a shorter file
        // publicValue stays empty.
        if (d.size() >= 32)
            publicValue.assign(d.end() - 32, d.end());
    }
};

void burnEfuse(const std::string &path, const Bytes &key, bool secureBoot)
{
    unlink(path.c_str());
    sim::efuse::setPath(path);
    // A key that is not 32 bytes long is skipped as a whole. SetUp passes an empty one, and no
    // secure-boot bits, to get a blank efuse.
    for (unsigned i = 0; i < 8 && key.size() == 32; i++) {
        // First key byte highest: 01 02 03 04 becomes 0x01020304. The word goes to both 2 * block
        // and 2 * block + 1, for block 15 the addresses 30 and 31.
        uint32_t w = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 | uint32_t(key[4 * i + 2]) << 8 |
                     key[4 * i + 3];
        sim::efuse::burn(2 * kKeyBlocks[i], w);
        sim::efuse::burn(2 * kKeyBlocks[i] + 1, w);
    }
    for (uint32_t bit : {1u << 4, 1u << 23}) {
        if (!secureBoot)
            break;
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK, bit);
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK + 1, bit);
    }
}

class Fota : public testing::Test {
protected:
    // Each test begins with a newly programmed internal chip, no external one and a blank efuse.
    // The chips and the efuse are set up before the factory programming, which works on them. If
    // that fails, the ASSERT keeps the test body from running.
    void SetUp() override
    {
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
        sim::flash::unfit(Chip::External);
        burnEfuse(hostPath("efuse.bin"), {}, false);
        ASSERT_TRUE(sim::factory::programInternalFlash());
    }
    // Takes the simulator off this fixture's efuse file, so that a burned key or secure-boot bit
    // does not reach tests outside it.
    void TearDown() override { sim::efuse::setPath(""); }
};

// Runs inside the firmware and leaves the file systems mounted; the caller unmounts them. A failed
// ASSERT leaves this function only, not the run that called it.
void mountAndInstallOld()
{
    ASSERT_TRUE(fsMountAll());
    installOldFiles();
}

// ---- checks before the boot stage is told ----

struct PackCase {
    const char *name;
    Bytes pack;
    bool ready;
};

TEST_F(Fota, OnlyAPackageForTheInstalledSoftwareIsMarkedReady)
{
    const Bytes good = makePackage("good", fullUpdateArgs());
    // Besides showing that the tool worked, this keeps the positions size - 10 and size - 100 used
    // below inside the package.
    ASSERT_GT(good.size(), 1000u);
    static std::vector<PackCase> cases;
    // The vector is static so that the captureless lambda can reach it, and it would keep its old
    // cases if the test were repeated in the same process.
    cases.clear();
    cases.push_back({"good", good, true});
    Bytes flipped = good;
    // The package CRC is left as it was, so it no longer fits the data.
    flipped[good.size() - 10] ^= 1;
    cases.push_back({"a data byte changed", flipped, false});
    cases.push_back({"truncated", Bytes(good.begin(), good.end() - 100), false});
    cases.push_back({"for another version", makePackage("other", fullUpdateArgs("DRAVIK-0.9")), false});
    // The package gives the 200 bytes of gone.old as the old content of plain.txt, while the
    // module holds 3000 other bytes there. Version and CRC are right, so the comparison with the
    // installed file is what must refuse it.
    cases.push_back({"other old content",
                     makePackage("content", std::string("--old-version ") + kOldVersion + " --new-version x --plain " +
                                                kPlainPath + ":gone.old:plain.new"),
                     false});
    cases.push_back({"a name with ..",
                     makePackage("dotdot", std::string("--old-version ") + kOldVersion +
                                               " --new-version x --insert /user/../etc/x:inserted"),
                     false});
    cases.push_back({"into the package's folder",
                     makePackage("own", std::string("--old-version ") + kOldVersion +
                                            " --new-version x --insert /fota/fota.stage:inserted"),
                     false});
    cases.push_back({"a relative name",
                     makePackage("rel", std::string("--old-version ") + kOldVersion +
                                            " --new-version x --insert user/x:inserted"),
                     false});
    cases.push_back({"an empty version matches any",
                     makePackage("any", "--old-version '' --new-version x --insert /user/x:inserted"), true});

    static std::vector<int> ready, status;
    static std::vector<FileState> after;
    static int blocks[2], contentCount, required;
    static bool spaceEnough;
    static std::string versions[2];
    static std::vector<std::pair<int, std::string>> content;
    ready.clear();
    status.clear();
    after.clear();
    content.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        mountAndInstallOld();
        for (const PackCase &c : cases) {
            placePackage(c.pack);
            ready.push_back(fupdateSetReady(kOldVersion) ? 1 : 0);
            status.push_back(fupdateGetStatus());
            // The state is read before HostAllocScope opens and copied inside it. Strings that are
            // needed after the firmware run are copied this way throughout these tests.
            FileState s = fileState();
            sim::HostAllocScope host;
            after.push_back(s);
        }
        /* The good package again: what it holds. */
        placePackage(cases[0].pack);
        fupdateSetReady(kOldVersion);
        // Both start as null, so the free calls below do nothing if the versions cannot be read.
        // On success the two strings belong to the caller.
        char *oldV = nullptr, *newV = nullptr;
        if (fupdateGetVersion(&oldV, &newV)) {
            sim::HostAllocScope host;
            versions[0] = oldV;
            versions[1] = newV;
        }
        // Freed after the scope above has closed, in the same allocation context in which the
        // firmware handed them out.
        free(oldV);
        free(newV);
        fupdatePackContent_t *list = nullptr;
        contentCount = fupdateGetPackContent(&list);
        for (int i = 0; i < contentCount; i++) {
            sim::HostAllocScope host;
            content.push_back({list[i].type, list[i].name});
        }
        // The caller owns the list and each name in it, so the names are freed first; afterwards
        // they could no longer be reached. A count of zero or less skips both loops.
        for (int i = 0; i < contentCount; i++)
            free(list[i].name);
        free(list);
        required = fupdateGetRequiredSpace();
        spaceEnough = fupdateIsTmpSpaceEnough();
        blocks[0] = fupdateMapBlockCount(100, 512);
        blocks[1] = fupdateMapBlockCount(1000, 512);
        fsUmountAll();
    }).finished);

    ASSERT_EQ(ready.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ready[i], cases[i].ready ? 1 : 0);
        EXPECT_EQ(status[i], cases[i].ready ? FUPDATE_STATUS_READY : FUPDATE_STATUS_NOT_READY);
        EXPECT_TRUE(after[i].isOld()) << "a check changed the installed files";
    }
    EXPECT_EQ(versions[0], kOldVersion);
    EXPECT_EQ(versions[1], kNewVersion);
    /* File bulks only: the flash bulk gives no entry. */
    ASSERT_EQ(contentCount, 3);
    // The blocked file has no entry either. The three that remain come in the order in which
    // fullUpdateArgs names them: plain, insert, remove.
    EXPECT_EQ(content[0], std::make_pair(int(FUPDATE_CONTENT_FILE_UPDATE), std::string(kPlainPath)));
    EXPECT_EQ(content[1], std::make_pair(int(FUPDATE_CONTENT_FILE_INSERT), std::string(kInsertPath)));
    EXPECT_EQ(content[2], std::make_pair(int(FUPDATE_CONTENT_FILE_REMOVE), std::string(kGonePath)));
    EXPECT_GT(required, 65536);
    EXPECT_TRUE(spaceEnough);
    EXPECT_EQ(blocks[0], 1);
    EXPECT_EQ(blocks[1], 3);
}

// ---- the signature, with secure boot on ----

TEST_F(Fota, WithSecureBootOnlyAPackageSignedByTheFusedKeyIsReady)
{
    OpensslKey fused("fused"), foreign("foreign");
    ASSERT_EQ(fused.publicValue.size(), 32u);
    // Replaces the blank efuse from SetUp: burnEfuse deletes the file and starts again, this time
    // with the key and the secure-boot bits.
    burnEfuse(hostPath("efuse.bin"), fused.publicValue, true);
    static std::vector<PackCase> cases;
    cases.clear();
    cases.push_back({"signed by the fused key", makePackage("signed", fullUpdateArgs() + " --sign " + fused.pem), true});
    // The signature is valid in itself, but its key is not the fused one, so merely finding a
    // signature must not be enough.
    cases.push_back({"signed by another key", makePackage("foreign", fullUpdateArgs() + " --sign " + foreign.pem), false});
    cases.push_back({"unsigned", makePackage("unsigned", fullUpdateArgs()), false});
    Bytes changed = cases[0].pack;
    changed[300] ^= 0x01; /* inside the bulks; the package CRC is fixed up below */
    uint32_t crc = 0;
    {
        /* The bare CRC register over bytes 16.. as the tool computes it. */
        uint32_t r = 0;
        // The sum starts behind the CRC field at 12 to 15 and ends before the appended signature
        // block, which it does not cover.
        for (size_t i = 16; i < changed.size() - DRV_SECURE_SIG_BLOCK_SIZE; i++) {
            r ^= changed[i];
            // 0u - (r & 1) is a mask: all ones if the lowest bit is set, which applies the
            // polynomial, and zero if not. The register starts at 0 and is not inverted at the
            // end.
            for (int k = 0; k < 8; k++)
                r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
        }
        crc = r;
    }
    memcpy(changed.data() + 12, &crc, 4);
    cases.push_back({"changed after signing", changed, false});

    static std::vector<int> ready, status, signSize;
    static std::vector<ssize_t> packSize;
    static std::vector<FileState> after;
    ready.clear();
    status.clear();
    signSize.clear();
    packSize.clear();
    after.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        mountAndInstallOld();
        for (const PackCase &c : cases) {
            placePackage(c.pack);
            ready.push_back(fupdateSetReady(kOldVersion) ? 1 : 0);
            status.push_back(fupdateGetStatus());
            // A negative size means that the file does not exist, so the missing signature file of
            // the unsigned package shows up as -1.
            signSize.push_back(int(vfs_file_size(gFupdateSignFileName)));
            packSize.push_back(vfs_file_size(gFupdatePackFileName));
            FileState s = fileState();
            sim::HostAllocScope host;
            after.push_back(s);
        }
        fsUmountAll();
    }).finished);

    ASSERT_EQ(ready.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ready[i], cases[i].ready ? 1 : 0);
        EXPECT_EQ(status[i], cases[i].ready ? FUPDATE_STATUS_READY : FUPDATE_STATUS_NOT_READY);
        EXPECT_TRUE(after[i].isOld());
    }
    /* An appended signature moves into the signature file. */
    EXPECT_EQ(signSize[0], int(DRV_SECURE_SIG_BLOCK_SIZE));
    // What went into the signature file is cut off the package file, which is left with the bare
    // package.
    EXPECT_EQ(packSize[0], ssize_t(cases[0].pack.size() - DRV_SECURE_SIG_BLOCK_SIZE));
    // Two signed packages were placed before this one, so the -1 also shows that no signature of
    // theirs is left for an unsigned package to use.
    EXPECT_EQ(signSize[2], -1);
}

// ---- installation across a restart ----

struct Seen {
    // Collected over three boots, with the arrays indexed by boot number. Starting values such as
    // -1 and 99 differ from the expected ones, so a boot that did not get to its checks cannot
    // pass them.
    uint32_t magic[3] = {};
    bool firstBootAfter[3] = {};
    int statusBefore = -1, statusAfter = -1;
    bool damagedRefused = false, damagedChangedNothing = false, ready = false;
    bool filesNew = false;
    uint32_t marker = 99;
    std::string newVersion;
};
// At namespace scope because the start-up callback captures nothing and its results have to last
// across the restarts.
Seen gSeen;
Bytes gGood, gDamaged;

// Ends the module run for good, where a reset leads to another boot.
void powerOff() { sim::kernel::requestStop(sim::kernel::StopReason::PowerOff); }

TEST_F(Fota, TheModuleRestartsIntoTheNewVersion)
{
    std::string dir = tempDir() + "/module";
    std::filesystem::remove_all(dir);
    gSeen = Seen{};
    gGood.clear();
    gDamaged.clear();
    /* The package names the version the firmware reports. */
    static std::string firmwareVersion;
    // A short run of its own, just to learn the version: the package has to be built on the host
    // before the module starts, and it must name what the firmware reports.
    ASSERT_TRUE(sim::runFirmware([] {
        char v[64] = {};
        zv_dev_get_firmware_version(v, sizeof(v));
        sim::HostAllocScope host;
        firmwareVersion = v;
    }).finished);
    ASSERT_FALSE(firmwareVersion.empty());
    gGood = makePackage("module", fullUpdateArgs(firmwareVersion.c_str()));
    gDamaged = gGood;
    // One bit in the middle of the package is flipped and the CRC is not adjusted.
    gDamaged[gDamaged.size() / 2] ^= 0x80;

    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    /* The firmware's warnings and errors, to explain an extra boot. */
    options.consoleLevel = OSI_LOG_LEVEL_WARN;
    options.limitMs = 120000;
    // Boot 0 installs the old files, tries the damaged package, marks the good one ready and
    // resets. Boot 1 records what the boot stage installed, invalidates the package and resets.
    // Boot 2 shows that the new version stays, and powers off.
    options.afterStartup = [](unsigned boot) {
        Seen &s = gSeen;
        // Should the module restart more often than planned, this keeps the index inside the
        // three-element arrays; the boot count is checked at the end.
        if (boot < 3) {
            uint32_t magic = 0;
            if (gAppImgFlash.get_param != nullptr && gAppImgFlash.get_param(kParamMagic, &magic))
                s.magic[boot] = magic;
            s.firstBootAfter[boot] = gfupdateStat;
        }
        if (boot == 0) {
            installOldFiles();
            char v[64] = {};
            zv_dev_get_firmware_version(v, sizeof(v));
            // The damaged package comes first, because the one placed last is what the boot stage
            // finds after the reset.
            placePackage(gDamaged);
            s.damagedRefused = !fupdateSetReady(v);
            s.damagedChangedNothing = fupdateGetStatus() == FUPDATE_STATUS_NOT_READY && fileState().isOld();
            placePackage(gGood);
            s.ready = fupdateSetReady(v);
            s.statusBefore = fupdateGetStatus();
            osiShutdown(OSI_SHUTDOWN_RESET);
        } else if (boot == 1) {
            s.statusAfter = fupdateGetStatus();
            s.filesNew = fileState().isNew();
            // The marker starts at 99, so the 0 expected later can only come from the file.
            vfs_sfile_read(FUPDATE_DONE_FILE_NAME, &s.marker, sizeof(s.marker));
            char *oldV = nullptr, *newV = nullptr;
            if (fupdateGetVersion(&oldV, &newV)) {
                sim::HostAllocScope host;
                s.newVersion = newV;
            }
            free(oldV);
            free(newV);
            // With the package gone, boot 2 must no longer count as the first one after an update,
            // yet the new image has to stay.
            fupdateInvalidate(true);
            osiShutdown(OSI_SHUTDOWN_RESET);
        } else {
            powerOff();
        }
    };
    // Set only around this run. It makes the start-up hook install updates and start the
    // application; left set, it would do so in the kernel-only runs of other tests too.
    gModuleRuns = true;
    sim::module::ModuleResult result = sim::module::runModule(options);
    gModuleRuns = false;

    EXPECT_EQ(result.boots, 3u);
    EXPECT_EQ(result.lastStop, sim::kernel::StopReason::PowerOff);
    EXPECT_EQ(gSeen.magic[0], kMagicV1);
    EXPECT_TRUE(gSeen.damagedRefused);
    EXPECT_TRUE(gSeen.damagedChangedNothing);
    EXPECT_TRUE(gSeen.ready);
    EXPECT_EQ(gSeen.statusBefore, FUPDATE_STATUS_READY);
    EXPECT_FALSE(gSeen.firstBootAfter[0]);
    /* The boot stage installed it: the new application image runs. */
    EXPECT_EQ(gSeen.magic[1], kMagicV2);
    EXPECT_TRUE(gSeen.firstBootAfter[1]);
    EXPECT_EQ(gSeen.marker, 0u);
    EXPECT_EQ(gSeen.statusAfter, FUPDATE_STATUS_FINISHED);
    EXPECT_TRUE(gSeen.filesNew);
    EXPECT_EQ(gSeen.newVersion, kNewVersion);
    EXPECT_EQ(gSeen.magic[2], kMagicV2);
    EXPECT_FALSE(gSeen.firstBootAfter[2]);
    std::filesystem::remove_all(dir);
}

// ---- a power cut in the middle of the installation ----

/* Marks the package ready on a fresh factory image; the image is kept. */
Bytes gReadyImage;

void prepareReadyImage(const Bytes &pack)
{
    // Copied into a static for the captureless lambda, as is the result. ready is reset because
    // the function is called more than once.
    static Bytes sPack;
    sPack = pack;
    static bool ready;
    ready = false;
    ASSERT_TRUE(sim::runFirmware([] {
        mountAndInstallOld();
        placePackage(sPack);
        ready = fupdateSetReady(kOldVersion);
        fsUmountAll();
    }).finished);
    // Ends this function only; the calling test goes on, but it is already marked as failed.
    ASSERT_TRUE(ready);
}

TEST_F(Fota, APowerCutDuringTheInstallationLeavesABootableModule)
{
    prepareReadyImage(makePackage("cut", fullUpdateArgs()));
    const uint32_t capacity = sim::flash::defaultInternalChip().capacity;
    // A copy of the whole chip with the package marked ready. It is written back before every cut,
    // so each one starts from the same flash content.
    Bytes ready(capacity);
    sim::flash::readImage(Chip::Internal, 0, ready.data(), ready.size());

    /* How many flash operations the whole installation takes. */
    sim::flash::resetStats(Chip::Internal);
    ASSERT_TRUE(sim::runFirmware([] { sim::bootstage::installPendingUpdate(); }).finished);
    sim::flash::Stats stats = sim::flash::stats(Chip::Internal);
    // Page programs and erases of all sizes together give the range of positions at which a cut is
    // armed below.
    const uint64_t ops = stats.pagePrograms + stats.erases4k + stats.erases32k + stats.erases64k;
    // Guards the loop below: if the trial run had installed nothing, there would be few or no cuts
    // to test.
    ASSERT_GT(ops, 20u);
    RecordProperty("installation_flash_operations", std::to_string(ops));

    /* Every flash operation of the installation, cut after it and during it. */
    for (uint64_t op = 1; op <= ops; op++) {
        for (auto point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
            SCOPED_TRACE("cut at operation " + std::to_string(op) +
                         (point == sim::flash::CutPoint::DuringOperation ? " (during)" : " (after)"));
            sim::flash::writeImage(Chip::Internal, 0, ready.data(), ready.size());
            sim::flash::armPowerCut(Chip::Internal, {op, point, uint32_t(op), false});
            // The outcome of this run is not checked, because the power is cut in the middle of
            // it. What counts is the state the next start makes of it.
            sim::runFirmware([] { sim::bootstage::installPendingUpdate(); });
            // If the cut did not happen, the installation simply ran through and the case would
            // prove nothing.
            EXPECT_TRUE(sim::flash::powerCutHappened(Chip::Internal));
            // Disarmed before the next run, which has to finish the installation undisturbed.
            sim::flash::disarmPowerCut(Chip::Internal);

            /* The next power-on: the boot stage finishes the job. */
            static uint32_t magic;
            static bool filesNew, mounted;
            static int status;
            static sim::bootstage::Outcome outcome;
            // These are statics and still hold the result of the last cut, so they are cleared to
            // keep a failed run from passing on old values.
            magic = 0;
            filesNew = mounted = false;
            ASSERT_TRUE(sim::runFirmware([] {
                // Called with the file systems unmounted, before fsMountAll, in the order of a
                // real start.
                outcome = sim::bootstage::installPendingUpdate();
                mounted = fsMountAll();
                status = fupdateGetStatus();
                filesNew = fileState().isNew();
                fsUmountAll();
                magic = appMagicInFlash();
            }).finished);
            EXPECT_TRUE(mounted);
            /* Installed now, or already before the cut hit (the marker). */
            EXPECT_NE(outcome, sim::bootstage::Outcome::Refused);
            EXPECT_NE(outcome, sim::bootstage::Outcome::Failed);
            EXPECT_EQ(status, FUPDATE_STATUS_FINISHED);
            EXPECT_TRUE(filesNew);
            EXPECT_EQ(magic, kMagicV2);
        }
    }
}

/* A package changed after it was marked ready (a write that went wrong, a
 * tool that replaced it): the boot stage checks it again and installs
 * nothing. */
TEST_F(Fota, ThePackageChangedAfterItWasMarkedReadyIsNotInstalled)
{
    prepareReadyImage(makePackage("changed", fullUpdateArgs()));
    static int status;
    static bool filesOld;
    static uint32_t magic;
    static sim::bootstage::Outcome outcome;
    ASSERT_TRUE(sim::runFirmware([] {
        ASSERT_TRUE(fsMountAll());
        int fd = vfs_open(gFupdatePackFileName, VFS_O_RDWR);
        ASSERT_GE(fd, 0);
        uint8_t byte = 0;
        vfs_lseek(fd, 1000, VFS_SEEK_SET);
        vfs_read(fd, &byte, 1);
        byte ^= 0x10;
        // Reading the byte moved the position to 1001, so it is set back to 1000 to overwrite the
        // same byte.
        vfs_lseek(fd, 1000, VFS_SEEK_SET);
        vfs_write(fd, &byte, 1);
        vfs_close(fd);
        fsUmountAll();
        outcome = sim::bootstage::installPendingUpdate();
        ASSERT_TRUE(fsMountAll());
        status = fupdateGetStatus();
        filesOld = fileState().isOld();
        fsUmountAll();
        magic = appMagicInFlash();
    }).finished);
    EXPECT_EQ(outcome, sim::bootstage::Outcome::Refused);
    // The refusal also takes back the ready mark that prepareReadyImage had obtained.
    EXPECT_EQ(status, FUPDATE_STATUS_NOT_READY);
    EXPECT_TRUE(filesOld);
    EXPECT_EQ(magic, kMagicV1);
}

/* With secure boot on, the boot stage runs no package that the fused key
 * did not sign, even one that was marked ready: whoever can write the
 * package file afterwards (and fix its CRC, which anyone can compute) must
 * not get code installed. A package that still verifies is installed. */
TEST_F(Fota, WithSecureBootTheBootStageInstallsOnlyWhatTheFusedKeySigned)
{
    OpensslKey fused("stagekey");
    ASSERT_EQ(fused.publicValue.size(), 32u);
    // Built once and used for both cases, so they differ only in what is done to the package after
    // it was marked ready.
    const Bytes signedPack = makePackage("stage", fullUpdateArgs() + " --sign " + fused.pem);
    struct Case {
        const char *name;
        bool tamper;
        sim::bootstage::Outcome outcome;
    };
    const Case cases[] = {
        {"as signed", false, sim::bootstage::Outcome::Installed},
        {"changed after it was marked ready, CRC fixed up", true, sim::bootstage::Outcome::Refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case installs the new version, so the flash is programmed again to give the
        // second one the old software to start from.
        ASSERT_TRUE(sim::factory::programInternalFlash());
        burnEfuse(hostPath("efuse.bin"), fused.publicValue, true);
        // The package is still as signed here and must be accepted. The change comes after that,
        // so it meets only the boot stage's own check.
        prepareReadyImage(signedPack);
        static bool tamper, tampered;
        static sim::bootstage::Outcome outcome;
        static bool filesOld, filesNew;
        tamper = c.tamper;
        tampered = false;
        ASSERT_TRUE(sim::runFirmware([] {
            ASSERT_TRUE(fsMountAll());
            if (tamper) {
                /* One byte of the new plain file's content, and the CRC
                 * over bytes 16.. made to match again. */
                ssize_t size = vfs_file_size(gFupdatePackFileName);
                ASSERT_GT(size, 16);
                uint8_t *pack = static_cast<uint8_t *>(malloc(size_t(size)));
                ASSERT_EQ(vfs_file_read(gFupdatePackFileName, pack, size_t(size)), size);
                // Finds the new plain file by its first 64 bytes, which works as long as the
                // package stores it uncompressed. If it is not found, tampered stays false and the
                // check after the run fails.
                uint8_t *at = static_cast<uint8_t *>(memmem(pack, size_t(size), kPlainNew.data(), 64));
                if (at != nullptr) {
                    // The content is lower-case letters, so flipping 0x20 turns one into its
                    // capital and the size stays the same.
                    at[10] ^= 0x20;
                    // The sum runs to the end of the file, because marking the package ready has
                    // already moved the signature into its own file. For a 5000-byte package it
                    // covers 4984 bytes.
                    uint32_t crc = crc32VariantUpdate(crc32VariantInit(), pack + 16, uint32_t(size) - 16);
                    memcpy(pack + 12, &crc, 4);
                    tampered = vfs_file_write(gFupdatePackFileName, pack, size_t(size)) == size;
                }
                free(pack);
            }
            fsUmountAll();
            outcome = sim::bootstage::installPendingUpdate();
            ASSERT_TRUE(fsMountAll());
            FileState s = fileState();
            filesOld = s.isOld();
            filesNew = s.isNew();
            fsUmountAll();
        }).finished);
        // Makes sure that the change really reached the file; otherwise the second case would test
        // an unchanged package.
        EXPECT_EQ(tampered, c.tamper);
        EXPECT_EQ(outcome, c.outcome);
        const bool installed = c.outcome == sim::bootstage::Outcome::Installed;
        // Together with the next line this demands a complete result: all files new after an
        // installation, all files old after a refusal, and no mixture in either case.
        EXPECT_EQ(filesNew, installed);
        EXPECT_EQ(filesOld, !installed);
    }
}

} // namespace

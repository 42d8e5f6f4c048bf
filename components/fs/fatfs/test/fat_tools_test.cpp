/* FAT on the SD card model, cross-checked with Debian's dosfstools and
 * mtools both ways: what the firmware formats and writes is clean for
 * `fsck.fat -n` and reads back right with mdir and mcopy; what mkfs.fat and
 * mcopy make reads back right in the firmware; a power cut in the middle of
 * a write leaves an image that fsck.fat repairs without losing the files
 * closed before it. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block_device.h"
#include "fatfs_vfs.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"
#include "sim_test_peers.h"
#include "vfs.h"

namespace {

constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');

// status is the exit code of the command, or -1 if it could not be started or did not exit
// normally.
struct Shell {
    int status;
    std::string out;
};

Shell sh(const std::string &cmd)
{
    Shell s{-1, {}};
    // Error output is folded into the result so that a failing check can print it. The mcopy
    // comparisons therefore also fail if the tool prints a warning beside the file's bytes.
    std::string full = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr)
        return s;
    char buf[4096];
    size_t n;
    // Bytes are appended by count, so output containing zero bytes is kept whole.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        s.out.append(buf, n);
    int st = pclose(p);
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return s;
}

/* A card image in a temporary folder, in the SD slot for the test's life. */
class Card {
public:
    explicit Card(uint64_t bytes, sim::sdmmc::CardKind kind = sim::sdmmc::CardKind::SdHighCapacity)
    {
        char tmpl[] = "/tmp/fat_tools_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/card.img";
        FILE *f = fopen(path_.c_str(), "wb");
        if (f != nullptr) {
            ftruncate(fileno(f), off_t(bytes));
            fclose(f);
        }
        kind_ = kind;
    }
    ~Card()
    {
        sim::sdmmc::remove(0);
        // The whole folder is removed because tests also put their source files for mcopy next to
        // the image.
        sh("rm -rf '" + dir_ + "'");
    }
    bool insert() { return sim::sdmmc::insert(0, kind_, path_); }
    const std::string &path() const { return path_; }
    std::string dir() const { return dir_; }
    // This is the mtools option that selects the image; a path beginning with :: then refers to
    // the root of that image.
    std::string mt() const { return "-i '" + path_ + "'"; }

private:
    std::string dir_, path_;
    sim::sdmmc::CardKind kind_;
};

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, 0);
    // The term i / 511 shifts the letters once every 511 bytes, so neighbouring sectors differ.
    // With seed 1, byte 0 is 'b' and byte 512 is 'y', and a misplaced sector breaks the
    // comparison.
    for (size_t i = 0; i < size; i++)
        s[i] = char('a' + (i * 7 + seed + i / 511) % 26);
    return s;
}

bool hasTools() { return sh("command -v fsck.fat mkfs.fat mdir mcopy").status == 0; }

/* ---- firmware side (run on a firmware thread) ---- */

bool mountSd()
{
    zorv_fatfs_register_info(1, tflash_device_create, kSDC1, "/sdcard0", 1);
    return zv_fatfs_mount_ex(1, 1) == ZORV_FATFS_MPAL_SUCCESS;
}

// The default chunk of 700 bytes is no multiple of 512, so writes start and end inside sectors:
// the first one ends 188 bytes into the second sector. Empty data leaves an empty file and counts
// as success.
bool writeFile(const char *path, const std::string &data, size_t chunk = 700)
{
    int fd = vfs_open(path, VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC, 0);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += chunk) {
        size_t n = data.size() - at < chunk ? data.size() - at : chunk;
        // A short write counts as a failure and ends the loop.
        ok = vfs_write(fd, data.data() + at, n) == ssize_t(n);
    }
    // The close comes first in the expression so that the descriptor is released even after a
    // failed write, and an error reported only at close still fails the call.
    return vfs_close(fd) == 0 && ok;
}

/* The file's bytes, in a string the host owns. */
std::string readFile(const char *path)
{
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0)
        return "<missing>";
    struct stat st;
    vfs_fstat(fd, &st);
    // One byte more than the reported size is requested, so a file that yields more data than its
    // size says does not compare equal. It also keeps the allocation above zero for an empty file.
    char *buf = static_cast<char *>(malloc(size_t(st.st_size) + 1));
    ssize_t got = vfs_read(fd, buf, size_t(st.st_size) + 1);
    vfs_close(fd);
    std::string out;
    {
        // The string outlives the firmware run, so its memory must come from the host. The scope
        // covers only the assignment; buf is allocated and freed outside it.
        sim::HostAllocScope host;
        out.assign(buf, got > 0 ? size_t(got) : 0);
    }
    free(buf);
    return out;
}

std::string listDir(const char *path)
{
    std::string out;
    DIR *d = vfs_opendir(path);
    if (d == nullptr)
        return "<no dir>";
    struct dirent *e;
    while ((e = vfs_readdir(d)) != nullptr) {
        // The scope is opened anew for each entry and ends with the loop body, so vfs_readdir
        // itself runs outside it.
        sim::HostAllocScope host;
        // Names keep the order in which the directory returns them, and each is followed by a
        // space. The tests compare the whole string, so order, letter case and the trailing space
        // all matter.
        out += std::string(e->d_name) + (e->d_type == DT_DIR ? "/" : "") + " ";
    }
    vfs_closedir(d);
    return out;
}

struct FormatCase {
    const char *name;
    uint64_t bytes;
    uint8_t opt;         /* 1 FAT, 2 FAT32 */
    const char *fsckType; /* what fsck.fat -v reports of the FAT */
};

class FirmwareWrites : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FirmwareWrites, ToolsFindTheImageCleanAndReadItsFiles)
{
    if (!hasTools())
        SIM_PEER_MISSING("dosfstools and mtools are not installed (tools/setup.sh)");
    const FormatCase &c = GetParam();
    Card card(c.bytes);
    ASSERT_TRUE(card.insert());
    const std::string big = pattern(150000, 1), small = "hello from the module\n", sub = pattern(5000, 2);
    bool formatted = false, wrote = false, renamed = false, removed = false;
    std::string listing;
    auto r = sim::runFirmware([&] {
        zorv_fatfs_register_info(1, tflash_device_create, kSDC1, "/sdcard0", 1);
        formatted = zv_fatfs_mkfs(1, 1, c.opt) == ZORV_FATFS_MPAL_SUCCESS;
        // The chain stops at the first failure, and the order matters: logs must exist before a
        // file can be created in it.
        wrote = writeFile("/sdcard0/hello.txt", small) && writeFile("/sdcard0/A Long File Name.dat", big) &&
                vfs_mkdir("/sdcard0/logs", 0) == 0 && writeFile("/sdcard0/logs/Sub File.bin", sub) &&
                writeFile("/sdcard0/gone.tmp", small);
        // The new name mixes lower and upper case, and mdir must later show it exactly as given.
        renamed = vfs_rename("/sdcard0/logs/Sub File.bin", "/sdcard0/logs/renamed.BIN") == 0;
        removed = vfs_unlink("/sdcard0/gone.tmp") == 0;
        listing = listDir("/sdcard0");
        // Unmounting comes before the tools run, so that they look at a finished volume.
        zv_fatfs_umount_ex(1, 255);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(formatted);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(removed);
    EXPECT_EQ(listing, "hello.txt A Long File Name.dat logs/ ");

    Shell fsck = sh("fsck.fat -n -v '" + card.path() + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // Option 1 leaves the choice between FAT12 and FAT16 to the size of the card, so the type is
    // confirmed from the report of fsck.fat.
    EXPECT_NE(fsck.out.find(c.fsckType), std::string::npos) << fsck.out;
    Shell mdir = sh("mdir " + card.mt() + " -b ::/");
    EXPECT_EQ(mdir.status, 0) << mdir.out;
    EXPECT_NE(mdir.out.find("::/hello.txt"), std::string::npos) << mdir.out;
    EXPECT_NE(mdir.out.find("::/A Long File Name.dat"), std::string::npos) << mdir.out;
    // Here not finding the text is the pass: the deleted gone.tmp must not be listed.
    EXPECT_EQ(mdir.out.find("gone"), std::string::npos) << mdir.out;
    Shell sub2 = sh("mdir " + card.mt() + " -b ::/logs");
    EXPECT_NE(sub2.out.find("::/logs/renamed.BIN"), std::string::npos) << sub2.out;
    EXPECT_EQ(sh("mcopy " + card.mt() + " '::/A Long File Name.dat' -").out, big);
    EXPECT_EQ(sh("mcopy " + card.mt() + " ::/hello.txt -").out, small);
    EXPECT_EQ(sh("mcopy " + card.mt() + " ::/logs/renamed.BIN -").out, sub);
}

// FAT12 and FAT16 differ by the number of clusters, with fewer than 4085 meaning FAT12. The same
// option 1 thus gives FAT12 at 2 MB and FAT16 at 24 MB, while FAT32 is asked for with 2.
INSTANTIATE_TEST_SUITE_P(Formats, FirmwareWrites,
                         ::testing::Values(FormatCase{"fat12", 2u << 20, 1, "12 bit entries"}, FormatCase{"fat16", 24u << 20, 1, "16 bit entries"},
                                           FormatCase{"fat32", 64u << 20, 2, "32 bit entries"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ToolCase {
    const char *name;
    uint64_t bytes;
    const char *mkfsArgs;
};

class ToolsWrite : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolsWrite, FirmwareReadsWhatMkfsAndMcopyMade)
{
    if (!hasTools())
        SIM_PEER_MISSING("dosfstools and mtools are not installed (tools/setup.sh)");
    const ToolCase &c = GetParam();
    Card card(c.bytes);
    const std::string big = pattern(70000, 3), note = "written by mcopy\n";
    FILE *f = fopen((card.dir() + "/big").c_str(), "wb");
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    f = fopen((card.dir() + "/note").c_str(), "wb");
    fwrite(note.data(), 1, note.size(), f);
    fclose(f);
    // mkfs.fat formats the existing file in place and takes the volume size from its length, which
    // the Card constructor has set.
    ASSERT_EQ(sh(std::string("mkfs.fat ") + c.mkfsArgs + " '" + card.path() + "'").status, 0);
    ASSERT_EQ(sh("mmd " + card.mt() + " ::/Photos").status, 0);
    ASSERT_EQ(sh("mcopy " + card.mt() + " '" + card.dir() + "/big' '::/Photos/Holiday Picture 2026.jpg'").status, 0);
    ASSERT_EQ(sh("mcopy " + card.mt() + " '" + card.dir() + "/note' ::/NOTE.TXT").status, 0);
    // The card goes in only after the tools have finished, so the image does not change under the
    // firmware.
    ASSERT_TRUE(card.insert());
    bool mounted = false, appended = false;
    std::string rootList, photoList, gotBig, gotNote;
    auto r = sim::runFirmware([&] {
        mounted = mountSd();
        rootList = listDir("/sdcard0");
        // The folder was made as Photos and is opened as photos: lookups ignore case, while
        // listings show the stored spelling. The expected list also has no dot entries, although
        // FAT stores them in every subdirectory.
        photoList = listDir("/sdcard0/photos");
        gotBig = readFile("/sdcard0/Photos/Holiday Picture 2026.jpg");
        gotNote = readFile("/sdcard0/note.txt");
        int fd = vfs_open("/sdcard0/NOTE.TXT", VFS_O_WRONLY | VFS_O_APPEND);
        // The text is 18 bytes long. The file must also close without error before the append
        // counts as done.
        appended = fd >= 0 && vfs_write(fd, "and by the module\n", 18) == 18 && vfs_close(fd) == 0;
        zv_fatfs_umount_ex(1, 255);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(mounted);
    EXPECT_EQ(rootList, "Photos/ NOTE.TXT ");
    EXPECT_EQ(photoList, "Holiday Picture 2026.jpg ");
    EXPECT_EQ(gotBig, big);
    EXPECT_EQ(gotNote, note);
    EXPECT_TRUE(appended);
    Shell fsck = sh("fsck.fat -n '" + card.path() + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // The old text followed by the new one shows that the append began at the end of the file and
    // kept what mcopy had written.
    EXPECT_EQ(sh("mcopy " + card.mt() + " ::/NOTE.TXT -").out, note + "and by the module\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolsWrite,
                         ::testing::Values(ToolCase{"fat12", 2u << 20, "-F 12"}, ToolCase{"fat16", 24u << 20, "-F 16"},
                                           ToolCase{"fat32", 64u << 20, "-F 32"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FatPowerCut, FsckRepairsTheImageAndKeepsClosedFiles)
{
    if (!hasTools())
        SIM_PEER_MISSING("dosfstools and mtools are not installed (tools/setup.sh)");
    Card card(24u << 20);
    ASSERT_EQ(sh("mkfs.fat -F 16 '" + card.path() + "'").status, 0);
    ASSERT_TRUE(card.insert());
    const std::string kept = pattern(40000, 4), lost = pattern(300000, 5);
    bool keptWritten = false, lostFailed = false;
    auto r = sim::runFirmware([&] {
        mountSd();
        keptWritten = writeFile("/sdcard0/kept.bin", kept);
        int fd = vfs_open("/sdcard0/cut.bin", VFS_O_WRONLY | VFS_O_CREAT, 0);
        /* the card loses power a little way into this file */
        sim::sdmmc::cutPowerAfterWrittenBlocks(0, 150);
        bool failed = false;
        // 150 blocks are 76800 bytes, while the file would need about 586 blocks, so the cut falls
        // well inside it. Syncing after each 4096 bytes pushes data to the card during the loop,
        // so the failure shows up here.
        for (size_t at = 0; at < lost.size() && !failed; at += 4096)
            failed = vfs_write(fd, lost.data() + at, 4096) < 0 || vfs_sync(fd) < 0;
        // The file is neither closed nor the volume unmounted, so the image stays as the cut left
        // it.
        lostFailed = failed;
    });
    sim::sdmmc::cutPowerAfterWrittenBlocks(0, -1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(keptWritten);
    EXPECT_TRUE(lostFailed) << "a write after the cut reports its failure";
    Shell repair = sh("fsck.fat -a '" + card.path() + "'");
    // fsck.fat exits with 1 when it found and corrected errors and 0 when there were none, so both
    // are accepted. The second run changes nothing and must then exit with 0.
    EXPECT_LE(repair.status, 1) << repair.out;
    Shell again = sh("fsck.fat -n '" + card.path() + "'");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(sh("mcopy " + card.mt() + " ::/kept.bin -").out, kept);
}

} // namespace

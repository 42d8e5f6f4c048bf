// The SD family on a card with a partition table, as the host's tools make
// one (an MBR written here, both partitions formatted by dosfstools' mkfs.fat
// and filled with mtools): partition 1 at "/sdcard0", partition 2 at
// "/sdcard1" ("SD1:" of the file family), each formatted in its place; the
// result checked with fsck.fat and mtools. And the card's CID as the raw
// instance reads it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"
#include "vfs.h"
#include "zv_file.h"
#include "zv_sdmmc.h"

namespace {

// Each test gets a fresh card image in a temporary file, puts it in the simulator's slot 0, runs
// the SD calls inside `sim::runFirmware`, and judges the outcome afterwards on the host. The
// firmware lambdas capture nothing, so results reach the host checks through static locals. An
// ASSERT that fails inside a lambda leaves only that lambda, which is why `finished` and the
// recorded values are checked again outside. The image has to outlive the inserted card, so the
// card is removed before the file is unlinked.
constexpr uint32_t kCardSectors = 98304; // 48 MiB
// Units are 512-byte sectors: partition 1 begins at 1 MiB and is 20 MiB long.
constexpr uint32_t kPart1Start = 2048, kPart1Sectors = 40960;
// Partition 2 follows without a gap and takes the rest of the card: start 2048 + 40960 = 43008,
// length 98304 - 43008 = 55296 sectors (27 MiB).
constexpr uint32_t kPart2Start = kPart1Start + kPart1Sectors, kPart2Sectors = kCardSectors - kPart2Start;

// True only for exit status 0. The redirection binds to the last command of a `&&` list, so the
// printf in SetUp still writes its own file.
bool sh(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Returns only standard output, so it can be compared exactly with a file's content. The exit
// status is dropped, and a failed popen gives an empty string.
std::string shOut(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    char buf[512];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// Little-endian, as the partition table needs on any host: 43008 (0xA800) becomes 00 A8 00 00.
// Storing bytes also avoids unaligned access, since the table's fields start at offsets such as
// 454.
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A short read gives an empty string, never a partly filled sector.
std::string readSector0(const std::string &path)
{
    std::string s(512, '\0');
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr || fread(s.data(), 1, 512, f) != 512)
        s.clear();
    if (f != nullptr)
        fclose(f);
    return s;
}

class SdPartitions : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sdmmc_partition_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Gives the image its full 50331648 bytes without writing them; the unwritten parts read
        // as zeros.
        ASSERT_EQ(ftruncate(fd, off_t(kCardSectors) * 512), 0);
        uint8_t mbr[512] = {};
        const uint32_t parts[2][2] = {{kPart1Start, kPart1Sectors}, {kPart2Start, kPart2Sectors}};
        for (int i = 0; i < 2; i++) {
            // Table entries are 16 bytes each from byte 446, so the second starts at 462. Within
            // an entry, byte 4 is the type, bytes 8 to 11 the first sector and bytes 12 to 15 the
            // sector count.
            uint8_t *e = mbr + 446 + 16 * i;
            e[4] = 0x06; // FAT16
            put32(e + 8, parts[i][0]);
            put32(e + 12, parts[i][1]);
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ASSERT_EQ(pwrite(fd, mbr, sizeof mbr, 0), ssize_t(sizeof mbr));
        close(fd);
        path_ = tmpl;
        // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks, hence the halving:
        // 40960 sectors are 20480 blocks.
        ASSERT_TRUE(sh("mkfs.fat -F 16 -n FIRST --offset=" + std::to_string(kPart1Start) + " " + path_ + " " +
                       std::to_string(kPart1Sectors / 2)))
            << "mkfs.fat (dosfstools) is needed";
        ASSERT_TRUE(sh("mkfs.fat -F 16 -n SECOND --offset=" + std::to_string(kPart2Start) + " " + path_ + " " +
                       std::to_string(kPart2Sectors / 2)));
        ASSERT_TRUE(sh("printf 'written by the host' > " + path_ + ".txt && mcopy -i " + part(2) + " " + path_ +
                       ".txt ::HOST.TXT"))
            << "mcopy (mtools) is needed";
        // The reference copy is taken after both mkfs.fat runs, so later differences come from the
        // firmware's run.
        mbr_ = readSector0(path_);
        ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, path_));
    }
    void TearDown() override
    {
        sim::sdmmc::remove(0);
        unlink(path_.c_str());
        unlink((path_ + ".txt").c_str());
        unlink((path_ + ".part").c_str());
    }
    // mtools' name of a partition of the image.
    std::string part(int n) const
    {
        // The number after `@@` is a byte offset: 2048 * 512 = 1048576 for partition 1, 22020096
        // for partition 2.
        return path_ + "@@" + std::to_string(uint64_t(n == 1 ? kPart1Start : kPart2Start) * 512);
    }
    // fsck.fat's verdict on a partition, copied out of the image.
    bool fsckClean(int n) const
    {
        const uint32_t start = n == 1 ? kPart1Start : kPart2Start, count = n == 1 ? kPart1Sectors : kPart2Sectors;
        // dd truncates the `.part` file on each call, so both partitions can share it. With -n,
        // fsck.fat only checks and repairs nothing.
        return sh("dd if=" + path_ + " of=" + path_ + ".part bs=512 skip=" + std::to_string(start) +
                  " count=" + std::to_string(count)) &&
               sh("fsck.fat -n " + path_ + ".part");
    }
    std::string path_, mbr_;
};

std::string readAll(const char *path)
{
    char buf[128] = {};
    // At most 127 bytes are read; a longer file would come back cut. An empty file and a failed
    // read both give an empty string.
    const ssize_t n = vfs_file_read(path, buf, sizeof buf - 1);
    sim::HostAllocScope host;
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST_F(SdPartitions, EachPartitionMountsAtItsOwnPathAndFormatsInItsPlace)
{
    static std::string hostFile, secondAfterFormat;
    static uint32_t mount2, mount1, format2, mountAgain;
    static bool firstKept, hostGone, sd1Written;
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        ASSERT_EQ(zv_open_file_init(), 0);
        // Partition 2 is mounted first, alone, so the two checks below show that mounting it does
        // not mount partition 1 as well.
        mount2 = zv_sdmmc_mount_ex(ZV_SDMMC_PARTITION_NUM_2);
        EXPECT_TRUE(zv_sdmmc_is_mount_ex(2));
        EXPECT_FALSE(zv_sdmmc_is_mount_ex(1));
        hostFile = readAll("/sdcard1/HOST.TXT");
        ZFILE f = zv_fopen("SD1:app.txt", "w");
        // The chain stops at the first failure, so true means opened, all 16 bytes written and
        // closed.
        sd1Written = f > 0 && zv_fwrite((void *)"on partition two", 1, 16, f) == 16 && zv_fclose(f) == 0;
        mount1 = zv_sdmmc_mount_ex(ZV_SDMMC_PARTITION_NUM_1);
        EXPECT_EQ(vfs_file_write("/sdcard0/first.txt", "on partition one", 16), 16);
        // Formatting partition 2 leaves partition 1 and the table alone.
        format2 = zv_sdmmc_mkfs_ex(ZV_SDMMC_PARTITION_NUM_2, ZV_SDMMC_MKFS_FAT);
        struct stat st;
        hostGone = vfs_stat("/sdcard1/HOST.TXT", &st) != 0;
        // No mount call stands between the format and this write: the partition is expected to be
        // usable straight after formatting.
        EXPECT_EQ(vfs_file_write("/sdcard1/after.txt", "formatted", 9), 9);
        firstKept = readAll("/sdcard0/first.txt") == "on partition one";
        // Unmounting and mounting again makes the next read of after.txt depend on what reached
        // the card.
        EXPECT_EQ(zv_sdmmc_umount_ex(ZV_SDMMC_PARTITION_NUM_ALL), (uint32_t)ZV_SDMMC_SUCCESS);
        mountAgain = zv_sdmmc_mount_ex(ZV_SDMMC_PARTITION_NUM_ALL);
        secondAfterFormat = readAll("/sdcard1/after.txt");
        zv_sdmmc_umount_ex(ZV_SDMMC_PARTITION_NUM_ALL);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(mount2, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(hostFile, "written by the host");
    EXPECT_TRUE(sd1Written) << "\"SD1:\" is partition 2";
    EXPECT_EQ(mount1, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(format2, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_TRUE(hostGone);
    EXPECT_TRUE(firstKept);
    EXPECT_EQ(mountAgain, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(secondAfterFormat, "formatted");
    // The host's tools agree.
    EXPECT_EQ(readSector0(path_).substr(446), mbr_.substr(446)) << "the partition table is unchanged";
    EXPECT_TRUE(fsckClean(1));
    EXPECT_TRUE(fsckClean(2));
    EXPECT_EQ(shOut("mtype -i " + part(1) + " ::FIRST.TXT"), "on partition one");
    EXPECT_EQ(shOut("mtype -i " + part(2) + " ::AFTER.TXT"), "formatted");
    EXPECT_EQ(shOut("mdir -b -i " + part(2) + " ::").find("HOST.TXT"), std::string::npos);
}

// A card without a partition table is partition 1 only.
TEST_F(SdPartitions, ACardWithoutATableHasNoSecondPartition)
{
    // Formatting from sector 0 puts a boot sector where the table was. The card is already
    // inserted, but the firmware has not run yet.
    ASSERT_TRUE(sh("mkfs.fat -F 16 -n WHOLE " + path_ + " " + std::to_string(kCardSectors / 2)));
    static uint32_t mount1, mount2, format2;
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        mount1 = zv_sdmmc_mount_ex(ZV_SDMMC_PARTITION_NUM_1);
        mount2 = zv_sdmmc_mount_ex(ZV_SDMMC_PARTITION_NUM_2);
        // Formatting the absent partition has its own error code, different from the one for
        // mounting it.
        format2 = zv_sdmmc_mkfs_ex(ZV_SDMMC_PARTITION_NUM_2, ZV_SDMMC_MKFS_FAT);
        zv_sdmmc_umount_ex(ZV_SDMMC_PARTITION_NUM_ALL);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(mount1, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(mount2, (uint32_t)ZV_SDMMC_MOUNT_ERR);
    EXPECT_EQ(format2, (uint32_t)ZV_SDMMC_MULTI_PARTITON_OTHER_ERR);
    EXPECT_TRUE(sh("fsck.fat -n " + path_)) << "the card's volume is untouched";
}

// CRC7 of the first 15 bytes, computed here bytewise as an independent check.
uint8_t crc7Of(const uint8_t *b, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            // The register's top bit (bit 6) must be taken before the shift drops it.
            const uint8_t in = uint8_t((b[i] >> bit) & 1), top = uint8_t((crc >> 6) & 1);
            crc = uint8_t((crc << 1) & 0x7F);
            // 0x09 stands for x^3 + 1 of the polynomial x^7 + x^3 + 1. The single byte 0x01 gives
            // 0x09, and 0x02 gives 0x12.
            if (in ^ top)
                crc ^= 0x09;
        }
    }
    return crc;
}

TEST_F(SdPartitions, TheRawInstanceRecordsTheCardsCid)
{
    sim::sdmmc::setSerialNumber(0, 0x12345678);
    static std::array<uint8_t, 16> got{};
    static uint32_t beforeOpen, open, read, nullArg, afterClose;
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        uint8_t cid[16];
        beforeOpen = zv_sdmmc_get_cid(cid);
        open = zv_sdmmc_open();
        read = zv_sdmmc_get_cid(got.data());
        // Asked while the instance is open, so the null pointer is what gets refused, not a closed
        // instance.
        nullArg = zv_sdmmc_get_cid(nullptr);
        zv_sdmmc_close();
        afterClose = zv_sdmmc_get_cid(cid);
    });
    const std::array<uint8_t, 16> card = sim::sdmmc::cid(0);
    // Must follow the reading of `card`, which would otherwise carry this serial number, and
    // precede the ASSERT, which could leave the test early.
    sim::sdmmc::setSerialNumber(0, 0x00C0FFEE);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeOpen, (uint32_t)ZV_SDMMC_OPEN_ERR);
    EXPECT_EQ(open, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(read, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(nullArg, (uint32_t)ZV_SDMMC_ADDR_NULL_ERR);
    EXPECT_EQ(afterClose, (uint32_t)ZV_SDMMC_OPEN_ERR);
    EXPECT_EQ(got, card);
    // An SD card's layout: manufacturer, OEM, product name, revision, serial
    // number, date, CRC7 and the stop bit.
    EXPECT_EQ(got[0], 0x1D);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[1]), 2), "SM");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[3]), 5), "SIMCD");
    EXPECT_EQ(got[8], 0x10);
    // The serial number is stored high byte first: 12 34 56 78.
    EXPECT_EQ(uint32_t(got[9]) << 24 | uint32_t(got[10]) << 16 | uint32_t(got[11]) << 8 | got[12], 0x12345678u);
    // Twelve bits, year since 2000 then month: 24 << 4 | 1 = 0x181, so the low half of byte 13 is
    // 1 and byte 14 is 0x81.
    EXPECT_EQ((got[13] & 0x0F) << 8 | got[14], (2024 - 2000) << 4 | 1);
    EXPECT_EQ(got[15] >> 1, crc7Of(got.data(), 15));
    EXPECT_EQ(got[15] & 1, 1);
}

} // namespace

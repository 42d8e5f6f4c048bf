/* The FAT adapter and registry on the SD card model: drive slots, read-only
 * remounts, space reserved by vfs_create, directory and full-volume errors,
 * mounting every partition once; and the SD block device's bounce buffer. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "block_device.h"
#include "fatfs_vfs.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"
#include "vfs.h"

namespace {

constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');

// The image is made in the constructor but put into slot 0 only by insert(), so a test can first
// write to the file, as the partition test does with its boot record.
class Card {
public:
    explicit Card(uint64_t bytes)
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/fat_adapter_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/card.img";
        FILE *f = fopen(path_.c_str(), "wb");
        // Growing the empty file with ftruncate gives a card that reads as zeros, with no file
        // system on it until a test formats it.
        ftruncate(fileno(f), off_t(bytes));
        fclose(f);
    }
    bool insert() { return sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, path_); }
    ~Card()
    {
        // The card leaves the slot before its image is deleted, and the image goes before the
        // folder because rmdir only removes an empty one.
        sim::sdmmc::remove(0);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

/* Registers the card and formats it (FAT). */
bool formatSd()
{
    zorv_fatfs_register_info(1, tflash_device_create, kSDC1, "/sdcard0", 1);
    return zv_fatfs_mkfs(1, 1, 1) == ZORV_FATFS_MPAL_SUCCESS;
}

TEST(FatAdapter, AFifthVolumeFindsNoDriveSlot)
{
    Card card(4u << 20);
    ASSERT_TRUE(card.insert());
    int results[5] = {};
    int err = 0;
    auto r = sim::runFirmware([&] {
        formatSd();
        // Formatting leaves the volume mounted, which ErrorsOfTheVolume relies on. Here it would
        // occupy a drive slot, so it is unmounted to leave all four for the loop.
        zv_fatfs_umount_ex(1, 255);
        blockDevice_t *dev = tflash_device_create(0);
        const char *paths[5] = {"/v0", "/v1", "/v2", "/v3", "/v4"};
        for (int i = 0; i < 5; i++)
            results[i] = fatfs_vfs_mount(paths[i], dev);
        // The error is copied before the unmounts below, since a later call may change osiErrno.
        err = osiErrno;
        for (int i = 0; i < 4; i++)
            vfs_umount(paths[i]);
        // The four volumes share this one device, so it is destroyed only after the last of them
        // is unmounted.
        blockDeviceDestroy(dev);
    });
    ASSERT_TRUE(r.finished);
    // The OR is 0 only if each of the four results is 0, as a -1 from one of them would leave its
    // bits set.
    EXPECT_EQ(results[0] | results[1] | results[2] | results[3], 0);
    EXPECT_EQ(results[4], -1);
    EXPECT_EQ(err, OSI_EXDEV);
}

TEST(FatAdapter, ErrorsOfTheVolume)
{
    Card card(4u << 20);
    ASSERT_TRUE(card.insert());
    // Each result is stored together with osiErrno straight after the call, before the next call
    // can replace the code. The checks run on the host once the firmware has ended.
    struct Outcome {
        int result;
        int err;
    };
    Outcome roOpen{}, roRead{}, notEmpty{}, notDir{}, full{}, tooLong{}, openRemoved{};
    size_t created = 0, freeBefore = 0, freeAfter = 0;
    auto r = sim::runFirmware([&] {
        formatSd();
        int fd = vfs_open("/sdcard0/a.txt", VFS_O_WRONLY | VFS_O_CREAT, 0);
        vfs_write(fd, "abc", 3);
        vfs_close(fd);
        vfs_mkdir("/sdcard0/d", 0);
        fd = vfs_open("/sdcard0/d/x", VFS_O_WRONLY | VFS_O_CREAT, 0);
        vfs_close(fd);

        fd = vfs_open("/sdcard0/a.txt", VFS_O_RDONLY);
        // The file is open as a.txt and removed as A.TXT. FAT names ignore case, so the busy check
        // has to recognise the same file under both spellings.
        openRemoved.result = vfs_unlink("/sdcard0/A.TXT");
        openRemoved.err = osiErrno;
        vfs_close(fd);

        // The directory still holds the file x made above, which is what makes this removal fail.
        notEmpty.result = vfs_rmdir("/sdcard0/d");
        notEmpty.err = osiErrno;
        notDir.result = vfs_rmdir("/sdcard0/a.txt");
        notDir.err = osiErrno;
        tooLong.result = vfs_open("/sdcard0/a-name-of-more-than-255-characters-"
                                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                  "xxxxxxxxxxxxxxxxxxxxxxx",
                                  VFS_O_WRONLY | VFS_O_CREAT, 0);
        tooLong.err = osiErrno;

        struct statvfs sv;
        vfs_statvfs("/sdcard0", &sv);
        freeBefore = sv.f_bfree;
        // The file gets its full size of 1048576 bytes here although nothing is written to it.
        // Both the size from vfs_stat and the drop in free blocks depend on the space being
        // allocated at once.
        vfs_create("/sdcard0/reserved.bin", VFS_O_WRONLY, 1 << 20);
        struct stat st = {};
        vfs_stat("/sdcard0/reserved.bin", &st);
        created = size_t(st.st_size);
        vfs_statvfs("/sdcard0", &sv);
        freeAfter = sv.f_bfree;

        /* fill the volume: the write that finds no space says so */
        fd = vfs_open("/sdcard0/fill.bin", VFS_O_WRONLY | VFS_O_CREAT, 0);
        // Static storage keeps these 32 KB off the stack of the firmware thread.
        static char chunk[32768];
        ssize_t w;
        // A short but positive count keeps the loop going, so it ends only at a write that stores
        // nothing. The test wants that write to return -1 with OSI_ENOSPC, not 0.
        while ((w = vfs_write(fd, chunk, sizeof(chunk))) > 0) {
        }
        full.result = int(w);
        full.err = osiErrno;
        vfs_close(fd);

        // No file is open at this point. After the remount, opening for writing must fail with
        // OSI_EROFS while plain reading still works.
        vfs_remount("/sdcard0", 1);
        roOpen.result = vfs_open("/sdcard0/a.txt", VFS_O_RDWR);
        roOpen.err = osiErrno;
        fd = vfs_open("/sdcard0/a.txt", VFS_O_RDONLY);
        char buf[4] = {};
        // Four bytes are asked of a file that holds three, so a correct read returns 3, the length
        // of "abc".
        roRead.result = int(vfs_read(fd, buf, sizeof(buf)));
        vfs_close(fd);
        zv_fatfs_umount_ex(1, 255);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(openRemoved.result, -1) << "an open file is not removed under its user";
    EXPECT_EQ(openRemoved.err, OSI_EBUSY);
    EXPECT_EQ(notEmpty.result, -1);
    EXPECT_EQ(notEmpty.err, OSI_ENOTEMPTY);
    EXPECT_EQ(notDir.result, -1);
    EXPECT_EQ(notDir.err, OSI_ENOTDIR);
    EXPECT_EQ(tooLong.result, -1);
    EXPECT_NE(tooLong.err, 0);
    EXPECT_EQ(created, 1u << 20);
    // f_bfree is compared in units of 512 bytes: 1048576 / 512 = 2048 blocks must have gone.
    EXPECT_EQ(freeBefore - freeAfter, (1u << 20) / 512) << "the reserved megabyte is allocated";
    EXPECT_EQ(full.result, -1);
    EXPECT_EQ(full.err, OSI_ENOSPC);
    EXPECT_EQ(roOpen.result, -1);
    EXPECT_EQ(roOpen.err, OSI_EROFS);
    EXPECT_EQ(roRead.result, 3);
}

/* A master boot record with two FAT partitions: sectors 2048..6143 and 6144 to the end. */
void writeTwoPartitions(const std::string &path, uint32_t sectors)
{
    uint8_t mbr[512] = {};
    // Each pair is first sector and length. With 16384 sectors the second partition is 10240 long
    // and ends at sector 16383. The card must have more than 6144 sectors, or the unsigned
    // subtraction wraps.
    const uint32_t parts[2][2] = {{2048, 4096}, {6144, sectors - 6144}};
    for (int i = 0; i < 2; i++) {
        // The partition table starts at byte 446 with 16 bytes per entry, so the second entry is
        // at 462. Within an entry the type is at offset 4, the start at 8 and the length at 12.
        uint8_t *e = mbr + 446 + 16 * i;
        e[4] = 0x0E;
        memcpy(e + 8, &parts[i][0], 4);
        memcpy(e + 12, &parts[i][1], 4);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Mode r+b overwrites the first sector and keeps the length of the image, where wb would cut
    // the card down to 512 bytes.
    FILE *f = fopen(path.c_str(), "r+b");
    fwrite(mbr, 1, sizeof(mbr), f);
    fclose(f);
}

TEST(FatRegistry, MountingAllPartitionsMountsEachOnce)
{
    Card card(8u << 20);
    writeTwoPartitions(card.path(), 16384);
    ASSERT_TRUE(card.insert());
    uint32_t formatted = 1, first = 1, second = 1;
    int mounts = 0;
    bool one = false, two = false;
    auto r = sim::runFirmware([&] {
        // The registry gets a pointer to the first row and a count of 2, so the rows must have the
        // fixed width ZORV_FATFS_PATH_LEN for the second path to be found.
        static const char paths[3][ZORV_FATFS_PATH_LEN] = {"/sdcard0", "/sdcard1", ""};
        zorv_fatfs_register_info(1, tflash_device_create, kSDC1, &paths[0][0], 2);
        formatted = zv_fatfs_mkfs_ex(1, 255, 1);
        int fd = vfs_open("/sdcard1/second.txt", VFS_O_WRONLY | VFS_O_CREAT, 0);
        vfs_close(fd);
        zv_fatfs_umount_ex(1, 255);
        first = zv_fatfs_mount_ex(1, 255);
        // The count is taken after the first mount, so a second call that mounted a partition
        // again would show up as a difference above 0.
        int before = vfs_mount_count();
        second = zv_fatfs_mount_ex(1, 255);
        mounts = vfs_mount_count() - before;
        one = zorv_fatfs_is_mount_ex(1, 1);
        two = zorv_fatfs_is_mount_ex(1, 2);
        zv_fatfs_umount_ex(1, 255);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(formatted, ZORV_FATFS_MPAL_SUCCESS);
    EXPECT_EQ(first, ZORV_FATFS_MPAL_SUCCESS);
    EXPECT_EQ(second, ZORV_FATFS_MPAL_SUCCESS);
    EXPECT_EQ(mounts, 0) << "the second call mounts nothing again";
    EXPECT_TRUE(one);
    EXPECT_TRUE(two);
}

TEST(TflashDevice, BuffersTheCardCannotUseGoThroughTheBounceBuffer)
{
    Card card(1u << 20);
    ASSERT_TRUE(card.insert());
    int unalignedRead = 0, flashRead = 0, unalignedWrite = 0, beyond = 0;
    bool same = false;
    size_t before = 0;
    auto r = sim::runFirmware([&] {
        blockDevice_t *dev = tflash_device_create(0);
        auto *raw = static_cast<uint8_t *>(malloc(100 * 512 + 64));
        // Three bytes past the start of a malloc block is never word aligned. The 64 spare bytes
        // leave room for this shift.
        uint8_t *odd = raw + 3;
        // i * 13 alone repeats every 256 bytes, so all blocks would look alike. Adding i / 512
        // sets them apart: byte 0 is 0 in block 0 and 1 in block 1, so swapped blocks are noticed.
        for (int i = 0; i < 100 * 512; i++)
            odd[i] = uint8_t(i * 13 + i / 512);
        before = sim::sdmmc::stats(0).transferBlocks.size();
        unalignedWrite = blockDeviceWrite(dev, 10, 100, odd);
        // Clearing the buffer makes sure the comparison sees bytes from the card and not those
        // left from the write.
        memset(odd, 0, 100 * 512);
        unalignedRead = blockDeviceRead(dev, 10, 100, odd);
        same = true;
        for (int i = 0; i < 100 * 512 && same; i++)
            same = odd[i] == uint8_t(i * 13 + i / 512);
        flashRead = blockDeviceRead(dev, 0, 1, reinterpret_cast<void *>(0x60001000u));
        // The range starts at the last block and runs one past the end. The whole request must
        // fail, not shrink to one block.
        beyond = blockDeviceRead(dev, dev->block_count - 1, 2, raw);
        free(raw);
        blockDeviceDestroy(dev);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(unalignedWrite, 100);
    EXPECT_EQ(unalignedRead, 100);
    EXPECT_TRUE(same);
    EXPECT_EQ(flashRead, -1);
    EXPECT_EQ(beyond, -1);
    auto st = sim::sdmmc::stats(0);
    std::vector<uint32_t> pieces(st.transferBlocks.begin() + long(before), st.transferBlocks.end());
    // 100 blocks go out as 64 + 36, once for the write and once for the read. As the lists must
    // match exactly, the two refused reads may not start a transfer either.
    std::vector<uint32_t> expected = {64, 36, 64, 36};
    EXPECT_EQ(pieces, expected);
}

} // namespace

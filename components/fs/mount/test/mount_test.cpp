// Mounting from the partition table on the simulated flash, through the real
// flash driver, translation layer and SFFS.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "block_device.h"
#include "drv_spiflash.h"
#include "fs_mount.h"
#include "hal_pmu.h"
#include "osi_trace.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"
#include "zorv_board.h"

namespace {

using sim::flash::Chip;

// Exercises mounting, unmounting, remounting and formatting against simulated flash chips. Each
// test starts from an erased internal chip, usually formats it with formatAll, and then does its
// work in one or more firmware runs started by run. The flash content carries over from one run to
// the next, which is how a restart is modelled. The run bodies capture nothing, so they leave
// their results in static variables that the test checks after the run has ended.
constexpr uint32_t kFsysStart = 0x340000, kFsysSize = 0x180000;
const uint32_t kFsys = OSI_MAKE_TAG('F', 'S', 'Y', 'S');
const uint32_t kFfac = OSI_MAKE_TAG('F', 'F', 'A', 'C');

void freshFlash()
{
    sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(Chip::Internal, "");
    // 0xff is the erased state of NOR flash, so no file system exists until a test formats one.
    sim::flash::fillImage(Chip::Internal, 0xff);
    sim::flash::unfit(Chip::External);
}

// The fatal assertions return only from this function, so the calling test goes on after a failed
// run.
void run(const std::function<void()> &body)
{
    sim::RunOptions options;
    options.stackSize = 32768;
    auto r = sim::runFirmware(body, options);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

// Reads the chip's content directly, without the translation layer, so that two states of a
// partition can be compared byte by byte.
std::vector<uint8_t> image(Chip chip, uint32_t offset, uint32_t size)
{
    std::vector<uint8_t> out(size);
    sim::flash::readImage(chip, offset, out.data(), size);
    return out;
}

// Formats the three file systems of the table, as the factory image has them.
void formatAll()
{
    // On an erased chip the first mount attempt fails and the true argument allows the format.
    // Everything is unmounted again so that the test's own run begins with nothing mounted.
    run([] {
        for (const char *path : {"/", "/modem", "/factory"})
            ASSERT_TRUE(fsMountFsPath(path, true)) << path;
        fsUmountAll();
    });
}

// Error traces seen while a body runs.
std::vector<std::string> *gErrors;
void collectErrors(unsigned tag, const char *text)
{
    // Keeps error traces only; the same text at a lower level would not satisfy anyErrorContains.
    if (OSI_TRACE_TAG_GET_LEVEL(tag) == OSI_LOG_LEVEL_ERROR) {
        // The vector belongs to the test and outlives the run, while this callback works inside
        // it, hence the host allocation scope around its growth.
        sim::HostAllocScope host;
        gErrors->push_back(text);
    }
}

bool anyErrorContains(const char *what)
{
    for (const std::string &e : *gErrors)
        if (e.find(what) != std::string::npos)
            return true;
    return false;
}

class Mount : public ::testing::Test {
protected:
    // Every test gets an erased chip and an empty error list, so no test depends on files or
    // traces of an earlier one.
    void SetUp() override
    {
        freshFlash();
        gErrors = new std::vector<std::string>;
    }
    // A sink still installed after this would write to a deleted vector, so tests that install
    // collectErrors remove it before their run ends.
    void TearDown() override { delete gErrors; }
};

TEST_F(Mount, AllPartitionsFromTheTable)
{
    // Needed because fsMountAll does not format: on an erased chip it would fail.
    formatAll();
    static bool all, again;
    static int mounts;
    static struct statvfs root, factory;
    static int modem_write_errno, factory_write_errno;
    static uint32_t eb, root_size, modem_size, none_size;
    static bool registered[8];
    static blockDevice_t *fsys_first, *fsys_second;
    run([] {
        all = fsMountAll();
        // The device pointer is taken after both calls; equal pointers show that the second call
        // kept the device instead of creating another.
        fsys_first = fsFindBlockDeviceByName(kFsys);
        again = fsMountAll(); // existing mounts and devices are skipped
        fsys_second = fsFindBlockDeviceByName(kFsys);
        mounts = vfs_mount_count();
        vfs_statvfs("/", &root);
        // The file need not exist: the path only has to lie below the mount whose figures are
        // wanted.
        vfs_statvfs("/factory/x", &factory);
        eb = zorv_fsys_eb_size;
        // The first seven names are the device records of the built-in table, the eighth is the
        // external flash's device.
        const char *names[] = {"FSYS", "SECD", "PY_C", "PY_U", "PY_B", "FMOD", "FFAC", "FEXT"};
        for (int i = 0; i < 8; ++i)
            registered[i] = fsFindBlockDeviceByName(OSI_MAKE_TAG(names[i][0], names[i][1], names[i][2], names[i][3])) !=
                            nullptr;
        // The error number is read right after the failed open, before another call can change it;
        // 0 would mean that the open succeeded.
        modem_write_errno = vfs_open("/modem/w", VFS_O_RDWR | VFS_O_CREAT, 0) < 0 ? osiErrno : 0;
        factory_write_errno = vfs_open("/factory/w", VFS_O_RDWR | VFS_O_CREAT, 0) < 0 ? osiErrno : 0;
        root_size = zv_get_bdev_total_size("/");
        modem_size = zv_get_bdev_total_size("/modem");
        none_size = zv_get_bdev_total_size("/ext");
    });
    EXPECT_TRUE(all);
    EXPECT_TRUE(again);
    EXPECT_EQ(fsys_first, fsys_second);
    EXPECT_EQ(mounts, 3); // no external flash: no "/ext"
    // The block size is 12 bytes below the device's page: 512 - 12 = 500 here and 256 - 12 = 244
    // for "/factory".
    EXPECT_EQ(root.f_bsize, 500u);
    EXPECT_EQ(root.f_blocks, 3007u);
    EXPECT_EQ(factory.f_bsize, 244u);
    EXPECT_EQ(factory.f_flag, (uint32_t)VFS_ST_RDONLY);
    EXPECT_EQ(eb, 0x8000u);
    // Devices are registered even for partitions that no file system record uses, such as SECD and
    // PY_C.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(registered[i]) << i;
    EXPECT_FALSE(registered[7]);
    EXPECT_EQ(modem_write_errno, OSI_EROFS);
    EXPECT_EQ(factory_write_errno, OSI_EROFS);
    // This is the size of the whole partition, 1572864 bytes, not what the file system offers,
    // which is 3007 blocks of 500 or 1503500 bytes.
    EXPECT_EQ(root_size, kFsysSize);
    EXPECT_EQ(modem_size, 0x280000u);
    EXPECT_EQ(none_size, 0u);
}

// Writes in one run and reads in the next, so the data can only come from the flash.
TEST_F(Mount, FilesSurviveARestart)
{
    formatAll();
    static ssize_t written, read_back;
    static char buf[16];
    run([] {
        ASSERT_TRUE(fsMountAll());
        ASSERT_EQ(vfs_mkdir("/nvm", 0777), 0);
        written = vfs_sfile_write("/nvm/keep.nv", "persistent", 10);
    });
    run([] {
        ASSERT_TRUE(fsMountAll());
        read_back = vfs_sfile_read("/nvm/keep.nv", buf, sizeof(buf));
    });
    EXPECT_EQ(written, 10);
    // The buffer holds 16 bytes, so a result of 10 shows that the read reports the file's length
    // and not the buffer's.
    EXPECT_EQ(read_back, 10);
    EXPECT_EQ(memcmp(buf, "persistent", 10), 0);
}

// Unmounting has to remove the devices too, not just the mounts; one writable and one read-only
// partition stand for the rest.
TEST_F(Mount, UmountAllLeavesNothing)
{
    formatAll();
    static int mounts;
    static bool fsys, ffac;
    run([] {
        ASSERT_TRUE(fsMountAll());
        fsUmountAll();
        mounts = vfs_mount_count();
        fsys = fsFindBlockDeviceByName(kFsys) != nullptr;
        ffac = fsFindBlockDeviceByName(kFfac) != nullptr;
    });
    EXPECT_EQ(mounts, 0);
    EXPECT_FALSE(fsys);
    EXPECT_FALSE(ffac);
}

// The argument 0 makes "/factory" writable and 1 makes it read-only again. The same write is tried
// before, between and after the two remounts.
TEST_F(Mount, FactoryIsWritableOnlyWhenRemounted)
{
    formatAll();
    static ssize_t refused, written, refused_again;
    static int remount_rw, remount_ro, remount_gone;
    run([] {
        ASSERT_TRUE(fsMountAll());
        refused = vfs_sfile_write("/factory/imei.bin", "12345678", 8);
        remount_rw = fsRemountFactory(0);
        written = vfs_sfile_write("/factory/imei.bin", "12345678", 8);
        remount_ro = fsRemountFactory(1);
        refused_again = vfs_sfile_write("/factory/imei.bin", "87654321", 8);
        fsUmountAll();
        // With "/factory" unmounted there is nothing to remount, so the call has to report an
        // error.
        remount_gone = fsRemountFactory(0);
    });
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(remount_rw, 0);
    EXPECT_EQ(written, 8);
    EXPECT_EQ(remount_ro, 0);
    EXPECT_EQ(refused_again, -1);
    EXPECT_NE(remount_gone, 0);
}

// A root that no longer mounts (its root block damaged) is not formatted by
// the normal start: the user's files stay on the flash until the recovery
// asks for a format explicitly, and that format is reported as an error.
TEST_F(Mount, FailedRootMountNeverFormatsOnItsOwn)
{
    formatAll();
    run([] {
        ASSERT_TRUE(fsMountAll());
        ASSERT_EQ(vfs_sfile_write("/user.dat", "precious", 8), 8);
        fsUmountAll();
        // Break the root block through the translation layer, as a bad
        // write would leave it; every other block keeps its content.
        ASSERT_TRUE(fsMountAll());
        // Only the file system goes; its device stays registered, so the block can still be
        // written through it.
        ASSERT_EQ(vfs_umount("/"), 0);
        blockDevice_t *fsys = fsFindBlockDeviceByName(kFsys);
        ASSERT_NE(fsys, nullptr);
        std::vector<uint8_t> junk(fsys->block_size, 0x5A);
        // Overwrites one block, number 0. The call returns the number of blocks written, hence the
        // 1.
        ASSERT_EQ(blockDeviceWrite(fsys, 0, 1, junk.data()), 1);
        fsUmountAll();
    });
    // Taken after the damage and before the failing mounts, so any later difference comes from
    // those mounts.
    std::vector<uint8_t> before = image(Chip::Internal, kFsysStart, kFsysSize);
    static bool all, plain_path, recovered, root_mounted;
    static ssize_t old_file;
    run([] {
        osiTraceSetSink(collectErrors);
        all = fsMountAll();
        root_mounted = vfs_mount_handle("/") != nullptr;
        // The same failure is tried through the single-path call, with formatting refused.
        plain_path = fsMountFsPath("/", false);
        osiTraceSetSink(nullptr);
    });
    EXPECT_FALSE(all);
    EXPECT_FALSE(root_mounted);
    EXPECT_FALSE(plain_path);
    // This is the text the explicit format further down must log, so its absence here shows that
    // no format was reported.
    EXPECT_FALSE(anyErrorContains("files are lost"));
    // Comparing the raw partition also catches a format that was started but not reported. The
    // comparison sits inside EXPECT_TRUE so that a failure prints the message and not 1.5 MB of
    // bytes.
    EXPECT_TRUE(image(Chip::Internal, kFsysStart, kFsysSize) == before) << "the root's flash changed";

    // The recovery's explicit request formats, loudly.
    run([] {
        osiTraceSetSink(collectErrors);
        fsUmountAll();
        recovered = fsMountFsPath("/", true);
        char buf[8];
        old_file = vfs_sfile_read("/user.dat", buf, sizeof(buf));
        osiTraceSetSink(nullptr);
    });
    EXPECT_TRUE(recovered);
    // The file was written before the damage; failing to read it shows that the root was really
    // formatted and not repaired.
    EXPECT_EQ(old_file, -1);
    EXPECT_TRUE(anyErrorContains("files are lost"));
}

// The second call shows that a failed first one leaves nothing behind that would later pass for an
// existing mount.
TEST_F(Mount, BlankFlashIsNotFormattedByTheNormalStart)
{
    static bool all, second;
    static int mounts;
    run([] {
        all = fsMountAll();
        second = fsMountAll();
        mounts = vfs_mount_count();
    });
    EXPECT_FALSE(all);
    EXPECT_FALSE(second);
    EXPECT_EQ(mounts, 0);
}

TEST_F(Mount, MountFsPathAndFormat)
{
    formatAll();
    static bool unknown, mounted, already, formatted, unknown_format;
    static ssize_t before_format, after_format;
    static int mounts;
    run([] {
        // Permission to format does not help a path that has no record in the table.
        unknown = fsMountFsPath("/nope", true);
        mounted = fsMountFsPath("/", false);
        // Mounting a path that is already mounted counts as success.
        already = fsMountFsPath("/", false);
        before_format = vfs_sfile_write("/f", "x", 1);
        // Called while "/" is mounted and holds a file. The file must be gone afterwards and the
        // root mounted again.
        formatted = fsMountFormat("/");
        char c;
        after_format = vfs_sfile_read("/f", &c, 1);
        mounts = vfs_mount_count();
        unknown_format = fsMountFormat("/nope");
    });
    EXPECT_FALSE(unknown);
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(already);
    EXPECT_EQ(before_format, 1);
    EXPECT_TRUE(formatted);
    EXPECT_EQ(after_format, -1);
    // Only "/" is mounted: the single-path calls leave the other partitions of the table alone.
    EXPECT_EQ(mounts, 1);
    EXPECT_FALSE(unknown_format);
}

// The window starts at 0x80000 and ends at the capacity or at 16 MB, whichever is lower. An
// unsupported capacity gives size 0.
TEST_F(Mount, ExternalFlashWindowFollowsItsCapacity)
{
    struct Case {
        uint32_t capacity;
        uint32_t size;
    } cases[] = {
        {0x100000, 0},                  // 1 MB: not supported
        {0x200000, 0x200000 - 0x80000}, // 2 MB
        {0x1000000, 0xF80000},          // 16 MB
        {0x2000000, 0xF80000},          // 32 MB: only the 16 MB window
    };
    for (const Case &c : cases) {
        static uint32_t capacity, size, offset;
        // Copied into a static because the run body captures nothing. A static initializer would
        // run only for the first case.
        capacity = c.capacity;
        run([] {
            zv_set_spi6_ext_nor_flash_status(true);
            zorv_spi6_ext_nor_flash_capacity = capacity;
            zorv_set_spi6_ext_nor_flash_capacity();
            size = gPartInfo_extflash.fbdev.size;
            offset = gPartInfo_extflash.fbdev.offset;
        });
        EXPECT_EQ(size, c.size) << c.capacity;
        // The offset is set for the unsupported capacity as well; only the size tells that there
        // is no window.
        EXPECT_EQ(offset, 0x80000u) << c.capacity;
    }
    static uint32_t unchanged;
    run([] {
        zv_set_spi6_ext_nor_flash_status(false); // absent: nothing changes
        // 1 MB would set the size to 0 if the flash were present, so an unchanged size proves that
        // the presence flag is checked first.
        zorv_spi6_ext_nor_flash_capacity = 0x100000;
        zorv_set_spi6_ext_nor_flash_capacity();
        unchanged = gPartInfo_extflash.fbdev.size;
    });
    EXPECT_EQ(unchanged, 0xF80000u);
}

TEST_F(Mount, ExternalFlashMountAndFormat)
{
    formatAll();
    // Fitted after formatAll, so "/ext" is still erased when the test first mounts it.
    sim::flash::fit(Chip::External, {0x1860C8, 16 * 1024 * 1024, true, sim::flash::Protection::None});
    sim::flash::setImagePath(Chip::External, "");
    sim::flash::fillImage(Chip::External, 0xff);
    static int skipped, blank, formatted, again, mkfs, too_small;
    static bool status_after_mount, status_after_umount, present, all;
    static int mounts_with_ext;
    run([] {
        halPmuSetExtFlashPinInit(zorv_boot_spi6_ext_norflash_gpio_init);
        ASSERT_EQ(halPmuExtFlashPowerOn(), 0);
        // The presence flag is read only after the open has succeeded, since the right side of the
        // && runs last.
        present = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '2')) != nullptr && zv_get_spi6_ext_nor_status();
        // With the flag set the mount reports success but does nothing, which the failing mount
        // after it confirms. It is cleared for the real attempts.
        zorv_skip_spi6_ext_nor_flash_init = true;
        skipped = zorv_spi6_ext_nor_flash_mount(1);
        zorv_skip_spi6_ext_nor_flash_init = false;
        blank = zorv_spi6_ext_nor_flash_mount(0); // never formatted: the mount fails
        formatted = zorv_spi6_ext_nor_flash_mount(1);
        again = zorv_spi6_ext_nor_flash_mount(0);
        status_after_mount = zorv_spi6_ext_norflash_get_mount_status();
        ASSERT_EQ(vfs_sfile_write("/ext/a", "ext", 3), 3);
        // Runs on a live mount that holds a file, so the function has to unmount "/ext" by itself
        // first.
        mkfs = zorv_spi6_ext_nor_flash_mkfs();
        fsUmountAll();
        status_after_umount = zorv_spi6_ext_norflash_get_mount_status();
        all = fsMountAll(); // mounts "/ext" after the table
        mounts_with_ext = vfs_mount_count();
        // The device has to go before the capacity changes, because an existing one would be kept
        // with its old window.
        fsUmountAll();
        zorv_spi6_ext_nor_flash_capacity = 0x100000;
        zorv_set_spi6_ext_nor_flash_capacity();
        too_small = zorv_spi6_ext_nor_flash_mount(1);
    });
    EXPECT_TRUE(present);
    EXPECT_EQ(skipped, 0);
    // The result numbers are the mount codes: 4 failed, 0 mounted, 2 already mounted, 1 no device.
    EXPECT_EQ(blank, 4);
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(again, 2);
    EXPECT_TRUE(status_after_mount);
    EXPECT_EQ(mkfs, 0);
    EXPECT_FALSE(status_after_umount);
    EXPECT_TRUE(all);
    // Three file systems from the built-in table plus "/ext".
    EXPECT_EQ(mounts_with_ext, 4);
    EXPECT_EQ(too_small, 1);
    sim::flash::unfit(Chip::External);
}

// A missing external flash must not make fsMountAll fail, while asking for "/ext" directly still
// gives an error code.
TEST_F(Mount, NoExternalFlashMeansNoExtMount)
{
    formatAll();
    static int result;
    static bool all;
    run([] {
        all = fsMountAll();
        result = zorv_spi6_ext_nor_flash_mount(0);
    });
    EXPECT_TRUE(all);
    EXPECT_EQ(result, 3); // the flash is absent, so its device was never registered
}

} // namespace

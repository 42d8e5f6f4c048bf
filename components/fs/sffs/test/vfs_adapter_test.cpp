// SFFS through the virtual file system: the adapter's slots, errno values,
// stat of files and directories, truncate, whole-file helpers, mounting.

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

// One mounted instance carries its state through the whole body, so each step depends on the names
// and sizes left by the ones before it.
TEST(SffsVfs, FileCallsThroughTheVirtualFileSystem)
{
    runFw([] {
        RamDevice dev(200);
        ASSERT_EQ(sffsVfsMkfs(dev.bdev()), 0);
        ASSERT_EQ(sffsVfsMount("/", dev.bdev(), 4, 0, false), 0);
        ASSERT_EQ(vfs_mkdir("/dir", 0777), 0);
        int fd = vfs_open("/dir/f", VFS_O_RDWR | VFS_O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        std::string c = pattern(1500, 1);
        EXPECT_EQ(vfs_write(fd, c.data(), c.size()), (ssize_t)c.size());
        // The write left the offset at 1500, so without this seek the read would start at the end
        // of the file; from 10 it returns bytes 10 to 29.
        EXPECT_EQ(vfs_lseek(fd, 10, VFS_SEEK_SET), 10);
        char buf[20];
        EXPECT_EQ(vfs_read(fd, buf, sizeof(buf)), 20);
        EXPECT_EQ(memcmp(buf, c.data() + 10, 20), 0);
        struct stat st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(vfs_fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 1500);
        EXPECT_EQ(vfs_close(fd), 0);

        memset(&st, 0, sizeof(st));
        EXPECT_EQ(vfs_stat("/dir/f", &st), 0);
        EXPECT_EQ(st.st_size, 1500);
        // S_IFREG (32768) plus 0777 (511). The file was created with 0666, so the mode given to
        // open is not what stat reports.
        EXPECT_EQ(st.st_mode, 33279u);
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(vfs_stat("/dir", &st), 0);
        EXPECT_EQ(st.st_mode, 16895u);
        // Cleared first so that a value left by an earlier call cannot satisfy the check. The run
        // of failures further down expects a different code at each step, which shows up a stale
        // value in the same way.
        osiErrno = 0;
        EXPECT_EQ(vfs_stat("/none", &st), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);

        EXPECT_EQ(vfs_truncate("/dir/f", 100), 0);
        EXPECT_EQ(vfs_file_size("/dir/f"), 100);
        osiErrno = 0;
        EXPECT_EQ(vfs_open("/dir", VFS_O_RDONLY), -1);
        EXPECT_EQ(osiErrno, OSI_EISDIR);
        EXPECT_EQ(vfs_open("/dir/f", VFS_O_CREAT | VFS_O_EXCL | VFS_O_RDWR, 0), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        // The directory still holds f here. The rename then moves f to the root and leaves /dir
        // empty but present, which is why the listing below finds both "dir" and "g".
        EXPECT_EQ(vfs_rmdir("/dir"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOTEMPTY);
        EXPECT_EQ(vfs_rename("/dir/f", "/g"), 0);
        EXPECT_EQ(vfs_unlink("/dir/f"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);

        DIR *d = vfs_opendir("/");
        ASSERT_NE(d, nullptr);
        std::set<std::string> names;
        // Collecting into a set keeps the check independent of listing order; an additional entry
        // such as "." would fail it.
        while (struct dirent *e = vfs_readdir(d))
            names.insert(e->d_name);
        EXPECT_EQ(vfs_closedir(d), 0);
        EXPECT_EQ(names, (std::set<std::string>{"dir", "g"}));

        std::string cfg = pattern(800, 2);
        EXPECT_EQ(vfs_sfile_write("/cfg", cfg.data(), cfg.size()), (ssize_t)cfg.size());
        // Resetting between the two identical writes makes the counter cover the second one alone.
        dev.resetCounters();
        EXPECT_EQ(vfs_sfile_write("/cfg", cfg.data(), cfg.size()), (ssize_t)cfg.size());
        EXPECT_EQ(dev.writes, 0u);
        char back[800];
        EXPECT_EQ(vfs_sfile_read("/cfg", back, sizeof(back)), 800);
        EXPECT_EQ(memcmp(back, cfg.data(), 800), 0);
        EXPECT_EQ(vfs_file_write("/plain", "abc", 3), 3);
        EXPECT_EQ(vfs_file_size("/plain"), 3);
        osiErrno = 0;
        EXPECT_EQ(vfs_sfile_write("/nodir/x", "x", 1), -1);
        EXPECT_EQ(osiErrno, OSI_ENOTDIR);

        struct statvfs sv;
        EXPECT_EQ(vfs_statvfs("/", &sv), 0);
        EXPECT_EQ(sv.f_bsize, kB);
        EXPECT_EQ(sv.f_blocks, 200u);
        fd = vfs_open("/g", VFS_O_RDONLY);
        EXPECT_EQ(vfs_sync(fd), 0);
        vfs_close(fd);

        EXPECT_EQ(vfs_remount("/", 1), 0);
        EXPECT_EQ(vfs_mkdir("/ro", 0), -1);
        EXPECT_EQ(osiErrno, OSI_EROFS);
        EXPECT_EQ(vfs_remount("/", 0), 0);
        EXPECT_EQ(vfs_umount("/"), 0);
        // The instance is gone after the unmount, so null skips the free-block comparison and only
        // the raw image is checked. The three files are /g, /cfg and /plain.
        expectConsistent(dev, nullptr);
        Tree t = checkImage(dev.image);
        EXPECT_EQ(t.files.size(), 3u);
    });
}

TEST(SffsVfs, MountFailuresAndReserve)
{
    runFw([] {
        // The device starts as all 0xFF with no root block, so there is nothing to mount.
        RamDevice blank(50);
        osiErrno = 0;
        EXPECT_EQ(sffsVfsMount("/modem", blank.bdev(), 4, 0, false), -1);
        EXPECT_EQ(osiErrno, OSI_ENODEV);
        EXPECT_EQ(vfs_mount_count(), 0);
        EXPECT_EQ(sffsVfsMkfs(nullptr), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);

        RamDevice dev(50);
        ASSERT_EQ(sffsVfsMkfs(dev.bdev()), 0);
        ASSERT_EQ(sffsVfsMount("/modem", dev.bdev(), 4, 45, false), 0);
        // A second mount at the same prefix fails and leaves no instance.
        RamDevice dev2(50);
        // Formatted like the first device, so the taken prefix is what makes the mount fail.
        ASSERT_EQ(sffsVfsMkfs(dev2.bdev()), 0);
        EXPECT_EQ(sffsVfsMount("/modem", dev2.bdev(), 4, 0, false), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        EXPECT_EQ(vfs_mount_count(), 1);
        // 49 free, 45 reserved: four blocks for ordinary use.
        EXPECT_EQ(vfs_file_write("/modem/a", pattern(1000, 1).data(), 1000), 1000);
        // Each 1000-byte file takes a header and two data blocks. The first leaves one of the four
        // ordinary blocks, too few for another three; the safe write below succeeds because it may
        // use the reserve.
        EXPECT_EQ(vfs_file_write("/modem/b", pattern(1000, 2).data(), 1000), -1);
        EXPECT_EQ(osiErrno, OSI_ENOSPC);
        EXPECT_EQ(vfs_sfile_write("/modem/b", pattern(1000, 2).data(), 1000), 1000);
        EXPECT_EQ(vfs_umount("/modem"), 0);
    });
}

} // namespace

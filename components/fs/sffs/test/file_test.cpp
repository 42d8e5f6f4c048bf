// SFFS file contents: open flags, reading and writing in every size class
// and across their boundaries, positioning, truncating, a full volume.

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

constexpr uint32_t kTiny = kB - 96;             // 404
constexpr uint32_t kSmall = kB * ((kB - 96) / 2); // 101000

uint32_t headerOf(RamDevice &dev, const char *rootChildName)
{
    for (uint32_t s = 0; s < (kB - 32) / 2; s++) {
        uint16_t v = u16(dev.block(0) + 32 + 2 * s);
        if (v < dev.count() && strcmp(reinterpret_cast<const char *>(dev.block(v) + 4), rootChildName) == 0)
            return v;
    }
    return 0xFFFF;
}

TEST(SffsFile, OpenFlagsAndDescriptors)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/dir"), 0);
        std::string name64(64, 'n');
        struct Case {
            std::string path;
            int flags;
            int result;
        } cases[] = {
            {"/missing", SFFS_O_RDONLY, -OSI_ENOENT},
            {"/nodir/x", SFFS_O_RDWR | SFFS_O_CREAT, -OSI_ENOTDIR},
            {"/nodir/x", SFFS_O_RDONLY, -OSI_ENOENT},
            {"/dir", SFFS_O_RDONLY, -OSI_EISDIR},
            {"/", SFFS_O_RDONLY, -OSI_EISDIR},
            {"/" + name64, SFFS_O_RDWR | SFFS_O_CREAT, -OSI_ENAMETOOLONG},
        };
        uint32_t free0 = freeBlocks(fs);
        for (const Case &c : cases)
            EXPECT_EQ(sffsOpen(fs, c.path.c_str(), c.flags), c.result) << c.path;
        EXPECT_EQ(freeBlocks(fs), free0);
        EXPECT_EQ(sffsOpen(nullptr, "/x", 0), -OSI_EINVAL);
        EXPECT_EQ(sffsOpen(fs, nullptr, 0), -OSI_EINVAL);

        int a = sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_CREAT | SFFS_O_EXCL);
        EXPECT_EQ(a, 3);
        EXPECT_EQ(sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_CREAT | SFFS_O_EXCL), -OSI_EEXIST);
        int b = sffsOpen(fs, "/f", SFFS_O_RDONLY);
        EXPECT_EQ(b, 4);
        EXPECT_EQ(sffsWrite(fs, a, "0123456789", 10), 10);
        EXPECT_EQ(sffsWrite(fs, b, "x", 1), -OSI_EACCES); // read-only handle
        char buf[16] = {};
        EXPECT_EQ(sffsRead(fs, b, buf, sizeof(buf)), 10);  // both handles see one file
        EXPECT_EQ(sffsClose(fs, a), 0);
        EXPECT_EQ(sffsClose(fs, a), -OSI_EBADF);
        EXPECT_EQ(sffsOpen(fs, "/g", SFFS_O_WRONLY | SFFS_O_CREAT), 3); // lowest free descriptor
        int w = sffsOpen(fs, "/f", SFFS_O_WRONLY);
        EXPECT_EQ(sffsRead(fs, w, buf, 4), 4); // a write-only handle reads too
        EXPECT_EQ(sffsSeek(fs, w, 0, VFS_SEEK_CUR), 4);
        int ap = sffsOpen(fs, "/f", SFFS_O_WRONLY | SFFS_O_APPEND);
        EXPECT_EQ(sffsSeek(fs, ap, 0, VFS_SEEK_CUR), 10);
        EXPECT_EQ(sffsWrite(fs, ap, "AB", 2), 2);
        int t = sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_TRUNC);
        struct stat st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(sffsFstat(fs, t, &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode, 33279u);
        EXPECT_EQ(st.st_mtime, 0);
        EXPECT_EQ(sffsFstat(fs, 99, &st), -OSI_EBADF);
        EXPECT_EQ(sffsRead(fs, 99, buf, 1), -OSI_EBADF);
        EXPECT_EQ(sffsWrite(fs, 99, buf, 1), -OSI_EBADF);
        EXPECT_EQ(sffsRead(fs, t, nullptr, 1), -OSI_EINVAL);
        EXPECT_EQ(sffsWrite(fs, t, nullptr, 1), -OSI_EINVAL);
        EXPECT_EQ(sffsRead(fs, t, nullptr, 0), 0);
        EXPECT_EQ(sffsWrite(fs, t, buf, 0), 0);
        EXPECT_EQ(sffsSeek(fs, t, 0, 3), -OSI_EINVAL);
        sffsUnmount(fs);
    });
}

// Content written in pieces of varied sizes around every class boundary
// reads back the same, and the file's blocks are what its class needs.
TEST(SffsFile, SizeClassesAcrossTheirBoundaries)
{
    runFw([] {
        RamDevice dev(600);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        uint32_t free0 = freeBlocks(fs);
        uint32_t sizes[] = {0, 1, kTiny, kTiny + 1, kB, kB + 1, 5 * kB, kSmall - 1, kSmall, kSmall + 1,
                            kSmall + 248 * kB, kSmall + 248 * kB + 1, 150000};
        uint32_t pieces[] = {1, 7, 404, 500, 1024};
        int round = 0;
        for (uint32_t size : sizes) {
            uint32_t piece = pieces[round++ % 5];
            std::string content = pattern(size, size);
            int fd = sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_CREAT | SFFS_O_TRUNC);
            ASSERT_GE(fd, 3);
            for (uint32_t off = 0; off < size; off += piece) {
                uint32_t n = std::min(piece, size - off);
                ASSERT_EQ(sffsWrite(fs, fd, content.data() + off, n), (int)n) << size << "@" << off;
            }
            ASSERT_EQ(sffsClose(fs, fd), 0);
            EXPECT_TRUE(readFile(fs, "/f") == content) << size;
            EXPECT_EQ(free0 - freeBlocks(fs), (uint32_t)sffsFileBlockNeeded(fs, size)) << size;
            Tree t = checkImage(dev.image);
            EXPECT_EQ(t.error, "") << size;
            EXPECT_TRUE(t.files["/f"] == content) << size;
        }
        sffsUnmount(fs);
    });
}

TEST(SffsFile, TinyToSmallToBigOnDisk)
{
    runFw([] {
        RamDevice dev(600);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        // 405 bytes into an empty file: small with one data node holding all.
        ASSERT_EQ(writeFile(fs, "/f", pattern(kTiny + 1, 1)), 0);
        uint32_t h = headerOf(dev, "f");
        ASSERT_LT(h, 600u);
        EXPECT_EQ(u32(dev.block(h) + 68), kTiny + 1);
        uint16_t d0 = u16(dev.block(h) + 96);
        EXPECT_EQ(memcmp(dev.block(d0), pattern(kTiny + 1, 1).data(), kTiny + 1), 0);
        EXPECT_EQ(u16(dev.block(h) + 98), 0xFFFF);
        // Truncated back to 10 bytes: tiny, the first 10 bytes inline.
        int fd = sffsOpen(fs, "/f", SFFS_O_RDWR);
        ASSERT_EQ(sffsFtruncate(fs, fd, 10), 0);
        sffsClose(fs, fd);
        EXPECT_EQ(u32(dev.block(h) + 68), 10u);
        EXPECT_EQ(memcmp(dev.block(h) + 96, pattern(kTiny + 1, 1).data(), 10), 0);

        // Exactly the small limit, then one byte more: one table whose first
        // 203 entries name data nodes.
        std::string big = pattern(kSmall + 1, 2);
        ASSERT_EQ(writeFile(fs, "/f", big.substr(0, kSmall)), 0);
        for (uint32_t i = 0; i < 202; i++)
            ASSERT_LT(u16(dev.block(h) + 96 + 2 * i), 600u) << i;
        int ap = sffsOpen(fs, "/f", SFFS_O_WRONLY | SFFS_O_APPEND);
        ASSERT_EQ(sffsWrite(fs, ap, big.data() + kSmall, 1), 1);
        sffsClose(fs, ap);
        uint16_t table = u16(dev.block(h) + 96);
        EXPECT_EQ(u16(dev.block(h) + 98), 0xFFFF);
        EXPECT_EQ(memcmp(dev.block(table), "TABL", 4), 0);
        for (uint32_t i = 0; i < 203; i++)
            EXPECT_LT(u16(dev.block(table) + 4 + 2 * i), 600u) << i;
        EXPECT_EQ(u16(dev.block(table) + 4 + 2 * 203), 0xFFFF);
        EXPECT_TRUE(readFile(fs, "/f") == big);
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

// Shrinking across every pair of classes keeps the first bytes and frees
// exactly the blocks the shorter file no longer needs; growing fills zeros.
TEST(SffsFile, TruncateBetweenClasses)
{
    runFw([] {
        RamDevice dev(600);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        uint32_t free0 = freeBlocks(fs);
        struct Case {
            uint32_t from, to;
        } cases[] = {
            {300, 100},           {300, 0},           {3000, 2001},         {3000, 404},
            {3000, 0},            {150000, 140000},   {150000, 124000},     {150000, 124001},
            {150000, 101000},     {150000, 600},      {150000, 404},        {150000, 0},
            {100, 300},           {100, 5000},        {5000, 130000},       {0, 0},
        };
        for (const Case &c : cases) {
            std::string content = pattern(c.from, c.from);
            ASSERT_EQ(writeFile(fs, "/f", content), 0);
            int fd = sffsOpen(fs, "/f", SFFS_O_RDWR);
            ASSERT_EQ(sffsSeek(fs, fd, 7, VFS_SEEK_SET), (int32_t)std::min(7u, c.from));
            ASSERT_EQ(sffsFtruncate(fs, fd, (int32_t)c.to), 0) << c.from << "->" << c.to;
            // The position is kept (a position past the new end reads as the end).
            EXPECT_EQ(sffsSeek(fs, fd, 0, VFS_SEEK_CUR), (int32_t)std::min({7u, c.from, c.to}));
            sffsClose(fs, fd);
            std::string want = c.to <= c.from ? content.substr(0, c.to) : content + std::string(c.to - c.from, '\0');
            EXPECT_TRUE(readFile(fs, "/f") == want) << c.from << "->" << c.to;
            EXPECT_EQ(free0 - freeBlocks(fs), (uint32_t)sffsFileBlockNeeded(fs, c.to)) << c.from << "->" << c.to;
            Tree t = checkImage(dev.image);
            EXPECT_EQ(t.error, "") << c.from << "->" << c.to;
        }
        int fd = sffsOpen(fs, "/f", SFFS_O_RDONLY);
        EXPECT_EQ(sffsFtruncate(fs, fd, 1), -OSI_EACCES);
        EXPECT_EQ(sffsFtruncate(fs, fd, -1), -OSI_EINVAL);
        EXPECT_EQ(sffsFtruncate(fs, fd, 25048001), -OSI_EINVAL);
        EXPECT_EQ(sffsFtruncate(fs, 99, 1), -OSI_EBADF);
        sffsClose(fs, fd);
        sffsUnmount(fs);
    });
}

TEST(SffsFile, SeekAndOverwrite)
{
    runFw([] {
        RamDevice dev(100);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        std::string content = pattern(1200, 5);
        ASSERT_EQ(writeFile(fs, "/f", content), 0);
        int fd = sffsOpen(fs, "/f", SFFS_O_RDWR);
        struct Case {
            int32_t off;
            int whence;
            int32_t pos;
        } seeks[] = {
            {100, VFS_SEEK_SET, 100}, {50, VFS_SEEK_CUR, 150}, {-10, VFS_SEEK_END, 1190},
            {5000, VFS_SEEK_SET, 1200}, // past the end: the end
            {-1, VFS_SEEK_SET, 1200},   // negative: the end
            {-2000, VFS_SEEK_CUR, 1200},
        };
        for (const Case &c : seeks)
            EXPECT_EQ(sffsSeek(fs, fd, c.off, c.whence), c.pos) << c.off << "/" << c.whence;
        // Overwrite in the middle of the last block, running past the end.
        ASSERT_EQ(sffsSeek(fs, fd, 1100, VFS_SEEK_SET), 1100);
        std::string patch = pattern(300, 6);
        ASSERT_EQ(sffsWrite(fs, fd, patch.data(), 300), 300);
        // Overwrite across a block boundary in the middle.
        ASSERT_EQ(sffsSeek(fs, fd, 490, VFS_SEEK_SET), 490);
        ASSERT_EQ(sffsWrite(fs, fd, "ABCDEFGHIJKLMNOPQRST", 20), 20);
        sffsClose(fs, fd);
        std::string want = content.substr(0, 1100) + patch;
        want.replace(490, 20, "ABCDEFGHIJKLMNOPQRST");
        EXPECT_TRUE(readFile(fs, "/f") == want);

        // A handle positioned past the end after another handle shrank the
        // file writes at the new end.
        int a = sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_APPEND);
        int b = sffsOpen(fs, "/f", SFFS_O_RDWR);
        ASSERT_EQ(sffsFtruncate(fs, b, 10), 0);
        ASSERT_EQ(sffsWrite(fs, a, "zz", 2), 2);
        sffsClose(fs, a);
        sffsClose(fs, b);
        EXPECT_TRUE(readFile(fs, "/f") == want.substr(0, 10) + "zz");
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

// Filling the volume: writes stop with ENOSPC, nothing written before is
// lost, the image stays consistent and the space comes back on delete.
TEST(SffsFile, FullVolume)
{
    runFw([] {
        RamDevice dev(120);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        std::string keep = pattern(5000, 9);
        ASSERT_EQ(writeFile(fs, "/keep", keep), 0);
        uint32_t free0 = freeBlocks(fs);
        int fd = sffsOpen(fs, "/fill", SFFS_O_RDWR | SFFS_O_CREAT);
        ASSERT_GE(fd, 3);
        std::string chunk = pattern(700, 3);
        int r = 0;
        uint32_t written = 0;
        while ((r = sffsWrite(fs, fd, chunk.data(), (uint32_t)chunk.size())) > 0)
            written += r;
        EXPECT_EQ(r, -OSI_ENOSPC);
        EXPECT_EQ(freeBlocks(fs), 0u);
        sffsClose(fs, fd);
        // What was written before the failing call is there (whole blocks of
        // it at least), and the image is consistent.
        std::string got = readFile(fs, "/fill");
        EXPECT_GE(got.size(), written);
        EXPECT_EQ(got.size() % kB, 0u);
        expectConsistent(dev, fs);
        EXPECT_EQ(sffsMkDir(fs, "/d"), -OSI_ENOSPC);
        EXPECT_EQ(sffsOpen(fs, "/new", SFFS_O_RDWR | SFFS_O_CREAT), -OSI_ENOSPC);
        EXPECT_EQ(sffsSfileWrite(fs, "/other", "x", 1), -OSI_ENOSPC);
        EXPECT_EQ(sffsSfileWrite(fs, "/keep", "x", 1), 1); // tiny: reuses its header
        sffsUnmount(fs);

        fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_FALSE(sffsIsDamaged(fs));
        EXPECT_EQ(readFile(fs, "/keep"), "x");
        EXPECT_TRUE(readFile(fs, "/fill") == got);
        ASSERT_EQ(sffsUnlink(fs, "/fill"), 0);
        EXPECT_EQ(freeBlocks(fs), free0 + 10); // /keep shrank from 11 blocks to 1
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsFile, WritesStayCachedUntilCloseOrSync)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        int fd = sffsOpen(fs, "/f", SFFS_O_RDWR | SFFS_O_CREAT);
        dev.resetCounters();
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(sffsWrite(fs, fd, "0123456789", 10), 10);
        EXPECT_EQ(dev.writes, 0u);
        ASSERT_EQ(sffsSync(fs), 0);
        // One data block, then the header that lists it.
        ASSERT_EQ(dev.written.size(), 2u);
        uint32_t h = headerOf(dev, "f");
        EXPECT_EQ(dev.written[1], h);
        EXPECT_EQ(dev.written[0], u16(dev.block(h) + 96));
        EXPECT_EQ(sffsSync(fs), 0);
        EXPECT_EQ(dev.writes, 2u);
        sffsClose(fs, fd);
        sffsUnmount(fs);
    });
}

TEST(SffsFile, FailingDeviceWriteIsReported)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(writeFile(fs, "/keep", "keep"), 0);
        dev.opsLeft = 0; // every further write fails
        EXPECT_EQ(sffsMkDir(fs, "/d"), -OSI_EIO);
        EXPECT_EQ(sffsMkDir(fs, "/e"), -OSI_EROFS); // the instance stopped writing
        EXPECT_EQ(sffsUnlink(fs, "/keep"), -OSI_EROFS);
        // The device works again: writing resumes from the device's content.
        dev.opsLeft = -1;
        dev.cut = false;
        ASSERT_EQ(sffsRemount(fs, 0), 0);
        EXPECT_EQ(sffsMkDir(fs, "/e"), 0);
        EXPECT_EQ(readFile(fs, "/keep"), "keep");
        Tree t = checkImage(dev.image);
        EXPECT_EQ(t.error, "");
        EXPECT_EQ(t.dirs, (std::set<std::string>{"/e"}));
        dev.opsLeft = 0;
        int fd = sffsOpen(fs, "/keep", SFFS_O_RDWR);
        ASSERT_GE(fd, 3);
        // Writing back evicted blocks fails within the call.
        EXPECT_EQ(sffsWrite(fs, fd, pattern(2000, 1).data(), 2000), -OSI_EIO);
        sffsClose(fs, fd);
        sffsUnmount(fs);
        dev.opsLeft = -1;
        dev.cut = false;
        fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(readFile(fs, "/keep"), "keep");
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

} // namespace

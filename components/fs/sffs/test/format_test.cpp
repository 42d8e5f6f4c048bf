// SFFS on-flash format, formatting, mounting, remounting and damaged or
// foreign images.

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

// Exercises formatting and mounting on RAM devices, checking raw image bytes as well as what the
// calls return. The usual path is to format, mount, change files through SFFS, unmount, alter or
// copy the image and mount again. Write and erase counters show whether a mount left the device
// alone, and checkImage reads the tree from the image without the mounted instance. The damage
// tests start each case from a fresh copy of the image made by buildSample.
TEST(SffsFormat, FreshDeviceMountsEmptyWithOnlyTheRootUsed)
{
    runFw([] {
        RamDevice dev(64);
        memset(dev.image.data(), 0x5A, dev.image.size()); // old content everywhere
        ASSERT_EQ(sffsMakeFs(dev.bdev()), 0);
        // Every block erased, one at a time, then the root written.
        EXPECT_EQ(dev.erases, 64u);
        EXPECT_EQ(dev.writes, 1u);
        const uint8_t *root = dev.block(0);
        EXPECT_EQ(memcmp(root, "ROOT", 4), 0);
        EXPECT_EQ(u32(root + 4), 0x00010001u);
        EXPECT_EQ(u32(root + 8), kB);
        EXPECT_EQ(u32(root + 12), 64u);
        // Child slots are 16-bit block numbers starting at byte 32, and 0xFFFF means empty, so an
        // erased remainder is a root without children.
        for (uint32_t i = 16; i < kB; i++)
            ASSERT_EQ(root[i], 0xFF) << i;
        for (uint32_t n = 1; n < 64; n++)
            ASSERT_EQ(dev.block(n)[0], 0xFF);

        sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        struct statvfs st;
        ASSERT_EQ(sffsStatVfs(fs, &st), 0);
        EXPECT_EQ(st.f_bsize, kB);
        EXPECT_EQ(st.f_blocks, 64u);
        // One of the 64 blocks is taken by the root.
        EXPECT_EQ(st.f_bfree, 63u);
        EXPECT_EQ(st.f_bavail, 63u);
        EXPECT_EQ(st.f_flag, 0u);
        EXPECT_EQ(st.f_namemax, 63u);
        sffsDir_t *d = sffsOpenDir(fs, "/");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(sffsReadDir(fs, d), nullptr);
        sffsCloseDir(fs, d);
        sffsUnmount(fs);
    });
}

// The limits follow from the 500-byte block. A file header has 404 bytes after its first 96,
// enough for 404 bytes of content or 202 two-byte block numbers, and 202 * 500 = 101000. A table
// has 4 bytes of tag and then (500 - 4) / 2 = 248 block numbers.
TEST(SffsFormat, DerivedLimitsOfTheTranslationLayerBlock)
{
    runFw([] {
        RamDevice dev(16);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        // The counts include the header block. For the largest file, 202 tables of 248 entries
        // name 50096 data blocks, which hold 50096 * 500 = 25048000 bytes.
        struct Case {
            uint32_t size;
            int blocks;
        } cases[] = {
            {0, 1},
            {404, 1},              // tiny limit: B - 96
            {405, 2},              // small, one data node
            {101000, 203},         // 202 data nodes, all list entries
            {101001, 203 + 1 + 1}, // big: 203 data nodes and one table
            {25048000, 50096 + 202 + 1},
        };
        // The volume has only 16 blocks, so the answer depends on the format's geometry and not on
        // the space available.
        for (const Case &c : cases)
            EXPECT_EQ(sffsFileBlockNeeded(fs, c.size), c.blocks) << c.size;
        // One byte more would need data block 50097, for which no table entry is left.
        EXPECT_EQ(sffsFileBlockNeeded(fs, 25048001), -OSI_EOVERFLOW);
        EXPECT_EQ(sffsFileBlockNeeded(nullptr, 1), -OSI_EINVAL);
        sffsUnmount(fs);
    });
}

TEST(SffsFormat, BadArgumentsAndDevicesAreRefused)
{
    runFw([] {
        EXPECT_EQ(sffsMakeFs(nullptr), -OSI_EINVAL);
        RamDevice big(0xFFFF);
        EXPECT_EQ(sffsMakeFs(big.bdev()), -OSI_EINVAL);
        // The size must be refused before the first erase, or a rejected format would already have
        // destroyed content.
        EXPECT_EQ(big.erases, 0u);
        // Cleared so that the code checked below can only come from the mount.
        osiErrno = 0;
        EXPECT_EQ(sffsMount(big.bdev(), 4, false), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(sffsMount(nullptr, 4, false), nullptr);

        RamDevice dev(16);
        ASSERT_EQ(sffsMakeFs(dev.bdev()), 0);
        EXPECT_EQ(sffsMount(dev.bdev(), 3, false), nullptr); // four cache entries at least
        sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        // The reserve has to stay below the block count: with 16 blocks, 15 is the most that is
        // accepted.
        EXPECT_EQ(sffsSetSfileReserveCount(fs, 16), -OSI_EINVAL);
        EXPECT_EQ(sffsSetSfileReserveCount(fs, 15), 0);
        sffsUnmount(fs);
    });
}

TEST(SffsFormat, RootOfAnotherGeometryOrErasedIsRefusedUntouched)
{
    runFw([] {
        RamDevice dev(64);
        // Erased block 0.
        osiErrno = 0;
        EXPECT_EQ(sffsMount(dev.bdev(), 4, false), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENODEV);

        // Formatted for 64 blocks, then seen through a shorter device (a
        // truncated image) or with another block size.
        ASSERT_EQ(sffsMakeFs(dev.bdev()), 0);
        // The copied root still states 64 blocks while this device has 63.
        RamDevice shorter(63);
        memcpy(shorter.image.data(), dev.image.data(), shorter.image.size());
        // The first 512 bytes contain the entire 500-byte root, so its tag is intact and only the
        // geometry disagrees with the device.
        RamDevice otherSize(50, 512);
        memcpy(otherSize.image.data(), dev.image.data(), 512);
        // Only the revision is changed. Tag, block size and block count still match, so nothing
        // else can cause the refusal.
        sffsRootHeader_t revised;
        memcpy(&revised, dev.block(0), sizeof(revised));
        revised.revision = 0x00010002;
        RamDevice otherRevision(64);
        otherRevision.setImage(dev.image);
        memcpy(otherRevision.block(0), &revised, sizeof(revised));

        for (RamDevice *d : {&shorter, &otherSize, &otherRevision}) {
            std::vector<uint8_t> before = d->image;
            d->resetCounters();
            EXPECT_EQ(sffsMount(d->bdev(), 4, false), nullptr);
            // The counters also catch a write or erase that happens to leave the bytes as they
            // were, which comparing images would miss.
            EXPECT_EQ(d->writes + d->erases, 0u);
            EXPECT_TRUE(d->image == before);
        }

        // This device holds a valid root, so the failing read is the only reason left, and it must
        // be told apart from an unformatted device.
        dev.failReads = true;
        osiErrno = 0;
        EXPECT_EQ(sffsMount(dev.bdev(), 4, false), nullptr);
        EXPECT_EQ(osiErrno, OSI_EIO);
    });
}

TEST(SffsFormat, FilesSurviveRemountAndUnusedBlocksAreErased)
{
    runFw([] {
        RamDevice dev(300);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        // One file per size class: 10 bytes sit in the header, 3000 need six data blocks, and
        // 101500 need 203 data blocks and a table.
        Files want = {{"/tiny", pattern(10, 1)}, {"/d/small", pattern(3000, 2)}, {"/d/e/big", pattern(101500, 3)}};
        ASSERT_EQ(sffsMkDir(fs, "/d"), 0);
        // A path without a leading slash starts at the root too; the files below use it as /d/e.
        ASSERT_EQ(sffsMkDir(fs, "d/e"), 0);
        for (auto &[path, content] : want)
            ASSERT_EQ(writeFile(fs, path.c_str(), content), 0) << path;
        // In use are the root, two directories, 1 block for tiny, 7 for small and 205 for big: 216
        // of 300, leaving 84.
        uint32_t freeBefore = freeBlocks(fs);
        sffsUnmount(fs);

        // A block nobody lists (left by an interrupted operation).
        uint32_t stray = 299;
        memset(dev.block(stray), 0x11, kB);

        fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_FALSE(sffsIsDamaged(fs));
        // Usage is rebuilt from what the tree lists, so the stray block counts as free, and the
        // mount erases it.
        EXPECT_EQ(freeBlocks(fs), freeBefore);
        EXPECT_EQ(dev.block(stray)[0], 0xFF);
        for (auto &[path, content] : want)
            EXPECT_TRUE(readFile(fs, path.c_str()) == content) << path;
        Tree t = checkImage(dev.image);
        EXPECT_EQ(t.error, "");
        EXPECT_TRUE(t.files == want);
        EXPECT_EQ(t.dirs, (std::set<std::string>{"/d", "/d/e"}));
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsFormat, ReadOnlyMountAndRemount)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(writeFile(fs, "/a", "hello"), 0);
        sffsUnmount(fs);
        memset(dev.block(60), 0x22, kB); // not listed: a read-only mount leaves it

        // The counters run from here to the check after the refused calls, covering the mount as
        // well as each of those attempts.
        dev.resetCounters();
        fs = sffsMount(dev.bdev(), 4, true);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(dev.writes + dev.erases, 0u);
        EXPECT_EQ(dev.block(60)[0], 0x22);
        struct statvfs st;
        sffsStatVfs(fs, &st);
        EXPECT_EQ(st.f_flag, (uint32_t)VFS_ST_RDONLY);
        EXPECT_EQ(readFile(fs, "/a"), "hello");
        EXPECT_EQ(sffsMkDir(fs, "/x"), -OSI_EROFS);
        EXPECT_EQ(sffsUnlink(fs, "/a"), -OSI_EROFS);
        EXPECT_EQ(sffsRmDir(fs, "/x"), -OSI_EROFS);
        EXPECT_EQ(sffsRename(fs, "/a", "/b"), -OSI_EROFS);
        EXPECT_EQ(sffsOpen(fs, "/new", SFFS_O_RDWR | SFFS_O_CREAT), -OSI_EROFS);
        EXPECT_EQ(sffsOpen(fs, "/a", SFFS_O_RDWR | SFFS_O_TRUNC), -OSI_EROFS);
        EXPECT_EQ(sffsSfileWrite(fs, "/a", "x", 1), -OSI_EROFS);
        EXPECT_EQ(sffsFileWrite(fs, "/a", "x", 1), -OSI_EROFS);
        // Opening for writing succeeds on a read-only mount as long as nothing is created or
        // truncated; the refusal comes with the write itself.
        int fd = sffsOpen(fs, "/a", SFFS_O_RDWR);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(sffsWrite(fs, fd, "x", 1), -OSI_EROFS);
        EXPECT_EQ(sffsFtruncate(fs, fd, 1), -OSI_EROFS);
        sffsClose(fs, fd);
        EXPECT_EQ(dev.writes + dev.erases, 0u);

        // Flag 0 turns the same instance read-write and flag 1 turns it read-only again, with no
        // new mount.
        ASSERT_EQ(sffsRemount(fs, 0), 0);
        EXPECT_EQ(sffsMkDir(fs, "/x"), 0);
        ASSERT_EQ(sffsRemount(fs, 1), 0);
        EXPECT_EQ(sffsMkDir(fs, "/y"), -OSI_EROFS);
        sffsUnmount(fs);
    });
}

// ---- damaged images ----

struct Built {
    // Copied after unmounting, when cached changes have reached the device.
    std::vector<uint8_t> image;
    // Block numbers of /d, the header of /d/f, the first data block of that file and its first
    // table.
    uint32_t dir, file, data0, table0;
};

// /d/f is a big file, /d/g and /t tiny ones; the node numbers of interest.
Built buildSample()
{
    RamDevice dev(400);
    sffsFs_t *fs = formatAndMount(dev);
    EXPECT_NE(fs, nullptr);
    EXPECT_EQ(sffsMkDir(fs, "/d"), 0);
    EXPECT_EQ(writeFile(fs, "/d/f", pattern(102000, 7)), 0);
    EXPECT_EQ(writeFile(fs, "/d/g", "gee"), 0);
    EXPECT_EQ(writeFile(fs, "/t", "tee"), 0);
    sffsUnmount(fs);
    Built b;
    {
        sim::HostAllocScope host;
        b.image = dev.image;
    }
    // Follows the first slot at each level, which relies on the creation order above: root slot 0
    // is /d and its slot 0 is f. At 102000 bytes f is past the 101000 limit, so its first entry
    // names a table, whose entries start after the 4-byte tag.
    b.dir = u16(dev.block(0) + 32);
    b.file = u16(dev.block(b.dir) + 96);
    b.table0 = u16(dev.block(b.file) + 96);
    b.data0 = u16(dev.block(b.table0) + 4);
    return b;
}

TEST(SffsFormat, DamagedImagesMountReadOnlyWithNothingWritten)
{
    runFw([] {
        Built s = buildSample();
        // Entries marked "set below", and the root slot case, have a zero mask because they need
        // block numbers known only at run time; the loop recognises them by their text.
        struct Case {
            const char *what;
            uint32_t block, offset;
            uint8_t xorMask;
        } cases[] = {
            {"directory tag flipped", s.dir, 0, 0x01},
            {"file tag flipped", s.file, 1, 0x40},
            {"table tag flipped", s.table0, 0, 0x02},
            {"child slot points at a data block", s.dir, 96, 0x00}, // set below
            {"file size beyond the largest file", s.file, 71, 0x80},
            {"table lists a block twice", s.table0, 6, 0x00}, // set below
            {"root slot points at the directory twice", 0, 36, 0x00},
        };
        for (const Case &c : cases) {
            RamDevice dev(400);
            dev.setImage(s.image);
            uint8_t *p = dev.block(c.block) + c.offset;
            if (strcmp(c.what, "child slot points at a data block") == 0) {
                // Block numbers are stored low byte first.
                p[0] = (uint8_t)s.data0;
                p[1] = (uint8_t)(s.data0 >> 8);
            } else if (strcmp(c.what, "table lists a block twice") == 0) {
                // Offset 6 is the table's second entry, which now repeats the first one at offset
                // 4.
                memcpy(p, dev.block(c.block) + 4, 2);
            } else if (strcmp(c.what, "root slot points at the directory twice") == 0) {
                // Offset 36 is the third root slot. The second, at 34, belongs to /t, which has to
                // stay readable.
                memcpy(p, dev.block(0) + 32, 2);
            } else {
                // In the file size case, offset 71 is the top byte of the 32-bit size at 68, so
                // mask 0x80 adds 2147483648, far above 25048000.
                p[0] ^= c.xorMask;
            }
            std::vector<uint8_t> damaged = dev.image;
            dev.resetCounters();
            sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
            ASSERT_NE(fs, nullptr) << c.what;
            EXPECT_TRUE(sffsIsDamaged(fs)) << c.what;
            EXPECT_EQ(dev.writes + dev.erases, 0u) << c.what;
            EXPECT_TRUE(dev.image == damaged) << c.what;
            EXPECT_EQ(sffsMkDir(fs, "/new"), -OSI_EROFS) << c.what;
            // Asking for read-write again must not lift the protection of a damaged image.
            EXPECT_EQ(sffsRemount(fs, 0), -OSI_EROFS) << c.what;
            // /t hangs directly off the root, so none of the damage to /d or /d/f touches it.
            EXPECT_EQ(readFile(fs, "/t"), "tee") << c.what; // what is intact stays readable
            sffsUnmount(fs);
        }
    });
}

TEST(SffsFormat, EveryBitFlipOfTheFirstBlocksMountsOrIsRefused)
{
    // A bit flipped anywhere in the metadata of the sample: the mount either
    // refuses, or mounts (read-only when it sees damage); it never writes to
    // a damaged image, and whatever it accepts read-write is consistent.
    runFw([] {
        Built s = buildSample();
        uint32_t blocks[] = {0, s.dir, s.file, s.table0};
        RamDevice dev(400); // one device for all: no allocation churn
        for (uint32_t blk : blocks) {
            // A step of 7 shares no factor with 8, so every bit position within a byte gets its
            // turn. That makes 572 flips in each block of 4000 bits.
            for (uint32_t bit = 0; bit < kB * 8; bit += 7) {
                // Restored for each flip, since the previous mount may have changed the image.
                dev.setImage(s.image);
                dev.resetCounters();
                dev.block(blk)[bit / 8] ^= (uint8_t)(1u << (bit % 8));
                sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
                if (fs == nullptr) {
                    // Damage in any other block must still give a mounted instance.
                    EXPECT_EQ(blk, 0u) << "only a bad root refuses";
                    continue;
                }
                if (sffsIsDamaged(fs)) {
                    EXPECT_EQ(dev.writes + dev.erases, 0u) << blk << ":" << bit;
                } else {
                    Tree t = checkImage(dev.image);
                    EXPECT_EQ(t.error, "") << blk << ":" << bit;
                    // Used and free blocks must add up to the whole device, so none is lost or
                    // counted twice.
                    EXPECT_EQ(t.used + freeBlocks(fs), 400u) << blk << ":" << bit;
                }
                sffsUnmount(fs);
                // Stops at the first failing flip, which keeps one defect from flooding the log
                // with repeats.
                if (HasFailure())
                    return;
            }
        }
    });
}

} // namespace

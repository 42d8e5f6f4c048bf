// SFFS whole-file writes: the safe write (block-write economy, the reserve,
// old-or-new after a power cut at any point) and the plain write.

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

TEST(SffsSfile, IdenticalContentWritesNothing)
{
    runFw([] {
        RamDevice dev(100);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        for (uint32_t size : {0u, 10u, 404u, 405u, 3000u}) {
            std::string c = pattern(size, size);
            ASSERT_EQ(sffsSfileWrite(fs, "/s", c.data(), size), (int)size);
            dev.resetCounters();
            ASSERT_EQ(sffsSfileWrite(fs, "/s", c.data(), size), (int)size);
            EXPECT_EQ(dev.writes + dev.erases, 0u) << size;
        }
        sffsUnmount(fs);
    });
}

TEST(SffsSfile, OneDifferingBlockIsRewrittenInPlace)
{
    runFw([] {
        RamDevice dev(100);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        std::string c = pattern(3000, 1);
        ASSERT_EQ(sffsSfileWrite(fs, "/s", c.data(), 3000), 3000);
        uint32_t free0 = freeBlocks(fs);

        // Tiny file, same size: the header alone.
        ASSERT_EQ(sffsSfileWrite(fs, "/t", "abc", 3), 3);
        dev.resetCounters();
        ASSERT_EQ(sffsSfileWrite(fs, "/t", "abd", 3), 3);
        EXPECT_EQ(dev.writes, 1u);
        EXPECT_EQ(readFile(fs, "/t"), "abd");

        // One block of the small file differs: that block, in place.
        std::string one = c;
        one[1234] ^= 1;
        dev.resetCounters();
        ASSERT_EQ(sffsSfileWrite(fs, "/s", one.data(), 3000), 3000);
        ASSERT_EQ(dev.writes, 1u);
        EXPECT_EQ(dev.erases, 0u);
        EXPECT_EQ(memcmp(dev.block(dev.written[0]), one.data() + 1000, kB), 0);

        // Three blocks differ: three new blocks, then the header; the old
        // three are released after it.
        std::string three = one;
        three[10] ^= 1;
        three[1600] ^= 1;
        three[2999] ^= 1;
        dev.resetCounters();
        ASSERT_EQ(sffsSfileWrite(fs, "/s", three.data(), 3000), 3000);
        EXPECT_EQ(dev.writes, 4u);
        EXPECT_EQ(dev.erases, 3u);
        EXPECT_TRUE(readFile(fs, "/s") == three);
        EXPECT_EQ(freeBlocks(fs), free0 - 1); // /t
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsSfile, ChecksAndErrors)
{
    runFw([] {
        RamDevice dev(100);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/d"), 0);
        ASSERT_EQ(sffsSfileWrite(fs, "/d/f", "x", 1), 1);
        std::string name64(64, 'n');
        using WriteFn = int (*)(sffsFs_t *, const char *, const void *, uint32_t);
        for (WriteFn write : {&sffsSfileWrite, &sffsFileWrite}) {
            EXPECT_EQ(write(nullptr, "/a", "x", 1), -OSI_EINVAL);
            EXPECT_EQ(write(fs, nullptr, "x", 1), -OSI_EINVAL);
            EXPECT_EQ(write(fs, ("/" + name64).c_str(), "x", 1), -OSI_ENAMETOOLONG);
            EXPECT_EQ(write(fs, "/big", "x", 25048001), -OSI_EOVERFLOW);
            EXPECT_EQ(write(fs, "/no/x", "x", 1), -OSI_ENOTDIR);
            EXPECT_EQ(write(fs, "/d", "x", 1), -OSI_EISDIR);
            EXPECT_EQ(write(fs, "/", "x", 1), -OSI_EISDIR);
            EXPECT_EQ(write(fs, "/huge", pattern(60000, 1).data(), 60000), -OSI_ENOSPC);
            int fd = sffsOpen(fs, "/d/f", SFFS_O_RDONLY);
            EXPECT_EQ(write(fs, "/d/f", "y", 1), -OSI_EBUSY);
            sffsClose(fs, fd);
            sffsDir_t *stream = sffsOpenDir(fs, "/d");
            EXPECT_EQ(write(fs, "/d/new", "y", 1), -OSI_EBUSY); // a new entry under an open stream
            EXPECT_EQ(write(fs, "/d/f", "z", 1), 1);            // an existing one is fine
            sffsCloseDir(fs, stream);
            // An empty write needs no buffer: a new file, the same size
            // again, a file emptied; a byte without one is refused.
            EXPECT_EQ(write(fs, "/a", nullptr, 1), -OSI_EINVAL);
            EXPECT_EQ(write(fs, "/empty", nullptr, 0), 0);
            EXPECT_EQ(write(fs, "/empty", nullptr, 0), 0);
            EXPECT_EQ(readFile(fs, "/empty"), "");
            EXPECT_EQ(write(fs, "/e", pattern(2000, 6).data(), 2000), 2000);
            EXPECT_EQ(write(fs, "/e", nullptr, 0), 0);
            EXPECT_EQ(readFile(fs, "/e"), "");
        }
        EXPECT_EQ(readFile(fs, "/d/f"), "z");
        EXPECT_EQ(sffsFileWrite(fs, "/d/f", "plain", 5), 5);
        EXPECT_EQ(readFile(fs, "/d/f"), "plain");
        EXPECT_EQ(sffsFileWrite(fs, "/d/g", pattern(2000, 4).data(), 2000), 2000);
        EXPECT_TRUE(readFile(fs, "/d/g") == pattern(2000, 4));
        EXPECT_EQ(sffsFileWrite(fs, "/d/g", pattern(700, 5).data(), 700), 700);
        EXPECT_TRUE(readFile(fs, "/d/g") == pattern(700, 5));
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsSfile, ReserveIsForSafeWritesOnly)
{
    runFw([] {
        RamDevice dev(40);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsSetSfileReserveCount(fs, 10), 0);
        // 39 free; 29 usable for anything else.
        ASSERT_EQ(writeFile(fs, "/fill", pattern(27 * kB, 1)), 0); // 28 blocks
        EXPECT_EQ(freeBlocks(fs), 11u);
        EXPECT_EQ(sffsMkDir(fs, "/d"), 0);
        EXPECT_EQ(sffsMkDir(fs, "/e"), -OSI_ENOSPC);
        EXPECT_EQ(sffsOpen(fs, "/n", SFFS_O_RDWR | SFFS_O_CREAT), -OSI_ENOSPC);
        EXPECT_EQ(sffsFileWrite(fs, "/p", "x", 1), -OSI_ENOSPC);
        std::string cfg = pattern(4 * kB, 2);
        EXPECT_EQ(sffsSfileWrite(fs, "/cfg", cfg.data(), (uint32_t)cfg.size()), (int)cfg.size());
        // Rewriting it with other content takes four more blocks while the
        // old ones live: from the reserve.
        std::string cfg2 = pattern(4 * kB, 3);
        EXPECT_EQ(sffsSfileWrite(fs, "/cfg", cfg2.data(), (uint32_t)cfg2.size()), (int)cfg2.size());
        EXPECT_TRUE(readFile(fs, "/cfg") == cfg2);
        EXPECT_EQ(freeBlocks(fs), 5u);
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

// A safe write cut after every one of its device operations leaves the old
// or the new content, whatever the size classes on either side; other files
// are untouched and the image consistent.
TEST(SffsSfile, PowerCutLeavesOldOrNew)
{
    runFw([] {
        struct Case {
            uint32_t from, to;
            bool sameButThreeBlocks;
        } cases[] = {
            {0, 0, false}, // a new file (from 0 with no file: see below)
            {10, 300, false},   {300, 3000, false}, {3000, 10, false},   {3000, 3000, true},
            {3000, 102000, false}, {102000, 500, false}, {102000, 102000, true},
        };
        for (const Case &c : cases) {
            bool fresh = c.from == 0 && c.to == 0;
            std::string oldC = pattern(c.from, 1);
            std::string newC = fresh ? pattern(2500, 2) : pattern(c.to, 2);
            if (c.sameButThreeBlocks) {
                newC = oldC;
                newC[5] ^= 1;
                newC[c.to / 2] ^= 1;
                newC[c.to - 1] ^= 1;
            }
            std::vector<uint8_t> base;
            {
                RamDevice dev(500);
                sffsFs_t *fs = formatAndMount(dev);
                ASSERT_EQ(writeFile(fs, "/other", pattern(1500, 3)), 0);
                if (!fresh) {
                    ASSERT_EQ(sffsSfileWrite(fs, "/cfg", oldC.data(), c.from), (int)c.from);
                }
                sffsUnmount(fs);
                sim::HostAllocScope host;
                base = dev.image;
            }
            Files before = {{"/other", pattern(1500, 3)}};
            if (!fresh)
                before["/cfg"] = oldC;
            Files after = {{"/other", pattern(1500, 3)}, {"/cfg", newC}};
            for (int64_t cut = 0;; cut++) {
                RamDevice dev(500);
                dev.setImage(base);
                sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
                ASSERT_NE(fs, nullptr);
                dev.resetCounters();
                dev.opsLeft = cut;
                int r = sffsSfileWrite(fs, "/cfg", newC.data(), (uint32_t)newC.size());
                bool done = !dev.cut && r == (int)newC.size();
                sffsUnmount(fs);
                dev.opsLeft = -1;
                dev.cut = false;
                fs = sffsMount(dev.bdev(), 4, false);
                ASSERT_NE(fs, nullptr);
                ASSERT_FALSE(sffsIsDamaged(fs));
                Tree t = checkImage(dev.image);
                ASSERT_EQ(t.error, "") << c.from << "->" << c.to << " cut " << cut;
                ASSERT_TRUE(t.files == before || t.files == after) << c.from << "->" << c.to << " cut " << cut;
                ASSERT_EQ(t.used + freeBlocks(fs), 500u);
                sffsUnmount(fs);
                if (done) {
                    ASSERT_TRUE(t.files == after);
                    break;
                }
            }
        }
    });
}

} // namespace

// SFFS name space: directories, paths, deleting, renaming (with the
// recovery of an interrupted rename) and directory streams.

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

// Gives the entries in the order the stream returns them, with the kind put before the name
// ("d:b", "f:file"), so that one comparison checks names, kinds and order. A failed open gives
// "<error>" instead of an empty list, because an empty list is what an empty directory gives.
std::vector<std::string> listDir(sffsFs_t *fs, const char *path)
{
    std::vector<std::string> names;
    sffsDir_t *d = sffsOpenDir(fs, path);
    if (d == nullptr)
        return {"<error>"};
    while (struct dirent *e = sffsReadDir(fs, d))
        names.push_back(std::string(e->d_type == DT_DIR ? "d:" : "f:") + e->d_name);
    // The stream has to be closed here: a directory with an open stream refuses removal with
    // -OSI_EBUSY, which would upset later steps of the calling test.
    sffsCloseDir(fs, d);
    return names;
}

// Both tables run from top to bottom on one volume, so a row relies on what the rows before it
// made or removed. "a/b" needs "/a", and the second "/a" fails because the first one succeeded.
TEST(SffsNames, DirectoriesAndPathErrors)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        uint32_t free0 = freeBlocks(fs);
        // The longest name accepted is 63 characters; one more gives -OSI_ENAMETOOLONG.
        std::string name63(63, 'n'), name64(64, 'n');
        struct Case {
            std::string path;
            int result;
        } mk[] = {
            {"/a", 0},
            {"a/b", 0},
            {"//a//b//c/", 0}, // repeated and trailing '/' separate nothing
            {"/a", -OSI_EEXIST},
            {"/", -OSI_EEXIST},
            {"", -OSI_EEXIST},
            {"/missing/x", -OSI_ENOTDIR},
            {"/" + name63, 0},
            {"/" + name64, -OSI_ENAMETOOLONG},
        };
        for (const Case &c : mk)
            EXPECT_EQ(sffsMkDir(fs, c.path.c_str()), c.result) << c.path;
        // Four rows succeed ("/a", "a/b", "//a//b//c/" and the 63-character name) and a new
        // directory costs one block, hence free0 - 4. A failed call that kept its block would show
        // up here.
        EXPECT_EQ(freeBlocks(fs), free0 - 4);
        ASSERT_EQ(writeFile(fs, "/a/file", "x"), 0);
        EXPECT_EQ(sffsMkDir(fs, "/a/file/sub"), -OSI_ENOTDIR); // a file is no directory
        EXPECT_EQ(sffsMkDir(fs, "/a/File"), 0);                 // names are case-sensitive
        EXPECT_EQ(listDir(fs, "/a"), (std::vector<std::string>{"d:b", "f:file", "d:File"}));

        // A missing last component gives -OSI_ENOENT, while a missing parent gives -OSI_ENOTDIR.
        // "/a/b" can go only because the row before it removed "/a/b/c", and "/a" still holds
        // entries when its turn comes.
        struct Case rm[] = {
            {"/", -OSI_EACCES},
            {"", -OSI_EACCES},
            {"/nothing", -OSI_ENOENT},
            {"/nothing/x", -OSI_ENOTDIR},
            {"/a/file", -OSI_ENOENT}, // a file is no directory
            {"/a", -OSI_ENOTEMPTY},
            {"/a/b/c", 0},
            {"/a/b", 0},
        };
        for (const Case &c : rm)
            EXPECT_EQ(sffsRmDir(fs, c.path.c_str()), c.result) << c.path;
        // The directory is empty, so the open stream is the one thing that blocks its removal;
        // after the close the same call succeeds.
        sffsDir_t *open = sffsOpenDir(fs, "/a/File");
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(sffsRmDir(fs, "/a/File"), -OSI_EBUSY);
        sffsCloseDir(fs, open);
        EXPECT_EQ(sffsRmDir(fs, "/a/File"), 0);
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsNames, DirectoryStreams)
{
    runFw([] {
        RamDevice dev(64);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/d"), 0);
        for (const char *p : {"/d/one", "/d/two", "/d/three"})
            ASSERT_EQ(writeFile(fs, p, p), 0);
        // The files took slots 0, 1 and 2 and this directory takes slot 3. Unlinking "/d/two" then
        // empties slot 1, which is where "/d/four" appears further down.
        ASSERT_EQ(sffsMkDir(fs, "/d/sub"), 0);
        ASSERT_EQ(sffsUnlink(fs, "/d/two"), 0);
        // Slot order, not sorted; the freed slot is skipped.
        EXPECT_EQ(listDir(fs, "/d"), (std::vector<std::string>{"f:one", "f:three", "d:sub"}));
        // A new entry takes the first free slot.
        ASSERT_EQ(writeFile(fs, "/d/four", "4"), 0);
        EXPECT_EQ(listDir(fs, "d"), (std::vector<std::string>{"f:one", "f:four", "f:three", "d:sub"}));

        sffsDir_t *d = sffsOpenDir(fs, "/d");
        ASSERT_NE(d, nullptr);
        struct dirent e, *res = nullptr;
        // The end of the directory is not an error: the call still returns 0 but sets res to null.
        // The counting loop below therefore has to test both.
        ASSERT_EQ(sffsReadDirR(fs, d, &e, &res), 0);
        EXPECT_EQ(res, &e);
        EXPECT_STREQ(e.d_name, "one");
        EXPECT_EQ(e.d_type, DT_REG);
        EXPECT_EQ(sffsTellDir(fs, d), 1);
        ASSERT_EQ(sffsReadDirR(fs, d, &e, &res), 0);
        // Two entries have been read, "one" and "four". Seeking back to this position later leaves
        // "three" and "sub", which is why the loop counts 2.
        long after2 = sffsTellDir(fs, d);
        sffsSeekDir(fs, d, 0);
        ASSERT_EQ(sffsReadDirR(fs, d, &e, &res), 0);
        EXPECT_STREQ(e.d_name, "one");
        // A position beyond the last slot must leave the stream where it was, at 1 after rereading
        // "one", rather than move it to the end.
        sffsSeekDir(fs, d, 100000); // ignored
        EXPECT_EQ(sffsTellDir(fs, d), 1);
        sffsSeekDir(fs, d, after2);
        int n = 0;
        while (sffsReadDirR(fs, d, &e, &res) == 0 && res != nullptr)
            n++;
        EXPECT_EQ(n, 2);
        // Positions count slots, not entries. Having found nothing more, the stream stands behind
        // the last slot the directory block can hold, although just four slots are in use.
        EXPECT_EQ(sffsTellDir(fs, d), (long)(kB - 96) / 2);
        EXPECT_EQ(sffsCloseDir(fs, d), 0);

        // sffsOpenDir reports failure as a null pointer and puts the reason in osiErrno as a
        // positive code, unlike the calls that return a negative one. A file given as the path
        // counts as not found, just as it does for sffsRmDir.
        osiErrno = 0;
        EXPECT_EQ(sffsOpenDir(fs, "/d/one"), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(sffsOpenDir(fs, "/nope"), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(sffsOpenDir(fs, nullptr), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(listDir(fs, ""), (std::vector<std::string>{"d:d"}));
        sffsUnmount(fs);
    });
}

TEST(SffsNames, DirectoryFullAndUnlink)
{
    runFw([] {
        RamDevice dev(300);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/d"), 0);
        // A directory has (kB - 96) / 2 slots, so a kB of 512 would give 208. An empty file still
        // takes a block of its own, so the device must have more blocks than the directory has
        // slots.
        uint32_t slots = (kB - 96) / 2;
        for (uint32_t i = 0; i < slots; i++)
            ASSERT_EQ(writeFile(fs, ("/d/" + std::to_string(i)).c_str(), ""), 0) << i;
        uint32_t freeFull = freeBlocks(fs);
        // With no free slot left, each way of adding a name has to fail with the same code: open
        // with create, mkdir, both whole-file writes and a rename from another directory.
        EXPECT_EQ(sffsOpen(fs, "/d/extra", SFFS_O_RDWR | SFFS_O_CREAT), -SFFS_EMLINK);
        EXPECT_EQ(sffsMkDir(fs, "/d/extra"), -SFFS_EMLINK);
        EXPECT_EQ(sffsSfileWrite(fs, "/d/extra", "x", 1), -SFFS_EMLINK);
        EXPECT_EQ(sffsFileWrite(fs, "/d/extra", "x", 1), -SFFS_EMLINK);
        ASSERT_EQ(writeFile(fs, "/moved", "m"), 0);
        EXPECT_EQ(sffsRename(fs, "/moved", "/d/moved"), -SFFS_EMLINK);
        // The one block missing is that of "/moved". The refused calls must have given back
        // whatever they took, and the refused rename must have left its source in place.
        EXPECT_EQ(freeBlocks(fs), freeFull - 1);
        expectConsistent(dev, fs);

        // Unlink frees the file's blocks; an open file cannot go.
        ASSERT_EQ(writeFile(fs, "/d/0", pattern(3000, 1)), 0);
        // Writing to a name that exists needs no new slot, so it works in a full directory. The
        // 3000 bytes take 6 blocks besides the one the empty file already had, and the other 1 is
        // "/moved".
        EXPECT_EQ(freeBlocks(fs), freeFull - 1 - 6);
        int fd = sffsOpen(fs, "/d/0", SFFS_O_RDONLY);
        EXPECT_EQ(sffsUnlink(fs, "/d/0"), -OSI_EBUSY);
        sffsClose(fs, fd);
        EXPECT_EQ(sffsUnlink(fs, "/d/0"), 0);
        // Unlinking returns 7 blocks, the 6 of content and the file's own, so freeFull - 7 becomes
        // freeFull again.
        EXPECT_EQ(freeBlocks(fs), freeFull);
        EXPECT_EQ(sffsUnlink(fs, "/d/0"), -OSI_ENOENT);
        EXPECT_EQ(sffsUnlink(fs, "/d"), -OSI_ENOENT);
        EXPECT_EQ(sffsUnlink(fs, "/x/y"), -OSI_ENOTDIR);
        // The slot that "/d/0" gave up lets the create that failed before succeed. No other file
        // is open at this point, and the descriptor expected is 3.
        EXPECT_EQ(sffsOpen(fs, "/d/extra", SFFS_O_RDWR | SFFS_O_CREAT), 3);
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

TEST(SffsNames, RenameCases)
{
    runFw([] {
        RamDevice dev(100);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/d"), 0);
        ASSERT_EQ(sffsMkDir(fs, "/d/sub"), 0);
        ASSERT_EQ(sffsMkDir(fs, "/e"), 0);
        ASSERT_EQ(sffsMkDir(fs, "/full"), 0);
        ASSERT_EQ(writeFile(fs, "/full/x", "x"), 0);
        ASSERT_EQ(writeFile(fs, "/a", pattern(1200, 1)), 0);
        ASSERT_EQ(writeFile(fs, "/b", pattern(900, 2)), 0);
        std::string name64(64, 'n');
        // The rows either fail or rename a file to itself, so the tree built above has to stay as
        // it is from row to row. Reading "/a" after the loop confirms that its content survived
        // being the source and the target of these attempts.
        struct Case {
            const char *src;
            std::string dst;
            int result;
        } cases[] = {
            {"", "/x", -OSI_ENOENT},
            {"/none", "/x", -OSI_ENOENT},
            {"/q/none", "/x", -OSI_ENOTDIR},
            {"/a", "/q/x", -OSI_ENOTDIR},
            {"/a", "/d", -OSI_EISDIR},          // file onto a directory
            {"/d", "/a", -OSI_ENOTDIR},         // directory onto a file
            {"/e", "/full", -OSI_ENOTEMPTY},    // onto a non-empty directory
            {"/d", "/d/sub/x", -OSI_EINVAL},    // below itself
            {"/d", "/d/x", -OSI_EINVAL},
            {"/a", "/" + name64, -OSI_ENAMETOOLONG},
            {"/a", "/a", 0},                    // itself: nothing happens
            {"/a", "a", 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(sffsRename(fs, c.src, c.dst.c_str()), c.result) << c.src << " -> " << c.dst;
        std::string a = pattern(1200, 1), b = pattern(900, 2);
        EXPECT_TRUE(readFile(fs, "/a") == a);

        uint32_t free0 = freeBlocks(fs);
        // Onto an existing file: replaced, its blocks freed.
        ASSERT_EQ(sffsRename(fs, "/b", "/a"), 0);
        EXPECT_TRUE(readFile(fs, "/a") == b);
        EXPECT_EQ(readFile(fs, "/b"), "<error -2>");
        // The replaced file held 1200 bytes in 3 blocks plus one block of its own, so 4 come back.
        // The moved file keeps its blocks, and the rename itself must not use up any.
        EXPECT_EQ(freeBlocks(fs), free0 + 4);
        // Across directories, and a directory with its content.
        ASSERT_EQ(sffsRename(fs, "/a", "/d/sub/moved"), 0);
        // Moving a directory changes the path of what lies below it: "/d/sub/moved" becomes
        // "/e/dd/sub/moved", and after the next rename "/full2/dd/sub/moved".
        ASSERT_EQ(sffsRename(fs, "/d", "/e/dd"), 0);
        ASSERT_EQ(sffsRename(fs, "/e", "/full2"), 0);
        EXPECT_TRUE(readFile(fs, "/full2/dd/sub/moved") == b);
        // A directory onto an empty directory.
        ASSERT_EQ(sffsMkDir(fs, "/empty"), 0);
        ASSERT_EQ(sffsRename(fs, "/full2/dd/sub", "/empty"), 0);
        EXPECT_TRUE(readFile(fs, "/empty/moved") == b);
        // An open destination cannot be replaced.
        ASSERT_EQ(writeFile(fs, "/c", "c"), 0);
        int fd = sffsOpen(fs, "/c", SFFS_O_RDONLY);
        EXPECT_EQ(sffsRename(fs, "/empty/moved", "/c"), -OSI_EBUSY);
        sffsClose(fs, fd);
        expectConsistent(dev, fs);
        Tree t = checkImage(dev.image);
        // "/d" and "/e" live on as "/full2/dd" and "/full2", and "sub" has taken the place of
        // "/empty". An old name left behind, or a replaced directory still linked, would add a
        // path to this set.
        EXPECT_EQ(t.dirs, (std::set<std::string>{"/full", "/full2", "/full2/dd", "/empty"}));
        sffsUnmount(fs);
    });
}

// A rename cut short after each of its block writes: the next mount
// completes it (never undoes it) once the moved node's header is written.
TEST(SffsNames, InterruptedRenameIsCompletedAtMount)
{
    runFw([] {
        std::string a = pattern(1200, 1), b = pattern(700, 2), keep = pattern(300, 3);
        // Unmounts at the end so that each round starts from the same finished image and the
        // rename's own writes are the first ones after the next mount.
        auto build = [&](RamDevice &dev) {
            sffsFs_t *fs = formatAndMount(dev);
            ASSERT_NE(fs, nullptr);
            ASSERT_EQ(sffsMkDir(fs, "/src"), 0);
            ASSERT_EQ(sffsMkDir(fs, "/dst"), 0);
            ASSERT_EQ(writeFile(fs, "/src/a", a), 0);
            ASSERT_EQ(writeFile(fs, "/src/keep", keep), 0);
            ASSERT_EQ(writeFile(fs, "/dst/b", b), 0);
            sffsUnmount(fs);
        };
        // How many device operations the rename takes.
        uint32_t total;
        {
            RamDevice dev(80);
            build(dev);
            sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
            dev.resetCounters();
            ASSERT_EQ(sffsRename(fs, "/src/a", "/dst/b"), 0);
            // Read before the unmount, so that the total covers the rename alone. Erases count as
            // well, since a cut can fall after either kind of operation.
            total = dev.writes + dev.erases;
            sffsUnmount(fs);
            EXPECT_GE(dev.writes, 4u); // header, two directories, header again
        }
        Files before = {{"/src/a", a}, {"/src/keep", keep}, {"/dst/b", b}};
        Files after = {{"/src/keep", keep}, {"/dst/b", a}};
        bool sawCompletion = false;
        for (uint32_t cut = 0; cut <= total; cut++) {
            RamDevice dev(80);
            build(dev);
            sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
            // Lets this many further operations reach the device. With cut equal to total the
            // rename runs to its end, so the loop covers the uncut case too. The rename's result
            // is not checked, as it may fail when the device stops.
            dev.opsLeft = cut;
            sffsRename(fs, "/src/a", "/dst/b");
            sffsUnmount(fs);
            // Looks at the image as the cut left it, before a mount can repair it. A pending move
            // found here means that the new state is the only one allowed after the mount.
            Tree raw = checkImage(dev.image);
            dev.opsLeft = -1;
            dev.cut = false;
            fs = sffsMount(dev.bdev(), 4, false);
            ASSERT_NE(fs, nullptr) << cut;
            EXPECT_FALSE(sffsIsDamaged(fs)) << cut;
            Tree t = checkImage(dev.image);
            EXPECT_EQ(t.error, "") << cut;
            EXPECT_FALSE(t.pendingMoves) << cut;
            EXPECT_TRUE(t.files == before || t.files == after) << cut;
            if (raw.pendingMoves) {
                EXPECT_TRUE(t.files == after) << cut;
                sawCompletion = true;
            }
            // Blocks in use and free blocks must add up to the whole device, or the recovery has
            // lost a block or counted one twice.
            EXPECT_EQ(t.used + freeBlocks(fs), 80u) << cut;
            EXPECT_TRUE(readFile(fs, "/dst/b") == a || readFile(fs, "/dst/b") == b) << cut;
            sffsUnmount(fs);
        }
        // Without a cut that left the move pending, the stricter check above would not have run
        // and the test would show nothing about recovery.
        EXPECT_TRUE(sawCompletion);
    });
}

// Source and target are both entries of the root, and the target is an existing empty directory.
// The mount therefore has to drop the old name and the replaced directory within one and the same
// parent.
TEST(SffsNames, InterruptedDirectoryRenameWithinOneDirectory)
{
    runFw([] {
        RamDevice dev(40);
        sffsFs_t *fs = formatAndMount(dev);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(sffsMkDir(fs, "/old"), 0);
        ASSERT_EQ(writeFile(fs, "/old/f", "content"), 0);
        ASSERT_EQ(sffsMkDir(fs, "/gone"), 0);
        // Cut right after the moved node's header reached the device.
        dev.opsLeft = 1;
        sffsRename(fs, "/old", "/gone");
        sffsUnmount(fs);
        // Makes sure that the cut really left the move unfinished, so that the checks below are
        // about what the mount did.
        EXPECT_TRUE(checkImage(dev.image).pendingMoves);
        dev.opsLeft = -1;
        dev.cut = false;
        fs = sffsMount(dev.bdev(), 4, false);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(readFile(fs, "/gone/f"), "content");
        EXPECT_EQ(listDir(fs, "/"), (std::vector<std::string>{"d:gone"}));
        expectConsistent(dev, fs);
        sffsUnmount(fs);
    });
}

} // namespace

// The virtual file system over in-memory file systems: paths, mount
// selection, descriptors, directory streams, unmounting, statistics.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_harness.h"
#include "vfs.h"
#include "vfs_memfs.h"

namespace {

// Runs a test body inside the simulator, then checks from outside that it ran to its end without a
// panic. An ASSERT that fails in the body returns only from the body's lambda, so statements
// placed after this call in a test still run and must cope with a body that stopped early.
void runOnFirmware(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// ---- paths ----

TEST(VfsPath, RealpathNormalises)
{
    runOnFirmware([] {
        // In each pair the second path is the normal form of the first. "/a/b/../../.." shows the
        // limit of "..": the first two take away b and a, the third finds nothing left to remove
        // and stays at "/". A missing leading slash, as in "./a", is read as starting from the
        // root.
        struct Case {
            const char *in;
            const char *out;
        } cases[] = {
            {"/", "/"},
            {"/a/../b", "/b"},
            {"/../x", "/x"},
            {"/..", "/"},
            {"a//b/./c/", "/a/b/c"},
            {"./a", "/a"},
            {"/a/b/../../..", "/"},
            {"//modem///nvm", "/modem/nvm"},
            {"/a/./../b/c/..", "/b"},
        };
        for (const Case &c : cases) {
            char out[VFS_PATH_MAX];
            ASSERT_EQ(vfs_realpath(c.in, out), out) << c.in;
            EXPECT_STREQ(out, c.out) << c.in;
        }
    });
}

TEST(VfsPath, RealpathErrors)
{
    runOnFirmware([] {
        char out[VFS_PATH_MAX];
        // Zeroed so that the first EINVAL below must come from the call under test and not from an
        // earlier failure.
        osiErrno = 0;
        EXPECT_EQ(vfs_realpath(nullptr, out), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(vfs_realpath("/a", nullptr), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        // An empty path counts as a path that does not exist, so it gives ENOENT, while a null
        // pointer gives EINVAL.
        EXPECT_EQ(vfs_realpath("", out), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

TEST(VfsPath, ResultOf191CharactersFitsAndLongerFailsWith91)
{
    runOnFirmware([] {
        char out[VFS_PATH_MAX];
        // The slash and 190 letters make 191 characters, which with the terminating NUL take 192
        // bytes of the output buffer.
        std::string fits = "/" + repeat('a', 190);
        ASSERT_EQ(fits.size(), 191u);
        EXPECT_EQ(vfs_realpath(fits.c_str(), out), out);
        EXPECT_EQ(strlen(out), 191u);

        // One letter more gives 192 characters, the shortest result that must be refused.
        std::string too_long = "/" + repeat('a', 191);
        osiErrno = 0;
        EXPECT_EQ(vfs_realpath(too_long.c_str(), out), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);

        // Only the result counts: a long input that ".." shortens is fine.
        std::string shortened = "/" + repeat('x', 300) + "/../b";
        // The input here has 306 characters, far over the limit, but ".." removes the long
        // component and the result has only two. A length check on the input alone would wrongly
        // reject it.
        EXPECT_EQ(vfs_realpath(shortened.c_str(), out), out);
        EXPECT_STREQ(out, "/b");

        // Many short components add up too.
        std::string many;
        for (int i = 0; i < 100; ++i)
            many += "/d";
        // 100 times "/d" is 200 characters, over 191 although no single component is long.
        EXPECT_EQ(vfs_realpath(many.c_str(), out), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
    });
}

TEST(VfsPath, ResolveRelativeToBase)
{
    runOnFirmware([] {
        char out[VFS_PATH_MAX];
        // The base is joined first and ".." is resolved afterwards, so it may climb out of the
        // base: "/modem/nvm/../x" becomes "/modem/x".
        EXPECT_EQ(vfs_resolve_path("/modem/nvm", "../x", out), out);
        EXPECT_STREQ(out, "/modem/x");
        EXPECT_EQ(vfs_resolve_path("/modem", "a/b", out), out);
        EXPECT_STREQ(out, "/modem/a/b");
        // An absolute path replaces the base completely.
        EXPECT_EQ(vfs_resolve_path("/modem", "/abs", out), out);
        EXPECT_STREQ(out, "/abs");
        // A null base stands for the root, whereas a null path or output buffer is an error.
        EXPECT_EQ(vfs_resolve_path(nullptr, "rel", out), out);
        EXPECT_STREQ(out, "/rel");
        EXPECT_EQ(vfs_resolve_path("/a", nullptr, out), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(vfs_resolve_path("/a", "x", nullptr), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(vfs_resolve_path("/a", "", out), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        // The base has 186 characters. With a separator and the six of "cdefgh" the joined path
        // comes to 193, so the limit of 191 applies to the joined path, though each part would fit
        // alone.
        std::string base = "/" + repeat('b', 185);
        EXPECT_EQ(vfs_resolve_path(base.c_str(), "cdefgh", out), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
    });
}

TEST(VfsPath, GetcwdIsRoot)
{
    runOnFirmware([] {
        char buf[4];
        EXPECT_EQ(vfs_getcwd(buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, "/");
        // "/" needs two bytes with its terminator, so a size of 2 is the smallest that works and a
        // size of 1 gives ERANGE.
        EXPECT_EQ(vfs_getcwd(buf, 2), buf);
        EXPECT_EQ(vfs_getcwd(buf, 1), nullptr);
        EXPECT_EQ(osiErrno, OSI_ERANGE);
    });
}

// ---- mount table ----

TEST(VfsMount, LongestPrefixAtComponentBoundaryWins)
{
    runOnFirmware([] {
        memfs::Fs *root = memfs::mount("/");
        memfs::Fs *modem = memfs::mount("/modem");
        ASSERT_NE(root, nullptr);
        ASSERT_NE(modem, nullptr);
        // Each row names the file system that should be asked and the path it should see, which is
        // what remains after the mount prefix and its slash. "/modemx" must go to the root,
        // because "/modem" ends there in the middle of a component.
        struct Case {
            const char *path;
            memfs::Fs *fs;
            const char *local;
        } cases[] = {
            {"/modem", modem, ""},
            {"/modem/a", modem, "a"},
            {"/modem/nvm/x", modem, "nvm/x"},
            {"/modemx", root, "modemx"},
            {"/a", root, "a"},
            {"/", root, ""},
            {"/x/../modem/b", modem, "b"},
        };
        struct stat st;
        for (const Case &c : cases) {
            // Both records are cleared, then the expected file system gets "-". Without that mark
            // the rows that expect an empty local path would pass even if the call never reached
            // that file system.
            root->last_path[0] = modem->last_path[0] = '\0';
            strcpy(c.fs->last_path, "-");
            // The result is ignored because these files do not exist. Only the path handed to the
            // file system matters.
            vfs_stat(c.path, &st);
            EXPECT_STREQ(c.fs->last_path, c.local) << c.path;
        }
    });
}

TEST(VfsMount, FullPathFlagHandsOverTheWholePath)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        // With this flag the file system gets the normalised path with the mount prefix still on
        // it, "/sdcard0/f", where a plain mount would get "f".
        ops.flags = VFS_NEED_REAL_PATH;
        memfs::Fs *sd = memfs::mount("/sdcard0", ops);
        ASSERT_NE(sd, nullptr);
        struct stat st;
        vfs_stat("/sdcard0/dir/../f", &st);
        EXPECT_STREQ(sd->last_path, "/sdcard0/f");
    });
}

TEST(VfsMount, NoMountGivesEnoent)
{
    runOnFirmware([] {
        ASSERT_NE(memfs::mount("/modem"), nullptr);
        struct stat st;
        osiErrno = 0;
        EXPECT_EQ(vfs_stat("/a", &st), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        // "/mode" is only the beginning of the prefix "/modem", so it must not select that mount.
        EXPECT_EQ(vfs_open("/mode/x", VFS_O_RDONLY), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

TEST(VfsMount, RegisterChecksPrefixes)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        memfs::Fs fs;
        memfs::init(&fs);
        struct Case {
            const char *prefix;
            int err;
        } bad[] = {
            {nullptr, OSI_EINVAL},
            {"", OSI_EINVAL},
            {"modem", OSI_EINVAL},
            {"/abcdefghijklmn", OSI_EINVAL}, // 15 characters
        };
        for (const Case &c : bad) {
            osiErrno = 0;
            EXPECT_EQ(vfs_register(c.prefix, &ops, &fs), -1) << (c.prefix ? c.prefix : "NULL");
            EXPECT_EQ(osiErrno, c.err);
        }
        // This is the longest prefix accepted, slash included; the one in the table above is a
        // single character longer.
        EXPECT_EQ(vfs_register("/abcdefghijklm", &ops, &fs), 0); // 14 characters
        // Registering drops the trailing slash, which is why the same prefix without it is a
        // duplicate on the next line and why the lookup further down finds "/modem".
        EXPECT_EQ(vfs_register("/modem/", &ops, &fs), 0);
        EXPECT_EQ(vfs_register("/modem", &ops, &fs), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        EXPECT_EQ(vfs_register("/x", nullptr, &fs), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);

        // The handle is the context pointer given at registration, returned unchanged.
        EXPECT_EQ(vfs_mount_handle("/modem"), &fs);
        EXPECT_EQ(vfs_mount_handle("/modem/"), nullptr); // exact prefixes only
        EXPECT_EQ(vfs_mount_handle("/none"), nullptr);
        EXPECT_EQ(vfs_unregister("/modem"), 0);
        EXPECT_EQ(vfs_unregister("/modem"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        // A malformed prefix is told apart from a well-formed one that is not mounted: EINVAL
        // here, ENOENT above.
        EXPECT_EQ(vfs_unregister("bad"), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
    });
}

TEST(VfsMount, ThirtyOneSlotsThenEnomem)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        // All mounts share one dummy context, which is enough because the test only works on the
        // table and never calls into a file system.
        static int ctx;
        char name[16];
        for (int i = 0; i < VFS_MOUNT_MAX; ++i) {
            snprintf(name, sizeof(name), "/m%d", i);
            ASSERT_EQ(vfs_register(name, &ops, &ctx), 0) << name;
        }
        // A descriptor holds the slot number plus one above its low ten bits. 31 slots use the
        // values 1 to 31, which just fit in five bits and leave 0 to mean no mount.
        EXPECT_EQ(vfs_mount_count(), 31);
        EXPECT_EQ(vfs_register("/one_more", &ops, &ctx), -1);
        EXPECT_EQ(osiErrno, OSI_ENOMEM);
        // A freed slot is taken again by the next mount.
        EXPECT_EQ(vfs_unregister("/m4"), 0);
        EXPECT_EQ(vfs_register("/one_more", &ops, &ctx), 0);
        const char *points[31];
        ASSERT_EQ(vfs_mount_points(points, 31), 31);
        // "/m4" had slot 4, so the new mount must show up at index 4 and not at the end of the
        // list.
        EXPECT_STREQ(points[4], "/one_more");
    });
}

TEST(VfsMount, MountPointsCopiesAtMostCountInSlotOrder)
{
    runOnFirmware([] {
        const char *names[] = {"/", "/modem", "/factory", "/ext", "/sd"};
        for (const char *n : names)
            ASSERT_NE(memfs::mount(n), nullptr);
        EXPECT_EQ(vfs_mount_count(), 5);
        const char *points[5] = {};
        // With room for two, only two entries are written; the third still holds the null from the
        // initialiser.
        EXPECT_EQ(vfs_mount_points(points, 2), 2);
        EXPECT_STREQ(points[0], "/");
        EXPECT_STREQ(points[1], "/modem");
        EXPECT_EQ(points[2], nullptr);
        // A count above the number of mounts returns the number of mounts, here 5.
        EXPECT_EQ(vfs_mount_points(points, 10), 5);
        EXPECT_STREQ(points[4], "/sd");
        EXPECT_EQ(vfs_mount_points(nullptr, 3), 0);
    });
}

TEST(VfsMount, UmountNeedsTheMountPointItself)
{
    runOnFirmware([] {
        memfs::Fs *root = memfs::mount("/");
        memfs::Fs *modem = memfs::mount("/modem");
        osiErrno = 0;
        // A path below the mount is not enough. The call fails before the file system is asked, so
        // its counter stays at 0.
        EXPECT_EQ(vfs_umount("/modem/x"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(modem->umounts, 0);

        modem->umount_result = -OSI_EBUSY; // a refusing file system stays mounted
        EXPECT_EQ(vfs_umount("/modem"), -1);
        EXPECT_EQ(osiErrno, OSI_EBUSY);
        EXPECT_EQ(vfs_mount_count(), 2);

        modem->umount_result = 0;
        // A trailing slash is accepted here, unlike in vfs_mount_handle, which compares the exact
        // prefix.
        EXPECT_EQ(vfs_umount("/modem/"), 0);
        // The refused attempt counts as well, so this is two calls into the file system for one
        // successful unmount.
        EXPECT_EQ(modem->umounts, 2);
        EXPECT_EQ(vfs_mount_count(), 1);
        EXPECT_EQ(vfs_mount_handle("/modem"), nullptr);
        EXPECT_EQ(root->umounts, 0);

        vfs_ops_t no_umount = memfs::plainOps();
        // Without an umount handler the call fails with ENOSYS and the mount stays, which leaves
        // "/" and "/keep" in the table.
        no_umount.umount = nullptr;
        ASSERT_NE(memfs::mount("/keep", no_umount), nullptr);
        EXPECT_EQ(vfs_umount("/keep"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOSYS);
        EXPECT_EQ(vfs_mount_count(), 2);
    });
}

TEST(VfsMount, RemountForwardsFlags)
{
    runOnFirmware([] {
        memfs::Fs *factory = memfs::mount("/factory");
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(vfs_remount("/factory", 1), 0);
        EXPECT_EQ(factory->remount_flags, 1u);
        // Shows that the flag took effect: creating a file is refused while the mount is read-only
        // and works again after the remount with 0.
        EXPECT_EQ(vfs_open("/factory/a", VFS_O_RDWR | VFS_O_CREAT, 0), -1);
        EXPECT_EQ(osiErrno, OSI_EROFS);
        EXPECT_EQ(vfs_remount("/factory", 0), 0);
        EXPECT_GE(vfs_open("/factory/a", VFS_O_RDWR | VFS_O_CREAT, 0), 0);
        EXPECT_EQ(vfs_remount("/factory/a", 0), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

TEST(VfsMount, UmountAllEmptiesTheTable)
{
    runOnFirmware([] {
        memfs::Fs *a = memfs::mount("/");
        memfs::Fs *b = memfs::mount("/modem");
        vfs_ops_t no_umount = memfs::plainOps();
        no_umount.umount = nullptr;
        ASSERT_NE(memfs::mount("/x", no_umount), nullptr);
        // One mount refuses and another has no handler at all, yet the table must end up empty.
        // Unlike vfs_umount, vfs_umount_all drops a mount whatever its file system answers, after
        // asking it once.
        b->umount_result = -OSI_EBUSY;
        vfs_umount_all();
        EXPECT_EQ(vfs_mount_count(), 0);
        EXPECT_EQ(a->umounts, 1);
        EXPECT_EQ(b->umounts, 1);
    });
}

// ---- descriptors ----

TEST(VfsFd, DescriptorCarriesTheMountIndex)
{
    runOnFirmware([] {
        memfs::mount("/");
        memfs::mount("/modem");
        memfs::Fs *third = memfs::mount("/factory");
        int fd = vfs_open("/factory/f", VFS_O_RDWR | VFS_O_CREAT, 0);
        // "/factory" is the third mount, slot 2, so its descriptors start at (2 + 1) * 1024 = 3072
        // and end at 4095. The low ten bits carry the file system's own descriptor.
        EXPECT_GE(fd, 3072);
        EXPECT_LE(fd, 4095);
        EXPECT_EQ(vfs_write(fd, "hello", 5), 5);
        EXPECT_EQ(vfs_lseek(fd, 1, VFS_SEEK_SET), 1);
        char buf[8] = {};
        // Five bytes were written and the position is 1, so a request for eight returns the four
        // that remain. The zeroed buffer supplies the terminator for the string comparison.
        EXPECT_EQ(vfs_read(fd, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "ello");
        struct stat st;
        EXPECT_EQ(vfs_fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(vfs_ftruncate(fd, 2), 0);
        EXPECT_EQ(vfs_sync(fd), 0);
        EXPECT_EQ(vfs_close(fd), 0);
        // Reads the node directly to see that the truncated size is what the file system kept
        // after the close.
        EXPECT_EQ(third->nodes[1].size, 2);
        EXPECT_EQ(vfs_close(fd), -1);
        EXPECT_EQ(osiErrno, OSI_EBADF);
    });
}

TEST(VfsFd, BadDescriptorsGiveEbadf)
{
    runOnFirmware([] {
        memfs::mount("/");
        int fd = vfs_open("/f", VFS_O_RDWR | VFS_O_CREAT, 0);
        // Slot 0 gives 1024, and the file system's first descriptor is 0. The bad values below are
        // chosen around this number.
        ASSERT_EQ(fd, 1024);
        char c;
        // No mount bits, an empty slot, bits above the index, negative values.
        for (int bad : {-1, 3, 1023, 2048, 31 * 1024 + 5, 32768, 1024 + 32768}) {
            osiErrno = 0;
            // 3 and 1023 have no mount bits, 2048 points to the empty slot 1 and 31 * 1024 + 5 to
            // the empty slot 30. 1024 + 32768 matters most: if the bit above the index were masked
            // away, it would become 1024, the file that is open now.
            EXPECT_EQ(vfs_read(bad, &c, 1), -1) << bad;
            EXPECT_EQ(osiErrno, OSI_EBADF) << bad;
            EXPECT_EQ(vfs_close(bad), -1) << bad;
            EXPECT_EQ(osiErrno, OSI_EBADF) << bad;
        }
        EXPECT_EQ(vfs_sync(0), -1);
        EXPECT_EQ(vfs_sync(-3), -1);
        // 3000 / 1024 is 2, which means slot 1, and nothing is mounted there.
        EXPECT_EQ(vfs_sync(3000), -1);
        EXPECT_EQ(osiErrno, OSI_EBADF);
        // The file system's own answer for a descriptor it does not know.
        EXPECT_EQ(vfs_read(1024 + 7, &c, 1), -1);
        EXPECT_EQ(osiErrno, OSI_EBADF);
        // Once the mount is gone its descriptors are dead.
        EXPECT_EQ(vfs_umount("/"), 0);
        EXPECT_EQ(vfs_write(fd, "x", 1), -1);
        EXPECT_EQ(osiErrno, OSI_EBADF);
    });
}

TEST(VfsFd, LimitsOfTheFileSystemAndOfTheEncoding)
{
    runOnFirmware([] {
        memfs::Fs *fs = memfs::mount("/");
        int fds[memfs::kHandles];
        for (int &fd : fds) {
            fd = vfs_open("/f", VFS_O_RDWR | VFS_O_CREAT, 0);
            ASSERT_GE(fd, 1024);
        }
        // All handles of the file system are taken, so this EMFILE is its own answer, passed on to
        // the caller.
        EXPECT_EQ(vfs_open("/f", VFS_O_RDONLY), -1);
        EXPECT_EQ(osiErrno, OSI_EMFILE);
        for (int fd : fds)
            EXPECT_EQ(vfs_close(fd), 0);

        // Descriptors 0..1023 of the file system are usable ...
        fs->fd_base = 1023 - memfs::kHandles + 1;
        int fd = -1;
        for (int i = 0; i < memfs::kHandles; ++i)
            fd = vfs_open("/f", VFS_O_RDONLY);
        EXPECT_EQ(fd, 1024 + 1023);
        for (int i = 0; i < memfs::kHandles; ++i)
            vfs_close(1024 + fs->fd_base + i);

        // ... one beyond would reach into the mount bits: refused and closed.
        fs->fd_base = 1024;
        EXPECT_EQ(vfs_open("/f", VFS_O_RDONLY), -1);
        EXPECT_EQ(osiErrno, OSI_EMFILE);
        // The file system had already opened the file when its number turned out too large. If
        // vfs_open did not close it again, the handle would stay in use with no descriptor to free
        // it.
        for (const memfs::Handle &h : fs->handles)
            EXPECT_FALSE(h.used);
    });
}

TEST(VfsFd, StandardStreamsNeedHooks)
{
    // Static because the hook is a plain function pointer, so its lambda cannot capture anything.
    static char sOut[16];
    static int sOutLen;
    runOnFirmware([] {
        char c;
        EXPECT_EQ(vfs_read(0, &c, 1), -1);
        EXPECT_EQ(vfs_write(1, "a", 1), -1);
        EXPECT_EQ(vfs_write(2, "a", 1), -1);
        g_stdio_cb.stdout_write = [](const void *data, size_t size) -> ssize_t {
            memcpy(sOut + sOutLen, data, size);
            sOutLen += (int)size;
            return (ssize_t)size;
        };
        EXPECT_EQ(vfs_write(1, "out", 3), 3);
        // The hook for stdout does not serve stderr; each stream needs its own.
        EXPECT_EQ(vfs_write(2, "err", 3), -1);
        EXPECT_EQ(sOutLen, 3);
        EXPECT_EQ(memcmp(sOut, "out", 3), 0);
        // Cleared so that no hook writing to these buffers is left installed when the body ends.
        g_stdio_cb = {};
    });
}

TEST(VfsFd, ErrorsOfTheFileSystemBecomeErrno)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        // An empty slot in the table turns into ENOSYS. The two replacements below cover the other
        // cases: a negative errno is negated and stored, and a bare -1 becomes EIO.
        ops.read = nullptr;
        ops.statvfs = [](void *, const char *, struct statvfs *) { return -OSI_ENAMETOOLONG; };
        ops.fsync = [](void *, int) { return -1; }; // failed without an errno
        memfs::mount("/", ops);
        int fd = vfs_open("/f", VFS_O_RDWR | VFS_O_CREAT, 0);
        char c;
        EXPECT_EQ(vfs_read(fd, &c, 1), -1);
        EXPECT_EQ(osiErrno, OSI_ENOSYS);
        struct statvfs sv;
        EXPECT_EQ(vfs_statvfs("/", &sv), -1);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
        osiErrno = 0;
        EXPECT_EQ(vfs_sync(fd), -1);
        EXPECT_EQ(osiErrno, OSI_EIO);
        EXPECT_EQ(vfs_open("/f", VFS_O_RDWR | VFS_O_CREAT | VFS_O_EXCL, 0), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        // A success leaves the caller's errno alone.
        osiErrno = 1234;
        EXPECT_EQ(vfs_close(fd), 0);
        EXPECT_EQ(osiErrno, 1234);
    });
}

TEST(VfsFd, LongPathsFailWithEnametoolong)
{
    runOnFirmware([] {
        memfs::mount("/");
        // 201 characters, over the limit of 191. Opening, creating a directory and the whole-file
        // helper must all report it the same way.
        std::string path = "/" + repeat('n', 200);
        EXPECT_EQ(vfs_open(path.c_str(), VFS_O_RDWR | VFS_O_CREAT, 0), -1);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
        EXPECT_EQ(vfs_mkdir(path.c_str(), 0777), -1);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
        EXPECT_EQ(vfs_sfile_write(path.c_str(), "x", 1), -1);
        EXPECT_EQ(osiErrno, OSI_ENAMETOOLONG);
    });
}

// ---- rename, create ----

TEST(VfsRename, AcrossMountsIsExdev)
{
    runOnFirmware([] {
        memfs::mount("/");
        memfs::Fs *modem = memfs::mount("/modem");
        ASSERT_EQ(vfs_file_write("/a", "1", 1), 1);
        EXPECT_EQ(vfs_rename("/a", "/modem/a"), -1);
        EXPECT_EQ(osiErrno, OSI_EXDEV);
        // The refused rename must leave the source file as it was.
        EXPECT_EQ(vfs_file_size("/a"), 1);
        EXPECT_EQ(vfs_rename("/a", "/b"), 0);
        EXPECT_EQ(vfs_file_size("/b"), 1);
        EXPECT_EQ(vfs_rename("/modem/none", "/modem/x"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(vfs_file_write("/modem/c", "2", 1), 1);
        EXPECT_EQ(vfs_rename("/modem/c", "/modem/d"), 0);
        // Looked up as "d", since the file system sees both names without the mount prefix.
        EXPECT_GE(memfs::findNode(modem, "d"), 0);
    });
}

TEST(VfsCreate, OnlyFileSystemsWithACreateHandler)
{
    static size_t sSize;
    runOnFirmware([] {
        vfs_ops_t fat = memfs::plainOps();
        // Behaves like memfs::opOpen but is a function of its own, so this table has an open
        // pointer that the mount at "/" does not share.
        fat.open = [](void *ctx, const char *p, int f, int m) { return memfs::opOpen(ctx, p, f, m); };
        memfs::mount("/", memfs::plainOps());
        memfs::Fs *sd = memfs::mount("/sdcard0", fat);
        // The handler creates the file and closes it again, so vfs_create returns 0 or an error
        // and not a descriptor.
        vfs_set_create_handler(&fat, [](void *ctx, const char *p, int f, int m, size_t size) {
            sSize = size;
            int fd = memfs::opOpen(ctx, p, f | VFS_O_CREAT, m);
            return fd < 0 ? fd : memfs::opClose(ctx, fd);
        });
        EXPECT_EQ(vfs_create("/big", VFS_O_RDWR, 1 << 20), -1);
        EXPECT_EQ(osiErrno, OSI_ENOSYS);
        EXPECT_EQ(vfs_create("/sdcard0/big", VFS_O_RDWR, 1 << 20), 0);
        EXPECT_EQ(sSize, 1u << 20);
        EXPECT_GE(memfs::findNode(sd, "big"), 0);
    });
}

// ---- directories ----

TEST(VfsDir, StreamsListAndPosition)
{
    runOnFirmware([] {
        memfs::mount("/");
        memfs::mount("/modem");
        ASSERT_EQ(vfs_mkdir("/modem/d", 0777), 0);
        EXPECT_EQ(vfs_mkdir("/modem/d", 0777), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        ASSERT_EQ(vfs_file_write("/modem/d/f1", "a", 1), 1);
        ASSERT_EQ(vfs_mkdir("/modem/d/sub", 0777), 0);

        DIR *dir = vfs_opendir("/modem/d");
        ASSERT_NE(dir, nullptr);
        // A stream header uses the same encoding as descriptors: slot 1 is stored as 2 in the bits
        // above the low ten.
        EXPECT_EQ(dir->fs_index, 2 << 10);
        struct dirent *e = vfs_readdir(dir);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->d_name, "f1");
        EXPECT_EQ(e->d_type, DT_REG);
        // Taken after "f1" was read, so seeking back to it later must give "sub" again, even
        // though the end was reached in between.
        long pos = vfs_telldir(dir);
        struct dirent entry, *out;
        EXPECT_EQ(vfs_readdir_r(dir, &entry, &out), 0);
        ASSERT_EQ(out, &entry);
        EXPECT_STREQ(entry.d_name, "sub");
        EXPECT_EQ(entry.d_type, DT_DIR);
        // The end of a directory is not an error: the result is 0 and only the null entry tells it
        // from a success.
        EXPECT_EQ(vfs_readdir_r(dir, &entry, &out), 0);
        EXPECT_EQ(out, nullptr);
        vfs_seekdir(dir, pos);
        EXPECT_STREQ(vfs_readdir(dir)->d_name, "sub");
        EXPECT_EQ(vfs_closedir(dir), 0);

        struct stat st;
        EXPECT_EQ(vfs_stat("/modem/d/sub", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(vfs_rmdir("/modem/d"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOTEMPTY);
        EXPECT_EQ(vfs_opendir("/modem/none"), nullptr);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

TEST(VfsDir, ForeignOrStaleStreamsAreEinval)
{
    runOnFirmware([] {
        memfs::mount("/");
        struct dirent entry, *out;
        EXPECT_EQ(vfs_readdir(nullptr), nullptr);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        EXPECT_EQ(vfs_closedir(nullptr), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        // The value 5 means slot 4, where nothing is mounted.
        DIR foreign = {5 << 10, 0}; // an empty slot
        EXPECT_EQ(vfs_readdir_r(&foreign, &entry, &out), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        // The index bits name the mounted slot 0, so only the check of the low bits can reject
        // this header.
        DIR odd = {(1 << 10) | 3, 0}; // low bits set: not a stream header
        EXPECT_EQ(vfs_telldir(&odd), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
        // The stream was valid when opened. After the unmount its slot is empty, so even closing
        // it fails.
        DIR *dir = vfs_opendir("/");
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(vfs_umount("/"), 0);
        EXPECT_EQ(vfs_closedir(dir), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
    });
}

TEST(VfsDir, MkpathVariants)
{
    runOnFirmware([] {
        memfs::mount("/");
        memfs::Fs *modem = memfs::mount("/modem");
        EXPECT_EQ(vfs_mkpath("/modem/a/b/c", 0777), 0);
        EXPECT_GE(memfs::findNode(modem, "a/b/c"), 0);
        EXPECT_EQ(vfs_mkpath("/modem/a/b/c", 0777), 0);
        osiErrno = 0;
        // This variant differs from vfs_mkpath only in the last component: if that exists, it
        // reports EEXIST. Existing parents are fine for both, as the next path shows.
        EXPECT_EQ(zorv_vfs_mkpath("/modem/a/b/c", 0777), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);
        EXPECT_EQ(zorv_vfs_mkpath("/modem/a/b/d", 0777), 0);
        EXPECT_EQ(zorv_vfs_mkpath("/modem", 0777), -1);
        EXPECT_EQ(osiErrno, OSI_EEXIST);

        // The last component is taken as a file name and is not created; only its parents are.
        EXPECT_EQ(vfs_mkfilepath("/modem/x/y/file.bin", 0777), 0);
        EXPECT_GE(memfs::findNode(modem, "x/y"), 0);
        EXPECT_LT(memfs::findNode(modem, "x/y/file.bin"), 0);
        // The only parent is the mount point, so there is nothing to create and the call still
        // succeeds.
        EXPECT_EQ(vfs_mkfilepath("/modem/top.bin", 0777), 0);

        // A failure other than EEXIST stops the walk.
        modem->read_only = true;
        EXPECT_EQ(vfs_mkpath("/modem/q/r", 0777), -1);
        EXPECT_EQ(osiErrno, OSI_EROFS);
        vfs_umount_all();
        // With an empty table there is no file system to ask, so the error is ENOENT.
        EXPECT_EQ(vfs_mkpath("/a", 0777), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

TEST(VfsDir, RemoveTrees)
{
    runOnFirmware([] {
        memfs::Fs *root = memfs::mount("/");
        ASSERT_EQ(vfs_mkpath("/t/a/b", 0777), 0);
        ASSERT_EQ(vfs_mkpath("/t/c", 0777), 0);
        for (const char *f : {"/t/f1", "/t/a/f2", "/t/a/b/f3", "/t/c/f4"})
            ASSERT_EQ(vfs_file_write(f, "z", 1), 1);
        ASSERT_EQ(vfs_file_write("/keep", "k", 1), 1);

        // Empties the directory at every depth but keeps the directory itself.
        EXPECT_EQ(vfs_rmchildren("/t/a"), 0);
        EXPECT_GE(memfs::findNode(root, "t/a"), 0);
        EXPECT_LT(memfs::findNode(root, "t/a/b"), 0);
        EXPECT_LT(memfs::findNode(root, "t/a/f2"), 0);

        EXPECT_EQ(vfs_rmdir_recursive("/t"), 0);
        EXPECT_LT(memfs::findNode(root, "t"), 0);
        EXPECT_LT(memfs::findNode(root, "t/c/f4"), 0);
        EXPECT_GE(memfs::findNode(root, "keep"), 0);

        EXPECT_EQ(vfs_rmdir_recursive("/none"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);

        // The first failure stops the walk.
        ASSERT_EQ(vfs_mkpath("/u/v", 0777), 0);
        ASSERT_EQ(vfs_file_write("/u/v/w", "w", 1), 1);
        // Set after the tree was built, so that the first unlink fails and the deepest file must
        // still be there afterwards.
        root->read_only = true;
        EXPECT_EQ(vfs_rmdir_recursive("/u"), -1);
        EXPECT_EQ(osiErrno, OSI_EROFS);
        EXPECT_GE(memfs::findNode(root, "u/v/w"), 0);
    });
}

// A listing by position, as a file system that compacts its directories
// keeps it: removing an entry during the walk moves every later one up.
int listingByPosition(void *ctx, DIR *dir, struct dirent *entry, struct dirent **out)
{
    memfs::Fs *fs = memfs::self(ctx);
    // DIR is only the header at the start of the file system's own stream object, so the cast
    // gives access to the node and the cursor behind it.
    auto *d = reinterpret_cast<memfs::Dir *>(dir);
    *out = nullptr;
    int rank = 0;
    for (int i = 0; i < memfs::kNodes; ++i) {
        const memfs::Node &n = fs->nodes[i];
        char parent[memfs::kPath];
        memfs::parentOf(n.path, parent);
        // Skips free nodes, the directory's own node and everything whose parent is another
        // directory. Leaving out the own node keeps the root out of its own listing, whatever
        // parentOf gives for it.
        if (!n.used || i == d->node || strcmp(parent, fs->nodes[d->node].path) != 0)
            continue;
        // The cursor counts entries, not nodes. With children A, B and C, reading A sets it to 1.
        // If A is then removed, B has rank 0 and is passed over, and C comes next, so a single
        // pass over the directory would miss B.
        if (rank++ < d->cursor)
            continue;
        // Paths are stored without a leading slash, so an entry of the root has no slash and is
        // its own name, while "t/f1" gives "f1".
        const char *slash = strrchr(n.path, '/');
        entry->d_ino = i;
        entry->d_type = n.dir ? DT_DIR : DT_REG;
        strcpy(entry->d_name, slash == nullptr ? n.path : slash + 1);
        ++d->cursor;
        *out = entry;
        return 0;
    }
    // No child is left at this rank: success with a null entry, which marks the end.
    return 0;
}

// The entry lives inside the stream, so the next read of the same stream overwrites it. The cursor
// is shared with listingByPosition, and the null result at the end is passed on.
struct dirent *readdirByPosition(void *ctx, DIR *dir)
{
    auto *d = reinterpret_cast<memfs::Dir *>(dir);
    struct dirent *out = nullptr;
    listingByPosition(ctx, dir, &d->entry, &out);
    return out;
}

// The remover reads a listing again until a pass removes nothing, so a file
// system whose listing moves as entries go is emptied too; whatever cannot
// go, at any depth, fails the removal with nothing else reported removed.
TEST(VfsDir, RemovalMissesNothingAndReportsWhatStays)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        // Both read slots are replaced, so the listing moves whichever of the two a caller goes
        // through.
        ops.readdir_r = listingByPosition;
        ops.readdir = readdirByPosition;
        memfs::Fs *root = memfs::mount("/", ops);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(vfs_mkpath("/t/d1/d2", 0777), 0);
        for (const char *f : {"/t/f1", "/t/f2", "/t/f3", "/t/f4", "/t/f5", "/t/d1/g1", "/t/d1/g2", "/t/d1/g3",
                              "/t/d1/d2/h1", "/t/d1/d2/h2"})
            ASSERT_EQ(vfs_file_write(f, "z", 1), 1);
        ASSERT_EQ(vfs_file_write("/keep", "k", 1), 1);
        EXPECT_EQ(vfs_rmdir_recursive("/t"), 0);
        EXPECT_LT(memfs::findNode(root, "t"), 0);
        EXPECT_GE(memfs::findNode(root, "keep"), 0);

        // The root is emptied and kept; separators are not doubled.
        ASSERT_EQ(vfs_mkpath("/u/v", 0777), 0);
        ASSERT_EQ(vfs_file_write("/u/v/w", "w", 1), 1);
        vfs_rmtree_t how = {};
        how.keep_top = true;
        EXPECT_EQ(vfs_rmtree("/", &how), 0);
        EXPECT_LT(memfs::findNode(root, "u"), 0);
        EXPECT_LT(memfs::findNode(root, "keep"), 0);
        // The empty path is the root node, which keep_top must preserve.
        EXPECT_GE(memfs::findNode(root, ""), 0);

        // A file that cannot go two levels down fails the removal of the
        // whole tree and of a kept top alike, and says it was a file.
        ASSERT_EQ(vfs_mkpath("/x/y", 0777), 0);
        ASSERT_EQ(vfs_file_write("/x/y/z", "z", 1), 1);
        root->read_only = true;
        // The options from before are used again, so keep_top is still set here.
        EXPECT_EQ(vfs_rmtree("/x", &how), -1);
        EXPECT_TRUE(how.file_failed);
        EXPECT_EQ(osiErrno, OSI_EROFS);
        EXPECT_EQ(vfs_rmdir_recursive("/x"), -1);
        EXPECT_GE(memfs::findNode(root, "x/y/z"), 0);
        root->read_only = false;

        // A directory that cannot be listed is not a file failure.
        EXPECT_EQ(vfs_rmtree("/none", &how), -1);
        // The same structure held true after the failure above, so this also shows that vfs_rmtree
        // resets the field on each call.
        EXPECT_FALSE(how.file_failed);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(vfs_rmtree(nullptr, nullptr), -1);
    });
}

// The calls a file removal makes: one before each unlink, with the file's
// path.
TEST(VfsDir, RemovalCallsItsHookBeforeEachUnlink)
{
    // The list must outlive the simulated run, since it is read and deleted after it. That is why
    // it is on the heap behind a static pointer, and why both places that allocate for it hold a
    // HostAllocScope.
    static std::vector<std::string> *seen;
    runOnFirmware([] {
        memfs::mount("/");
        ASSERT_EQ(vfs_mkpath("/t/s", 0777), 0);
        ASSERT_EQ(vfs_file_write("/t/a", "a", 1), 1);
        ASSERT_EQ(vfs_file_write("/t/s/b", "b", 1), 1);
        {
            sim::HostAllocScope host;
            seen = new std::vector<std::string>;
        }
        vfs_rmtree_t how = {};
        // The lambda captures nothing and gets the list through ctx. It stores a copy of the path,
        // so it does not depend on the caller's buffer after it returns.
        how.before_unlink = [](const char *path, void *ctx) {
            sim::HostAllocScope host;
            static_cast<std::vector<std::string> *>(ctx)->push_back(path);
        };
        how.ctx = seen;
        EXPECT_EQ(vfs_rmtree("/t", &how), 0);
    });
    // The body may have stopped at an ASSERT before the list was created.
    ASSERT_NE(seen, nullptr);
    // Sorted because the order of removal is not part of the check. The directories "/t" and
    // "/t/s" must not appear, as the hook is for files only.
    std::vector<std::string> sorted = *seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/t/a", "/t/s/b"}));
    delete seen;
}

TEST(VfsStatvfs, ForwardedToTheMount)
{
    runOnFirmware([] {
        memfs::mount("/");
        memfs::Fs *factory = memfs::mount("/factory");
        factory->read_only = true;
        struct statvfs sv;
        ASSERT_EQ(vfs_statvfs("/factory", &sv), 0);
        EXPECT_EQ(sv.f_bsize, (uint32_t)memfs::kData);
        EXPECT_EQ(sv.f_blocks, (uint32_t)memfs::kNodes);
        // One node of a fresh file system is taken by its root directory. Below, the file "/x"
        // takes a second one on the other mount.
        EXPECT_EQ(sv.f_bfree, (uint32_t)memfs::kNodes - 1);
        EXPECT_EQ(sv.f_flag, (uint32_t)VFS_ST_RDONLY);
        ASSERT_EQ(vfs_file_write("/x", "1", 1), 1);
        ASSERT_EQ(vfs_statvfs("/x", &sv), 0);
        EXPECT_EQ(sv.f_bfree, (uint32_t)memfs::kNodes - 2);
        EXPECT_EQ(sv.f_flag, 0u);
        // Eleven fields of four bytes make 44. These checks stop the build if a field is added or
        // changes size.
        static_assert(sizeof(struct statvfs) == 44, "eleven 32-bit fields");
        static_assert(sizeof(DIR) == 4, "stream header");
        static_assert(offsetof(struct dirent, d_name) == 5 && sizeof(struct dirent) == 264, "dirent layout");
    });
}

// ---- whole-file helpers ----

TEST(VfsSfile, SameDataIsNotWrittenAgain)
{
    runOnFirmware([] {
        memfs::Fs *fs = memfs::mount("/");
        EXPECT_EQ(vfs_sfile_write("/s.nv", "abcdef", 6), 6);
        EXPECT_EQ(fs->writes, 1);
        EXPECT_EQ(vfs_sfile_write("/s.nv", "abcdef", 6), 6);
        EXPECT_EQ(fs->writes, 1); // identical: nothing written
        // Equal to only the first part of the longer stored file: written.
        EXPECT_EQ(vfs_sfile_write("/s.nv", "abc", 3), 3);
        EXPECT_EQ(fs->writes, 2);
        EXPECT_EQ(vfs_sfile_size("/s.nv"), 3);
        // Same length but different content, which must also lead to a write.
        EXPECT_EQ(vfs_sfile_write("/s.nv", "abd", 3), 3);
        EXPECT_EQ(fs->writes, 3);
        char buf[8] = {};
        EXPECT_EQ(vfs_sfile_read("/s.nv", buf, sizeof(buf)), 3);
        EXPECT_STREQ(buf, "abd");
        EXPECT_EQ(vfs_sfile_init("/s.nv"), 0);
        EXPECT_EQ(vfs_sfile_init("/none.nv"), -1);
        EXPECT_EQ(vfs_sfile_size("/none.nv"), -1);
        EXPECT_EQ(vfs_sfile_read("/none.nv", buf, sizeof(buf)), -1);
        EXPECT_EQ(vfs_sfile_write("/s.nv", nullptr, 3), -1);
        EXPECT_EQ(osiErrno, OSI_EINVAL);
    });
}

TEST(VfsSfile, FileSystemsWholeFileSlotsArePreferred)
{
    runOnFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        // Both slots use the same function, so sfile_writes counts calls through either one.
        ops.sfile_write = memfs::opSfileWrite;
        ops.file_write = memfs::opSfileWrite;
        memfs::Fs *fs = memfs::mount("/", ops);
        EXPECT_EQ(vfs_sfile_write("/a", "123", 3), 3);
        EXPECT_EQ(fs->sfile_writes, 1);
        // The comparison with the stored data comes before the file system's own slot, so the
        // counter does not move.
        EXPECT_EQ(vfs_sfile_write("/a", "123", 3), 3);
        EXPECT_EQ(fs->sfile_writes, 1);
        EXPECT_EQ(vfs_file_write("/a", "123", 3), 3); // no comparison for plain writes
        EXPECT_EQ(fs->sfile_writes, 2);
        fs->read_only = true;
        // The data must differ from the stored "123"; identical data would return before the
        // read-only file system was asked.
        EXPECT_EQ(vfs_sfile_write("/a", "456", 3), -1);
        EXPECT_EQ(osiErrno, OSI_EROFS);
    });
}

TEST(VfsSfile, PlainFileHelpers)
{
    runOnFirmware([] {
        memfs::mount("/");
        EXPECT_EQ(vfs_file_write("/f", "0123456789", 10), 10);
        EXPECT_EQ(vfs_file_size("/f"), 10);
        char buf[4];
        EXPECT_EQ(vfs_file_read("/f", buf, sizeof(buf)), 4);
        // Four of ten bytes fill the buffer and leave no room for a terminator, so they are
        // compared as memory.
        EXPECT_EQ(memcmp(buf, "0123", 4), 0);
        EXPECT_EQ(vfs_file_size("/none"), -1);
        EXPECT_EQ(vfs_file_read("/none", buf, 4), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
        EXPECT_EQ(vfs_truncate("/f", 3), 0);
        EXPECT_EQ(vfs_file_size("/f"), 3);
        EXPECT_EQ(vfs_unlink("/f"), 0);
        EXPECT_EQ(vfs_unlink("/f"), -1);
        EXPECT_EQ(osiErrno, OSI_ENOENT);
    });
}

} // namespace

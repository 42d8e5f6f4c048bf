/* The littlefs adapter over a table of entry points as the application image
 * hands it: here a small in-memory stand-in whose entries can be made to
 * fail. Empty entries, the file-slot limit, littlefs errors, statistics,
 * remounting, and the paths an image may not take. */
#include <gtest/gtest.h>
#include <string.h>

#include "lfs_adapter.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

/* The stand-in volume: up to 40 files of 64 bytes, by name. */
struct FakeFile {
    char name[32];
    uint8_t data[64];
    uint32_t size;
    bool used;
};
// Handles store an index into this table, so an entry must not move while a file is open. Nothing
// here removes a file; a test that needs an empty volume zeroes the table itself.
FakeFile gFiles[40];
int gFailOnce = 0; /* 1: the next write fails with this littlefs error */
int gFailResult = 0;
uint32_t gUsedBlocks = 0;

struct FileRec {
    uint32_t index1; /* file index + 1: never zero while open */
    uint32_t pos;
};

FileRec *rec(lfs1_file_t *f) { return reinterpret_cast<FileRec *>(f); }

int fOpen(lfs1_t *, lfs1_file_t *file, const char *path, int flags)
{
    // Remembers the first unused entry while the search goes on to the end, because a file of the
    // same name may sit behind a gap and must be opened rather than created twice.
    int freeAt = -1;
    for (int i = 0; i < 40; i++) {
        if (gFiles[i].used && strcmp(gFiles[i].name, path) == 0) {
            rec(file)->index1 = uint32_t(i + 1);
            rec(file)->pos = 0;
            return 0;
        }
        if (!gFiles[i].used && freeAt < 0)
            freeAt = i;
    }
    // A full table gives the same error as a missing file opened without the create flag.
    if (!(flags & LFS1_O_CREAT) || freeAt < 0)
        return -2; /* LFS_ERR_NOENT */
    // Zeroing the entry resets the size and also leaves the terminator that strncpy does not write
    // for a name of 31 or more characters.
    gFiles[freeAt] = {};
    strncpy(gFiles[freeAt].name, path, sizeof(gFiles[freeAt].name) - 1);
    gFiles[freeAt].used = true;
    rec(file)->index1 = uint32_t(freeAt + 1);
    rec(file)->pos = 0;
    return 0;
}
int fClose(lfs1_t *, lfs1_file_t *) { return 0; }
int32_t fRead(lfs1_t *, lfs1_file_t *file, void *buf, uint32_t size)
{
    FakeFile &f = gFiles[rec(file)->index1 - 1];
    // Limits the read to what is left: with 5 bytes stored and position 0, a request for 8 yields
    // 5, and the next one yields 0.
    uint32_t n = f.size - rec(file)->pos < size ? f.size - rec(file)->pos : size;
    memcpy(buf, f.data + rec(file)->pos, n);
    rec(file)->pos += n;
    return int32_t(n);
}
int32_t fWrite(lfs1_t *, lfs1_file_t *file, const void *buf, uint32_t size)
{
    // The flag clears itself before the error is returned, so exactly one write fails; that write
    // stores nothing and leaves the position alone.
    if (gFailOnce) {
        gFailOnce = 0;
        return gFailResult;
    }
    FakeFile &f = gFiles[rec(file)->index1 - 1];
    // A write past the 64-byte limit is cut short, not refused: at position 60 a request for 10
    // bytes stores 4 and returns 4.
    uint32_t n = 64 - rec(file)->pos < size ? 64 - rec(file)->pos : size;
    memcpy(f.data + rec(file)->pos, buf, n);
    rec(file)->pos += n;
    // The size only grows, so overwriting bytes inside the file keeps its length.
    if (rec(file)->pos > f.size)
        f.size = rec(file)->pos;
    return int32_t(n);
}
int32_t fSize(lfs1_t *, lfs1_file_t *file) { return int32_t(gFiles[rec(file)->index1 - 1].size); }
int fStat(lfs1_t *, const char *path, struct lfs1_info *info)
{
    for (const FakeFile &f : gFiles)
        if (f.used && strcmp(f.name, path) == 0) {
            info->type = LFS1_TYPE_REG;
            info->size = f.size;
            strcpy(info->name, f.name);
            return 0;
        }
    return -2;
}
// Reports blocks 0 to gUsedBlocks - 1 once each, which is how the adapter can count used blocks.
// The callback's result is ignored.
int fTraverse(lfs1_t *, int (*cb)(void *, uint32_t), void *data)
{
    for (uint32_t b = 0; b < gUsedBlocks; b++)
        cb(data, b);
    return 0;
}

// The entries are positional and must follow the member order of lfs1_entries_t. Only the seven
// operations the tests rely on are filled in.
const lfs1_entries_t kEntries = {
    fOpen, fClose, fRead, fWrite, nullptr, fSize, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fStat, fTraverse, nullptr,
};

lfs1_t *fakeInstance() { return reinterpret_cast<lfs1_t *>(0x1000); }

lfs1_path_block_info volume(const char *path)
{
    lfs1_path_block_info v = {};
    strncpy(v.path, path, sizeof(v.path) - 1);
    v.lfs = fakeInstance();
    v.block_size = 4096;
    v.block_count = 32;
    return v;
}

TEST(LfsAdapter, EveryOperationFailsWithEsrchBeforeTheEntriesAreRegistered)
{
    // Starts at a value that differs from the expected 0, so a mount that never ran cannot pass.
    int mounted = -1;
    struct Outcome {
        int result;
        int err;
    } open{}, stat{}, mkdir{};
    bool noDir = false;
    auto r = sim::runFirmware([&] {
        lfs1_path_block_info v = volume("/app");
        // The volume is registered with no entry table: mounting still works, and the failure
        // shows up only in the operations that need an entry.
        lfsAdapterRegister(nullptr, &v, 1);
        mounted = lfsVfsMount("/app");
        open.result = vfs_open("/app/a", VFS_O_RDONLY);
        // The error is copied right after each call, before the next one can replace it.
        open.err = osiErrno;
        struct stat st;
        stat.result = vfs_stat("/app/a", &st);
        stat.err = osiErrno;
        mkdir.result = vfs_mkdir("/app/d", 0);
        mkdir.err = osiErrno;
        noDir = vfs_opendir("/app") == nullptr;
        vfs_unregister("/app");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(mounted, 0);
    for (const Outcome &o : {open, stat, mkdir}) {
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, 3);
    }
    EXPECT_TRUE(noDir);
}

TEST(LfsAdapter, FileSlotsLittlefsErrorsAndStatistics)
{
    memset(gFiles, 0, sizeof(gFiles));
    // Five used blocks out of the volume's 32 must come back as 27 free.
    gUsedBlocks = 5;
    int fds[31] = {}, thirtyFirstErr = 0, reused = -1, writeErr = 0, again = 0;
    ssize_t failedWrite = 0;
    ssize_t readBack = 0;
    char buf[8] = {};
    struct statvfs sv = {};
    auto r = sim::runFirmware([&] {
        lfs1_path_block_info v = volume("/app");
        lfsAdapterRegister(&kEntries, &v, 1);
        lfsVfsMount("/app");
        again = lfsVfsMount("/app"); /* mounted before: registered again, no EEXIST */
        char name[16];
        for (int i = 0; i < 31; i++) {
            snprintf(name, sizeof(name), "/app/f%d", i);
            fds[i] = vfs_open(name, VFS_O_RDWR | VFS_O_CREAT, 0);
        }
        // Still holds the error of the last open, i = 30, since nothing else has run in between.
        thirtyFirstErr = osiErrno;
        vfs_close(fds[7]);
        reused = vfs_open("/app/again", VFS_O_RDWR | VFS_O_CREAT, 0);
        gFailOnce = 1;
        gFailResult = -28; /* LFS_ERR_NOSPC */
        // The armed failure hits this write; the write to fds[1] below then succeeds because the
        // flag has been used up.
        failedWrite = vfs_write(fds[0], "abc", 3);
        writeErr = osiErrno;
        vfs_write(fds[1], "hello", 5);
        vfs_close(fds[1]);
        int fd = vfs_open("/app/f1", VFS_O_RDONLY);
        // Asks for 8 bytes and gets 5; the zeroed buffer supplies the terminator the string
        // comparison needs.
        readBack = vfs_read(fd, buf, sizeof(buf));
        vfs_close(fd);
        vfs_statvfs("/app", &sv);
        for (int i = 0; i < 30; i++)
            vfs_close(fds[i]);
        vfs_close(reused);
        vfs_unregister("/app");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(fds[30], -1) << "thirty files at most";
    EXPECT_EQ(thirtyFirstErr, OSI_ENOMEM);
    EXPECT_GE(reused, 0) << "a closed slot is used again";
    EXPECT_EQ(failedWrite, -1);
    EXPECT_EQ(writeErr, OSI_EIO);
    EXPECT_EQ(readBack, 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(sv.f_bsize, 4096u);
    EXPECT_EQ(sv.f_blocks, 32u);
    EXPECT_EQ(sv.f_bfree, 27u);
}

TEST(LfsAdapter, AnImageMayNotMountOverTheSystemsOwnFileSystems)
{
    const char *paths[] = {"/", "/modem", "/factory", "/modem/x", "/app", "/modemx", "/unknown"};
    const int expected[] = {-1, -1, -1, -1, 0, 0, -1};
    int got[7] = {};
    auto r = sim::runFirmware([&] {
        // The protected paths are registered too, so their refusal must come from the path check
        // and not from a missing volume. "/modemx" shows that sharing leading letters with
        // "/modem" is not enough to be refused.
        lfs1_path_block_info v[5] = {volume("/"), volume("/modem"), volume("/factory"), volume("/app"), volume("/modemx")};
        lfsAdapterRegister(&kEntries, v, 5);
        /* "/modem/x" is refused before any lookup; "/unknown" is not registered */
        for (int i = 0; i < 7; i++)
            got[i] = lfsVfsMount(paths[i]);
        // Only the two paths that mounted need to be removed.
        vfs_unregister("/app");
        vfs_unregister("/modemx");
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(got[i], expected[i]) << paths[i];
}

} // namespace

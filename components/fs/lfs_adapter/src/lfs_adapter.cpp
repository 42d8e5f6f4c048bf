/* littlefs volumes of the application image in the virtual file system; see
 * lfs_adapter.h. No lock of its own: the image's littlefs code and the
 * porting layer serialise access to an instance. */
#include "lfs_adapter.h"

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "osi_trace.h"

namespace {

// Carries file and directory calls from the virtual file system to littlefs code reached through a
// table of function pointers. lfsAdapterRegister fills that table and the volume list, and
// lfsVfsMount then hands the VFS one volume's instance together with g_lfs_vfs_ops, so
// registration has to come first. Operations get that instance back as `fs`, check that their
// entry point exists, call it and pass the result through checked. Open files live in one fixed
// slot table shared by the volumes, while open directories are allocated one by one on the heap.
lfs1_entries_t gEntries;
lfs1_path_block_info lfs_path[LFS_ADAPTER_VOLUMES];

// A slot counts as taken when any byte of `file` is nonzero; `fd` plays no part in that test, so
// clearing `file` alone releases the slot.
struct littlefsFile_t {
    uint16_t fd;
    lfs1_file_t file;
};
littlefsFile_t lfs_fp[LFS_ADAPTER_FILES];

// `header` must stay the first member: vOpendir hands out its address as the DIR, and the other
// directory calls cast that pointer back to the whole record.
struct littlefsDir_t {
    DIR header;
    lfs1_dir_t dir;
    struct dirent entry;
};

// Descriptor = 3 + slot index, so the 30 slots give 3 to 32.
constexpr uint16_t kFirstFd = 3;
constexpr int kEsrch = 3; /* ESRCH: no littlefs registered yet */

lfs1_t *lfsOf(void *fs) { return static_cast<lfs1_t *>(fs); }

// Lets a caller set errno and return -1 in one statement; vOpendir uses it for the errno alone.
int fail(int err)
{
    osiErrno = err;
    return -1;
}

/* An entry point the porting layer has not supplied. */
#define NEED(entry, bad)                                                                                             \
    do {                                                                                                             \
        if (gEntries.entry == nullptr) {                                                                             \
            OSI_LOGE("lfs: " #entry " not registered");                                                              \
            osiErrno = kEsrch;                                                                                       \
            return bad;                                                                                              \
        }                                                                                                            \
    } while (0)


/* A littlefs failure: its own code is logged and the call fails with -1 and
 * errno EIO. (Handing littlefs's negative code on would make the VFS read it
 * as an errno value, which it is not.) */
template <typename T> T checked(const char *what, T r)
{
    // Zero and positive results pass through unchanged, since they carry byte counts, offsets and
    // sizes.
    if (r < 0) {
        OSI_LOGE("lfs: %s failed %d", what, int(r));
        osiErrno = OSI_EIO;
        return T(-1);
    }
    return r;
}

bool slotFree(const littlefsFile_t &s)
{
    // Looks at the record byte by byte because its contents belong to littlefs and no field of it
    // may be interpreted here.
    const auto *b = reinterpret_cast<const uint8_t *>(&s.file);
    for (size_t i = 0; i < sizeof(s.file); i++)
        if (b[i] != 0)
            return false;
    return true;
}

// Maps a descriptor to its open slot. Descriptor 3 is slot 0, 32 is slot 29 and 33 is out of
// range; a descriptor whose slot has been released also gives nullptr, which callers report as
// EBADF.
littlefsFile_t *slotOf(int fd)
{
    if (fd < kFirstFd || fd >= kFirstFd + LFS_ADAPTER_FILES)
        return nullptr;
    littlefsFile_t *s = &lfs_fp[fd - kFirstFd];
    return slotFree(*s) ? nullptr : s;
}

// Translates VFS open flags bit by bit, as the two sets are defined separately. Write-only with
// create and truncate becomes 2 | 0x0100 | 0x0400 = 0x0502. An access mode that is neither
// write-only nor read-write opens read-only, and flags not listed here are dropped.
int lfsFlags(int flags)
{
    int f;
    switch (flags & VFS_O_ACCMODE) {
    case VFS_O_WRONLY: f = LFS1_O_WRONLY; break;
    case VFS_O_RDWR: f = LFS1_O_RDWR; break;
    default: f = LFS1_O_RDONLY; break;
    }
    if (flags & VFS_O_TRUNC)
        f |= LFS1_O_TRUNC;
    if (flags & VFS_O_APPEND)
        f |= LFS1_O_APPEND;
    if (flags & VFS_O_EXCL)
        f |= LFS1_O_EXCL;
    if (flags & VFS_O_CREAT)
        f |= LFS1_O_CREAT;
    return f;
}

int vUmount(void *fs)
{
    NEED(lfs1_unmount, -1);
    return checked("unmount", gEntries.lfs1_unmount(lfsOf(fs)));
}

// Takes the first free slot and lets littlefs open straight into its record; the creation mode is
// ignored. With all slots in use the call fails with ENOMEM before littlefs is reached.
int vOpen(void *fs, const char *path, int flags, int)
{
    NEED(lfs1_file_open, -1);
    littlefsFile_t *slot = nullptr;
    for (int i = 0; i < LFS_ADAPTER_FILES && slot == nullptr; i++)
        if (slotFree(lfs_fp[i]))
            slot = &lfs_fp[i];
    if (slot == nullptr)
        return fail(OSI_ENOMEM);
    int r = checked("open", gEntries.lfs1_file_open(lfsOf(fs), &slot->file, path, lfsFlags(flags)));
    if (r < 0) {
        // A failed open may leave the record partly filled, and any nonzero byte would keep the
        // slot occupied for good.
        memset(&slot->file, 0, sizeof(slot->file));
        return r;
    }
    slot->fd = uint16_t(kFirstFd + (slot - lfs_fp));
    return slot->fd;
}

int vClose(void *fs, int fd)
{
    NEED(lfs1_file_close, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    int r = checked("close", gEntries.lfs1_file_close(lfsOf(fs), &s->file));
    memset(&s->file, 0, sizeof(s->file)); /* the slot is free whatever littlefs said */
    return r;
}

ssize_t vRead(void *fs, int fd, void *dst, size_t size)
{
    NEED(lfs1_file_read, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    // The cast to the signed ssize_t keeps a negative littlefs result negative, so checked still
    // recognises it.
    return checked("read", ssize_t(gEntries.lfs1_file_read(lfsOf(fs), &s->file, dst, uint32_t(size))));
}

ssize_t vWrite(void *fs, int fd, const void *data, size_t size)
{
    NEED(lfs1_file_write, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    return checked("write", ssize_t(gEntries.lfs1_file_write(lfsOf(fs), &s->file, data, uint32_t(size))));
}

off_t vLseek(void *fs, int fd, off_t offset, int whence)
{
    NEED(lfs1_file_seek, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    return checked("seek", off_t(gEntries.lfs1_file_seek(lfsOf(fs), &s->file, int32_t(offset), whence)));
}

int vFstat(void *fs, int fd, struct stat *st)
{
    NEED(lfs1_file_size, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr || st == nullptr)
        return fail(s == nullptr ? OSI_EBADF : OSI_EINVAL);
    int32_t size = checked("size", gEntries.lfs1_file_size(lfsOf(fs), &s->file));
    // On failure `st` is left untouched.
    if (size < 0)
        return size;
    memset(st, 0, sizeof(*st));
    st->st_size = size;
    st->st_mode = 511;
    return 0;
}

int vStat(void *fs, const char *path, struct stat *st)
{
    NEED(lfs1_stat, -1);
    if (st == nullptr)
        return fail(OSI_EINVAL);
    struct lfs1_info info;
    int r = checked("stat", gEntries.lfs1_stat(lfsOf(fs), path, &info));
    if (r < 0)
        return r;
    memset(st, 0, sizeof(*st));
    st->st_size = info.size;
    st->st_mode = 511;
    return 0;
}

int vFtruncate(void *fs, int fd, off_t length)
{
    NEED(lfs1_file_truncate, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    // Must precede the cast to unsigned: a length of -1 would otherwise reach littlefs as
    // 4294967295.
    if (length < 0)
        return fail(OSI_EINVAL);
    return checked("truncate", gEntries.lfs1_file_truncate(lfsOf(fs), &s->file, uint32_t(length)));
}

int vFsync(void *fs, int fd)
{
    NEED(lfs1_file_sync, -1);
    littlefsFile_t *s = slotOf(fd);
    if (s == nullptr)
        return fail(OSI_EBADF);
    return checked("sync", gEntries.lfs1_file_sync(lfsOf(fs), &s->file));
}

int vUnlink(void *fs, const char *path)
{
    NEED(lfs1_remove, -1);
    return checked("remove", gEntries.lfs1_remove(lfsOf(fs), path));
}

int vRename(void *fs, const char *src, const char *dest)
{
    NEED(lfs1_rename, -1);
    return checked("rename", gEntries.lfs1_rename(lfsOf(fs), src, dest));
}

int vMkdir(void *fs, const char *path, mode_t)
{
    NEED(lfs1_mkdir, -1);
    return checked("mkdir", gEntries.lfs1_mkdir(lfsOf(fs), path));
}

DIR *vOpendir(void *fs, const char *path)
{
    NEED(lfs1_dir_open, nullptr);
    // Owned by the caller through the returned DIR until vClosedir frees it; if littlefs cannot
    // open the directory it is freed here.
    auto *d = static_cast<littlefsDir_t *>(calloc(1, sizeof(littlefsDir_t)));
    if (d == nullptr) {
        fail(OSI_ENOMEM);
        return nullptr;
    }
    if (checked("dir open", gEntries.lfs1_dir_open(lfsOf(fs), &d->dir, path)) < 0) {
        free(d);
        return nullptr;
    }
    return &d->header;
}

// Returns the next entry in storage inside the directory record, so the next successful read on
// the same DIR overwrites it and vClosedir invalidates it.
struct dirent *vReaddir(void *fs, DIR *dir)
{
    NEED(lfs1_dir_read, nullptr);
    auto *d = reinterpret_cast<littlefsDir_t *>(dir);
    struct lfs1_info info;
    int r = checked("dir read", gEntries.lfs1_dir_read(lfsOf(fs), &d->dir, &info));
    // Zero is the end of the directory and negative a failure; both return nullptr, but only the
    // failure sets errno.
    if (r <= 0)
        return nullptr;
    info.name[LFS1_NAME_MAX] = 0;
    d->entry.d_type = info.type == LFS1_TYPE_DIR ? DT_DIR : DT_REG;
    // strncpy adds no terminator when the name fills the buffer, hence the explicit one below;
    // longer names are cut.
    strncpy(d->entry.d_name, info.name, sizeof(d->entry.d_name) - 1);
    d->entry.d_name[sizeof(d->entry.d_name) - 1] = 0;
    return &d->entry;
}

long vTelldir(void *fs, DIR *dir)
{
    NEED(lfs1_dir_tell, -1);
    return checked("dir tell", long(gEntries.lfs1_dir_tell(lfsOf(fs), &reinterpret_cast<littlefsDir_t *>(dir)->dir)));
}

void vSeekdir(void *fs, DIR *dir, long loc)
{
    // Written out instead of using NEED because there is no result to return; the caller can learn
    // of a failure only through errno.
    if (gEntries.lfs1_dir_seek == nullptr) {
        OSI_LOGE("lfs: lfs1_dir_seek not registered");
        osiErrno = kEsrch;
        return;
    }
    checked("dir seek", gEntries.lfs1_dir_seek(lfsOf(fs), &reinterpret_cast<littlefsDir_t *>(dir)->dir, uint32_t(loc)));
}

int vClosedir(void *fs, DIR *dir)
{
    NEED(lfs1_dir_close, -1);
    auto *d = reinterpret_cast<littlefsDir_t *>(dir);
    int r = checked("dir close", gEntries.lfs1_dir_close(lfsOf(fs), &d->dir));
    // Freed even when littlefs reports an error, so the DIR must not be used again after this
    // call.
    free(d);
    return r;
}

// Traversal callback: adds one per block reported, and returning 0 lets the walk continue.
int countBlock(void *data, uint32_t)
{
    ++*static_cast<uint32_t *>(data);
    return 0;
}

int vStatvfs(void *fs, const char *, struct statvfs *buf)
{
    NEED(lfs1_traverse, -1);
    if (buf == nullptr)
        return fail(OSI_EINVAL);
    // The block size and count come from the registered volume list, found by instance pointer; an
    // instance no longer in the list gives EINVAL.
    const lfs1_path_block_info *vol = nullptr;
    for (const auto &v : lfs_path)
        if (v.lfs == lfsOf(fs))
            vol = &v;
    if (vol == nullptr)
        return fail(OSI_EINVAL);
    uint32_t used = 0;
    int r = checked("traverse", gEntries.lfs1_traverse(lfsOf(fs), countBlock, &used));
    if (r < 0)
        return r;
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = buf->f_frsize = vol->block_size;
    buf->f_blocks = vol->block_count;
    // Clamped so the unsigned subtraction cannot wrap: with 64 blocks, 10 counted leave 54 free,
    // and 70 counted leave 0.
    buf->f_bfree = buf->f_bavail = used >= vol->block_count ? 0 : vol->block_count - used;
    buf->f_namemax = 255;
    return 0;
}

/* The system's own file systems: an image's volume may not cover them. */
bool reserved(const char *path)
{
    if (strcmp(path, "/") == 0)
        return true;
    static const char *const kOwn[] = {"/modem", "/factory"};
    for (const char *own : kOwn) {
        size_t n = strlen(own);
        // The character after the prefix decides: "/modem" and "/modem/x" are reserved, "/modem2"
        // is not.
        if (strncmp(path, own, n) == 0 && (path[n] == 0 || path[n] == '/'))
            return true;
    }
    return false;
}

} // namespace

// Initialised by position, so the order must match the members of vfs_ops_t; a nullptr marks an
// operation this adapter does not provide.
const vfs_ops_t g_lfs_vfs_ops = {
    0,          // flags
    vUmount,    // umount
    nullptr,    // remount
    vOpen,      // open
    vClose,     // close
    vRead,      // read
    vWrite,     // write
    vLseek,     // lseek
    vFstat,     // fstat
    vStat,      // stat
    nullptr,    // truncate
    vFtruncate, // ftruncate
    vUnlink,    // unlink
    vRename,    // rename
    vOpendir,   // opendir
    vReaddir,   // readdir
    nullptr,    // readdir_r
    vTelldir,   // telldir
    vSeekdir,   // seekdir
    vClosedir,  // closedir
    vMkdir,     // mkdir
    nullptr,    // rmdir
    vFsync,     // fsync
    vStatvfs,   // statvfs
    nullptr,    // sfile_init
    nullptr,    // sfile_read
    nullptr,    // sfile_write
    nullptr,    // sfile_size
    nullptr,    // file_write
};

extern "C" void lfsAdapterRegister(const lfs1_entries_t *entries, const lfs1_path_block_info *volumes, unsigned count)
{
    if (entries != nullptr)
        gEntries = *entries;
    else
        memset(&gEntries, 0, sizeof(gEntries));
    // Cleared first so that volumes of an earlier registration do not linger; a null `volumes`
    // leaves the list empty.
    memset(lfs_path, 0, sizeof(lfs_path));
    for (unsigned i = 0; volumes != nullptr && i < count && i < LFS_ADAPTER_VOLUMES; i++) {
        lfs_path[i] = volumes[i];
        // Forces termination for the later strcmp, limiting a path to 31 characters.
        lfs_path[i].path[sizeof(lfs_path[i].path) - 1] = 0;
    }
}

extern "C" int lfsVfsMount(const char *base_path)
{
    if (base_path == nullptr)
        return fail(OSI_EINVAL);
    // Checked before the volume list, so registering a reserved path does not make it mountable.
    if (reserved(base_path)) {
        OSI_LOGE("lfs: an image volume may not mount at %s", base_path);
        return fail(OSI_EPERM);
    }
    for (const auto &v : lfs_path) {
        // Unused entries have an empty path; skipping them keeps an empty `base_path` from
        // matching one.
        if (v.path[0] != 0 && strcmp(v.path, base_path) == 0) {
            if (v.lfs == nullptr)
                return fail(OSI_EINVAL);
            vfs_unregister(base_path); /* mounted before: registered again */
            return vfs_register(base_path, &g_lfs_vfs_ops, v.lfs) == 0 ? 0 : -1;
        }
    }
    return fail(OSI_ENOENT);
}

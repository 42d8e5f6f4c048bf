/* FAT volumes as file systems of the virtual file system, and the disk glue
 * the FAT layer calls to reach block devices. */
#include "fatfs_vfs.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fat_core.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_trace.h"

namespace {

// The index is also the FAT drive number, so the device in slot 1 is reached as "1:". A null slot
// is free.
blockDevice_t *s_block_device[FF_VOLUMES];

// The size includes the drive prefix and the terminator, which leaves 192 characters for the path
// itself.
constexpr size_t kPathBuf = 195;
// Descriptors 0 to 2 are left out, as these are the usual standard streams.
constexpr uint16_t kFirstFd = 3;

// One node for each open file, owned by the context's list until vClose or vUmount frees it.
struct fatfsFile_t {
    fatfsFile_t *next;
    FIL fil;
    uint16_t fd;
    char path[kPathBuf]; /* as opened: an open file is not removed or renamed under its user */
};

// One for each mounted volume, handed to the VFS as its fs pointer. The path buffers are scratch
// space shared by the calls, so their contents hold only while the lock is held.
struct fatfsContext_t {
    FATFS fs;
    char path1[kPathBuf];
    char path2[kPathBuf];
    uint8_t drive;
    bool read_only;
    fatfsFile_t *files;
    osiMutex_t *lock;
};

struct fatfsDir_t {
    // Must stay the first member: vOpendir hands out its address, and the other directory calls
    // cast it back to the whole structure.
    DIR header;
    FF_DIR dir;
    struct dirent entry;
    long counter;
};

// Indexed by FRESULT, so the order must follow that enumeration: result 7, FR_DENIED, gives 13.
const int kErrno[] = {0, 19, 4, 16, 2, 2, 2, 13, 17, 1, 30, 19, 12, 22, 1, 62, 45, 12, 23, 22, 31};

// Returns -1 so that a caller can set the error and leave in one statement.
int fail(int err)
{
    osiErrno = err;
    return -1;
}

int failFr(FRESULT fr) { return fail(fatfs_result_errno(fr)); }

fatfsContext_t *ctxOf(void *fs) { return static_cast<fatfsContext_t *>(fs); }

/* The drive-qualified FAT path of a local path, in one of the buffers. */
bool fatPath(fatfsContext_t *c, const char *path, char *out)
{
    // Leading slashes are dropped because the drive prefix takes their place: "/log/a.txt" on
    // drive 1 becomes "1:log/a.txt".
    while (*path == '/')
        path++;
    size_t len = strlen(path);
    if (len + 3 > kPathBuf)
        return false;
    out[0] = char('0' + c->drive);
    out[1] = ':';
    memcpy(out + 2, path, len + 1);
    return true;
}

// Holds the volume lock for a scope, so that each early return releases it. Methods that take it
// must not be called from one another while it is held, which is why helpers such as openLocked
// expect it from their caller.
struct Locked {
    explicit Locked(fatfsContext_t *c) : c_(c) { osiMutexLock(c->lock); }
    ~Locked() { osiMutexUnlock(c_->lock); }
    fatfsContext_t *c_;
};

fatfsFile_t *findFile(fatfsContext_t *c, int fd)
{
    for (fatfsFile_t *f = c->files; f != nullptr; f = f->next)
        if (f->fd == fd)
            return f;
    return nullptr;
}

uint16_t freeFd(fatfsContext_t *c)
{
    // Gives the lowest free number: with 3 and 5 open the next is 4. The list is finite, so the
    // search ends.
    for (uint16_t fd = kFirstFd;; fd++)
        if (findFile(c, fd) == nullptr)
            return fd;
}

uint8_t fatMode(int flags)
{
    uint8_t mode;
    switch (flags & VFS_O_ACCMODE) {
    case VFS_O_WRONLY: mode = FA_WRITE; break;
    case VFS_O_RDWR: mode = FA_READ | FA_WRITE; break;
    default: mode = FA_READ; break;
    }
    // Just one creation mode is chosen, and the order decides: truncation wins over append, append
    // over exclusive, exclusive over plain create. VFS_O_CREAT with VFS_O_EXCL thus fails on an
    // existing file instead of opening it.
    if (flags & VFS_O_TRUNC)
        mode |= FA_CREATE_ALWAYS;
    else if (flags & VFS_O_APPEND)
        mode |= FA_OPEN_APPEND;
    else if (flags & VFS_O_EXCL)
        mode |= FA_CREATE_NEW;
    else if (flags & VFS_O_CREAT)
        mode |= FA_OPEN_ALWAYS;
    return mode;
}

// Creating or truncating changes the volume even when the access mode is read-only, so both count
// as writing.
bool wantsWrite(int flags) { return (flags & VFS_O_ACCMODE) != VFS_O_RDONLY || (flags & (VFS_O_CREAT | VFS_O_TRUNC)); }

// On success path1 holds the FAT path for the caller to use. On failure *fail_result is the -1 to
// return, with the error already set.
bool checkOpen(fatfsContext_t *c, const char *path, int flags, int *fail_result)
{
    if (path == nullptr)
        *fail_result = fail(OSI_EINVAL);
    else if (*path == 0)
        *fail_result = fail(OSI_ENOENT);
    else if (c->read_only && wantsWrite(flags))
        *fail_result = fail(OSI_EROFS);
    else if (!fatPath(c, path, c->path1))
        *fail_result = fail(OSI_ENAMETOOLONG);
    else
        return true;
    return false;
}

int openLocked(fatfsContext_t *c, const char *path, int flags)
{
    int bad;
    if (!checkOpen(c, path, flags, &bad))
        return bad;
    auto *f = static_cast<fatfsFile_t *>(calloc(1, sizeof(fatfsFile_t)));
    if (f == nullptr)
        return fail(OSI_ENOMEM);
    // The file joins the list only after it has opened, so a failure needs no unlinking, just the
    // free.
    FRESULT r = f_open(&f->fil, c->path1, fatMode(flags));
    if (r != FR_OK) {
        free(f);
        return failFr(r);
    }
    f->fd = freeFd(c);
    // The copy is needed because path1 is overwritten by the next call, while isOpen compares
    // against this path as long as the file is open.
    strcpy(f->path, c->path1);
    f->next = c->files;
    c->files = f;
    return f->fd;
}

/* Whether a file at `path` (a FAT path, as the buffers hold it) is open:
 * removing it would hand its clusters to others while it is still written. */
bool isOpen(fatfsContext_t *c, const char *path)
{
    // FAT names ignore case, so "0:LOG.TXT" and "0:log.txt" are the same file.
    for (fatfsFile_t *f = c->files; f != nullptr; f = f->next)
        if (strcasecmp(f->path, path) == 0)
            return true;
    return false;
}

int vOpen(void *fs, const char *path, int flags, int)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    return openLocked(c, path, flags);
}

/* Creates (or opens) the file with `size` bytes allocated to it, and closes it. */
int prvFatCreate(void *fs, const char *path, int flags, int, size_t size)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    int bad;
    // The write flags are added for the check, so a read-only volume refuses the call whatever
    // flags came in.
    if (!checkOpen(c, path, flags | VFS_O_CREAT | VFS_O_WRONLY, &bad))
        return bad;
    // Lives on the stack and never joins the list of open files, so no descriptor is used up.
    FIL fil;
    FRESULT r = f_create(&fil, c->path1, uint8_t(fatMode(flags | VFS_O_CREAT) | FA_WRITE), uint32_t(size));
    return r == FR_OK ? 0 : failFr(r);
}

int vClose(void *fs, int fd)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    // Walking the links rather than the nodes lets the head of the list be removed like any other
    // node.
    for (fatfsFile_t **p = &c->files; *p != nullptr; p = &(*p)->next) {
        if ((*p)->fd == fd) {
            fatfsFile_t *f = *p;
            *p = f->next;
            // The node is already unlinked and is freed whatever f_close returns, so the
            // descriptor is gone even when an error is reported.
            FRESULT r = f_close(&f->fil);
            free(f);
            return r == FR_OK ? 0 : failFr(r);
        }
    }
    return fail(OSI_EBADF);
}

ssize_t vRead(void *fs, int fd, void *dst, size_t size)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    // Tested before the buffer, so a zero-length read with a null pointer succeeds.
    if (size == 0)
        return 0;
    if (dst == nullptr)
        return fail(OSI_EINVAL);
    // Fewer bytes than asked for is not an error; at the end of the file the result is 0.
    uint32_t got = 0;
    FRESULT r = f_read(&f->fil, dst, uint32_t(size), &got);
    return r == FR_OK ? ssize_t(got) : failFr(r);
}

ssize_t vWrite(void *fs, int fd, const void *data, size_t size)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (c->read_only)
        return fail(OSI_EROFS);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    if (size == 0)
        return 0;
    if (data == nullptr)
        return fail(OSI_EINVAL);
    // A partly successful write returns the bytes that fitted.
    uint32_t done = 0;
    FRESULT r = f_write(&f->fil, data, uint32_t(size), &done);
    if (r != FR_OK)
        return failFr(r);
    if (done == 0)
        return fail(OSI_ENOSPC); /* a full volume is an error, not a silent short write of nothing */
    return ssize_t(done);
}

off_t vLseek(void *fs, int fd, off_t offset, int whence)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    // 64 bits keep a 32-bit position plus the offset from wrapping before the limits are applied.
    int64_t base;
    switch (whence) {
    case VFS_SEEK_SET: base = 0; break;
    case VFS_SEEK_CUR: base = f_tell(&f->fil); break;
    case VFS_SEEK_END: base = f_size(&f->fil); break;
    default: return fail(OSI_EINVAL);
    }
    int64_t target = base + offset;
    // The target is held between 0 and the file size, so seeking does not grow a file. With 100
    // bytes, 20 past the end lands at 100, and 50 back from position 10 lands at 0.
    if (target < 0)
        target = 0;
    if (target > int64_t(f_size(&f->fil)))
        target = f_size(&f->fil);
    FRESULT r = f_lseek(&f->fil, uint32_t(target));
    return r == FR_OK ? off_t(f_tell(&f->fil)) : failFr(r);
}

void fillStat(struct stat *st, uint32_t size, uint8_t attr)
{
    memset(st, 0, sizeof(*st));
    st->st_size = off_t(size);
    // In octal 365 is 0555 and 511 is 0777, so the read-only attribute takes away the write bits.
    // 0x4000 marks a directory and 0x8000 a regular file.
    st->st_mode = ((attr & AM_RDO) ? 365 : 511) | ((attr & AM_DIR) ? 0x4000 : 0x8000);
}

int vFstat(void *fs, int fd, struct stat *st)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    if (st == nullptr)
        return fail(OSI_EINVAL);
    fillStat(st, f_size(&f->fil), 0);
    return 0;
}

int vStat(void *fs, const char *path, struct stat *st)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (path == nullptr || st == nullptr)
        return fail(OSI_EINVAL);
    const char *p = path;
    while (*p == '/')
        p++;
    // The root has no directory entry for f_stat to find, so it is answered here. The mode 16895
    // is 0x4000 + 0777, a directory open to all.
    if (*p == 0) {
        memset(st, 0, sizeof(*st));
        st->st_mode = 16895;
        return 0;
    }
    if (!fatPath(c, path, c->path1))
        return fail(OSI_ENAMETOOLONG);
    FILINFO info;
    FRESULT r = f_stat(c->path1, &info);
    if (r != FR_OK)
        return failFr(r);
    fillStat(st, info.fsize, info.fattrib);
    time_t t = time_t(uint32_t(info.fdate) << 16 | info.ftime);
    st->st_mtime = st->st_atime = st->st_ctime = t;
    return 0;
}

// Expects the lock to be held. Sets the length by moving the file position there, then puts the
// position back.
int ftruncateLocked(fatfsContext_t *c, fatfsFile_t *f, off_t length)
{
    if (length < 0)
        return fail(OSI_EINVAL);
    uint32_t keep = f_tell(&f->fil);
    // Seeking past the end of a file open for writing makes FatFs extend it, which is how a file
    // grows. For a shorter length the seek sets the point where f_truncate cuts.
    FRESULT r = f_lseek(&f->fil, uint32_t(length));
    if (r == FR_OK && uint32_t(length) < f_size(&f->fil))
        r = f_truncate(&f->fil);
    if (r == FR_OK && f_size(&f->fil) != uint32_t(length))
        r = FR_DENIED; /* the volume filled up on the way */
    // The old position is restored, but no further than the new end. Cutting 100 bytes to 40 with
    // the position at 80 leaves it at 40; growing to 200 leaves it at 80.
    f_lseek(&f->fil, keep < f_size(&f->fil) ? keep : f_size(&f->fil));
    (void)c;
    return r == FR_OK ? 0 : failFr(r);
}

int vFtruncate(void *fs, int fd, off_t length)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (c->read_only)
        return fail(OSI_EROFS);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    return ftruncateLocked(c, f, length);
}

int vTruncate(void *fs, const char *path, off_t length)
{
    // The lock is not held here, because each of the three calls takes it itself.
    int fd = vOpen(fs, path, VFS_O_WRONLY, 0);
    if (fd < 0)
        return -1;
    int r = vFtruncate(fs, fd, length);
    // Saved because vClose may set an error of its own and hide why the truncation failed.
    int err = osiErrno;
    vClose(fs, fd);
    if (r < 0)
        osiErrno = err;
    return r;
}

// The common path of the calls that change the volume by a single name: check, build the FAT path,
// run the FatFs function and translate its result.
int pathCall(void *fs, const char *path, FRESULT (*call)(const char *))
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (path == nullptr)
        return fail(OSI_EINVAL);
    if (c->read_only)
        return fail(OSI_EROFS);
    if (!fatPath(c, path, c->path1))
        return fail(OSI_ENAMETOOLONG);
    // Only removal needs this test; a directory being created has no open file to protect.
    if (call == f_unlink && isOpen(c, c->path1))
        return fail(OSI_EBUSY);
    FRESULT r = call(c->path1);
    return r == FR_OK ? 0 : failFr(r);
}

int vUnlink(void *fs, const char *path) { return pathCall(fs, path, f_unlink); }
int vMkdir(void *fs, const char *path, mode_t) { return pathCall(fs, path, f_mkdir); }

int vRmdir(void *fs, const char *path)
{
    fatfsContext_t *c = ctxOf(fs);
    {
        // The inner scope ends before pathCall, which takes the lock itself and builds path1
        // again.
        Locked l(c);
        if (path == nullptr || !fatPath(c, path, c->path1))
            return fail(OSI_EINVAL);
        FILINFO info;
        FRESULT r = f_stat(c->path1, &info);
        if (r != FR_OK)
            return failFr(r);
        // f_unlink removes files as well as directories, so the kind must be checked first or this
        // call would delete a file.
        if (!(info.fattrib & AM_DIR))
            return fail(OSI_ENOTDIR);
    }
    int r = pathCall(fs, path, f_unlink);
    // FatFs answers FR_DENIED for a directory that still has entries, which callers of rmdir
    // expect as "not empty".
    if (r < 0 && osiErrno == fatfs_result_errno(FR_DENIED))
        osiErrno = OSI_ENOTEMPTY;
    return r;
}

int vRename(void *fs, const char *src, const char *dest)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (src == nullptr || dest == nullptr)
        return fail(OSI_EINVAL);
    if (c->read_only)
        return fail(OSI_EROFS);
    // Both names are needed at once, hence the second buffer. An existing destination is left for
    // f_rename to judge.
    if (!fatPath(c, src, c->path1) || !fatPath(c, dest, c->path2))
        return fail(OSI_ENAMETOOLONG);
    if (isOpen(c, c->path1))
        return fail(OSI_EBUSY);
    FRESULT r = f_rename(c->path1, c->path2);
    return r == FR_OK ? 0 : failFr(r);
}

DIR *vOpendir(void *fs, const char *path)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (path == nullptr || !fatPath(c, path, c->path1)) {
        fail(OSI_EINVAL);
        return nullptr;
    }
    auto *d = static_cast<fatfsDir_t *>(calloc(1, sizeof(fatfsDir_t)));
    if (d == nullptr) {
        fail(OSI_ENOMEM);
        return nullptr;
    }
    FRESULT r = f_opendir(&d->dir, c->path1);
    if (r != FR_OK) {
        free(d);
        failFr(r);
        return nullptr;
    }
    return &d->header;
}

int vReaddirR(void *fs, DIR *dir, struct dirent *entry, struct dirent **out)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    auto *d = reinterpret_cast<fatfsDir_t *>(dir);
    if (d == nullptr || entry == nullptr || out == nullptr)
        return fail(OSI_EINVAL);
    FILINFO info;
    FRESULT r = f_readdir(&d->dir, &info);
    if (r != FR_OK)
        return failFr(r);
    // An empty name marks the end of the directory. By the readdir_r convention this is success
    // with a null result, not an error.
    if (info.fname[0] == 0) {
        *out = nullptr;
        return 0;
    }
    entry->d_type = (info.fattrib & AM_DIR) ? DT_DIR : DT_REG;
    strncpy(entry->d_name, info.fname, sizeof(entry->d_name) - 1);
    // strncpy writes no terminator when the name fills the field, so the last byte is set here.
    entry->d_name[sizeof(entry->d_name) - 1] = 0;
    // The inode number is just the entry's place in the listing, starting at 1. The same counter
    // is the position that vTelldir reports.
    entry->d_ino = int(++d->counter);
    *out = entry;
    return 0;
}

struct dirent *vReaddir(void *fs, DIR *dir)
{
    auto *d = reinterpret_cast<fatfsDir_t *>(dir);
    struct dirent *out = nullptr;
    // The entry lives inside the directory object, so the next read of that directory overwrites
    // it.
    if (d == nullptr || vReaddirR(fs, dir, &d->entry, &out) != 0)
        return nullptr;
    return out;
}

long vTelldir(void *, DIR *dir) { return dir != nullptr ? reinterpret_cast<fatfsDir_t *>(dir)->counter : -1; }

void vSeekdir(void *fs, DIR *dir, long loc)
{
    auto *d = reinterpret_cast<fatfsDir_t *>(dir);
    if (d == nullptr)
        return;
    {
        Locked l(ctxOf(fs));
        // With a null FILINFO, FatFs rewinds the directory instead of reading an entry.
        f_readdir(&d->dir, nullptr);
        d->counter = 0;
    }
    // FatFs has no seek for directories, so loc entries are read again from the start; the cost
    // grows with loc. The lock is released before this loop because vReaddir takes it for each
    // entry. The end of the directory stops it early.
    while (d->counter < loc && vReaddir(fs, dir) != nullptr) {
    }
}

int vClosedir(void *fs, DIR *dir)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    auto *d = reinterpret_cast<fatfsDir_t *>(dir);
    if (d == nullptr)
        return fail(OSI_EINVAL);
    f_closedir(&d->dir);
    free(d);
    return 0;
}

int vFsync(void *fs, int fd)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    fatfsFile_t *f = findFile(c, fd);
    if (f == nullptr)
        return fail(OSI_ENOENT);
    FRESULT r = f_sync(&f->fil);
    return r == FR_OK ? 0 : failFr(r);
}

int vStatvfs(void *fs, const char *, struct statvfs *buf)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    if (buf == nullptr)
        return fail(OSI_EINVAL);
    char root[3] = {char('0' + c->drive), ':', 0};
    uint32_t nfree = 0;
    FATFS *vol = nullptr;
    FRESULT r = f_getfree(root, &nfree, &vol);
    if (r != FR_OK)
        return failFr(r);
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = 512;
    // The FAT's entry count includes two reserved entries. With 1002 entries and 8 sectors a
    // cluster the volume has 1000 * 8 = 8000 blocks, in the 512-byte unit given above.
    buf->f_blocks = (vol->n_fatent - 2) * vol->csize;
    buf->f_bfree = buf->f_bavail = nfree * vol->csize;
    buf->f_namemax = 255;
    return 0;
}

int vRemount(void *fs, unsigned flags)
{
    fatfsContext_t *c = ctxOf(fs);
    Locked l(c);
    // Bit 0 makes the volume read-only. Files already open are affected too, as vWrite and
    // vFtruncate test the flag on each call.
    c->read_only = (flags & 1) != 0;
    return 0;
}

// Also used to undo a failed mount. FatFs is detached while the drive still has its device, then
// the slot is released, and the memory goes last because the FATFS object lives in it. The lock
// must not be held, as it is deleted here.
void destroyContext(fatfsContext_t *c)
{
    char root[3] = {char('0' + c->drive), ':', 0};
    f_unmount(root);
    fat_disk_unregister_device(c->drive);
    if (c->lock != nullptr)
        osiMutexDelete(c->lock);
    free(c);
}

int vUmount(void *fs)
{
    fatfsContext_t *c = ctxOf(fs);
    // Locked by hand and not through Locked, whose destructor would touch the mutex after
    // destroyContext has deleted it.
    osiMutexLock(c->lock);
    /* files left open are closed, so what they wrote reaches the card */
    while (c->files != nullptr) {
        fatfsFile_t *f = c->files;
        c->files = f->next;
        f_close(&f->fil);
        free(f);
    }
    osiMutexUnlock(c->lock);
    destroyContext(c);
    return 0;
}

// Codes 1 and 2 are the same as the opt values of zv_fatfs_mkfs, so a recorded type can be used
// for a format.
uint8_t fatTypeCode(uint8_t fsType) { return fsType == FS_FAT32 ? 2 : fsType == FS_EXFAT ? 4 : 1; }

} // namespace

/* Records the type found (or used) for the device's partition; the registry
 * provides it. */
void zorv_fatfs_record_type(blockDevice_t *bdev, uint8_t fm_type);
uint8_t zorv_fatfs_recorded_type(blockDevice_t *bdev);

extern "C" int fatfs_result_errno(int fr)
{
    // A result outside the table, negative ones included, becomes 5, the general I/O error.
    return fr >= 0 && fr < int(sizeof(kErrno) / sizeof(kErrno[0])) ? kErrno[fr] : 5;
}

// The entries are matched by position, so their order must follow vfs_ops_t; the null ones are
// operations FAT volumes do not provide.
const vfs_ops_t g_fat_vfs_ops = {
    0,          // flags
    vUmount,    // umount
    vRemount,   // remount
    vOpen,      // open
    vClose,     // close
    vRead,      // read
    vWrite,     // write
    vLseek,     // lseek
    vFstat,     // fstat
    vStat,      // stat
    vTruncate,  // truncate
    vFtruncate, // ftruncate
    vUnlink,    // unlink
    vRename,    // rename
    vOpendir,   // opendir
    vReaddir,   // readdir
    vReaddirR,  // readdir_r
    vTelldir,   // telldir
    vSeekdir,   // seekdir
    vClosedir,  // closedir
    vMkdir,     // mkdir
    vRmdir,     // rmdir
    vFsync,     // fsync
    vStatvfs,   // statvfs
    nullptr,    // sfile_init
    nullptr,    // sfile_read
    nullptr,    // sfile_write
    nullptr,    // sfile_size
    nullptr,    // file_write
};

/* ---- disk glue ---- */

extern "C" uint8_t fat_disk_register_device(blockDevice_t *dev)
{
    // Finding a free slot and claiming it happen in one critical section, so two mounts cannot get
    // the same drive. The partition number is copied here, and later changes to the device do not
    // reach this drive. The result is 255 when each slot is taken.
    uint32_t critical = osiEnterCritical();
    uint8_t n = 255;
    for (uint8_t i = 0; i < FF_VOLUMES; i++) {
        if (s_block_device[i] == nullptr) {
            s_block_device[i] = dev;
            VolToPart[i].pd = i;
            VolToPart[i].pt = dev->part_num;
            n = i;
            break;
        }
    }
    osiExitCritical(critical);
    return n;
}

extern "C" bool fat_disk_unregister_device(uint8_t n)
{
    if (n >= FF_VOLUMES)
        return false;
    uint32_t critical = osiEnterCritical();
    s_block_device[n] = nullptr;
    // Puts the drive's mapping back to its own number with partition 0, so nothing of the old
    // device is left for the next user of the slot.
    VolToPart[n].pd = n;
    VolToPart[n].pt = 0;
    osiExitCritical(critical);
    return true;
}

extern "C" uint8_t fat_disk_status(uint8_t n)
{
    if (n >= FF_VOLUMES)
        return 2;
    return s_block_device[n] != nullptr ? 0 : 1;
}

extern "C" uint8_t fat_disk_initialize(uint8_t n) { return n < FF_VOLUMES && s_block_device[n] != nullptr ? 0 : 2; }

extern "C" uint8_t fat_disk_read(uint8_t n, uint8_t *buf, uint32_t sector, uint32_t count)
{
    if (n >= FF_VOLUMES)
        return 4;
    if (s_block_device[n] == nullptr)
        return 3;
    // The block device reports how many blocks it moved; anything but the full count is an error
    // for FatFs.
    return blockDeviceRead(s_block_device[n], sector, int(count), buf) == int(count) ? 0 : 1;
}

extern "C" uint8_t fat_disk_write(uint8_t n, const uint8_t *buf, uint32_t sector, uint32_t count)
{
    if (n >= FF_VOLUMES)
        return 4;
    if (s_block_device[n] == nullptr)
        return 3;
    return blockDeviceWrite(s_block_device[n], sector, int(count), buf) == int(count) ? 0 : 1;
}

extern "C" uint8_t fat_disk_ioctl(uint8_t n, uint8_t cmd, void *buf)
{
    if (n >= FF_VOLUMES || s_block_device[n] == nullptr)
        return 4;
    blockDevice_t *dev = s_block_device[n];
    switch (cmd) {
    case CTRL_SYNC: return 0;
    case GET_SECTOR_COUNT:
        if (buf == nullptr)
            return 4;
        *static_cast<uint32_t *>(buf) = uint32_t(dev->block_count);
        return 0;
    case GET_SECTOR_SIZE:
        if (buf == nullptr)
            return 4;
        *static_cast<uint32_t *>(buf) = dev->block_size;
        return 0;
    case GET_BLOCK_SIZE:
        if (buf == nullptr)
            return 4;
        *static_cast<uint32_t *>(buf) = 1;
        // An erase unit of one sector tells FatFs that no alignment is needed.
        return 0;
    case CTRL_TRIM: {
        if (buf == nullptr || (uintptr_t(buf) & 3) != 0)
            return 4;
        const uint32_t *range = static_cast<const uint32_t *>(buf);
        if (range[0] > range[1])
            return 4;
        // The range names its first and last sector, both included: 10 and 19 erase 10 sectors.
        return blockDeviceErase(dev, range[0], int(range[1] - range[0] + 1)) >= 0 ? 0 : 1;
    }
    default: return 4;
    }
}

/* Local time as FAT packs it; times before 1980 read as its start. */
extern "C" uint32_t fat_get_fattime(void)
{
    int64_t secs = osiLocalSecond();
    int64_t days = secs / 86400, rem = secs % 86400;
    if (secs < 315532800) /* 1980-01-01 */
        return (1u << 21) | (1u << 16);
    /* civil date from days since 1970 (proleptic Gregorian) */
    int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // mp counts months from March, so 10 and 11 are January and February. In the example yoe is
    // 379, doy is 306 and mp is 10, which gives day 1 of month 1.
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    uint32_t day = uint32_t(doy - (153 * mp + 2) / 5 + 1), month = uint32_t(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year: 379 + 1600 + 1 = 1980.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The year field has 7 bits counted from 1980, so 2107 is the last year it can hold.
    if (year > 2107)
        year = 2107;
    uint32_t hour = uint32_t(rem / 3600), minute = uint32_t(rem % 3600 / 60), second = uint32_t(rem % 60);
    // Seconds have 5 bits and are kept in steps of two: 37 is stored as 18 and reads back as 36.
    return uint32_t(year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

/* ---- volumes ---- */

extern "C" int fatfs_vfs_mount(const char *base_path, blockDevice_t *bdev)
{
    if (base_path == nullptr || bdev == nullptr || strlen(base_path) >= 16)
        return fail(OSI_EINVAL);
    uint8_t drive = fat_disk_register_device(bdev);
    if (drive == 255)
        return fail(OSI_EXDEV);
    // aligned_alloc wants a size that is a multiple of the alignment, so 1000 bytes would become
    // 1024.
    auto *c = static_cast<fatfsContext_t *>(aligned_alloc(32, (sizeof(fatfsContext_t) + 31) / 32 * 32));
    if (c == nullptr) {
        fat_disk_unregister_device(drive);
        return fail(OSI_ENOMEM);
    }
    memset(c, 0, sizeof(*c));
    c->drive = drive;
    c->lock = osiMutexCreate();
    if (c->lock == nullptr) {
        fat_disk_unregister_device(drive);
        free(c);
        return fail(OSI_ENOMEM);
    }
    char root[3] = {char('0' + drive), ':', 0};
    // The 1 asks FatFs to mount at once rather than on first access, so an unformatted or
    // unreadable volume fails here.
    FRESULT r = f_mount(&c->fs, root, 1);
    if (r != FR_OK) {
        destroyContext(c);
        return failFr(r);
    }
    if (vfs_register(base_path, &g_fat_vfs_ops, c) != 0) {
        // Kept aside because destroyContext may change the error before it is returned.
        int err = osiErrno;
        destroyContext(c);
        return fail(err);
    }
    vfs_set_create_handler(&g_fat_vfs_ops, prvFatCreate);
    zorv_fatfs_record_type(bdev, fatTypeCode(c->fs.fs_type));
    return 0;
}

extern "C" int fatfs_vfs_mkfs(blockDevice_t *bdev)
{
    if (bdev == nullptr)
        return fail(OSI_EINVAL);
    // The drive slot is borrowed just for the format; each path below must give it back, or later
    // mounts would run out of drives.
    uint8_t drive = fat_disk_register_device(bdev);
    if (drive == 255)
        return fail(OSI_EXDEV);
    MKFS_PARM opt = {};
    // Only a recorded 2 gives FAT32; other codes are formatted as FAT12 or FAT16, whichever f_mkfs
    // finds to fit.
    opt.fmt = zorv_fatfs_recorded_type(bdev) == 2 ? FM_FAT32 : FM_FAT;
    opt.n_fat = 2;
    // Counted in sectors, so 2 MB with 512-byte sectors. f_mkfs falls back to no alignment where
    // this does not fit.
    opt.align = 4096;
    void *work = malloc(FF_SS);
    if (work == nullptr) {
        fat_disk_unregister_device(drive);
        return fail(OSI_ENOMEM);
    }
    char root[3] = {char('0' + drive), ':', 0};
    OSI_LOGI("f_mkfs: %d", int(opt.fmt));
    FRESULT r = f_mkfs(root, &opt, work, FF_SS);
    OSI_LOGI("f_mkfs fr=%d", int(r));
    free(work);
    fat_disk_unregister_device(drive);
    return r == FR_OK ? 0 : failFr(r);
}

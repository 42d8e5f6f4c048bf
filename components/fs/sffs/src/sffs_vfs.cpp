// SFFS as a file system of the virtual file system: every slot calls the
// SFFS operation and turns a negative result into -1 with osiErrno.

#include "sffs_internal.h"

namespace {

// Connects the virtual file system's slots to mounted SFFS instances. sffsVfsMount creates an
// instance and registers it with the shared slot table; the slots get that pointer back as their
// first argument and fsOf restores its type. Status codes, descriptors and byte counts go through
// result, while the directory stream slots hand on what SFFS returned. An instance lives until the
// umount slot runs, or until its registration fails.
sffsFs_t *fsOf(void *ctx) { return static_cast<sffsFs_t *>(ctx); }

// Values of zero and above pass unchanged and leave osiErrno alone, so counts, descriptors and
// positions survive. For example, -OSI_ENOENT becomes a return of -1 with osiErrno set to
// OSI_ENOENT.
long result(long r)
{
    if (r < 0) {
        osiErrno = (int)-r;
        return -1;
    }
    return r;
}

int vUmount(void *fs) { return (int)result(sffsUnmount(fsOf(fs))); }
int vRemount(void *fs, unsigned flags) { return (int)result(sffsRemount(fsOf(fs), flags)); }

int vOpen(void *fs, const char *path, int flags, int /*mode*/) { return (int)result(sffsOpen(fsOf(fs), path, flags)); }
int vClose(void *fs, int fd) { return (int)result(sffsClose(fsOf(fs), fd)); }

ssize_t vRead(void *fs, int fd, void *dst, size_t size)
{
    return (ssize_t)result(sffsRead(fsOf(fs), fd, dst, (uint32_t)size));
}

ssize_t vWrite(void *fs, int fd, const void *data, size_t size)
{
    return (ssize_t)result(sffsWrite(fsOf(fs), fd, data, (uint32_t)size));
}

off_t vLseek(void *fs, int fd, off_t offset, int whence)
{
    // The value returned is the new position, not just a status. A target outside the file is no
    // error: SFFS moves to the end of the file.
    return (off_t)result(sffsSeek(fsOf(fs), fd, (int32_t)offset, whence));
}

int vFstat(void *fs, int fd, struct stat *st) { return (int)result(sffsFstat(fsOf(fs), fd, st)); }

// A file is described by its open handle; a directory only by its mode.
int vStat(void *fs, const char *path, struct stat *st)
{
    // Opened without SFFS_O_CREAT, so asking about a missing path doesn't create it. A directory
    // makes this call fail with -OSI_EISDIR and is picked up below.
    int fd = sffsOpen(fsOf(fs), path, SFFS_O_RDONLY);
    if (fd >= 0) {
        int r = sffsFstat(fsOf(fs), fd, st);
        sffsClose(fsOf(fs), fd);
        return (int)result(r);
    }
    // Reached on any open failure. If the path is no directory either, the error of the open is
    // the one reported.
    sffsDir_t *dir = sffsOpenDir(fsOf(fs), path);
    if (dir == nullptr)
        return (int)result(fd);
    sffsCloseDir(fsOf(fs), dir);
    // 16895 is 16384, the directory type, plus 511, octal 777. The other fields keep whatever the
    // caller had in them.
    st->st_mode = 16895; // directory, read, write and execute for all
    return 0;
}

int vFtruncate(void *fs, int fd, off_t length) { return (int)result(sffsFtruncate(fsOf(fs), fd, (int32_t)length)); }

int vTruncate(void *fs, const char *path, off_t length)
{
    // SFFS truncates through a descriptor, so a temporary one is opened; a missing file is an
    // error here and isn't created.
    int fd = sffsOpen(fsOf(fs), path, SFFS_O_RDWR);
    if (fd < 0)
        return (int)result(fd);
    int r = sffsFtruncate(fsOf(fs), fd, (int32_t)length);
    // Closed even when truncating failed, or the descriptor would stay taken. The truncate error
    // wins over the close error.
    int c = sffsClose(fsOf(fs), fd);
    return (int)result(r < 0 ? r : c);
}

int vUnlink(void *fs, const char *path) { return (int)result(sffsUnlink(fsOf(fs), path)); }
int vRename(void *fs, const char *src, const char *dst) { return (int)result(sffsRename(fsOf(fs), src, dst)); }

DIR *vOpendir(void *fs, const char *path)
{
    sffsDir_t *dir = sffsOpenDir(fsOf(fs), path);
    return dir != nullptr ? &dir->header : nullptr;
}

// Undoes the &dir->header of vOpendir with a plain cast, which holds only while header is the
// first member of sffsDir_t.
sffsDir_t *streamOf(DIR *dir) { return reinterpret_cast<sffsDir_t *>(dir); }

struct dirent *vReaddir(void *fs, DIR *dir) { return sffsReadDir(fsOf(fs), streamOf(dir)); }

int vReaddirR(void *fs, DIR *dir, struct dirent *entry, struct dirent **out)
{
    return sffsReadDirR(fsOf(fs), streamOf(dir), entry, out);
}

long vTelldir(void *fs, DIR *dir) { return sffsTellDir(fsOf(fs), streamOf(dir)); }
void vSeekdir(void *fs, DIR *dir, long loc) { sffsSeekDir(fsOf(fs), streamOf(dir), loc); }
int vClosedir(void *fs, DIR *dir) { return sffsCloseDir(fsOf(fs), streamOf(dir)); }

int vMkdir(void *fs, const char *path, mode_t /*mode*/) { return (int)result(sffsMkDir(fsOf(fs), path)); }
int vRmdir(void *fs, const char *path) { return (int)result(sffsRmDir(fsOf(fs), path)); }
// Syncs the whole instance, so pending changes of other open files are written too.
int vFsync(void *fs, int /*fd*/) { return (int)result(sffsSync(fsOf(fs))); }

int vStatvfs(void *fs, const char * /*path*/, struct statvfs *buf) { return (int)result(sffsStatVfs(fsOf(fs), buf)); }

ssize_t vSfileWrite(void *fs, const char *path, const void *data, size_t size)
{
    int r = sffsSfileWrite(fsOf(fs), path, data, (uint32_t)size);
    // Logged before the conversion, because result replaces the code with -1.
    if (r < 0)
        OSI_LOGE("SFFS _sfile_write error: %d", r);
    return (ssize_t)result(r);
}

ssize_t vFileWrite(void *fs, const char *path, const void *data, size_t size)
{
    return (ssize_t)result(sffsFileWrite(fsOf(fs), path, data, (uint32_t)size));
}

} // namespace

// The entries are positional and must keep the member order of vfs_ops_t. All mounts share this
// table; what differs between them is the context pointer.
const vfs_ops_t g_sffs_vfs_ops = {
    0,           // flags
    vUmount,     // umount
    vRemount,    // remount
    vOpen,       // open
    vClose,      // close
    vRead,       // read
    vWrite,      // write
    vLseek,      // lseek
    vFstat,      // fstat
    vStat,       // stat
    vTruncate,   // truncate
    vFtruncate,  // ftruncate
    vUnlink,     // unlink
    vRename,     // rename
    vOpendir,    // opendir
    vReaddir,    // readdir
    vReaddirR,   // readdir_r
    vTelldir,    // telldir
    vSeekdir,    // seekdir
    vClosedir,   // closedir
    vMkdir,      // mkdir
    vRmdir,      // rmdir
    vFsync,      // fsync
    vStatvfs,    // statvfs
    nullptr,     // sfile_init
    nullptr,     // sfile_read
    vSfileWrite, // sfile_write
    nullptr,     // sfile_size
    vFileWrite,  // file_write
};

int sffsVfsMount(const char *base_path, blockDevice_t *bdev, uint32_t cache_count, uint32_t sfile_reserved_lb,
                 bool read_only)
{
    sffsFs_t *fs = sffsMount(bdev, cache_count, read_only);
    if (fs == nullptr)
        return -1; // osiErrno says why
    // Zero skips the reservation. A refused one, such as 16 blocks on a volume of 16, costs only a
    // warning and the mount goes on.
    if (sfile_reserved_lb != 0 && sffsSetSfileReserveCount(fs, sfile_reserved_lb) < 0)
        OSI_LOGW("SFFS: reserve of %u blocks ignored on %u blocks", (unsigned)sfile_reserved_lb,
                 (unsigned)fs->block_count);
    if (vfs_register(base_path, &g_sffs_vfs_ops, fs) != 0) {
        // Without a registration nobody else holds the instance, so it is unmounted here. The
        // error is saved first because unmounting may overwrite osiErrno.
        int err = osiErrno;
        sffsUnmount(fs);
        osiErrno = err;
        return -1;
    }
    return 0;
}

// Erases every block of the device, so earlier content is lost. It doesn't mount the result.
int sffsVfsMkfs(blockDevice_t *bdev) { return (int)result(sffsMakeFs(bdev)); }

// The POSIX-style calls of the virtual file system: each finds the mount of
// its path, descriptor or directory stream and forwards to the file system.

#include "vfs.h"
#include "vfs_internal.h"

#include <stdarg.h>

using namespace vfs;

namespace {

// Descriptors 0, 1 and 2 are standard input, output and error.
constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Stands in for a null hook in g_stdio_cb: the stream is reported as a bad descriptor. It returns
// ssize_t so that it can be the other arm of the conditionals in vfs_read and vfs_write.
ssize_t noStdioHook()
{
    osiErrno = OSI_EBADF;
    return -1;
}

// The file system's descriptor, encoded with its mount. A file system that
// hands out a descriptor beyond the 10 bits reserved for it would alias
// another mount's descriptors, so that file is closed again.
int encodeFd(vfs_entry_t *e, int local)
{
    if (local >= VFS_FD_LOCAL_MAX) {
        // The file system has already opened the file and the caller will never learn its
        // descriptor, so it is closed here or its slot would stay taken. The close result is
        // ignored, and osiErrno is set afterwards so that the close cannot overwrite OSI_EMFILE.
        if (e->ops.close != nullptr)
            e->ops.close(e->fs, local);
        osiErrno = OSI_EMFILE;
        return -1;
    }
    // With 10 bits for the local part, descriptor 5 of the mount with index 2 becomes 5 + (2 <<
    // 10) = 2053. A local 1024 on the same mount would give 3072, which is descriptor 0 of index
    // 3.
    return local + (e->index << VFS_FD_INDEX_SHIFT);
}

} // namespace

int vfs_open(const char *path, int flags, ...)
{
    int mode = 0;
    // The mode is fetched only with VFS_O_CREAT, because reading a variadic argument that the
    // caller did not pass is undefined. Without the flag the file system gets mode 0.
    if (flags & VFS_O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    char buf[VFS_PATH_MAX];
    const char *local;
    // buf holds the normalised path that local belongs to, so it has to live until the slot call
    // is over. The other path calls keep their buffer on the stack for the same reason.
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.open == nullptr)
        return (int)unsupported();
    // Has to be constructed before the slot runs, since it is what lets the caller's errno survive
    // a successful call.
    SlotCall call;
    int fd = (int)call.result(e->ops.open(e->fs, local, flags, mode));
    // encodeFd comes after result(), so the OSI_EMFILE it may set is final. A negative fd already
    // has its error in osiErrno.
    return fd < 0 ? -1 : encodeFd(e, fd);
}

int vfs_close(int fd)
{
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.close == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.close(e->fs, local));
}

// Descriptor 0 is served by the stdin hook and needs no mount. The hook's return value goes back
// unchanged, without the errno handling of SlotCall, so a hook has to follow the -1 with osiErrno
// convention itself.
ssize_t vfs_read(int fd, void *dst, size_t size)
{
    if (fd == kStdin)
        return g_stdio_cb.stdin_read != nullptr ? g_stdio_cb.stdin_read(dst, size) : noStdioHook();
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.read == nullptr)
        return unsupported();
    SlotCall call;
    return call.result(e->ops.read(e->fs, local, dst, size));
}

// Descriptors 1 and 2 go to their hooks, again without SlotCall. Descriptor 0 has no special case
// here and takes the mount lookup like any other number.
ssize_t vfs_write(int fd, const void *data, size_t size)
{
    if (fd == kStdout)
        return g_stdio_cb.stdout_write != nullptr ? g_stdio_cb.stdout_write(data, size) : noStdioHook();
    if (fd == kStderr)
        return g_stdio_cb.stderr_write != nullptr ? g_stdio_cb.stderr_write(data, size) : noStdioHook();
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.write == nullptr)
        return unsupported();
    SlotCall call;
    return call.result(e->ops.write(e->fs, local, data, size));
}

off_t vfs_lseek(int fd, off_t offset, int whence)
{
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.lseek == nullptr)
        return unsupported();
    SlotCall call;
    return call.result(e->ops.lseek(e->fs, local, offset, whence));
}

int vfs_fstat(int fd, struct stat *st)
{
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.fstat == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.fstat(e->fs, local, st));
}

int vfs_ftruncate(int fd, off_t length)
{
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.ftruncate == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.ftruncate(e->fs, local, length));
}

int vfs_sync(int fd)
{
    // Zero and negative numbers are refused before the mount lookup.
    if (fd <= 0) {
        osiErrno = OSI_EBADF;
        return -1;
    }
    int local;
    vfs_entry_t *e = entryOfFd(fd, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.fsync == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.fsync(e->fs, local));
}

int vfs_stat(const char *path, struct stat *st)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.stat == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.stat(e->fs, local, st));
}

// Uses the file system's own truncate slot. There is no fallback through open and ftruncate, so an
// empty slot means ENOSYS even when those two exist.
int vfs_truncate(const char *path, off_t length)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.truncate == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.truncate(e->fs, local, length));
}

int vfs_unlink(const char *path)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.unlink == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.unlink(e->fs, local));
}

int vfs_rename(const char *src, const char *dest)
{
    // Both local paths are handed to the slot together, so each needs its own buffer.
    char src_buf[VFS_PATH_MAX], dest_buf[VFS_PATH_MAX];
    const char *src_local, *dest_local;
    vfs_entry_t *e = resolve(src, src_buf, &src_local);
    if (e == nullptr)
        return -1;
    vfs_entry_t *dest_e = resolve(dest, dest_buf, &dest_local);
    if (dest_e == nullptr)
        return -1;
    // A file system can rename only within itself, so both paths must lead to the same mount
    // entry. The check precedes the one for an empty slot, so a rename across mounts gives
    // OSI_EXDEV whether or not the file system supports renaming.
    if (dest_e != e) {
        osiErrno = OSI_EXDEV;
        return -1;
    }
    if (e->ops.rename == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.rename(e->fs, src_local, dest_local));
}

int vfs_mkdir(const char *path, mode_t mode)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.mkdir == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.mkdir(e->fs, local, mode));
}

int vfs_rmdir(const char *path)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.rmdir == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.rmdir(e->fs, local));
}

int vfs_statvfs(const char *path, struct statvfs *out)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.statvfs == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.statvfs(e->fs, local, out));
}

int vfs_create(const char *path, int flags, size_t size)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    // The create handler is not read from e->ops like the other slots but looked up through
    // createHandlerOf; setCreateHandler is its counterpart.
    vfs_create_handler_t create = createHandlerOf(e);
    if (create == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(create(e->fs, local, flags, 0, size));
}

// ---- directory streams ----

DIR *vfs_opendir(const char *path)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return nullptr;
    if (e->ops.opendir == nullptr) {
        // Called only for the errno it sets; its numeric result has no use in a function that
        // returns a pointer.
        unsupported();
        return nullptr;
    }
    SlotCall call;
    DIR *dir = static_cast<DIR *>(call.pointer(e->ops.opendir(e->fs, local)));
    // Later calls receive nothing but the DIR pointer, so the stream itself has to carry its
    // mount. The index is shifted as in a descriptor and must still fit int16_t: with a shift of
    // 10, index 31 gives 31744, while 32 would give 32768 and overflow.
    if (dir != nullptr)
        dir->fs_index = (int16_t)(e->index << VFS_FD_INDEX_SHIFT);
    return dir;
}

// A caller that must tell the end of the directory from an error clears osiErrno before the call
// and looks at it after a NULL.
struct dirent *vfs_readdir(DIR *dir)
{
    vfs_entry_t *e = entryOfDir(dir);
    if (e == nullptr)
        return nullptr;
    if (e->ops.readdir == nullptr) {
        unsupported();
        return nullptr;
    }
    // NULL is also the end of the directory, so errno is the file system's.
    return e->ops.readdir(e->fs, dir);
}

// A negative error number from the slot comes back as -1 with osiErrno, unlike POSIX readdir_r,
// which returns the error number itself.
int vfs_readdir_r(DIR *dir, struct dirent *entry, struct dirent **out)
{
    vfs_entry_t *e = entryOfDir(dir);
    if (e == nullptr)
        return -1;
    if (e->ops.readdir_r == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.readdir_r(e->fs, dir, entry, out));
}

long vfs_telldir(DIR *dir)
{
    vfs_entry_t *e = entryOfDir(dir);
    if (e == nullptr)
        return -1;
    if (e->ops.telldir == nullptr)
        return unsupported();
    SlotCall call;
    return call.result(e->ops.telldir(e->fs, dir));
}

// Has no return value, so a bad stream or an empty slot shows only in osiErrno. The slot returns
// nothing either, which leaves SlotCall nothing to convert.
void vfs_seekdir(DIR *dir, long loc)
{
    vfs_entry_t *e = entryOfDir(dir);
    if (e == nullptr)
        return;
    if (e->ops.seekdir == nullptr) {
        unsupported();
        return;
    }
    e->ops.seekdir(e->fs, dir, loc);
}

int vfs_closedir(DIR *dir)
{
    vfs_entry_t *e = entryOfDir(dir);
    if (e == nullptr)
        return -1;
    if (e->ops.closedir == nullptr)
        return (int)unsupported();
    SlotCall call;
    // The stream record belongs to the file system and may be gone after this call, so dir is not
    // touched again.
    return (int)call.result(e->ops.closedir(e->fs, dir));
}

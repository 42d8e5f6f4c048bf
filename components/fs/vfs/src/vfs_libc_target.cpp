// The C library's file names bound to the virtual file system. Only the chip
// image carries them: in the host process the C library's own functions must
// stay in place for the simulator, so firmware code calls the vfs_* names.

#if defined(__arm__)

#include "vfs.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static_assert(O_RDONLY == VFS_O_RDONLY && O_WRONLY == VFS_O_WRONLY && O_RDWR == VFS_O_RDWR,
              "open flags of the file API are the C library's");
static_assert(O_APPEND == VFS_O_APPEND && O_CREAT == VFS_O_CREAT && O_TRUNC == VFS_O_TRUNC && O_EXCL == VFS_O_EXCL,
              "open flags of the file API are the C library's");

extern "C" {

int open(const char *path, int flags, ...)
{
    int mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    return vfs_open(path, flags, mode);
}

int close(int fd) { return vfs_close(fd); }
_READ_WRITE_RETURN_TYPE read(int fd, void *dst, size_t size) { return vfs_read(fd, dst, size); }
_READ_WRITE_RETURN_TYPE write(int fd, const void *data, size_t size) { return vfs_write(fd, data, size); }
off_t lseek(int fd, off_t offset, int whence) { return vfs_lseek(fd, offset, whence); }
// The system calls the C library's stdio falls back on (its string scanners
// bring them in).
int _close(int fd) { return vfs_close(fd); }
_READ_WRITE_RETURN_TYPE _read(int fd, void *dst, size_t size) { return vfs_read(fd, dst, size); }
_READ_WRITE_RETURN_TYPE _write(int fd, const void *data, size_t size) { return vfs_write(fd, data, size); }
off_t _lseek(int fd, off_t offset, int whence) { return vfs_lseek(fd, offset, whence); }
int fstat(int fd, struct stat *st) { return vfs_fstat(fd, st); }
int stat(const char *path, struct stat *st) { return vfs_stat(path, st); }
int truncate(const char *path, off_t length) { return vfs_truncate(path, length); }
int ftruncate(int fd, off_t length) { return vfs_ftruncate(fd, length); }
int unlink(const char *path) { return vfs_unlink(path); }
int rename(const char *src, const char *dest) { return vfs_rename(src, dest); }
int mkdir(const char *path, mode_t mode) { return vfs_mkdir(path, mode); }
int rmdir(const char *path) { return vfs_rmdir(path); }
int fsync(int fd) { return vfs_sync(fd); }
char *getcwd(char *buf, size_t size) { return vfs_getcwd(buf, size); }
char *realpath(const char *path, char *resolved) { return vfs_realpath(path, resolved); }

DIR *opendir(const char *path) { return vfs_opendir(path); }
struct dirent *readdir(DIR *dir) { return vfs_readdir(dir); }
int readdir_r(DIR *dir, struct dirent *entry, struct dirent **out) { return vfs_readdir_r(dir, entry, out); }
long telldir(DIR *dir) { return vfs_telldir(dir); }
void seekdir(DIR *dir, long loc) { vfs_seekdir(dir, loc); }
int closedir(DIR *dir) { return vfs_closedir(dir); }
int statvfs(const char *path, struct statvfs *buf) { return vfs_statvfs(path, buf); }

} // extern "C"

#endif

/* Virtual file system: one POSIX-style file interface over every file
 * system mounted at a path prefix ("/", "/modem", "/factory", "/ext", SD
 * cards, application volumes).
 *
 * A file system plugs in with a vfs_ops_t table and a context pointer
 * (vfs_register). The VFS normalises paths, picks the mount with the longest
 * matching prefix, hands the path below the prefix to the file system and
 * encodes the mount in every descriptor: local + 1024 * mount index.
 *
 * Results: the vfs_* calls return -1 (or NULL) and set osiErrno on failure.
 * Slots of vfs_ops_t may either set osiErrno themselves and return -1, or
 * return a negative error number (-OSI_ENOENT ...), which the VFS turns into
 * -1 with osiErrno set to its magnitude.
 *
 * The C-library names (open, read, write, close, lseek, stat, unlink, mkdir,
 * opendir, ...) are bound to these functions in the chip build only; the host
 * process keeps its own C library, so firmware code calls the vfs_* names. */
#ifndef VFS_H
#define VFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h> /* struct stat, S_IFDIR, S_IFREG: the same on both C libraries */
#include <sys/types.h>

#include "osi_compiler.h"
#include "osi_errno.h"

OSI_EXTERN_C_BEGIN

/* Open flags of the file API: the values of the chip's C library. They are
 * the firmware's own names because the host's <fcntl.h> uses other values. */
#define VFS_O_ACCMODE 0x0003
#define VFS_O_RDONLY 0x0000
#define VFS_O_WRONLY 0x0001
#define VFS_O_RDWR 0x0002
#define VFS_O_APPEND 0x0008
#define VFS_O_CREAT 0x0200
#define VFS_O_TRUNC 0x0400
#define VFS_O_EXCL 0x0800

/* lseek origins. */
#define VFS_SEEK_SET 0
#define VFS_SEEK_CUR 1
#define VFS_SEEK_END 2

/* Limits of the mount table and of paths. */
#define VFS_MOUNT_MAX 31          /* mount slots; index = slot + 1 */
#define VFS_PREFIX_MAX 14         /* characters of a mount prefix */
#define VFS_PATH_MAX 192          /* path buffer, NUL included */
#define VFS_FD_LOCAL_MAX 1024     /* a file system's own descriptors: 0..1023 */
#define VFS_FD_INDEX_SHIFT 10     /* bits 10..14 of a descriptor: the mount */
#define VFS_FD_INDEX_MASK 0x1f
#define VFS_DIRENT_NAME_MAX 256

/* vfs_ops_t.flags bit 0: hand the file system the full path, not the local one. */
#define VFS_NEED_REAL_PATH 0x1

/* Directory entry types (d_type). */
#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#endif
#ifndef DT_DIR
#define DT_DIR 4
#endif
#ifndef DT_REG
#define DT_REG 8
#endif

/* Directory stream header. Every file system's stream record begins with it;
 * opendir stores the mount index (shifted left by 10) in fs_index. */
typedef struct {
    int16_t fs_index;
    int16_t _reserved;
} DIR;

struct dirent {
    int d_ino;                          /* the entry's node number */
    unsigned char d_type;               /* DT_REG, DT_DIR, ... */
    char d_name[VFS_DIRENT_NAME_MAX];   /* NUL-terminated */
};

/* File-system statistics (statvfs). f_flag bit 0: mounted read-only. */
#define VFS_ST_RDONLY 0x1
struct statvfs {
    uint32_t f_bsize;   /* block size */
    uint32_t f_frsize;  /* fragment size */
    uint32_t f_blocks;  /* blocks in total, in f_frsize units */
    uint32_t f_bfree;   /* free blocks */
    uint32_t f_bavail;  /* free blocks for unprivileged users */
    uint32_t f_files;   /* file nodes */
    uint32_t f_ffree;   /* free file nodes */
    uint32_t f_favail;  /* free file nodes for unprivileged users */
    uint32_t f_fsid;    /* file-system id */
    uint32_t f_flag;    /* VFS_ST_RDONLY */
    uint32_t f_namemax; /* longest file name */
};

/* The operations a file system registers for a mount. Every slot but flags
 * may be NULL ("not supported": the call fails with OSI_ENOSYS). The first
 * argument is the context given to vfs_register; descriptor slots get the
 * file system's own descriptor (0..1023), path slots the local path. */
typedef struct vfs_ops {
    int flags; /* VFS_NEED_REAL_PATH */
    int (*umount)(void *fs);
    int (*remount)(void *fs, unsigned flags); /* flags: 0 read-write, 1 read-only */
    int (*open)(void *fs, const char *path, int flags, int mode);
    int (*close)(void *fs, int fd);
    ssize_t (*read)(void *fs, int fd, void *dst, size_t size);
    ssize_t (*write)(void *fs, int fd, const void *data, size_t size);
    off_t (*lseek)(void *fs, int fd, off_t offset, int whence);
    int (*fstat)(void *fs, int fd, struct stat *st);
    int (*stat)(void *fs, const char *path, struct stat *st);
    int (*truncate)(void *fs, const char *path, off_t length);
    int (*ftruncate)(void *fs, int fd, off_t length);
    int (*unlink)(void *fs, const char *path);
    int (*rename)(void *fs, const char *src, const char *dest);
    DIR *(*opendir)(void *fs, const char *path);
    struct dirent *(*readdir)(void *fs, DIR *dir);
    int (*readdir_r)(void *fs, DIR *dir, struct dirent *entry, struct dirent **out);
    long (*telldir)(void *fs, DIR *dir);
    void (*seekdir)(void *fs, DIR *dir, long loc);
    int (*closedir)(void *fs, DIR *dir);
    int (*mkdir)(void *fs, const char *path, mode_t mode);
    int (*rmdir)(void *fs, const char *path);
    int (*fsync)(void *fs, int fd);
    int (*statvfs)(void *fs, const char *path, struct statvfs *buf);
    int (*sfile_init)(void *fs, const char *path);
    ssize_t (*sfile_read)(void *fs, const char *path, void *dst, size_t size);
    ssize_t (*sfile_write)(void *fs, const char *path, const void *data, size_t size);
    ssize_t (*sfile_size)(void *fs, const char *path);
    ssize_t (*file_write)(void *fs, const char *path, const void *data, size_t size);
} vfs_ops_t;

/* One mount. */
typedef struct vfs_entry {
    vfs_ops_t ops;                    /* a copy of the registered table */
    void *fs;                         /* the file system's context */
    char prefix[VFS_PREFIX_MAX + 1];  /* NUL-terminated */
    int prefix_len;                   /* 1..14 */
    int index;                        /* 1..31: slot + 1 */
} vfs_entry_t;

/* Standard input, output and error hooks (descriptors 0, 1, 2). None is
 * installed by the system; with no hook the call returns -1. */
typedef struct {
    ssize_t (*stdin_read)(void *dst, size_t size);
    ssize_t (*stdout_write)(const void *data, size_t size);
    ssize_t (*stderr_write)(const void *data, size_t size);
} vfs_stdio_callback_t;
extern vfs_stdio_callback_t g_stdio_cb;

/* ---- mount table ---- */
int vfs_register(const char *base_path, const vfs_ops_t *ops, void *ctx);
int vfs_unregister(const char *base_path);
int vfs_umount(const char *path);
int vfs_remount(const char *path, unsigned flags);
void vfs_umount_all(void);
void *vfs_mount_handle(const char *path);
int vfs_mount_count(void);
int vfs_mount_points(const char **mp, size_t count);

/* ---- POSIX calls ---- */
int vfs_open(const char *path, int flags, ...); /* optional third argument: int mode */
int vfs_close(int fd);
ssize_t vfs_read(int fd, void *dst, size_t size);
ssize_t vfs_write(int fd, const void *data, size_t size);
off_t vfs_lseek(int fd, off_t offset, int whence);
int vfs_fstat(int fd, struct stat *st);
int vfs_stat(const char *path, struct stat *st);
int vfs_truncate(const char *path, off_t length);
int vfs_ftruncate(int fd, off_t length);
int vfs_unlink(const char *path);
int vfs_rename(const char *src, const char *dest);
DIR *vfs_opendir(const char *path);
struct dirent *vfs_readdir(DIR *dir);
int vfs_readdir_r(DIR *dir, struct dirent *entry, struct dirent **out);
long vfs_telldir(DIR *dir);
void vfs_seekdir(DIR *dir, long loc);
int vfs_closedir(DIR *dir);
int vfs_mkdir(const char *path, mode_t mode);
int vfs_rmdir(const char *path);
int vfs_statvfs(const char *path, struct statvfs *buf);
int vfs_sync(int fd);

/* ---- paths ---- */
char *vfs_getcwd(char *buf, size_t size);           /* always "/" */
char *vfs_realpath(const char *path, char *resolved); /* resolved: VFS_PATH_MAX bytes */
char *vfs_resolve_path(const char *base, const char *path, char *resolved);

/* Opens or creates a file with size bytes allocated; only file systems that
 * registered a create handler (FAT) support it, others fail with ENOSYS. */
typedef int (*vfs_create_handler_t)(void *fs, const char *path, int flags, int mode, size_t size);
int vfs_create(const char *path, int flags, size_t size);
/* Registers the create handler of the file system whose table is `ops`
 * (mounts are recognised by its open slot). */
void vfs_set_create_handler(const vfs_ops_t *ops, vfs_create_handler_t create);

/* ---- whole-file helpers ---- */
int vfs_sfile_init(const char *path);
ssize_t vfs_sfile_read(const char *path, void *dst, size_t size);
ssize_t vfs_sfile_write(const char *path, const void *data, size_t size);
ssize_t vfs_sfile_size(const char *path);
ssize_t vfs_file_read(const char *path, void *dst, size_t size);
ssize_t vfs_file_write(const char *path, const void *data, size_t size);
ssize_t vfs_file_size(const char *path);

/* ---- directory helpers ---- */
int vfs_mkpath(const char *path, mode_t mode);
int zorv_vfs_mkpath(const char *path, mode_t mode);
int vfs_mkfilepath(const char *path, mode_t mode);

/* How a tree is removed (vfs_rmtree); all zero is a plain removal. */
typedef struct {
    bool keep_top; /* empty `path` but keep it (a drive's top directory) */
    /* Called before each file is unlinked (NULL: nothing), for a pause or a
     * watchdog between removals. */
    void (*before_unlink)(const char *path, void *ctx);
    void *ctx;
    bool file_failed; /* out: the failure was a file that could not be unlinked */
} vfs_rmtree_t;

/* The one recursive remover: every file and directory below `path`, depth
 * first, then `path` itself unless how->keep_top (how may be NULL). The
 * listing is read again after a pass that removed something, until a pass
 * removes nothing, so no entry is missed where a listing moves as entries
 * go; entries that are neither files nor directories are left (the
 * directory's removal then fails). 0, or -1 at the first failure (a file, a
 * subdirectory, a listing or the directory itself) with osiErrno set:
 * nothing is reported removed that is still there. */
int vfs_rmtree(const char *path, vfs_rmtree_t *how);
/* vfs_rmtree keeping `path` / removing it. */
int vfs_rmchildren(const char *path);
int vfs_rmdir_recursive(const char *path);

OSI_EXTERN_C_END

#endif

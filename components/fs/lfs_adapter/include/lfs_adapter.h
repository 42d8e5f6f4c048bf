/* littlefs (version 1) volumes of the application image in the virtual file
 * system. The image brings the littlefs code: the porting layer hands the
 * adapter a table of entry points and up to five mounted volumes; the
 * adapter translates the POSIX-style operations to those entry points.
 *
 * The records below are the littlefs version 1 public records as the entry
 * points take them; the adapter only allocates them and never looks inside
 * but for "all zero" (a free file slot). */
#ifndef LFS_ADAPTER_H
#define LFS_ADAPTER_H

#include "osi_compiler.h"
#include "osi_types.h"
#include "vfs.h"

OSI_EXTERN_C_BEGIN

typedef struct lfs1 lfs1_t; /* the image's instance */
typedef struct {
    uint32_t opaque[16];
} lfs1_file_t;
typedef struct {
    uint32_t opaque[16];
} lfs1_dir_t;

#define LFS1_NAME_MAX 255
#define LFS1_TYPE_REG 0x11
#define LFS1_TYPE_DIR 0x22

struct lfs1_info {
    uint8_t type;
    uint32_t size;
    char name[LFS1_NAME_MAX + 1];
};

/* littlefs open flags. */
#define LFS1_O_RDONLY 1
#define LFS1_O_WRONLY 2
#define LFS1_O_RDWR 3
#define LFS1_O_CREAT 0x0100
#define LFS1_O_EXCL 0x0200
#define LFS1_O_TRUNC 0x0400
#define LFS1_O_APPEND 0x0800

typedef struct {
    int (*lfs1_file_open)(lfs1_t *lfs, lfs1_file_t *file, const char *path, int flags);
    int (*lfs1_file_close)(lfs1_t *lfs, lfs1_file_t *file);
    int32_t (*lfs1_file_read)(lfs1_t *lfs, lfs1_file_t *file, void *buffer, uint32_t size);
    int32_t (*lfs1_file_write)(lfs1_t *lfs, lfs1_file_t *file, const void *buffer, uint32_t size);
    int32_t (*lfs1_file_seek)(lfs1_t *lfs, lfs1_file_t *file, int32_t off, int whence);
    int32_t (*lfs1_file_size)(lfs1_t *lfs, lfs1_file_t *file);
    int (*lfs1_file_sync)(lfs1_t *lfs, lfs1_file_t *file);
    int (*lfs1_file_truncate)(lfs1_t *lfs, lfs1_file_t *file, uint32_t size);
    int (*lfs1_dir_open)(lfs1_t *lfs, lfs1_dir_t *dir, const char *path);
    int (*lfs1_dir_close)(lfs1_t *lfs, lfs1_dir_t *dir);
    int (*lfs1_dir_read)(lfs1_t *lfs, lfs1_dir_t *dir, struct lfs1_info *info);
    int (*lfs1_dir_seek)(lfs1_t *lfs, lfs1_dir_t *dir, uint32_t off);
    int32_t (*lfs1_dir_tell)(lfs1_t *lfs, lfs1_dir_t *dir);
    int (*lfs1_mkdir)(lfs1_t *lfs, const char *path);
    int (*lfs1_remove)(lfs1_t *lfs, const char *path);
    int (*lfs1_rename)(lfs1_t *lfs, const char *oldpath, const char *newpath);
    int (*lfs1_stat)(lfs1_t *lfs, const char *path, struct lfs1_info *info);
    int (*lfs1_traverse)(lfs1_t *lfs, int (*cb)(void *data, uint32_t block), void *data);
    int (*lfs1_unmount)(lfs1_t *lfs);
} lfs1_entries_t;

#define LFS_ADAPTER_VOLUMES 5
#define LFS_ADAPTER_FILES 30

typedef struct {
    char path[32];
    lfs1_t *lfs;
    uint32_t block_size;
    uint32_t block_count;
    void *flash_map; /* the porting layer's */
} lfs1_path_block_info;

/* The porting layer's registration: the entry points (copied; NULL empties
 * them) and up to five volumes. */
void lfsAdapterRegister(const lfs1_entries_t *entries, const lfs1_path_block_info *volumes, unsigned count);

/* Mounts the registered volume of `base_path` (re-registering it when it was
 * mounted before): 0, or -1 when the path is not registered, has no
 * instance, is "/" or lies at or under "/modem" or "/factory" (the system's
 * own file systems: errno EPERM), or the registration fails. */
int lfsVfsMount(const char *base_path);
extern const vfs_ops_t g_lfs_vfs_ops;

OSI_EXTERN_C_END

#endif

/* littlefs (version 1) volumes of the application image. The image brings
 * the littlefs code; the table below hands its entry points over. The file
 * system calls them on whatever thread uses a file of the volume. */
#ifndef VESSIK_LFS_H
#define VESSIK_LFS_H

#include <stdint.h>

#include "lfs_adapter.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* The instance's configuration record (56 bytes). */
typedef struct {
    void *context;
    int (*read)(const void *c, uint32_t block, uint32_t off, void *buffer, uint32_t size);
    int (*prog)(const void *c, uint32_t block, uint32_t off, const void *buffer, uint32_t size);
    int (*erase)(const void *c, uint32_t block);
    int (*sync)(const void *c);
    uint32_t read_size;
    uint32_t prog_size;
    uint32_t block_size;
    uint32_t block_count;
    uint32_t lookahead;
    void *read_buffer;
    void *prog_buffer;
    void *lookahead_buffer;
    void *file_buffer;
} lfs1_config_t;

/* The image's table: its instance, the instance's configuration and its 25
 * entry points in this order. */
typedef struct {
    lfs1_t *lfs;
    const lfs1_config_t *block_info;
    int (*mkdir)(lfs1_t *lfs, const char *path);
    int (*dir_open)(lfs1_t *lfs, lfs1_dir_t *dir, const char *path);
    int (*dir_close)(lfs1_t *lfs, lfs1_dir_t *dir);
    int (*dir_read)(lfs1_t *lfs, lfs1_dir_t *dir, struct lfs1_info *info);
    int (*dir_seek)(lfs1_t *lfs, lfs1_dir_t *dir, uint32_t off);
    int32_t (*dir_tell)(lfs1_t *lfs, lfs1_dir_t *dir);
    int (*dir_rewind)(lfs1_t *lfs, lfs1_dir_t *dir);
    int (*file_opencfg)(lfs1_t *lfs, lfs1_file_t *file, const char *path, int flags, const void *cfg);
    int (*file_open)(lfs1_t *lfs, lfs1_file_t *file, const char *path, int flags);
    int (*file_close)(lfs1_t *lfs, lfs1_file_t *file);
    int (*file_sync)(lfs1_t *lfs, lfs1_file_t *file);
    int32_t (*file_read)(lfs1_t *lfs, lfs1_file_t *file, void *buffer, uint32_t size);
    int32_t (*file_write)(lfs1_t *lfs, lfs1_file_t *file, const void *buffer, uint32_t size);
    int32_t (*file_seek)(lfs1_t *lfs, lfs1_file_t *file, int32_t off, int whence);
    int (*file_truncate)(lfs1_t *lfs, lfs1_file_t *file, uint32_t size);
    int32_t (*file_tell)(lfs1_t *lfs, lfs1_file_t *file);
    int (*file_rewind)(lfs1_t *lfs, lfs1_file_t *file);
    int32_t (*file_size)(lfs1_t *lfs, lfs1_file_t *file);
    int (*stat)(lfs1_t *lfs, const char *path, struct lfs1_info *info);
    int (*remove)(lfs1_t *lfs, const char *path);
    int (*rename)(lfs1_t *lfs, const char *oldpath, const char *newpath);
    int (*traverse)(lfs1_t *lfs, int (*cb)(void *data, uint32_t block), void *data);
    int (*format)(lfs1_t *lfs, const lfs1_config_t *config);
    int (*mount)(lfs1_t *lfs, const lfs1_config_t *config);
    int (*unmount)(lfs1_t *lfs);
} lfs1_operation;

/* Keeps the 19 entry points the file system uses (shared by all volumes). */
void Vessik_lfs_register(lfs1_operation *ops);
/* Records the volume of `base_path` (at most 5; the same path again reuses
 * its slot) on the flash named `flash_name` and mounts it: 0 or -1. */
int Vessik_lfs_mount(const char *base_path, lfs1_operation *ops, const char *flash_name);
/* The drive letter of the first volume on that flash; NULL when none. */
const char *Vessik_Flash_DiskSym_get(const char *flash_name);

OSI_EXTERN_C_END

#endif

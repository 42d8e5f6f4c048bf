/* The only writers of the module's small whole-file settings: each write
 * replaces the file whole, power-fail safely (vfs_sfile_write). Settings go
 * only under "/config", factory data only under "/factory", and the factory
 * partition is writable only for the moment of a write. */
#ifndef ZORV_VFS_FILE_H
#define ZORV_VFS_FILE_H

#include <stddef.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* `name` under "/config" (first 7 characters compared without case): size,
 * or -1 (NULL, size 0, another path, short write). */
int zorv_vfs_cfg_nv_write(const char *name, const void *data, size_t size);
/* `name` under "/factory" (8 characters without case): the partition is
 * remounted writable for the write and read-only after it, also on failure. */
int zorv_vfs_sfile_factory_write(const char *name, const void *data, size_t size);
/* size > 0: the bytes read, or -1; `data` is untouched on failure. */
int zorv_vfs_sfile_read(const char *name, void *data, size_t size);
/* Any path: size, or -1. */
int zorv_vfs_sfile_write(const char *name, const void *data, size_t size);

OSI_EXTERN_C_END

#endif

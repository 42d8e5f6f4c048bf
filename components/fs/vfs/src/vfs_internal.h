// Internals shared by the files of the virtual file system.
#ifndef VFS_INTERNAL_H
#define VFS_INTERNAL_H

#include "vfs.h"

namespace vfs {

extern vfs_entry_t *gMounts[VFS_MOUNT_MAX];

// Normalises `path` into `out` (VFS_PATH_MAX bytes); false with osiErrno set.
bool normalise(const char *path, char *out);
// The mount of a normalised path (longest prefix at a component boundary)
// and the path to hand to its file system; NULL with ENOENT.
vfs_entry_t *selectMount(const char *normalised, const char **local);
// normalise + selectMount; `buf` (VFS_PATH_MAX bytes) keeps the normalised path.
vfs_entry_t *resolve(const char *path, char *buf, const char **local);
// The mount of a descriptor and the file system's own descriptor; NULL with EBADF.
vfs_entry_t *entryOfFd(int fd, int *local);
// The mount of a directory stream; NULL with EINVAL.
vfs_entry_t *entryOfDir(DIR *dir);
// Fails with ENOSYS (a slot the file system left empty).
long unsupported();
vfs_create_handler_t createHandlerOf(const vfs_entry_t *e);
void setCreateHandler(const vfs_ops_t *ops, vfs_create_handler_t create);

// Wraps one call into a file system: the caller's errno survives a success,
// a negative error number becomes -1 with osiErrno, and a bare -1 without an
// errno becomes EIO.
class SlotCall {
public:
    SlotCall();
    long result(long r);
    void *pointer(void *p);

private:
    int saved;
};

} // namespace vfs

#endif

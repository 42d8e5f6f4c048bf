// Whole-file helpers for small settings files. A file system may supply its
// own (SFFS replaces a file power-safely); otherwise they are built from
// open, read, write and close.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('V', 'F', 'S', ' ')

#include "vfs.h"
#include "vfs_internal.h"

#include <stdlib.h>
#include <string.h>

#include "osi_trace.h"

using namespace vfs;

namespace {

// Reads, writes and measures whole files in one call, using a file system's own operation where it
// has one and a descriptor opened for the call otherwise. The vfs_sfile functions resolve the path
// once, give the file system its local part and give the open-based fallback the normalised path,
// which vfs_open takes as a full path. A settings write first reads the stored file back and
// returns early when nothing changed. The vfs_file functions do not compare, so each write goes
// through.
constexpr int kCreateTruncate = VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC;
static_assert(kCreateTruncate == 0x602, "whole-file writes open with O_RDWR|O_CREAT|O_TRUNC");

// Reads until `size` bytes or the end of the file.
ssize_t readFully(int fd, void *dst, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = vfs_read(fd, static_cast<char *>(dst) + done, size - done);
        if (n < 0)
            return -1;
        // The end of the file is not an error: the caller gets the shorter count. An error after
        // some bytes gives -1 and drops the count.
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t writeFully(int fd, const void *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = vfs_write(fd, static_cast<const char *>(data) + done, size - done);
        if (n < 0)
            return -1;
        // A write that takes nothing would otherwise loop forever. The short count is returned, so
        // callers must compare it with size.
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Closes and keeps the first error: a failed close may mean unwritten data.
ssize_t closeWith(int fd, ssize_t result)
{
    // A close that succeeds may still change osiErrno, so the value left by the transfer is put
    // back.
    int saved = osiErrno;
    if (vfs_close(fd) != 0)
        return -1;
    osiErrno = saved;
    return result;
}

ssize_t readByOpen(const char *path, void *dst, size_t size)
{
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0)
        return -1;
    // The argument is evaluated first, so the read is finished before closeWith closes the
    // descriptor.
    return closeWith(fd, readFully(fd, dst, size));
}

ssize_t writeByOpen(const char *path, const void *data, size_t size)
{
    // Opening truncates, so the old content is gone before the first new byte is written.
    int fd = vfs_open(path, kCreateTruncate, 0666);
    if (fd < 0)
        return -1;
    return closeWith(fd, writeFully(fd, data, size));
}

ssize_t sizeByOpen(const char *path)
{
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0)
        return -1;
    struct stat st;
    ssize_t size = vfs_fstat(fd, &st) == 0 ? (ssize_t)st.st_size : -1;
    return closeWith(fd, size);
}

ssize_t sfileRead(vfs_entry_t *e, const char *path, const char *local, void *dst, size_t size)
{
    if (e->ops.sfile_read == nullptr)
        return readByOpen(path, dst, size);
    SlotCall call;
    return call.result(e->ops.sfile_read(e->fs, local, dst, size));
}

// True when the stored file holds exactly `size` bytes equal to `data`.
// One byte more than `size` is read, so a longer file is never "the same".
bool sameAsStored(vfs_entry_t *e, const char *path, const char *local, const void *data, size_t size, bool *no_memory)
{
    // The extra byte exposes a longer file: with "abcd" stored and "abc" to write, up to 4 bytes
    // are read, and 4 is not 3. It also keeps the allocation above zero for an empty record.
    auto *stored = static_cast<char *>(malloc(size + 1));
    if (stored == nullptr) {
        *no_memory = true;
        return false;
    }
    // A missing file is normal on a first write, so the error of this trial read must not reach
    // the caller.
    int saved = osiErrno;
    ssize_t n = sfileRead(e, path, local, stored, size + 1);
    osiErrno = saved;
    // A failed read gives -1, which never equals size, so the write goes ahead. memcmp is skipped
    // for size 0 because data may then be null.
    bool same = n == (ssize_t)size && (size == 0 || memcmp(stored, data, size) == 0);
    free(stored);
    return same;
}

} // namespace

int vfs_sfile_init(const char *path)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.sfile_init != nullptr) {
        SlotCall call;
        return (int)call.result(e->ops.sfile_init(e->fs, local));
    }
    // Without an operation of its own, a file system passes when the file can be opened and
    // measured; an empty file is fine.
    return sizeByOpen(buf) < 0 ? -1 : 0;
}

ssize_t vfs_sfile_read(const char *path, void *dst, size_t size)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    return sfileRead(e, buf, local, dst, size);
}

ssize_t vfs_sfile_write(const char *path, const void *data, size_t size)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (data == nullptr && size != 0) {
        osiErrno = OSI_EINVAL;
        return -1;
    }
    bool no_memory = false;
    // Writing 0 bytes to an empty file stops here, but a missing file fails the comparison and is
    // still created.
    if (sameAsStored(e, buf, local, data, size, &no_memory)) {
        OSI_LOGD("vfs: %s same data", buf);
        return (ssize_t)size;
    }
    // If there is no memory for the comparison the write is refused and the stored file is not
    // touched.
    if (no_memory) {
        osiErrno = OSI_ENOMEM;
        return -1;
    }
    if (e->ops.sfile_write != nullptr) {
        SlotCall call;
        return call.result(e->ops.sfile_write(e->fs, local, data, size));
    }
    return writeByOpen(buf, data, size);
}

ssize_t vfs_sfile_size(const char *path)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.sfile_size != nullptr) {
        SlotCall call;
        return call.result(e->ops.sfile_size(e->fs, local));
    }
    return sizeByOpen(buf);
}

ssize_t vfs_file_read(const char *path, void *dst, size_t size)
{
    return readByOpen(path, dst, size);
}

// Skips the comparison that vfs_sfile_write makes, so identical content is written again.
ssize_t vfs_file_write(const char *path, const void *data, size_t size)
{
    char buf[VFS_PATH_MAX];
    const char *local;
    vfs_entry_t *e = resolve(path, buf, &local);
    if (e == nullptr)
        return -1;
    if (e->ops.file_write != nullptr) {
        SlotCall call;
        return call.result(e->ops.file_write(e->fs, local, data, size));
    }
    return writeByOpen(buf, data, size);
}

// Uses stat, so unlike the fallback of vfs_sfile_size it does not open the file.
ssize_t vfs_file_size(const char *path)
{
    struct stat st;
    if (vfs_stat(path, &st) != 0)
        return -1;
    return (ssize_t)st.st_size;
}

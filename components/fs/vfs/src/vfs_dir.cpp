// Directory helpers: creating every directory of a path, emptying and
// removing a directory tree.

#include "vfs.h"
#include "vfs_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace vfs;

namespace {

constexpr size_t kChildPathSize = 448;

struct MkdirsResult {
    int result = 0;     // 0, or -1 with osiErrno
    int last = -1;      // result of the last mkdir; -1 with EEXIST when none ran
    int last_errno = OSI_EEXIST;
};

// mkdir on the path cut after each component below the mount point, first to
// last (the last one left out for a file path). Existing directories are fine.
MkdirsResult makeDirectories(const char *path, mode_t mode, bool skip_last)
{
    MkdirsResult r;
    char buf[VFS_PATH_MAX];
    vfs_entry_t *e = resolve(path, buf, nullptr);
    if (e == nullptr) {
        r.result = -1;
        return r;
    }
    char *p = buf + (e->prefix_len == 1 ? 0 : e->prefix_len);
    for (;;) {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            break;
        char *end = p;
        while (*end != '\0' && *end != '/')
            ++end;
        bool is_last = *end == '\0';
        if (is_last && skip_last)
            break;
        char saved = *end;
        *end = '\0';
        r.last = vfs_mkdir(buf, mode);
        r.last_errno = osiErrno;
        *end = saved;
        if (r.last != 0 && r.last_errno != OSI_EEXIST) {
            r.result = -1;
            return r;
        }
        p = end;
    }
    return r;
}

bool isDotEntry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The next entry: readdir_r where the file system has it, else readdir.
int nextEntry(DIR *dir, struct dirent *entry, struct dirent **out)
{
    int saved = osiErrno;
    int r = vfs_readdir_r(dir, entry, out);
    if (r == 0 || osiErrno != OSI_ENOSYS)
        return r;
    osiErrno = 0;
    struct dirent *next = vfs_readdir(dir);
    if (next == nullptr) {
        *out = nullptr;
        if (osiErrno != 0)
            return -1;
        osiErrno = saved;
        return 0;
    }
    *entry = *next;
    *out = entry;
    osiErrno = saved;
    return 0;
}

int removeChild(const char *child, unsigned char type)
{
    if (type == DT_REG)
        return vfs_unlink(child);
    if (type == DT_DIR)
        return vfs_rmdir_recursive(child);
    return 0; // neither a file nor a directory: left alone
}

int walkAndRemove(const char *path, DIR *dir, struct dirent *entry, char *child)
{
    for (;;) {
        struct dirent *out = nullptr;
        if (nextEntry(dir, entry, &out) != 0)
            return -1;
        if (out == nullptr)
            return 0;
        // A file system that lists "." or ".." must not send the walk upwards.
        if (isDotEntry(out->d_name))
            continue;
        if (snprintf(child, kChildPathSize, "%s/%s", path, out->d_name) >= (int)kChildPathSize) {
            osiErrno = OSI_ENAMETOOLONG;
            return -1;
        }
        if (removeChild(child, out->d_type) != 0)
            return -1;
    }
}

} // namespace

int vfs_mkpath(const char *path, mode_t mode)
{
    return makeDirectories(path, mode, false).result;
}

int zorv_vfs_mkpath(const char *path, mode_t mode)
{
    MkdirsResult r = makeDirectories(path, mode, false);
    if (r.result != 0)
        return -1;
    if (r.last != 0)
        osiErrno = r.last_errno;
    return r.last;
}

int vfs_mkfilepath(const char *path, mode_t mode)
{
    return makeDirectories(path, mode, true).result;
}

int vfs_rmchildren(const char *path)
{
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr)
        return -1;
    auto *entry = static_cast<struct dirent *>(malloc(sizeof(struct dirent)));
    auto *child = static_cast<char *>(malloc(kChildPathSize));
    int result;
    if (entry == nullptr || child == nullptr) {
        osiErrno = OSI_ENOMEM;
        result = -1;
    } else {
        result = walkAndRemove(path, dir, entry, child);
    }
    int saved = osiErrno;
    vfs_closedir(dir);
    osiErrno = saved;
    free(entry);
    free(child);
    return result;
}

int vfs_rmdir_recursive(const char *path)
{
    if (vfs_rmchildren(path) != 0)
        return -1;
    return vfs_rmdir(path);
}

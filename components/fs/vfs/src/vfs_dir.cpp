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

// One pass over the listing of `path`: files are unlinked, directories
// removed whole. `removed` tells whether anything went.
int removePass(const char *path, vfs_rmtree_t &how, struct dirent *entry, char *child, bool &removed);

// The tree at `path`: passes until one removes nothing, then the directory
// itself unless it is kept.
int removeTree(const char *path, bool keepTop, vfs_rmtree_t &how, struct dirent *entry)
{
    auto *child = static_cast<char *>(malloc(kChildPathSize));
    if (child == nullptr) {
        osiErrno = OSI_ENOMEM;
        how.file_failed = false;
        return -1;
    }
    int result = 0;
    for (bool removed = true; removed && result == 0;)
        result = removePass(path, how, entry, child, removed);
    free(child);
    if (result != 0)
        return -1;
    if (!keepTop && vfs_rmdir(path) != 0) {
        how.file_failed = false;
        return -1;
    }
    return 0;
}

int removePass(const char *path, vfs_rmtree_t &how, struct dirent *entry, char *child, bool &removed)
{
    removed = false;
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr) {
        how.file_failed = false;
        return -1;
    }
    // "/" has no name before the separator.
    const char *sep = path[0] != '\0' && path[strlen(path) - 1] == '/' ? "" : "/";
    int result = 0;
    for (;;) {
        struct dirent *out = nullptr;
        if (nextEntry(dir, entry, &out) != 0) {
            how.file_failed = false;
            result = -1;
            break;
        }
        if (out == nullptr)
            break;
        // A file system that lists "." or ".." must not send the walk upwards.
        if (isDotEntry(out->d_name))
            continue;
        if (snprintf(child, kChildPathSize, "%s%s%s", path, sep, out->d_name) >= (int)kChildPathSize) {
            osiErrno = OSI_ENAMETOOLONG;
            how.file_failed = false;
            result = -1;
            break;
        }
        if (out->d_type == DT_REG) {
            if (how.before_unlink != nullptr)
                how.before_unlink(child, how.ctx);
            if (vfs_unlink(child) != 0) {
                how.file_failed = true;
                result = -1;
                break;
            }
        } else if (out->d_type == DT_DIR) {
            if (removeTree(child, false, how, entry) != 0) {
                result = -1;
                break;
            }
        } else {
            continue; // neither a file nor a directory: left alone
        }
        removed = true;
    }
    int saved = osiErrno;
    vfs_closedir(dir);
    osiErrno = saved;
    return result;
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

int vfs_rmtree(const char *path, vfs_rmtree_t *how)
{
    vfs_rmtree_t plain = {};
    vfs_rmtree_t &h = how != nullptr ? *how : plain;
    h.file_failed = false;
    if (path == nullptr || path[0] == '\0') {
        osiErrno = OSI_EINVAL;
        return -1;
    }
    auto *entry = static_cast<struct dirent *>(malloc(sizeof(struct dirent)));
    if (entry == nullptr) {
        osiErrno = OSI_ENOMEM;
        return -1;
    }
    int result = removeTree(path, h.keep_top, h, entry);
    free(entry);
    return result;
}

int vfs_rmchildren(const char *path)
{
    vfs_rmtree_t how = {};
    how.keep_top = true;
    return vfs_rmtree(path, &how);
}

int vfs_rmdir_recursive(const char *path)
{
    return vfs_rmtree(path, nullptr);
}

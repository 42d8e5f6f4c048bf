// The settings and factory file writers: whole-file safe writes, confined to
// their folders, the factory partition writable only during a write.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'F', 'S')

#include "zorv_vfs_file.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "osi_api.h"
#include "vfs.h"

namespace {

// Checks names and arguments of small whole-file writes before passing them to vfs_sfile_write,
// and turns a short count into -1. The config and factory writers refuse names that do not start
// with their folder or that climb out of it, and the factory one also brackets the write with two
// remounts. Reading goes through a temporary buffer, so a failed read leaves the caller's data as
// it was.
constexpr char kConfigDir[] = "/config";
constexpr char kFactoryDir[] = "/factory";

bool startsWithNoCase(const char *name, const char *dir)
{
    return strncasecmp(name, dir, strlen(dir)) == 0;
}

/* A ".." segment would lead the name out of its folder once the VFS
 * normalises it. */
bool climbs(const char *name)
{
    // Only a whole .. segment counts: /config/../x is refused, while /config/a..b passes. Stepping
    // on by one character also finds overlapping dots.
    for (const char *p = strstr(name, ".."); p != nullptr; p = strstr(p + 1, "..")) {
        bool starts = p == name || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends)
            return true;
    }
    return false;
}

int wholeWrite(const char *name, const void *data, size_t size)
{
    ssize_t n = vfs_sfile_write(name, data, size);
    return n == (ssize_t)size ? (int)size : -1;
}

} // namespace

extern "C" {

int zorv_vfs_sfile_write(const char *name, const void *data, size_t size)
{
    if (name == nullptr || data == nullptr || size == 0)
        return -1;
    return wholeWrite(name, data, size);
}

int zorv_vfs_cfg_nv_write(const char *name, const void *data, size_t size)
{
    if (name == nullptr || data == nullptr || size == 0 || !startsWithNoCase(name, kConfigDir) ||
        climbs(name))
        return -1;
    return wholeWrite(name, data, size);
}

int zorv_vfs_sfile_factory_write(const char *name, const void *data, size_t size)
{
    if (name == nullptr || data == nullptr || size == 0 || !startsWithNoCase(name, kFactoryDir) ||
        climbs(name))
        return -1;
    // The arguments are checked first, so a refused call never makes the partition writable; the
    // result is kept until the second remount is done.
    vfs_remount(kFactoryDir, 0);
    int ret = wholeWrite(name, data, size);
    vfs_remount(kFactoryDir, 1);
    return ret;
}

int zorv_vfs_sfile_read(const char *name, void *data, size_t size)
{
    if (name == nullptr || data == nullptr || size == 0)
        return -1;
    void *tmp = malloc(size);
    if (tmp == nullptr)
        return -1;
    ssize_t n = vfs_file_read(name, tmp, size);
    // A shorter file fills only the first n bytes; a count of 0 copies nothing and is returned as
    // 0.
    if (n > 0)
        memcpy(data, tmp, (size_t)n);
    free(tmp);
    return n >= 0 ? (int)n : -1;
}

} // extern "C"

/* For tests: whole-file stores (vfs_sfile_read, vfs_sfile_write,
 * vfs_sfile_size, vfs_unlink) over files kept in host memory, mounted at a
 * prefix. The files outlive power cycles of the chip, as flash does, and the
 * test can read and change them from the host. */
#ifndef SIM_MEMFILES_H
#define SIM_MEMFILES_H

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "osi_errno.h"
#include "sim_harness.h"
#include "vfs.h"

namespace sim::memfiles {

using Files = std::map<std::string, std::vector<uint8_t>>;

/* Local paths (without the prefix) to contents. */
inline Files &files()
{
    static Files f;
    return f;
}

inline ssize_t read(void *, const char *path, void *dst, size_t size)
{
    HostAllocScope host;
    auto it = files().find(path);
    if (it == files().end())
        return -OSI_ENOENT;
    const size_t n = std::min(size, it->second.size());
    memcpy(dst, it->second.data(), n);
    return ssize_t(n);
}

inline ssize_t write(void *, const char *path, const void *data, size_t size)
{
    HostAllocScope host;
    const auto *p = static_cast<const uint8_t *>(data);
    files()[path] = std::vector<uint8_t>(p, p + size);
    return ssize_t(size);
}

inline ssize_t size(void *, const char *path)
{
    HostAllocScope host;
    auto it = files().find(path);
    return it == files().end() ? -OSI_ENOENT : ssize_t(it->second.size());
}

inline int unlink(void *, const char *path)
{
    HostAllocScope host;
    return files().erase(path) > 0 ? 0 : -OSI_ENOENT;
}

/* On a firmware thread, after every power-on. */
inline bool mount(const char *prefix)
{
    static vfs_ops_t ops;
    memset(&ops, 0, sizeof ops);
    ops.sfile_read = read;
    ops.sfile_write = write;
    ops.sfile_size = size;
    ops.unlink = unlink;
    return vfs_register(prefix, &ops, nullptr) == 0;
}

} // namespace sim::memfiles

#endif

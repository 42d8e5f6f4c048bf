// The mount table, path resolution and the POSIX calls of the virtual file
// system. There is no lock here: mounts change only at start-up and through
// explicit mount calls, and every file system serialises its own operations.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('V', 'F', 'S', ' ')

#include "vfs.h"
#include "vfs_internal.h"
#include "vfs_internal_hooks.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "osi_trace.h"

// Finds the mounted file system that serves a path, descriptor or directory handle, and keeps the
// table of mounts. A path is normalised into the caller's buffer and matched against the mount
// prefixes; the longest match wins and yields the entry plus the form of the path that file system
// expects. Descriptors and directory handles carry a slot number and skip the matching.
// Registering fills a free slot of gMounts and unmounting frees it, so an entry pointer is good
// only while its mount stays. SlotCall turns a file system's failure into -1 or null with osiErrno
// set.
vfs_stdio_callback_t g_stdio_cb;

namespace vfs {

// An entry keeps its slot for life, because the slot number is part of the descriptors it serves.
// Removal therefore leaves a hole and never shifts the others.
vfs_entry_t *gMounts[VFS_MOUNT_MAX];

namespace {

// Keyed by the open function, not by the address of the ops table, since each mount holds its own
// copy of that table. Mounts with the same open function share one handler.
struct CreateHandler {
    int (*open)(void *, const char *, int, int);
    vfs_create_handler_t create;
};
constexpr int kCreateHandlerMax = 4;
CreateHandler gCreateHandlers[kCreateHandlerMax];

bool isSeparator(char c) { return c == '/'; }

// One path component of a sequence of path strings, walked from the end:
// the strings are joined as if by '/'.
struct ReverseComponents {
    const char *const *parts;
    int part;        // current string, counting down
    const char *pos; // one past the next character to look at in parts[part]

    // With a count of 0, part starts at -1 and previous() reports the beginning at once.
    ReverseComponents(const char *const *p, int count) : parts(p), part(count - 1), pos(nullptr)
    {
        if (part >= 0)
            pos = parts[part] + strlen(parts[part]);
    }

    // The previous component (empty ones skipped); false at the beginning.
    bool previous(const char **start, size_t *len)
    {
        while (part >= 0) {
            const char *begin = parts[part];
            // Trailing and doubled separators go here, so "a//b/" yields b and then a.
            while (pos > begin && isSeparator(pos[-1]))
                --pos;
            // This string is used up, so the walk moves to the end of the one before it. An empty
            // string also ends here and adds nothing.
            if (pos == begin) {
                if (--part >= 0)
                    pos = parts[part] + strlen(parts[part]);
                continue;
            }
            const char *end = pos;
            while (pos > begin && !isSeparator(pos[-1]))
                --pos;
            *start = pos;
            *len = (size_t)(end - pos);
            return true;
        }
        return false;
    }
};

bool isDot(const char *s, size_t n) { return n == 1 && s[0] == '.'; }
bool isDotDot(const char *s, size_t n) { return n == 2 && s[0] == '.' && s[1] == '.'; }

// Normalises the join of `parts` into `out` (VFS_PATH_MAX bytes). Walking
// from the end lets ".." drop components without any limit on the input's
// length; only the result must fit.
bool normaliseJoined(const char *const *parts, int count, char *out)
{
    // The result is built right to left in a scratch buffer and copied out last, so a failure
    // leaves out untouched and out may even overlap an input.
    char tmp[VFS_PATH_MAX];
    size_t pos = VFS_PATH_MAX - 1;
    tmp[pos] = '\0';
    ReverseComponents walk(parts, count);
    unsigned skip = 0;
    const char *comp;
    size_t len;
    while (walk.previous(&comp, &len)) {
        if (isDot(comp, len))
            continue;
        if (isDotDot(comp, len)) {
            // Each ".." cancels the next real component on the way to the front. In "/a/b/../c", c
            // is kept, ".." sets skip to 1, b uses it up and a is kept: "/a/c". A skip left over
            // at the front is dropped, so "/../a" gives "/a".
            ++skip;
            continue;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        // pos is the number of bytes still free in front; a component takes len of them plus one
        // for its '/'.
        if (len + 1 > pos) {
            osiErrno = OSI_ENAMETOOLONG;
            return false;
        }
        pos -= len;
        memcpy(&tmp[pos], comp, len);
        tmp[--pos] = '/';
    }
    // Nothing was kept, as for "/" or "a/..", so the result is the root. Only the root ends in
    // '/'.
    if (pos == VFS_PATH_MAX - 1)
        tmp[--pos] = '/';
    memmove(out, &tmp[pos], VFS_PATH_MAX - pos);
    return true;
}

int slotOfIndex(int index)
{
    // Indexes count from 1, so 0 stands for no mount. An empty slot also gives -1, which refuses a
    // descriptor whose mount is gone while the slot stays free.
    if (index < 1 || index > VFS_MOUNT_MAX)
        return -1;
    return gMounts[index - 1] != nullptr ? index - 1 : -1;
}

} // namespace

// out must hold VFS_PATH_MAX bytes. A relative path is taken from the root, so "a/b" becomes
// "/a/b", in line with vfs_getcwd.
bool normalise(const char *path, char *out)
{
    if (path == nullptr || out == nullptr) {
        osiErrno = OSI_EINVAL;
        return false;
    }
    if (path[0] == '\0') {
        osiErrno = OSI_ENOENT;
        return false;
    }
    return normaliseJoined(&path, 1, out);
}

vfs_entry_t *selectMount(const char *normalised, const char **local)
{
    vfs_entry_t *best = nullptr;
    for (vfs_entry_t *e : gMounts) {
        if (e == nullptr || strncmp(normalised, e->prefix, (size_t)e->prefix_len) != 0)
            continue;
        char next = normalised[e->prefix_len];
        // A prefix has to end at a component boundary: "/data" covers "/data" and "/data/x" but
        // not "/database". The root prefix, length 1, already ends in its own '/' and covers
        // everything.
        bool boundary = e->prefix_len == 1 || next == '\0' || next == '/';
        if (boundary && (best == nullptr || e->prefix_len > best->prefix_len))
            best = e;
    }
    if (best == nullptr) {
        osiErrno = OSI_ENOENT;
        return nullptr;
    }
    if (local != nullptr) {
        if (best->ops.flags & VFS_NEED_REAL_PATH) {
            *local = normalised;
        } else {
            // For "/data/x" a mount at "/data" gets "x", a root mount gets "data/x", and the mount
            // point itself gives an empty string. local points into the normalised path, so that
            // buffer must outlive it.
            const char *rest = normalised + (best->prefix_len == 1 ? 0 : best->prefix_len);
            *local = rest[0] == '/' ? rest + 1 : rest;
        }
    }
    return best;
}

vfs_entry_t *resolve(const char *path, char *buf, const char **local)
{
    if (!normalise(path, buf))
        return nullptr;
    return selectMount(buf, local);
}

vfs_entry_t *entryOfFd(int fd, int *local)
{
    // The upper bits hold the mount's index and the lower ones the file system's own number. An
    // index of 0 passes this test but is refused by slotOfIndex.
    if (fd < 0 || (fd >> VFS_FD_INDEX_SHIFT) > VFS_FD_INDEX_MASK) {
        osiErrno = OSI_EBADF;
        return nullptr;
    }
    int slot = slotOfIndex(fd >> VFS_FD_INDEX_SHIFT);
    if (slot < 0) {
        osiErrno = OSI_EBADF;
        return nullptr;
    }
    *local = fd & (VFS_FD_LOCAL_MAX - 1);
    return gMounts[slot];
}

vfs_entry_t *entryOfDir(DIR *dir)
{
    // A directory handle holds only the shifted index, so stray low bits are refused before the
    // lookup.
    if (dir == nullptr || (dir->fs_index & (VFS_FD_LOCAL_MAX - 1)) != 0) {
        osiErrno = OSI_EINVAL;
        return nullptr;
    }
    int slot = slotOfIndex(dir->fs_index >> VFS_FD_INDEX_SHIFT);
    if (slot < 0) {
        osiErrno = OSI_EINVAL;
        return nullptr;
    }
    return gMounts[slot];
}

// Must be constructed before the file system is called: clearing osiErrno lets result() and
// pointer() see whether the call set it, and the old value is put back on success.
SlotCall::SlotCall() : saved(osiErrno) { osiErrno = 0; }

long SlotCall::result(long r)
{
    if (r >= 0) {
        osiErrno = saved;
        return r;
    }
    // Two error styles are accepted. A return of -5 becomes -1 with osiErrno 5, while a plain -1
    // keeps the osiErrno the file system set.
    if (r < -1)
        osiErrno = (int)-r;
    else if (osiErrno == 0)
        osiErrno = OSI_EIO; // a file system that failed without saying why
    return -1;
}

void *SlotCall::pointer(void *p)
{
    if (p != nullptr)
        osiErrno = saved;
    else if (osiErrno == 0)
        osiErrno = OSI_EIO;
    return p;
}

long unsupported()
{
    osiErrno = OSI_ENOSYS;
    return -1;
}

vfs_create_handler_t createHandlerOf(const vfs_entry_t *e)
{
    for (const CreateHandler &h : gCreateHandlers) {
        // A row whose create was set to null is passed over, so the caller sees no handler.
        if (h.create != nullptr && h.open == e->ops.open)
            return h.create;
    }
    return nullptr;
}

void setCreateHandler(const vfs_ops_t *ops, vfs_create_handler_t create)
{
    if (ops == nullptr || ops->open == nullptr)
        return;
    CreateHandler *free_slot = nullptr;
    for (CreateHandler &h : gCreateHandlers) {
        // The search for the same open function covers the whole table before a free row is used,
        // so one function never gets two rows. A null create switches the handler off but keeps
        // the row taken.
        if (h.open == ops->open) {
            h.create = create;
            return;
        }
        if (free_slot == nullptr && h.open == nullptr)
            free_slot = &h;
    }
    if (free_slot != nullptr)
        *free_slot = CreateHandler{ops->open, create};
    else
        OSI_LOGE("vfs: no room for another create handler");
}

namespace {

bool validMountPath(const char *base_path, char *normalised)
{
    // The base must be absolute, although normalise alone would accept a relative one. The length
    // limit applies to the normalised form, and every failure is reported as EINVAL.
    if (base_path == nullptr || base_path[0] != '/' || !normalise(base_path, normalised) ||
        strlen(normalised) > VFS_PREFIX_MAX) {
        osiErrno = OSI_EINVAL;
        return false;
    }
    return true;
}

int slotOfPrefix(const char *prefix)
{
    for (int i = 0; i < VFS_MOUNT_MAX; ++i) {
        if (gMounts[i] != nullptr && strcmp(gMounts[i]->prefix, prefix) == 0)
            return i;
    }
    return -1;
}

// Does not call the file system's umount. The entry is freed, so prefix pointers handed out by
// vfs_mount_points die with it.
void removeSlot(int slot)
{
    free(gMounts[slot]);
    gMounts[slot] = nullptr;
}

// The mount whose point is exactly `path`, for the unmount and remount calls.
vfs_entry_t *mountPointOf(const char *path)
{
    char buf[VFS_PATH_MAX];
    vfs_entry_t *e = resolve(path, buf, nullptr);
    if (e == nullptr)
        return nullptr;
    // resolve returns the mount that covers the path. With a mount at "/data", "/data/x" gets this
    // far but is not a mount point.
    if (strcmp(buf, e->prefix) != 0) {
        osiErrno = OSI_ENOENT;
        return nullptr;
    }
    return e;
}

int unmountEntry(vfs_entry_t *e)
{
    // Without an umount operation vfs_umount fails with ENOSYS and the mount stays; vfs_unregister
    // and vfs_umount_all can still drop it.
    if (e->ops.umount == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.umount(e->fs));
}

} // namespace
} // namespace vfs

using namespace vfs;

// ---- mount table ----

int vfs_register(const char *base_path, const vfs_ops_t *ops, void *ctx)
{
    char prefix[VFS_PATH_MAX];
    if (!validMountPath(base_path, prefix) || ops == nullptr) {
        osiErrno = OSI_EINVAL;
        return -1;
    }
    // Both sides are normalised, so "/data/" is a duplicate of "/data".
    if (slotOfPrefix(prefix) >= 0) {
        osiErrno = OSI_EEXIST;
        return -1;
    }
    for (int i = 0; i < VFS_MOUNT_MAX; ++i) {
        if (gMounts[i] != nullptr)
            continue;
        auto *e = static_cast<vfs_entry_t *>(calloc(1, sizeof(vfs_entry_t)));
        // Ends in the same ENOMEM as a full table.
        if (e == nullptr)
            break;
        // The operations are copied, so the caller's table need not outlive this call. ctx is kept
        // as a pointer and must stay valid as long as the mount uses it.
        e->ops = *ops;
        e->fs = ctx;
        strcpy(e->prefix, prefix);
        e->prefix_len = (int)strlen(prefix);
        e->index = i + 1;
        gMounts[i] = e;
        OSI_LOGI("vfs: mounted %s at slot %d", prefix, e->index);
        vfsLendFilesBelow();
        return 0;
    }
    osiErrno = OSI_ENOMEM;
    return -1;
}

// Only forgets the mount: the file system is not told and ctx is not freed here.
int vfs_unregister(const char *base_path)
{
    char prefix[VFS_PATH_MAX];
    if (!validMountPath(base_path, prefix))
        return -1;
    int slot = slotOfPrefix(prefix);
    if (slot < 0) {
        osiErrno = OSI_ENOENT;
        return -1;
    }
    removeSlot(slot);
    return 0;
}

int vfs_umount(const char *path)
{
    vfs_entry_t *e = mountPointOf(path);
    if (e == nullptr)
        return -1;
    int r = unmountEntry(e);
    // A refused unmount keeps its entry, so the call can be repeated. index counts from 1, hence
    // the subtraction.
    if (r == 0)
        removeSlot(e->index - 1);
    return r;
}

int vfs_remount(const char *path, unsigned flags)
{
    vfs_entry_t *e = mountPointOf(path);
    if (e == nullptr)
        return -1;
    if (e->ops.remount == nullptr)
        return (int)unsupported();
    SlotCall call;
    return (int)call.result(e->ops.remount(e->fs, flags));
}

void vfs_umount_all(void)
{
    for (int i = 0; i < VFS_MOUNT_MAX; ++i) {
        vfs_entry_t *e = gMounts[i];
        if (e == nullptr)
            continue;
        // The table must end empty (block devices are destroyed next), so a
        // file system that refuses is still dropped, with a trace.
        if (unmountEntry(e) != 0)
            OSI_LOGE("vfs: unmount of %s failed (%d), dropped", e->prefix, osiErrno);
        removeSlot(i);
    }
}

// Compares the text as given, so "/data/" does not find a mount at "/data". A miss leaves osiErrno
// alone.
void *vfs_mount_handle(const char *path)
{
    if (path == nullptr)
        return nullptr;
    size_t n = strlen(path);
    if (n < 1 || n > VFS_PREFIX_MAX)
        return nullptr;
    for (vfs_entry_t *e : gMounts) {
        if (e != nullptr && strcmp(e->prefix, path) == 0)
            return e->fs;
    }
    return nullptr;
}

int vfs_mount_count(void)
{
    int count = 0;
    for (vfs_entry_t *e : gMounts)
        count += e != nullptr ? 1 : 0;
    return count;
}

// A return equal to count may mean that more mounts exist; vfs_mount_count gives the room needed.
int vfs_mount_points(const char **mp, size_t count)
{
    if (mp == nullptr)
        return 0;
    size_t copied = 0;
    for (vfs_entry_t *e : gMounts) {
        if (copied >= count)
            break;
        if (e != nullptr)
            mp[copied++] = e->prefix;
    }
    return (int)copied;
}

// ---- paths ----

char *vfs_getcwd(char *buf, size_t size)
{
    if (buf == nullptr) {
        osiErrno = OSI_EINVAL;
        return nullptr;
    }
    // Two bytes are the least that hold "/" and its NUL.
    if (size < 2) {
        osiErrno = OSI_ERANGE;
        return nullptr;
    }
    buf[0] = '/';
    buf[1] = '\0';
    return buf;
}

char *vfs_realpath(const char *path, char *resolved)
{
    return normalise(path, resolved) ? resolved : nullptr;
}

char *vfs_resolve_path(const char *base, const char *path, char *resolved)
{
    // An absolute path ignores the base.
    if (base == nullptr || (path != nullptr && path[0] == '/'))
        return vfs_realpath(path, resolved);
    if (path == nullptr || resolved == nullptr) {
        osiErrno = OSI_EINVAL;
        return nullptr;
    }
    if (path[0] == '\0') {
        osiErrno = OSI_ENOENT;
        return nullptr;
    }
    char base_resolved[VFS_PATH_MAX];
    if (!normalise(base, base_resolved))
        return nullptr;
    // The base is a starting point, not a limit: "/a/b" with "../c" gives "/a/c".
    const char *parts[2] = {base_resolved, path};
    return normaliseJoined(parts, 2, resolved) ? resolved : nullptr;
}

void vfs_set_create_handler(const vfs_ops_t *ops, vfs_create_handler_t create)
{
    setCreateHandler(ops, create);
}

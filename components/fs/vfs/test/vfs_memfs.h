// A small in-memory file system for tests of the virtual file system and of
// the settings stores built on it. It plugs in through vfs_ops_t like any
// real file system, returns negative error numbers, and counts what reached
// it (writes, the last local path) so tests can see the VFS's decisions.
#ifndef VFS_MEMFS_H
#define VFS_MEMFS_H

#include <string.h>

#include "vfs.h"

namespace memfs {

// Holds a complete file system in the fixed arrays of one Fs and offers it as slot functions,
// which plainOps gathers into a table. The VFS passes the Fs back to each slot as its context
// pointer. Open files and directory streams refer to nodes by their index in the array. There is
// no tree: a node stores its full local path, and its parent is found by cutting off the last
// component. init has to run first, because it makes the root that new nodes need as an ancestor.
constexpr int kNodes = 48;
constexpr int kHandles = 8;
constexpr int kDirs = 4;
// The largest file, reserved in full for each node: 48 nodes take 196608 bytes for data alone. An
// Fs therefore belongs in static memory or on the heap, not on a small stack.
constexpr int kData = 4096;
// Includes the terminator, so the longest local path has 199 characters.
constexpr int kPath = 200;

// A slot is free when used is false, whatever the other fields still hold. Only the first size
// bytes of data count; those behind them may be left from an earlier file.
struct Node {
    bool used;
    bool dir;
    char path[kPath]; // local path without a leading '/'; "" is the root
    int size;
    char data[kData];
};

// pos may lie behind the end of the file after a seek or a truncation, but not beyond kData.
struct Handle {
    bool used;
    int node;
    int pos;
    int flags;
};

// The slots hand out &header and cast it back to Dir, so header must stay the first member. entry
// is what opReaddir returns, so the next read of the same stream overwrites it.
struct Dir {
    DIR header; // every stream record begins with the VFS's header
    bool used;
    int node;
    int cursor; // next node slot to look at
    struct dirent entry;
};

struct Fs {
    Node nodes[kNodes];
    Handle handles[kHandles];
    Dir dirs[kDirs];
    int fd_base;      // added to handle numbers: tests of descriptor limits
    bool read_only;
    int writes;       // write() calls that stored bytes
    int sfile_writes; // sfile_write slot calls
    int umounts;
    // What opUmount returns; a test sets it to play a file system that refuses to go. It is 0
    // after init.
    int umount_result;
    unsigned remount_flags;
    char last_path[kPath]; // the local path of the last path call
};

inline void notePath(Fs *fs, const char *path)
{
    strncpy(fs->last_path, path, kPath - 1);
    // strncpy leaves no terminator when the path fills the space, so it is set by hand. Longer
    // paths are cut.
    fs->last_path[kPath - 1] = '\0';
}

// Compares whole paths exactly, without resolving anything. The -1 means only "not found"; the
// slots turn it into their own error number.
inline int findNode(Fs *fs, const char *path)
{
    for (int i = 0; i < kNodes; ++i) {
        if (fs->nodes[i].used && strcmp(fs->nodes[i].path, path) == 0)
            return i;
    }
    return -1;
}

// The parent path of `path` in `out`: "" for a top-level name.
inline void parentOf(const char *path, char *out)
{
    const char *slash = strrchr(path, '/');
    // For "a/b/c" the last slash is at 3, so out becomes "a/b"; for "a" there is none and out
    // becomes "", the root. out needs room for the parent and its terminator.
    size_t n = slash == nullptr ? 0 : (size_t)(slash - path);
    memcpy(out, path, n);
    out[n] = '\0';
}

inline bool parentIsDir(Fs *fs, const char *path)
{
    char parent[kPath];
    parentOf(path, parent);
    int p = findNode(fs, parent);
    return p >= 0 && fs->nodes[p].dir;
}

// Returns the slot number or a negative error number. It does not look for an existing node of the
// same path, so callers try findNode first.
inline int newNode(Fs *fs, const char *path, bool dir)
{
    // Has to come first: parentIsDir and the strcpy below both copy into buffers of kPath bytes.
    if (strlen(path) >= (size_t)kPath)
        return -OSI_ENAMETOOLONG;
    if (!parentIsDir(fs, path))
        return -OSI_ENOENT;
    for (int i = 0; i < kNodes; ++i) {
        if (!fs->nodes[i].used) {
            Node &n = fs->nodes[i];
            n.used = true;
            n.dir = dir;
            strcpy(n.path, path);
            n.size = 0;
            return i;
        }
    }
    return -OSI_ENOSPC;
}

inline bool hasChildren(Fs *fs, int node)
{
    for (int i = 0; i < kNodes; ++i) {
        // The node itself is skipped because the parent of "" is again "", which would make the
        // root its own child.
        if (i == node || !fs->nodes[i].used)
            continue;
        char parent[kPath];
        parentOf(fs->nodes[i].path, parent);
        if (strcmp(parent, fs->nodes[node].path) == 0)
            return true;
    }
    return false;
}

inline Handle *handleOf(Fs *fs, int fd)
{
    // Undoes what opOpen added: with fd_base 1020, descriptor 1023 is handle 3. Numbers outside
    // the table and closed handles give NULL.
    int h = fd - fs->fd_base;
    if (h < 0 || h >= kHandles || !fs->handles[h].used)
        return nullptr;
    return &fs->handles[h];
}

inline Fs *self(void *ctx) { return static_cast<Fs *>(ctx); }

inline int opUmount(void *ctx)
{
    self(ctx)->umounts++;
    return self(ctx)->umount_result;
}

inline int opRemount(void *ctx, unsigned flags)
{
    self(ctx)->remount_flags = flags;
    // Only bit 0 of the flags has an effect here; the full value is kept in remount_flags for the
    // test to inspect.
    self(ctx)->read_only = (flags & 1) != 0;
    return 0;
}

inline int opOpen(void *ctx, const char *path, int flags, int)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    // Creating or truncating counts as writing even with VFS_O_RDONLY, so a read-only disk refuses
    // those opens as well.
    bool writing = (flags & VFS_O_ACCMODE) != VFS_O_RDONLY || (flags & (VFS_O_CREAT | VFS_O_TRUNC));
    if (writing && fs->read_only)
        return -OSI_EROFS;
    int node = findNode(fs, path);
    if (node >= 0) {
        if ((flags & VFS_O_CREAT) && (flags & VFS_O_EXCL))
            return -OSI_EEXIST;
        if (fs->nodes[node].dir)
            return -OSI_EISDIR;
    } else {
        if (!(flags & VFS_O_CREAT))
            return -OSI_ENOENT;
        node = newNode(fs, path, false);
        if (node < 0)
            return node;
    }
    for (int h = 0; h < kHandles; ++h) {
        if (!fs->handles[h].used) {
            // Truncation waits until a handle is found, so an open that fails with OSI_EMFILE
            // leaves an existing file's contents alone.
            if (flags & VFS_O_TRUNC)
                fs->nodes[node].size = 0;
            fs->handles[h] = Handle{true, node, (flags & VFS_O_APPEND) ? fs->nodes[node].size : 0, flags};
            return h + fs->fd_base;
        }
    }
    return -OSI_EMFILE;
}

inline int opClose(void *ctx, int fd)
{
    Handle *h = handleOf(self(ctx), fd);
    if (h == nullptr)
        return -OSI_EBADF;
    h->used = false;
    return 0;
}

inline ssize_t opRead(void *ctx, int fd, void *dst, size_t size)
{
    Fs *fs = self(ctx);
    Handle *h = handleOf(fs, fd);
    if (h == nullptr)
        return -OSI_EBADF;
    Node &n = fs->nodes[h->node];
    int avail = n.size - h->pos;
    // With 10 bytes in the file and pos at 8, a request for 4 returns 2. At or behind the end
    // avail is zero or negative and the read returns 0.
    int count = avail <= 0 ? 0 : ((size_t)avail < size ? avail : (int)size);
    memcpy(dst, n.data + h->pos, (size_t)count);
    h->pos += count;
    return count;
}

inline ssize_t opWrite(void *ctx, int fd, const void *data, size_t size)
{
    Fs *fs = self(ctx);
    Handle *h = handleOf(fs, fd);
    if (h == nullptr)
        return -OSI_EBADF;
    if ((h->flags & VFS_O_ACCMODE) == VFS_O_RDONLY)
        return -OSI_EBADF;
    Node &n = fs->nodes[h->node];
    // Repeated at each write, because the file may have grown through another handle since the
    // last one.
    if (h->flags & VFS_O_APPEND)
        h->pos = n.size;
    // A write is stored whole or not at all: 100 bytes at position 4000 would end at 4100, so none
    // of them is kept.
    if (h->pos + (int)size > kData)
        return -OSI_ENOSPC;
    memcpy(n.data + h->pos, data, size);
    h->pos += (int)size;
    if (h->pos > n.size)
        n.size = h->pos;
    if (size > 0)
        fs->writes++;
    return (ssize_t)size;
}

inline off_t opLseek(void *ctx, int fd, off_t offset, int whence)
{
    Fs *fs = self(ctx);
    Handle *h = handleOf(fs, fd);
    if (h == nullptr)
        return -OSI_EBADF;
    // Any value other than SET and CUR counts from the end here; the next check rejects those
    // outside 0 to 2. Seeking past the end is allowed up to kData: offset 5 from the end of a
    // 10-byte file gives 15.
    off_t base = whence == VFS_SEEK_SET ? 0 : whence == VFS_SEEK_CUR ? h->pos : fs->nodes[h->node].size;
    if (whence < 0 || whence > 2 || base + offset < 0 || base + offset > kData)
        return -OSI_EINVAL;
    h->pos = (int)(base + offset);
    return h->pos;
}

inline void describe(const Node &n, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    st->st_mode = (n.dir ? S_IFDIR : S_IFREG) | 0777;
    st->st_size = n.size;
}

inline int opFstat(void *ctx, int fd, struct stat *st)
{
    Handle *h = handleOf(self(ctx), fd);
    if (h == nullptr)
        return -OSI_EBADF;
    describe(self(ctx)->nodes[h->node], st);
    return 0;
}

inline int opStat(void *ctx, const char *path, struct stat *st)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    int node = findNode(fs, path);
    if (node < 0)
        return -OSI_ENOENT;
    describe(fs->nodes[node], st);
    return 0;
}

inline int opFtruncate(void *ctx, int fd, off_t length)
{
    Handle *h = handleOf(self(ctx), fd);
    if (h == nullptr)
        return -OSI_EBADF;
    if (length < 0 || length > kData)
        return -OSI_EINVAL;
    Node &n = self(ctx)->nodes[h->node];
    // Growing must read as zeros, and the array may still hold old bytes: a file cut from 100 to
    // 10 and then extended to 50 has bytes 10 to 49 cleared here.
    if (length > n.size)
        memset(n.data + n.size, 0, (size_t)(length - n.size));
    n.size = (int)length;
    return 0;
}

inline int opTruncate(void *ctx, const char *path, off_t length)
{
    // Borrows a handle for the work, so the errors of opOpen apply: a missing file, a directory, a
    // read-only disk, or OSI_EMFILE when all handles are in use.
    int fd = opOpen(ctx, path, VFS_O_RDWR, 0);
    if (fd < 0)
        return fd;
    int r = opFtruncate(ctx, fd, length);
    opClose(ctx, fd);
    return r;
}

inline int opUnlink(void *ctx, const char *path)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    if (fs->read_only)
        return -OSI_EROFS;
    int node = findNode(fs, path);
    if (node < 0)
        return -OSI_ENOENT;
    if (fs->nodes[node].dir)
        return -OSI_EISDIR;
    fs->nodes[node].used = false;
    return 0;
}

inline int opRename(void *ctx, const char *src, const char *dest)
{
    Fs *fs = self(ctx);
    int node = findNode(fs, src);
    if (node < 0)
        return -OSI_ENOENT;
    if (!parentIsDir(fs, dest))
        return -OSI_ENOENT;
    int old = findNode(fs, dest);
    // Renaming a file to its own path finds the same node, which must not be freed. Another file
    // at the destination is replaced, a directory there is refused.
    if (old >= 0 && old != node) {
        if (fs->nodes[old].dir)
            return -OSI_EISDIR;
        fs->nodes[old].used = false;
    }
    strcpy(fs->nodes[node].path, dest);
    return 0;
}

inline DIR *opOpendir(void *ctx, const char *path)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    int node = findNode(fs, path);
    if (node < 0 || !fs->nodes[node].dir) {
        // A returned pointer cannot carry an error number, so this slot sets osiErrno itself.
        osiErrno = node < 0 ? OSI_ENOENT : OSI_ENOTDIR;
        return nullptr;
    }
    for (Dir &d : fs->dirs) {
        if (!d.used) {
            d.used = true;
            d.node = node;
            d.cursor = 0;
            return &d.header;
        }
    }
    osiErrno = OSI_ENOMEM;
    return nullptr;
}

// The end of the directory is a success with *out left NULL. The listing is made by scanning the
// node array from the cursor, so entries come in slot order, without "." and "..".
inline int opReaddirR(void *ctx, DIR *dir, struct dirent *entry, struct dirent **out)
{
    Fs *fs = self(ctx);
    Dir *d = reinterpret_cast<Dir *>(dir);
    *out = nullptr;
    for (; d->cursor < kNodes; ++d->cursor) {
        const Node &n = fs->nodes[d->cursor];
        // Skips the directory itself, since the root would otherwise show up among its own
        // children.
        if (!n.used || d->cursor == d->node)
            continue;
        char parent[kPath];
        parentOf(n.path, parent);
        if (strcmp(parent, fs->nodes[d->node].path) != 0)
            continue;
        const char *slash = strrchr(n.path, '/');
        entry->d_ino = d->cursor;
        entry->d_type = n.dir ? DT_DIR : DT_REG;
        strcpy(entry->d_name, slash == nullptr ? n.path : slash + 1);
        *out = entry;
        // The return bypasses the loop's increment; without this step the next call would deliver
        // the same entry again.
        ++d->cursor;
        return 0;
    }
    return 0;
}

inline struct dirent *opReaddir(void *ctx, DIR *dir)
{
    Dir *d = reinterpret_cast<Dir *>(dir);
    struct dirent *out;
    // opReaddirR reports no errors and always sets out, so its result can be ignored.
    opReaddirR(ctx, dir, &d->entry, &out);
    return out;
}

// A position is simply the next slot to look at, so opSeekdir can restore it directly and 0
// rewinds the stream.
inline long opTelldir(void *, DIR *dir) { return reinterpret_cast<Dir *>(dir)->cursor; }
inline void opSeekdir(void *, DIR *dir, long loc) { reinterpret_cast<Dir *>(dir)->cursor = (int)loc; }

inline int opClosedir(void *, DIR *dir)
{
    reinterpret_cast<Dir *>(dir)->used = false;
    return 0;
}

inline int opMkdir(void *ctx, const char *path, mode_t)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    if (fs->read_only)
        return -OSI_EROFS;
    if (findNode(fs, path) >= 0)
        return -OSI_EEXIST;
    int node = newNode(fs, path, true);
    return node < 0 ? node : 0;
}

inline int opRmdir(void *ctx, const char *path)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    int node = findNode(fs, path);
    if (node < 0)
        return -OSI_ENOENT;
    if (!fs->nodes[node].dir)
        return -OSI_ENOTDIR;
    // The root can never be removed, even when it is empty; later creations need it as their
    // parent.
    if (path[0] == '\0')
        return -OSI_EBUSY;
    if (hasChildren(fs, node))
        return -OSI_ENOTEMPTY;
    fs->nodes[node].used = false;
    return 0;
}

inline int opFsync(void *ctx, int fd) { return handleOf(self(ctx), fd) != nullptr ? 0 : -OSI_EBADF; }

inline int opStatvfs(void *ctx, const char *path, struct statvfs *buf)
{
    Fs *fs = self(ctx);
    notePath(fs, path);
    int used = 0;
    for (const Node &n : fs->nodes)
        used += n.used ? 1 : 0;
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = buf->f_frsize = kData;
    buf->f_blocks = kNodes;
    // Each node counts as one block whatever its size, and the root is one of them: a fresh disk
    // reports 47 of 48 blocks free.
    buf->f_bfree = buf->f_bavail = (uint32_t)(kNodes - used);
    buf->f_flag = fs->read_only ? VFS_ST_RDONLY : 0;
    buf->f_namemax = kPath - 1;
    return 0;
}

// The whole-file write a file system may supply (SFFS: power-safe replace).
inline ssize_t opSfileWrite(void *ctx, const char *path, const void *data, size_t size)
{
    Fs *fs = self(ctx);
    // Counted before the open, so failed attempts are included. A successful call with data also
    // raises writes through opWrite.
    fs->sfile_writes++;
    int fd = opOpen(ctx, path, VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC, 0);
    if (fd < 0)
        return fd;
    ssize_t n = opWrite(ctx, fd, data, size);
    opClose(ctx, fd);
    return n;
}

// Every slot but the whole-file ones.
inline vfs_ops_t plainOps()
{
    // Slots not assigned below stay null, which tells the VFS that they are not supported. A test
    // that wants the whole-file write adds opSfileWrite itself.
    vfs_ops_t ops = {};
    ops.umount = opUmount;
    ops.remount = opRemount;
    ops.open = opOpen;
    ops.close = opClose;
    ops.read = opRead;
    ops.write = opWrite;
    ops.lseek = opLseek;
    ops.fstat = opFstat;
    ops.stat = opStat;
    ops.truncate = opTruncate;
    ops.ftruncate = opFtruncate;
    ops.unlink = opUnlink;
    ops.rename = opRename;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdir_r = opReaddirR;
    ops.telldir = opTelldir;
    ops.seekdir = opSeekdir;
    ops.closedir = opClosedir;
    ops.mkdir = opMkdir;
    ops.rmdir = opRmdir;
    ops.fsync = opFsync;
    ops.statvfs = opStatvfs;
    return ops;
}

// A fresh file system with its root directory.
inline void init(Fs *fs)
{
    // The zeros also give node 0 the empty path, which is what makes it the root.
    memset(fs, 0, sizeof(*fs));
    fs->nodes[0].used = true;
    fs->nodes[0].dir = true;
}

// Allocates and registers a file system at `prefix`; NULL when it fails.
inline Fs *mount(const char *prefix, const vfs_ops_t &ops)
{
    // After a successful registration the VFS holds this pointer as the context of its calls, so
    // it must stay valid while mounted. opUmount does not free it; that is left to the caller.
    Fs *fs = new Fs;
    init(fs);
    if (vfs_register(prefix, &ops, fs) != 0) {
        delete fs;
        return nullptr;
    }
    return fs;
}

inline Fs *mount(const char *prefix) { return mount(prefix, plainOps()); }

} // namespace memfs

#endif

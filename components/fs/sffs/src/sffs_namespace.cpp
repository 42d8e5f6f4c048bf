// SFFS name space: directories, deleting, renaming and directory streams.

#include "sffs_internal.h"

#include <stdlib.h>

namespace sffs {
namespace {

// A path that is empty or made of slashes alone comes back as '\0', which is how the callers
// recognise the root.
const char *skipSlashes(const char *p)
{
    while (*p == '/')
        p++;
    return p;
}

bool isOpen(const sffsFs *fs, sffsIndex_t n) { return isOpenFile(fs, n) || isOpenDir(fs, n); }

// Passing kNone for all three, as clearMove does, leaves the header with no move recorded.
void setMoveFields(sffsFileHeader_t *h, sffsIndex_t P, sffsIndex_t Q, sffsIndex_t D)
{
    h->move_src_parent_node = P;
    h->move_dst_parent_node = Q;
    h->move_dst_node = D;
}

// S is the node being moved, P its present parent, Q its new parent and D the node it replaces, or
// kNone. The name points into the caller's dst string and is not terminated at nameLen, so the
// plan must not outlive that string.
struct RenamePlan {
    sffsIndex_t S, P, Q, D;
    uint32_t srcTag;
    const char *name;
    size_t nameLen;
};

// The checks of a rename; 1 when there is nothing to do.
int planRename(sffsFs *fs, const char *src, const char *dst, RenamePlan *plan)
{
    if (*skipSlashes(src) == '\0')
        return -OSI_ENOENT;
    PathLookup ls;
    if (lookupPath(fs, src, &ls) < 0)
        return -OSI_ENOTDIR;
    if (ls.node == kNone || (ls.tag != SFFS_TAG_FILE && ls.tag != SFFS_TAG_DIRE))
        return -OSI_ENOENT;
    bool isDir = ls.tag == SFFS_TAG_DIRE;
    PathLookup ld;
    // For a directory the source node is watched, so the lookup also tells whether dst leads
    // through it.
    if (lookupPath(fs, dst, &ld, isDir ? ls.node : kNone) < 0)
        return -OSI_ENOTDIR;
    // Renaming "/a" to "//a/" ends here as a success, before the open check and without a write.
    if (ld.node == ls.node)
        return 1;
    if (ld.node != kNone) {
        // Only a target about to be replaced has to be closed. The source may be open, since its
        // node number stays the same.
        if (isOpen(fs, ld.node))
            return -OSI_EBUSY;
        // A dst of "/" arrives as node 0 with the root tag, so these two checks refuse it for
        // files and directories alike.
        if (!isDir && ld.tag != SFFS_TAG_FILE)
            return -OSI_EISDIR;
        if (isDir && ld.tag != SFFS_TAG_DIRE)
            return -OSI_ENOTDIR;
        if (isDir) {
            bool empty = false;
            int r = dirIsEmpty(fs, ld.node, &empty);
            if (r < 0)
                return r;
            if (!empty)
                return -OSI_ENOTEMPTY;
        }
    }
    // The lookup reports an overlong name as merely not found, so the length needs its own check.
    // It also bounds the memcpy in markMove.
    if (ld.nameLen > SFFS_NAME_MAX)
        return -OSI_ENAMETOOLONG;
    // Moving "/a" to "/a/b" searches a for "b" and sets the flag; moving it to "/ab" searches just
    // the root and does not.
    if (isDir && ld.throughWatched)
        return -OSI_EINVAL; // into itself or below itself
    // A new slot is needed just when the parent changes and nothing is replaced. Within one parent
    // the node is already listed, and a replaced node gives up its slot in relink.
    if (ld.parent != ls.parent && ld.node == kNone) {
        bool full = false;
        int r = dirIsFull(fs, ld.parent, &full);
        if (r < 0)
            return r;
        if (full)
            return -SFFS_EMLINK;
    }
    *plan = RenamePlan{ls.node, ls.parent, ld.parent, ld.node, ls.tag, ld.name, ld.nameLen};
    return 0;
}

// The moved node's header carries the new name and the move, and reaches
// the device before either directory: from then on the next mount completes
// the rename whatever else was written.
int markMove(sffsFs *fs, const RenamePlan &p)
{
    Block h;
    if (h.read(fs, p.S) < 0)
        return -OSI_EIO;
    sffsFileHeader_t *hdr = fileHeader(h.data());
    // Clearing the whole field first removes the rest of a longer old name; nameEquals depends on
    // the zero after the last character.
    memset(hdr->name, 0, sizeof(hdr->name));
    memcpy(hdr->name, p.name, p.nameLen);
    setMoveFields(hdr, p.P, p.Q, p.D);
    h.setDirtyNode();
    return 0;
}

// D leaves before S enters, so a directory with every slot taken can still accept the replacement.
// With P equal to Q, dirAddChild finds S already listed and changes nothing; removing S from P
// would then take away its one entry.
int relink(sffsFs *fs, const RenamePlan &p)
{
    if (p.D != kNone)
        dirRemoveChild(fs, p.Q, p.D);
    int r = dirAddChild(fs, p.Q, p.S);
    if (r < 0)
        return r;
    if (p.P != p.Q)
        dirRemoveChild(fs, p.P, p.S);
    return 0;
}

// Called once the directories have been flushed. Clearing the fields earlier would take away the
// record that lets a mount finish an interrupted rename.
int clearMove(sffsFs *fs, sffsIndex_t S)
{
    Block h;
    if (h.read(fs, S) < 0)
        return -OSI_EIO;
    setMoveFields(fileHeader(h.data()), kNone, kNone, kNone);
    h.setDirtyNode();
    return 0;
}

// Compares addresses without reading through dir, so a handle that is not in the list can be
// refused without touching its memory.
sffsDir_t *findDir(sffsFs *fs, sffsDir_t *dir)
{
    for (sffsDir_t *d = fs->open_dir_list; d != nullptr; d = d->next) {
        if (d == dir)
            return d;
    }
    return nullptr;
}

} // namespace
} // namespace sffs

using namespace sffs;

int sffsMkDir(sffsFs_t *fs, const char *path)
{
    if (fs == nullptr || path == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (fs->read_only)
        return -OSI_EROFS;
    if (*skipSlashes(path) == '\0')
        return -OSI_EEXIST;
    PathLookup l;
    // A missing directory on the way counts as not a directory: making "/a/b" without "/a" gives
    // ENOTDIR.
    if (lookupPath(fs, path, &l) < 0)
        return -OSI_ENOTDIR;
    if (l.node != kNone)
        return -OSI_EEXIST;
    if (l.nameLen > SFFS_NAME_MAX)
        return -OSI_ENAMETOOLONG;
    // An unreadable parent also makes the lookup report "not found", so the parent is checked
    // before a block is spent on the new directory.
    if (!isDirTag(nodeTag(fs, l.parent)))
        return -SFFS_ENOTRECOVERABLE;
    sffsIndex_t n = allocBlock(fs);
    if (n == kNone)
        return -OSI_ENOSPC;
    {
        Block b;
        b.forWrite(fs, n);
        buildHeader(b.data(), fs->block_size, SFFS_TAG_DIRE, l.name, l.nameLen);
        b.setDirtyNode();
    }
    // A full parent is first noticed here, after the allocation, so the failure path has to give
    // the block back.
    int r = dirAddChild(fs, l.parent, n);
    if (r < 0) {
        freeUnreferenced(fs, n);
        return r;
    }
    return finish(fs);
}

int sffsRmDir(sffsFs_t *fs, const char *path)
{
    if (fs == nullptr || path == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (fs->read_only)
        return -OSI_EROFS;
    if (*skipSlashes(path) == '\0')
        return -OSI_EACCES;
    PathLookup l;
    if (lookupPath(fs, path, &l) < 0)
        return -OSI_ENOTDIR;
    // A regular file is answered with ENOENT too, not with ENOTDIR.
    if (l.node == kNone || l.tag != SFFS_TAG_DIRE)
        return -OSI_ENOENT;
    if (isOpenDir(fs, l.node))
        return -OSI_EBUSY;
    bool empty = false;
    int r = dirIsEmpty(fs, l.node, &empty);
    if (r < 0)
        return r;
    if (!empty)
        return -OSI_ENOTEMPTY;
    // The parent's entry goes first; if that fails, the node is still intact and listed.
    r = dirRemoveChild(fs, l.parent, l.node);
    if (r < 0)
        return r;
    removeNode(fs, l.node);
    return finish(fs);
}

int sffsUnlink(sffsFs_t *fs, const char *path)
{
    if (fs == nullptr || path == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (fs->read_only)
        return -OSI_EROFS;
    PathLookup l;
    if (lookupPath(fs, path, &l) < 0)
        return -OSI_ENOTDIR;
    // Directories, the root included, fail the tag test and are reported as ENOENT.
    if (l.node == kNone || l.tag != SFFS_TAG_FILE)
        return -OSI_ENOENT;
    if (isOpenFile(fs, l.node))
        return -OSI_EBUSY;
    int r = dirRemoveChild(fs, l.parent, l.node);
    if (r < 0)
        return r;
    removeUnlisted(fs, l.node);
    return finish(fs);
}

// The steps are plan, flush, mark and relink, flush, clear the mark, flush, and lastly remove the
// replaced node. Each flush must succeed before the next step starts.
int sffsRename(sffsFs_t *fs, const char *src, const char *dst)
{
    if (fs == nullptr || src == nullptr || dst == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (fs->read_only)
        return -OSI_EROFS;
    RenamePlan p;
    int r = planRename(fs, src, dst, &p);
    // The plan's 1 for "nothing to do" becomes 0 for the caller.
    if (r != 0)
        return r < 0 ? r : 0;
    // Earlier pending changes must be written out now, because the failure path below discards
    // cached blocks and would lose them as well.
    r = finish(fs);
    if (r < 0)
        return r;
    r = markMove(fs, p);
    if (r == 0)
        r = relink(fs, p);
    if (r < 0) {
        // Nothing of it reached the device: the flush above left the
        // device's copies current.
        cacheDrop(fs, p.S);
        cacheDrop(fs, p.Q);
        cacheDrop(fs, p.P);
        return r;
    }
    r = finish(fs);
    if (r < 0)
        return r;
    r = clearMove(fs, p.S);
    if (r == 0)
        r = finish(fs);
    if (r < 0)
        return r;
    // The replaced node is removed last, so its content is not given up while an earlier step can
    // still fail.
    if (p.D != kNone) {
        removeUnlisted(fs, p.D);
        r = finish(fs);
    }
    return r;
}

// Errors are returned as nullptr with a positive code in osiErrno, unlike the negative results of
// the int functions.
sffsDir_t *sffsOpenDir(sffsFs_t *fs, const char *path)
{
    if (fs == nullptr || path == nullptr) {
        osiErrno = OSI_EINVAL;
        return nullptr;
    }
    Lock lock(fs);
    PathLookup l;
    if (lookupPath(fs, path, &l) < 0 || l.node == kNone || !isDirTag(l.tag)) {
        osiErrno = OSI_ENOENT;
        return nullptr;
    }
    sffsDir_t *dir = static_cast<sffsDir_t *>(calloc(1, sizeof(sffsDir_t)));
    if (dir == nullptr) {
        osiErrno = OSI_ENOMEM;
        return nullptr;
    }
    dir->node = l.node;
    dir->cursor = 0;
    // Once linked, the stream makes isOpenDir true for this node, which blocks removing or
    // replacing the directory until it is closed.
    dir->next = fs->open_dir_list;
    fs->open_dir_list = dir;
    return dir;
}

// The end of the directory is a return of 0 with *result set to nullptr; on an error *result is
// left alone.
int sffsReadDirR(sffsFs_t *fs, sffsDir_t *dir, struct dirent *entry, struct dirent **result)
{
    if (fs == nullptr || dir == nullptr || entry == nullptr || result == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (findDir(fs, dir) == nullptr)
        return -OSI_EBADF;
    Block d;
    if (d.read(fs, dir->node) < 0 || tagOf(d.data()) != (dir->node == 0 ? SFFS_TAG_ROOT : SFFS_TAG_DIRE))
        return -OSI_EBADF;
    uint32_t off = childListOffset(dir->node);
    uint32_t slots = childSlots(fs, dir->node);
    // The cursor is a slot index, not a count of entries. With children in slots 0 and 3, the
    // first call leaves it at 1 and the second skips 1 and 2 and leaves it at 4.
    for (uint32_t s = dir->cursor; s < slots; s++) {
        sffsIndex_t v = childGet(d.data(), off, s);
        if (!isNode(fs, v))
            continue;
        Block c;
        // An unreadable child is passed over so that the remaining entries can still be listed.
        if (c.read(fs, v) < 0)
            continue;
        uint32_t tag = tagOf(c.data());
        if (tag != SFFS_TAG_FILE && tag != SFFS_TAG_DIRE)
            continue;
        memset(entry, 0, sizeof(*entry));
        entry->d_ino = v;
        entry->d_type = tag == SFFS_TAG_FILE ? DT_REG : DT_DIR;
        memcpy(entry->d_name, fileHeader(c.data())->name, SFFS_NAME_FIELD_SIZE);
        // The stored field is copied whole, so the terminator goes one byte behind it and d_name
        // must have room for that.
        entry->d_name[SFFS_NAME_FIELD_SIZE] = '\0';
        dir->cursor = s + 1;
        *result = entry;
        return 0;
    }
    // Parking the cursor at the end makes further calls report the end at once.
    dir->cursor = slots;
    *result = nullptr;
    return 0;
}

// The result lives inside the stream, so the next call on it overwrites the entry and closing it
// frees the entry. At the end nullptr is returned with osiErrno untouched.
struct dirent *sffsReadDir(sffsFs_t *fs, sffsDir_t *dir)
{
    struct dirent *result = nullptr;
    int r = sffsReadDirR(fs, dir, dir != nullptr ? &dir->entry : nullptr, &result);
    if (r < 0) {
        osiErrno = -r;
        return nullptr;
    }
    return result;
}

long sffsTellDir(sffsFs_t *fs, sffsDir_t *dir)
{
    if (fs == nullptr || dir == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (findDir(fs, dir) == nullptr)
        return -OSI_EBADF;
    return (long)dir->cursor;
}

void sffsSeekDir(sffsFs_t *fs, sffsDir_t *dir, long loc)
{
    if (fs == nullptr || dir == nullptr)
        return;
    Lock lock(fs);
    if (findDir(fs, dir) == nullptr)
        return;
    // A position that fails the test leaves the cursor where it was. An empty slot is acceptable,
    // as reading skips it.
    if (loc >= 0 && (uint32_t)loc < childSlots(fs, dir->node))
        dir->cursor = (uint32_t)loc;
}

int sffsCloseDir(sffsFs_t *fs, sffsDir_t *dir)
{
    if (fs == nullptr || dir == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    // Walking the links rather than the nodes lets the head and later entries be unlinked the same
    // way. A handle not found in the list is not freed.
    for (sffsDir_t **pp = &fs->open_dir_list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == dir) {
            *pp = dir->next;
            free(dir);
            return 0;
        }
    }
    return -OSI_EBADF;
}

// SFFS nodes: headers, directory child lists and path lookup.

#include "sffs_internal.h"

namespace sffs {

// Node 0 is the root, whose list starts at its own offset.
uint32_t childListOffset(sffsIndex_t dir) { return dir == 0 ? SFFS_ROOT_LIST_OFFSET : SFFS_NODE_LIST_OFFSET; }

// Each slot takes two bytes. As an illustration, a 4096-byte block with its list at offset 96
// would have (4096 - 96) / 2 = 2000 slots.
uint32_t childSlots(const sffsFs *fs, sffsIndex_t dir) { return (fs->block_size - childListOffset(dir)) / 2; }

// A failed read yields 0 in place of a tag, so callers cannot tell it from a block that holds 0
// there.
uint32_t nodeTag(sffsFs *fs, sffsIndex_t n)
{
    Block b;
    if (b.read(fs, n) < 0)
        return 0;
    return tagOf(b.data());
}

bool isDirTag(uint32_t tag) { return tag == SFFS_TAG_DIRE || tag == SFFS_TAG_ROOT; }

// The caller must have checked nameLen against SFFS_NAME_MAX, as the copy is unchecked. The name
// may be a slice of a path, without a terminator.
void buildHeader(uint8_t *blk, uint32_t blockSize, uint32_t tag, const char *name, size_t nameLen)
{
    // The fill also sets the list area, so the two-byte slots of a new node start as 0xFFFF.
    memset(blk, 0xFF, blockSize);
    sffsFileHeader_t *h = fileHeader(blk);
    h->tag = tag;
    memset(h->name, 0, sizeof(h->name));
    memcpy(h->name, name, nameLen);
    // For other tags the size field keeps the 0xFF fill.
    if (tag == SFFS_TAG_FILE)
        h->size = 0;
    h->timestamp_lo = 0;
    h->timestamp_hi = 0;
}

bool nameEquals(const uint8_t *hdr, const char *name, size_t len)
{
    if (len == 0 || len > SFFS_NAME_MAX)
        return false;
    const uint8_t *stored = hdr + offsetof(sffsFileHeader_t, name);
    // The zero test rejects mere prefixes: "ab" matches the first two bytes of a stored "abc", but
    // stored[2] is 'c'.
    return memcmp(stored, name, len) == 0 && stored[len] == 0;
}

namespace {

// Reads directory d for a child-list edit: -EIO when it is not a directory.
int readDir(sffsFs *fs, sffsIndex_t d, Block *b)
{
    if (b->read(fs, d) < 0)
        return -OSI_EIO;
    // The root tag is accepted at node 0 alone, and node 0 with a directory tag is refused.
    uint32_t want = d == 0 ? SFFS_TAG_ROOT : SFFS_TAG_DIRE;
    if (tagOf(b->data()) != want)
        return -OSI_EIO;
    return 0;
}

// The child of directory `dir` named (name, len), with its tag.
sffsIndex_t findChild(sffsFs *fs, sffsIndex_t dir, const char *name, size_t len, uint32_t *tag)
{
    if (len == 0 || len > SFFS_NAME_MAX)
        return kNone;
    Block d;
    if (readDir(fs, dir, &d) < 0)
        return kNone;
    uint32_t off = childListOffset(dir);
    uint32_t slots = childSlots(fs, dir);
    for (uint32_t s = 0; s < slots; s++) {
        sffsIndex_t v = childGet(d.data(), off, s);
        if (!isNode(fs, v))
            continue;
        Block c;
        if (c.read(fs, v) < 0)
            continue;
        uint32_t t = tagOf(c.data());
        // The tag is written only on a match, so otherwise the caller's value stays.
        if ((t == SFFS_TAG_FILE || t == SFFS_TAG_DIRE) && nameEquals(c.data(), name, len)) {
            *tag = t;
            return v;
        }
    }
    // An absent name and an unreadable directory give the same answer; callers that care must
    // check the directory themselves.
    return kNone;
}

} // namespace

int dirAddChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child)
{
    Block b;
    int r = readDir(fs, d, &b);
    if (r < 0)
        return r;
    uint32_t off = childListOffset(d);
    uint32_t slots = childSlots(fs, d);
    // The value slots stands for "no free slot found yet".
    uint32_t freeSlot = slots;
    for (uint32_t s = 0; s < slots; s++) {
        sffsIndex_t v = childGet(b.data(), off, s);
        // The scan runs on past the first free slot, because the child may be listed further
        // along. Adding a child twice thus succeeds without a second entry.
        if (v == child)
            return 0;
        if (!isNode(fs, v) && freeSlot == slots)
            freeSlot = s;
    }
    if (freeSlot == slots)
        return -SFFS_EMLINK;
    childSet(b.data(), off, freeSlot, child);
    b.setDirtyNode();
    return 0;
}

int dirRemoveChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child)
{
    Block b;
    int r = readDir(fs, d, &b);
    if (r < 0)
        return r;
    uint32_t off = childListOffset(d);
    uint32_t slots = childSlots(fs, d);
    bool found = false;
    // There is no early exit, so duplicate entries of the child are cleared too. Other entries
    // keep their slots, which keeps the cursors of open streams meaningful.
    for (uint32_t s = 0; s < slots; s++) {
        if (childGet(b.data(), off, s) == child) {
            childSet(b.data(), off, s, kNone);
            found = true;
        }
    }
    if (!found)
        return -OSI_ENOENT;
    b.setDirtyNode();
    return 0;
}

namespace {

// Counts slots by their number alone, without reading the children, so an unreadable child still
// makes a directory non-empty. The outputs are set only on success.
int countChildren(sffsFs *fs, sffsIndex_t d, uint32_t *used, uint32_t *slots)
{
    Block b;
    int r = readDir(fs, d, &b);
    if (r < 0)
        return r;
    uint32_t off = childListOffset(d);
    *slots = childSlots(fs, d);
    *used = 0;
    for (uint32_t s = 0; s < *slots; s++) {
        if (isNode(fs, childGet(b.data(), off, s)))
            (*used)++;
    }
    return 0;
}

} // namespace

int dirIsFull(sffsFs *fs, sffsIndex_t d, bool *full)
{
    uint32_t used, slots;
    // When the count fails, used and slots are uninitialised; testing r first keeps them from
    // being read and leaves the flag false.
    int r = countChildren(fs, d, &used, &slots);
    *full = r == 0 && used == slots;
    return r;
}

int dirIsEmpty(sffsFs *fs, sffsIndex_t d, bool *empty)
{
    uint32_t used, slots;
    int r = countChildren(fs, d, &used, &slots);
    *empty = r == 0 && used == 0;
    return r;
}

// A directory that cannot be read is reported as not having the child.
bool dirHasChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child)
{
    Block b;
    if (readDir(fs, d, &b) < 0)
        return false;
    uint32_t off = childListOffset(d);
    uint32_t slots = childSlots(fs, d);
    for (uint32_t s = 0; s < slots; s++) {
        if (childGet(b.data(), off, s) == child)
            return true;
    }
    return false;
}

bool isOpenFile(const sffsFs *fs, sffsIndex_t n)
{
    for (const sffsFile_t *f = fs->open_file_list; f != nullptr; f = f->next) {
        if (f->node == n)
            return true;
    }
    return false;
}

bool isOpenDir(const sffsFs *fs, sffsIndex_t n)
{
    for (const sffsDir_t *d = fs->open_dir_list; d != nullptr; d = d->next) {
        if (d->node == n)
            return true;
    }
    return false;
}

// Returns 0 even when the last component is missing: node is then kNone, while parent and name say
// where it could be created. An earlier component that is missing or a file gives ENOTDIR. For
// "/a//b/" the root is searched for "a", then a for "b" with length 1. "." and ".." are matched
// like ordinary names.
int lookupPath(sffsFs *fs, const char *path, PathLookup *out, sffsIndex_t watch)
{
    *out = PathLookup{};
    const char *p = path;
    while (*p == '/')
        p++;
    // The root has no component to look up, so parent and nameLen keep their defaults.
    if (*p == '\0') {
        out->node = 0;
        out->tag = SFFS_TAG_ROOT;
        out->name = p;
        return 0;
    }
    sffsIndex_t cur = 0;
    for (;;) {
        const char *comp = p;
        size_t len = strcspn(p, "/");
        const char *next = p + len;
        while (*next == '/')
            next++; // repeated and trailing '/' separate nothing
        // Tested for every directory about to be searched, the final parent included, but not for
        // the node the path ends at. Watching a, "/a/b" sets the flag and "/a" does not.
        if (cur == watch)
            out->throughWatched = true;
        // With trailing slashes already skipped, this is the last component, and a file is allowed
        // here.
        if (*next == '\0') {
            out->parent = cur;
            out->name = comp;
            out->nameLen = len;
            out->node = findChild(fs, cur, comp, len, &out->tag);
            return 0;
        }
        uint32_t tag = 0;
        sffsIndex_t child = findChild(fs, cur, comp, len, &tag);
        if (child == kNone || tag != SFFS_TAG_DIRE)
            return -OSI_ENOTDIR;
        cur = child;
        p = next;
    }
}

} // namespace sffs

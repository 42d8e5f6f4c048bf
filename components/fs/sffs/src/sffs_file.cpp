// SFFS file contents: open files, reading, writing, positioning, truncating.
//
// A file's class follows from its size alone: tiny files keep their content
// inside the header, small ones list their data nodes in the header, big ones
// list tables that list the data nodes.

#include "sffs_internal.h"

#include <stdlib.h>

namespace sffs {
namespace {

// Selects how a file's content is reached. No class is stored in the header; it is recomputed from
// the size, so the size and the node lists must change together in one header block.
enum class SizeClass { Tiny, Small, Big };

SizeClass classOf(const sffsFs *fs, uint32_t size)
{
    if (size <= fs->file_tiny_max_size)
        return SizeClass::Tiny;
    if (size <= fs->file_small_max_size)
        return SizeClass::Small;
    return SizeClass::Big;
}

uint8_t *payload(uint8_t *hdr) { return hdr + SFFS_NODE_LIST_OFFSET; }
uint32_t minU32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Descriptors the virtual file system can carry: 3 .. 1023.
constexpr uint32_t kFirstFd = 3;
constexpr uint32_t kFdLimit = VFS_FD_LOCAL_MAX;

// Linear scan of the instance's open handles; nullptr means the descriptor is not open here.
// Callers hold the instance mutex, because open and close relink this list.
sffsFile_t *findFile(sffsFs *fs, int fd)
{
    for (sffsFile_t *f = fs->open_file_list; f != nullptr; f = f->next) {
        if (f->fd == fd)
            return f;
    }
    return nullptr;
}

// Tries each number from 3 upward against the open list, so with 3 and 5 open the result is 4. The
// limit itself is not handed out.
int lowestFreeFd(sffsFs *fs)
{
    for (uint32_t fd = kFirstFd; fd < kFdLimit; fd++) {
        if (findFile(fs, (int)fd) == nullptr)
            return (int)fd;
    }
    return -OSI_ENFILE;
}

// Walks the links rather than the handles, so removing the first handle needs no special case. It
// only detaches: the caller still owns the memory and frees it.
void unlinkFile(sffsFs *fs, sffsFile_t *f)
{
    for (sffsFile_t **pp = &fs->open_file_list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == f) {
            *pp = f->next;
            return;
        }
    }
}

// Removes the data nodes of content blocks [from, to) listed in a small
// file's header.
void removeSmallRange(sffsFs *fs, const uint8_t *hdr, uint32_t from, uint32_t to)
{
    for (uint32_t i = from; i < to; i++)
        removeNode(fs, fileListGet(hdr, i));
}

// Removes entries [from, to) of table tb (clearing them when `clear`), and
// the table itself when `dropTable`.
void removeTableRange(sffsFs *fs, sffsIndex_t tb, uint32_t from, uint32_t to, bool clear, bool dropTable)
{
    if (!isNode(fs, tb))
        return;
    {
        // The inner scope ends the pin on the table before removeNode below drops its cache entry.
        Block tab;
        if (tab.read(fs, tb) == 0 && tagOf(tab.data()) == SFFS_TAG_TABL) {
            for (uint32_t j = from; j < to; j++) {
                // removeNode only queues the block for release. It stays allocated until flushAll
                // has written the headers and tables that stop listing it, so its content cannot
                // be overwritten while the device still refers to it.
                removeNode(fs, tableGet(tab.data(), j));
                if (clear)
                    tableSet(tab.data(), j, kNone);
            }
            // A table that is itself being dropped is not marked dirty, since nothing will list it
            // any more; an empty range leaves the table untouched too.
            if (clear && from < to && !dropTable)
                tab.setDirtyNode();
        }
    }
    if (dropTable)
        removeNode(fs, tb);
}

// Removes the data nodes of content blocks [from, oblk) of a big file and
// every table from table index `firstDropped` on.
void removeBigTail(sffsFs *fs, const uint8_t *hdr, uint32_t oblk, uint32_t firstDropped)
{
    uint32_t per = tableEntries(fs);
    uint32_t ntab = ceilDiv(oblk, per);
    // The last table is usually only partly filled. With 248 entries per table and 500 old blocks
    // there are three tables, and the ranges are 248, 248 and 500 - 496 = 4 entries.
    for (uint32_t t = firstDropped; t < ntab; t++)
        removeTableRange(fs, fileListGet(hdr, t), 0, minU32(per, oblk - t * per), false, true);
}

} // namespace

// Queues every data and table node listed by the header for release, but not the header's own
// node. The lists are read according to the header's size, so callers pass a copy taken before any
// change to either. A tiny file owns no further blocks.
void removeFileContent(sffsFs *fs, const uint8_t *hdr)
{
    uint32_t size = reinterpret_cast<const sffsFileHeader_t *>(hdr)->size;
    SizeClass c = classOf(fs, size);
    uint32_t nblk = blocksOf(fs, size);
    if (c == SizeClass::Small)
        removeSmallRange(fs, hdr, 0, nblk);
    else if (c == SizeClass::Big)
        removeBigTail(fs, hdr, nblk, 0);
}

// Removes a node together with the blocks it owns if it is a file. For a directory only the node
// itself goes; its children are not visited.
void removeUnlisted(sffsFs *fs, sffsIndex_t n)
{
    Block b;
    if (b.read(fs, n) < 0) {
        // Without a readable header the content blocks cannot be found, so only the node itself is
        // queued.
        removeNode(fs, n);
        return;
    }
    if (tagOf(b.data()) == SFFS_TAG_FILE) {
        // Working from a scratch copy lets the header's cache entry be unpinned before tables are
        // read and before its node is dropped from the cache.
        Block copy;
        copy.scratch(fs);
        memcpy(copy.data(), b.data(), fs->block_size);
        b.release();
        removeFileContent(fs, copy.data());
    }
    b.release();
    removeNode(fs, n);
}

// Maps content block k to its node number, or kNone when k is past the end or a reference on the
// way is unusable. In a big file with 248 entries per table, block 300 is entry 52 of table 1.
// fileWrite takes kNone as a request to append, and appendBlock then tells a true end of file from
// a missing block.
sffsIndex_t fileDataNode(sffsFs *fs, const uint8_t *hdr, uint32_t k)
{
    uint32_t size = reinterpret_cast<const sffsFileHeader_t *>(hdr)->size;
    SizeClass c = classOf(fs, size);
    if (c == SizeClass::Tiny || k >= blocksOf(fs, size))
        return kNone;
    sffsIndex_t d;
    if (c == SizeClass::Small) {
        d = fileListGet(hdr, k);
    } else {
        uint32_t per = tableEntries(fs);
        // A size larger than the header's list can describe would otherwise read past the end of
        // the header block.
        if (k / per >= nodeListEntries(fs))
            return kNone;
        sffsIndex_t tb = fileListGet(hdr, k / per);
        Block tab;
        if (!isNode(fs, tb) || tab.read(fs, tb) < 0 || tagOf(tab.data()) != SFFS_TAG_TABL)
            return kNone;
        d = tableGet(tab.data(), k % per);
    }
    return isNode(fs, d) ? d : kNone;
}

// Shrinks a file to `size` bytes; growing is refused. The new header is marked dirty before old
// blocks are queued, and apart from the big-to-big case nothing is flushed here, so the caller has
// to run finish to commit the change.
int fileDecreaseSize(sffsFs *fs, sffsIndex_t node, uint32_t size)
{
    Block h;
    if (h.read(fs, node) < 0)
        return -OSI_EIO;
    uint8_t *hdr = h.data();
    if (tagOf(hdr) != SFFS_TAG_FILE)
        return -OSI_ENOENT;
    uint32_t oldSize = fileHeader(hdr)->size;
    if (size > oldSize)
        return -OSI_EINVAL;
    // Equal sizes leave the header clean, so no block write results.
    if (size == oldSize)
        return 0;

    // The old lists, for the blocks to remove once the header no longer
    // lists them.
    Block old;
    old.scratch(fs);
    memcpy(old.data(), hdr, fs->block_size);

    SizeClass oc = classOf(fs, oldSize), nc = classOf(fs, size);
    uint32_t per = tableEntries(fs);
    uint32_t n = blocksOf(fs, size), oblk = blocksOf(fs, oldSize);

    if (nc == SizeClass::Tiny) {
        if (oc != SizeClass::Tiny) {
            // The content moves into the header from the first data block.
            Block first;
            // Truncating to zero needs no old content, so it does not depend on the first data
            // block being readable.
            if (size > 0) {
                sffsIndex_t d0 = fileDataNode(fs, old.data(), 0);
                if (d0 == kNone || first.read(fs, d0) < 0)
                    return -OSI_EIO;
            }
            // The payload held node numbers until now. Filling it with 0xFF first leaves no stale
            // references behind the content.
            memset(payload(hdr), 0xFF, fs->file_tiny_max_size);
            if (size > 0)
                memcpy(payload(hdr), first.data(), size);
        }
        fileHeader(hdr)->size = size;
        h.setDirtyNode();
        if (oc != SizeClass::Tiny)
            removeFileContent(fs, old.data());
        return 0;
    }

    // The new size is smaller and not tiny, so a small file stays small here. With 500-byte
    // blocks, going from 1400 to 700 bytes gives n = 2 and oblk = 3: entry 2 is cleared and its
    // node queued.
    if (oc == SizeClass::Small) {
        for (uint32_t i = n; i < oblk; i++)
            fileListSet(hdr, i, kNone);
        fileHeader(hdr)->size = size;
        h.setDirtyNode();
        removeSmallRange(fs, old.data(), n, oblk);
        return 0;
    }

    if (nc == SizeClass::Small) {
        // Big becomes small: the first table's entries move into the header.
        sffsIndex_t t0 = fileListGet(hdr, 0);
        Block tab;
        if (!isNode(fs, t0) || tab.read(fs, t0) < 0 || tagOf(tab.data()) != SFFS_TAG_TABL)
            return -OSI_EIO;
        memset(payload(hdr), 0xFF, fs->file_tiny_max_size);
        // All n entries come from table 0, because a header lists fewer nodes than a table: 202
        // against 248 with 500-byte blocks.
        for (uint32_t i = 0; i < n; i++)
            fileListSet(hdr, i, tableGet(tab.data(), i));
        tab.release();
        fileHeader(hdr)->size = size;
        h.setDirtyNode();
        // Table 0 goes, but its first n data nodes now belong to the header and must be kept.
        // Shrinking from 300 blocks to 100 removes entries 100 to 247 here, then table 1 with its
        // 52 entries below.
        removeTableRange(fs, t0, n, minU32(per, oblk), false, true);
        removeBigTail(fs, old.data(), oblk, 1);
        return 0;
    }

    // Big stays big: the header drops the unused tables and is written
    // before the last kept table is trimmed, so that a cut in between leaves
    // a header whose length every listed block still covers.
    uint32_t nt = ceilDiv(n, per), ont = ceilDiv(oblk, per);
    for (uint32_t t = nt; t < ont; t++)
        fileListSet(hdr, t, kNone);
    fileHeader(hdr)->size = size;
    h.setDirtyNode();
    h.release();
    // flushAll writes dirty tables before headers, so leaving both changes to one flush would put
    // the trimmed table on the device ahead of the shorter header. A failure returns before any
    // block is queued.
    int r = flushAll(fs);
    if (r < 0)
        return r;
    removeBigTail(fs, old.data(), oblk, nt);
    // Bounds of the unused part of the last kept table. Going from 600 blocks to 300 with 248 per
    // table gives nt = 2, so entries 300 - 248 = 52 up to 248 are cleared. If n ends exactly on a
    // table boundary the range is empty.
    uint32_t keptFrom = n - (nt - 1) * per;
    uint32_t keptTo = minU32(per, oblk - (nt - 1) * per);
    removeTableRange(fs, fileListGet(old.data(), nt - 1), keptFrom, keptTo, true, false);
    return 0;
}

namespace {

// One step of a write into a non-tiny file whose content block k exists:
// overwrite in place.
int writeInBlock(sffsFs *fs, uint8_t *hdr, Block &h, sffsIndex_t d, uint32_t *cursor, const uint8_t *src,
                 uint32_t w)
{
    // The block is read first because the write may cover only part of it.
    Block db;
    if (db.read(fs, d) < 0)
        return -OSI_EIO;
    uint8_t *dst = db.data() + *cursor % fs->block_size;
    if (src != nullptr)
        memcpy(dst, src, w);
    else
        memset(dst, 0, w);
    db.setDirtyData();
    *cursor += w;
    // Only a write that passes the old end dirties the header. Growth inside an existing block
    // changes the size but no node list.
    if (*cursor > fileHeader(hdr)->size) {
        fileHeader(hdr)->size = *cursor;
        h.setDirtyNode();
    }
    return 0;
}

// A new block filled with `w` bytes (zeros for no source) at its start.
sffsIndex_t newDataBlock(sffsFs *fs, const uint8_t *src, uint32_t w, const uint8_t *prefix, uint32_t prefixLen)
{
    // kNone also results when only blocks held back by the safe-write reserve are left.
    sffsIndex_t d = allocBlock(fs);
    if (d == kNone)
        return kNone;
    Block db;
    db.forWrite(fs, d);
    // forWrite does not read the device, so the buffer may still hold another block's bytes; every
    // byte has to be set here.
    memset(db.data(), 0xFF, fs->block_size);
    if (prefixLen > 0)
        memcpy(db.data(), prefix, prefixLen);
    if (src != nullptr)
        memcpy(db.data() + prefixLen, src, w);
    else
        memset(db.data() + prefixLen, 0, w);
    db.setDirtyData();
    return d;
}

// A new table listing `count` entries, dirtied before the header that will
// list it.
sffsIndex_t newTable(sffsFs *fs, const uint8_t *smallHdr, uint32_t count, sffsIndex_t last)
{
    // The header must still hold its old list during this call: the entries are copied from it,
    // and allocBlock may flush every dirty block, the header included.
    sffsIndex_t t = allocBlock(fs);
    if (t == kNone)
        return kNone;
    Block tb;
    tb.forWrite(fs, t);
    memset(tb.data(), 0xFF, fs->block_size);
    reinterpret_cast<sffsTableHeader_t *>(tb.data())->tag = SFFS_TAG_TABL;
    for (uint32_t i = 0; i < count; i++)
        tableSet(tb.data(), i, fileListGet(smallHdr, i));
    tableSet(tb.data(), count, last);
    tb.setDirtyNode();
    return t;
}

// Appends one new content block to a non-tiny file at its end.
int appendBlock(sffsFs *fs, uint8_t *hdr, Block &h, uint32_t *cursor, const uint8_t *src, uint32_t w)
{
    uint32_t oldSize = fileHeader(hdr)->size;
    // fileDataNode also returns kNone for a lost block inside the file, where appending would be
    // wrong. With 500-byte blocks, size 1000 and cursor 1000 is an append; size 1200 and cursor
    // 700 means block 1 is missing.
    if (*cursor % fs->block_size != 0 || *cursor != oldSize)
        return -SFFS_ENOTRECOVERABLE;
    // The sum is formed in 64 bits so that it cannot wrap around and slip under the limit.
    if ((uint64_t)*cursor + w > fs->file_big_max_size)
        return -OSI_EOVERFLOW;
    sffsIndex_t d = newDataBlock(fs, src, w, nullptr, 0);
    if (d == kNone)
        return -OSI_ENOSPC;
    uint32_t oblk = blocksOf(fs, oldSize), nblk = oblk + 1;
    uint32_t cap = nodeListEntries(fs), per = tableEntries(fs);
    if (nblk <= cap) {
        fileListSet(hdr, nblk - 1, d);
    } else if (oblk == cap) {
        sffsIndex_t t = newTable(fs, hdr, oblk, d);
        if (t == kNone) {
            // Nothing refers to the new block yet, so it can be freed at once instead of waiting
            // for a flush as removeNode would.
            freeUnreferenced(fs, d);
            return -OSI_ENOSPC;
        }
        memset(payload(hdr), 0xFF, fs->file_tiny_max_size);
        fileListSet(hdr, 0, t);
    } else if (ceilDiv(nblk, per) > ceilDiv(oblk, per)) {
        sffsIndex_t t = newTable(fs, hdr, 0, d);
        if (t == kNone) {
            freeUnreferenced(fs, d);
            return -OSI_ENOSPC;
        }
        fileListSet(hdr, ceilDiv(nblk, per) - 1, t);
    } else {
        sffsIndex_t t = fileListGet(hdr, ceilDiv(oblk, per) - 1);
        Block tb;
        if (!isNode(fs, t) || tb.read(fs, t) < 0 || tagOf(tb.data()) != SFFS_TAG_TABL) {
            freeUnreferenced(fs, d);
            return -SFFS_ENOTRECOVERABLE;
        }
        tableSet(tb.data(), (nblk - 1) % per, d);
        tb.setDirtyNode();
    }
    fileHeader(hdr)->size = oldSize + w;
    *cursor = oldSize + w;
    h.setDirtyNode();
    return 0;
}

// A tiny file outgrows its header: its content and the first new bytes
// move into a first data block.
int tinyToSmall(sffsFs *fs, uint8_t *hdr, Block &h, uint32_t *cursor, const uint8_t *src, uint32_t w)
{
    uint32_t size = fileHeader(hdr)->size;
    // Only the bytes before the cursor are carried over. The caller picks w so that the write
    // passes the tiny maximum, so any old content behind the cursor is overwritten anyway. With
    // 500-byte blocks, 400 bytes written at cursor 300 put 300 + 200 bytes here and leave 200 for
    // an append.
    sffsIndex_t d = newDataBlock(fs, src, w, payload(hdr), *cursor);
    if (d == kNone)
        return -OSI_ENOSPC;
    *cursor += w;
    memset(payload(hdr), 0xFF, fs->file_tiny_max_size);
    fileListSet(hdr, 0, d);
    fileHeader(hdr)->size = *cursor > size ? *cursor : size;
    h.setDirtyNode();
    return 0;
}

} // namespace

// Writes `size` bytes at the cursor, or zeros when `data` is null, one block per pass. Changes
// stay in the cache until a flush. On an error the steps already done remain in the file and the
// cursor has moved past them, although only the error is returned.
int fileWrite(sffsFs *fs, sffsIndex_t node, uint32_t *cursor, const uint8_t *data, uint32_t size)
{
    Block h;
    if (h.read(fs, node) < 0)
        return -OSI_EIO;
    uint8_t *hdr = h.data();
    // Another descriptor may have shortened the file since this cursor was set; the write then
    // continues at the new end, leaving no gap.
    if (*cursor > fileHeader(hdr)->size)
        *cursor = fileHeader(hdr)->size;
    uint32_t B = fs->block_size;
    uint32_t done = 0;
    while (done < size) {
        uint32_t remaining = size - done;
        const uint8_t *src = data != nullptr ? data + done : nullptr;
        // Read again on every pass, because a step can grow the file and turn it from tiny to
        // small or from small to big.
        uint32_t fileSize = fileHeader(hdr)->size;
        uint32_t w;
        int r = 0;
        if (fileSize > fs->file_tiny_max_size) {
            sffsIndex_t d = fileDataNode(fs, hdr, *cursor / B);
            if (d != kNone) {
                w = minU32(B - *cursor % B, remaining);
                r = writeInBlock(fs, hdr, h, d, cursor, src, w);
            } else {
                w = minU32(B, remaining);
                r = appendBlock(fs, hdr, h, cursor, src, w);
            }
        } else if ((uint64_t)*cursor + remaining > fs->file_tiny_max_size) {
            w = minU32(B - *cursor, remaining);
            r = tinyToSmall(fs, hdr, h, cursor, src, w);
        } else {
            w = remaining;
            if (src != nullptr)
                memcpy(payload(hdr) + *cursor, src, w);
            else
                memset(payload(hdr) + *cursor, 0, w);
            *cursor += w;
            if (*cursor > fileSize)
                fileHeader(hdr)->size = *cursor;
            h.setDirtyNode();
        }
        if (r < 0)
            return r;
        done += w;
    }
    return (int)done;
}

} // namespace sffs

using namespace sffs;

// With 500-byte blocks, 404 bytes take 1 block, 1000 bytes take 2 + 1 = 3, and 150000 bytes take
// 300 data blocks, 2 tables and the header, 303 in all.
int sffsFileBlockNeeded(sffsFs_t *fs, uint32_t size)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    if (size > fs->file_big_max_size)
        return -OSI_EOVERFLOW;
    uint32_t nblk = blocksOf(fs, size);
    switch (classOf(fs, size)) {
    case SizeClass::Tiny:
        return 1;
    case SizeClass::Small:
        return (int)nblk + 1;
    default:
        return (int)(nblk + ceilDiv(nblk, tableEntries(fs)) + 1);
    }
}

namespace {

// The order of the checks decides which error is reported, and all of them precede the truncation,
// so a refused open leaves the file unchanged. The caller's failed allocation is reported here,
// after the errors about the path and flags.
int openExisting(sffsFs *fs, const PathLookup &l, int flags, sffsFile_t *f)
{
    if ((flags & SFFS_O_CREAT) && (flags & SFFS_O_EXCL))
        return -OSI_EEXIST;
    if (l.tag != SFFS_TAG_FILE)
        return -OSI_EISDIR;
    if ((flags & SFFS_O_TRUNC) && fs->read_only)
        return -OSI_EROFS;
    if (f == nullptr)
        return -OSI_ENOMEM;
    if (flags & SFFS_O_TRUNC) {
        int r = fileDecreaseSize(fs, l.node, 0);
        if (r < 0)
            return r;
    }
    if (flags & SFFS_O_APPEND) {
        Block h;
        if (h.read(fs, l.node) < 0)
            return -OSI_EIO;
        // The end is taken once, at open. Later writes follow the handle's own cursor, even if
        // another descriptor extends the file.
        f->cursor = fileHeader(h.data())->size;
    }
    f->node = l.node;
    return 0;
}

int openNew(sffsFs *fs, const PathLookup &l, int lookupResult, int flags, sffsFile_t *f)
{
    if (!(flags & SFFS_O_CREAT))
        return -OSI_ENOENT;
    if (fs->read_only)
        return -OSI_EROFS;
    if (lookupResult < 0)
        return -OSI_ENOTDIR;
    if (l.nameLen > SFFS_NAME_MAX)
        return -OSI_ENAMETOOLONG;
    if (f == nullptr)
        return -OSI_ENOMEM;
    sffsIndex_t n = allocBlock(fs);
    if (n == kNone)
        return -OSI_ENOSPC;
    {
        Block b;
        b.forWrite(fs, n);
        buildHeader(b.data(), fs->block_size, SFFS_TAG_FILE, l.name, l.nameLen);
        // Dirtied before dirAddChild changes the parent, so the new header gets the earlier flush
        // number and reaches the device before the directory that lists it.
        b.setDirtyNode();
    }
    int r = dirAddChild(fs, l.parent, n);
    if (r < 0) {
        // The directory did not take the node, so the block is returned at once and its dirty
        // header is dropped from the cache unwritten.
        freeUnreferenced(fs, n);
        return r;
    }
    f->node = n;
    return 0;
}

// The open handle of `fd` and its node's header, for descriptor calls.
int fileOf(sffsFs *fs, int fd, sffsFile_t **f, Block *h)
{
    *f = findFile(fs, fd);
    if (*f == nullptr)
        return -OSI_EBADF;
    // On success the header stays pinned in the caller's Block, so pointers into it remain valid
    // for as long as that Block holds it.
    if (h->read(fs, (*f)->node) < 0 || tagOf(h->data()) != SFFS_TAG_FILE)
        return -OSI_EBADF;
    return 0;
}

} // namespace

int sffsOpen(sffsFs_t *fs, const char *path, int flags)
{
    if (fs == nullptr || path == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    PathLookup l;
    int lr = lookupPath(fs, path, &l);
    // Claimed before anything is created or truncated, so running out of descriptors changes
    // nothing on the device.
    int fd = lowestFreeFd(fs);
    if (fd < 0)
        return fd;
    sffsFile_t *f = static_cast<sffsFile_t *>(calloc(1, sizeof(sffsFile_t)));
    int r = lr == 0 && l.node != kNone ? openExisting(fs, l, flags, f) : openNew(fs, l, lr, flags, f);
    if (r < 0) {
        free(f);
        return r;
    }
    f->fd = (uint16_t)fd;
    f->read_only = (flags & SFFS_O_ACCMODE) == SFFS_O_RDONLY;
    f->next = fs->open_file_list;
    fs->open_file_list = f;
    // Commits the new file or the truncation before the descriptor is returned. The flush covers
    // every dirty block of the instance, including pending writes of other open files.
    r = finish(fs);
    if (r < 0) {
        unlinkFile(fs, f);
        free(f);
        return r;
    }
    return fd;
}

int sffsClose(sffsFs_t *fs, int fd)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    sffsFile_t *f = findFile(fs, fd);
    if (f == nullptr)
        return -OSI_EBADF;
    unlinkFile(fs, f);
    free(f);
    // The descriptor is already gone at this point, so an error here reports lost data and the
    // close cannot be repeated.
    return finish(fs);
}

int sffsRead(sffsFs_t *fs, int fd, void *data, uint32_t size)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    if (size == 0)
        return 0;
    if (data == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    sffsFile_t *f;
    // Declared after the lock and therefore destroyed before it, so the pin is given up while the
    // mutex is still held.
    Block h;
    int r = fileOf(fs, fd, &f, &h);
    if (r < 0)
        return r;
    uint8_t *hdr = h.data();
    uint32_t fileSize = fileHeader(hdr)->size;
    if (f->cursor >= fileSize)
        return 0;
    uint32_t n = minU32(size, fileSize - f->cursor);
    uint8_t *out = static_cast<uint8_t *>(data);
    if (classOf(fs, fileSize) == SizeClass::Tiny) {
        memcpy(out, payload(hdr) + f->cursor, n);
        f->cursor += n;
        return (int)n;
    }
    uint32_t B = fs->block_size;
    for (uint32_t done = 0; done < n;) {
        uint32_t o = f->cursor % B;
        // Each pass stops at a block boundary. With 500-byte blocks, reading 600 bytes from cursor
        // 450 takes steps of 50, 500 and 50. If a later block fails, -EIO is returned although the
        // cursor has already moved past the earlier steps.
        uint32_t step = minU32(B - o, n - done);
        sffsIndex_t d = fileDataNode(fs, hdr, f->cursor / B);
        Block db;
        if (d == kNone || db.read(fs, d) < 0)
            return -OSI_EIO;
        memcpy(out + done, db.data() + o, step);
        f->cursor += step;
        done += step;
    }
    return (int)n;
}

int sffsWrite(sffsFs_t *fs, int fd, const void *data, uint32_t size)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    if (size == 0)
        return 0;
    if (data == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    sffsFile_t *f = findFile(fs, fd);
    if (f == nullptr)
        return -OSI_EBADF;
    if (fs->read_only)
        return -OSI_EROFS;
    if (f->read_only)
        return -OSI_EACCES;
    if (nodeTag(fs, f->node) != SFFS_TAG_FILE)
        return -OSI_EBADF;
    int r = fileWrite(fs, f->node, &f->cursor, static_cast<const uint8_t *>(data), size);
    // Evicting or allocating a block can write to the device without passing a failure back
    // through fileWrite. This picks up and clears that recorded error. A successful write may
    // still sit in the cache until a sync, a close or another flush.
    int e = takeIoError(fs);
    return r < 0 ? r : (e < 0 ? e : r);
}

int32_t sffsSeek(sffsFs_t *fs, int fd, int32_t offset, int whence)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    sffsFile_t *f;
    Block h;
    int r = fileOf(fs, fd, &f, &h);
    if (r < 0)
        return r;
    uint32_t size = fileHeader(h.data())->size;
    uint32_t pos;
    switch (whence) {
    case VFS_SEEK_SET:
        pos = (uint32_t)offset;
        break;
    case VFS_SEEK_CUR:
        // Unsigned arithmetic handles negative offsets by wrapping: cursor 100 with offset -30
        // gives 70, while offset -200 gives a value near 2^32 that the check below moves to the
        // end.
        pos = f->cursor + (uint32_t)offset;
        break;
    case VFS_SEEK_END:
        pos = size + (uint32_t)offset;
        break;
    default:
        return -OSI_EINVAL;
    }
    // Positions past the end do not exist (a negative one included).
    if (pos > size)
        pos = size;
    f->cursor = pos;
    return (int32_t)pos;
}

int sffsFtruncate(sffsFs_t *fs, int fd, int32_t length)
{
    if (fs == nullptr || length < 0 || (uint32_t)length > fs->file_big_max_size)
        return -OSI_EINVAL;
    Lock lock(fs);
    if (fs->read_only)
        return -OSI_EROFS;
    sffsFile_t *f = findFile(fs, fd);
    if (f == nullptr)
        return -OSI_EBADF;
    if (f->read_only)
        return -OSI_EACCES;
    uint32_t size;
    {
        // Scoped so that the header is unpinned before the resize reads it again through its own
        // Block.
        Block h;
        if (h.read(fs, f->node) < 0 || tagOf(h.data()) != SFFS_TAG_FILE)
            return -OSI_EBADF;
        size = fileHeader(h.data())->size;
    }
    uint32_t want = (uint32_t)length;
    if (want == size)
        return 0;
    int r;
    if (want < size) {
        r = fileDecreaseSize(fs, f->node, want);
    } else {
        // A local cursor starts the zero fill at the old end and leaves the handle's own position
        // alone.
        uint32_t end = size;
        r = fileWrite(fs, f->node, &end, nullptr, want - size);
    }
    // Runs even after a failed resize, so that the steps already made are written out; the resize
    // error still takes precedence.
    int fr = finish(fs);
    if (r < 0)
        return r;
    return fr;
}

int sffsFstat(sffsFs_t *fs, int fd, struct stat *st)
{
    if (fs == nullptr || st == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    sffsFile_t *f;
    Block h;
    int r = fileOf(fs, fd, &f, &h);
    if (r < 0)
        return r;
    const sffsFileHeader_t *hdr = fileHeader(h.data());
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The single 48-bit stamp serves as all three times.
    uint64_t stamp = ((uint64_t)hdr->timestamp_hi << 32) | hdr->timestamp_lo;
    st->st_size = (off_t)hdr->size;
    st->st_atime = (time_t)stamp;
    st->st_mtime = (time_t)stamp;
    st->st_ctime = (time_t)stamp;
    st->st_mode = 33279; // regular file, read, write and execute for all
    return 0;
}

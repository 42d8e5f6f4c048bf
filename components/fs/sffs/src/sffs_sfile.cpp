// SFFS whole-file writes: the safe write (old or new content survives any
// power cut) and the plain in-place write.
//
// The new content always goes into blocks nothing on the device refers to;
// one final write of the file's header commits it, and only after that are
// the old blocks released.

#include "sffs_internal.h"

namespace sffs {
namespace {

uint32_t minU32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Frees the blocks listed in the first `count` entries of a table.
void freeTableEntries(sffsFs *fs, const uint8_t *tab, uint32_t count)
{
    for (uint32_t j = 0; j < count; j++)
        freeUnreferenced(fs, tableGet(tab, j));
}

// Undoes a failed writeContent: every block it allocated (all listed in the
// new header or in the table being filled) is freed at once, since nothing
// on the device refers to them.
void freeNewContent(sffsFs *fs, uint8_t *hdr, uint32_t size, uint32_t listed)
{
    uint32_t nblk = blocksOf(fs, size);
    if (size <= fs->file_small_max_size) {
        for (uint32_t i = 0; i < listed; i++)
            freeUnreferenced(fs, fileListGet(hdr, i));
        return;
    }
    uint32_t per = tableEntries(fs);
    for (uint32_t t = 0; t < listed; t++) {
        sffsIndex_t tb = fileListGet(hdr, t);
        Block tab;
        if (tab.read(fs, tb) == 0)
            freeTableEntries(fs, tab.data(), minU32(per, nblk - t * per));
        tab.release();
        freeUnreferenced(fs, tb);
    }
}

// One data block holding piece i of the content, written to the device now.
int writePiece(sffsFs *fs, Block &buf, const uint8_t *data, uint32_t size, uint32_t i, sffsIndex_t *out)
{
    uint32_t B = fs->block_size;
    sffsIndex_t d = allocBlock(fs);
    if (d == kNone)
        return -OSI_ENOSPC;
    uint32_t len = minU32(B, size - i * B);
    memset(buf.data(), 0xFF, B);
    memcpy(buf.data(), data + (size_t)i * B, len);
    if (devWrite(fs, d, buf.data()) < 0) {
        freeUnreferenced(fs, d);
        return -OSI_EIO;
    }
    *out = d;
    return 0;
}

// A big file's tables, each written once it is full.
int writeBigContent(sffsFs *fs, uint8_t *hdr, const uint8_t *data, uint32_t size, uint32_t *listed)
{
    uint32_t nblk = blocksOf(fs, size), per = tableEntries(fs);
    Block piece, tab;
    piece.scratch(fs);
    tab.scratch(fs);
    for (uint32_t t = 0; t * per < nblk; t++) {
        sffsIndex_t tb = allocBlock(fs);
        if (tb == kNone)
            return -OSI_ENOSPC;
        memset(tab.data(), 0xFF, fs->block_size);
        reinterpret_cast<sffsTableHeader_t *>(tab.data())->tag = SFFS_TAG_TABL;
        uint32_t entries = minU32(per, nblk - t * per);
        uint32_t filled = 0;
        int r = 0;
        while (filled < entries) {
            sffsIndex_t d;
            r = writePiece(fs, piece, data, size, t * per + filled, &d);
            if (r < 0)
                break;
            tableSet(tab.data(), filled++, d);
        }
        if (r == 0)
            r = devWrite(fs, tb, tab.data());
        if (r < 0) {
            freeTableEntries(fs, tab.data(), filled);
            freeUnreferenced(fs, tb);
            return r;
        }
        fileListSet(hdr, t, tb);
        (*listed)++;
    }
    return 0;
}

// Fills `hdr` (a scratch entry) with a complete new header for content
// `data`, writing every data block and table it lists to the device. The
// header itself is not written. On failure nothing stays allocated.
int writeContent(sffsFs *fs, Block &hdr, const PathLookup &l, const uint8_t *data, uint32_t size)
{
    buildHeader(hdr.data(), fs->block_size, SFFS_TAG_FILE, l.name, l.nameLen);
    fileHeader(hdr.data())->size = size;
    uint8_t *payload = hdr.data() + SFFS_NODE_LIST_OFFSET;
    if (size <= fs->file_tiny_max_size) {
        memcpy(payload, data, size);
        return 0;
    }
    uint32_t listed = 0;
    int r = 0;
    if (size <= fs->file_small_max_size) {
        Block piece;
        piece.scratch(fs);
        uint32_t nblk = blocksOf(fs, size);
        for (uint32_t i = 0; i < nblk && r == 0; i++) {
            sffsIndex_t d;
            r = writePiece(fs, piece, data, size, i, &d);
            if (r == 0) {
                fileListSet(hdr.data(), i, d);
                listed++;
            }
        }
    } else {
        r = writeBigContent(fs, hdr.data(), data, size, &listed);
    }
    if (r < 0)
        freeNewContent(fs, hdr.data(), size, listed);
    return r;
}

// Makes the scratch header the content of node n and writes it: the commit.
int commitHeader(sffsFs *fs, Block &hdr, sffsIndex_t n)
{
    hdr.adopt(n);
    hdr.setDirtyNode();
    hdr.release();
    return finish(fs);
}

// Safe write of a file that does not exist yet: the header is written
// before the directory lists it.
int createWhole(sffsFs *fs, const PathLookup &l, const uint8_t *data, uint32_t size)
{
    sffsIndex_t n = allocBlock(fs);
    if (n == kNone)
        return -OSI_ENOSPC;
    Block hdr;
    hdr.scratch(fs);
    int r = writeContent(fs, hdr, l, data, size);
    if (r < 0) {
        freeUnreferenced(fs, n);
        return r;
    }
    r = commitHeader(fs, hdr, n);
    if (r == 0)
        r = dirAddChild(fs, l.parent, n);
    if (r < 0) {
        Block h;
        if (h.read(fs, n) == 0) {
            Block copy;
            copy.scratch(fs);
            memcpy(copy.data(), h.data(), fs->block_size);
            h.release();
            removeFileContent(fs, copy.data());
        }
        h.release();
        removeNode(fs, n);
        finish(fs);
        return r;
    }
    return finish(fs);
}

// Same size, tiny: the header is rewritten in place when the bytes differ.
int rewriteTiny(sffsFs *fs, sffsIndex_t node, const uint8_t *data, uint32_t size)
{
    Block h;
    if (h.read(fs, node) < 0)
        return -OSI_EIO;
    uint8_t *payload = h.data() + SFFS_NODE_LIST_OFFSET;
    if (memcmp(payload, data, size) == 0)
        return 0;
    memcpy(payload, data, size);
    h.setDirtyNode();
    h.release();
    return finish(fs);
}

// Same size, small: only differing blocks are written. One differing block
// is rewritten in place (one atomic write); several go to new blocks that
// the rewritten header then lists.
int rewriteSmall(sffsFs *fs, sffsIndex_t node, const uint8_t *data, uint32_t size)
{
    uint32_t B = fs->block_size, nblk = blocksOf(fs, size);
    if (fs->block_free < nblk)
        return -OSI_ENOSPC;
    Block h;
    if (h.read(fs, node) < 0)
        return -OSI_EIO;
    uint32_t differing = 0, last = 0;
    for (uint32_t i = 0; i < nblk; i++) {
        Block db;
        if (db.read(fs, fileListGet(h.data(), i)) < 0)
            return -OSI_EIO;
        if (memcmp(db.data(), data + (size_t)i * B, minU32(B, size - i * B)) != 0) {
            differing++;
            last = i;
        }
    }
    if (differing == 0)
        return 0;
    if (differing == 1) {
        Block db;
        if (db.read(fs, fileListGet(h.data(), last)) < 0)
            return -OSI_EIO;
        memcpy(db.data(), data + (size_t)last * B, minU32(B, size - last * B));
        db.setDirtyData();
        db.release();
        h.release();
        return finish(fs);
    }
    Block hdr, piece;
    hdr.scratch(fs);
    piece.scratch(fs);
    memcpy(hdr.data(), h.data(), B);
    h.release();
    for (uint32_t i = 0; i < nblk; i++) {
        sffsIndex_t oldD = fileListGet(hdr.data(), i);
        Block db;
        if (db.read(fs, oldD) < 0)
            return -OSI_EIO;
        bool same = memcmp(db.data(), data + (size_t)i * B, minU32(B, size - i * B)) == 0;
        db.release();
        if (same)
            continue;
        sffsIndex_t d;
        int r = writePiece(fs, piece, data, size, i, &d);
        if (r < 0) {
            // Free the new blocks written so far; the device's header still
            // lists the old ones.
            Block cur;
            if (cur.read(fs, node) == 0) {
                for (uint32_t k = 0; k < i; k++) {
                    if (fileListGet(hdr.data(), k) != fileListGet(cur.data(), k))
                        freeUnreferenced(fs, fileListGet(hdr.data(), k));
                }
            }
            return r;
        }
        fileListSet(hdr.data(), i, d);
    }
    piece.release();
    Block old;
    old.scratch(fs);
    {
        Block cur;
        if (cur.read(fs, node) < 0)
            return -OSI_EIO;
        memcpy(old.data(), cur.data(), B);
    }
    int r = commitHeader(fs, hdr, node);
    if (r < 0)
        return r;
    for (uint32_t i = 0; i < nblk; i++) {
        // Replaced blocks are released after the flush that follows.
        Block cur;
        if (cur.read(fs, node) < 0)
            return -OSI_EIO;
        sffsIndex_t now = fileListGet(cur.data(), i);
        cur.release();
        if (fileListGet(old.data(), i) != now)
            removeNode(fs, fileListGet(old.data(), i));
    }
    return finish(fs);
}

// New content in new blocks, committed by rewriting the header in place;
// then the old blocks go.
int replaceWhole(sffsFs *fs, const PathLookup &l, const uint8_t *data, uint32_t size)
{
    Block hdr;
    hdr.scratch(fs);
    int r = writeContent(fs, hdr, l, data, size);
    if (r < 0)
        return r;
    Block old;
    old.scratch(fs);
    {
        Block cur;
        if (cur.read(fs, l.node) < 0) {
            old.release();
            freeNewContent(fs, hdr.data(), size, size > fs->file_small_max_size
                                                      ? ceilDiv(blocksOf(fs, size), tableEntries(fs))
                                                      : blocksOf(fs, size));
            return -OSI_EIO;
        }
        memcpy(old.data(), cur.data(), fs->block_size);
    }
    r = commitHeader(fs, hdr, l.node);
    if (r < 0)
        return r;
    removeFileContent(fs, old.data());
    return finish(fs);
}

struct WholeWrite {
    PathLookup l;
    int need; // blocks the new content takes, header included
};

// The checks both whole-file writes share.
int checkWholeWrite(sffsFs *fs, const char *path, uint32_t size, WholeWrite *w)
{
    int lr = lookupPath(fs, path, &w->l);
    if (w->l.nameLen > SFFS_NAME_MAX)
        return -OSI_ENAMETOOLONG;
    w->need = sffsFileBlockNeeded(fs, size);
    if (w->need < 0)
        return w->need;
    if (fs->read_only)
        return -OSI_EROFS;
    if (lr < 0)
        return -OSI_ENOTDIR;
    return 0;
}

int checkNewFile(sffsFs *fs, const PathLookup &l, uint32_t needFree)
{
    if (isOpenDir(fs, l.parent))
        return -OSI_EBUSY;
    bool full = false;
    int r = dirIsFull(fs, l.parent, &full);
    if (r < 0)
        return r;
    if (full)
        return -SFFS_EMLINK;
    if (fs->block_free < needFree)
        return -OSI_ENOSPC;
    return 0;
}

int checkExisting(sffsFs *fs, const PathLookup &l)
{
    if (isOpenFile(fs, l.node) || isOpenDir(fs, l.node))
        return -OSI_EBUSY;
    if (l.tag != SFFS_TAG_FILE)
        return -OSI_EISDIR;
    return 0;
}

uint32_t sizeOf(sffsFs *fs, sffsIndex_t node)
{
    Block h;
    if (h.read(fs, node) < 0)
        return 0;
    return fileHeader(h.data())->size;
}

int sfileWrite(sffsFs *fs, const char *path, const uint8_t *data, uint32_t size)
{
    WholeWrite w;
    int r = checkWholeWrite(fs, path, size, &w);
    if (r < 0)
        return r;
    if (w.l.node == kNone) {
        r = checkNewFile(fs, w.l, (uint32_t)w.need);
        if (r < 0)
            return r;
        r = finish(fs);
        return r < 0 ? r : createWhole(fs, w.l, data, size);
    }
    r = checkExisting(fs, w.l);
    if (r < 0)
        return r;
    if (fs->block_free < (uint32_t)w.need - 1)
        return -OSI_ENOSPC;
    r = finish(fs);
    if (r < 0)
        return r;
    uint32_t oldSize = sizeOf(fs, w.l.node);
    if (oldSize == size && size <= fs->file_tiny_max_size)
        return rewriteTiny(fs, w.l.node, data, size);
    if (oldSize == size && size <= fs->file_small_max_size)
        return rewriteSmall(fs, w.l.node, data, size);
    return replaceWhole(fs, w.l, data, size);
}

// A scoped "the reserve may be used".
class SfileScope {
public:
    explicit SfileScope(sffsFs *fs) : fs_(fs) { fs_->in_sfile_write = true; }
    ~SfileScope() { fs_->in_sfile_write = false; }
    SfileScope(const SfileScope &) = delete;
    SfileScope &operator=(const SfileScope &) = delete;

private:
    sffsFs *fs_;
};

int fileWriteWhole(sffsFs *fs, const char *path, const uint8_t *data, uint32_t size)
{
    WholeWrite w;
    int r = checkWholeWrite(fs, path, size, &w);
    if (r < 0)
        return r;
    if (w.l.node == kNone) {
        r = checkNewFile(fs, w.l, (uint32_t)w.need + fs->sfile_reserve_count);
        if (r < 0)
            return r;
        r = finish(fs);
        return r < 0 ? r : createWhole(fs, w.l, data, size);
    }
    r = checkExisting(fs, w.l);
    if (r < 0)
        return r;
    uint32_t oldSize = sizeOf(fs, w.l.node);
    int has = sffsFileBlockNeeded(fs, oldSize);
    if (w.need > has && fs->block_free < (uint32_t)(w.need - has) + fs->sfile_reserve_count)
        return -OSI_ENOSPC;
    if (oldSize > fs->file_tiny_max_size) {
        r = fileDecreaseSize(fs, w.l.node, 0);
        if (r < 0)
            return r;
    }
    r = finish(fs);
    if (r < 0)
        return r;
    Block hdr;
    hdr.scratch(fs);
    r = writeContent(fs, hdr, w.l, data, size);
    if (r < 0)
        return r;
    return commitHeader(fs, hdr, w.l.node);
}

// An empty write may come without a buffer; the copies and comparisons of
// the write paths take a valid pointer even for no bytes (memcpy and memcmp
// with NULL are undefined whatever the length).
const uint8_t *bytesOf(const void *data, uint32_t size)
{
    static const uint8_t kNoBytes[1] = {};
    return size == 0 ? kNoBytes : static_cast<const uint8_t *>(data);
}

} // namespace
} // namespace sffs

using namespace sffs;

int sffsSfileWrite(sffsFs_t *fs, const char *path, const void *data, uint32_t size)
{
    if (fs == nullptr || path == nullptr || (data == nullptr && size > 0))
        return -OSI_EINVAL;
    Lock lock(fs);
    SfileScope scope(fs);
    int r = sfileWrite(fs, path, bytesOf(data, size), size);
    return r < 0 ? r : (int)size;
}

int sffsFileWrite(sffsFs_t *fs, const char *path, const void *data, uint32_t size)
{
    if (fs == nullptr || path == nullptr || (data == nullptr && size > 0))
        return -OSI_EINVAL;
    Lock lock(fs);
    int r = fileWriteWhole(fs, path, bytesOf(data, size), size);
    return r < 0 ? r : (int)size;
}

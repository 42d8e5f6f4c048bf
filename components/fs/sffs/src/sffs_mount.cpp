// SFFS formatting, mounting (tree check, rename recovery, free-block
// erase), instance settings and statistics.

#include "sffs_internal.h"

#include <stdlib.h>

namespace sffs {
namespace {

// The smallest block that holds a node header and a useful list.
constexpr uint32_t kMinBlockSize = SFFS_NODE_LIST_OFFSET + 4;

// Formatting and mounting both pass through this check first. The bound on block_count lets later
// code cast it to 32 bits and keep node numbers in an sffsIndex_t.
bool usableDevice(const blockDevice_t *pdev)
{
    // The minimum block size keeps B - SFFS_NODE_LIST_OFFSET from wrapping below zero when the
    // size limits are computed, and leaves room for two list entries of 2 bytes.
    return pdev != nullptr && pdev->block_count > 0 && pdev->block_count <= SFFS_BLOCK_COUNT_MAX &&
           pdev->block_size >= kMinBlockSize;
}

void buildRoot(uint8_t *blk, const blockDevice_t *pdev)
{
    // The fill also forms the child list: each slot reads as 0xFFFF, so the new root lists no
    // children.
    memset(blk, 0xFF, pdev->block_size);
    sffsRootHeader_t *r = reinterpret_cast<sffsRootHeader_t *>(blk);
    r->tag = SFFS_TAG_ROOT;
    r->revision = SFFS_REVISION;
    r->block_size = pdev->block_size;
    r->block_count = (uint32_t)pdev->block_count;
}

// Returns nullptr when the root fits the device. The tag is compared first because the other
// fields mean nothing in a block that is no root.
const char *rootProblem(const uint8_t *blk, const blockDevice_t *pdev)
{
    const sffsRootHeader_t *r = reinterpret_cast<const sffsRootHeader_t *>(blk);
    if (r->tag != SFFS_TAG_ROOT)
        return "block 0 is no root";
    if (r->revision != SFFS_REVISION)
        return "unknown revision";
    if (r->block_size != pdev->block_size)
        return "formatted with another block size";
    if (r->block_count != (uint32_t)pdev->block_count)
        return "formatted for another block count";
    return nullptr;
}

// ---- the instance record: one allocation ----

size_t alignUp(size_t v) { return (v + 7) & ~(size_t)7; }

// Lays out, in this order, the record, the used map, the release map, the cache entries and one
// buffer per entry. Each part is rounded up to 8 bytes, and the sum in `total` must match the
// steps of `p` below. A single free() therefore releases it all.
sffsFs *allocInstance(blockDevice_t *pdev, uint32_t cacheCount)
{
    uint32_t count = (uint32_t)pdev->block_count;
    uint32_t B = pdev->block_size;
    // One bit per block in whole 32-bit words: 100 blocks need (100 + 31) / 32 = 4 words, so 16
    // bytes.
    size_t mapBytes = ((count + 31) / 32) * 4;
    size_t total = alignUp(sizeof(sffsFs)) + 2 * alignUp(mapBytes) + alignUp(cacheCount * sizeof(sffsCache_t)) +
                   (size_t)cacheCount * alignUp(B);
    // The zero fill is relied on: it leaves both maps empty, the lists and the lock null and all
    // flags false.
    uint8_t *mem = static_cast<uint8_t *>(calloc(1, total));
    if (mem == nullptr)
        return nullptr;
    sffsFs *fs = reinterpret_cast<sffsFs *>(mem);
    uint8_t *p = mem + alignUp(sizeof(sffsFs));
    fs->block_map = reinterpret_cast<uint32_t *>(p);
    p += alignUp(mapBytes);
    fs->release_map = reinterpret_cast<uint32_t *>(p);
    p += alignUp(mapBytes);
    sffsCache_t *entries = reinterpret_cast<sffsCache_t *>(p);
    p += alignUp(cacheCount * sizeof(sffsCache_t));
    for (uint32_t i = 0; i < cacheCount; i++) {
        sffsCache_t *e = &entries[i];
        e->node = kNone;
        e->state = CACHE_AVAIL;
        e->data = p;
        p += alignUp(B);
        // Entries are appended at the tail, so entries[0] ends up at the head and counts as least
        // recently used.
        e->prev = fs->cache_tail;
        if (fs->cache_tail != nullptr)
            fs->cache_tail->next = e;
        else
            fs->cache_head = e;
        fs->cache_tail = e;
    }

    fs->pdev = pdev;
    fs->block_size = B;
    fs->block_count = count;
    fs->block_free = count;
    fs->cache_count = cacheCount;
    // The three limits follow from where content lives: inside the header block, in data blocks
    // listed by the header, or in data blocks listed by tables that the header lists.
    fs->file_tiny_max_size = B - SFFS_NODE_LIST_OFFSET;
    fs->file_small_max_size = B * ((B - SFFS_NODE_LIST_OFFSET) / 2);
    // Computed in 64 bits because the product of block size, header entries and table entries can
    // exceed 32 bits before it is capped.
    uint64_t big = (uint64_t)fs->file_small_max_size * ((B - SFFS_TABLE_LIST_OFFSET) / 2);
    fs->file_big_max_size = big > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)big; // positions are 32-bit signed
    // Must not start at 0, since a sequence of 0 marks a cache entry as a data block without
    // order.
    fs->flush_seq = 16;
    // Bits past the last block read as used, so allocation never finds them.
    if (count % 32 != 0)
        fs->block_map[count / 32] = ~((1u << (count % 32)) - 1);
    return fs;
}

// ---- tree check ----

void damage(sffsFs *fs, const char *what, unsigned a, unsigned b)
{
    OSI_LOGE("SFFS: damaged file system: %s (%u, %u); mounted read-only", what, a, b);
    // The check goes on after this, so one mount can report several problems. The flag also makes
    // sffsRemount refuse to enable writing.
    fs->damaged = true;
}

// A node whose header carries a pending rename, noted during the scan and completed afterwards by
// recoverMoves.
struct Move {
    sffsIndex_t node;
    sffsIndex_t foundIn; // the directory the check reached it through
};

// Working memory of one tree check: the stack of directories still being walked and the list of
// pending renames. Both arrays belong to this object and are freed with it.
struct ScanState {
    struct Frame {
        sffsIndex_t dir;
        uint16_t slot;
    };
    Frame *stack = nullptr;
    uint32_t depth = 0;
    uint32_t stackCap = 0;
    Move *moves = nullptr;
    uint32_t moveCount = 0;
    uint32_t moveCap = 0;
    // Needed because scanSlot returns false both for "do not descend" and for a failed addMove;
    // scanTree tells them apart by this flag at its end.
    bool noMemory = false;

    ~ScanState()
    {
        free(stack);
        free(moves);
    }

    bool push(sffsIndex_t dir)
    {
        if (depth == stackCap && !grow(reinterpret_cast<void **>(&stack), &stackCap, sizeof(Frame)))
            return false;
        stack[depth++] = Frame{dir, 0};
        return true;
    }

    bool addMove(sffsIndex_t node, sffsIndex_t foundIn)
    {
        if (moveCount == moveCap && !grow(reinterpret_cast<void **>(&moves), &moveCap, sizeof(Move)))
            return false;
        moves[moveCount++] = Move{node, foundIn};
        return true;
    }

    bool grow(void **array, uint32_t *cap, size_t elem)
    {
        // Capacity goes 0, 16, 32, 64 and so on. Elements are moved bytewise by realloc, so they
        // must stay plain data.
        uint32_t n = *cap == 0 ? 16 : *cap * 2;
        void *p = realloc(*array, n * elem);
        // The old array is still valid after a failed realloc and stays in place for the
        // destructor to free.
        if (p == nullptr) {
            noMemory = true;
            return false;
        }
        *array = p;
        *cap = n;
        return true;
    }
};

// Both parents must be real blocks; with either one set to kNone there is nothing to recover.
// Directories are read through the file header too, so both header types must keep the move fields
// at the same place.
bool hasPendingMove(const sffsFs *fs, const uint8_t *hdr)
{
    const sffsFileHeader_t *h = reinterpret_cast<const sffsFileHeader_t *>(hdr);
    return isNode(fs, h->move_src_parent_node) && isNode(fs, h->move_dst_parent_node);
}

void claimData(sffsFs *fs, sffsIndex_t file, sffsIndex_t d)
{
    // The range test has to come first, because isUsed indexes the map without checking its
    // argument.
    if (!isNode(fs, d))
        damage(fs, "file misses a data block", file, d);
    else if (isUsed(fs, d))
        damage(fs, "block owned twice", file, d);
    else
        markUsed(fs, d);
}

// Marks a file's header, tables and data blocks used. Entries past the
// file's length are no references (a cut while shrinking may leave some).
void claimFile(sffsFs *fs, sffsIndex_t n, const uint8_t *hdr)
{
    markUsed(fs, n);
    uint32_t size = reinterpret_cast<const sffsFileHeader_t *>(hdr)->size;
    // With an impossible length the lists cannot be interpreted, so only the header block stays
    // claimed.
    if (size > fs->file_big_max_size) {
        damage(fs, "file size beyond the largest file", n, size);
        return;
    }
    // Content this small sits in the header block itself, so there are no further blocks to claim.
    if (size <= fs->file_tiny_max_size)
        return;
    uint32_t nblk = blocksOf(fs, size);
    if (size <= fs->file_small_max_size) {
        for (uint32_t i = 0; i < nblk; i++)
            claimData(fs, n, fileListGet(hdr, i));
        return;
    }
    uint32_t per = tableEntries(fs);
    uint32_t ntab = ceilDiv(nblk, per);
    for (uint32_t t = 0; t < ntab; t++) {
        sffsIndex_t tb = fileListGet(hdr, t);
        if (!isNode(fs, tb) || isUsed(fs, tb)) {
            damage(fs, "file misses a table or shares it", n, tb);
            continue;
        }
        // Claimed before it is read, so a data entry that names its own table is reported as owned
        // twice.
        markUsed(fs, tb);
        Block tab;
        if (tab.read(fs, tb) < 0 || tagOf(tab.data()) != SFFS_TAG_TABL) {
            damage(fs, "file table without its tag", n, tb);
            continue;
        }
        // The last table may be partly filled: with 2500 blocks and 1000 entries per table, tables
        // 0 and 1 are read whole and table 2 gives 2500 - 2000 = 500 entries.
        uint32_t entries = nblk - t * per < per ? nblk - t * per : per;
        for (uint32_t j = 0; j < entries; j++)
            claimData(fs, n, tableGet(tab.data(), j));
    }
}

// Clears slot `slot` of directory `dir` in the cache.
void clearSlot(sffsFs *fs, sffsIndex_t dir, uint32_t slot)
{
    // During the scan the instance is read-only, so this edits the cached copy and leaves the
    // device alone.
    Block d;
    if (d.read(fs, dir) < 0)
        return;
    childSet(d.data(), childListOffset(dir), slot, kNone);
    d.setDirtyNode();
}

// One child-list slot of `dir`: claims what it refers to; true when the
// child is a directory to descend into.
bool scanSlot(sffsFs *fs, ScanState *st, sffsIndex_t dir, uint32_t slot, sffsIndex_t v)
{
    if (v == kNone)
        return false;
    if (!isNode(fs, v)) {
        clearSlot(fs, dir, slot); // any number past the device means "no node"
        return false;
    }
    Block c;
    if (c.read(fs, v) < 0) {
        damage(fs, "unreadable node", dir, v);
        markUsed(fs, v);
        return false;
    }
    uint32_t tag = tagOf(c.data());
    bool named = tag == SFFS_TAG_FILE || tag == SFFS_TAG_DIRE;
    // This test also keeps the walk finite: a directory listed again by one of its descendants, or
    // a slot naming block 0, is already used and is not descended into.
    if (isUsed(fs, v)) {
        // Only a rename cut short lists one node in two directories, and the
        // node then says so in its move fields.
        const sffsFileHeader_t *h = reinterpret_cast<const sffsFileHeader_t *>(c.data());
        // Example: node 40 is moving from directory 5 to 9 and both list it. The first one reached
        // claims the node and records the move; the slot in the other is cleared without a damage
        // report, and recoverMove then settles the lists.
        bool moving = named && hasPendingMove(fs, c.data()) &&
                      (h->move_src_parent_node == dir || h->move_dst_parent_node == dir);
        if (!moving)
            damage(fs, "node listed twice", dir, v);
        // `h` points into this entry, so it must not be used after the release.
        c.release();
        clearSlot(fs, dir, slot);
        return false;
    }
    if (!named) {
        damage(fs, "directory lists a block that is no node", dir, v);
        c.release();
        clearSlot(fs, dir, slot);
        return false;
    }
    // Reached only on the first visit, since a second one ends in the isUsed branch above; a node
    // is therefore recorded at most once.
    if (hasPendingMove(fs, c.data()) && !st->addMove(v, dir))
        return false;
    if (tag == SFFS_TAG_FILE) {
        claimFile(fs, v, c.data());
        return false;
    }
    markUsed(fs, v);
    return true;
}

// Walks the tree from the root, depth first, without recursion (a deep tree
// must not exhaust the caller's stack).
bool scanTree(sffsFs *fs, ScanState *st)
{
    // Block 0 must already be marked used by loadRoot, as the walk itself claims only children.
    if (!st->push(0))
        return false;
    while (st->depth > 0) {
        ScanState::Frame &top = st->stack[st->depth - 1];
        // Copied out because push may reallocate the stack, which leaves `top` dangling.
        sffsIndex_t dir = top.dir;
        uint32_t slots = childSlots(fs, dir);
        if (top.slot >= slots) {
            st->depth--;
            continue;
        }
        // Advanced before descending, so the walk resumes at the next slot once the child
        // directory is finished.
        uint32_t slot = top.slot++;
        sffsIndex_t v;
        {
            // The pin ends with this scope, before scanSlot pins blocks of its own. Pins thus do
            // not pile up with depth, and a small cache can walk a deep tree.
            Block d;
            if (d.read(fs, dir) < 0) {
                damage(fs, "unreadable directory", dir, 0);
                st->depth--;
                continue;
            }
            v = childGet(d.data(), childListOffset(dir), slot);
        }
        if (scanSlot(fs, st, dir, slot, v) && !st->push(v))
            return false;
    }
    return !st->noMemory;
}

// ---- rename recovery ----

bool moveIsSound(sffsFs *fs, const Move &m, sffsIndex_t P, sffsIndex_t Q)
{
    // A parent must have been reached by the scan and carry the right tag: ROOT for block 0, DIRE
    // for others. An unreadable node has tag 0 and fails.
    auto isUsedDir = [fs](sffsIndex_t d) {
        return isNode(fs, d) && isUsed(fs, d) && nodeTag(fs, d) == (d == 0 ? SFFS_TAG_ROOT : SFFS_TAG_DIRE);
    };
    // The directory that led to the node must be one of the two parents, and the node must not be
    // its own parent, which would cut it off from the tree.
    return isUsedDir(P) && isUsedDir(Q) && (m.foundIn == P || m.foundIn == Q) && P != m.node && Q != m.node;
}

// Completes an interrupted rename of node n (never undoes it).
int recoverMove(sffsFs *fs, sffsIndex_t n, sffsIndex_t P, sffsIndex_t Q, sffsIndex_t D)
{
    OSI_LOGI("SFFS: completing the rename of node %u (%u -> %u, replacing %u)", n, P, Q, D);
    // The replaced node leaves first, so a full directory has room.
    if (isNode(fs, D) && D != n)
        dirRemoveChild(fs, Q, D);
    // The result of the removal above is ignored, since the interrupted rename may already have
    // done it. If adding fails, recovery stops while the source entry is still untouched.
    int r = dirAddChild(fs, Q, n);
    if (r < 0)
        return r;
    // A rename within one directory keeps its single entry; removing it here would lose the node.
    if (P != Q)
        dirRemoveChild(fs, P, n);
    {
        Block h;
        if (h.read(fs, n) < 0)
            return -OSI_EIO;
        sffsFileHeader_t *hdr = fileHeader(h.data());
        hdr->move_src_parent_node = kNone;
        hdr->move_dst_parent_node = kNone;
        hdr->move_dst_node = kNone;
        h.setDirtyNode(); // last: the node says "done" only after its directories
    }
    // Once this flush succeeds, the directories on the device no longer list the replaced node. A
    // power cut before its removal then only leaves blocks that the next mount finds unreferenced.
    r = flushAll(fs);
    if (r < 0)
        return r;
    // A replaced node the check did not reach is free already.
    if (isNode(fs, D) && D != n && isUsed(fs, D)) {
        removeUnlisted(fs, D);
        // Removed blocks become free only after a full flush, hence the second one.
        r = flushAll(fs);
    }
    return r;
}

// Works in two passes so that one unsound move stops recovery before any directory is edited.
int recoverMoves(sffsFs *fs, const ScanState &st)
{
    struct Fields {
        sffsIndex_t P, Q, D;
    };
    // Check every move before changing anything.
    for (uint32_t i = 0; i < st.moveCount; i++) {
        Block h;
        if (h.read(fs, st.moves[i].node) < 0)
            return -OSI_EIO;
        const sffsFileHeader_t *hdr = fileHeader(h.data());
        sffsIndex_t P = hdr->move_src_parent_node, Q = hdr->move_dst_parent_node;
        // P and Q are copies, so the pin can go before moveIsSound reads the parents.
        h.release();
        if (!moveIsSound(fs, st.moves[i], P, Q)) {
            damage(fs, "move fields name no parents", st.moves[i].node, P);
            // Returns 0 although recovery was abandoned; the caller has to look at fs->damaged as
            // well as at the result.
            return 0;
        }
    }
    for (uint32_t i = 0; i < st.moveCount; i++) {
        Fields f;
        {
            Block h;
            if (h.read(fs, st.moves[i].node) < 0)
                return -OSI_EIO;
            const sffsFileHeader_t *hdr = fileHeader(h.data());
            f = Fields{hdr->move_src_parent_node, hdr->move_dst_parent_node, hdr->move_dst_node};
        }
        int r = recoverMove(fs, st.moves[i].node, f.P, f.Q, f.D);
        if (r < 0)
            return r;
    }
    return 0;
}

// Relies on a complete scan: a block the scan did not claim counts as free here, including
// leftovers of operations cut short. This is why sffsMount skips it for a damaged file system.
void eraseFreeBlocks(sffsFs *fs)
{
    for (uint32_t n = 0; n < fs->block_count; n++) {
        if (!isUsed(fs, n))
            devErase(fs, (sffsIndex_t)n);
    }
}

// Writes nothing back: content still dirty in the cache goes with the memory. File and directory
// records still open are freed too, so their handles are invalid afterwards.
void destroyInstance(sffsFs *fs)
{
    while (fs->open_file_list != nullptr) {
        sffsFile_t *f = fs->open_file_list;
        fs->open_file_list = f->next;
        free(f);
    }
    while (fs->open_dir_list != nullptr) {
        sffsDir_t *d = fs->open_dir_list;
        fs->open_dir_list = d->next;
        free(d);
    }
    // The lock is null when mounting failed before or while creating it.
    if (fs->lock != nullptr)
        osiMutexDelete(fs->lock);
    free(fs);
}

// Reads and checks block 0 and marks it used: 0, -EIO when it cannot be
// read, -ENODEV when it is no root of this device's geometry.
int loadRoot(sffsFs *fs)
{
    Block root;
    if (root.read(fs, 0) < 0) {
        OSI_LOGE("SFFS: mount refused: cannot read the root block");
        return -OSI_EIO;
    }
    const char *problem = rootProblem(root.data(), fs->pdev);
    if (problem != nullptr) {
        OSI_LOGE("SFFS: mount refused: %s", problem);
        return -OSI_ENODEV;
    }
    markUsed(fs, 0);
    return 0;
}

// After a failed block write the instance stopped writing, and the cache
// kept content the device never got. Before writing again the cache is
// emptied (the device's content is the truth), and blocks waiting for
// release stay used (the device may still list them) until the next mount.
void forgetUnwritten(sffsFs *fs)
{
    // Entries keep their buffers and list links and only lose their content. No block may be
    // pinned at this point; sffsRemount calls this with the lock held.
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        e->state = CACHE_AVAIL;
        e->node = kNone;
    }
    // block_map is left alone on purpose: blocks that were waiting, and those allocated for
    // content that never arrived, keep their used bit.
    memset(fs->release_map, 0, ((fs->block_count + 31) / 32) * 4);
    fs->release_count = 0;
    fs->writes_lost = false;
}

// Takes a positive error code, so callers negate internal results. The error is stored last, after
// the cleanup calls that could change it.
sffsFs *mountFailed(sffsFs *fs, int err)
{
    if (fs != nullptr)
        destroyInstance(fs);
    osiErrno = err;
    return nullptr;
}

} // namespace
} // namespace sffs

using namespace sffs;

int sffsMakeFs(blockDevice_t *pdev)
{
    if (!usableDevice(pdev))
        return -OSI_EINVAL;
    uint8_t *blk = static_cast<uint8_t *>(malloc(pdev->block_size));
    if (blk == nullptr)
        return -OSI_ENOMEM;
    // Block 0 is erased first and the root written last, so a format cut short in between does not
    // leave a root that looks finished.
    for (uint64_t n = 0; n < pdev->block_count; n++)
        blockDeviceErase(pdev, n, 1);
    buildRoot(blk, pdev);
    int r = blockDeviceWrite(pdev, 0, 1, blk);
    free(blk);
    // The device call returns the number of blocks written, so anything but 1 is a failure.
    if (r != 1) {
        OSI_LOGE("SFFS: format: writing the root failed (%d)", r);
        return -OSI_EIO;
    }
    return 0;
}

sffsFs_t *sffsMount(blockDevice_t *pdev, uint32_t cache_count, bool read_only)
{
    // Pinned entries cannot be evicted and some steps pin several blocks at once: the scan holds a
    // file's header while it reads one of its tables.
    if (!usableDevice(pdev) || cache_count < 4)
        return mountFailed(nullptr, OSI_EINVAL);
    sffsFs *fs = allocInstance(pdev, cache_count);
    if (fs == nullptr)
        return mountFailed(nullptr, OSI_ENOMEM);
    fs->lock = osiMutexCreate();
    if (fs->lock == nullptr)
        return mountFailed(fs, OSI_ENOMEM);
    // The check writes nothing; what it repairs in the cache is redone or
    // written by the recovery below.
    fs->read_only = true;
    int r = loadRoot(fs);
    if (r < 0)
        return mountFailed(fs, -r);
    {
        ScanState st;
        if (!scanTree(fs, &st)) {
            OSI_LOGE("SFFS: mount: no memory for the tree check");
            return mountFailed(fs, OSI_ENOMEM);
        }
        // A read-only mount leaves pending renames as they are; the next writable mount completes
        // them.
        if (!read_only && !fs->damaged) {
            fs->read_only = false;
            // Any failure, be it a device error or a full target directory, turns into damage, so
            // the tree is not written to half recovered.
            if (recoverMoves(fs, st) < 0)
                fs->damaged = true;
        }
    }
    if (fs->damaged) {
        fs->read_only = true;
    } else {
        // The requested mode is set before the flush, so a read-only mount does not write out what
        // the scan changed in the cache.
        fs->read_only = read_only;
        flushAll(fs);
        eraseFreeBlocks(fs);
    }
    // Keeps a write failure during mounting from being reported by the first later operation. The
    // read-only state that such a failure causes remains.
    fs->io_failed = false;
    OSI_LOGI("SFFS: mounted: %u blocks of %u bytes, %u free%s", (unsigned)fs->block_count,
             (unsigned)fs->block_size, (unsigned)fs->block_free, fs->read_only ? ", read-only" : "");
    return fs;
}

int sffsUnmount(sffsFs_t *fs)
{
    // The lock is not taken because it is deleted along with the instance; no other thread may
    // still be using it.
    if (fs == nullptr)
        return -OSI_EINVAL;
    destroyInstance(fs);
    return 0;
}

int sffsRemount(sffsFs_t *fs, unsigned flags)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    // Bit 0 of the flags asks for read-only; the other bits are ignored.
    bool ro = (flags & 1) != 0;
    if (!ro && fs->damaged)
        return -OSI_EROFS;
    // Must run before writing is enabled, or cached nodes could be written that refer to blocks
    // the device never received.
    if (!ro && fs->writes_lost)
        forgetUnwritten(fs);
    fs->read_only = ro;
    return 0;
}

bool sffsIsDamaged(sffsFs_t *fs) { return fs != nullptr && fs->damaged; }

int sffsStatVfs(sffsFs_t *fs, struct statvfs *buf)
{
    if (fs == nullptr || buf == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = fs->block_size;
    buf->f_blocks = fs->block_count;
    // Leaves out blocks waiting for release. The safe-write reserve is not subtracted, so ordinary
    // allocation can fail while this is still above 0.
    buf->f_bfree = fs->block_free;
    buf->f_bavail = fs->block_free;
    buf->f_flag = fs->read_only ? VFS_ST_RDONLY : 0;
    buf->f_namemax = SFFS_NAME_MAX;
    return 0;
}

int sffsSync(sffsFs_t *fs)
{
    if (fs == nullptr)
        return -OSI_EINVAL;
    Lock lock(fs);
    // Also reports block writes that failed earlier and have not been reported yet.
    return finish(fs);
}

int sffsSetSfileReserveCount(sffsFs_t *fs, uint32_t count)
{
    // block_count is fixed once mounted, so it can be read before taking the lock. A count of 0
    // turns the reserve off.
    if (fs == nullptr || count >= fs->block_count)
        return -OSI_EINVAL;
    Lock lock(fs);
    fs->sfile_reserve_count = count;
    return 0;
}

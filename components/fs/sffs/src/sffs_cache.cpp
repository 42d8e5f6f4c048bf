// SFFS block cache, device access and block allocation.
//
// Every node is read and written through a small write-back cache of whole
// blocks. Entries are kept in least-recently-used order; a pinned entry
// (ref_count > 0) is never evicted. Write-back order is what keeps the
// device consistent across a power loss: see sffs_internal.h.

#include "sffs_internal.h"

namespace sffs {
namespace {

void listUnlink(sffsFs *fs, sffsCache_t *e)
{
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        fs->cache_head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        fs->cache_tail = e->prev;
    e->prev = e->next = nullptr;
}

void moveToTail(sffsFs *fs, sffsCache_t *e)
{
    if (fs->cache_tail == e)
        return;
    listUnlink(fs, e);
    e->prev = fs->cache_tail;
    if (fs->cache_tail != nullptr)
        fs->cache_tail->next = e;
    else
        fs->cache_head = e;
    fs->cache_tail = e;
}

sffsCache_t *findCached(sffsFs *fs, sffsIndex_t n)
{
    if (!isNode(fs, n))
        return nullptr;
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->state != CACHE_AVAIL && e->node == n)
            return e;
    }
    return nullptr;
}

void flushOne(sffsFs *fs, sffsCache_t *e)
{
    if (e->state != CACHE_DIRTY)
        return;
    e->state = CACHE_WITH_DATA;
    if (isNode(fs, e->node))
        devWrite(fs, e->node, e->data);
}

// The dirty node entry dirtied first, optionally only among tables.
sffsCache_t *oldestDirtyNode(sffsFs *fs, bool tablesOnly)
{
    sffsCache_t *best = nullptr;
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->state != CACHE_DIRTY || e->flush_seq == 0)
            continue;
        if (tablesOnly && tagOf(e->data) != SFFS_TAG_TABL)
            continue;
        if (best == nullptr || e->flush_seq < best->flush_seq)
            best = e;
    }
    return best;
}

void releaseRemovedBlocks(sffsFs *fs)
{
    uint32_t words = (fs->block_count + 31) / 32;
    for (uint32_t w = 0; w < words && fs->release_count > 0; w++) {
        uint32_t bits = fs->release_map[w];
        while (bits != 0) {
            uint32_t b = (uint32_t)__builtin_ctz(bits);
            bits &= bits - 1;
            sffsIndex_t n = (sffsIndex_t)(w * 32 + b);
            fs->release_map[w] &= ~(1u << b);
            fs->block_map[w] &= ~(1u << b);
            fs->block_free++;
            fs->release_count--;
            devErase(fs, n);
        }
    }
}

// An entry to reuse: unpinned and empty, else unpinned and clean, else an
// unpinned data block written alone, else everything is flushed first.
sffsCache_t *victim(sffsFs *fs)
{
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->ref_count == 0 && e->state == CACHE_AVAIL)
            return e;
    }
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->ref_count == 0 && e->state == CACHE_WITH_DATA)
            return e;
    }
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->ref_count == 0 && e->state == CACHE_DIRTY && e->flush_seq == 0) {
            flushOne(fs, e);
            return e;
        }
    }
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->ref_count == 0 && e->state == CACHE_DIRTY) {
            flushAll(fs);
            return e;
        }
    }
    OSI_LOGE("SFFS: every cache entry is in use");
    osiPanic();
}

sffsCache_t *take(sffsFs *fs, sffsIndex_t n)
{
    sffsCache_t *e = victim(fs);
    e->node = n;
    e->state = CACHE_WITH_DATA;
    e->ref_count = 0;
    e->flush_seq = 0;
    moveToTail(fs, e);
    return e;
}

} // namespace

// ---- device ----

int devRead(sffsFs *fs, sffsIndex_t n, uint8_t *buf)
{
    int r = blockDeviceRead(fs->pdev, n, 1, buf);
    if (r != 1) {
        OSI_LOGE("SFFS: reading block %u failed (%d)", n, r);
        return -OSI_EIO;
    }
    return 0;
}

int devWrite(sffsFs *fs, sffsIndex_t n, const uint8_t *buf)
{
    if (fs->read_only)
        return 0;
    int r = blockDeviceWrite(fs->pdev, n, 1, buf);
    if (r != 1) {
        OSI_LOGE("SFFS: writing block %u failed (%d), the instance is read-only now", n, r);
        fs->io_failed = true;
        fs->writes_lost = true;
        fs->read_only = true;
        return -OSI_EIO;
    }
    return 0;
}

void devErase(sffsFs *fs, sffsIndex_t n)
{
    if (fs->read_only)
        return;
    // An erase only tells the device the block is unused; nothing reads a
    // free block's content, so a failure changes nothing.
    blockDeviceErase(fs->pdev, n, 1);
}

// ---- cache ----

int Block::read(sffsFs *fs, sffsIndex_t n)
{
    release();
    if (!isNode(fs, n))
        return -OSI_EINVAL;
    sffsCache_t *e = findCached(fs, n);
    if (e != nullptr) {
        moveToTail(fs, e);
    } else {
        e = take(fs, n);
        if (devRead(fs, n, e->data) < 0) {
            e->state = CACHE_AVAIL;
            return -OSI_EIO;
        }
    }
    e->ref_count++;
    fs_ = fs;
    entry_ = e;
    return 0;
}

void Block::forWrite(sffsFs *fs, sffsIndex_t n)
{
    release();
    sffsCache_t *e = findCached(fs, n);
    if (e != nullptr)
        moveToTail(fs, e);
    else
        e = take(fs, n);
    e->ref_count++;
    fs_ = fs;
    entry_ = e;
}

void Block::release()
{
    if (entry_ == nullptr)
        return;
    entry_->ref_count--;
    if (!isNode(fs_, entry_->node) && entry_->ref_count == 0)
        entry_->state = CACHE_AVAIL; // a scratch buffer holds nothing once let go
    entry_ = nullptr;
    fs_ = nullptr;
}

void Block::setDirtyData()
{
    entry_->state = CACHE_DIRTY;
    entry_->flush_seq = 0;
    moveToTail(fs_, entry_);
}

void Block::setDirtyNode()
{
    entry_->state = CACHE_DIRTY;
    entry_->flush_seq = ++fs_->flush_seq;
    moveToTail(fs_, entry_);
}

void Block::adopt(sffsIndex_t n)
{
    cacheDrop(fs_, n);
    entry_->node = n;
    entry_->state = CACHE_WITH_DATA;
}

int flushAll(sffsFs *fs)
{
    // Data blocks refer to nothing: they go first.
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->state == CACHE_DIRTY && e->flush_seq == 0)
            flushOne(fs, e);
    }
    // Tables list data blocks and are listed by file headers.
    while (sffsCache_t *e = oldestDirtyNode(fs, true))
        flushOne(fs, e);
    // Headers and directories in the order they were changed: a new node
    // before the directory that lists it, a moved node before its parents.
    while (sffsCache_t *e = oldestDirtyNode(fs, false))
        flushOne(fs, e);
    fs->flush_seq = 16;
    if (fs->io_failed)
        return -OSI_EIO;
    // The device no longer refers to removed blocks: they are free now.
    if (fs->release_count > 0 && !fs->read_only)
        releaseRemovedBlocks(fs);
    return 0;
}

void cacheDrop(sffsFs *fs, sffsIndex_t n)
{
    for (sffsCache_t *e = fs->cache_head; e != nullptr; e = e->next) {
        if (e->state != CACHE_AVAIL && e->node == n) {
            e->state = CACHE_AVAIL;
            e->node = kNone;
        }
    }
}

int takeIoError(sffsFs *fs)
{
    if (!fs->io_failed)
        return 0;
    fs->io_failed = false;
    return -OSI_EIO;
}

int finish(sffsFs *fs)
{
    int r = flushAll(fs);
    int e = takeIoError(fs);
    return r < 0 ? r : e;
}

// ---- allocation ----

void markUsed(sffsFs *fs, sffsIndex_t n)
{
    if (!isUsed(fs, n)) {
        fs->block_map[n / 32] |= 1u << (n % 32);
        fs->block_free--;
    }
}

sffsIndex_t allocBlock(sffsFs *fs)
{
    uint32_t reserve = fs->in_sfile_write ? 0 : fs->sfile_reserve_count;
    if (fs->block_free <= reserve && fs->release_count > 0 && !fs->read_only)
        flushAll(fs); // frees the blocks removed by this operation
    if (fs->block_free <= reserve)
        return kNone;
    uint32_t words = (fs->block_count + 31) / 32;
    for (uint32_t w = 0; w < words; w++) {
        uint32_t freeBits = ~fs->block_map[w];
        if (freeBits == 0)
            continue;
        uint32_t n = w * 32 + (uint32_t)__builtin_ctz(freeBits);
        if (n >= fs->block_count)
            break;
        markUsed(fs, (sffsIndex_t)n);
        return (sffsIndex_t)n;
    }
    return kNone;
}

void freeUnreferenced(sffsFs *fs, sffsIndex_t n)
{
    if (!isNode(fs, n) || !isUsed(fs, n))
        return;
    cacheDrop(fs, n);
    if ((fs->release_map[n / 32] >> (n % 32)) & 1)
        return; // already waiting for release
    fs->block_map[n / 32] &= ~(1u << (n % 32));
    fs->block_free++;
}

void removeNode(sffsFs *fs, sffsIndex_t n)
{
    if (!isNode(fs, n) || !isUsed(fs, n))
        return;
    cacheDrop(fs, n);
    if ((fs->release_map[n / 32] >> (n % 32)) & 1)
        return;
    fs->release_map[n / 32] |= 1u << (n % 32);
    fs->release_count++;
}

} // namespace sffs

// Internals of SFFS shared by its source files: the instance record, the
// block cache, allocation, node helpers and path lookup.
//
// Write ordering, which all power-loss safety rests on:
// - A block that some node on the device still refers to is never reused or
//   erased: removed blocks wait in the release map until a full flush has
//   written every dirty block (so the device no longer refers to them) and
//   only then become free (sffs::flushAll).
// - A full flush writes data blocks first, then tables, then the other nodes
//   in the order they were marked dirty. Every operation dirties what is
//   referred to before what refers to it, so a node never reaches the device
//   before the blocks it lists.
#ifndef SFFS_INTERNAL_H
#define SFFS_INTERNAL_H

// Traces of SFFS carry their own tag (this header comes first in every file).
#ifndef OSI_LOCAL_LOG_TAG
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'F', 'F', 'S')
#endif

#include <string.h>

#include "osi_api.h"
#include "sffs.h"


typedef enum {
    CACHE_AVAIL = 0,     // holds nothing
    CACHE_WITH_DATA = 1, // holds the block's current content
    CACHE_DIRTY = 2,     // holds content not yet written
} sffsCacheState_t;

typedef struct sffsCache {
    sffsIndex_t node;
    uint8_t state;     // sffsCacheState_t
    uint8_t ref_count; // never evicted while non-zero
    uint32_t flush_seq; // 0: a data block (no order); else the order it was dirtied in
    uint8_t *data;
    struct sffsCache *prev;
    struct sffsCache *next;
} sffsCache_t;

typedef struct sffsFile {
    uint16_t fd;
    sffsIndex_t node;
    uint32_t cursor;
    bool read_only;
    struct sffsFile *next;
} sffsFile_t;

struct sffsDir {
    DIR header; // must be first: the virtual file system reads it
    sffsIndex_t node;
    uint32_t cursor;
    struct dirent entry;
    struct sffsDir *next;
};

struct sffsFs {
    blockDevice_t *pdev;
    bool read_only;
    bool in_sfile_write;
    bool damaged;   // the mount found damage: stays read-only
    bool io_failed; // a block write failed since the last check
    bool writes_lost; // since a failed write, the cache holds content the device lacks
    uint32_t block_size;
    uint32_t block_count;
    uint32_t block_free; // blocks neither used nor waiting for release
    uint32_t sfile_reserve_count;
    uint32_t file_tiny_max_size;
    uint32_t file_small_max_size;
    uint32_t file_big_max_size;
    uint32_t flush_seq;
    uint32_t cache_count;
    uint32_t *block_map;   // set = used (or removed and waiting for release)
    uint32_t *release_map; // set = removed, freed after the next full flush
    uint32_t release_count;
    sffsCache_t *cache_head; // least recently used
    sffsCache_t *cache_tail;
    sffsFile_t *open_file_list;
    sffsDir_t *open_dir_list;
    osiMutex_t *lock;
};

namespace sffs {

constexpr sffsIndex_t kNone = SFFS_INDEX_NONE;

// ---- geometry ----
inline uint32_t tableEntries(const sffsFs *fs) { return (fs->block_size - SFFS_TABLE_LIST_OFFSET) / 2; }
inline uint32_t nodeListEntries(const sffsFs *fs) { return (fs->block_size - SFFS_NODE_LIST_OFFSET) / 2; }
inline uint32_t blocksOf(const sffsFs *fs, uint32_t size) { return (size + fs->block_size - 1) / fs->block_size; }
inline uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
inline bool isNode(const sffsFs *fs, uint32_t n) { return n < fs->block_count; }

// ---- little-endian fields inside block buffers ----
inline uint16_t getU16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void setU16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
inline uint32_t getU32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint32_t tagOf(const uint8_t *block) { return getU32(block); }

inline sffsFileHeader_t *fileHeader(uint8_t *block) { return reinterpret_cast<sffsFileHeader_t *>(block); }
inline sffsDirHeader_t *dirHeader(uint8_t *block) { return reinterpret_cast<sffsDirHeader_t *>(block); }

// Entry i of a file's payload list (data or table node numbers).
inline sffsIndex_t fileListGet(const uint8_t *hdr, uint32_t i) { return getU16(hdr + SFFS_NODE_LIST_OFFSET + 2 * i); }
inline void fileListSet(uint8_t *hdr, uint32_t i, sffsIndex_t v) { setU16(hdr + SFFS_NODE_LIST_OFFSET + 2 * i, v); }
inline sffsIndex_t tableGet(const uint8_t *tab, uint32_t i) { return getU16(tab + SFFS_TABLE_LIST_OFFSET + 2 * i); }
inline void tableSet(uint8_t *tab, uint32_t i, sffsIndex_t v) { setU16(tab + SFFS_TABLE_LIST_OFFSET + 2 * i, v); }

// Child lists of the root and of directories.
uint32_t childListOffset(sffsIndex_t dir);
uint32_t childSlots(const sffsFs *fs, sffsIndex_t dir);
inline sffsIndex_t childGet(const uint8_t *blk, uint32_t off, uint32_t slot) { return getU16(blk + off + 2 * slot); }
inline void childSet(uint8_t *blk, uint32_t off, uint32_t slot, sffsIndex_t v) { setU16(blk + off + 2 * slot, v); }

// ---- lock ----
class Lock {
public:
    explicit Lock(sffsFs *fs) : fs_(fs) { osiMutexLock(fs_->lock); }
    ~Lock() { osiMutexUnlock(fs_->lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    sffsFs *fs_;
};

// ---- device ----
int devRead(sffsFs *fs, sffsIndex_t n, uint8_t *buf);
// Nothing reaches the device while the instance is read-only (0 then). A
// failed write makes the instance read-only, so that nothing referring to
// the lost block can follow it; callers report -EIO.
int devWrite(sffsFs *fs, sffsIndex_t n, const uint8_t *buf);
void devErase(sffsFs *fs, sffsIndex_t n);

// ---- cache ----
// A pinned cache entry; unpinned when it goes out of scope.
class Block {
public:
    Block() = default;
    ~Block() { release(); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // The block's content (read from the device when not cached): 0, or
    // -EIO when the device fails (for nodes beyond the device: -EINVAL).
    int read(sffsFs *fs, sffsIndex_t n);
    // An entry for node n whose content the caller replaces whole (not read).
    void forWrite(sffsFs *fs, sffsIndex_t n);
    // A scratch buffer (a node number beyond the device: never written).
    void scratch(sffsFs *fs) { forWrite(fs, kNone); }
    void release();
    bool valid() const { return entry_ != nullptr; }
    uint8_t *data() { return entry_->data; }
    const uint8_t *data() const { return entry_->data; }
    sffsCache_t *entry() { return entry_; }
    // Marks the content dirty: a data block (no order) or a node.
    void setDirtyData();
    void setDirtyNode();
    // Gives the scratch content to node n (its old cached content is
    // dropped); the entry stays pinned, not yet dirty.
    void adopt(sffsIndex_t n);

private:
    sffsFs *fs_ = nullptr;
    sffsCache_t *entry_ = nullptr;
};

// Writes every dirty block in the safe order, then frees the blocks waiting
// for release. 0, or -EIO when a write failed (nothing is released then).
int flushAll(sffsFs *fs);
// Drops any cached content of node n without writing it.
void cacheDrop(sffsFs *fs, sffsIndex_t n);
// -EIO when a block write failed since the last call (and clears the flag).
int takeIoError(sffsFs *fs);
// The end of an operation that changed something: flushAll, and -EIO when
// any block write of the operation failed.
int finish(sffsFs *fs);

// ---- allocation ----
inline bool isUsed(const sffsFs *fs, uint32_t n) { return (fs->block_map[n / 32] >> (n % 32)) & 1; }
void markUsed(sffsFs *fs, sffsIndex_t n);
// The lowest free block, marked used; kNone when none is left above the
// reserve (the reserve does not count during a safe write).
sffsIndex_t allocBlock(sffsFs *fs);
// Frees a block that no node on the device refers to (allocated during the
// current operation): at once.
void freeUnreferenced(sffsFs *fs, sffsIndex_t n);
// Removes a node that the device may still refer to: its cached content is
// dropped and it is freed (and erased) after the next full flush.
void removeNode(sffsFs *fs, sffsIndex_t n);

// ---- nodes ----
// The tag of node n, or 0 when it is not a node or cannot be read.
uint32_t nodeTag(sffsFs *fs, sffsIndex_t n);
bool isDirTag(uint32_t tag);
// Fills a new FILE or DIRE node header in `blk`.
void buildHeader(uint8_t *blk, uint32_t blockSize, uint32_t tag, const char *name, size_t nameLen);
bool nameEquals(const uint8_t *hdr, const char *name, size_t len);
// Child list edits of directory d (ROOT or DIRE, else -EIO).
int dirAddChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child);    // -SFFS_EMLINK when full
int dirRemoveChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child); // -ENOENT when not listed
int dirIsFull(sffsFs *fs, sffsIndex_t d, bool *full);
int dirIsEmpty(sffsFs *fs, sffsIndex_t d, bool *empty);
bool dirHasChild(sffsFs *fs, sffsIndex_t d, sffsIndex_t child);
bool isOpenFile(const sffsFs *fs, sffsIndex_t n);
bool isOpenDir(const sffsFs *fs, sffsIndex_t n);

// ---- paths ----
struct PathLookup {
    sffsIndex_t parent = kNone; // kNone: the path is the root
    sffsIndex_t node = kNone;   // kNone: no such entry
    uint32_t tag = 0;           // tag of node
    const char *name = nullptr; // last component
    size_t nameLen = 0;
    bool throughWatched = false; // the parent chain passes the watched node
};
// 0, or -ENOTDIR when a directory on the way is missing. `watch` marks a
// node whose appearance among the parent's ancestors (parent included) is
// reported in throughWatched.
int lookupPath(sffsFs *fs, const char *path, PathLookup *out, sffsIndex_t watch = kNone);

// ---- file contents ----
// Removes every data and table block of the file whose header is `hdr`.
void removeFileContent(sffsFs *fs, const uint8_t *hdr);
// Removes a file (with its content) or directory node that no directory
// lists any more.
void removeUnlisted(sffsFs *fs, sffsIndex_t n);
// The data node of content block k, kNone when there is none.
sffsIndex_t fileDataNode(sffsFs *fs, const uint8_t *hdr, uint32_t k);
// Shrinks file `node` to `size` bytes (the header is written before any
// table is changed, so a cut leaves the old or the new length).
int fileDecreaseSize(sffsFs *fs, sffsIndex_t node, uint32_t size);
// Writes `size` bytes (zeros when data is NULL) at *cursor of file `node`
// (a cursor past the end is pulled back to it). The number of bytes written,
// or the error that ended the call (earlier steps stay written).
int fileWrite(sffsFs *fs, sffsIndex_t node, uint32_t *cursor, const uint8_t *data, uint32_t size);

} // namespace sffs

#endif

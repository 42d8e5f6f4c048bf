/* SFFS: the system's own small flash file system.
 *
 * SFFS keeps a tree of directories and files on a block device whose blocks
 * can be rewritten one at a time (the flash translation layer, 500-byte
 * logical blocks). Every block is one node: the root (always block 0), a
 * directory, a file header, a table of a big file, or a data block. Nodes
 * refer to one another by 16-bit node numbers. The one property SFFS relies on
 * is that writing one whole block is atomic: every change that must happen at
 * once is kept inside one block, and block writes are ordered so that a single
 * final write commits it.
 *
 * Results: a non-negative value, or a negative error number (-OSI_ENOENT ...).
 * Every call takes the instance's mutex for its whole duration. */
#ifndef SFFS_H
#define SFFS_H

#include "block_device.h"
#include "osi_compiler.h"
#include "vfs.h"

OSI_EXTERN_C_BEGIN

/* ---- on-flash format (little-endian) ---- */

typedef uint16_t sffsIndex_t;

/* A reference at or above the device's block count means "no node"; writers
 * always use this value. */
#define SFFS_INDEX_NONE 0xFFFF
/* The largest block count a device may have. */
#define SFFS_BLOCK_COUNT_MAX 0xFFFE

/* Tags: the bytes in storage order spell the name. */
#define SFFS_TAG_ROOT 0x544F4F52u /* "ROOT" */
#define SFFS_TAG_DIRE 0x45524944u /* "DIRE" */
#define SFFS_TAG_FILE 0x454C4946u /* "FILE" */
#define SFFS_TAG_TABL 0x4C424154u /* "TABL" */

#define SFFS_REVISION 0x00010001u

/* A name is one path component of 1..63 bytes, NUL-padded to 64. */
#define SFFS_NAME_FIELD_SIZE 64
#define SFFS_NAME_MAX 63

/* Byte offset of the child list in the root and of the child list or payload
 * in directory and file nodes; of the entries in a table node. */
#define SFFS_ROOT_LIST_OFFSET 32
#define SFFS_NODE_LIST_OFFSET 96
#define SFFS_TABLE_LIST_OFFSET 4

/* Node 0. Followed by the child list: (B - 32) / 2 node numbers. */
typedef struct {
    uint32_t tag;         /* SFFS_TAG_ROOT */
    uint32_t revision;    /* SFFS_REVISION */
    uint32_t block_size;  /* B */
    uint32_t block_count; /* blocks of the device */
    uint32_t count;       /* not used: 0xFFFFFFFF */
    uint8_t _reserved[12];
} sffsRootHeader_t;

/* A directory. Followed by the child list: (B - 96) / 2 node numbers. The
 * move fields are node numbers while a rename of this node is under way,
 * otherwise SFFS_INDEX_NONE. */
typedef struct {
    uint32_t tag; /* SFFS_TAG_DIRE */
    char name[SFFS_NAME_FIELD_SIZE];
    uint32_t count; /* not used: 0xFFFFFFFF */
    uint32_t timestamp_lo;
    uint16_t timestamp_hi;
    uint16_t move_src_parent_node;
    uint16_t move_dst_parent_node;
    uint16_t move_dst_node;
    uint8_t _reserved[12];
} sffsDirHeader_t;

/* A file. Followed by the payload area of B - 96 bytes: the content of a tiny
 * file, the data node numbers of a small one, the table node numbers of a big
 * one. */
typedef struct {
    uint32_t tag; /* SFFS_TAG_FILE */
    char name[SFFS_NAME_FIELD_SIZE];
    uint32_t size; /* file length in bytes */
    uint32_t timestamp_lo;
    uint16_t timestamp_hi;
    uint16_t move_src_parent_node;
    uint16_t move_dst_parent_node;
    uint16_t move_dst_node;
    uint8_t _reserved[12];
} sffsFileHeader_t;

/* A table of a big file: the tag, then (B - 4) / 2 data node numbers. */
typedef struct {
    uint32_t tag; /* SFFS_TAG_TABL */
} sffsTableHeader_t;

#if defined(__BYTE_ORDER__)
OSI_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the on-flash records are little-endian");
#endif
OSI_STATIC_ASSERT(sizeof(sffsIndex_t) == 2, "node numbers are 16-bit");
OSI_STATIC_ASSERT(sizeof(sffsRootHeader_t) == SFFS_ROOT_LIST_OFFSET, "root header is 32 bytes");
OSI_STATIC_ASSERT(offsetof(sffsRootHeader_t, revision) == 4, "root revision at 4");
OSI_STATIC_ASSERT(offsetof(sffsRootHeader_t, block_size) == 8, "root block_size at 8");
OSI_STATIC_ASSERT(offsetof(sffsRootHeader_t, block_count) == 12, "root block_count at 12");
OSI_STATIC_ASSERT(offsetof(sffsRootHeader_t, count) == 16, "root count at 16");
OSI_STATIC_ASSERT(offsetof(sffsRootHeader_t, _reserved) == 20, "root reserved at 20");
OSI_STATIC_ASSERT(sizeof(sffsDirHeader_t) == SFFS_NODE_LIST_OFFSET, "directory header is 96 bytes");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, name) == 4, "directory name at 4");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, count) == 68, "directory count at 68");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, timestamp_lo) == 72, "directory timestamp_lo at 72");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, timestamp_hi) == 76, "directory timestamp_hi at 76");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, move_src_parent_node) == 78, "directory move source at 78");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, move_dst_parent_node) == 80, "directory move destination at 80");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, move_dst_node) == 82, "directory replaced node at 82");
OSI_STATIC_ASSERT(offsetof(sffsDirHeader_t, _reserved) == 84, "directory reserved at 84");
OSI_STATIC_ASSERT(sizeof(sffsFileHeader_t) == SFFS_NODE_LIST_OFFSET, "file header is 96 bytes");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, name) == 4, "file name at 4");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, size) == 68, "file size at 68");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, timestamp_lo) == 72, "file timestamp_lo at 72");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, timestamp_hi) == 76, "file timestamp_hi at 76");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, move_src_parent_node) == 78, "file move source at 78");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, move_dst_parent_node) == 80, "file move destination at 80");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, move_dst_node) == 82, "file replaced node at 82");
OSI_STATIC_ASSERT(offsetof(sffsFileHeader_t, _reserved) == 84, "file reserved at 84");
OSI_STATIC_ASSERT(sizeof(sffsTableHeader_t) == SFFS_TABLE_LIST_OFFSET, "table header is 4 bytes");

/* ---- instances ---- */

typedef struct sffsFs sffsFs_t;
typedef struct sffsDir sffsDir_t;

/* Open flags (the C library's values on the chip). */
#define SFFS_O_ACCMODE VFS_O_ACCMODE
#define SFFS_O_RDONLY VFS_O_RDONLY
#define SFFS_O_WRONLY VFS_O_WRONLY
#define SFFS_O_RDWR VFS_O_RDWR
#define SFFS_O_APPEND VFS_O_APPEND
#define SFFS_O_CREAT VFS_O_CREAT
#define SFFS_O_TRUNC VFS_O_TRUNC
#define SFFS_O_EXCL VFS_O_EXCL

/* Error numbers SFFS reports beyond those of osi_errno.h. */
#define SFFS_EMLINK 31           /* directory full */
#define SFFS_ENOTRECOVERABLE 141 /* a structure that should exist is missing */

/* Erases every block of the device and writes an empty root: 0, -EINVAL for
 * no device (or one SFFS cannot use), -ENOMEM without a block buffer, -EIO
 * when the device fails. */
int sffsMakeFs(blockDevice_t *pdev);

/* Mounts the file system on `pdev` with `cache_count` (at least 4) block
 * buffers. NULL when there is no device, it has more than 0xFFFE blocks, the
 * cache is too small, memory is short, or block 0 is not a root of this
 * device's geometry: nothing is written then.
 *
 * Mounting checks the tree. Leftovers of an interrupted operation are cleaned
 * up (an interrupted rename is completed, unreferenced blocks are freed and
 * erased). Damage that no interrupted operation can leave (a reference to a
 * block without a node tag, a block owned twice, a file whose blocks are
 * missing, an impossible size) is reported in the trace and the instance is
 * mounted read-only with nothing written, so that what is readable can be
 * saved; sffsIsDamaged then tells so. */
sffsFs_t *sffsMount(blockDevice_t *pdev, uint32_t cache_count, bool read_only);
/* Frees the instance. Nothing is flushed: close files (or sync) first. */
int sffsUnmount(sffsFs_t *fs);
/* Bit 0 of `flags`: read-only. 0; -EROFS when asking for read-write on a
 * damaged instance. */
int sffsRemount(sffsFs_t *fs, unsigned flags);
/* True when the mount found damage (the instance then stays read-only). */
bool sffsIsDamaged(sffsFs_t *fs);

/* ---- name space ---- */

int sffsMkDir(sffsFs_t *fs, const char *path);
int sffsRmDir(sffsFs_t *fs, const char *path);
int sffsUnlink(sffsFs_t *fs, const char *path);
int sffsRename(sffsFs_t *fs, const char *src, const char *dst);

/* NULL with osiErrno on failure. */
sffsDir_t *sffsOpenDir(sffsFs_t *fs, const char *path);
int sffsReadDirR(sffsFs_t *fs, sffsDir_t *dir, struct dirent *entry, struct dirent **result);
/* NULL at the end (osiErrno untouched) or on failure (osiErrno set). */
struct dirent *sffsReadDir(sffsFs_t *fs, sffsDir_t *dir);
long sffsTellDir(sffsFs_t *fs, sffsDir_t *dir);
void sffsSeekDir(sffsFs_t *fs, sffsDir_t *dir, long loc);
int sffsCloseDir(sffsFs_t *fs, sffsDir_t *dir);

int sffsStatVfs(sffsFs_t *fs, struct statvfs *buf);
/* Writes every dirty block: 0, or -EIO when the device failed. */
int sffsSync(sffsFs_t *fs);
/* Blocks that only safe whole-file writes may take: 0, -EINVAL when `count`
 * is not below the block count. */
int sffsSetSfileReserveCount(sffsFs_t *fs, uint32_t count);

/* ---- file contents ---- */

/* The number of blocks a file of `size` bytes occupies (header included);
 * -EINVAL without an instance, -EOVERFLOW above the largest file. */
int sffsFileBlockNeeded(sffsFs_t *fs, uint32_t size);

/* Descriptors are instance-local, the lowest free number from 3. */
int sffsOpen(sffsFs_t *fs, const char *path, int flags);
int sffsClose(sffsFs_t *fs, int fd);
int sffsRead(sffsFs_t *fs, int fd, void *data, uint32_t size);
int sffsWrite(sffsFs_t *fs, int fd, const void *data, uint32_t size);
/* whence: 0 SEEK_SET, 1 SEEK_CUR, 2 SEEK_END. A position beyond the end (a
 * negative one too) lands at the end. Returns the position. */
int32_t sffsSeek(sffsFs_t *fs, int fd, int32_t offset, int whence);
int sffsFtruncate(sffsFs_t *fs, int fd, int32_t length);
int sffsFstat(sffsFs_t *fs, int fd, struct stat *st);

/* Replaces the whole content so that a power loss leaves either the complete
 * old or the complete new file. May use the reserved blocks. Returns size. */
int sffsSfileWrite(sffsFs_t *fs, const char *path, const void *data, uint32_t size);
/* Replaces the whole content in place (not power-safe; no reserved blocks).
 * Returns size. */
int sffsFileWrite(sffsFs_t *fs, const char *path, const void *data, uint32_t size);

/* ---- virtual file system adapter ---- */

extern const vfs_ops_t g_sffs_vfs_ops;

/* Mounts `bdev` and registers it with the virtual file system under
 * `base_path`; a non-zero `sfile_reserved_lb` sets the safe-write reserve.
 * 0, or -1 (the instance is unmounted again when registration fails). */
int sffsVfsMount(const char *base_path, blockDevice_t *bdev, uint32_t cache_count, uint32_t sfile_reserved_lb,
                 bool read_only);
/* Formats `bdev`: 0, or -1 with osiErrno. */
int sffsVfsMkfs(blockDevice_t *bdev);

OSI_EXTERN_C_END

#endif

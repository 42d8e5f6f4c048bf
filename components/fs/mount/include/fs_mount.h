/* Partition table and mounting.
 *
 * At start the built-in partition table becomes block devices and mounted
 * file systems: translation-layer devices over windows of the SPI NOR flash
 * (FBD2 records), optional windows over other devices (BPRT) and SFFS mounts
 * at path prefixes of the virtual file system (SFFS). The same table drives
 * later re-mounting, re-formatting and the size query of a mount. Devices are
 * kept in the block-device registry (block_device.h) by four-character name.
 *
 * The table is little-endian; four-character names are 32-bit values whose
 * bytes in storage order spell the name (OSI_MAKE_TAG). */
#ifndef FS_MOUNT_H
#define FS_MOUNT_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct blockDevice blockDevice_t; /* block_device.h */

#define DESC_MAGIC_PRTI OSI_MAKE_TAG('P', 'R', 'T', 'I')
#define DESC_TYPE_FBD2 OSI_MAKE_TAG('F', 'B', 'D', '2')
#define DESC_TYPE_BPRT OSI_MAKE_TAG('B', 'P', 'R', 'T')
#define DESC_TYPE_SFFS OSI_MAKE_TAG('S', 'F', 'F', 'S')
#define DESC_VERSION 0x100
#define DESC_SIZE_MAX 65536
#define DESC_MOUNT_LEN 64

/* Record flags, read according to the mount scenario. */
#define DESC_FLAG_BOOTLOADER_RO (1 << 0)
#define DESC_FLAG_APP_RO (1 << 1)
#define DESC_FLAG_BOOTLOADER_IGNORE (1 << 2)
#define DESC_FLAG_APP_IGNORE (1 << 3)
#define DESC_FLAG_BOOTLOADER_FORMAT_ON_FAIL (1 << 4)
#define DESC_FLAG_APP_FORMAT_ON_FAIL (1 << 5)

typedef struct {
    uint32_t magic;   /* "PRTI" */
    uint32_t crc;     /* CRC-32 of bytes 8 .. size - 1 */
    uint32_t size;    /* header and records, at most 65536 */
    uint32_t version; /* 0x100 */
} descHeader_t;

/* A translation-layer device over a window of a flash. */
typedef struct {
    uint32_t type;    /* "FBD2" */
    uint32_t flash;   /* the flash's name, e.g. "SFL1" */
    uint32_t name;    /* the device's name */
    uint32_t offset;  /* bytes in the flash */
    uint32_t size;    /* bytes */
    uint32_t eb_size; /* erase block */
    uint32_t pb_size; /* page */
    uint32_t flags;
} descFbdev_t;

/* A window over another block device. */
typedef struct {
    uint32_t type;   /* "BPRT" */
    uint32_t device; /* parent name */
    uint32_t name;
    uint32_t offset; /* in the parent's blocks */
    uint32_t count;  /* blocks */
    uint32_t flags;
} descSubpart_t;

/* An SFFS mount. */
typedef struct {
    uint32_t type;               /* "SFFS" */
    uint32_t device;             /* block device name */
    char mount[DESC_MOUNT_LEN];  /* NUL-padded path prefix */
    uint32_t reserve_block;      /* blocks held back for safe writes */
    uint32_t flags;
} descSffs_t;

OSI_STATIC_ASSERT(sizeof(descHeader_t) == 16, "partition table header");
OSI_STATIC_ASSERT(sizeof(descFbdev_t) == 32, "FBD2 record");
OSI_STATIC_ASSERT(sizeof(descSubpart_t) == 24, "BPRT record");
OSI_STATIC_ASSERT(sizeof(descSffs_t) == 80, "SFFS record");
OSI_STATIC_ASSERT(offsetof(descSffs_t, reserve_block) == 72, "SFFS record");

/* Which flags apply; fixed when the system is built (this system: APP). */
typedef enum {
    FS_SCENRARIO_UNKNOWN = 0, /* nothing is mounted */
    FS_SCENRARIO_APP = 1,
    FS_SCENRARIO_BOOTLOADER = 2,
    FS_SCENRARIO_FDL = 3, /* no flag applies */
} fsMountScenario_t;

/* The built-in table (480 bytes). */
const descHeader_t *zorv_fs_part_info_init(void);

/* Erase block size of the "FSYS" record, for other components; 0 until the
 * table has been walked. */
extern uint32_t zorv_fsys_eb_size;

/* Checks a table of `avail` bytes: magic, version, size (at most 65536 and
 * within `avail`) and CRC. */
bool fsPartInfoIsValid(const descHeader_t *info, uint32_t avail);

/* Walks the records of a valid table: calls `visit` with each record's type
 * and bytes. False (after logging) when a record would run past `size`, a type
 * is unknown, or `visit` returns false. */
typedef bool (*fsPartVisitor_t)(uint32_t type, const void *record, void *ctx);
bool fsPartInfoWalk(const descHeader_t *info, fsPartVisitor_t visit, void *ctx);

/* True when every record of the built-in table was handled; then the
 * external flash is mounted (its result ignored). */
bool fsMountAll(void);
/* Unmounts every file system, then destroys every registered block device. */
void fsUmountAll(void);
/* The newest registered device of that four-character name, or NULL. */
blockDevice_t *fsFindBlockDeviceByName(uint32_t name);
/* Mounts the SFFS record whose mount is `path` (already mounted counts),
 * creating its device first; false in the unknown scenario or without such
 * a record. With format_on_fail a device or file system that cannot be
 * brought up is formatted (its content is lost; logged as an error). */
bool fsMountFsPath(const char *path, bool format_on_fail);
/* Unmounts the SFFS mount `path`, formats its file system (the device is
 * kept) and mounts it again. */
bool fsMountFormat(const char *path);
/* FBD2 size of the device under the SFFS mount `path`, or 0. */
uint32_t zv_get_bdev_total_size(const char *path);
/* vfs_remount("/factory", flags): 0 read-write, 1 read-only. */
int fsRemountFactory(unsigned flags);

/* ---- external SPI NOR flash on the second controller ("SFL2") ---- */
#define ZORV_EXT_NOR_MOUNT_START_ADDR 0x80000
#define ZORV_EXT_NOR_MIN_CAPACITY 0x200000
#define ZORV_EXT_NOR_MAX_CAPACITY 0x1000000

extern uint32_t zorv_nor_ext_mount_start_addr;
extern bool zorv_spi6_ext_nor_flash_is_exist;
extern uint32_t zorv_spi6_ext_nor_flash_capacity;
extern bool zorv_spi6_ext_norflash_mount_status;
extern bool zorv_skip_spi6_ext_nor_flash_init;

/* The FBD2 and SFFS records of the external flash. */
typedef struct {
    descFbdev_t fbdev;
    descSffs_t sffs;
} fsExtFlashPartInfo_t;
extern fsExtFlashPartInfo_t gPartInfo_extflash;

/* 0 mounted (or skipped during start-up), 1 device not created, 2 already
 * mounted, 3 device not registered, 4 mount failed. */
int zorv_spi6_ext_nor_flash_mount(int format_on_fail);
/* 0, 2 device not created, 3 not registered, 4 format or mount failed. */
int zorv_spi6_ext_nor_flash_mkfs(void);
void zv_set_spi6_ext_nor_flash_status(bool on);
bool zv_get_spi6_ext_nor_status(void);
bool zorv_spi6_ext_norflash_get_mount_status(void);
/* Sizes the external window from zorv_spi6_ext_nor_flash_capacity; the flash
 * driver's identification sets the capacity and calls this when the flash is
 * present (zv_set_spi6_ext_nor_flash_status(1)). Absent flash: no change. */
void zorv_set_spi6_ext_nor_flash_capacity(void);

OSI_EXTERN_C_END

#endif

/* The FAT layer underneath the FAT adapter: FAT12, FAT16 and FAT32 volumes on
 * block devices of 512-byte sectors, with long file names, in the calling
 * convention the adapter expects of a FAT library (drive-number paths "0:dir/file",
 * result codes, volume, file and directory objects).
 *
 * Volumes: a FAT boot sector at sector 0 (a "super floppy", as mkfs.fat
 * makes) or a partition of a master boot record. Names: ASCII; a name that is
 * a valid 8.3 name in one case per part is stored as a short entry alone
 * (lower case through the case bits, as other systems do), any other name
 * gets long-name entries and a numbered short alias. Names with characters
 * outside ASCII are refused (FR_INVALID_NAME); exFAT is not supported.
 *
 * Crash safety: data clusters are written before the chain that owns them is
 * recorded in the directory entry, and directory entries are written when a
 * file is synced or closed; a cut in between leaves lost clusters that
 * fsck.fat reclaims, and every file closed before the cut intact. No locking
 * inside: the adapter holds a mutex per volume. */
#ifndef FAT_CORE_H
#define FAT_CORE_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
    FR_FILE_EXCEED,
} FRESULT;

#define FF_VOLUMES 4
#define FF_MAX_LFN 255
#define FF_SS 512

/* Open modes. */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* Attributes. */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

/* Volume types. */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* Format types (f_mkfs). */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

typedef struct {
    uint8_t fs_type; /* 0: not mounted */
    uint8_t pdrv;
    uint8_t n_fats;
    uint8_t fsi_dirty;
    uint16_t id;
    uint16_t n_rootdir;
    uint16_t csize; /* sectors per cluster */
    uint32_t last_clst;
    uint32_t free_clst;
    uint32_t n_fatent; /* clusters + 2 */
    uint32_t fsize;    /* sectors per FAT */
    uint32_t volbase;
    uint32_t fatbase;
    uint32_t dirbase; /* root directory: sector (FAT12/16) or cluster (FAT32) */
    uint32_t database;
    uint32_t fsi_sector;
    uint32_t winsect;
    uint8_t wdirty;
    uint8_t win[FF_SS] __attribute__((aligned(32)));
} FATFS;

/* Where an object sits and what it is. */
typedef struct {
    FATFS *fs;
    uint16_t id;   /* the volume's mount id when opened */
    uint8_t attr;
    uint32_t sclust; /* first cluster (0: none yet) */
    uint32_t objsize;
} FFOBJID;

typedef struct {
    FFOBJID obj;
    uint8_t flag;
    uint8_t err;
    uint32_t fptr;
    uint32_t clust; /* cluster of fptr (0: none) */
    uint32_t clust_index;
    uint32_t dir_sect; /* its directory entry */
    uint16_t dir_off;
} FIL;

typedef struct {
    FFOBJID obj;
    uint32_t dptr; /* entry index in the directory */
    uint32_t clust;
    uint32_t sect;
} FF_DIR;

typedef struct {
    uint32_t fsize;
    uint16_t fdate;
    uint16_t ftime;
    uint8_t fattrib;
    char fname[FF_MAX_LFN + 1];
} FILINFO;

typedef struct {
    uint8_t fmt;     /* FM_FAT, FM_FAT32 */
    uint8_t n_fat;   /* 1 or 2 */
    uint32_t align;  /* data area alignment in sectors */
    uint32_t n_root; /* root entries of FAT12/16 (0: 512) */
    uint32_t au_size; /* cluster size in bytes (0: by volume size) */
} MKFS_PARM;

/* Partition mapping: drive n is partition VolToPart[n].pt of physical drive
 * VolToPart[n].pd (0: the whole drive or its first partition). */
typedef struct {
    uint8_t pd;
    uint8_t pt;
} PARTITION;
extern PARTITION VolToPart[FF_VOLUMES];

FRESULT f_mount(FATFS *fs, const char *path, uint8_t opt);
FRESULT f_unmount(const char *path);
FRESULT f_open(FIL *fp, const char *path, uint8_t mode);
FRESULT f_close(FIL *fp);
FRESULT f_read(FIL *fp, void *buff, uint32_t btr, uint32_t *br);
FRESULT f_write(FIL *fp, const void *buff, uint32_t btw, uint32_t *bw);
FRESULT f_lseek(FIL *fp, uint32_t ofs);
FRESULT f_truncate(FIL *fp);
FRESULT f_sync(FIL *fp);
FRESULT f_opendir(FF_DIR *dp, const char *path);
FRESULT f_closedir(FF_DIR *dp);
FRESULT f_readdir(FF_DIR *dp, FILINFO *fno); /* fno->fname[0] == 0 at the end; NULL fno rewinds */
FRESULT f_mkdir(const char *path);
FRESULT f_unlink(const char *path);
FRESULT f_rename(const char *path_old, const char *path_new);
FRESULT f_stat(const char *path, FILINFO *fno);
FRESULT f_getfree(const char *path, uint32_t *nclst, FATFS **fatfs);
FRESULT f_mkfs(const char *path, const MKFS_PARM *opt, void *work, uint32_t len);
/* Advances the file pointer of a file open for writing by btw bytes as
 * f_write would, allocating clusters but copying no data; the size grows and
 * the entry is written at close. A full volume stops there with FR_OK. */
FRESULT f_alloc_fat(FIL *fp, uint32_t btw);
/* f_open, f_alloc_fat(size), f_close; the first error. */
FRESULT f_create(FIL *fp, const char *path, uint8_t mode, uint32_t size);

#define f_size(fp) ((fp)->obj.objsize)
#define f_tell(fp) ((fp)->fptr)
#define f_error(fp) ((fp)->err)

/* Glue the library calls (the FAT adapter provides it). Results as the
 * disk layer of a FAT library: 0 ok, 1 error, 2 write protected, 3 not
 * ready, 4 parameter error; status: 0 ready, 1 not initialised, 2 no disk. */
uint8_t fat_disk_status(uint8_t pdrv);
uint8_t fat_disk_initialize(uint8_t pdrv);
uint8_t fat_disk_read(uint8_t pdrv, uint8_t *buff, uint32_t sector, uint32_t count);
uint8_t fat_disk_write(uint8_t pdrv, const uint8_t *buff, uint32_t sector, uint32_t count);
uint8_t fat_disk_ioctl(uint8_t pdrv, uint8_t cmd, void *buff);
uint32_t fat_get_fattime(void);

#define CTRL_SYNC 0
#define GET_SECTOR_COUNT 1
#define GET_SECTOR_SIZE 2
#define GET_BLOCK_SIZE 3
#define CTRL_TRIM 4

OSI_EXTERN_C_END

#endif

/* FAT volumes in the virtual file system, the FAT layer's disk glue over
 * block devices, and the registry of FAT devices (SD card, external NAND,
 * external NOR) that the open application API mounts, unmounts and formats. */
#ifndef FATFS_VFS_H
#define FATFS_VFS_H

#include "block_device.h"
#include "osi_compiler.h"
#include "osi_types.h"
#include "vfs.h"

OSI_EXTERN_C_BEGIN

/* ---- disk glue ---- */
/* The first free drive number (0..3) for `dev`, mapped to the device's
 * partition (part_num); 255 when all four are taken. */
uint8_t fat_disk_register_device(blockDevice_t *dev);
bool fat_disk_unregister_device(uint8_t n);

/* ---- volumes ---- */
/* Mounts the FAT volume on `bdev` at `base_path` (shorter than 16
 * characters): 0, or -1 with errno (EINVAL, EXDEV when four volumes are
 * mounted, ENOMEM, or the FAT layer's failure). */
int fatfs_vfs_mount(const char *base_path, blockDevice_t *bdev);
/* Formats `bdev` with the type recorded for its device type and partition
 * (FAT for FAT12/16, FAT32): 0 or -1. */
int fatfs_vfs_mkfs(blockDevice_t *bdev);
extern const vfs_ops_t g_fat_vfs_ops;

/* FAT result (0..20) as errno; 5 for anything else. */
int fatfs_result_errno(int fr);

/* ---- registry ---- */
typedef enum {
    ZORV_FATFS_MPAL_SUCCESS = 0,
    ZORV_FATFS_MPAL_INVALID_PARAM_ERR = 0x83070001,
    ZORV_FATFS_MPAL_BLOCK_DEVICE_CREATE_ERR = 0x83070002,
    ZORV_FATFS_MPAL_BLOCK_DEVICE_READ_ERR = 0x83070003,
    ZORV_FATFS_MPAL_MOUNT_ERR = 0x83070004,
    ZORV_FATFS_MPAL_UMOUNT_ERR = 0x83070005,
    ZORV_FATFS_MPAL_MOUNT_ALL_ERR = 0x83070006,
    ZORV_FATFS_MPAL_UMOUNT_ALL_ERR = 0x83070007,
    ZORV_FATFS_MPAL_MKFS_ERR = 0x83070008,
    ZORV_FATFS_MPAL_MKFS_ALL_ERR = 0x83070009,
    ZORV_FATFS_MPAL_MULTI_PARTITON_FDISK_ERR = 0x8307000A,
    ZORV_FATFS_MPAL_MUTEX_CREATE_ERR = 0x8307000B,
    ZORV_FATFS_MPAL_MUTEX_LOCK_ERR = 0x8307000C,
    ZORV_FATFS_MPAL_MEM_ERR = 0x8307000D,
} zorv_errcode_fatfs_mpal_e;

#define ZORV_FATFS_DEV_SDCARD 1
#define ZORV_FATFS_DEV_EXT_NAND 2
#define ZORV_FATFS_DEV_EXT_NOR 3
#define ZORV_FATFS_PART_ALL 255
#define ZORV_FATFS_MAX_PART 3
#define ZORV_FATFS_PATH_LEN 15

typedef blockDevice_t *(*zorv_fatfs_create_t)(uint32_t name);

typedef struct {
    blockDevice_t *gBdev;
    zorv_fatfs_create_t create_ops;
    uint32_t create_name;
    char base_path[ZORV_FATFS_MAX_PART][ZORV_FATFS_PATH_LEN];
    int64_t part_total_sector[ZORV_FATFS_MAX_PART];
    uint8_t idx[ZORV_FATFS_MAX_PART];
    uint8_t mkfs_fm_type[ZORV_FATFS_MAX_PART]; /* 1 FAT, 2 FAT32, 4 exFAT */
    bool ismount[ZORV_FATFS_MAX_PART];
    bool isformat[ZORV_FATFS_MAX_PART];
    bool isfdisk;
    bool is_supoort_mutil_part;
    bool is_init;
} zorv_fatfs_info_t;

/* Records the factory and base paths of device `type` (1..3): one path for
 * a single partition, `part_num` consecutive 15-byte paths otherwise. Returns
 * whether the type is registered (0 for bad arguments). */
uint32_t zorv_fatfs_register_info(uint8_t type, zorv_fatfs_create_t create, uint32_t create_name, const char *base_path,
                                  uint8_t part_num);
uint32_t zorv_block_device_create(uint8_t type);
void zorv_block_device_destroy(uint8_t type);
void zorv_block_device_whether_destroy(uint8_t type);
bool zorv_block_device_is_create(uint8_t type);
bool zorv_fatfs_is_mount_ex(uint8_t type, uint8_t part);
/* part: 1, 2, or 255 for both. 0 or an error above. */
uint32_t zv_fatfs_mount_ex(uint8_t type, uint8_t part);
uint32_t zv_fatfs_umount_ex(uint8_t type, uint8_t part);
/* opt: 1 FAT, 2 FAT32 (partitions of at most 66129 sectors get FAT). */
uint32_t zv_fatfs_mkfs(uint8_t type, uint8_t part, uint8_t opt);
uint32_t zv_fatfs_mkfs_ex(uint8_t type, uint8_t part, uint8_t opt);
/* The registry's record of `type` (tests, AT commands); NULL for a bad type. */
const zorv_fatfs_info_t *zorv_fatfs_info(uint8_t type);

OSI_EXTERN_C_END

#endif

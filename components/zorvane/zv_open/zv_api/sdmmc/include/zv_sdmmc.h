/* The SD card family of the open API: the card registered with the FAT layer
 * at start-up ("/sdcard0", device tag "SDC1"), mounted, unmounted and
 * formatted on request. */
#ifndef ZV_SDMMC_H
#define ZV_SDMMC_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SDMMC_SUCCESS = 0,
    ZV_SDMMC_INVALID_PARAM_ERR = 0x83020001,
    ZV_SDMMC_MOUNT_ERR = 0x83020005,
    ZV_SDMMC_MKFS_ERR = 0x8302000A,
    ZV_SDMMC_READ_ERR = 0x8302000D,
    ZV_SDMMC_LOCK_ERR = 0x83020018,
    ZV_SDMMC_CREATE_ERR = 0x8302001E,
    ZV_SDMMC_MULTI_PARTITON_FDISK_ERR = 0x83020029,
    ZV_SDMMC_UMOUNT_ERR = 0x8302002A,
    ZV_SDMMC_MOUNT_ALL_ERR = 0x8302002B,
    ZV_SDMMC_UMOUNT_ALL_ERR = 0x8302002C,
    ZV_SDMMC_MKFS_ALL_ERR = 0x8302002D,
    ZV_SDMMC_MULTI_PARTITON_OTHER_ERR = 0x8302002E,
} zv_errcode_sdmmc_e;

/* File-system options of a format. */
#define ZV_SDMMC_MKFS_FAT 1
#define ZV_SDMMC_MKFS_FAT32 2

#define ZV_SDMMC_MOUNT_PATH "/sdcard0"

/* Start-up (power-on): creates the lock and registers the card with the FAT
 * layer; true on success. */
bool zorv_sdmmc_fatfs_init(void);
uint32_t zv_sdmmc_mount(void);
uint32_t zv_sdmmc_umount(void);
/* opt: ZV_SDMMC_MKFS_FAT or ZV_SDMMC_MKFS_FAT32; the card is mounted again
 * afterwards. */
uint32_t zv_sdmmc_mkfs(uint8_t opt);
bool zv_sdmmc_is_mount(void);
/* The FAT type the card's volume has or is formatted with: 1 FAT12/16, 2
 * FAT32. */
uint8_t zv_sdmmc_fs_type(void);
/* The FAT layer's code as the SD family's. */
uint32_t zorv_fatfs_errcode_to_sdmmc(uint32_t code);

OSI_EXTERN_C_END

#endif

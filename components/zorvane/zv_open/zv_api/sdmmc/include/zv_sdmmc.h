/* The SD card family of the open API: the card registered with the FAT layer
 * at start-up (device tag "SDC1"; partition 1, or the whole card without a
 * partition table, at "/sdcard0", partition 2 at "/sdcard1"), mounted,
 * unmounted and formatted on request; the raw instance for block access. */
#ifndef ZV_SDMMC_H
#define ZV_SDMMC_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SDMMC_SUCCESS = 0,
    ZV_SDMMC_INVALID_PARAM_ERR = 0x83020001,
    ZV_SDMMC_ADDR_NULL_ERR = 0x83020003,
    ZV_SDMMC_INIT_ERR = 0x83020004,
    ZV_SDMMC_MOUNT_ERR = 0x83020005,
    ZV_SDMMC_MKFS_ERR = 0x8302000A,
    ZV_SDMMC_READ_ERR = 0x8302000D,
    ZV_SDMMC_LOCK_ERR = 0x83020018,
    ZV_SDMMC_CREATE_ERR = 0x8302001E,
    ZV_SDMMC_OPEN_ERR = 0x8302001F,
    ZV_SDMMC_CLOSE_ERR = 0x83020020,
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
#define ZV_SDMMC_MOUNT_PATH_2 "/sdcard1"

typedef enum {
    ZV_SDMMC_PARTITION_NUM_1 = 1,
    ZV_SDMMC_PARTITION_NUM_2 = 2,
    ZV_SDMMC_PARTITION_NUM_MAX = 3,
    ZV_SDMMC_PARTITION_NUM_ALL = 255,
} zv_sdmmc_partition_num_e;

/* The card configuration the SD driver reads at its next open. */
typedef struct {
    uint8_t dev; /* eMMC 0, SD 1, eMMC only 2, SD only 3 */
    uint16_t sd_mv;
    uint16_t emmc_mv;
    uint8_t sd_drv;
    uint8_t emmc_drv;
    uint8_t data_size; /* 4-bit bus 0, 1-bit bus 1 */
    uint32_t sd_clk;
    uint32_t emmc_clk;
} zv_sdmmc_cfg_t;
typedef void (*zv_sdmmc_pw_rst_cb)(void);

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
/* part: 0 (whole card), 1, 2 or 255 (all); 3..254 are refused. */
uint32_t zv_sdmmc_mount_ex(uint8_t part);
uint32_t zv_sdmmc_umount_ex(uint8_t part);
uint32_t zv_sdmmc_mkfs_ex(uint8_t part, uint8_t opt);
/* Partition 1 or 2 mounted; true for any part above 2. */
bool zv_sdmmc_is_mount_ex(uint8_t part);
/* 1: the FAT layer's block device exists; 2: only the raw instance; 0. */
uint8_t zv_sdmmc_is_open(void);
/* The raw controller instance for block access (every partition is
 * unmounted first). */
uint32_t zv_sdmmc_open(void);
uint32_t zv_sdmmc_close(void);
uint32_t zv_sdmmc_set_dev_cfg(zv_sdmmc_cfg_t cfg);
uint32_t zv_sdmmc_register_power_reset_cb(zv_sdmmc_pw_rst_cb cb, bool retry_enable);
/* The card's block count and block length while the raw instance is open. */
uint32_t zv_sdmmc_get_block_count(void);
uint32_t zv_sdmmc_get_block_len(void);
/* The card's CID as the driver read it at the raw open (16 bytes, most
 * significant first): 0, ZV_SDMMC_ADDR_NULL_ERR, or ZV_SDMMC_OPEN_ERR when
 * the raw instance is not open. */
uint32_t zv_sdmmc_get_cid(uint8_t cid[16]);

/* The FAT layer's code as the SD family's. */
uint32_t zorv_fatfs_errcode_to_sdmmc(uint32_t code);

OSI_EXTERN_C_END

#endif

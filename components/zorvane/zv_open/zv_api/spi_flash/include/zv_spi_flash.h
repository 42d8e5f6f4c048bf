/* The SPI flash family: the module's dedicated external NOR flash
 * interface ("SPI6"): its power-on, and the mount and format of the file
 * system it carries at "/ext". */
#ifndef ZV_SPI_FLASH_H
#define ZV_SPI_FLASH_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SPI6_EXT_NOR_FLASH_SUCCESS = 0,
    ZV_SPI6_EXT_NOR_FLASH_NOT_INIT_ERROR = (int)0x83040001,
    ZV_SPI6_EXT_NOR_FLASH_CREATE_FBDEV2_ERROR = (int)0x83040002,
    ZV_SPI6_EXT_NOR_FLASH_REPEAT_MOUNT_ERROR = (int)0x83040003,
    ZV_SPI6_EXT_NOR_FLASH_FIND_BLOCK_DEVICE_ERROR = (int)0x83040004,
    ZV_SPI6_EXT_NOR_FLASH_SFFS_MOUNT_ERROR = (int)0x83040005,
    ZV_SPI6_EXT_NOR_FLASH_SFFS_UNMOUNT_ERROR = (int)0x83040006,
    ZV_SPI6_EXT_NOR_FLASH_PARTITION_INFO_ERROR = (int)0x83040007,
    ZV_SPI6_EXT_NOR_FLASH_CLK_NOT_SET_ERROR = (int)0x83040008,
} zv_errcode_spi6_nor_e;

/* Powers and configures the external flash interface: 0, or the pin
 * set-up's failure code. */
int zv_spi6_ext_nor_flash_init(void);
/* Mounts the external flash's file system at "/ext" (no formatting). */
int zv_spi6_ext_nor_flash_sffs_mount(void);
/* Formats it and mounts it again. */
int zv_spi6_ext_nor_flash_sffs_mkfs(void);

OSI_EXTERN_C_END

#endif

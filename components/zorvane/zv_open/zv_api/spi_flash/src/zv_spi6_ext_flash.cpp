/*
 * Turns the storage layer's mount and format results into this family's codes, and starts the
 * external flash interface. Init has to succeed before a mount or format can find the chip.
 */
#include "zv_spi_flash.h"

#include "fs_mount.h"
#include "hal_pmu.h"
#include "zorv_board.h"

namespace {

/* The storage layer's mount results 1..4, as this family's codes. */
int mountResult(int storage)
{
    switch (storage) {
    case 1:
        return ZV_SPI6_EXT_NOR_FLASH_CREATE_FBDEV2_ERROR;
    case 2:
        return ZV_SPI6_EXT_NOR_FLASH_REPEAT_MOUNT_ERROR;
    case 3:
        return ZV_SPI6_EXT_NOR_FLASH_FIND_BLOCK_DEVICE_ERROR;
    case 4:
        return ZV_SPI6_EXT_NOR_FLASH_SFFS_MOUNT_ERROR;
    default:
        return ZV_SPI6_EXT_NOR_FLASH_SUCCESS;
    }
}

/* The storage layer's format results 1..4. */
int mkfsResult(int storage)
{
    // The numbers differ from those of a mount: 1 is a partition fault here but a device creation
    // fault there, so the two tables cannot be merged.
    switch (storage) {
    case 1:
        return ZV_SPI6_EXT_NOR_FLASH_PARTITION_INFO_ERROR;
    case 2:
        return ZV_SPI6_EXT_NOR_FLASH_CREATE_FBDEV2_ERROR;
    case 3:
        return ZV_SPI6_EXT_NOR_FLASH_FIND_BLOCK_DEVICE_ERROR;
    case 4:
        return ZV_SPI6_EXT_NOR_FLASH_SFFS_MOUNT_ERROR;
    default:
        return ZV_SPI6_EXT_NOR_FLASH_SUCCESS;
    }
}

} // namespace

int zv_spi6_ext_nor_flash_init(void)
{
    // The pin set-up must be registered first, since power-on calls for it and fails without one.
    halPmuSetExtFlashPinInit(zorv_boot_spi6_ext_norflash_gpio_init);
    return halPmuExtFlashPowerOn();
}

int zv_spi6_ext_nor_flash_sffs_mount(void) { return mountResult(zorv_spi6_ext_nor_flash_mount(0)); }

int zv_spi6_ext_nor_flash_sffs_mkfs(void) { return mkfsResult(zorv_spi6_ext_nor_flash_mkfs()); }

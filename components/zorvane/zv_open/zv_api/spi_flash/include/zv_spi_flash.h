/* The SPI flash family: serial NOR flash chips on a general SPI port
 * (identified against the supported-chip table, read, programmed page by
 * page, erased by 4 KiB sector), and the module's dedicated external NOR
 * flash interface ("SPI6"): its power-on, and the mount and format of the
 * file system it carries at "/ext". */
#ifndef ZV_SPI_FLASH_H
#define ZV_SPI_FLASH_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Both records: the SPI port's settings for a serial flash (meanings as in
 * zv_spi_config_s; transmode ZV_SPI_DIRECT_POLLING or ZV_SPI_DMA_POLLING). */
typedef struct {
    uint8_t port;
    uint32_t spiclk;
    uint8_t input_sel;
    uint8_t transmode;
    uint8_t cs;
    uint8_t cs_gpio;
    uint8_t release_flag;
} zv_spi_flash_config_s;
typedef zv_spi_flash_config_s zv_spi_nor_config_s;

typedef enum {
    ZV_SPI_FLASH_SUCCESS = 0,
    ZV_SPI_FLASH_ERROR = (int)0x83040001,
    ZV_SPI_FLASH_PARAM_TYPE_ERROR = (int)0x83040002,
    ZV_SPI_FLASH_PARAM_DATA_ERROR = (int)0x83040003,
    ZV_SPI_FLASH_PARAM_ACQUIRE_ERROR = (int)0x83040004,
    ZV_SPI_FLASH_PARAM_NULL_ERROR = (int)0x83040005,
    ZV_SPI_FLASH_DEV_NOT_ACQUIRE_ERROR = (int)0x83040006,
    ZV_SPI_FLASH_PARAM_LENGTH_ERROR = (int)0x83040007,
    ZV_SPI_FLASH_MALLOC_MEM_ERROR = (int)0x83040008,
    ZV_SPI_FLASH_ALIGNED_ERROR = (int)0x83040009,
    ZV_SPI_FLASH_NOT_FLASH_CONN_ERROR = (int)0x8304000A,
    ZV_SPI_FLASH_NOT_SUPPORT_ERROR = (int)0x8304000B,
    ZV_SPI_FLASH_OP_NOT_SUPPORT_ERROR = (int)0x8304000C,
    ZV_SPI_FLASH_ECC_ERROR = (int)0x8304000D,
    ZV_SPI_FLASH_PROGRAM_ERROR = (int)0x8304000E,
    ZV_SPI_FLASH_ERASE_ERROR = (int)0x8304000F,
    ZV_SPI_FLASH_MUTEX_CREATE_ERROR = (int)0x83040010,
    ZV_SPI_FLASH_MUTEX_LOCK_ERROR = (int)0x83040011,
    ZV_SPI_FLASH_SET_GPIO_ERROR = (int)0x83040012,
} zv_errcode_spi_flash_e;

/* The SPI family's result code as this family's of the same meaning; 0 for
 * any other value. */
int zv_spi_err_to_flash_err(int spi_err);
/* Sets the port up for a serial flash (8-bit frames, SPI mode 0). */
int zv_spi_flash_init_ext(zv_spi_flash_config_s config);
/* Write enable (0x06) in its own chip-select frame. */
int zv_spi_flash_enable_write(uint8_t port);
/* Sets the port up, identifies the chip and records its table row; with
 * release_flag 1 the port is released again afterwards. */
int zv_spi_nor_init_ext(zv_spi_nor_config_s config);
/* Write enable, then waits until the chip is ready. */
int zv_spi_nor_enable_write(uint8_t port);
/* Bytes of the chip identified on the port (0 before an identification). */
uint64_t zv_spi_nor_read_capacity(uint8_t port);
/* Writes the command (3-byte or 4-byte address form by the chip's size)
 * and the address into `cmd`; the address length, 3 or 4. */
uint8_t zv_spi_nor_get_addr_mode(uint8_t port, uint8_t *cmd, uint8_t cmd3, uint8_t cmd4, uint32_t addr);
int zv_spi_nor_read(uint8_t port, uint8_t *data, uint32_t addr, uint16_t len);
/* Programs `len` bytes, split at 256-byte page boundaries. */
int zv_spi_nor_write(uint8_t port, uint8_t *data, uint32_t addr, uint16_t len);
/* Erases the 4 KiB sector holding `addr`. */
int zv_spi_nor_erase_sector(uint8_t port, uint32_t addr);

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

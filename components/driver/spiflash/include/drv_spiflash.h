/* SPI NOR flash driver: identifies the internal ("SFL1") and external
 * ("SFL2") flash, reads them through their memory-mapped windows, programs
 * and erases them.
 *
 * Code executes in place from the internal flash, which cannot be read while
 * it programs or erases: every change runs from RAM with interrupts masked,
 * and suspends the flash operation to let a pending interrupt be served. */
#ifndef DRV_SPIFLASH_H
#define DRV_SPIFLASH_H

#include "osi_compiler.h"
#include "osi_types.h"
#include "hal_spi_flash.h"

OSI_EXTERN_C_BEGIN

#define DRV_NAME_SPI_FLASH OSI_MAKE_TAG('S', 'F', 'L', '1')
#define DRV_NAME_SPI_FLASH_EXT OSI_MAKE_TAG('S', 'F', 'L', '2')

/* Write prohibition granularity: one bit per 64 KB block, 16 MB. */
#define DRV_SPI_FLASH_PROHIBIT_BLOCK_SIZE 0x10000u
#define DRV_SPI_FLASH_PROHIBIT_WORDS 8

typedef struct drvSpiFlash {
    bool opened;
    bool xip_protect;     /* code may run from this flash: changes run masked, may suspend */
    bool suspend_disable; /* never suspend */
    uint32_t name;        /* four-character name */
    halSpiFlash_t flash;
    uintptr_t base_address; /* memory-mapped window */
    osiMutex_t *lock;
    uint32_t block_prohibit[DRV_SPI_FLASH_PROHIBIT_WORDS]; /* set = write-prohibited */
} drvSpiFlash_t;

/* The instance of "SFL1" or "SFL2"; NULL for another name or an unidentified
 * flash. The first open identifies the chip. */
drvSpiFlash_t *drvSpiFlashOpen(uint32_t name);
/* Copies from the window. True for size 0; false for NULL arguments or a
 * range beyond the capacity. */
bool drvSpiFlashRead(drvSpiFlash_t *d, uint32_t offset, void *data, uint32_t size);
/* True when the flash holds exactly `data` at `offset`. */
bool drvSpiFlashReadCheck(drvSpiFlash_t *d, uint32_t offset, const void *data, uint32_t size);
/* Programs (clears bits only: the range should be erased). False for NULL
 * data, a range beyond the capacity or a write-prohibited range, and when
 * the chip refuses a page (write enable not latched, or the program not
 * started): the pages before it are programmed, the rest untouched. */
bool drvSpiFlashWrite(drvSpiFlash_t *d, uint32_t offset, const void *data, uint32_t size);
/* Erases; offset and size must be multiples of 4 KB. False as for writes,
 * the chip's refusal included (the part before it is erased). */
bool drvSpiFlashErase(drvSpiFlash_t *d, uint32_t offset, uint32_t size);
/* Set or clear prohibition of every 64 KB block wholly inside [start, end). */
void drvSpiFlashSetRangeWriteProhibit(drvSpiFlash_t *d, uint32_t start, uint32_t end);
void drvSpiFlashClearRangeWriteProhibit(drvSpiFlash_t *d, uint32_t start, uint32_t end);
/* Waits (polling every 200 ms) until the flash is not busy, then 20 ms more. */
void drvSpiFlashSRCheck(drvSpiFlash_t *d);
/* The blue screen's check of the internal flash "SFL1" (first open
 * included): polls its status every 1 ms, with interrupts masked, until no
 * program or erase is in progress, 5 s at most (longer than any program or
 * block erase of the supported flashes: a flash that stays busy must not keep
 * the blue screen from its reset). */
void drvSpiFlashBlueScreenCheck(void);
/* Capacity in bytes (0 for NULL). */
uint32_t drvSpiFlashCapacity(drvSpiFlash_t *d);

/* Supported external SPI NOR chips of the open application API. */
typedef enum {
    ZORV_NOR_FLASH_MODE_8BIT = 0,
    ZORV_NOR_FLASH_MODE_16BIT = 1,
} zorv_spi_nor_flash_status_mode_e;

typedef struct zorv_spi_nor_flash_info_s {
    uint32_t mid;
    int64_t capacity;
    zorv_spi_nor_flash_status_mode_e mode;
    uint32_t mount_start_addr;
    uint32_t mount_size;
    uint32_t pb_size;
    uint32_t eb_size;
} zorv_spi_nor_flash_info_s;

/* Hands out the table and its length (7); false for NULL arguments. */
bool zorv_spi_nor_props_init(const zorv_spi_nor_flash_info_s **props, uint32_t *len);

OSI_EXTERN_C_END

#endif

/* SPI NOR flash controllers and the chip-level command layer.
 *
 * The chip has two flash controllers: the first drives the internal flash
 * (code executes in place from its memory-mapped window at 0x60000000), the
 * second an optional external flash (window at 0x70000000). Reads go through
 * the windows; everything else is a command transaction on the controller.
 *
 * Controller registers (one 4 KB block per controller):
 *   0x00 cmd      write: starts one transaction. Bits 0-7 the command byte,
 *                 bits 8-16 the number of bytes to read back (0..256). The
 *                 bytes queued in tx_data are sent after the command byte.
 *   0x04 tx_data  write: queues four bytes, least significant first, for
 *                 the next transaction (at most 260 bytes are kept).
 *   0x08 rx_data  read: takes four of the bytes read back by the last
 *                 transaction, the first in the least significant position;
 *                 0xFF for each byte once none is left.
 *   0x0c status   bit 0: a transaction is in progress; bits 8-16: queued tx
 *                 bytes; bits 20-28: rx bytes not yet taken.
 *   0x10 fifo_clr write 1: drops queued tx bytes and unread rx bytes.
 *   0x14 tx_byte  write (8 bits): queues one byte.
 *   0x18 rx_byte  read (8 bits): takes one byte (0xFF when none is left).
 */
#ifndef HAL_SPI_FLASH_H
#define HAL_SPI_FLASH_H

#include "osi_compiler.h"
#include "hal_reg.h"

/* Controller register blocks. */
#define REG_SPI_FLASH1_BASE 0x02000000u /* internal flash */
#define REG_SPI_FLASH2_BASE 0x02001000u /* external flash */
#define REG_SPI_FLASH_BLOCK_SIZE 0x1000u

/* Memory-mapped windows. */
#define CONFIG_NOR_EXT_PHY_ADDRESS 0x70000000u
#define CONFIG_NOR_EXT_WINDOW_SIZE 0x01000000u

/* The external controller's bus ("SPI6") leaves the chip on one of two pad
 * sets: port 0 on pads 41..46 with select 1, port 1 on pads 33..38 with
 * select 2 (those pads are on the LCD supply). Order: clock, chip select,
 * data 0..3. Its clock is stopped (divider 0) until the start-up sets it. */
#define HAL_SPI6_PORT0_FIRST_PAD 41u
#define HAL_SPI6_PORT0_SELECT 1u
#define HAL_SPI6_PORT1_FIRST_PAD 33u
#define HAL_SPI6_PORT1_SELECT 2u
#define HAL_SPI6_PAD_COUNT 6u
#define SPI_FLASH_CLK_DIV_MASK 0xffu
#define SPI_FLASH_EXT_CLK_DIV 4u /* the external flash's bus clock divider */

#define SPI_FLASH_CMD_RX_COUNT_SHIFT 8
#define SPI_FLASH_STATUS_BUSY (1u << 0)
#define SPI_FLASH_STATUS_TX_COUNT(s) (((s) >> 8) & 0x1ffu)
#define SPI_FLASH_STATUS_RX_COUNT(s) (((s) >> 20) & 0x1ffu)
#define SPI_FLASH_TX_MAX 260u
#define SPI_FLASH_RX_MAX 256u

/* Command bytes. */
#define SPI_FLASH_CMD_READ_ID 0x9f
#define SPI_FLASH_CMD_READ_SR1 0x05
#define SPI_FLASH_CMD_READ_SR2 0x35
#define SPI_FLASH_CMD_WRITE_SR 0x01
#define SPI_FLASH_CMD_WRITE_SR2 0x31
#define SPI_FLASH_CMD_VOLATILE_SR_WREN 0x50
#define SPI_FLASH_CMD_WRITE_ENABLE 0x06
#define SPI_FLASH_CMD_WRITE_DISABLE 0x04
#define SPI_FLASH_CMD_RESET_ENABLE 0x66
#define SPI_FLASH_CMD_RESET 0x99
#define SPI_FLASH_CMD_PAGE_PROGRAM 0x02
#define SPI_FLASH_CMD_ERASE_4K 0x20
#define SPI_FLASH_CMD_ERASE_32K 0x52
#define SPI_FLASH_CMD_ERASE_64K 0xd8
#define SPI_FLASH_CMD_SUSPEND 0x75
#define SPI_FLASH_CMD_RESUME 0x7a
#define SPI_FLASH_CMD_UNLOCK_ALL 0x98
#define SPI_FLASH_CMD_LOCK_ALL 0x7e
#define SPI_FLASH_CMD_WPSEL 0x68
#define SPI_FLASH_CMD_SPB_ERASE 0xe4
#define SPI_FLASH_CMD_READ_SECURITY 0x2b
#define SPI_FLASH_CMD_FAMILY4_SETUP 0x3a
#define SPI_FLASH_CMD_BLOCK_UNLOCK 0xe1

/* Status bits, as SR1 | SR2 << 8. */
#define SPI_FLASH_SR_WIP 0x0001u
#define SPI_FLASH_SR_WEL 0x0002u
#define SPI_FLASH_SR_BP_MASK 0x007cu /* block protect (with top/bottom and sector bits) */
#define SPI_FLASH_SR_QE 0x0200u
#define SPI_FLASH_SR_SUS2 0x0400u /* program suspended */
#define SPI_FLASH_SR_CMP 0x4000u  /* complement protect */
#define SPI_FLASH_SR_SUS1 0x8000u /* erase suspended */
#define SPI_FLASH_SR1_BP_MASK_ONE_SR 0x003cu /* block protect of one-register chips */

/* Security register bits of the individual-lock family. */
#define SPI_FLASH_SECURITY_P_FAIL 0x04u
#define SPI_FLASH_SECURITY_E_FAIL 0x08u
#define SPI_FLASH_SECURITY_WPSEL 0x80u

/* Protection schemes (`wp_type`). */
#define HAL_SPI_FLASH_WP_NONE 0
#define HAL_SPI_FLASH_WP_SR12_CMP 1
#define HAL_SPI_FLASH_WP_SR1 2
#define HAL_SPI_FLASH_WP_INDIVIDUAL 3

OSI_EXTERN_C_BEGIN

/* Boot-protection marker: while it holds ZORV_BOOT_PROTECT_MAGIC, changes to
 * an 8 MB internal flash keep its lowest 32 KB (the boot loader) protected
 * whatever the target. Set by the boot code. */
#define ZORV_BOOT_PROTECT_MAGIC 0x42505254u
extern uint32_t zorv_boot_protect_magic;

/* The register block of one controller (layout above; C sees it opaque). */
typedef struct halSpiFlashRegs halSpiFlashRegs_t;

/* One chip's description. */
typedef struct halSpiFlash {
    halSpiFlashRegs_t *hwp; /* controller registers */
    uint32_t mid;           /* JEDEC id: manufacturer 0-7, type 8-15, capacity code 16-23 */
    uint32_t capacity;      /* bytes */
    uint16_t sreg_block_size;
    uint32_t type : 4; /* chip family, for the start-up status check */
    uint32_t wp_type : 4;
    uint32_t uid_type : 4;
    uint32_t cpid_type : 4;
    uint32_t sreg_min_num : 4;
    uint32_t sreg_max_num : 4;
    uint32_t volatile_sr_en : 1;
    uint32_t suspend_en : 1;
    uint32_t sfdp_en : 1;
    uint32_t write_sr12 : 1;
    uint32_t has_sr2 : 1;
    uint32_t has_sus1 : 1;
    uint32_t has_sus2 : 1;
    uint32_t force_4k_first_block : 1;
    uint32_t force_4k_last_block : 1;
} halSpiFlash_t;

/* The chip table: templates of every supported chip (their `hwp` is not
 * used). False for NULL arguments. */
bool zorv_spi_flash_props_init(const halSpiFlash_t **props, unsigned *count);

/* Identifies the chip behind `d->hwp` and runs the start-up status check.
 * An internal flash not in the table stops the system; an external one is
 * left with `mid` 0 (absent). */
void halSpiFlashInit(halSpiFlash_t *d);
void halSpiFlashStatusCheck(halSpiFlash_t *d);
/* Opens the chip's protection for a change at [offset, offset + size) and
 * sets the write-enable latch. */
void halSpiFlashPrepareEraseProgram(halSpiFlash_t *d, uint32_t offset, uint32_t size);
/* Closes the protection again after a change. */
void halSpiFlashFinishEraseProgram(halSpiFlash_t *d);
/* Starts programming `size` (1..256) bytes within one page; returns at once. */
void halSpiFlashPageProgram(halSpiFlash_t *d, uint32_t offset, const void *data, uint32_t size);
/* Starts erasing 4 KB, 32 KB or 64 KB at `offset` (aligned); returns at once. */
void halSpiFlashErase(halSpiFlash_t *d, uint32_t offset, uint32_t size);
void halSpiFlashProgramSuspend(halSpiFlash_t *d);
void halSpiFlashProgramResume(halSpiFlash_t *d);
void halSpiFlashEraseSuspend(halSpiFlash_t *d);
void halSpiFlashEraseResume(halSpiFlash_t *d);
void halSpiFlashWriteEnable(halSpiFlash_t *d);
void halSpiFlashWriteDisable(halSpiFlash_t *d);
void halSpiFlashResetEnable(halSpiFlash_t *d);
void halSpiFlashReset(halSpiFlash_t *d);
/* SR1, or SR1 | SR2 << 8 when the chip has SR2. */
uint32_t halSpiFlashReadSR(halSpiFlash_t *d);
/* Non-volatile status write (see the chip's `has_sr2` / `write_sr12`). */
void halSpiFlashWriteSR(halSpiFlash_t *d, uint32_t sr);
/* Volatile status write, repeated until the status reads back as `sr`. */
void halSpiFlashWriteVolatileSR(halSpiFlash_t *d, uint32_t sr);
/* True when the busy bit is clear in two successive reads. */
bool halSpiFlashIsWipFinished(halSpiFlash_t *d);
void halSpiFlashWaitWipFinish(halSpiFlash_t *d);
/* One controller transaction: `cmd` (the command word of the cmd register,
 * rx count filled in here), then `tx_size` bytes of `tx`, then `rx_size`
 * bytes read back into `rx`. */
void halSpiFlashCmd(halSpiFlashRegs_t *hwp, uint32_t cmd, const void *tx, uint32_t tx_size, void *rx,
                    uint32_t rx_size);

OSI_EXTERN_C_END

#ifdef __cplusplus
struct halSpiFlashRegs {
    hal::Reg<> cmd;      /* 0x00 */
    hal::Reg<> tx_data;  /* 0x04 */
    hal::Reg<> rx_data;  /* 0x08 */
    hal::Reg<> status;   /* 0x0c */
    hal::Reg<> fifo_clr; /* 0x10 */
    hal::Reg<uint8_t> tx_byte; /* 0x14 */
    hal::RegGap<3> reserved0;
    hal::Reg<uint8_t> rx_byte; /* 0x18 */
    hal::RegGap<3> reserved1;
    hal::Reg<> clk_config; /* 0x1c: bus clock divider; 0 stops the bus clock */
};
static_assert(sizeof(halSpiFlashRegs) == 0x20, "flash controller layout");
static_assert(__builtin_offsetof(halSpiFlashRegs, rx_byte) == 0x18, "flash controller layout");

namespace hal {
inline halSpiFlashRegs &spiFlash1() { return *reinterpret_cast<halSpiFlashRegs *>(REG_SPI_FLASH1_BASE); }
inline halSpiFlashRegs &spiFlash2() { return *reinterpret_cast<halSpiFlashRegs *>(REG_SPI_FLASH2_BASE); }
} // namespace hal
#endif

#endif

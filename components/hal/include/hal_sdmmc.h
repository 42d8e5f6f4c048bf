/* The SD/MMC host controllers "SDC1" and "SDC2".
 *
 * A command is sent by writing its index and argument, then `config` with
 * SDMMC_CFG_SEND set and the response and data kind. `status` shows
 * SDMMC_STA_CMD_DONE once the command left, SDMMC_STA_RSP_DONE once a
 * response arrived (or SDMMC_STA_RSP_TIMEOUT when none came) and, for a data
 * command, the data error bits of SDMMC_STA_DATA_ERR_MASK. A 48-bit response
 * lands in `resp[0]`; a 136-bit one (CID, CSD) without its end bit: register
 * bits 127..1 sit in resp[3..0] as one 127-bit number, which the driver shifts
 * left by one to restore the register's layout.
 *
 * Data moves through the IFC peripheral DMA (request lines 0 transmit and 1
 * receive for SDC1, 2 and 3 for SDC2), `block_cnt` blocks of `block_size`
 * bytes; the end of the transfer raises SDMMC_INT_DAT_OVER in `int_cause`
 * (cleared by writing ones to `int_clear`), and the interrupt line when it is
 * unmasked in `int_mask`.
 *
 * The card's rail is switched through `power` (millivolts, 0 = off); the card
 * loses its state when the rail goes off. */
#ifndef HAL_SDMMC_H
#define HAL_SDMMC_H

#include "hal_reg.h"

#define REG_SDMMC1_BASE 0x09110000u
#define REG_SDMMC2_BASE 0x09111000u
#define REG_SDMMC_SIZE 0x100u
#define HAL_SYSIRQ_SDMMC1 83u
#define HAL_SYSIRQ_SDMMC2 84u

#define SDMMC_CTRL_CLK_EN (1u << 0) /* controller clock */
#define SDMMC_CTRL_SOFT_RST (1u << 1)

#define SDMMC_CFG_SEND (1u << 0)
#define SDMMC_CFG_RSP_EN (1u << 1)
#define SDMMC_CFG_RSP_R2 (1u << 2)   /* 136-bit response */
#define SDMMC_CFG_DATA (1u << 3)     /* the command moves data */
#define SDMMC_CFG_WRITE (1u << 4)    /* ... from memory to the card */
#define SDMMC_CFG_MULTI (1u << 5)    /* ... several blocks */

#define SDMMC_STA_CMD_DONE (1u << 0)
#define SDMMC_STA_RSP_DONE (1u << 1)
#define SDMMC_STA_RSP_TIMEOUT (1u << 4)
#define SDMMC_STA_DATA_BUSY (1u << 8)
#define SDMMC_STA_DATA_TIMEOUT (1u << 16)
#define SDMMC_STA_DATA_CRC_ERR (1u << 17)
#define SDMMC_STA_DATA_ERR_MASK 0xFF0000u

#define SDMMC_INT_DAT_OVER (1u << 0)
#define SDMMC_INT_DATA_ERR (1u << 1)

#define SDMMC_CLK_SOURCE_HZ 200000000u

#ifdef __cplusplus
namespace hal {

struct Sdmmc {
    Reg<> ctrl;        /* 0x00 */
    Reg<> cmd_index;   /* 0x04 */
    Reg<> cmd_arg;     /* 0x08 */
    Reg<> config;      /* 0x0c */
    Reg<> status;      /* 0x10 */
    Reg<> mclk_adjust; /* 0x14 clock adjust and inversion */
    Reg<> trans_speed; /* 0x18 card clock = 200 MHz / (2 * (divider + 1)) */
    Reg<> block_cnt;   /* 0x1c 14 bits */
    Reg<> block_size;  /* 0x20 bytes */
    Reg<> data_width;  /* 0x24 0: 1 bit, 2: 4 bits, 4: 8 bits */
    Reg<> int_mask;    /* 0x28 */
    Reg<> int_cause;   /* 0x2c */
    Reg<> int_clear;   /* 0x30 */
    Reg<> power;       /* 0x34 card rail in mV, 0: off */
    Reg<> pad_drive;   /* 0x38 data << 8 | other */
    Reg<> pull_up;     /* 0x3c five bits: command and data pads */
    Reg<> resp[4];     /* 0x40 */
};
static_assert(sizeof(Sdmmc) == 0x50, "SD/MMC controller layout");

inline Sdmmc &sdmmc(unsigned n) { return *reinterpret_cast<Sdmmc *>(n == 0 ? REG_SDMMC1_BASE : REG_SDMMC2_BASE); }

} // namespace hal
#endif

#endif

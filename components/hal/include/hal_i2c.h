/* The I2C masters: one byte per command. A command writes (with start: the
 * byte in `txrx_buffer` is the address byte) or reads a byte, optionally
 * followed by a stop; `status` shows the command done (I2C_STA_IRQ, cleared
 * through `irq_clr`), the bus busy between start and stop, and whether the
 * last byte sent went unacknowledged.
 *
 *   master  block        interrupt line
 *   I2C1    0x0880A000   40
 *   I2C2    0x50103000   76
 *   I2C3    0x0880B000   74 (that block is the always-on 32 kHz counter
 *                           in this memory map: I2C3 has no model) */
#ifndef HAL_I2C_H
#define HAL_I2C_H

#include "hal_reg.h"

#define REG_I2C1_BASE 0x0880A000u
#define REG_I2C2_BASE 0x50103000u
#define REG_I2C3_BASE 0x0880B000u
#define REG_I2C_SIZE 0x20u

#define I2C_CTRL_EN (1u << 0)
#define I2C_CTRL_IRQ_MASK (1u << 8)
#define I2C_CTRL_PRESCALE_SHIFT 16

#define I2C_STA_IRQ (1u << 4)
#define I2C_STA_TIP (1u << 8)
#define I2C_STA_AL (1u << 12)
#define I2C_STA_BUSY (1u << 16)
#define I2C_STA_RXACK (1u << 20) /* 1: no acknowledge */

#define I2C_CMD_ACK (1u << 0) /* answer a read with NACK */
#define I2C_CMD_RD (1u << 4)
#define I2C_CMD_STO (1u << 8)
#define I2C_CMD_WR (1u << 12)
#define I2C_CMD_STA (1u << 16)

#ifdef __cplusplus
namespace hal {

struct I2cMaster {
    Reg<> ctrl;        /* 0x00 */
    Reg<> status;      /* 0x04 */
    Reg<> txrx_buffer; /* 0x08 */
    Reg<> cmd;         /* 0x0c */
    Reg<> irq_clr;     /* 0x10 */
};
static_assert(sizeof(I2cMaster) == 0x14, "I2C master layout");

} // namespace hal
#endif

#endif

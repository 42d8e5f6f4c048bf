/* The general SPI masters "SPI1" and "SPI2": 16-frame FIFOs each way, frames
 * of 1..32 bits, and the IFC peripheral DMA (request lines 4/5 for SPI1, 6/7
 * for SPI2, transmit/receive).
 *
 *   master  block        interrupt line
 *   SPI1    0x08814000   48   (0x08812000 belongs to URT3 in this map)
 *   SPI2    0x08813000   49
 *
 * Writing SPI_STATUS_FIFO_FLUSH to `status` empties both FIFOs and ends the
 * chip-select assertion: a transfer is what is shifted between two flushes. */
#ifndef HAL_SPI_H
#define HAL_SPI_H

#include "hal_reg.h"

#define REG_SPI1_BASE 0x08814000u
#define REG_SPI2_BASE 0x08813000u
#define REG_SPI_SIZE 0x20u
#define HAL_SYSIRQ_SPI1 48u
#define HAL_SYSIRQ_SPI2 49u
#define HAL_SPI_FIFO_FRAMES 16u

#define SPI_CTRL_EN (1u << 0)
#define SPI_CTRL_CS_SHIFT 1
#define SPI_CTRL_CS_MASK (3u << 1)
#define SPI_CTRL_INPUT_MODE (1u << 4)
#define SPI_CTRL_CPOL (1u << 5)
#define SPI_CTRL_CLK_DELAY_SHIFT 6
#define SPI_CTRL_DO_DELAY_SHIFT 8
#define SPI_CTRL_DI_DELAY_SHIFT 10
#define SPI_CTRL_CS_DELAY_SHIFT 12
#define SPI_CTRL_CS_PULSE_SHIFT 14
#define SPI_CTRL_FRAME_SHIFT 16
#define SPI_CTRL_FRAME_MASK (0x1Fu << 16)
#define SPI_CTRL_OE_DELAY_SHIFT 24
#define SPI_CTRL_INPUT_SEL_SHIFT 30

#define SPI_STATUS_ACTIVE (1u << 0)
#define SPI_STATUS_CAUSE_MASK (0x1Fu << 3)
#define SPI_STATUS_TX_DMA_DONE (1u << 13)
#define SPI_STATUS_RX_DMA_DONE (1u << 15)
#define SPI_STATUS_TX_SPACE(s) (((s) >> 16) & 0x1Fu)
#define SPI_STATUS_RX_LEVEL(s) (((s) >> 24) & 0x1Fu)
#define SPI_STATUS_FIFO_FLUSH (1u << 30)

#define SPI_CFG_CLK_DIV_SHIFT 16
#define SPI_CFG_CLK_LIMITER (1u << 28)

#ifdef __cplusplus
namespace hal {

struct SpiMaster {
    Reg<> ctrl;        /* 0x00 */
    Reg<> status;      /* 0x04 */
    Reg<> rxtx_buffer; /* 0x08 */
    Reg<> cfg;         /* 0x0c */
    Reg<> pattern;     /* 0x10 */
    Reg<> stream;      /* 0x14 */
    Reg<> pin_control; /* 0x18 */
    Reg<> irq;         /* 0x1c */
};
static_assert(sizeof(SpiMaster) == 0x20, "SPI master layout");

} // namespace hal
#endif

#endif

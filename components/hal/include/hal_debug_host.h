/* The chip's dedicated debug UART (the debug-host block): a byte line to the
 * host tool with 16-byte receive and transmit FIFOs.
 *
 *   block 0x50111000, interrupt line 81
 *
 * The interrupt cause register is acknowledged by writing back the bits read;
 * the receive causes follow the FIFO (they stay while bytes wait). The line is
 * the OR of the causes enabled in the mask register. */
#ifndef HAL_DEBUG_HOST_H
#define HAL_DEBUG_HOST_H

#include <stdint.h>

#define REG_DEBUG_HOST_BASE 0x50111000u
#define REG_DEBUG_HOST_SIZE 0x1000u
#define HAL_SYSIRQ_DEBUG_HOST 81u
#define HAL_DEBUG_HOST_FIFO_SIZE 16u

/* ctrl */
#define DEBUG_HOST_CTRL_ENABLE (1u << 0)
#define DEBUG_HOST_CTRL_DMA_MODE (1u << 7)
#define DEBUG_HOST_CTRL_RX_FIFO_RESET (1u << 8)  /* self-clearing */
#define DEBUG_HOST_CTRL_TX_FIFO_RESET (1u << 9)  /* self-clearing */

/* status */
#define DEBUG_HOST_STS_RX_LEVEL(v) ((v) & 0x1fu) /* bit 4 set: full (16) */
#define DEBUG_HOST_STS_RX_FULL (1u << 4)
#define DEBUG_HOST_STS_TX_LEVEL(v) (((v) >> 8) & 0x1fu)
#define DEBUG_HOST_STS_TX_ACTIVE (1u << 14)
#define DEBUG_HOST_STS_RX_ACTIVE (1u << 15)

/* irq_mask and irq_cause */
#define DEBUG_HOST_IRQ_TX_MODEM_STATUS (1u << 0)
#define DEBUG_HOST_IRQ_RX_DATA_AVAILABLE (1u << 1)
#define DEBUG_HOST_IRQ_TX_DATA_NEEDED (1u << 2)
#define DEBUG_HOST_IRQ_RX_TIMEOUT (1u << 3)
#define DEBUG_HOST_IRQ_RX_LINE_ERR (1u << 4)
#define DEBUG_HOST_IRQ_TX_DMA_DONE (1u << 5)
#define DEBUG_HOST_IRQ_RX_DMA_DONE (1u << 6)
#define DEBUG_HOST_IRQ_RX_DMA_TIMEOUT (1u << 7)

/* triggers */
#define DEBUG_HOST_TRIG_RX(v) ((v) & 0xfu)
#define DEBUG_HOST_TRIG_TX(v) (((v) >> 4) & 0xfu)

#ifdef __cplusplus
#include "hal_reg.h"
namespace hal {

struct DebugHost {
    Reg<> ctrl;        /* 0x00 */
    Reg<> status;      /* 0x04 */
    Reg<> rxtx_buffer; /* 0x08 read: one received byte; write: one byte to send */
    Reg<> irq_mask;    /* 0x0c */
    Reg<> irq_cause;   /* 0x10 */
    Reg<> triggers;    /* 0x14 */
};

inline DebugHost &debugHost() { return *reinterpret_cast<DebugHost *>(REG_DEBUG_HOST_BASE); }

} // namespace hal
#endif

#endif

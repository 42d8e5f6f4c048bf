/* The three general UARTs: register block, bit fields, addresses and
 * interrupt lines.
 *
 *   port    block        interrupt line
 *   URT1    0x08810000   66
 *   URT2    0x08811000   67
 *   URT3    0x08812000   68
 *
 * Each block holds a 128-byte receive and a 128-byte transmit FIFO, the baud
 * divider (achieved rate = clock / ((baud_const + 1) * (baud_div + 1))), the
 * line configuration, an automatic-baud detector and the port's clock
 * register. With receive DMA enabled the port raises its receive request line
 * of the AXI DMA (HAL_UART_RX_DMA_REQ) while its receive FIFO holds at least
 * the receive trigger's bytes; a channel mapped to that line then reads them
 * from the receive register in bursts. The transmit request line
 * (HAL_UART_TX_DMA_REQ) stands while the transmit FIFO has room for
 * HAL_UART_TX_DMA_ROOM bytes, so a channel mapped to it writes the transmit
 * register in parts of that size as the line drains the FIFO. The status register is acknowledged
 * by writing back the bits read (write 1 to clear). The interrupt line is the
 * OR of the status bits that are enabled in the configuration register. */
#ifndef HAL_UART_H
#define HAL_UART_H

#include <stdint.h>

#define REG_UART1_BASE 0x08810000u
#define REG_UART2_BASE 0x08811000u
#define REG_UART3_BASE 0x08812000u
#define REG_UART_BLOCK_SIZE 0x1000u
#define HAL_SYSIRQ_UART1 66u
#define HAL_SYSIRQ_UART2 67u
#define HAL_SYSIRQ_UART3 68u
#define HAL_UART_COUNT 3u
#define HAL_UART_FIFO_SIZE 128u
/* The ports' AXI DMA request lines, by port index (0 for URT1). */
#define HAL_UART_RX_DMA_REQ(index) (2u * (index))
#define HAL_UART_TX_DMA_REQ(index) (2u * (index) + 1u)
/* The transmit request stands while the transmit FIFO has room for this many
 * bytes (a channel's part size at most). */
#define HAL_UART_TX_DMA_ROOM 16u

/* conf */
#define UART_CONF_PARITY_CHECK (1u << 0)
#define UART_CONF_PARITY_SEL (1u << 1) /* set: odd (or mark/space not available) */
#define UART_CONF_STOP_2 (1u << 2)
#define UART_CONF_AUTOBAUD_EN (1u << 3)
#define UART_CONF_AB_PARITY_SEL (1u << 4)
#define UART_CONF_AB_PARITY_EN (1u << 5)
#define UART_CONF_STOP_CHECK (1u << 6)
#define UART_CONF_RX_TIMEOUT_IE (1u << 7)
#define UART_CONF_FRAME_STOP (1u << 8)
#define UART_CONF_RX_FIFO_RESET (1u << 9)  /* self-clearing */
#define UART_CONF_TX_FIFO_RESET (1u << 10) /* self-clearing */
#define UART_CONF_AB_VERIFY_2 (1u << 11)
#define UART_CONF_RX_IE (1u << 12)
#define UART_CONF_TX_IE (1u << 13)
#define UART_CONF_HWFC (1u << 14)
#define UART_CONF_RX_TRIG_FC (1u << 15)
#define UART_CONF_TIMEOUT_FC (1u << 16)
#define UART_CONF_RX_DMA_EN (1u << 17) /* raise the receive DMA request at the trigger level */

/* baud */
#define UART_BAUD_DIV(n) ((uint32_t)(n) & 0xffffu)
#define UART_BAUD_CONST(n) (((uint32_t)(n) & 0xfu) << 16)
#define UART_BAUD_GET_DIV(v) ((v) & 0xffffu)
#define UART_BAUD_GET_CONST(v) (((v) >> 16) & 0xfu)

/* triggers */
#define UART_TRIG_RX(n) ((uint32_t)(n) & 0xffu)
#define UART_TRIG_TX(n) (((uint32_t)(n) & 0xffu) << 8)
#define UART_TRIG_GET_RX(v) ((v) & 0xffu)
#define UART_TRIG_GET_TX(v) (((v) >> 8) & 0xffu)

/* delay: receive time-out in bit times of idle line after the last character */
#define UART_DELAY_RX_TIMEOUT(n) ((uint32_t)(n) & 0xffu)

/* status (write 1 to clear the latched bits) */
#define UART_STS_RX (1u << 0)         /* receive FIFO at or above its trigger (level) */
#define UART_STS_RX_TIMEOUT (1u << 1) /* line idle with bytes waiting (latched) */
#define UART_STS_TX (1u << 2)         /* transmit FIFO at or below its trigger (level) */
#define UART_STS_AUTOBAUD (1u << 4)   /* detector locked or mismatched (latched) */

/* fifo_status */
#define UART_FIFO_RX_COUNT(v) ((v) & 0xffu)
#define UART_FIFO_TX_COUNT(v) (((v) >> 8) & 0xffu) /* bit 7 of the count: full */

/* autobaud status */
#define UART_AB_LOCKED (1u << 0)
#define UART_AB_MISMATCH (1u << 1)
#define UART_AB_DIV16 (1u << 2) /* divide mode: 16, else 4 */
#define UART_AB_GET_DIV(v) (((v) >> 16) & 0xffffu)

/* clk: 26 MHz unless FAST_SEL; fast clock = 500 MHz * num / den */
#define UART_CLK_NUM(n) ((uint32_t)(n) & 0x3ffu)
#define UART_CLK_DEN(n) (((uint32_t)(n) & 0x3fffu) << 10)
#define UART_CLK_GET_NUM(v) ((v) & 0x3ffu)
#define UART_CLK_GET_DEN(v) (((v) >> 10) & 0x3fffu)
#define UART_CLK_DIV_EN (1u << 24)
#define UART_CLK_FAST_SEL (1u << 25)
#define UART_CLK_SLOW_HZ 26000000u
#define UART_CLK_FAST_SRC_HZ 500000000u

#ifdef __cplusplus
#include "hal_reg.h"
namespace hal {

struct Uart {
    Reg<> tx;           /* 0x00 write: one byte into the transmit FIFO */
    Reg<> rx;           /* 0x04 read: one byte from the receive FIFO */
    Reg<> baud;         /* 0x08 divider and oversampling constant */
    Reg<> conf;         /* 0x0c line configuration and interrupt enables */
    Reg<> triggers;     /* 0x10 receive and transmit FIFO triggers */
    Reg<> delay;        /* 0x14 receive time-out */
    Reg<> status;       /* 0x18 */
    Reg<> fifo_status;  /* 0x1c receive and transmit counts */
    Reg<> autobaud;     /* 0x20 detector status */
    RegGap<0x1c> gap;
    Reg<> clk;          /* 0x40 the port's clock register */
};
static_assert(__builtin_offsetof(Uart, clk) == 0x40, "uart layout");

inline Uart &uart(unsigned index)
{
    return *reinterpret_cast<Uart *>(REG_UART1_BASE + index * REG_UART_BLOCK_SIZE);
}

} // namespace hal
#endif

#endif

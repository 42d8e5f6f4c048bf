/* Driver of the chip's three general UARTs, "URT1", "URT2" and "URT3".
 *
 * Each port has two software FIFOs between the caller and the 128-byte
 * hardware FIFOs. Transmission goes through the hardware FIFO under
 * interrupt; reception runs in interrupt (FIFO) mode or through the port's
 * receive DMA, chosen per port by "/config/uart_custom_cfg.nv". Event
 * callbacks run in interrupt context. */
#ifndef DRV_UART_H
#define DRV_UART_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { DRV_UART_DATA_BITS_5 = 5, DRV_UART_DATA_BITS_6, DRV_UART_DATA_BITS_7, DRV_UART_DATA_BITS_8 } drvUartDataBits_t;
typedef enum { DRV_UART_STOP_BITS_1 = 1, DRV_UART_STOP_BITS_2 = 2 } drvUartStopBits_t;
typedef enum {
    DRV_UART_NO_PARITY = 0,
    DRV_UART_ODD_PARITY = 1,
    DRV_UART_EVEN_PARITY = 2,
    DRV_UART_SPACE_PARITY = 3,
    DRV_UART_MARK_PARITY = 4,
} drvUartParity_t;

enum {
    DRV_UART_EVENT_RX_ARRIVED = 1,
    DRV_UART_EVENT_RX_OVERFLOW = 2,
    DRV_UART_EVENT_TX_COMPLETE = 4,
    DRV_UART_EVENT_RX_DMA_COMPLETE = 8,
};

typedef void (*drvUartEventCB_t)(void *ctx, uint32_t event);

typedef struct drvUartCfg {
    uint32_t baud; /* 0: detect automatically */
    drvUartDataBits_t data_bits;
    drvUartStopBits_t stop_bits;
    drvUartParity_t parity;
    bool auto_baud_lc;
    bool cts_enable;
    bool rts_enable;
    size_t rx_buf_size;
    size_t tx_buf_size;
    uint32_t event_mask;
    drvUartEventCB_t event_cb;
    void *event_cb_ctx;
} drvUartCfg_t;

typedef struct {
    uint32_t baud_max;
    uint32_t data_bit5_support : 1;
    uint32_t data_bit6_support : 1;
    uint32_t data_bit7_support : 1;
    uint32_t data_bit8_support : 1;
    uint32_t stop_bit1_support : 1;
    uint32_t stop_bit2_support : 1;
    uint32_t parity_odd_support : 1;
    uint32_t parity_even_support : 1;
    uint32_t parity_mark_support : 1;
    uint32_t parity_space_support : 1;
} drvUartAttr_t;

typedef struct drvUart drvUart_t;

/* The receive-mode settings file: non-zero selects interrupt reception for
 * that port, zero (or no file) DMA reception. */
#define DRV_UART_CUSTOM_CFG_FILE "/config/uart_custom_cfg.nv"
typedef struct zorv_uart_custom_nv_s {
    uint32_t u1_rxmode;
    uint32_t u2_rxmode;
    uint32_t u3_rxmode;
} zorv_uart_custom_nv_t;

/* Sleep delays of the auto-sleep timer in milliseconds, picked by the sleep
 * mode (AT+CSCLK 1: enter-sleep delay, 2: auto-sleep delay); the maker's
 * sleep commands change them. */
extern uint32_t zorv_enter_sleep_delay;
extern uint32_t zorv_auto_sleep_delay;
/* Set once a port has locked on an automatically detected rate. */
extern bool auto_baud_done;

/* Reads the settings file (start-up); a missing or short file gives zeros. */
void drvUartLoadCustomCfg(void);
extern zorv_uart_custom_nv_t gUartCustomNv;

drvUart_t *drvUartCreate(uint32_t name, const drvUartCfg_t *cfg);
bool drvUartOpen(drvUart_t *d);
void drvUartClose(drvUart_t *d);
void drvUartDestroy(drvUart_t *d);
bool drvUartReconfig(drvUart_t *d, const drvUartCfg_t *cfg);
drvUartCfg_t *drvUartConfig(drvUart_t *d);
uint32_t drvUartGetName(drvUart_t *d);
const drvUartAttr_t *drvUartAttributeFromName(uint32_t name);
int drvUartReceive(drvUart_t *d, void *buf, size_t size);
int drvUartSendAll(drvUart_t *d, const void *data, size_t size, unsigned timeout_ms);
bool drvUartWaitTxFinish(drvUart_t *d, unsigned timeout);
/* The UART created with this name (e.g. 'URT1'), or NULL. */
drvUart_t *drvUartFindByName(uint32_t name);
void drvUartSetAutoSleep(drvUart_t *d, int timeout);
int drvUartReadAvail(drvUart_t *d);
int drvUartWriteAvail(drvUart_t *d);
bool drvIsUartTimeout(drvUart_t *d);
bool drvUartRxUsesDma(drvUart_t *d);
/* True when the hardware and software transmit FIFOs are both empty. */
bool zorv_uart_get_tx_status(drvUart_t *device);

/* The divider search, exposed for tests: baud_div and baud_const as the
 * register takes them (both 0 when nothing fits). */
void drvUartCalcDiv(uint32_t input, uint32_t baud, uint32_t *baud_div, uint32_t *baud_const);

OSI_EXTERN_C_END

#endif

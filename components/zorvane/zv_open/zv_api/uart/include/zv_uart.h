/* The serial-port family of the open API: an application opens a UART (with
 * stored line settings) or a USB serial port and exchanges bytes with it; a
 * port the AT engine holds is taken from it on open. Receive callbacks run
 * on the port's own receive thread. */
#ifndef ZV_UART_H
#define ZV_UART_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_UART_PORT_1 = 0,
    ZV_UART_PORT_2 = 1,
    ZV_UART_PORT_3 = 2,
    ZV_USB_AT_PORT = 3,
    ZV_USB_MODEM_PORT = 4,
    ZV_USB_NMEA_PORT = 5,
    ZV_USB_ACM0_PORT = 6,
    ZV_UART_PORT_MAX = 7,
} zv_uart_port_number_e;

typedef enum {
    ZV_UART_SUCCESS = 0,
    ZV_UART_EXECUTE_ERR = 0x82060001,
    ZV_UART_MEM_ADDR_NULL_ERR = 0x82060002,
    ZV_UART_INVALID_PARAM_ERR = 0x82060003,
    ZV_UART_OPEN_REPEAT_ERR = 0x82060004,
    ZV_UART_NOT_OPEN_ERR = 0x82060005,
} zv_uart_errcode_e;

/* Events of the receive callback. */
#define ZV_UART_EVENT_RX_ARRIVED 0x82060001u
#define ZV_UART_EVENT_RX_OVERFLOW 0x82060002u
#define ZV_UART_EVENT_TX_COMPLETE 0x82060003u

typedef uint32_t zv_uart_baud_e;

typedef struct {
    zv_uart_baud_e baudrate;
    uint8_t data_bit;   /* 8 */
    uint8_t stop_bit;   /* 1 or 2 (2 only without parity) */
    uint8_t parity_bit; /* 0 none, 1 odd, 2 even */
    uint8_t flow_ctrl;  /* 0 none, 1 hardware */
    uint32_t rx_fifo_size; /* 0: the default size */
    uint32_t tx_fifo_size;
} zv_uart_config_s;

typedef void (*zv_uart_callback)(uint32_t event_id, zv_uart_port_number_e port, uint32_t len);
typedef void (*uart_tx_callback)(zv_uart_port_number_e port, uint32_t state);

/* Line settings, used at the next open. */
int zv_uart_set_dcbconfig(zv_uart_port_number_e port, zv_uart_config_s *dcb);
int zv_uart_get_dcbconfig(zv_uart_port_number_e port, zv_uart_config_s *dcb);
int zv_uart_open(zv_uart_port_number_e port);
int zv_uart_close(zv_uart_port_number_e port);
/* Bytes written (positive) or a code. */
int zv_uart_write(zv_uart_port_number_e port, uint8_t *data, uint32_t data_len);
/* Bytes read (0 or more) or a code. */
int zv_uart_read(zv_uart_port_number_e port, uint8_t *data, uint32_t data_len);
int zv_uart_any(zv_uart_port_number_e port);
int zv_uart_register_cb(zv_uart_port_number_e port, zv_uart_callback uart_cb);
int zv_uart_register_tx_cb(zv_uart_port_number_e port, uart_tx_callback uart_tx_cb);
/* UART1..3 only: `tx_status` 1 when everything written has left the port,
 * else 0. */
int zv_uart_get_tx_fifo_status(zv_uart_port_number_e port, uint8_t *tx_status);
/* The auto-sleep delay in seconds: 0, or ZV_UART_INVALID_PARAM_ERR when it
 * cannot be read. */
int zv_uart_get_sleep_delay_time(uint8_t *times);
/* Waits until the port has sent everything or `delay_ms` passed. */
void zv_uart_tx_wait_complete(zv_uart_port_number_e port, uint16_t delay_ms);

/* For the module's own services: gives UART2 (back) to the AT engine with
 * its pins switched to their UART functions; UART3 is kept for the GNSS
 * receiver, UART1 has no pins to switch. True when the channel exists. */
bool zorv_uart_at_device_create(zv_uart_port_number_e port);

OSI_EXTERN_C_END

#endif

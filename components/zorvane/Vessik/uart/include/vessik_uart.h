/* Serial ports of the application image: image 1 is the module's UART port 2,
 * 2 its UART port 1, 3 the USB NMEA port and 4 UART port 3; other numbers
 * are refused. */
#ifndef VESSIK_UART_H
#define VESSIK_UART_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zv_uart.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t baudrate;
    uint8_t data_bit;   /* 5..8 */
    uint8_t stop_bit;   /* 1, 2 */
    uint8_t parity_bit; /* 0 none, 1 even, 2 odd */
    uint8_t flow_ctrl;  /* 0 none, 1 hardware */
} Vessik_UARTConfig;

/* The layer's receive callback: event 0, the image port and the bytes
 * waiting. */
typedef void (*Vessik_UARTCallback)(uint64_t event, uint32_t port, int64_t count);
/* A callback given at init is the driver's own: (event, firmware port, length). */
typedef zv_uart_callback Vessik_UARTDriverCallback;

typedef struct {
    Vessik_UARTConfig *uart_config;
    Vessik_UARTDriverCallback uart_callback;
} Vessik_UARTInitStruct;

int Vessik_UART_Init(uint32_t port, Vessik_UARTInitStruct *init);
int Vessik_UART_Deinit(uint32_t port);
/* Bytes accepted, or -1 (other codes of the layer below are passed on). */
int Vessik_UART_Write(uint32_t port, const uint8_t *data, uint32_t len);
int Vessik_UART_Read(uint32_t port, uint8_t *buffer, uint32_t len);
/* Bytes waiting; 0 when the port cannot tell. */
int Vessik_UART_Any(uint32_t port);
int Vessik_UART_SetCallback(uint32_t port, Vessik_UARTCallback cb);
/* RS-485: the image GPIO follows each transmission: for direc 0 low while
 * sending and high otherwise, for direc 1 the inverse. */
int Vessik_UART_SetCtl_485(uint32_t port, uint32_t gpio, uint8_t direc);

OSI_EXTERN_C_END

#endif

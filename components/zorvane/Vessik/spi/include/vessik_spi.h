/* SPI ports 0 and 1 of the application image: mode 0..3 (CPOL bit 1, CPHA
 * bit 0), clock codes 0..9 for 781.25 kHz, 1.5625, 3.125, 5, 6.25, 10, 12.5,
 * 20, 25 and 33 MHz, 8-bit frames. */
#ifndef VESSIK_SPI_H
#define VESSIK_SPI_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define VESSIK_SPI_EVENT_WRITE_DONE 1
#define VESSIK_SPI_EVENT_READ_DONE 2

/* In DMA mode: write done on "vessik_spi", read done in interrupt context. */
typedef void (*Vessik_SPICallback)(uint32_t port, uint32_t event);

int Vessik_SPI_Init(uint32_t port, uint8_t mode, uint8_t clock);
int Vessik_SPI_Init_Dma(uint32_t port, uint8_t mode, uint8_t clock);
int Vessik_SPI_Set_Callback(uint32_t port, Vessik_SPICallback cb);
/* Leaves DMA mode and clears the callback; the port stays configured. */
int Vessik_SPI_Deinit(uint32_t port);
int Vessik_SPI_Write(uint32_t port, uint8_t *buffer, uint32_t len);
int Vessik_SPI_Read(uint32_t port, uint8_t *buffer, uint32_t len);
/* Clocks out `outlen` bytes of `out` and keeps min(inlen, outlen) received
 * bytes in `in`. */
int Vessik_SPI_WriteRead(uint32_t port, uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t outlen);

OSI_EXTERN_C_END

#endif

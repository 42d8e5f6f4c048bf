/* I2C buses 0 and 1 of the application image. A register address of 0, 1 or
 * 2 bytes (most significant first); slaves are 7-bit addresses. */
#ifndef VESSIK_I2C_H
#define VESSIK_I2C_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

int Vessik_I2C_Init(uint32_t bus, uint8_t mode);
int Vessik_I2C_Deinit(uint32_t bus);
int VESSIK_I2C_Write(uint32_t bus, uint8_t slave, const uint8_t *addr, uint32_t addr_len, const uint8_t *data,
                     uint32_t len);
int VESSIK_I2C_Read(uint32_t bus, uint8_t slave, const uint8_t *addr, uint32_t addr_len, uint8_t *data, uint32_t len,
                    uint32_t wait_ms);

OSI_EXTERN_C_END

#endif

/* The I2C family: the chip's three I2C master channels for applications,
 * register reads and writes with 8-bit or 16-bit register addresses and raw
 * transfers, each under its channel's lock. */
#ifndef ZV_I2C_H
#define ZV_I2C_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { i2c_1 = 0, i2c_2 = 1, i2c_3 = 2 } zv_i2c_channel_e;
typedef enum { STANDARD_MODE = 0, FAST_MODE = 1, SLOW_MODE = 5 } zv_i2c_mode_e;

typedef enum {
    ZV_I2C_SUCCESS = 0,
    ZV_I2C_INIT_ERR = (int)0x82040001,
    ZV_I2C_NOT_INIT_ERR = (int)0x82040002,
    ZV_I2C_INVALID_PARAM_ERR = (int)0x82040003,
    ZV_I2C_WRITE_ERR = (int)0x82040005,
    ZV_I2C_READ_ERR = (int)0x82040006,
    ZV_I2C_RELEASE_ERR = (int)0x82040007,
    ZV_I2C_CREATE_MUTEX_ERR = (int)0x82040008,
    ZV_I2C_MUTEX_TIMEOUT_ERR = (int)0x82040009,
} zv_errcode_i2c_e;

/* Every operation checks the channel (ZV_I2C_INVALID_PARAM_ERR); a channel
 * never opened has no lock, so its transfers give ZV_I2C_MUTEX_TIMEOUT_ERR. */
int zv_I2cInit(uint8_t channel, uint8_t mode);
int zv_I2cRelease(uint8_t channel);
int zv_I2cWrite(uint8_t channel, uint8_t slave, uint8_t reg, const uint8_t *data, uint32_t length);
int zv_I2cWrite_16bit_addr(uint8_t channel, uint8_t slave, uint16_t reg, const uint8_t *data, uint32_t length);
int zv_i2c_write_slave_data(uint8_t channel, uint8_t slave, const uint8_t *data, uint32_t length);
int zv_i2c_read_slave_data_ex(uint8_t channel, uint8_t slave, uint8_t *buf, uint32_t length, uint32_t wait_ms);
int zv_I2cRead_16bit_addr_ex(uint8_t channel, uint8_t slave, uint16_t reg, uint8_t *buf, uint32_t length,
                             uint32_t wait_ms);
int zv_I2cRead_for_vessik(uint8_t channel, uint8_t slave, uint8_t reg, uint8_t *buf, uint32_t length,
                          uint32_t wait_ms);

OSI_EXTERN_C_END

#endif

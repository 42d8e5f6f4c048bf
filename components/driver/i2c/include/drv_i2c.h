/* Polled drivers of the I2C masters "I2C1", "I2C2" and "I2C3": masters
 * shared by reference count at one speed, one transfer per master at a time.
 *
 * A byte the slave does not acknowledge ends the transfer with a stop and
 * fails it: it is never counted as sent. */
#ifndef DRV_I2C_H
#define DRV_I2C_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_I2C_BPS_100K = 0,
    DRV_I2C_BPS_400K = 1,
    DRV_I2C_BPS_3P5M = 2,
    DRV_I2C_BPS_50K = 5,
} drvI2cBps_t;

typedef struct {
    uint8_t addr_device;   /* 7-bit address */
    uint8_t addr_data;     /* register address (its high byte when 16-bit) */
    uint8_t addr_data_low; /* low byte of a 16-bit register address */
    bool reg_16bit;
} drvI2cSlave_t;

typedef struct drvI2cMaster drvI2cMaster_t;

/* NULL for another tag, bps above 5, or a master held at another speed. */
drvI2cMaster_t *drvI2cMasterAcquire(uint32_t name, drvI2cBps_t bps);
void drvI2cMasterRelease(drvI2cMaster_t *master);
drvI2cMaster_t *zorv_getI2cMaster(unsigned index);
/* References held (tests, diagnostics). */
uint32_t drvI2cMasterRefCount(const drvI2cMaster_t *master);

/* Register-addressed transfers (one retry per byte that timed out). */
bool drvI2cWrite(drvI2cMaster_t *master, const drvI2cSlave_t *slave, const uint8_t *data, uint32_t length);
bool drvI2cRead(drvI2cMaster_t *master, const drvI2cSlave_t *slave, uint8_t *buf, uint32_t length);
/* Raw transfers: data[0] / the slave's addr_device byte is the address
 * byte with its read bit; no retries. */
bool drvI2cWriteSalveData(drvI2cMaster_t *master, const drvI2cSlave_t *slave, const uint8_t *data, uint32_t length);
bool drvI2cReadSlaveDataEx(drvI2cMaster_t *master, const drvI2cSlave_t *slave, uint8_t *buf, uint32_t length,
                           uint32_t wait_ms);
bool drvI2cRead_for_vessik(drvI2cMaster_t *master, const drvI2cSlave_t *slave, uint8_t *buf, uint32_t length,
                           uint32_t wait_ms);

OSI_EXTERN_C_END

#endif

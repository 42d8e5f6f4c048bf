/* General SPI masters "SPI1" and "SPI2": shared by acquire and release, one
 * transfer per master at a time. Each master has a DMA bounce buffer of its
 * own, so reads on the two masters never overwrite each other's data. */
#ifndef DRV_SPI_H
#define DRV_SPI_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum { SPI_CS_ACTIVE_HIGH = 0, SPI_CS_ACTIVE_LOW = 1 } drvSpiCsPol;
typedef enum { SPI_CPOL_LOW = 0, SPI_CPOL_HIGH = 1 } drvSpiCpol;
typedef enum { SPI_CPHA_1Edge = 0, SPI_CPHA_2Edge = 1 } drvSpiCpha;
typedef enum { SPI_DI_0 = 0, SPI_DI_1 = 1, SPI_DI_2 = 2 } drvSpiInputSel;
typedef enum {
    SPI_DIRECT_POLLING = 0,
    SPI_DIRECT_IRQ = 1,
    SPI_DMA_POLLING = 2,
    SPI_DMA_IRQ = 3,
} drvSpiTransferMode;
typedef enum {
    SPI_I2C_CS0 = 0,
    SPI_I2C_CS1 = 1,
    SPI_I2C_CS2 = 2,
    SPI_I2C_CS3 = 3,
    SPI_I2C_GPIO = 4,
} drvSpiCsSel;
typedef enum { SPI_IRQ_NOOP = 0, SPI_IRQ_READ = 1, SPI_IRQ_WRITE = 2 } drvSpiOperStatus;
typedef enum { SPI_CTRL = 0, INPUT_CTRL = 1, FORCE_0_CTRL = 2, FROCE_1_CTRL = 3 } drvSpiPinState;
typedef enum { SPI_CLK_CTRL = 0, SPI_DO_CTRL = 1, SPI_CS0_CTRL = 2, SPI_CS1_CTRL = 3, SPI_CS2_CTRL = 4 } drvSpiPinCtrl;

typedef struct {
    bool inputEn;
    uint8_t oe_delay;
    uint32_t name; /* "SPI1" or "SPI2" as a tag */
    uint32_t framesize;
    uint32_t baud;
    drvSpiCsPol cs_polarity0;
    drvSpiCsPol cs_polarity1;
    drvSpiCpol cpol;
    drvSpiCpha cpha;
    drvSpiInputSel input_sel;
    drvSpiTransferMode transmode;
} drvSpiConfig_t;

typedef struct drvSpiMaster drvSpiMaster_t;
typedef void (*drvSpiIrqCallback_t)(uint32_t causes);

drvSpiMaster_t *drvSpiMasterAcquire(drvSpiConfig_t config);
void drvSpiMasterRelease(drvSpiMaster_t *d);
/* len counts frames: bytes for frames of 3..8 bits, 16-bit values for 9..16,
 * 32-bit values above. The interrupt-driven modes are not built yet: their
 * transfers fail. */
bool drvSpiWrite(drvSpiMaster_t *d, drvSpiCsSel cs, const void *data, uint32_t len);
bool drvSpiRead(drvSpiMaster_t *d, drvSpiCsSel cs, const void *send, void *receive, uint32_t len);
void drvSpiPinControl(drvSpiMaster_t *d, drvSpiPinCtrl pin, drvSpiPinState state);
void drvSpiSetIrqMask(drvSpiMaster_t *d, uint32_t mask);
uint32_t drvSpiGetTxFree(drvSpiMaster_t *d);
uint32_t drvSpiGetRxLevel(drvSpiMaster_t *d);

OSI_EXTERN_C_END

#endif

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

/* Causes handed to the interrupt callback. */
#define DRV_SPI_IRQ_RX_OVERFLOW (1u << 0)
#define DRV_SPI_IRQ_TX_THRESHOLD (1u << 1)
#define DRV_SPI_IRQ_TX_DMA_DONE (1u << 2) /* an SPI_DMA_IRQ write finished */
#define DRV_SPI_IRQ_RX_THRESHOLD (1u << 3)
#define DRV_SPI_IRQ_RX_DMA_DONE (1u << 4) /* an SPI_DMA_IRQ read finished, all pieces */
/* An SPI_DMA_IRQ transfer was given up: it did not finish within
 * DRV_SPI_IRQ_TIMEOUT_MS of its last progress, no DMA channel was free for
 * its next piece, or the master was released under it. Its data are not
 * (all) there. */
#define DRV_SPI_IRQ_FAILED (1u << 5)
#define DRV_SPI_IRQ_TIMEOUT_MS 1000u

/* drvSpiSetIrqMask: bits 0..4 unmask the causes above (same order), bits
 * 5-6 the TX and 7-8 the RX FIFO threshold (SPI_TRIGGER_*). */
typedef enum {
    SPI_TRIGGER_1_DATA = 0,
    SPI_TRIGGER_4_DATA = 1,
    SPI_TRIGGER_8_DATA = 2,
    SPI_TRIGGER_12_DATA = 3,
} drvSpiThreshold;
#define DRV_SPI_IRQ_MASK_TX_THRESHOLD(t) ((uint32_t)(t) << 5)
#define DRV_SPI_IRQ_MASK_RX_THRESHOLD(t) ((uint32_t)(t) << 7)

/* Runs in interrupt context with the causes of one interrupt; an
 * interrupt-driven DMA transfer reports its end (done or failed) exactly once. */
typedef void (*drvSpiIrqCallback_t)(uint32_t causes);

/* The sampling timing of every controller programmed from now on: 1 the
 * delayed timing, else the normal one (shared by both masters). */
extern uint8_t zv_spi_clk_delay;

drvSpiMaster_t *drvSpiMasterAcquire(drvSpiConfig_t config);
void drvSpiMasterRelease(drvSpiMaster_t *d);
/* len counts frames: bytes for frames of 3..8 bits, 16-bit values for 9..16,
 * 32-bit values above (DMA modes move 32-bit values for frames above 8 bits).
 *
 * SPI_DIRECT_IRQ writes like SPI_DIRECT_POLLING; its reads send nothing and
 * take frames as they arrive, failing when none came for
 * DRV_SPI_IRQ_TIMEOUT_MS. SPI_DMA_IRQ transfers start and return at once:
 * both buffers must stay valid until the callback reports the end; a read
 * moves through the master's bounce buffer in pieces of at most 512 bytes.
 * A transfer started while an earlier one still runs waits for it (at most
 * its time-out). The driver takes the master's interrupt for these modes
 * even without a callback, and unmasks the DMA-done cause a transfer needs
 * while it runs. */
bool drvSpiWrite(drvSpiMaster_t *d, drvSpiCsSel cs, const void *data, uint32_t len);
bool drvSpiRead(drvSpiMaster_t *d, drvSpiCsSel cs, const void *send, void *receive, uint32_t len);
void drvSpiPinControl(drvSpiMaster_t *d, drvSpiPinCtrl pin, drvSpiPinState state);
void drvSpiSetIrqMask(drvSpiMaster_t *d, uint32_t mask);
void drvSpiSetIrqHandle(drvSpiMaster_t *d, drvSpiIrqCallback_t callback);
uint32_t drvSpiGetTxFree(drvSpiMaster_t *d);
uint32_t drvSpiGetRxLevel(drvSpiMaster_t *d);

OSI_EXTERN_C_END

#endif

/* AXI DMA: a pool of six channels for the application UARTs, each with a
 * completion callback run in interrupt context. */
#ifndef DRV_AXIDMA_H
#define DRV_AXIDMA_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AD_DATA_8BIT = 0,
    AD_DATA_16BIT = 1,
    AD_DATA_32BIT = 2,
    AD_DATA_64BIT = 3,
} drvAxidmaDataType_t;

typedef enum {
    AD_EVT_FINISH = 1,
    AD_EVT_PART_FINISH = 2,
    AD_EVT_STOP = 4,
} drvAxidmaIrqEvent_t;

typedef void (*drvAxidmaIsr_t)(uint32_t events, void *param);

typedef struct drvAxidmaCh drvAxidmaCh_t;

typedef struct {
    uint32_t src_addr;
    uint32_t dst_addr;
    uint32_t data_size;       /* bytes */
    uint32_t part_trans_size; /* bytes per burst */
    drvAxidmaDataType_t data_type;
    uint32_t mask; /* drvAxidmaIrqEvent_t bits */
    uint32_t src_addr_fix : 1;
    uint32_t dst_addr_fix : 1;
    uint32_t sync_irq : 1;
    uint32_t force_trans : 1;
    uint32_t req_sel_level : 1; /* not consulted by the engine */
} drvAxidmaCfg_t;

void drvAxidmaInit(void);
drvAxidmaCh_t *drvAxidmaChAllocate(void);
void drvAxidmaChSetDmamap(drvAxidmaCh_t *ch, uint8_t req, uint8_t ack);
void drvAxidmaChRegisterIsr(drvAxidmaCh_t *ch, drvAxidmaIsr_t isr, void *param);
bool drvAxidmaChStart(drvAxidmaCh_t *ch, const drvAxidmaCfg_t *cfg);
/* The channel's count (bytes not moved) when it stopped. A channel that does
 * not stop within DRV_AXIDMA_STOP_TIMEOUT_US is left as it is, traced, and
 * its count returned all the same: callers never hang on a stuck engine. */
uint32_t drvAxidmaChStop(drvAxidmaCh_t *ch);
void drvAxidmaChRelease(drvAxidmaCh_t *ch);
bool drvAxidmaChBusy(drvAxidmaCh_t *ch);
void drvAxidmaStopAll(void);
/* Channel number of a handle, 0xff for null (diagnostics and tests). */
uint8_t drvAxidmaChId(const drvAxidmaCh_t *ch);

#define DRV_AXIDMA_STOP_TIMEOUT_US 10000u

OSI_EXTERN_C_END

#endif

/* IFC, the intra-chip peripheral DMA: one channel per peripheral and
 * direction, described by a fixed table, with hardware channels taken from
 * the always-on manager once or from the application manager anew for every
 * transfer. */
#ifndef DRV_IFC_H
#define DRV_IFC_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_IFC_RX = 0,
    DRV_IFC_TX = 1,
} drvIfcDirection_t;

typedef enum {
    DRV_IFC_PERI_8BIT = 0,
    DRV_IFC_PERI_32BIT = 1,
} drvIfcPeriSize_t;

typedef struct drvIfcManager drvIfcManager_t;

typedef struct {
    uint32_t name; /* four-character tag */
    drvIfcDirection_t dir;
    uint32_t mode;
    drvIfcManager_t *mgr;
} drvIfcDesc_t;

typedef struct {
    const drvIfcDesc_t *ifc_desc;
    void *hwp_channel; /* the held hardware channel's registers; NULL when none */
    uint8_t channel_id; /* 255 when none */
    drvIfcPeriSize_t peri_size;
} drvIfcChannel_t;

bool drvIfcChannelInit(drvIfcChannel_t *ch, uint32_t name, drvIfcDirection_t dir);
bool drvIfcRequestChannel(drvIfcChannel_t *ch);
void drvIfcWaitChannel(drvIfcChannel_t *ch);
void drvIfcStart(drvIfcChannel_t *ch, const void *address, uint32_t size);
/* drvIfcStart for callers that must not wait (interrupt handlers): an
 * application-manager channel is taken only when one is free now. False,
 * with nothing started, otherwise. */
bool drvIfcTryStart(drvIfcChannel_t *ch, const void *address, uint32_t size);
void drvIfcStop(drvIfcChannel_t *ch);
void drvIfcReleaseChannel(drvIfcChannel_t *ch);
bool drvIfcFlush(drvIfcChannel_t *ch);
uint32_t drvIfcGetTC(drvIfcChannel_t *ch);
bool drvIfcIsFifoEmpty(drvIfcChannel_t *ch);
bool drvIfcIsRunning(drvIfcChannel_t *ch);

/* How long a requested hardware channel may take to show itself disabled
 * with an empty FIFO before the request gives it back and fails. */
#define DRV_IFC_IDLE_TIMEOUT_US 10000u

OSI_EXTERN_C_END

#endif

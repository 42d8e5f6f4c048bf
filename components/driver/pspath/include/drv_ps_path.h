/* The packet-data path: IP packets (and Non-IP data) of the packet-data
 * contexts between this processor's network side and the modem, over IPC
 * channel 3 in buffers of the shared packet pool.
 *
 * One interface per (SIM, context id): 2 SIMs x cids 1..7. Uplink packets
 * are copied into shared buffers and handed to the modem in chains of up to
 * ten (or after at most 2 ms); the modem's downlink chains are sorted by
 * interface and the owner's callback is told when its queue went from empty
 * to non-empty; the owner then reads until drvPsIntfRead returns 0.
 *
 * Downlink chains come from the modem and are checked before use: an
 * offset that is no downlink buffer, a length beyond its buffer, or a chain
 * that loops or runs on longer than the pool is traced and returned, never
 * followed. */
#ifndef DRV_PS_PATH_H
#define DRV_PS_PATH_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_PS_SIM_COUNT 2
#define DRV_PS_CID_MAX 7
#define DRV_PS_INTF_COUNT (DRV_PS_SIM_COUNT * DRV_PS_CID_MAX)
#define DRV_PS_CHAIN_NODES 512
/* The largest uplink packet: what a large shared buffer holds after its
 * 40-byte head. */
#define DRV_PS_UL_MAX_SIZE 1528
/* Read buffers of owners are at least this big: the largest downlink
 * buffer. */
#define DRV_PS_DL_UNIT_SIZE 1600
#define DRV_PS_UL_BATCH_MAX 10
#define DRV_PS_UL_BATCH_LIMIT 255
#define DRV_PS_UL_FLUSH_US 1000
#define DRV_PS_UL_FLUSH_TIMER_MS 2

typedef struct drvPsIntf drvPsIntf_t;
typedef void (*drvPsIntfDataArriveCB_t)(void *ctx, drvPsIntf_t *intf);

/* Once, in stage 3 of start-up, after the IPC layer. */
void drvPsPathInit(void);

/* NULL for SIM > 1, cid outside 1..7 or an interface already open. */
drvPsIntf_t *drvPsIntfOpen(uint8_t sim, uint8_t cid, drvPsIntfDataArriveCB_t cb, void *cb_ctx);
/* Returns every queued chain to the modem. NULL does nothing. */
void drvPsIntfClose(drvPsIntf_t *intf);
/* The previous callback; the new owner is called at the next downlink
 * batch even when the queue already held data. */
drvPsIntfDataArriveCB_t drvPsIntfSetDataArriveCB(drvPsIntf_t *intf, drvPsIntfDataArriveCB_t cb);
/* Bytes copied; 0 when nothing is queued; -1 for a NULL or closed
 * interface, or when `size` is smaller than the next packet (which stays
 * queued). */
int drvPsIntfRead(drvPsIntf_t *intf, void *data, int size);
/* `size`; 0 for size 0; -1 for NULL data, size above DRV_PS_UL_MAX_SIZE, a
 * NULL or closed interface, no free uplink buffer, or a batch that has
 * grown to DRV_PS_UL_BATCH_LIMIT packets because the modem's ring would not
 * take it (the timer keeps offering it). */
int drvPsIntfWrite(drvPsIntf_t *intf, const void *data, int size, uint8_t rai, uint32_t app_sn);

/* (SIM << 4) | cid of an interface; 0 for NULL. */
uint8_t drvPsIntfSimCid(const drvPsIntf_t *intf);
bool drvPsIntfIsOpen(const drvPsIntf_t *intf);

/* Counters of the path since drvPsPathInit, for tests and diagnostics. */
typedef struct {
    uint32_t ul_packets;
    uint32_t ul_chains;
    uint32_t ul_failed;
    uint32_t dl_packets;
    uint32_t dl_dropped_chains; /* unknown interface, no node, bad chain */
} drvPsPathStats_t;
void drvPsPathGetStats(drvPsPathStats_t *stats);

OSI_EXTERN_C_END

#endif

/* Non-IP data: a context of PDN type 5 carries raw data units, not IP
 * packets, so it gets no IP interface but a session on its packet path. The
 * network thread opens it when the context comes up (and tells the AT
 * engine with event 5082), the AT command set installs the arrival callback
 * and reads the units, and the session closes when the context goes. */
#ifndef NONIP_SESSION_H
#define NONIP_SESSION_H

#include <stdbool.h>
#include <stdint.h>

#include "drv_ps_path.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define EV_CFW_GPRS_NONIP_ACT_IND 5082 /* param1 = (cid << 8) | SIM */
#define NETIF_PDN_TYPE_NON_IP 5

typedef struct NonIPSession NonIPSession_t;
/* Called (on the packet path's work queue) when units arrive. */
typedef void (*nonIPDataArriveCB_t)(void *cb_ctx, NonIPSession_t *session);

struct NonIPSession {
    uint8_t simID;
    uint8_t cID;
    uint8_t used; /* 1 while open */
    drvPsIntf_t *dataPsPath;
    void *cb_ctx;
    nonIPDataArriveCB_t cb;
};

/* The record of (SIM 0..1, cid 1..7), open or not; NULL outside those. */
NonIPSession_t *getNonIPSession(uint8_t nSim, uint8_t nCid);
/* Opens the session (an open one is left as it is). */
void NonIPSessionCreate(uint8_t nSimId, uint8_t nCid, nonIPDataArriveCB_t cb, void *cb_ctx);
/* False, changing nothing, when the session is not open. */
bool NonIPSessionSetDataArriveCB(uint8_t nSimId, uint8_t nCid, nonIPDataArriveCB_t cb, void *cb_ctx);
/* The next unit's length (copied into data), 0 when none waits, -1 when
 * the session is not open, has no path, or `len` is smaller than the unit
 * (which stays queued). */
int32_t NonIPDataRecv(uint8_t nSimId, uint8_t nCid, void *data, int len);
/* Closes an open session; nothing for a closed one. */
void NonIPSessionDestory(uint8_t nSimId, uint8_t nCid);

OSI_EXTERN_C_END

#endif

/* The AT engine's event threads and start-up glue.
 *
 * Modem answers and indications addressed to the AT side run on one thread,
 * "ZUTIHandle" (the AT engine thread). Each event is offered, in this order,
 * to the Bluetooth host, to the one-shot handler registered for its id, to
 * the callback registered for its transaction id (unless it is an
 * indication), to the permanent hub handler of its id; application ids
 * 11001..11007 are taken silently and anything else is logged as
 * unregistered. Blocks handed to atMemFreeLater are freed after every event.
 *
 * "ZMsgProcess" serialises the network-light and data-counter work posted
 * with zorv_msg_handle_sendevent, so that it never blocks ZUTIHandle. */
#ifndef ZORV_AT_EVENT_H
#define ZORV_AT_EVENT_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_event_hub.h"
#include "osi_mem.h"
#include "osi_thread.h"
#include "zorv_at.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities of the engine's maps and of its deferred-free list. */
#define AT_ENGINE_ID_MAN_SIZE 64
#define AT_ENGINE_EVENT_HUB_SIZE 200
#define AT_ENGINE_MEM_RECYCLER_SIZE 40

/* The modem's "started" event, handled by atCfwPowerOn. */
#define AT_EVENT_CFW_POWER_ON 51

/* Ids of the application API that the engine takes without action. */
#define AT_APP_EVENT_ID_FIRST 11001
#define AT_APP_EVENT_ID_LAST 11007

/* The one event of ZMsgProcess: param1 the message, param2 the first
 * parameter (its low byte is the SIM), param3 the second. */
#define ZORV_MSG_PROCESS_EVENT_ID 11310
enum {
    ZORV_MSG_SAVE_DATA_COUNT = 1,    /* save the SIM's traffic counters */
    ZORV_MSG_NETLIGHT_CHECK = 2,     /* network light: check data traffic */
    ZORV_MSG_NETLIGHT_TRANSMIT = 3,  /* network light: a data-transfer notice */
};

typedef struct atEngine {
    osiThread_t *thread_id;            /* ZUTIHandle */
    osiEventDispatch_t *id_man;        /* one-shot handler per event id */
    osiEventHub_t *event_hub;          /* permanent handler per event id */
    osiMemRecycler_t *mem_recycler;    /* emptied after every ZUTIHandle event */
} atEngine_t;

extern atEngine_t gAtEngine;

/* ---- start-up ---- */

/* Creates the engine's maps (atEngineInit), then "ZMsgProcess" and
 * "ZUTIHandle"; ZUTIHandle runs atEngineTaskEntry and then its event loop. */
void zorv_msg_process_init(void);
/* The dispatcher of 64, the hub of 200 and the recycler of 40. */
bool atEngineInit(void);
/* ZUTIHandle's start: records itself as the engine thread, becomes the
 * modem dispatcher's main thread and registers the modem start-up handler. */
void atEngineTaskEntry(void);
/* No effect (the engine runs from zorv_msg_process_init). */
void atEngineStart(void);
void zorv_at_app_init(void);
/* Serial settings and the AT channels of the UART and extra ports. */
void zorv_at_device_init(void);

/* ---- the engine thread ---- */

osiThread_t *zorv_get_uti_handle_threadId(void);
osiThread_t *atEngineGetThreadId(void);
/* Runs cb(ctx) on ZUTIHandle; false when it could not be posted. */
bool atEngineCallback(osiCallback_t cb, void *ctx);

/* Permanent handler of event `id` (replaces an earlier one). */
bool atEventRegister(uint32_t id, osiEventHandler_t handler);
/* The AT side's modem start-up (stage 4), the handler of AT_EVENT_CFW_POWER_ON:
 * runs on the AT event thread and ends with the module maker's part, which
 * releases "ZInit". */
void atCfwPowerOn(const osiEvent_t *event);
/* Several pairs: id, handler, id, handler, ..., 0. True when all were taken. */
bool atEventsRegister(uint32_t id, ...);

/* One-shot handler of event `id`, called as handler(cmd, event); false when
 * the id already has one or the table is full. */
bool atSetPendingIdCmd(atCommand_t *cmd, uint32_t id, osiEventCallback_t handler);
bool zorv_SetPendingIdCmd_via_atEngine(void *ctx, uint32_t id, osiEventCallback_t handler);
bool zorv_UnsetPendingIdCmd_via_atEngine(uint32_t id);
/* Drops every one-shot handler registered with context `ctx` (an AT
 * command that ended, say); the number dropped. */
int zorv_UnsetPendingIdsOf_via_atEngine(const void *ctx);

/* Frees `ptr` once the current event (or, on ZV_ATC, the current command)
 * is over. A block already waiting is not taken twice. */
void atMemFreeLater(void *ptr);

/* Posts {11310, nMsg, nParam1, nParam2} to ZMsgProcess. */
void zorv_msg_handle_sendevent(uint32_t nMsg, uint32_t nParam1, uint32_t nParam2);

/* 0 for the application ids 11001..11007 (taken, nothing done), else -1. */
int zorv_at_app_event_proc(const osiEvent_t *event);

#ifdef __cplusplus
}
#endif
#endif

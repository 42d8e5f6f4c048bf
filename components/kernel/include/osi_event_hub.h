/* Maps from event id to handler, searched by binary search.
 *
 * An event hub keeps its registrations until they are removed; a dispatch
 * map drops a registration when it runs it (one-shot), before calling, so
 * the callback may register the same id again. Neither has a lock: each map
 * belongs to one thread. The id 0xFFFFFFFF marks a removed entry and cannot
 * be registered. */
#ifndef OSI_EVENT_HUB_H
#define OSI_EVENT_HUB_H

#include <stdarg.h>

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef void (*osiEventHandler_t)(const osiEvent_t *event);
typedef void (*osiEventCallback_t)(void *ctx, const osiEvent_t *event);

typedef struct osiEventHandlerReg {
    uint32_t id;
    osiEventHandler_t handler;
} osiEventHandlerReg_t;

typedef struct osiEventCallbackReg {
    uint32_t id;
    osiEventCallback_t cb;
    void *cb_ctx;
} osiEventCallbackReg_t;

/* Both maps are one heap block: this head, then `size` registrations sorted
 * by id (unsigned ascending). */
typedef struct osiEventHub {
    uint32_t size;
    uint32_t count;
    uint32_t max_count; /* largest count seen */
    osiEventHandlerReg_t *regs;
} osiEventHub_t;

typedef struct osiEventDispatch {
    uint32_t size;
    uint32_t count;
    uint32_t max_count;
    osiEventCallbackReg_t *regs;
} osiEventDispatch_t;

OSI_STATIC_ASSERT(sizeof(osiEventHandlerReg_t) == 8, "hub entry is 8 bytes");
OSI_STATIC_ASSERT(sizeof(osiEventCallbackReg_t) == 12, "dispatch entry is 12 bytes");
OSI_STATIC_ASSERT(sizeof(osiEventHub_t) == 16, "hub head is 16 bytes");
OSI_STATIC_ASSERT(sizeof(osiEventDispatch_t) == 16, "dispatch head is 16 bytes");

osiEventHub_t *osiEventHubCreate(uint32_t depth);
void osiEventHubDelete(osiEventHub_t *hub);
/* False when full (even for an id already present) or for id 0xFFFFFFFF; a
 * present id gets the new handler. */
bool osiEventHubRegister(osiEventHub_t *hub, uint32_t id, osiEventHandler_t handler);
/* Registers `id` with the first handler of `ap`, then each following
 * {id, handler} pair until an id of 0. True only when the 0 was reached
 * (stops early when full or at 0xFFFFFFFF). */
bool osiEventHubVBatchRegister(osiEventHub_t *hub, uint32_t id, va_list ap);
/* Removes one id; false when absent or the hub is empty. */
bool zorv_osiEventHubVBatchUnRegister(osiEventHub_t *hub, uint32_t id);
/* Calls the handler of event->id; true when the id is registered (also when
 * its handler is NULL). */
bool osiEventHubRun(osiEventHub_t *hub, const osiEvent_t *event);

osiEventDispatch_t *osiEventDispatchCreate(uint32_t depth);
void osiEventDispatchDelete(osiEventDispatch_t *d);
/* False when full, `cb` is NULL or `id` is already registered. */
bool osiEventDispatchRegister(osiEventDispatch_t *d, uint32_t id, osiEventCallback_t cb, void *cb_ctx);
bool osiEventDispatchUnregister(osiEventDispatch_t *d, uint32_t id);
/* Removes the registration of event->id, then calls cb(cb_ctx, event).
 * False (nothing called) when the id is not registered. */
bool osiEventDispatchRun(osiEventDispatch_t *d, const osiEvent_t *event);

OSI_EXTERN_C_END

#endif

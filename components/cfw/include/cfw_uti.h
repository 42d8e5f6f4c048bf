/* Transaction ids and modem-event routing.
 *
 * The modem answers most requests asynchronously: the request call returns
 * at once and the outcome arrives later as a modem event carrying the
 * requester's user transaction id (UTI, handed out by the modem, 8-bit
 * values in the 16-bit nUTI field). This dispatcher obtains UTIs, remembers
 * which thread and callback wait for each, posts every modem event to the
 * thread that waits for it (or to the main modem-event thread) and runs the
 * registered callback there.
 *
 * A thread that receives modem events, after taking one from its queue,
 * first asks cfwIsCfwIndicate; when the event is no indication and
 * cfwInvokeUtiCallback returns true the event is consumed, otherwise the
 * thread handles it itself. */
#ifndef CFW_UTI_H
#define CFW_UTI_H

#include "cfw_event.h"
#include "osi_compiler.h"
#include "osi_event_hub.h"
#include "osi_thread.h"
#include "rpc_channel.h"

OSI_EXTERN_C_BEGIN

/* Requests waiting for their answers at once. */
#define CFW_UTI_MAX_PENDING 64
/* UTIs fetched for one request while they are all in use. */
#define CFW_UTI_MAX_FETCHES 65

/* One pending registration. */
typedef struct {
    uint16_t uti;
    bool auto_remove;    /* dropped once its first answer has been delivered */
    osiThread_t *thread; /* where its answers are posted */
    osiEventCallback_t cb;
    void *cb_ctx;
} cfwUtiRegistry_t;

/* The dispatcher. The pending registrations fill the first
 * pending_uti_count slots, without holes, in no particular order. */
typedef struct {
    osiMutex_t *lock;
    osiThread_t *main_thread; /* events that no registration claims; NULL until set */
    cfwUtiRegistry_t pending_uti_regs[CFW_UTI_MAX_PENDING];
    uint16_t pending_uti_count;
    /* Where requests of the threads that never wait for modem events have
     * their answers go (the AT engine's "ZUTIHandle"), and those threads
     * (the AT command thread and the data-mode thread). */
    osiThread_t *uti_handle_thread;
    osiThread_t *no_wait_threads[2];
} cfwContext_t;

/* NULL until cfwDispatchInit (and when its allocation failed). */
extern cfwContext_t *gCfwCtx;
/* The channel every modem-service call goes through. */
extern rpcChannel_t *gCfwRpcChannel;
/* Records of the module-side SMS store (each SIM owns half); 200 until the
 * SMS service sets it. */
extern uint16_t zorv_sms_count;

/* Start-up of the modem-service client, once at power-on: the dispatcher,
 * the RPC channel, and the router of every modem event. */
void CFW_RpcInit(void);
/* The router of CFW_RpcInit (runs on "rpc"): cfwDispatchSendEvent. */
void CFW_RpcSendEvent(void *ctx, const osiEvent_t *event);

/* Creates the dispatcher unless it exists. */
void cfwDispatchInit(void);
/* The thread that receives the events no registration claims. */
void cfwDispatchSetMainThread(osiThread_t *thread);
/* The AT engine tells, when it creates them, which of its threads never
 * wait for modem events (at_engine, data_engine: either may be NULL) and
 * which thread handles the answers to their requests (uti_handle). */
void cfwDispatchSetUtiHandleThread(osiThread_t *uti_handle);
void cfwDispatchSetNoWaitThreads(osiThread_t *at_engine, osiThread_t *data_engine);

/* No UTI: the request must not be made (modem UTIs are 8-bit values). */
#define CFW_UTI_INVALID 0xFFFFu

/* Obtains a UTI from the modem and registers the waiter: answers are posted
 * to `thread` (NULL: the calling thread, or the UTI-handle thread for the
 * threads that never wait), where cfwInvokeUtiCallback runs cb(cb_ctx,
 * event). CFW_UTI_INVALID, with nothing registered, when there is no
 * dispatcher, 64 requests are pending, or the modem handed out only UTIs in
 * use in 65 fetches: the caller fails its request at once instead of
 * waiting for an answer that would never come or would be another's. Never
 * call it while holding the dispatcher's lock, nor on "rpc". */
uint16_t cfwRequestUTIEx(osiEventCallback_t cb, void *cb_ctx, osiThread_t *thread, bool auto_remove);
/* cfwRequestUTIEx(cb, cb_ctx, NULL, true). */
uint16_t cfwRequestUTI(osiEventCallback_t cb, void *cb_ctx);
/* A free UTI for a request whose answer nobody waits for. */
uint16_t cfwRequestNoWaitUTI(void);
/* Removes the registration of uti, if any (a request that failed at once,
 * or a registration made without auto_remove). */
void cfwReleaseUTI(uint16_t uti);
/* Removes every registration whose callback context is `cb_ctx` (with or
 * without auto_remove): the owner of that context is done with it, so no
 * answer still on its way may reach a callback with it. A callback that an
 * answer already started keeps running. The number removed; 0 for NULL. */
int cfwReleaseUTIsOf(const void *cb_ctx);

/* The end of a synchronous wait for the answer to `uti`, whose registration
 * (made with auto_remove, `cb_ctx` and `thread`) has a callback that writes
 * into the waiter's context: the registration goes, and when an answer has
 * taken it already, this waits until `thread` has finished that callback
 * (it runs there now). Afterwards no callback of the registration runs, so
 * the waiter's context, its semaphore included, may go. On `thread` itself
 * it only removes the registration: no callback can be running meanwhile.
 * A registration of the same UTI with another context is left alone. */
void cfwSettleUTI(uint16_t uti, void *cb_ctx, osiThread_t *thread);
/* Waits up to `ms` for `done`, which the callback of that registration
 * releases as the last thing it does with the context; on a time-out the
 * registration is settled (cfwSettleUTI), so that an answer that came as the
 * wait ended still counts. True when the answer came; either way no
 * callback of the registration runs afterwards. */
bool cfwWaitAnswer(uint16_t uti, void *cb_ctx, osiThread_t *thread, osiSemaphore_t *done, uint32_t ms);

/* Ids that carry a UTI and may answer a request: 500..5999, 11002, 11330. */
bool cfwIsCfwEvent(uint32_t id);
/* Unsolicited indications, never the answer to a request. */
bool cfwIsCfwIndicate(uint32_t id);

/* Posts an event to the thread registered for its UTI, else to the main
 * thread. Posting hands over the event's blocks (rpcEventFreeBlocks); an
 * event dropped here (no dispatcher, no main thread, a thread whose queue
 * takes nothing) has them freed. Never removes a registration. */
void cfwDispatchSendEvent(const osiEvent_t *event);
/* On the receiving thread: runs the callback registered for the event's
 * UTI (outside the lock) and drops an auto-remove registration. True when
 * a registration took the event (also with no callback, which frees the
 * event's blocks); the callback owns them. */
bool cfwInvokeUtiCallback(const osiEvent_t *event);

/* The event's name for logs: "" for every id. */
const char *CFW_EventName(uint32_t id);
/* zorv_sms_count. */
uint16_t cfwSmsDMaxRecCount(void);

OSI_EXTERN_C_END

#endif

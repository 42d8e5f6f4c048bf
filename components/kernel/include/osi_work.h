/* Work queues and notifications.
 *
 * A work is a deferred call {run, complete, context}; a work queue is one
 * thread that runs its queued works one after another, in queue order.
 * Interrupt handlers and timer callbacks enqueue works so that the processing
 * runs in thread context. The work record is itself the list node, so
 * enqueueing never allocates and never fails for lack of room.
 *
 * A notification is a one-shot callback into a chosen thread, delivered
 * through that thread's event queue and coalesced while it is pending: a
 * burst of triggers gives one callback.
 *
 * Enqueue, cancel, delete and trigger may be called from interrupt handlers. */
#ifndef OSI_WORK_H
#define OSI_WORK_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

struct osiWork {
    osiWork_t *next;
    osiWork_t **prev_next;  /* the link field that points at this work */
    osiCallback_t run;
    osiCallback_t complete;
    void *cb_ctx;           /* passed to run and complete */
    osiWorkQueue_t *wq;     /* the queue the work waits on; NULL when not queued */
};

typedef struct osiWorkList {
    osiWork_t *first;
    osiWork_t **last;       /* the last link field (`first` when empty) */
} osiWorkList_t;

struct osiWorkQueue {
    volatile bool running;  /* cleared when deletion is requested */
    osiThread_t *thread;
    osiSemaphore_t *work_sema;   /* released when a work is queued or deletion requested */
    osiSemaphore_t *finish_sema; /* released after each work */
    osiWorkList_t work_list;
};

typedef enum {
    OSI_NOTIFY_IDLE = 0,
    OSI_NOTIFY_QUEUED_ACTIVE = 1,
    OSI_NOTIFY_QUEUED_CANCEL = 2,
    OSI_NOTIFY_QUEUED_DELETE = 3,
} osiNotifyStatus_t;

struct osiNotify {
    osiThread_t *thread;
    osiCallback_t cb;
    void *ctx;
    uint8_t status;         /* osiNotifyStatus_t */
};

/* ---- works ---- */

/* NULL when `run` is NULL or memory is short. The creator deletes it. */
osiWork_t *osiWorkCreate(osiCallback_t run, osiCallback_t complete, void *ctx);
/* Takes the work off its queue and frees it. A work being run is already off
 * its queue; its owner must not delete it before it finishes. */
void osiWorkDelete(osiWork_t *work);
/* Appends the work to `wq` unless it is already there; a work queued on
 * another queue moves. False when either is NULL. */
bool osiWorkEnqueue(osiWork_t *work, osiWorkQueue_t *wq);
/* The same, but a work already on `wq` moves to its tail. */
bool osiWorkEnqueueLast(osiWork_t *work, osiWorkQueue_t *wq);
/* Takes the work off its queue; a run in progress is not stopped. */
void osiWorkCancel(osiWork_t *work);
osiCallback_t osiWorkFunction(osiWork_t *work);
void *osiWorkContext(osiWork_t *work);

/* ---- work queues ---- */

/* One thread per work queue (`thread_count` is not used); no event queue. */
osiWorkQueue_t *osiWorkQueueCreate(const char *name, uint32_t thread_count, uint32_t priority,
                                   uint32_t stack_size);
/* Asks the queue's thread to finish: the work running now completes, works
 * still queued are dropped without running, and the thread frees the queue. */
void osiWorkQueueDelete(osiWorkQueue_t *wq);

/* The system work queues: "wq_hi", "wq_lo" and "wq_fs", created at kernel start. */
void osiSysWorkQueueInit(void);
osiWorkQueue_t *osiSysWorkQueueHighPriority(void);
osiWorkQueue_t *osiSysWorkQueueLowPriority(void);
osiWorkQueue_t *osiSysWorkQueueFileSystem(void);

/* ---- notifications ---- */

/* NULL when `thread` or `cb` is NULL or memory is short. */
osiNotify_t *osiNotifyCreate(osiThread_t *thread, osiCallback_t cb, void *ctx);
/* Queues one callback unless one is already pending. */
void osiNotifyTrigger(osiNotify_t *notify);
/* Withdraws a pending callback; a later trigger queues it again. */
void osiNotifyCancel(osiNotify_t *notify);
/* Frees the notification; while its event is queued, the receiving thread
 * frees it when it takes the event, and the callback does not run. */
void osiNotifyDelete(osiNotify_t *notify);
/* Called by the event wait for a notification event {3, notify, 0, 0}: runs
 * the callback when still wanted and marks the event consumed (id 0). */
void osiNotifyEventInvoke(osiEvent_t *event);

OSI_EXTERN_C_END

#endif

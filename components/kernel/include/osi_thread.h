/* Threads, event queues, message queues, mutexes and semaphores.
 *
 * A thread is the kernel task itself. A thread created with a non-zero event
 * count owns one kernel queue of 16-byte events (osiEvent_t); service threads
 * loop on osiEventWait, and the kernel's own events (timer expiry, callback,
 * notification) are consumed inside the wait call so their callbacks run on
 * the receiving thread. Every call checks for interrupt context and uses the
 * kernel's interrupt-safe form there, so drivers may send events and release
 * semaphores from interrupt handlers.
 *
 * Time-outs are in milliseconds: 0 does not wait, OSI_WAIT_FOREVER waits
 * forever. NULL handles make every call return false, NULL or 0. */
#ifndef OSI_THREAD_H
#define OSI_THREAD_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Values for the priority argument; higher is more urgent. The kernel has
 * priorities 0..55, so OSI_PRIORITY_HISR is taken as 55. */
typedef enum {
    OSI_PRIORITY_IDLE = 1,
    OSI_PRIORITY_LOW = 8,
    OSI_PRIORITY_BELOW_NORMAL = 16,
    OSI_PRIORITY_NORMAL_LOWER = 23,
    OSI_PRIORITY_NORMAL = 24,
    OSI_PRIORITY_ABOVE_NORMAL = 32,
    OSI_PRIORITY_HIGH = 40,
    OSI_PRIORITY_REALTIME = 48,
    OSI_PRIORITY_HISR = 56,
} osiThreadPriority_t;

typedef void (*osiThreadEntry_t)(void *argument);

typedef enum {
    OSI_THREAD_STATE_RUNNING = 0,
    OSI_THREAD_STATE_READY = 1,
    OSI_THREAD_STATE_BLOCKED = 2,
    OSI_THREAD_STATE_SUSPENDED = 3,
    OSI_THREAD_STATE_DELETED = 4,
    OSI_THREAD_STATE_INVALID = 5,
} osiThreadState_t;

/* One thread of a status report. */
typedef struct osiThreadStatus {
    osiThread_t *handler;
    const char *name;          /* the kernel's copy of the name */
    uint32_t thread_number;
    osiThreadState_t state;
    uint32_t curr_priority;
    uint32_t base_priority;
    void *stack_base;
    int32_t stack_alloc_size;  /* bytes of the heap block holding the stack */
    uint32_t stack_min_remained; /* high-water mark of the stack, in bytes */
} osiThreadStatus_t;

/* ---- ticks and scheduling ---- */

/* ceil(ms * 50 / 1000); 0 and OSI_WAIT_FOREVER are kept as they are. */
uint32_t osiMsToOSTick(uint32_t ms);
/* Stop and restart task switching (interrupts stay enabled). Nests. */
void osiSchedulerSuspend(void);
void osiSchedulerResume(void);

/* ---- threads ---- */

/* NULL when `func` is NULL or memory is short. A NULL name becomes "(task)".
 * The stack is rounded up to whole words; `event_count` 0 gives no event queue. */
osiThread_t *osiThreadCreate(const char *name, osiThreadEntry_t func, void *argument, uint32_t priority,
                             uint32_t stack_size, uint32_t event_count);
/* The same for callers that already suspended the scheduler. */
osiThread_t *zorv_osiThreadCreate(const char *name, osiThreadEntry_t func, void *argument, uint32_t priority,
                                  uint32_t stack_size, uint32_t event_count);
/* The thread's event queue (a queue of 16-byte items); NULL when it has none. */
osiMessageQueue_t *osiThreadEventQueue(osiThread_t *thread);
osiThread_t *osiThreadCurrent(void);
/* The running thread in thread context, NULL in interrupt context. */
osiThread_t *osiThreadCurrent_Ex(void);
uint32_t osiThreadPriority(osiThread_t *thread);
bool osiThreadSetPriority(osiThread_t *thread, uint32_t priority);
/* NULL suspends the caller. */
void osiThreadSuspend(osiThread_t *thread);
void osiThreadResume(osiThread_t *thread);
void osiThreadYield(void);
void osiThreadSleep(uint32_t ms);
/* Sleeps on a one-shot microsecond timer. */
void osiThreadSleepUS(uint32_t us);
/* Ends the calling thread; its event queue goes with it. */
void osiThreadExit(void) OSI_NO_RETURN;
/* Bytes of stack never used so far. */
uint32_t osiThreadStackUnused(osiThread_t *thread);
/* Every thread may use the FPU; kept for callers that ask. */
void osiThreadSetFPUEnabled(bool enabled);

/* ---- events ---- */

/* False for a NULL or out-of-RAM handle or a thread without queue. Sending to
 * oneself never waits; sending to another thread waits up to 1 s for room. */
bool osiEventSend(osiThread_t *thread, const osiEvent_t *event);
bool osiEventTrySend(osiThread_t *thread, const osiEvent_t *event, uint32_t timeout);
/* `thread` is the calling thread. True when an event was taken; kernel events
 * (timer, callback, notification) are run here and come back with id 0. */
bool osiEventWait(osiThread_t *thread, osiEvent_t *event);
bool osiEventTryWait(osiThread_t *thread, osiEvent_t *event, uint32_t timeout);
/* Runs cb(cb_ctx) on `thread` inside its event wait. */
bool osiThreadCallback(osiThread_t *thread, osiCallback_t cb, void *cb_ctx);
/* Sends the quit event (id 8). With `wait`, returns once the receiver has
 * taken it; refused when `thread` is the caller. */
bool osiSendQuitEvent(osiThread_t *thread, bool wait);

/* ---- message queues: fixed-size messages copied in and out ---- */

osiMessageQueue_t *osiMessageQueueCreate(uint32_t msg_count, uint32_t msg_size);
void osiMessageQueueDelete(osiMessageQueue_t *mq);
bool osiMessageQueuePut(osiMessageQueue_t *mq, const void *msg);
bool osiMessageQueueTryPut(osiMessageQueue_t *mq, const void *msg, uint32_t timeout);
bool osiMessageQueueGet(osiMessageQueue_t *mq, void *msg);
bool osiMessageQueueTryGet(osiMessageQueue_t *mq, void *msg, uint32_t timeout);
uint32_t osiMessageQueuePendingCount(osiMessageQueue_t *mq);
uint32_t osiMessageQueueSpaceCount(osiMessageQueue_t *mq);
/* Drops every queued message. */
bool osixQueueReset(osiMessageQueue_t *mq);

/* ---- recursive mutexes (nothing happens in interrupt context) ---- */

osiMutex_t *osiMutexCreate(void);
void osiMutexDelete(osiMutex_t *mutex);
void osiMutexLock(osiMutex_t *mutex);
bool osiMutexTryLock(osiMutex_t *mutex, uint32_t timeout);
void osiMutexUnlock(osiMutex_t *mutex);

/* ---- semaphores ---- */

/* max_count 1: binary, given only when init_count is 1. Otherwise counting;
 * NULL when max_count is 0 or init_count exceeds it. */
osiSemaphore_t *osiSemaphoreCreate(uint32_t max_count, uint32_t init_count);
void osiSemaphoreDelete(osiSemaphore_t *sem);
bool osiSemaphoreAcquire(osiSemaphore_t *sem);
bool osiSemaphoreTryAcquire(osiSemaphore_t *sem, uint32_t timeout);
void osiSemaphoreRelease(osiSemaphore_t *sem);

/* ---- status and the thread dump ---- */

/* Fills at most `count` records; -1 for a NULL array. */
int osiThreadGetAllStatus(osiThreadStatus_t *status, int count);

/* The file the thread dump is written to, provided by the file system once it
 * is up. `open` opens `path` for reading and writing, created and truncated,
 * and returns NULL on failure; `write` returns the bytes written. */
typedef struct osiDumpFileOps {
    void *(*open)(const char *path);
    int (*write)(void *handle, const void *data, uint32_t size);
    void (*close)(void *handle);
} osiDumpFileOps_t;
/* NULL removes the file operations (the dump then goes to the trace only). */
void osiSetDumpFileOps(const osiDumpFileOps_t *ops);

/* The dump settings, kept by the layer above (the open API's crash-dump
 * settings) and read here when a dump is written, so the values in force at
 * the panic count. Each field points at the setting's variable: `save` (write
 * the dump file), `max_count` (dumps counted at most; 0 = no limit), `count`
 * (dumps so far: a dump written increments it and starts the file with it, 2
 * bytes little-endian) and `path` (the dump file). All four are set. */
typedef struct osiDumpSettings {
    const bool *save;
    const uint16_t *max_count;
    uint16_t *count;
    const char *const *path;
} osiDumpSettings_t;
/* Start-up names the settings; without them (NULL) no dump file is written. */
void osiSetDumpSettings(const osiDumpSettings_t *settings);

/* The thread dump of the blue screen: to the dump file when the dump settings
 * ask for it, and always to the trace. */
void osiShowThreadState(void);

/* ---- the kernel tick entry and sleep support ---- */

/* Called with the OS tick count derived from the hardware counter. Ticks
 * missed in tickless sleep are stepped over; a count that runs backwards
 * stops the system. */
void osiTickHandler(uint32_t ostick);
void osiTickSetInitial(uint32_t ostick);
/* True when sleep must be abandoned: a task became ready or a yield is pending. */
bool osiIsSleepAbort(void);

/* The C library's abort, failed assertion and isatty. The target binds the
 * C-library names to these; the host keeps its own. */
void osiAbort(void) OSI_NO_RETURN;
void osiAssertFailed(void) OSI_NO_RETURN;

OSI_EXTERN_C_END

#endif

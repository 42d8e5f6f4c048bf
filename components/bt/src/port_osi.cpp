/* The platform's OS and log tables for the host stack, over the kernel. */
#include <stdio.h>

#include "bt_osi.h"
#include "bt_stack.h"
#include "drv_secure.h"
#include "osi_api.h"

namespace {

// Returns 1 on success and 0 on failure. The thread pointer is stored as the queue too, because
// events are sent to a thread directly: portQueuePut and portQueueGet cast the handle they get
// back to osiThread_t.
int portThreadCreate(task_context_t *task)
{
    osiThread_t *t = osiThreadCreate(task->task_info.name, task->task_info.task_entry, task->task_info.args,
                                     task->task_info.priority, task->task_info.stack_size, 64);
    if (t == nullptr) {
        bt_stack_log_print("[hal_thread]-%s create task failed", __func__);
        return 0;
    }
    task->queue = t;
    task->task_handle = t;
    return 1;
}

void portThreadDelete(void *) {}

void *portQueueCreate(UINT32 count, UINT32 size) { return osiMessageQueueCreate(count, size); }

void portQueueDelete(void *) {}

int portQueuePut(void *thread, const osi_event_t *event, UINT32)
{
    // Just the id and the first parameter are carried over; the other two are sent as 0, and
    // portQueueGet reads back the same pair. The timeout argument is ignored.
    osiEvent_t ev = {event->nEventId, event->nParam1, 0, 0};
    return osiEventSend(static_cast<osiThread_t *>(thread), &ev) ? 1 : 0;
}

int portQueueGet(void *thread, osi_event_t *event, UINT32)
{
    // Zeroed first, so the caller gets an event of id 0 and not stray stack data if the wait fails
    // without filling it.
    osiEvent_t ev = {};
    bool ok = osiEventWait(static_cast<osiThread_t *>(thread), &ev);
    event->nEventId = ev.id;
    event->nParam1 = ev.param1;
    return ok ? 1 : 0;
}

void portSleep(UINT32 ms) { osiThreadSleep(ms); }

void *portMalloc(size_t size) { return osiMalloc(size); }

void portFree(void *ptr) { osiFree(ptr); }

// Ties the stack's callback and argument to the platform timer. Its address is the handle the
// stack holds, so it must live until portTimerDelete frees it.
struct PortTimer {
    osiTimer_t *timer;
    osi_timer_cb_t cb;
    void *arg;
};

void portTimerFired(void *ctx)
{
    auto *pt = static_cast<PortTimer *>(ctx);
    // Nothing may read pt after this call, because the callback may delete its own timer and so
    // free the block.
    pt->cb(pt->arg);
}

void *portTimerCreate(void *arg, UINT32, UINT32 ms, UINT32 type, osi_timer_cb_t cb)
{
    auto *pt = static_cast<PortTimer *>(osiMalloc(sizeof(PortTimer)));
    if (pt == nullptr)
        return nullptr;
    // The callback and its argument are stored before the timer can start, since portTimerFired
    // reads them without a test.
    pt->cb = cb;
    pt->arg = arg;
    pt->timer = osiTimerCreate(static_cast<osiThread_t *>(osi_get_task_handle(MOD_TYPE_BT)), portTimerFired, pt);
    if (pt->timer == nullptr) {
        bt_stack_log_print("[hal_timer]-%s, create timer failed", __func__);
        osiFree(pt);
        return nullptr;
    }
    // Type 1 fires once after ms and type 2 repeats every ms; with another type the timer is
    // created but not started.
    if (type == 1)
        osiTimerStart(pt->timer, ms);
    else if (type == 2)
        osiTimerStartPeriodic(pt->timer, ms);
    return pt;
}

// Timers of type 1 and 2 are already running when portTimerCreate returns, so this reports success
// without touching the timer. A new time is set through portTimerChange.
int portTimerStart(void *) { return 1; }

int portTimerChange(void *timer, UINT32 ms)
{
    return osiTimerChangeRelaxed(static_cast<PortTimer *>(timer)->timer, ms) ? 1 : 0;
}

int portTimerStop(void *timer) { return osiTimerStop(static_cast<PortTimer *>(timer)->timer) ? 1 : 0; }

void portTimerDelete(void *timer)
{
    auto *pt = static_cast<PortTimer *>(timer);
    if (pt == nullptr)
        return;
    osiTimerDelete(pt->timer);
    osiFree(pt);
}

void *portMutexNew(void) { return osiMutexCreate(); }

// Returns 0 when the mutex is held and -1 when it is not, the reverse of the 1 for success used by
// the thread, queue and timer functions. A negative timeout waits without limit. The test must
// come before the cast, which would turn -1 into 4294967295.
int portMutexLock(void *m, int timeout)
{
    if (timeout < 0) {
        osiMutexLock(static_cast<osiMutex_t *>(m));
        return 0;
    }
    return osiMutexTryLock(static_cast<osiMutex_t *>(m), uint32_t(timeout)) ? 0 : -1;
}

void portMutexUnlock(void *m) { osiMutexUnlock(static_cast<osiMutex_t *>(m)); }

void portMutexFree(void *m) { osiMutexDelete(static_cast<osiMutex_t *>(m)); }

/* The hardware random generator: every bit of every word is random, which
 * the pairing values and key pairs built from it require. */
UINT32 portRand(void)
{
    UINT32 v = 0;
    drvRngGenerate(&v, sizeof(v));
    return v;
}

// Filled by position, so the order must follow the members of bt_stack_osi_interface_t. Being
// static, the table stays valid for as long as the stack keeps its address.
constexpr bt_stack_osi_interface_t kPortOsi = {
    portThreadCreate, portThreadDelete, portQueueCreate, portQueueDelete, portQueuePut, portQueueGet, portSleep,
    portMalloc,       portFree,         portTimerCreate, portTimerStart,  portTimerChange, portTimerStop,
    portTimerDelete,  portMutexNew,     portMutexLock,   portMutexUnlock, portMutexFree,   portRand,
};

constexpr unsigned kBtTag = OSI_MAKE_LOG_TAG('B', 'T', ' ', ' ');

/* Formatted here: the stack's formats use conversions ("%.*s" on raw bytes)
 * that the trace's typed arguments cannot carry, and text observers see
 * the line as written. The stack's log is its own step-by-step record
 * (every event, every timer): debug level, shown by the console only in
 * its full form. */
void portLogOutput(const char *fmt, va_list args)
{
    char line[160];
    // Longer text is cut to fit: a line of 200 characters keeps its first 159 and the terminating
    // zero. The result is then passed through "%s", so that a percent sign in it is not taken for
    // a conversion.
    vsnprintf(line, sizeof(line), fmt, args);
    osiTraceText(OSI_TRACE_TAG_LEVEL(kBtTag, OSI_LOG_LEVEL_DEBUG), "%s", line);
}

void portLogCleanup(void) {}

constexpr bt_stack_log_interface_t kPortLog = {portLogOutput, portLogCleanup};

} // namespace

extern "C" const bt_stack_osi_interface_t *bt_port_osi_interface(void) { return &kPortOsi; }

extern "C" const bt_stack_log_interface_t *bt_port_log_interface(void) { return &kPortLog; }

extern "C" void bt_log_output(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // portLogOutput uses up ap, so after it returns ap may only be ended and not read again.
    portLogOutput(fmt, ap);
    va_end(ap);
}

extern "C" void bt_port_tables_init(const bt_stack_hal_interface_t *hal)
{
    bt_stack_osi_interface_init(&kPortOsi);
    bt_stack_log_init(&kPortLog);
    bt_stack_hal_init(hal);
}

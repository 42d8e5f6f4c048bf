// The open API's RTOS family: each call checks its arguments, maps onto one
// operation of the kernel interface and turns its answer into a code of the
// kernel component. Task and timer creation keep the registries of
// zv_task_registry.cpp up to date.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'O', 'S', 'I')

#include <string.h>

#include "FreeRTOS.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "task.h"
#include "queue.h"
#include "semphr.h"
#include "zv_common.h"
#include "zv_open_internal.h"
#include "zv_rtos.h"

extern "C" {
// Both limits are plain variables with C linkage and are read at each use, so a changed value
// applies from the next call on. Valid priorities run from 1 to 48 and stack sizes from 1 to
// 0x20000 (131072), both ends included.
uint32_t TASK_PRIO_MAX = 48;
uint32_t TASK_STACK_SIZE_MAX = 0x20000;
}

namespace {

constexpr uint32_t kDefaultEventCount = 23;
// The setter and the getter of the userdata must use the same thread-local slot. FreeRTOS numbers
// slots from 0, so the kernel must be configured with at least four of them.
constexpr int kUserdataSlot = 3;
constexpr uintptr_t kExtRamFirst = 0x80000000u;
constexpr uintptr_t kExtRamLast = 0x80FFFFFFu;

osiThread_t *thread(zv_task_t t) { return static_cast<osiThread_t *>(t); }

// The window is 16 MB with both ends included: 0x80FFFFFF passes, 0x81000000 does not. Null lies
// outside it too, so callers need no separate null check.
bool inExternalRam(const void *p)
{
#ifdef SIM_SANITIZE
    // The sanitizer owns malloc there: heap objects are anywhere.
    return p != nullptr;
#else
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= kExtRamFirst && a <= kExtRamLast;
#endif
}

// The registry mutexes exist once zorv_api_task_init ran; before that the
// registries are absent and only the kernel objects are made.
struct RegistryLock {
    // A null mutex turns the whole guard into a no-op, which is how the calls work before the
    // registries exist. The pointer is kept in m_, so the destructor unlocks exactly what was
    // locked here, whatever the getter would answer by then.
    explicit RegistryLock(osiMutex_t *m) : m_(m)
    {
        if (m_ != nullptr)
            osiMutexLock(m_);
    }
    ~RegistryLock()
    {
        if (m_ != nullptr)
            osiMutexUnlock(m_);
    }
    // A copied guard would unlock the same mutex twice, hence no copying.
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
    osiMutex_t *m_;
};

constexpr uint32_t kCpuPeriodMs = 3000;

// Each measuring period, in interrupt context: the idle share of the ticks
// since the last one.
void cpuUsingExpired(void *)
{
    zv_cpu_using_info_t &c = zv_cpu_using_info;
    const uint32_t now = xTaskGetTickCountFromISR();
    // A switch-in at or after the last switch-out is taken to mean that the idle task is still on
    // the CPU. Its open stretch is added here, and idle_in_tick moves up to now so that the
    // switch-out hook adds only the rest and counts nothing twice.
    if (c.idle_in_tick >= c.idle_out_tick) {
        c.total_idle_tick += now - c.idle_in_tick;
        c.idle_in_tick = now;
    }
    // The share is taken over the ticks that really passed, not over the nominal period, so a late
    // expiry still gives a true figure. With a span of 3000 ticks and 2400 of them idle, the
    // result is 100 - 240000 / 3000 = 20. A span of zero yields 0 rather than a division by zero.
    const uint32_t span = now - c.sys_tick_old;
    c.cpu_using = span == 0 ? 0 : 100 - c.total_idle_tick * 100 / span;
    c.total_idle_tick = 0;
    c.sys_tick_old = now;
}

// Common body of both create calls. With suspend set, the scheduler stays stopped from before the
// creation until the handle is stored and the task is registered, so the new task cannot run
// before its creator has finished both.
ZvOSStatus createTask(zv_task_t *taskRef, uint32_t stackSize, uint8_t priority, const char *taskName,
                      zv_task_entry_t taskStart, void *argv, uint32_t eventCount, bool suspend)
{
    if (taskRef == nullptr || taskName == nullptr || taskStart == nullptr || stackSize == 0 ||
        stackSize > TASK_STACK_SIZE_MAX || priority == 0 || priority > TASK_PRIO_MAX) {
        ZV_LOG("err param, task %s", taskName != nullptr ? taskName : "");
        return ZV_OS_TASK_PARAM_ERR;
    }
    // The mutex has to be taken before the scheduler is suspended: waiting for it afterwards would
    // need a task switch that cannot happen. The guard is released on return, after the scheduler
    // runs again.
    RegistryLock lock(zorv_task_info_mutex());
    if (suspend)
        osiSchedulerSuspend();
    osiThread_t *t = suspend ? zorv_osiThreadCreate(taskName, taskStart, argv, priority, stackSize, eventCount)
                             : osiThreadCreate(taskName, taskStart, argv, priority, stackSize, eventCount);
    if (t == nullptr) {
        ZV_LOG("create fail");
        // The failure path must resume as well, since each suspend needs its matching resume. The
        // caller's handle is left unwritten here.
        if (suspend)
            osiSchedulerResume();
        return ZV_OS_TASK_REF_ERR;
    }
    *taskRef = t;
    ZvOSStatus rc = ZV_OS_SUCCESS;
    // A failed registration does not undo the creation. The caller gets ZV_OS_TASK_NOT_RECORDED
    // together with a valid handle, so this code must not be read as "no task exists".
    if (api_task_info_init(t, taskName) != 0) {
        ZV_LOG("init fail");
        rc = ZV_OS_TASK_NOT_RECORDED; // the task runs all the same
    }
    if (suspend)
        osiSchedulerResume();
    return rc;
}

} // namespace

extern "C" {

ZvOSStatus zv_rtos_task_create(zv_task_t *taskRef, uint32_t stackSize, uint8_t priority, const char *taskName,
                               zv_task_entry_t taskStart, void *argv, uint32_t event_count)
{
    return createTask(taskRef, stackSize, priority, taskName, taskStart, argv, event_count, true);
}

ZvOSStatus zv_rtos_task_create_default(zv_task_t *taskRef, uint32_t stackSize, uint8_t priority,
                                       const char *taskName, zv_task_entry_t taskStart, void *argv)
{
    // This form takes the default event count and leaves the scheduler running throughout, unlike
    // zv_rtos_task_create.
    return createTask(taskRef, stackSize, priority, taskName, taskStart, argv, kDefaultEventCount, false);
}

// Deletes the given task, or the calling one for null. The order matters: bound timers go first,
// then the registry entry, then the task itself, so that neither a timer nor the registry refers
// to a task that is gone.
ZvOSStatus zv_rtos_task_delete(zv_task_t taskRef)
{
    if (taskRef == nullptr)
        taskRef = osiThreadCurrent_Ex();
    if (taskRef == nullptr) {
        ZV_LOG("id err");
        return ZV_OS_TASK_REF_ERR;
    }
    // Every timer bound to the task goes with it, so that none expires into
    // a deleted task.
    for (;;) {
        zv_timer_t timer = nullptr;
        bool bound;
        {
            // The lock covers only the lookup, because zv_rtos_timer_delete takes the same mutex
            // itself. That call also unbinds the timer, which is what lets the next lookup move on
            // and the loop come to an end.
            RegistryLock lock(zorv_timer_info_mutex());
            bound = zv_task_is_binded_timer(taskRef, &timer);
        }
        if (!bound)
            break;
        zv_rtos_timer_delete(timer);
        ZV_LOG("timer %p removed", timer);
    }
    {
        RegistryLock lock(zorv_task_info_mutex());
        api_remove_task_info(taskRef);
    }
    ZV_LOG("remove %p ok", taskRef);
    // A task that deletes itself leaves through osiThreadExit, and vTaskDelete serves for the
    // other tasks. The registry guard's scope has closed by this point, so the mutex is not held
    // when the task ends.
    if (taskRef == osiThreadCurrent_Ex())
        osiThreadExit();
    vTaskDelete(reinterpret_cast<TaskHandle_t>(taskRef));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_task_suspend(zv_task_t taskRef)
{
    if (taskRef == nullptr)
        return ZV_OS_TASK_REF_ERR;
    osiThreadSuspend(thread(taskRef));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_task_resume(zv_task_t taskRef)
{
    if (taskRef == nullptr)
        return ZV_OS_TASK_REF_ERR;
    osiThreadResume(thread(taskRef));
    return ZV_OS_SUCCESS;
}

void zv_rtos_task_yield(void) { osiThreadYield(); }

ZvOSStatus zv_rtos_task_get_current_ref(zv_task_t *taskRef)
{
    // A null taskRef is the caller's mistake, while ZV_OS_NO_CURRENT_TASK means that the kernel
    // named no running task. In both cases nothing is written.
    if (taskRef == nullptr)
        return ZV_OS_TASK_REF_ERR;
    osiThread_t *t = osiThreadCurrent_Ex();
    if (t == nullptr)
        return ZV_OS_NO_CURRENT_TASK;
    *taskRef = t;
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_task_change_priority(zv_task_t taskRef, uint8_t new_priority, uint8_t *old_priority)
{
    // Any bad argument, an out-of-range priority included, gives ZV_OS_TASK_REF_ERR.
    // ZV_OS_TASK_PRIO_ERR is kept for a change that the kernel refuses; the old priority has been
    // stored by then, as it must be read before the change.
    if (taskRef == nullptr || new_priority == 0 || new_priority > TASK_PRIO_MAX || old_priority == nullptr)
        return ZV_OS_TASK_REF_ERR;
    *old_priority = uint8_t(osiThreadPriority(thread(taskRef)));
    return osiThreadSetPriority(thread(taskRef), new_priority) ? ZV_OS_SUCCESS : ZV_OS_TASK_PRIO_ERR;
}

ZvOSStatus zv_rtos_task_get_priority(zv_task_t taskRef, uint8_t *priority)
{
    if (taskRef == nullptr || priority == nullptr)
        return ZV_OS_TASK_REF_ERR;
    *priority = uint8_t(osiThreadPriority(thread(taskRef)));
    return ZV_OS_SUCCESS;
}

void zv_rtos_task_sleep_ms(uint32_t ms)
{
    // Zero returns at once without calling the kernel, so it cannot serve as a yield;
    // zv_rtos_task_yield does that.
    if (ms == 0) {
        ZV_LOG("sleep 0");
        return;
    }
    osiThreadSleep(ms);
}

// The product is 32 bits wide, so values up to 4294967 seconds convert exactly.
void zv_rtos_task_sleep_s(uint32_t s) { zv_rtos_task_sleep_ms(s * 1000); }

// Stores only the pointer, so what it points to stays the caller's to keep alive and to free. Null
// for the task means the calling one, as in the getter.
ZvOSStatus zv_rtos_task_set_userdata(zv_task_t taskRef, void *userdata)
{
    if (taskRef == nullptr)
        taskRef = osiThreadCurrent_Ex();
    if (taskRef == nullptr) {
        ZV_LOG("task ref fail");
        return ZV_OS_TASK_REF_ERR;
    }
    vTaskSetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(taskRef), kUserdataSlot, userdata);
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_task_get_userdata(zv_task_t taskRef, void **userdata)
{
    if (userdata == nullptr)
        return ZV_OS_INVALID_PARAM;
    if (taskRef == nullptr)
        taskRef = osiThreadCurrent_Ex();
    if (taskRef == nullptr) {
        ZV_LOG("task ref fail");
        return ZV_OS_TASK_REF_ERR;
    }
    *userdata = pvTaskGetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(taskRef), kUserdataSlot);
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_task_get_status(zv_task_t taskRef, zv_task_status_t *status)
{
    // Null needs no check here: zorv_get_task_status takes a null task as the current one and
    // rejects a null status.
    return zorv_get_task_status(thread(taskRef), status);
}

// ---- events ----

static ZvOSStatus sendEvent(zv_task_t task_ref, const void *event, uint32_t timeout, bool checkTask)
{
    // Only zv_rtos_event_send_ex asks for the address check on the task; for zv_rtos_event_send a
    // non-null handle is enough to go on.
    if (event == nullptr || task_ref == nullptr || (checkTask && !inExternalRam(task_ref))) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    const auto *ev = static_cast<const zv_event_t *>(event);
    // Ids below the application's minimum are refused, and the minimum itself is accepted. With a
    // minimum of 100, for example, 99 fails and 100 passes.
    if (ev->id < zv_model_feature_ctx.app_event_id_min) {
        ZV_LOG("invalid event id %d min %d", (int)ev->id, zv_model_feature_ctx.app_event_id_min);
        return ZV_OS_INVALID_PARAM;
    }
    osiMessageQueue_t *queue = osiThreadEventQueue(thread(task_ref));
    // The range check also catches a null queue, that is, a task without an event queue.
    if (!inExternalRam(queue)) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    // Interrupts never wait.
    if (osiIsInIsr())
        timeout = 0;
    // The event is passed on by a pointer cast, so zv_event_t and osiEvent_t must keep the same
    // layout. A failure is reported as ZV_OS_EVENT_SEND_FULL, whether the call waited first or
    // not.
    if (!osiEventTrySend(thread(task_ref), reinterpret_cast<const osiEvent_t *>(ev), timeout)) {
        ZV_LOG("task %p, %d events", task_ref, (int)osiMessageQueuePendingCount(queue));
        return ZV_OS_EVENT_SEND_FULL;
    }
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_event_send(zv_task_t task_ref, const void *event) { return sendEvent(task_ref, event, 0, false); }

ZvOSStatus zv_rtos_event_send_ex(zv_task_t task_ref, const void *event, uint32_t timeout_ms)
{
    return sendEvent(task_ref, event, timeout_ms, true);
}

// Takes the next event from the calling task's own queue; a task cannot wait on behalf of another.
ZvOSStatus zv_event_wait(void *event, uint32_t timeout)
{
    if (event == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiThread_t *self = osiThreadCurrent_Ex();
    if (self == nullptr)
        return ZV_OS_NO_CURRENT_TASK;
    // The event arrives in a local first, so the caller's buffer stays untouched on a timeout. On
    // success sizeof(osiEvent_t) bytes are copied, and the buffer must hold at least that many.
    osiEvent_t ev = {};
    const bool got = timeout == OSI_WAIT_FOREVER ? osiEventWait(self, &ev) : osiEventTryWait(self, &ev, timeout);
    if (!got)
        return ZV_OS_EVENT_WAIT_TIMEOUT;
    memcpy(event, &ev, sizeof ev);
    return ZV_OS_SUCCESS;
}

// This blocks until an event arrives, because it passes OSI_WAIT_FOREVER. To poll, call
// zv_event_wait with a timeout of 0.
ZvOSStatus zv_event_try_wait(void *event) { return zv_event_wait(event, OSI_WAIT_FOREVER); }

// ---- semaphores, mutexes, queues ----

ZvOSStatus zv_rtos_semaphore_create(zv_sem_t *semaRef, uint32_t initialCount)
{
    // With the largest 32-bit value as the maximum, any initial count is accepted.
    return zv_rtos_semaphore_create_ex(semaRef, initialCount, 0xFFFFFFFFu);
}

ZvOSStatus zv_rtos_semaphore_create_ex(zv_sem_t *semaRef, uint32_t initialCount, uint32_t max_cnt)
{
    if (semaRef == nullptr || max_cnt == 0 || initialCount > max_cnt)
        return ZV_OS_INVALID_PARAM;
    // The kernel call takes the maximum first and the initial count second, the reverse of this
    // API.
    osiSemaphore_t *s = osiSemaphoreCreate(max_cnt, initialCount);
    if (s == nullptr) {
        ZV_LOG("create fail");
        return ZV_OS_SEM_CREATE_ERR;
    }
    *semaRef = s;
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_semaphore_wait(zv_sem_t sem, uint32_t timeout)
{
    if (sem == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osiSemaphoreTryAcquire(static_cast<osiSemaphore_t *>(sem), timeout) ? ZV_OS_SUCCESS : ZV_OS_SEM_TIMEOUT;
}

ZvOSStatus zv_rtos_semaphore_release(zv_sem_t sem)
{
    // Null gives ZV_OS_SEM_RELEASE_ERR here, unlike the other semaphore calls, which answer
    // ZV_OS_INVALID_PARAM.
    if (sem == nullptr)
        return ZV_OS_SEM_RELEASE_ERR;
    osiSemaphoreRelease(static_cast<osiSemaphore_t *>(sem));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_semaphore_get_cnt(zv_sem_t sem, uint32_t *cnt)
{
    if (sem == nullptr || cnt == nullptr)
        return ZV_OS_INVALID_PARAM;
    *cnt = uint32_t(uxSemaphoreGetCount(static_cast<SemaphoreHandle_t>(sem)));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_semaphore_delete(zv_sem_t sem)
{
    if (sem == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiSemaphoreDelete(static_cast<osiSemaphore_t *>(sem));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_mutex_create(zv_mutex_t *mutexRef)
{
    if (mutexRef == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiMutex_t *m = osiMutexCreate();
    if (m == nullptr)
        return ZV_OS_MUTEX_CREATE_ERR;
    *mutexRef = m;
    return ZV_OS_SUCCESS;
}

// A timeout leaves the mutex unowned, so only a caller that got ZV_OS_SUCCESS may unlock it.
ZvOSStatus zv_rtos_mutex_lock(zv_mutex_t mutex, uint32_t timeout)
{
    if (mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osiMutexTryLock(static_cast<osiMutex_t *>(mutex), timeout) ? ZV_OS_SUCCESS : ZV_OS_MUTEX_TIMEOUT;
}

// Many callers use it as a plain lock: it waits without limit.
ZvOSStatus zv_rtos_mutex_try_lock(zv_mutex_t mutex)
{
    if (mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiMutexLock(static_cast<osiMutex_t *>(mutex));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_mutex_unlock(zv_mutex_t mutex)
{
    if (mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiMutexUnlock(static_cast<osiMutex_t *>(mutex));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_mutex_delete(zv_mutex_t mutex)
{
    if (mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiMutexDelete(static_cast<osiMutex_t *>(mutex));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_queue_create(zv_queue_t *msgQRef, uint32_t maxSize, uint32_t maxNumber)
{
    if (msgQRef == nullptr || maxSize == 0 || maxNumber == 0)
        return ZV_OS_INVALID_PARAM;
    // The arguments swap places: the kernel takes the number of messages first, then the size of
    // one message.
    osiMessageQueue_t *q = osiMessageQueueCreate(maxNumber, maxSize);
    if (q == nullptr)
        return ZV_OS_QUEUE_CREATE_ERR;
    *msgQRef = q;
    return ZV_OS_SUCCESS;
}

// Puts one message into the queue. The size is only checked against zero and not passed on, so
// msgPtr must point to a whole message of the size given at creation.
ZvOSStatus zv_rtos_queue_release(zv_queue_t queue, uint32_t size, const void *msgPtr, uint32_t timeout)
{
    if (queue == nullptr || size == 0 || msgPtr == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osiMessageQueueTryPut(static_cast<osiMessageQueue_t *>(queue), msgPtr, timeout) ? ZV_OS_SUCCESS
                                                                                           : ZV_OS_QUEUE_SEND_ERR;
}

// The counterpart of zv_rtos_queue_release, under the same rule: recvMsg must have room for a
// whole message of the size given at creation.
ZvOSStatus zv_rtos_queue_wait(zv_queue_t queue, void *recvMsg, uint32_t size, uint32_t timeout)
{
    if (queue == nullptr || recvMsg == nullptr || size == 0)
        return ZV_OS_INVALID_PARAM;
    return osiMessageQueueTryGet(static_cast<osiMessageQueue_t *>(queue), recvMsg, timeout) ? ZV_OS_SUCCESS
                                                                                            : ZV_OS_QUEUE_RECV_ERR;
}

ZvOSStatus zv_rtos_queue_get_cnt(zv_queue_t queue, uint32_t *cnt)
{
    if (queue == nullptr || cnt == nullptr)
        return ZV_OS_INVALID_PARAM;
    *cnt = osiMessageQueuePendingCount(static_cast<osiMessageQueue_t *>(queue));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_queue_get_free_cnt(zv_queue_t queue, uint32_t *cnt)
{
    if (queue == nullptr || cnt == nullptr)
        return ZV_OS_INVALID_PARAM;
    *cnt = osiMessageQueueSpaceCount(static_cast<osiMessageQueue_t *>(queue));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_queue_reset(zv_queue_t queue)
{
    if (queue == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osixQueueReset(static_cast<osiMessageQueue_t *>(queue)) ? ZV_OS_SUCCESS : ZV_OS_QUEUE_RESET_ERR;
}

ZvOSStatus zv_rtos_queue_delete(zv_queue_t queue)
{
    if (queue == nullptr)
        return ZV_OS_INVALID_PARAM;
    osiMessageQueueDelete(static_cast<osiMessageQueue_t *>(queue));
    return ZV_OS_SUCCESS;
}

// ---- timers ----

ZvOSStatus zv_rtos_timer_create(zv_timer_t *timerRef, zv_task_t taskRef, zv_timer_cb_t callBackRoutine,
                                void *timerArgc)
{
    if (timerRef == nullptr || callBackRoutine == nullptr)
        return ZV_OS_INVALID_PARAM;
    // ZV_TIMER_IN_SERVICE is a marker and not a task, so it is translated rather than cast. Null
    // passes through as "no owner task", the form zv_rtos_get_cpu_using uses for its own timer.
    osiThread_t *owner = taskRef == ZV_TIMER_IN_SERVICE ? OSI_TIMER_IN_SERVICE : thread(taskRef);
    osiTimer_t *t = osiTimerCreate(owner, callBackRoutine, timerArgc);
    if (t == nullptr) {
        ZV_LOG("create fail");
        return ZV_OS_TIMER_CREATE_ERR;
    }
    *timerRef = t;
    // Only a real task is recorded as owner, so that zv_rtos_task_delete can find the timer later.
    // The timer mutex comes before the task mutex, as in zv_rtos_timer_delete; taking them in
    // opposite orders could deadlock two callers.
    if (taskRef != nullptr && taskRef != ZV_TIMER_IN_SERVICE) {
        RegistryLock timers(zorv_timer_info_mutex());
        RegistryLock tasks(zorv_task_info_mutex());
        zv_timer_bind_task(taskRef, t);
    }
    return ZV_OS_SUCCESS;
}

// Shared by the plain and the relaxed start; the plain one passes a relax of 0. cyclicalEn must be
// 0 for a single run or 1 for a repeating one, and other values are refused.
static ZvOSStatus startTimer(zv_timer_t timer, uint32_t ms, uint8_t cyclicalEn, uint32_t relax)
{
    if (timer == nullptr || ms == 0 || cyclicalEn > 1)
        return ZV_OS_INVALID_PARAM;
    auto *t = static_cast<osiTimer_t *>(timer);
    const bool ok = cyclicalEn ? osiTimerStartPeriodicRelaxed(t, ms, relax) : osiTimerStartRelaxed(t, ms, relax);
    return ok ? ZV_OS_SUCCESS : ZV_OS_TIMER_START_ERR;
}

ZvOSStatus zv_rtos_timer_start(zv_timer_t timer, uint32_t set_Time, uint8_t cyclicalEn)
{
    return startTimer(timer, set_Time, cyclicalEn, 0);
}

ZvOSStatus zv_rtos_timer_start_us(zv_timer_t timer, uint32_t set_Time_us)
{
    if (timer == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osiTimerStartMicrosecond(static_cast<osiTimer_t *>(timer), set_Time_us) ? ZV_OS_SUCCESS
                                                                                   : ZV_OS_TIMER_START_ERR;
}

ZvOSStatus zv_rtos_timer_start_relaxed(zv_timer_t timer, uint32_t set_Time, uint8_t cyclicalEn, uint32_t relax_time)
{
    return startTimer(timer, set_Time, cyclicalEn, relax_time);
}

ZvOSStatus zv_rtos_timer_stop(zv_timer_t timer)
{
    if (timer == nullptr)
        return ZV_OS_INVALID_PARAM;
    return osiTimerStop(static_cast<osiTimer_t *>(timer)) ? ZV_OS_SUCCESS : ZV_OS_TIMER_STOP_ERR;
}

uint32_t zv_rtos_timer_is_running(zv_timer_t timer)
{
    // The && binds tighter than the ?:, so a null timer yields 0 without asking the kernel.
    return timer != nullptr && osiTimerIsRunning(static_cast<osiTimer_t *>(timer)) ? 1 : 0;
}

ZvOSStatus zv_rtos_timer_delete(zv_timer_t timer)
{
    if (timer == nullptr)
        return ZV_OS_INVALID_PARAM;
    {
        // The binding is dropped before the timer is destroyed, so the registry never names a dead
        // timer. zv_rtos_task_delete also relies on this step to end its loop. Both guards are
        // released before the kernel call below.
        RegistryLock timers(zorv_timer_info_mutex());
        RegistryLock tasks(zorv_task_info_mutex());
        zv_timer_unbind_task(timer);
    }
    osiTimerDelete(static_cast<osiTimer_t *>(timer));
    ZV_LOG("del timer %p", timer);
    return ZV_OS_SUCCESS;
}

// ---- time and miscellany ----

ZvOSStatus zv_gettimeofday(zv_timeval_t *tv)
{
    if (tv == nullptr)
        return ZV_OS_INVALID_PARAM;
    // The halving turns the kernel's count into microseconds. A count of 3000001 gives 1500000,
    // stored as sec 1 and usec 500000.
    const int64_t us = osiEpochTick() / 2;
    tv->sec = uint32_t(us / 1000000);
    tv->usec = uint32_t(us % 1000000);
    return ZV_OS_SUCCESS;
}

// FreeRTOS has a separate tick read for interrupts, so the context decides which one is called.
uint32_t zv_rtos_get_system_tick(void) { return osiIsInIsr() ? xTaskGetTickCountFromISR() : xTaskGetTickCount(); }

int64_t zv_rtos_up_time_ms(void) { return osiUpTime(); }

ZvOSStatus zv_delay_us(uint32_t us)
{
    if (us == 0 || us > 1000000)
        return ZV_OS_INVALID_PARAM;
    osiDelayUS(us);
    return ZV_OS_SUCCESS;
}

// The returned state must go back to zv_rtos_exit_critical unchanged. Nested sections each keep
// their own value and leave in reverse order.
uint32_t zv_rtos_enter_critical(void) { return osiEnterCritical(); }

void zv_rtos_exit_critical(uint32_t state) { osiExitCritical(state); }

void zv_rtos_scheduler_suspend(void) { osiSchedulerSuspend(); }

void zv_rtos_scheduler_resume(void) { osiSchedulerResume(); }

void zv_assert(void) { osiPanic(); }

// The first call only starts the measurement and returns 0. Later calls return the share worked
// out at the last expiry, so it can be a whole period old and is still the starting value until
// the first period ends.
uint32_t zv_rtos_get_cpu_using(void)
{
    if (zv_cpu_using_timer == nullptr) {
        osiTimer_t *timer = osiTimerCreate(nullptr, cpuUsingExpired, nullptr);
        if (timer == nullptr)
            return ZV_OS_TIMER_CREATE_ERR;
        // The switch hooks begin to add idle time as soon as zv_cpu_using_timer is set. The start
        // tick and the cleared total must therefore be in place first, with no task switch in
        // between.
        const uint32_t critical = osiEnterCritical();
        zv_cpu_using_info.sys_tick_old = xTaskGetTickCountFromISR();
        zv_cpu_using_info.total_idle_tick = 0;
        zv_cpu_using_timer = timer;
        osiExitCritical(critical);
        if (!osiTimerStartPeriodicRelaxed(timer, kCpuPeriodMs, OSI_TIMER_RELAXED_UNLIMITED))
            return ZV_OS_TIMER_START_ERR;
        return 0;
    }
    const uint32_t v = zv_cpu_using_info.cpu_using;
    // The cap keeps the reported share within 0 to 100.
    return v > 100 ? 100 : v;
}

// Inside an interrupt the answer is -1, not 1, so callers should test for non-zero.
int zv_is_irq(void)
{
    if (!osiIsInIsr())
        return 0;
    ZV_LOG("OP in IRQ");
    return -1;
}

// Returns a zeroed block with 8 bytes more than asked for, so even a size of 0 requests 8 bytes.
// Null is handed on when the heap has no room, and the caller owns the block.
void *zv_malloc(uint32_t size)
{
    void *p = malloc(size_t(size) + 8);
    if (p != nullptr)
        memset(p, 0, size_t(size) + 8);
    return p;
}

} // extern "C"

// Message queues, recursive mutexes and semaphores: thin layers over the
// kernel's queue objects that pick the interrupt-safe form in interrupt
// context and never block there.

#include "osi_thread.h"

#include "FreeRTOS.h"
#include "task.h" // before the queue headers, which use its handle type
#include "osi_irq.h"
#include "queue.h"
#include "semphr.h"

namespace {

// The public pointer is the kernel handle itself, with no wrapper object around it, so these
// overloads only change the type. They keep the message queue, mutex and semaphore types apart at
// the call sites.
QueueHandle_t asQueue(osiMessageQueue_t *mq) { return reinterpret_cast<QueueHandle_t>(mq); }
QueueHandle_t asQueue(osiMutex_t *mutex) { return reinterpret_cast<QueueHandle_t>(mutex); }
QueueHandle_t asQueue(osiSemaphore_t *sem) { return reinterpret_cast<QueueHandle_t>(sem); }

// The result of an interrupt-safe call; a woken higher-priority task makes
// the interrupt exit switch to it.
bool finishFromIsr(BaseType_t result, BaseType_t woken)
{
    // This runs on failure too. The caller starts woken at pdFALSE, so a failed call that woke
    // nobody asks for no switch.
    portYIELD_FROM_ISR(woken);
    return result == pdPASS;
}

} // namespace

extern "C" {

// ---- message queues ----

osiMessageQueue_t *osiMessageQueueCreate(uint32_t msg_count, uint32_t msg_size)
{
    // A queue of zero-sized items would carry no data, so both zero arguments are turned away
    // before the kernel sees them.
    if (msg_count == 0 || msg_size == 0)
        return nullptr;
    return reinterpret_cast<osiMessageQueue_t *>(xQueueCreate(msg_count, msg_size));
}

void osiMessageQueueDelete(osiMessageQueue_t *mq)
{
    if (mq != nullptr)
        vQueueDelete(asQueue(mq));
}

// The endless wait applies to tasks only. In an interrupt the time-out is ignored, so a full queue
// gives false at once.
bool osiMessageQueuePut(osiMessageQueue_t *mq, const void *msg)
{
    return osiMessageQueueTryPut(mq, msg, OSI_WAIT_FOREVER);
}

bool osiMessageQueueTryPut(osiMessageQueue_t *mq, const void *msg, uint32_t timeout)
{
    if (mq == nullptr || msg == nullptr)
        return false;
    if (osiIsInIsr()) {
        // The kernel call only ever sets this flag to pdTRUE and never clears it, so it must start
        // as pdFALSE.
        BaseType_t woken = pdFALSE;
        const BaseType_t result = xQueueSendToBackFromISR(asQueue(mq), msg, &woken);
        return finishFromIsr(result, woken);
    }
    // The conversion leaves 0 as a poll and OSI_WAIT_FOREVER unchanged, and rounds other times up:
    // at 100 ticks a second, 15 ms would become 2 ticks.
    return xQueueSendToBack(asQueue(mq), msg, osiMsToOSTick(timeout)) == pdPASS;
}

bool osiMessageQueueGet(osiMessageQueue_t *mq, void *msg)
{
    return osiMessageQueueTryGet(mq, msg, OSI_WAIT_FOREVER);
}

bool osiMessageQueueTryGet(osiMessageQueue_t *mq, void *msg, uint32_t timeout)
{
    if (mq == nullptr || msg == nullptr)
        return false;
    if (osiIsInIsr()) {
        BaseType_t woken = pdFALSE;
        const BaseType_t result = xQueueReceiveFromISR(asQueue(mq), msg, &woken);
        return finishFromIsr(result, woken);
    }
    // On success the oldest message has been copied into msg and removed. The buffer must hold the
    // msg_size given at creation, as no length is passed here.
    return xQueueReceive(asQueue(mq), msg, osiMsToOSTick(timeout)) == pdPASS;
}

// The count is a snapshot: another task or an interrupt may change it before the caller acts on
// it.
uint32_t osiMessageQueuePendingCount(osiMessageQueue_t *mq)
{
    if (mq == nullptr)
        return 0;
    if (osiIsInIsr())
        return uxQueueMessagesWaitingFromISR(asQueue(mq));
    return uxQueueMessagesWaiting(asQueue(mq));
}

uint32_t osiMessageQueueSpaceCount(osiMessageQueue_t *mq)
{
    if (mq == nullptr)
        return 0;
    return uxQueueSpacesAvailable(asQueue(mq));
}

bool osixQueueReset(osiMessageQueue_t *mq)
{
    if (mq == nullptr)
        return false;
    // Messages still waiting are dropped, not delivered. Tasks blocked on receiving stay blocked,
    // because the queue is still empty afterwards.
    return xQueueReset(asQueue(mq)) == pdPASS;
}

// ---- recursive mutexes ----

osiMutex_t *osiMutexCreate(void) { return reinterpret_cast<osiMutex_t *>(xSemaphoreCreateRecursiveMutex()); }

void osiMutexDelete(osiMutex_t *mutex)
{
    if (mutex != nullptr)
        vSemaphoreDelete(asQueue(mutex));
}

// With the result dropped, a null mutex or a call from an interrupt returns at once with nothing
// locked.
void osiMutexLock(osiMutex_t *mutex) { (void)osiMutexTryLock(mutex, OSI_WAIT_FOREVER); }

bool osiMutexTryLock(osiMutex_t *mutex, uint32_t timeout)
{
    // A mutex belongs to a task: interrupt handlers cannot own one.
    if (mutex == nullptr || osiIsInIsr())
        return false;
    // The owner may take the mutex again without blocking. Each successful take needs its own
    // unlock before another task can get it.
    return xSemaphoreTakeRecursive(asQueue(mutex), osiMsToOSTick(timeout)) == pdPASS;
}

void osiMutexUnlock(osiMutex_t *mutex)
{
    if (mutex == nullptr || osiIsInIsr())
        return;
    // Only the owning task can give the mutex back; the kernel refuses a give from any other task,
    // and that result is ignored here.
    xSemaphoreGiveRecursive(asQueue(mutex));
}

// ---- semaphores ----

osiSemaphore_t *osiSemaphoreCreate(uint32_t max_count, uint32_t init_count)
{
    if (max_count == 0)
        return nullptr;
    if (max_count == 1) {
        SemaphoreHandle_t sem = xSemaphoreCreateBinary();
        // A binary semaphore is created empty, so an initial count of 1 has to be given by hand.
        if (sem != nullptr && init_count == 1)
            xSemaphoreGive(sem);
        return reinterpret_cast<osiSemaphore_t *>(sem);
    }
    // The kernel treats a count above the maximum as a programming error.
    if (init_count > max_count)
        return nullptr;
    // With a maximum of 5 and an initial count of 2, two acquires pass at once and the third
    // waits.
    return reinterpret_cast<osiSemaphore_t *>(xSemaphoreCreateCounting(max_count, init_count));
}

void osiSemaphoreDelete(osiSemaphore_t *sem)
{
    // No task may still be blocked on the semaphore when it is deleted.
    if (sem != nullptr)
        vSemaphoreDelete(asQueue(sem));
}

bool osiSemaphoreAcquire(osiSemaphore_t *sem) { return osiSemaphoreTryAcquire(sem, OSI_WAIT_FOREVER); }

bool osiSemaphoreTryAcquire(osiSemaphore_t *sem, uint32_t timeout)
{
    if (sem == nullptr)
        return false;
    if (osiIsInIsr()) {
        BaseType_t woken = pdFALSE;
        const BaseType_t result = xSemaphoreTakeFromISR(asQueue(sem), &woken);
        return finishFromIsr(result, woken);
    }
    return xSemaphoreTake(asQueue(sem), osiMsToOSTick(timeout)) == pdPASS;
}

// A release when the count is already at its maximum is lost: the kernel refuses the give and the
// caller is not told.
void osiSemaphoreRelease(osiSemaphore_t *sem)
{
    if (sem == nullptr)
        return;
    if (osiIsInIsr()) {
        BaseType_t woken = pdFALSE;
        // The result is of no use here, but finishFromIsr must still run, since it requests the
        // switch to a task this give has woken.
        const BaseType_t result = xSemaphoreGiveFromISR(asQueue(sem), &woken);
        (void)finishFromIsr(result, woken);
        return;
    }
    xSemaphoreGive(asQueue(sem));
}

} // extern "C"

// Event send and wait. Every thread queue carries 16-byte events; the
// kernel's own events (timer expiry, callback, notification, quit) are handled
// inside the wait call, so their callbacks run on the receiving thread without
// a dispatch step in each service loop.

#include "osi_thread.h"

#include "FreeRTOS.h"
#include "task.h" // before the queue headers, which use its handle type
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "osi_work.h"
#include "queue.h"
#include "semphr.h"

// Event parameters carry pointers in 32-bit words.
static_assert(sizeof(uintptr_t) == sizeof(uint32_t), "the event record needs 32-bit pointers");

namespace {

// Waiting for room in another thread's queue: 1 s, then the sender gives up.
constexpr TickType_t kSendToOtherWaitTicks = configTICK_RATE_HZ;

QueueHandle_t eventQueueOf(osiThread_t *thread) { return reinterpret_cast<QueueHandle_t>(osiThreadEventQueue(thread)); }

template <typename T>
T *fromWord(uint32_t word)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(word));
}

template <typename T>
uint32_t toWord(T *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

bool sendFromIsr(QueueHandle_t queue, const osiEvent_t *event)
{
    BaseType_t woken = pdFALSE;
    const bool queued = xQueueSendToBackFromISR(queue, event, &woken) == pdPASS;
    portYIELD_FROM_ISR(woken);
    return queued;
}

void runCallbackEvent(osiEvent_t *event)
{
    auto cb = reinterpret_cast<osiCallback_t>(static_cast<uintptr_t>(event->param1));
    event->id = OSI_EVENT_ID_NONE;
    if (cb != nullptr)
        cb(fromWord<void>(event->param2));
}

// The sender of a waited quit blocks on the semaphore in param1 until the
// receiver has taken the event; the event itself is handed on unchanged.
void acknowledgeQuitEvent(const osiEvent_t *event)
{
    if (event->param1 != 0)
        osiSemaphoreRelease(fromWord<osiSemaphore_t>(event->param1));
}

void consumeKernelEvent(osiEvent_t *event)
{
    switch (event->id) {
    case OSI_EVENT_ID_TIMER:
        osiTimerEventInvoke(event);
        break;
    case OSI_EVENT_ID_CALLBACK:
        runCallbackEvent(event);
        break;
    case OSI_EVENT_ID_NOTIFY:
        osiNotifyEventInvoke(event);
        break;
    case OSI_EVENT_ID_QUIT:
        acknowledgeQuitEvent(event);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

bool osiEventSend(osiThread_t *thread, const osiEvent_t *event)
{
    // Range checks first: a stale or corrupt handle must not be dereferenced.
    if (thread == nullptr || event == nullptr || !OSI_HANDLE_IN_RAM(thread))
        return false;
    QueueHandle_t queue = eventQueueOf(thread);
    if (queue == nullptr || !OSI_HANDLE_IN_RAM(queue))
        return false;

    if (osiIsInIsr())
        return sendFromIsr(queue, event);

    if (thread == osiThreadCurrent()) {
        // Waiting for room in one's own queue could never end.
        if (xQueueSendToBack(queue, event, 0) == pdPASS)
            return true;
        OSI_LOGE("event queue of %s full, event %lu dropped", pcTaskGetName(reinterpret_cast<TaskHandle_t>(thread)),
                 static_cast<unsigned long>(event->id));
        return false;
    }
    return xQueueSendToBack(queue, event, kSendToOtherWaitTicks) == pdPASS;
}

bool osiEventTrySend(osiThread_t *thread, const osiEvent_t *event, uint32_t timeout)
{
    if (thread == nullptr || event == nullptr)
        return false;
    QueueHandle_t queue = eventQueueOf(thread);
    if (queue == nullptr)
        return false;
    if (osiIsInIsr())
        return sendFromIsr(queue, event);
    return xQueueSendToBack(queue, event, osiMsToOSTick(timeout)) == pdPASS;
}

bool osiEventWait(osiThread_t *thread, osiEvent_t *event)
{
    return osiEventTryWait(thread, event, OSI_WAIT_FOREVER);
}

bool osiEventTryWait(osiThread_t *thread, osiEvent_t *event, uint32_t timeout)
{
    if (osiIsInIsr() || thread == nullptr || event == nullptr)
        return false;
    QueueHandle_t queue = eventQueueOf(thread);
    if (queue == nullptr)
        return false;
    if (xQueueReceive(queue, event, osiMsToOSTick(timeout)) != pdPASS)
        return false;
    consumeKernelEvent(event);
    return true;
}

bool osiThreadCallback(osiThread_t *thread, osiCallback_t cb, void *cb_ctx)
{
    if (thread == nullptr || cb == nullptr)
        return false;
    const osiEvent_t event = {OSI_EVENT_ID_CALLBACK, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb)),
                              toWord(cb_ctx), 0};
    if (osiIsInIsr())
        return osiEventTrySend(thread, &event, 0);
    return osiEventSend(thread, &event);
}

bool osiSendQuitEvent(osiThread_t *thread, bool wait)
{
    if (thread == nullptr)
        return false;
    osiEvent_t event = {OSI_EVENT_ID_QUIT, 0, 0, 0};
    if (!wait)
        return osiEventSend(thread, &event);

    // Waiting for oneself would never end; an interrupt handler cannot wait.
    if (thread == osiThreadCurrent() || osiIsInIsr())
        return false;

    StaticSemaphore_t sem_buf;
    SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sem_buf);
    event.param1 = toWord(sem);
    const bool sent = osiEventSend(thread, &event);
    // Only a queued event will ever release the semaphore.
    if (sent)
        xSemaphoreTake(sem, portMAX_DELAY);
    vSemaphoreDelete(sem);
    return sent;
}

} // extern "C"

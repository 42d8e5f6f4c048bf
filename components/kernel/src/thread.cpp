// Threads over the kernel tasks: creation with an event queue in thread-local
// slot 0, priorities, sleeping and the millisecond-to-tick conversion.

#include "osi_thread.h"

#include "FreeRTOS.h"
#include "task.h" // before the queue headers, which use its handle type
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_timer.h"
#include "semphr.h"

namespace {

constexpr BaseType_t kEventQueueSlot = 0;
constexpr uint32_t kHighestKernelPriority = configMAX_PRIORITIES - 1;

TaskHandle_t asTask(osiThread_t *thread) { return reinterpret_cast<TaskHandle_t>(thread); }
osiThread_t *asThread(TaskHandle_t task) { return reinterpret_cast<osiThread_t *>(task); }

// OSI_PRIORITY_HISR is one above the kernel's top priority; the kernel would
// refuse it, so the top priority stands in for it.
UBaseType_t kernelPriority(uint32_t priority)
{
    return priority > kHighestKernelPriority ? kHighestKernelPriority : priority;
}

osiThread_t *createThread(const char *name, osiThreadEntry_t func, void *argument, uint32_t priority,
                          uint32_t stack_size, uint32_t event_count, bool suspend_scheduler)
{
    if (func == nullptr)
        return nullptr;
    if (name == nullptr)
        name = "(task)";

    // The queue comes first so that a thread never runs without it.
    QueueHandle_t queue = nullptr;
    if (event_count > 0) {
        queue = xQueueCreate(event_count, sizeof(osiEvent_t));
        if (queue == nullptr)
            return nullptr;
    }

    const auto depth = static_cast<configSTACK_DEPTH_TYPE>((stack_size + 3) / 4);
    TaskHandle_t task = nullptr;
    if (suspend_scheduler)
        vTaskSuspendAll();
    const BaseType_t created = xTaskCreate(func, name, depth, argument, kernelPriority(priority), &task);
    if (created == pdPASS)
        vTaskSetThreadLocalStoragePointer(task, kEventQueueSlot, queue);
    if (suspend_scheduler)
        xTaskResumeAll();

    if (created != pdPASS) {
        if (queue != nullptr)
            vQueueDelete(queue);
        return nullptr;
    }
    return asThread(task);
}

void releaseSleepSemaphore(void *ctx) { osiSemaphoreRelease(static_cast<osiSemaphore_t *>(ctx)); }

} // namespace

extern "C" {

uint32_t osiMsToOSTick(uint32_t ms)
{
    if (ms == 0 || ms == OSI_WAIT_FOREVER)
        return ms;
    // 64-bit so that large time-outs (above about 85.9e6 ms) do not overflow.
    const uint64_t ticks = (static_cast<uint64_t>(ms) * configTICK_RATE_HZ + 999) / 1000;
    return static_cast<uint32_t>(ticks);
}

void osiSchedulerSuspend(void) { vTaskSuspendAll(); }

void osiSchedulerResume(void) { xTaskResumeAll(); }

osiThread_t *osiThreadCreate(const char *name, osiThreadEntry_t func, void *argument, uint32_t priority,
                             uint32_t stack_size, uint32_t event_count)
{
    return createThread(name, func, argument, priority, stack_size, event_count, true);
}

osiThread_t *zorv_osiThreadCreate(const char *name, osiThreadEntry_t func, void *argument, uint32_t priority,
                                  uint32_t stack_size, uint32_t event_count)
{
    return createThread(name, func, argument, priority, stack_size, event_count, false);
}

osiMessageQueue_t *osiThreadEventQueue(osiThread_t *thread)
{
    if (thread == nullptr)
        return nullptr;
    return static_cast<osiMessageQueue_t *>(pvTaskGetThreadLocalStoragePointer(asTask(thread), kEventQueueSlot));
}

osiThread_t *osiThreadCurrent(void) { return asThread(xTaskGetCurrentTaskHandle()); }

osiThread_t *osiThreadCurrent_Ex(void) { return osiIsInIsr() ? nullptr : osiThreadCurrent(); }

uint32_t osiThreadPriority(osiThread_t *thread)
{
    if (thread == nullptr)
        return 0;
    return uxTaskPriorityGet(asTask(thread));
}

bool osiThreadSetPriority(osiThread_t *thread, uint32_t priority)
{
    if (thread == nullptr)
        return false;
    vTaskPrioritySet(asTask(thread), kernelPriority(priority));
    return true;
}

void osiThreadSuspend(osiThread_t *thread) { vTaskSuspend(asTask(thread)); }

void osiThreadResume(osiThread_t *thread)
{
    if (thread == nullptr)
        return;
    if (osiIsInIsr()) {
        portYIELD_FROM_ISR(xTaskResumeFromISR(asTask(thread)));
        return;
    }
    vTaskResume(asTask(thread));
}

void osiThreadYield(void) { taskYIELD(); }

void osiThreadSleep(uint32_t ms) { vTaskDelay(osiMsToOSTick(ms)); }

void osiThreadSleepUS(uint32_t us)
{
    if (us == 0 || osiIsInIsr())
        return;

    // Both objects live in this frame: sleeping must not depend on the heap.
    StaticSemaphore_t sem_buf;
    SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sem_buf);
    alignas(OSI_TIMER_ALIGN) uint8_t timer_buf[OSI_TIMER_SIZE];
    osiTimer_t *timer = nullptr;
    if (osiTimerSize() <= sizeof(timer_buf))
        timer = osiTimerCreateStatic(timer_buf, nullptr, releaseSleepSemaphore, sem);

    if (timer != nullptr && osiTimerStartMicrosecond(timer, us))
        xSemaphoreTake(sem, portMAX_DELAY);

    osiTimerDelete(timer);
    vSemaphoreDelete(sem);
}

void osiThreadExit(void)
{
    vTaskDelete(nullptr);
    // Deleting the running task never comes back; if it did, the kernel is broken.
    osiPanic();
}

uint32_t osiThreadStackUnused(osiThread_t *thread)
{
    if (thread == nullptr)
        return 0;
    return uxTaskGetStackHighWaterMark(asTask(thread)) * sizeof(StackType_t);
}

void osiThreadSetFPUEnabled(bool enabled) { (void)enabled; }

} // extern "C"

/* Threads, thread-local value and critical sections for the application
 * image. Each thread runs its entry through a start function of this layer,
 * so that the thread is forgotten however it ends: by returning, by
 * Vessik_Thread_Exit or by Vessik_Thread_Delete. */
#include "vessik_os.h"

#include "FreeRTOS.h"
#include "osi_api.h"
#include "task.h"
#include "vessik_handles.h"

namespace {

constexpr const char *kDefaultName = "VessikThrd";
constexpr uint32_t kDefaultStackSize = 4096;
// The kernel counts a stack in 16-bit words of four bytes.
constexpr uint32_t kMaxStackSize = 0xFFFFu * 4;
// Slot 0 holds the kernel's own event-queue pointer.
constexpr BaseType_t kImageValueSlot = 1;

uint32_t handleOf(osiThread_t *thread) { return uint32_t(uintptr_t(thread)); }

void threadStart(void *)
{
    // The creator recorded the thread with the scheduler held, so the
    // record is there before the thread first runs.
    const uint32_t self = handleOf(osiThreadCurrent());
    uintptr_t entry = 0, argv = 0;
    if (vessikHandleFind(VESSIK_HANDLE_THREAD, self, &entry, &argv))
        reinterpret_cast<Vessik_ThreadEntry>(entry)(reinterpret_cast<void *>(argv));
    vessikHandleRemove(VESSIK_HANDLE_THREAD, self);
    osiThreadExit();
}

bool imagePriorityValid(uint32_t priority)
{
    return priority >= VESSIK_PRIORITY_MOST_URGENT && priority <= VESSIK_PRIORITY_LEAST_URGENT;
}

} // namespace

extern "C" {

Vessik_Thread_t Vessik_Thread_Create(Vessik_ThreadAttr *attr)
{
    if (attr == nullptr || attr->entry == nullptr || !imagePriorityValid(attr->priority))
        return 0;
    const uint32_t stack = attr->stack_size == 0 ? kDefaultStackSize : attr->stack_size;
    if (stack > kMaxStackSize)
        return 0; // the kernel would cut it to a fraction
    const char *name = attr->name != nullptr ? attr->name : kDefaultName;
    const uint32_t priority = VESSIK_PRIORITY_LEAST_URGENT - attr->priority;

    osiSchedulerSuspend();
    osiThread_t *thread = zorv_osiThreadCreate(name, threadStart, nullptr, priority, stack, 0);
    const uint32_t handle = handleOf(thread);
    bool recorded = thread != nullptr && vessikHandleAdd(VESSIK_HANDLE_THREAD, handle, uintptr_t(attr->entry),
                                                         uintptr_t(attr->argv));
    if (thread != nullptr && !recorded)
        vTaskDelete(reinterpret_cast<TaskHandle_t>(thread)); // never ran
    osiSchedulerResume();
    return recorded ? handle : 0;
}

void Vessik_Thread_Delete(Vessik_Thread_t thread)
{
    if (!vessikHandleRemove(VESSIK_HANDLE_THREAD, thread))
        return;
    vTaskDelete(reinterpret_cast<TaskHandle_t>(uintptr_t(thread)));
}

void Vessik_Thread_Exit(void)
{
    vessikHandleRemove(VESSIK_HANDLE_THREAD, handleOf(osiThreadCurrent()));
    osiThreadExit();
}

void *Vessik_Thread_GetStaskPtr(Vessik_Thread_t thread)
{
    const uint32_t self = handleOf(osiThreadCurrent_Ex());
    if (thread == 0 || (thread != self && !vessikHandleFind(VESSIK_HANDLE_THREAD, thread, nullptr, nullptr)))
        return nullptr;
    return pvGetTaskStackPointer(reinterpret_cast<TaskHandle_t>(uintptr_t(thread)));
}

Vessik_Thread_t Vessik_Thread_GetID(void) { return handleOf(osiThreadCurrent_Ex()); }

void Vessik_Thread_SetSpecific(void *value)
{
    osiThread_t *self = osiThreadCurrent_Ex();
    if (self != nullptr)
        vTaskSetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(self), kImageValueSlot, value);
}

void *Vessik_Thread_GetSpecific(void)
{
    osiThread_t *self = osiThreadCurrent_Ex();
    if (self == nullptr)
        return nullptr;
    return pvTaskGetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(self), kImageValueSlot);
}

void Vessik_sleep(uint32_t seconds)
{
    // Seconds past the millisecond range sleep for ever rather than wrap.
    const uint64_t ms = uint64_t(seconds) * 1000;
    osiThreadSleep(ms >= OSI_WAIT_FOREVER ? OSI_WAIT_FOREVER : uint32_t(ms));
}

void Vessik_msleep(uint32_t ms) { osiThreadSleep(ms); }

uint32_t Vessik_Critical_Enter(void) { return osiEnterCritical(); }

void Vessik_Critical_Exit(uint32_t state) { osiExitCritical(state); }

} // extern "C"

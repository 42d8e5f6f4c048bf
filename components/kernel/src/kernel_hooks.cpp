// The hooks the kernel calls: memory of the idle and timer tasks, stack
// overflow, task clean-up, context switches; the tick entry; and the C
// library's abort, assert and isatty on the target.

#include "osi_thread.h"

#include "FreeRTOS.h"
#include "osi_panic.h"
#include "osi_profile.h"
#include "osi_trace.h"
#include "queue.h"
#include "task.h"

#if defined(__arm__)
#include <errno.h>
#endif

namespace {

constexpr BaseType_t kEventQueueSlot = 0;

// The idle and timer tasks get static stacks. Their first two words are a
// heap-style block header (caller 0, size 512 units of 8 bytes) so that stack
// reports give them an allocation size like every heap-allocated stack; the
// kernel gets the words after it.
constexpr uint32_t kStaticStackWords = 1024;
constexpr uint32_t kFakeBlockHeaderWords = 2;
constexpr uint32_t kKernelStackWords = kStaticStackWords - kFakeBlockHeaderWords;
static_assert(kKernelStackWords == configMINIMAL_STACK_SIZE, "idle stack depth");
static_assert(kKernelStackWords == configTIMER_TASK_STACK_DEPTH, "timer stack depth");

OSI_ALIGNED(8) StackType_t gIdleTaskStack[kStaticStackWords] = {0, 512};
OSI_ALIGNED(8) StackType_t gTimerTaskStack[kStaticStackWords] = {0, 512};
StaticTask_t gIdleTaskRecord;
StaticTask_t gTimerTaskRecord;

// The last OS tick seen by the tick entry.
uint32_t gLastOsTick = 0;

} // namespace

extern "C" {

void vApplicationGetIdleTaskMemory(StaticTask_t **ppxIdleTaskTCBBuffer, StackType_t **ppxIdleTaskStackBuffer,
                                   uint32_t *pulIdleTaskStackSize)
{
    *ppxIdleTaskTCBBuffer = &gIdleTaskRecord;
    *ppxIdleTaskStackBuffer = &gIdleTaskStack[kFakeBlockHeaderWords];
    *pulIdleTaskStackSize = kKernelStackWords;
}

void vApplicationGetTimerTaskMemory(StaticTask_t **ppxTimerTaskTCBBuffer, StackType_t **ppxTimerTaskStackBuffer,
                                    uint32_t *pulTimerTaskStackSize)
{
    *ppxTimerTaskTCBBuffer = &gTimerTaskRecord;
    *ppxTimerTaskStackBuffer = &gTimerTaskStack[kFakeBlockHeaderWords];
    *pulTimerTaskStackSize = kKernelStackWords;
}

void vApplicationStackOverflowHook(TaskHandle_t xTask, char *pcTaskName)
{
    (void)xTask;
    OSI_LOGE("!!!Application Stack Overflow!!! task name:%s", pcTaskName != nullptr ? pcTaskName : "");
    osiPanic();
}

// The event queue belongs to the thread: it goes when the kernel frees the task.
void vPortCleanUpTCB(TaskHandle_t xTask)
{
    auto queue = static_cast<QueueHandle_t>(pvTaskGetThreadLocalStoragePointer(xTask, kEventQueueSlot));
    vTaskSetThreadLocalStoragePointer(xTask, kEventQueueSlot, nullptr);
    if (queue != nullptr)
        vQueueDelete(queue);
}

// Every switch goes into the profile ring; the profile calls also run the
// open API's switch hooks.
void vApplicationTaskSwitchedOut(TaskHandle_t xTask) { osiProfileThreadExit(uxTaskGetTCBNumber(xTask)); }

void vApplicationTaskSwitchedIn(TaskHandle_t xTask) { osiProfileThreadEnter(uxTaskGetTCBNumber(xTask)); }

void osiTickHandler(uint32_t ostick)
{
    if (ostick == gLastOsTick)
        return;
    const int32_t advance = static_cast<int32_t>(ostick - gLastOsTick);
    if (advance < 0)
        osiPanic();
    // Ticks beyond one were spent in tickless sleep: step over them, then let
    // the last one do the regular tick processing.
    if (advance > 1)
        vTaskStepTick(static_cast<TickType_t>(advance - 1));
    gLastOsTick = ostick;
    if (xTaskIncrementTick() != pdFALSE)
        ulPortYieldRequired = 1;
}

void osiTickSetInitial(uint32_t ostick)
{
    OSI_LOGI("initial OS tick %lu", static_cast<unsigned long>(ostick));
    vTaskStepTick(ostick);
    // The tick entry continues from here; otherwise its first call would
    // step over the same ticks a second time.
    gLastOsTick = ostick;
}

bool osiIsSleepAbort(void) { return eTaskConfirmSleepModeStatus() == eAbortSleep; }

void osiAbort(void) { osiPanicPosix(); }

void osiAssertFailed(void) { osiPanicPosix(); }

#if defined(__arm__)
// On the target the C library's names lead into the panic path; the host
// process keeps its own C library.
void abort(void) { osiAbort(); }

void _assert(void) { osiAssertFailed(); }

void __assert_func(const char *file, int line, const char *func, const char *expr)
{
    (void)file;
    (void)line;
    (void)func;
    (void)expr;
    osiAssertFailed();
}

int isatty(int fd)
{
    (void)fd;
    errno = 22; // EINVAL of the target's C library
    return 0;
}
#endif

} // extern "C"

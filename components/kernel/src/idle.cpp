/* The kernel's idle and start-up hooks. */
#include "FreeRTOS.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "task.h"

/* The open API remembers the idle thread; it is optional at link time. */
extern "C" void zv_idle_task_hook(void) __attribute__((weak));

extern "C" void vApplicationIdleHook(void)
{
    if (zv_idle_task_hook != nullptr)
        zv_idle_task_hook();
}

/* Start-up stage 2 replaces this: it runs in the timer task before any other
 * thread of the system. */
extern "C" __attribute__((weak)) void vApplicationDaemonTaskStartupHook(void) {}

/* Tickless idle: sleep until the next interrupt unless the kernel says a
 * task is about to run. The power-management layer replaces the plain wait
 * with its choice of sleep. */
extern "C" __attribute__((weak)) void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks)
{
    (void)expected_idle_ticks;
    uint32_t critical = osiEnterCritical();
    if (eTaskConfirmSleepModeStatus() != eAbortSleep)
        cpuWaitForInterrupt();
    osiExitCritical(critical);
}

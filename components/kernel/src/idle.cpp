/* The kernel's idle and start-up hooks. The idle task's sleep
 * (vPortSuppressTicksAndSleep) is the power management's sleep decision. */
#include "FreeRTOS.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "task.h"

extern "C" void vApplicationIdleHook(void) { osiIdleHook(); }

/* Start-up stage 2 replaces this: it runs in the timer task before any other
 * thread of the system. */
extern "C" __attribute__((weak)) void vApplicationDaemonTaskStartupHook(void) {}

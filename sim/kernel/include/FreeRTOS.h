/* The real-time kernel API used by the OS interface. On the host this kernel is
 * the simulated one-core kernel of sim/kernel; the declarations are the
 * kernel's documented API and nothing else. */
#ifndef FREERTOS_H
#define FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)

#define pdMS_TO_TICKS(ms) ((TickType_t)(((TickType_t)(ms) * (TickType_t)configTICK_RATE_HZ) / (TickType_t)1000U))

typedef void (*TaskFunction_t)(void *);

/* Storage for objects created in caller memory; large enough for the kernel's
 * records (checked by the kernel at build time). */
typedef struct xSTATIC_TCB {
    uint32_t opaque[48];
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    uint32_t opaque[32];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

void *pvPortMalloc(size_t size);
void vPortFree(void *ptr);

#ifdef __cplusplus
}
#endif

#endif

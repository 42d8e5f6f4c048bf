/* Port layer of the kernel for the application processor (one Cortex-A5 core,
 * interrupts through the GIC). The host build uses the same definitions; the
 * register-level work of the port is done by the simulated core. */
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;

#define portMAX_DELAY ((TickType_t)0xffffffffUL)
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE long
#define portBYTE_ALIGNMENT 8
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)

extern volatile uint32_t ulPortInterruptNesting;
extern volatile uint32_t ulPortYieldRequired;
extern volatile uint32_t ulPortTaskHasFPUContext;

/* Voluntary switch from thread context (a supervisor call on the chip). */
void vPortYield(void);
#define portYIELD() vPortYield()
#define portYIELD_FROM_ISR(x)          \
    do {                               \
        if ((x) != pdFALSE)            \
            ulPortYieldRequired = 1;   \
    } while (0)
#define portEND_SWITCHING_ISR(x) portYIELD_FROM_ISR(x)

uint32_t osiEnterCritical(void);
void osiExitCritical(uint32_t status);
#define portSET_INTERRUPT_MASK_FROM_ISR() osiEnterCritical()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) osiExitCritical(x)

void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portDISABLE_INTERRUPTS() ((void)osiEnterCritical())

#ifdef __cplusplus
}
#endif

#endif

/* External interrupts of the application image, on its GPIO numbers 1..47.
 * The handler runs in the GPIO driver's interrupt handling and must only
 * signal threads (a semaphore, a queue put). */
#ifndef VESSIK_EXTINT_H
#define VESSIK_EXTINT_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef void (*Vessik_ExtIntHandler)(void *argv);

typedef struct {
    uint8_t gpio_trigger;  /* 0 edge, 1 level */
    uint8_t gpio_debounce; /* 0 off, 1 on */
    uint8_t gpio_edge;     /* 0 rising, 1 falling, 2 both */
    uint8_t gpio_pull;     /* 0 none, 1 up, 2 down */
    void *eint_cb;         /* the handler's argument */
    Vessik_ExtIntHandler wakeup_eint_cb;
} Vessik_ExtIntStruct;

/* Takes the pin, releases the GPIO and registers the interrupt (live after
 * Vessik_ExtInt_Enable); 0 or -1. */
int Vessik_ExtInt_Init(uint32_t gpio, Vessik_ExtIntStruct *cfg);
int Vessik_ExtInt_Enable(uint32_t gpio);
int Vessik_ExtInt_Disable(uint32_t gpio);
int Vessik_ExtInt_Deinit(uint32_t gpio);

OSI_EXTERN_C_END

#endif

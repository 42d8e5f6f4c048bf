/* The application image's watchdog: once started, the image must call
 * Vessik_WDT_Feed at least once per period or the software watchdog resets
 * the module. */
#ifndef VESSIK_WDT_H
#define VESSIK_WDT_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Period in seconds (rounds of 1000 ms that may be missed); 0 or -1. */
int Vessik_WDT_Init(uint64_t period_s);
int Vessik_WDT_Feed(void);
int Vessik_WDT_Deinit(void);

OSI_EXTERN_C_END

#endif

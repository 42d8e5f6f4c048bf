/* The fatal-error path. */
#ifndef OSI_PANIC_H
#define OSI_PANIC_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Stops the system: records the caller, masks interrupts and halts the core
 * (the blue screen and core dump hang off this path). Never returns. */
void osiPanic(void) OSI_NO_RETURN;
/* The same, for the C library's abort and failed assertions. */
void osiPanicPosix(void) OSI_NO_RETURN;
/* The caller address recorded by the last panic (0 when none). */
uintptr_t osiPanicCaller(void);

#define OSI_ASSERT(expr, info)   \
    do {                         \
        if (OSI_UNLIKELY(!(expr))) \
            osiPanic();          \
    } while (0)

OSI_EXTERN_C_END

#endif

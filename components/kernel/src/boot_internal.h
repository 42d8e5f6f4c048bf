/* Shared between the start-up code and the kernel services it initialises. */
#ifndef BOOT_INTERNAL_H
#define BOOT_INTERNAL_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* A buffer that a kernel service keeps from start-up to the end of the run,
 * taken from the default heap (the static RAM window has no room for the
 * large ones). A heap that cannot hold it stops the boot at once, with an
 * error trace when tracing is up and a panic naming the caller, rather than
 * leaving a null pointer for the first record to trip over. */
void *osiBootBufferAlloc(size_t size, const char *what);

OSI_EXTERN_C_END

#endif

/* The handles the porting layer gave the application image.
 *
 * The image passes handles back as plain 32-bit integers; the kernel would
 * follow any of them. Each family records what it hands out here, checks
 * every handle it is given against the record and forgets it when the object
 * goes, so a wrong, stale or made-up handle is refused instead of crashing
 * the firmware. Every call may be made from any thread or interrupt handler. */
#ifndef VESSIK_HANDLES_H
#define VESSIK_HANDLES_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    VESSIK_HANDLE_THREAD = 1,
    VESSIK_HANDLE_SEMAPHORE, /* semaphores and mutexes alike */
    VESSIK_HANDLE_MSGQ,
    VESSIK_HANDLE_TIMER, /* the timer cells of both timer families */
    VESSIK_HANDLE_KIND_LIMIT,
} vessikHandleKind_t;

/* How many handles may be live at once, all kinds together. */
#define VESSIK_HANDLE_MAX 256

/* Records a handle with two words of the family's own; false when the
 * registry is full or the handle is 0. */
bool vessikHandleAdd(vessikHandleKind_t kind, uint32_t handle, uintptr_t word0, uintptr_t word1);
/* True when the handle is live as that kind; copies its words when asked. */
bool vessikHandleFind(vessikHandleKind_t kind, uint32_t handle, uintptr_t *word0, uintptr_t *word1);
/* Forgets the handle; false when it was not live as that kind. */
bool vessikHandleRemove(vessikHandleKind_t kind, uint32_t handle);
/* Live handles of a kind (for tests and diagnostics). */
uint32_t vessikHandleCount(vessikHandleKind_t kind);

OSI_EXTERN_C_END

#endif

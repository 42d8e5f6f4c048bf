/* Records shared by every part of the OS interface. */
#ifndef OSI_TYPES_H
#define OSI_TYPES_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Time-outs are in milliseconds: 0 does not wait, OSI_WAIT_FOREVER waits forever. */
#define OSI_WAIT_FOREVER 0xffffffffu
#define OSI_DELAY_MAX 0xffffffffu

/* Kernel event ids consumed inside the event wait. */
#define OSI_EVENT_ID_NONE 0
#define OSI_EVENT_ID_TIMER 1
#define OSI_EVENT_ID_CALLBACK 2
#define OSI_EVENT_ID_NOTIFY 3
#define OSI_EVENT_ID_QUIT 8

/* The 16-byte event record every thread queue carries. */
typedef struct osiEvent {
    uint32_t id;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
} osiEvent_t;
OSI_STATIC_ASSERT(sizeof(osiEvent_t) == 16, "event record is 16 bytes");

typedef void (*osiCallback_t)(void *ctx);

typedef struct osiThread osiThread_t; /* the kernel task itself */
typedef struct osiMessageQueue osiMessageQueue_t;
typedef struct osiMutex osiMutex_t;
typedef struct osiSemaphore osiSemaphore_t;
typedef struct osiWork osiWork_t;
typedef struct osiWorkQueue osiWorkQueue_t;
typedef struct osiNotify osiNotify_t;
typedef struct osiTimer osiTimer_t;

typedef struct {
    void *ptr;
    unsigned size;
} osiBuffer_t;

typedef struct {
    uint32_t minval;
    uint32_t maxval;
} osiUintRange_t;

OSI_EXTERN_C_END

#endif

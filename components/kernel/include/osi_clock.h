/* System clock constraints.
 *
 * The system clock follows the requests of its users: each user owns a
 * registration named by a four-character tag and asks through it for the
 * clock to stay active, or for a maximum. After osiClockManStart the
 * frequency is recomputed whenever a constraint changes: the highest
 * minimum (400 MHz when there is none), capped by the lowest maximum,
 * rounded to what the hardware supports. Light sleep may drop to the slow
 * clock only when nobody holds a constraint. */
#ifndef OSI_CLOCK_H
#define OSI_CLOCK_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    OSI_SYSCLK_CONSTRAIN_NONE = 0,
    OSI_SYSCLK_CONSTRAIN_PERF_MIN = 1, /* performance minimum */
    OSI_SYSCLK_CONSTRAIN_HARD_MIN = 2,
    OSI_SYSCLK_CONSTRAIN_HARD_MAX = 3,
    OSI_SYSCLK_CONSTRAIN_ACTIVE = 4, /* the system must not sleep on the slow clock */
} osiClockConstrainType_t;

#define OSI_SYSCLK_DEFAULT_FREQ 400000000u

/* Owned by the caller; the manager links it into its lists. */
typedef struct osiClockConstrainRegistry {
    uint32_t tag;  /* four characters naming the user */
    uint32_t type; /* osiClockConstrainType_t */
    uint32_t freq; /* Hz */
    struct osiClockConstrainRegistry *prev;
    struct osiClockConstrainRegistry *next;
} osiClockConstrainRegistry_t;

typedef struct {
    osiClockConstrainRegistry_t *head;
    osiClockConstrainRegistry_t *tail;
} osiClockConstrainList_t;

typedef struct {
    bool started;
    osiClockConstrainList_t perf_min; /* highest first */
    osiClockConstrainList_t hard_min; /* highest first */
    osiClockConstrainList_t hard_max; /* highest first */
    osiClockConstrainList_t sys_active; /* newest first */
} osiClockContext_t;

/* Kernel start: no constraints, not started. */
void osiClockManInit(void);
/* Start-up stage 2: from now on constraints change the clock. */
void osiClockManStart(void);

void osiClockConstrainInit(osiClockConstrainRegistry_t *pr, uint32_t tag);
void osiRequestSysClkActive(osiClockConstrainRegistry_t *pr);
void osiRequestMaxSysClk(osiClockConstrainRegistry_t *pr, uint32_t freq);
void osiReleaseClk(osiClockConstrainRegistry_t *pr);
bool osiIsSlowSysClkAllowed(void);
void osiReapplySysClk(void);

/* u16 count, then per registration u32 tag, type and frequency
 * (little-endian), lists in the order performance minimum, hard minimum,
 * hard maximum, system active. Returns the bytes needed (2 + 12 per
 * registration), or -1 when `mem` is given and `size` is smaller. */
int osiClockConstrainDump(void *mem, int size);

OSI_EXTERN_C_END

#endif

/* System time: up-time, epoch time and local time on the 2 MHz counter.
 *
 * One free-running 64-bit counter at 2 MHz (0.5 us) never jumps; each clock is
 * that counter plus a signed 64-bit offset in the same ticks. Setting a clock
 * changes only its offset. A 32,768 Hz always-on counter gives the trace time
 * stamps. Elapsed timers measure short intervals on the low 32 bits of the
 * up-time (they wrap after 2^32 ticks, about 35.8 minutes). */
#ifndef OSI_TIME_H
#define OSI_TIME_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define OSI_HWTICK_PER_SECOND 2000000
#define OSI_HWTICK_PER_MS 2000
#define OSI_HWTICK_PER_US 2

/* Offsets (2 MHz ticks) that turn the counter into each clock. The sleep and
 * PSM code adjusts them directly; everyone else uses the calls below. */
extern int64_t gOsiUpTimeOffset;
extern int64_t gOsiEpochOffset;
extern int64_t gOsiLocalOffset;

/* The start value of an elapsed-time measurement: low 32 bits of the up tick. */
typedef uint32_t osiElapsedTimer_t;

/* Up-time tick: the counter plus the up-time offset (consistent 64-bit read). */
int64_t osiUpHWTick(void);
/* Low 32 bits of the up-time tick, without masking interrupts. */
uint32_t osiUpHWTick32(void);
int64_t osiEpochTick(void);
int64_t osiLocalTick(void);

/* Divisions are signed and round toward zero. */
int64_t osiUpTime(void);       /* ms since boot (continued across PSM) */
int64_t osiUpTimeUS(void);     /* us since boot */
int64_t osiEpochTime(void);    /* ms since 1970-01-01 UTC */
int64_t osiEpochSecond(void);  /* s since 1970-01-01 UTC */
int64_t osiLocalTime(void);    /* ms of local time */
int64_t osiLocalSecond(void);  /* s of local time */

/* Moves up-time forward to `tick` (2 MHz); epoch and local time move with it.
 * A value not later than the current up tick is ignored. */
void osiSetUpHWTick(int64_t tick);
/* The same with a target in milliseconds. */
void osiSetUpTime(int64_t ms);
/* Accepts 2000-01-01 <= ms < 2100-01-01 (UTC); the time-zone difference is
 * kept. False, and nothing changed, outside that range. */
bool osiSetEpochTime(int64_t ms);
/* Local time = epoch time + `offset` seconds. */
void osiSetTimeZoneOffset(int offset);
int osiTimeZoneOffset(void);
/* Up-time (ms) of the moment whose epoch time is `epoch` (ms). */
int64_t osiEpochToUpTime(int64_t epoch);

/* The C library's gettimeofday on the target: epoch time in seconds and
 * microseconds. `tz` is ignored. Always 0. */
struct timeval;
int osiGettimeofday(struct timeval *tv, void *tz);

/* Elapsed timers. NULL is ignored by the start call and gives 0 elsewhere. */
void osiElapsedTimerStart(osiElapsedTimer_t *timer);
uint32_t osiElapsedTime(osiElapsedTimer_t *timer);   /* ms since start */
uint32_t osiElapsedTimeUS(osiElapsedTimer_t *timer); /* us since start */

/* The trace time base: the 32 kHz count halved (16,384 Hz). */
uint32_t osiTraceTick(void);
/* Milliseconds of the 32 kHz count, in 32-bit arithmetic. */
uint32_t osiTraceTimeMs(void);
/* The chip's 16 kHz counter. */
uint32_t osiHWTick16K(void);

OSI_EXTERN_C_END

#endif

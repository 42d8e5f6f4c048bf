/* Software timers on the OS compare timer.
 *
 * One hardware compare timer on the 64-bit 2 MHz up-time counter drives every
 * software timer and the kernel tick. An expiry runs, by the timer's type:
 *  - in the timer interrupt, with interrupts masked (created with thread NULL);
 *  - on the owning thread, inside its event wait (created with a thread);
 *  - on the timer work queue "tmr_wq" (created with OSI_TIMER_IN_SERVICE);
 *  - or it enqueues a work on a work queue (osiTimerCreateWork).
 * Relaxed timers accept a bounded (or unbounded) delay of their expiry, which
 * lets the idle logic sleep longer and batch wake-ups. Every call may be made
 * from any thread or interrupt handler. */
#ifndef OSI_TIMER_H
#define OSI_TIMER_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* The thread argument that makes a timer run its callback on "tmr_wq". */
#define OSI_TIMER_IN_SERVICE ((osiThread_t *)(uintptr_t)-1)
/* Bytes (and alignment) of caller memory for osiTimerCreateStatic. */
#define OSI_TIMER_SIZE 56
#define OSI_TIMER_ALIGN 8
/* relaxed_ms meaning "any delay is acceptable". */
#define OSI_TIMER_RELAXED_UNLIMITED 0xffffffffu
/* idle_tick meaning "the kernel tick may be ignored". */
#define OSI_TIMER_IDLE_TICK_IGNORE 0xffffffffu

/* NULL when memory is short. */
osiTimer_t *osiTimerCreate(osiThread_t *thread, osiCallback_t cb, void *cb_ctx);
/* The same in caller memory of osiTimerSize() bytes (4-byte aligned at least);
 * returns `buf`, or NULL for a NULL or misaligned `buf`. Never freed here. */
osiTimer_t *osiTimerCreateStatic(void *buf, osiThread_t *thread, osiCallback_t cb, void *cb_ctx);
/* On expiry osiWorkEnqueue(work, wq) runs in interrupt context. */
osiTimer_t *osiTimerCreateWork(osiWork_t *work, osiWorkQueue_t *wq);
uint32_t osiTimerSize(void);
/* A thread timer whose expiry event is still queued is freed when the event
 * is consumed; its callback no longer runs. NULL is ignored. */
void osiTimerDelete(osiTimer_t *timer);

/* One-shot starts; false for NULL. relaxed_ms OSI_TIMER_RELAXED_UNLIMITED
 * accepts any delay; the other forms are strict. */
bool osiTimerStart(osiTimer_t *timer, uint32_t ms);
bool osiTimerStartRelaxed(osiTimer_t *timer, uint32_t ms, uint32_t relaxed_ms);
bool osiTimerStartMicrosecond(osiTimer_t *timer, uint32_t us);
/* Periodic from now; periods below 10 ms are raised to 10 ms. Late expiries
 * skip the missed periods and stay on the grid of the start time. */
bool osiTimerStartPeriodic(osiTimer_t *timer, uint32_t ms);
bool osiTimerStartPeriodicRelaxed(osiTimer_t *timer, uint32_t ms, uint32_t relaxed_ms);
/* False (nothing changed) for NULL or a timer that is not started. */
bool osiTimerChangeRelaxed(osiTimer_t *timer, uint32_t relaxed_ms);
bool osiTimerStop(osiTimer_t *timer);
/* Started; for a thread timer also while an expiry event is still queued. */
bool osiTimerIsRunning(osiTimer_t *timer);

/* Called by the event wait for an expiry event {1, timer, sequence, 0}:
 * runs the callback unless the timer was restarted, stopped or deleted since,
 * and marks the event consumed (id 0). */
void osiTimerEventInvoke(osiEvent_t *event);

/* Start-up: osiTimerInit at kernel start; osiTickInit and osiOSTickEnable
 * when the scheduler starts. */
void osiTimerInit(void);
void osiTickInit(uint32_t hz);
void osiOSTickEnable(void);

/* Sleep support. Up-time (ms) by which some timer must have run when the
 * kernel tick may be ignored; INT64_MAX when none. */
int64_t osiTimerPsmWakeUpTime(void);
/* Milliseconds from now until some timer must run, the kernel tick allowed
 * `idle_tick` ticks of delay (OSI_TIMER_IDLE_TICK_IGNORE: ignored). INT64_MAX
 * when none; negative when overdue. */
int64_t osiTimerDeepSleepTime(uint32_t idle_tick);
/* Stretches the next kernel tick by `idle_tick` ticks (bounded by the next
 * interrupt timer) for a light sleep; false when nothing was changed. */
bool osiTimerLightSleep(uint32_t idle_tick);
/* After a wake-up: reprograms the hardware for the first interrupt timer. */
void osiTimerWakeupProcess(void);

/* Binary dump of every timer, little-endian: u16 count, u64 up-time tick, then
 * per timer (interrupt list first): u8 flags (bits 0..4 type, bit 5 started,
 * bit 7 periodic), u32 callback (work function), u32 context, u64 expiry (only
 * when started), u32 period and u32 relaxation (low words). Returns the bytes
 * needed; -1 when `mem` is given and `size` is too small. */
int osiTimerDump(void *mem, int size);

OSI_EXTERN_C_END

#endif

/* The profile ring: thread switches, interrupts and marked code sections with
 * 2 MHz time stamps, for performance analysis by the host tool.
 *
 * An entry is 32 bits: the code in bits 0..15 and the low 16 bits of the
 * 2 MHz up-time tick in bits 16..31. Before an entry that follows the previous
 * one by OSI_PROFILE_GAP_TICKS or more, a gap entry with code 0 carries the
 * upper half of the elapsed ticks (elapsed & 0xFFFF0000), so the tool can
 * rebuild absolute times from 16-bit stamps. Recording masks interrupts for a
 * few instructions and may be called from any context, the panic path too. */
#ifndef OSI_PROFILE_H
#define OSI_PROFILE_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Entries of the ring. */
#define OSI_PROFILE_ENTRY_COUNT 12288
#define OSI_PROFILE_FREQ 2000000
/* A gap entry precedes an entry at least this many ticks (65.5 ms) after the
 * previous one. */
#define OSI_PROFILE_GAP_TICKS 0x20000u

/* Modes. */
#define OSI_PROFILE_MODE_RING 0        /* overwrite the oldest entries */
#define OSI_PROFILE_MODE_STOP_ON_FULL 1 /* keep the first entries, drop the rest */

/* Codes: bit 15 set marks an exit, clear an enter. */
#define OSI_PROFILE_EXIT_FLAG 0x8000u
#define PROFCODE_GAP 0x0000u
#define PROFCODE_PANIC 0x2F58u
#define PROFCODE_BLUE_SCREEN 0x2F02u
#define PROFCODE_DEEP_SLEEP 0x3702u
#define PROFCODE_LIGHT_SLEEP 0x3703u
#define PROFCODE_IRQ_BASE 0x3F00u    /* + interrupt line */
#define PROFCODE_IRQ_LAST 0x3F7Fu
#define PROFCODE_THREAD_BASE 0x3F80u /* + thread number */
#define PROFCODE_THREAD_LAST 0x3FDFu
/* The line recorded for a spurious interrupt. */
#define OSI_PROFILE_SPURIOUS_IRQ 123u

typedef struct {
    uint32_t mode;           /* OSI_PROFILE_MODE_* */
    uint32_t *start_address; /* the ring */
    uint16_t pos;            /* next entry to write */
    uint16_t size;           /* entries of the ring */
    uint32_t freq;           /* of the time stamps */
} osiProfileContext_t;

/* Start-up stage 1: ring mode, position 0, the full ring, 2 MHz. Entries
 * recorded before it are dropped. */
void osiProfileInit(void);
/* A different mode restarts at position 0; the same mode changes nothing. */
void osiProfileSetMode(int mode);
/* Records `code` with bit 15 cleared (enter) or set (exit). */
void osiProfileEnter(unsigned code);
void osiProfileExit(unsigned code);
/* A thread switched in or out: 0x3F80 + number (at most 0x3FDF). These also
 * run the switch hooks below for the current task, so the kernel's switch
 * hooks call them with the thread's number. */
void osiProfileThreadEnter(unsigned number);
void osiProfileThreadExit(unsigned number);
/* Called inside the context switch with the task switched in or out: the
 * open API keeps the idle task's share of CPU time with them. They run in the
 * kernel's interrupt path and may only use interrupt-safe calls. Start-up
 * sets them; NULL leaves a switch without its hook. */
typedef void (*osiThreadSwitchHook_t)(void *task);
void osiProfileSetThreadSwitchHooks(osiThreadSwitchHook_t switch_in, osiThreadSwitchHook_t switch_out);
/* Interrupt line n entered or left: 0x3F00 + n (at most 0x3F7F). */
void osiProfileIrqEnter(unsigned line);
void osiProfileIrqExit(unsigned line);
/* Copies the newest size / 4 entries, oldest first and the newest last;
 * returns `size`. A request beyond the ring is cut to the ring (the bytes
 * written are returned); NULL `mem` gives 0. */
int osiProfileGetLastest(void *mem, int size);
/* The ring's bookkeeping, for the host tool and diagnostics. */
const osiProfileContext_t *osiProfileGetContext(void);

/* Writes `event` to the chip's debug-event block, which a debugger or trace
 * probe watches: true at once when the block is disabled; otherwise waits up
 * to 600 ticks of the 2 MHz counter (300 us) for the block to be ready, false
 * when it never was. */
bool osiDebugEvent(uint32_t event);

OSI_EXTERN_C_END

#endif

/* The fatal-error path.
 *
 * Every fatal error ends in the blue screen: the registers are saved, the
 * modem processor is told, the context and a core dump are written to RAM
 * that survives a reset, the handlers that drivers registered run (a debug
 * port keeps answering the host tool through them), the thread dump is
 * written, and then the system either resets (gBsWatchdogReset) or stays in
 * a loop that polls the handlers. Nothing returns from it. */
#ifndef OSI_PANIC_H
#define OSI_PANIC_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Stops the system: traces the caller, records the panic in the profile ring
 * and traps into the blue screen. Never returns. */
void osiPanic(void) OSI_NO_RETURN;
/* The same with the address to report given by the caller. */
void osiPanicAt(uintptr_t address) OSI_NO_RETURN;
/* The same, for the C library's abort and failed assertions. */
void osiPanicPosix(void) OSI_NO_RETURN;
/* The caller address recorded by the last panic (0 when none). */
uintptr_t osiPanicCaller(void);

#define OSI_ASSERT(expr, info)   \
    do {                         \
        if (OSI_UNLIKELY(!(expr))) \
            osiPanic();          \
    } while (0)

/* ---- the blue screen ---- */

#define OSI_BLUE_SCREEN_HANDLER_COUNT 12

/* A driver's part in the blue screen: `enter(param)` once when it starts,
 * `poll(param)` in its loop. Both run with interrupts masked and must poll
 * their hardware. A slot is free when both functions are NULL. */
typedef struct {
    osiCallback_t enter;
    osiCallback_t poll;
    void *param;
} osiBlueScreenHandler_t;

/* Set on the first entry into the blue screen. */
extern bool gIsPanic;
/* When set (by the module maker's watchdog and dump setting), a panic resets
 * the system; otherwise the blue screen keeps polling. */
extern bool gBsWatchdogReset;

bool osiIsPanic(void);
/* Takes the first free slot; false when both functions are NULL or all 12
 * slots are taken. */
bool osiRegisterBlueScreenHandler(osiCallback_t enter, osiCallback_t poll, void *param);

/* Makes the flash that code executes from readable before the blue screen
 * runs from it: waits while a program or erase is in progress, bounded. The
 * blue screen's first entry calls it, with interrupts masked. Start-up names
 * the flash driver's check; NULL (the default) checks nothing. */
typedef void (*osiBlueScreenFlashCheck_t)(void);
void osiSetBlueScreenFlashCheck(osiBlueScreenFlashCheck_t check);

/* The blue screen proper; `info` is the saved register area. Never returns. */
void osiBlueScreen(void *info) OSI_NO_RETURN;
/* The first part of the blue screen, kept in SRAM and run on the blue-screen
 * stack by the exception entry once the registers are stored: makes the
 * flash readable and calls osiBlueScreen. Never returns. */
void osiBlueScreenEntry(void) OSI_NO_RETURN;
/* The entry of a fatal exception whose registers no exception vector stored
 * (a software trap, the simulated core): records what is known in the
 * register area (the faulting address, the interrupted status and the
 * exception's mode; zeros elsewhere) and runs the blue-screen entry. */
void osiExceptionToBlueScreen(uint32_t mode, uintptr_t fault_address, uint32_t interrupted_status) OSI_NO_RETURN;

OSI_EXTERN_C_END

#endif

/* The panic entry and the trap that carries it into the blue screen. */
#include "osi_panic.h"

#include <string.h>

#include "hal_blue_screen.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "osi_trace.h"

namespace {
uintptr_t gPanicCaller;
}

extern "C" {

halBlueScreenRegs_t gBlueScreenRegs;

/* The exception vectors of the chip store every register themselves. This
 * entry serves the faults that reach the blue screen without them: the panic
 * call (a trap in software) and the simulated core, which has no ARM
 * registers at all. What can be known goes into the register area: the
 * faulting address as pc, the status the fault interrupted, and the status
 * the exception entry runs with (the exception's mode, IRQ and FIQ masked).
 * Every other register reads zero, and the dump readers see them as unknown. */
void osiExceptionToBlueScreen(uint32_t mode, uintptr_t fault_address, uint32_t interrupted_status)
{
    cpuRestoreIrqMask(CPSR_I | CPSR_F);
    uint32_t current = cpuGetCpsr();
    memset(&gBlueScreenRegs, 0, sizeof(gBlueScreenRegs));
    gBlueScreenRegs.pc = uint32_t(fault_address);
    gBlueScreenRegs.spsr = interrupted_status;
    gBlueScreenRegs.cpsr = (current & ~CPSR_MODE_MASK) | (mode & CPSR_MODE_MASK) | CPSR_I | CPSR_F;
    osiBlueScreenEntry();
}

void osiPanicAt(uintptr_t address)
{
    uint32_t interrupted = cpuGetCpsr();
    gPanicCaller = address;
    osiTraceText(OSI_TRACE_TAG_LEVEL(LOG_TAG_KERNEL, OSI_LOG_LEVEL_ERROR), "panic, caller %p",
                 reinterpret_cast<void *>(address));
    osiProfileEnter(PROFCODE_PANIC);
    osiExceptionToBlueScreen(CPSR_MODE_UND, address, interrupted);
}

__attribute__((noinline)) void osiPanic(void) { osiPanicAt(OSI_CALLER_ADDRESS()); }

__attribute__((noinline)) void osiPanicPosix(void) { osiPanicAt(OSI_CALLER_ADDRESS()); }

uintptr_t osiPanicCaller(void) { return gPanicCaller; }

} // extern "C"

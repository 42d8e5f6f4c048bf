/* Critical sections: IRQ masked on the one core (FIQ stays live). */
#include "osi_cpu.h"
#include "osi_irq.h"

extern "C" uint32_t osiEnterCritical(void)
{
    return cpuSaveDisableIrq();
}

extern "C" void osiExitCritical(uint32_t status) { cpuRestoreIrqMask(status); }

extern "C" bool osiIsInIsr(void) { return cpuIsInterruptContext() != 0; }

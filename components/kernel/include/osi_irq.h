/* Interrupts, critical sections, busy-wait delays and start-up. */
#ifndef OSI_IRQ_H
#define OSI_IRQ_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef void (*osiIrqHandler_t)(void *ctx);

/* Masks IRQ (not FIQ); returns the saved status for osiExitCritical. Nests. */
uint32_t osiEnterCritical(void);
void osiExitCritical(uint32_t status);
#define osiIrqSave() osiEnterCritical()
#define osiIrqRestore(status) osiExitCritical(status)
/* True in interrupt context (any processor mode but user and system). */
bool osiIsInIsr(void);

void osiIrqInit(void);
bool osiIrqSetHandler(uint32_t irqn, osiIrqHandler_t handler, void *ctx);
bool osiIrqEnable(uint32_t irqn);
bool osiIrqDisable(uint32_t irqn);
bool osiIrqEnabled(uint32_t irqn);
bool osiIrqSetPriority(uint32_t irqn, uint32_t priority);
uint32_t osiIrqGetPriority(uint32_t irqn);
void osiIrqSuspend(void);
void osiIrqResume(uint32_t mode, bool aborted);
bool osiIrqPending(void);
int osiIrqDump(void *mem, int size);

void osiDelayLoops(uint32_t count);
void osiDelayUS(uint32_t us);

/* Start-up stage 1 and the kernel start; neither returns. */
void osiBootStart(void) OSI_NO_RETURN;
void osiKernelStart(void) OSI_NO_RETURN;

OSI_EXTERN_C_END

#endif

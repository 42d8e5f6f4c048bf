/* Hardware spinlocks shared with the modem processor.
 *
 * Each lock is one 32-bit register: reading it returns 0 and takes the lock
 * when it is free (non-zero while either processor holds it); writing the
 * release key frees it. Both processors write the data a lock guards, so
 * every access to such data happens with the lock held. */
#ifndef HAL_SPINLOCK_H
#define HAL_SPINLOCK_H

#include "osi_compiler.h"

#define REG_SPINLOCK_BASE 0x50110000u
#define HAL_SPINLOCK_COUNT 32u
/* Written to a lock's register to release it (fixed by the hardware). */
#define HAL_SPINLOCK_RELEASE_KEY 0x55aa10c5u

/* Locks with a fixed owner agreement with the modem. */
#define HAL_SPINLOCK_ID_ADI 0u         /* the ADI bus to the PMIC */
#define HAL_SPINLOCK_ID_CLOCK_INIT 5u  /* clock start-up */
#define HAL_SPINLOCK_ID_EFUSE 8u       /* the efuse array and its shared open word */
#define HAL_SPINLOCK_ID_UL_BUFFERS 9u  /* the uplink packet-buffer lists */

/* Give-up limits: the other processor holds a lock only for a few register
 * accesses, so anything longer means it has stopped. */
#define HAL_SPINLOCK_TIMEOUT_US 100000u
#define HAL_SPINLOCK_CRITICAL_TIMEOUT_US 1000u

OSI_EXTERN_C_BEGIN

/* Spins, with interrupts masked while trying, until the lock is taken, and
 * returns with interrupts masked; the result is the interrupt state to give
 * back to halHwspinlockRelease. Failing for 100 ms is fatal. */
uint32_t halHwspinlockAcquire(uint32_t id);
/* Releases the lock and restores the interrupt state from the acquire. */
void halHwspinlockRelease(uint32_t state, uint32_t id);

/* The same for callers that have masked interrupts themselves: gives up
 * after 1 ms and returns false. */
bool halHwspinlockAcquireInCritical(uint32_t id);
void halHwspinlockReleaseInCritical(uint32_t id);

OSI_EXTERN_C_END

#endif

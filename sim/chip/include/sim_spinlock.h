/* Model of the hardware spinlocks (register layout in
 * components/hal/include/hal_spinlock.h) and the modem processor's side of
 * them.
 *
 * A read by the application core takes a free lock and returns 0, or
 * returns 1 while either processor holds it. Writing the release key frees
 * the lock whoever holds it (as the hardware does); a release of a lock the
 * modem holds is counted, since this side should never do it except where
 * the start-up protocol says so. Other written values are ignored. Locks are
 * free after power-on.
 *
 * The functions below take the chip lock; they may be called from a host
 * thread that plays the modem processor, or from a firmware thread. */
#ifndef SIM_SPINLOCK_H
#define SIM_SPINLOCK_H

#include <stdint.h>

#include "sim_chip.h"

namespace sim::spinlock {

enum class Holder { None, Ap, Modem };

Holder holder(unsigned id);

/* The modem side takes a free lock (true) or finds it held (false). */
bool modemTryAcquire(unsigned id);
/* The modem side releases a lock it holds (nothing otherwise). */
void modemRelease(unsigned id);
/* The modem side takes a free lock now and releases it `ticks` later on the
 * chip's clock (0: never). False when the lock was held. */
bool modemHoldFor(unsigned id, Tick ticks);

struct Stats {
    uint64_t apTakes = 0;          /* successful reads by the application core */
    uint64_t apBusyReads = 0;      /* reads that found the lock held */
    uint64_t apReleases = 0;       /* release-key writes */
    uint64_t apReleasesOfModem = 0; /* ... of a lock the modem held */
    uint64_t modemTakes = 0;
};
Stats stats(unsigned id);

} // namespace sim::spinlock

#endif

/* Preemption anywhere: a test mode in which the core may also preempt a task
 * at the entry of any function of the firmware.
 *
 * The core normally preempts only at kernel calls and register accesses, so
 * a firmware sequence that lacks a critical section between two such points
 * can never be caught out by a test. A build configured with
 * FW_PREEMPT_ANYWHERE compiles components/ with -finstrument-functions, which
 * calls __cyg_profile_func_enter at every function entry. With the
 * environment variable SIM_PREEMPT_SEED set ("<seed>" or "<seed>:<one in>"),
 * a pseudo-random sequence seeded at every boot picks one entry in <one in>
 * (default 8); there the core acts as if an interrupt had arrived: pending
 * interrupts are taken, a better task that is ready runs, and a task of the
 * same priority that is ready gets its turn, as at a tick. Time does not
 * move, so timing is as in the normal run; the choice of entries repeats for
 * a seed, so a failure reproduces.
 *
 * Outside such a build nothing calls these functions. */
#include <stdlib.h>
#include <string.h>

#include "core.h"
#include "osi_cpu.h"

namespace sim::kernel {

namespace {

struct PreemptAnywhere {
    bool enabled = false;
    uint64_t seed = 0;
    uint32_t oneIn = 8;
    uint64_t state = 0;
    PreemptAnywhereStats stats;
};
PreemptAnywhere gPreempt;

uint64_t nextRandom()
{
    /* xorshift64* */
    uint64_t x = gPreempt.state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    gPreempt.state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

/* The turn a tick would give an equal-priority task, without the tick. */
void timeSlice()
{
    Lock lock(chipLock());
    checkStopping(lock);
    if (tHost->tcb == nullptr || gCore.current != tHost->tcb || inInterrupt() || !gCore.schedulerRunning ||
        gCore.suspendAll > 0 || (gCore.cpsr & CPSR_I))
        return;
    if (gCore.ready[gCore.current->priority].count > 1)
        switchAway(lock);
}

} // namespace

void preemptAnywhereAtBoot()
{
    const char *text = getenv("SIM_PREEMPT_SEED");
    gPreempt = PreemptAnywhere{};
    if (text == nullptr || *text == '\0')
        return;
    char *end = nullptr;
    gPreempt.seed = strtoull(text, &end, 0);
    if (end != nullptr && *end == ':') {
        unsigned long oneIn = strtoul(end + 1, nullptr, 0);
        if (oneIn > 0)
            gPreempt.oneIn = uint32_t(oneIn);
    }
    /* A zero state would stay zero. */
    gPreempt.state = gPreempt.seed * 0x9E3779B97F4A7C15ULL + 1;
    gPreempt.enabled = true;
}

/* At a function entry of the firmware, on any thread. */
void functionEntry()
{
    if (tHost == nullptr || ChipLock::depth() != 0)
        return;
    gPreempt.stats.entries++;
    if (!gPreempt.enabled)
        return;
    /* Only the CPU's holder runs firmware, so the sequence advances in the
     * order the firmware runs. */
    if (nextRandom() % gPreempt.oneIn != 0)
        return;
    gPreempt.stats.chosen++;
    preemptionPoint();
    timeSlice();
}

PreemptAnywhereStats preemptAnywhereStats()
{
    std::lock_guard<ChipLock> lock(chipLock());
    PreemptAnywhereStats stats = gPreempt.stats;
    stats.seeded = gPreempt.enabled;
    return stats;
}

} // namespace sim::kernel

extern "C" {

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *, void *)
{
    sim::kernel::functionEntry();
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *, void *) {}

} // extern "C"

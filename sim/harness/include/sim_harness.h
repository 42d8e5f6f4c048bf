/* Running firmware code in tests: power the simulated chip on, boot the
 * firmware to the running kernel, run a test body as a firmware thread, power
 * off. Every run starts from a fresh chip (RAM cleared, firmware globals reset). */
#ifndef SIM_HARNESS_H
#define SIM_HARNESS_H

#include <stdint.h>

#include <functional>

#include "sim_chip.h"

namespace sim {

struct RunOptions {
    ClockMode clock = ClockMode::Virtual;
    /* The run ends (result.timedOut) once up-time passes this many ms. */
    uint64_t limitMs = 600000;
    /* The test thread: priority and stack, as osiThreadCreate takes them. */
    uint32_t priority = 24;
    uint32_t stackSize = 16384;
    uint32_t eventCount = 32;
};

struct RunResult {
    bool finished = false;  /* the body returned */
    bool panicked = false;  /* osiPanic (or an exception that ends there) stopped the core */
    bool timedOut = false;  /* the up-time limit passed first */
    bool watchdogReset = false; /* the hardware watchdog expired */
    uintptr_t panicCaller = 0;
    uint64_t upTimeMs = 0;  /* up-time when the run ended */
};

/* Test code inside a run executes on a firmware thread, so what it allocates
 * (a failed assertion's message too) comes from the firmware heap. A test that
 * boots more than once in one process should therefore collect what it needs
 * (under a sim::HostAllocScope) and assert after the runs.
 *
 * Boots the firmware (reset entry, stage 1, kernel start) and, once the kernel
 * timer task has run its start-up hook, creates the thread "test" that runs
 * `body`. Returns when the body returns, the core panics or the limit passes. */
RunResult runFirmware(const std::function<void()> &body, const RunOptions &options = {});

} // namespace sim

#endif

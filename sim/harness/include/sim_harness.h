/* Running firmware code in tests: power the simulated chip on, boot the
 * firmware to the running kernel, run a test body as a firmware thread, power
 * off. Every run starts from a fresh chip (RAM cleared, firmware globals reset,
 * a fresh PMIC). runCycles goes on through resets, power-downs and PSM as the
 * hardware would, keeping what the hardware keeps. */
#ifndef SIM_HARNESS_H
#define SIM_HARNESS_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "sim_chip.h"
#include "sim_pmic.h"

namespace sim {

struct RunOptions {
    ClockMode clock = ClockMode::Virtual;
    /* The run ends (result.timedOut) once up-time passes this many ms. With
     * runCycles: per boot, counted from its power-on. */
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
 * comes from the firmware heap, which the next power-on clears. GoogleTest's
 * own records (results, messages, traces) are kept in host memory even there
 * (the test programs' link sees to it), so expectations may sit anywhere; any
 * other data a test wants to keep past the run must be collected under a
 * sim::HostAllocScope.
 *
 * Boots the firmware (reset entry, stage 1, kernel start) and, once the kernel
 * timer task has run its start-up hook, creates the thread "test" that runs
 * `body`. Returns when the body returns, the core panics or the limit passes. */
RunResult runFirmware(const std::function<void()> &body, const RunOptions &options = {});

/* The process's threads as the kernel counts them (under qemu-i386 its own
 * threads count too); -1 when it cannot be read. No thread of a run is left
 * once runFirmware returns. */
int processThreads();

/* ---- power cycles ---- */

/* Why one boot of a cycle run ended. */
enum class BootEnd {
    BodyReturned,  /* the body returned: the run ends here */
    Panic,
    TimeLimit,
    WatchdogReset, /* the chip's watchdog reset the chip */
    Reset,         /* a reset through the PMIC (software reset or PMIC watchdog) */
    PowerDown,     /* the PMIC cut the power (PSM, power-off) */
};

struct BootRecord {
    BootEnd end = BootEnd::BodyReturned;
    uint64_t upTimeMs = 0;     /* chip time from this boot's power-on to its end */
    uintptr_t panicCaller = 0;
    PmicShutdown pmic;         /* what the PMIC saw at the end */
    bool bootsAgain = false;   /* the hardware starts the next boot by itself */
    uint64_t offMs = 0;        /* the chip stayed off this long before the next boot */
};

struct CycleOptions {
    RunOptions run;                /* per boot */
    PmicBattery battery;           /* the PMIC at the start of the run */
    /* A power-down that does not wake the chip by itself ends the run,
     * unless this is non-zero: the power key is pressed that long after. */
    uint64_t powerKeyAfterMs = 0;
};

struct CycleResult {
    std::vector<BootRecord> boots; /* one per boot, in order */
    bool finished = false;         /* the last boot's body returned */
};

/* Boots the chip once per element of `bodies` at most: boot n runs
 * bodies[n] as the thread "test". A boot ends by its body returning (the run
 * ends), a panic or the time limit (the run ends), or a reset or power-down;
 * the next boot then starts as the hardware would: at once after a reset, at
 * the PMIC's wake-up (PSM timer or RTC alarm) after a power-down, or at the
 * power key (CycleOptions). RAM is lost at every boot; the PMIC's always-on
 * registers and RTC, and (across resets) the core-dump buffer, are kept. The
 * run also ends when no body is left for a boot the hardware would start. */
CycleResult runCycles(const std::vector<std::function<void()>> &bodies, const CycleOptions &options = {});

} // namespace sim

#endif

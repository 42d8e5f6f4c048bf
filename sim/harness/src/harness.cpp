/* Runs firmware code in tests on a freshly booted simulated chip, once or
 * through power cycles. */
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "sim_pmic.h"

namespace sim {

namespace {

struct Run {
    const std::function<void()> *body = nullptr;
    RunOptions options;
    bool finished = false;
};

Run *gRun = nullptr;

void testThreadMain(void *)
{
    (*gRun->body)();
    {
        std::lock_guard<ChipLock> lock(chipLock());
        gRun->finished = true;
        kernel::requestStop(kernel::StopReason::PowerOff);
    }
    osiThreadExit();
}

void createTestThread()
{
    osiThreadCreate("test", testThreadMain, nullptr, gRun->options.priority, gRun->options.stackSize,
                    gRun->options.eventCount);
}

struct BootOutcome {
    kernel::StopReason reason = kernel::StopReason::None;
    bool finished = false;
    uint64_t upTimeMs = 0;
    uintptr_t panicCaller = 0;
};

using Retained = std::vector<uint8_t>;

void *coreDumpBuffer() { return reinterpret_cast<void *>(uintptr_t(CONFIG_CORE_DUMP_BUF_ADDRESS)); }

/* One boot, from power-on to the end of the run. The chip stays powered
 * (its clock readable) until the caller calls chipPowerOff. */
BootOutcome bootOnce(const std::function<void()> &body, const RunOptions &options, const Retained *retained)
{
    Run run;
    run.body = &body;
    run.options = options;
    gRun = &run;

    chipPowerOn(options.clock);
    if (retained != nullptr && !retained->empty())
        memcpy(coreDumpBuffer(), retained->data(), retained->size());
    {
        std::lock_guard<ChipLock> lock(chipLock());
        clock().setLimit(options.limitMs * kTicksPerMs);
    }
    kernel::setAfterStartupHook(createTestThread);
    kernel::boot(osiBootStart);

    {
        std::unique_lock<ChipLock> lock(chipLock());
        while (!kernel::stopping()) {
            if (options.clock == ClockMode::Real && clock().limitReached())
                kernel::requestStop(kernel::StopReason::TimeLimit);
            else
                kernel::stateChanged().wait_for(lock, std::chrono::milliseconds(50));
            kernel::watchForStall();
        }
    }
    BootOutcome outcome;
    outcome.reason = kernel::stopReason();
    kernel::powerOff(outcome.reason);
    {
        std::lock_guard<ChipLock> lock(chipLock());
        outcome.finished = run.finished;
        outcome.upTimeMs = clock().now() / kTicksPerMs;
    }
    outcome.panicCaller = osiPanicCaller();
    kernel::setAfterStartupHook(nullptr);
    gRun = nullptr;
    return outcome;
}

/* When and why a powered-down chip powers on again; false when it stays
 * off. */
bool nextPowerOn(const PmicShutdown &pmic, const CycleOptions &options, uint64_t *offMs, uint16_t *source)
{
    bool wakes = false;
    auto consider = [&](uint64_t ms, uint16_t bits) {
        if (!wakes || ms < *offMs) {
            wakes = true;
            *offMs = ms;
            *source = bits;
        }
    };
    if (pmic.event == PmicPowerEvent::PsmPowerDown && pmic.wakeEnabled)
        consider(uint64_t(pmic.wakeTicks) * PMIC_PSM_TICK_MS, PMIC_POR_SRC_PSM_TIMER);
    int64_t alarm = pmicAlarmAfterPowerDownMs();
    if (alarm >= 0)
        consider(uint64_t(alarm), PMIC_POR_SRC_ALARM);
    if (options.powerKeyAfterMs > 0)
        consider(options.powerKeyAfterMs, PMIC_POR_SRC_PBINT);
    return wakes;
}

/* Fills the end of a boot into `record`; true when the hardware starts the
 * next boot by itself (offMs and source then say when and why). */
bool classify(const BootOutcome &outcome, const CycleOptions &options, BootRecord &record, uint16_t *source)
{
    record.upTimeMs = outcome.upTimeMs;
    record.panicCaller = outcome.panicCaller;
    record.pmic = pmicLastShutdown();
    *source = 0;
    switch (outcome.reason) {
    case kernel::StopReason::PowerOff:
        record.end = BootEnd::BodyReturned;
        return false;
    case kernel::StopReason::TimeLimit:
        record.end = BootEnd::TimeLimit;
        return false;
    case kernel::StopReason::WatchdogReset:
        record.end = BootEnd::WatchdogReset;
        /* The reset goes through the PMIC, which latches its cause. */
        pmicSetRegister(PMIC_WDG_RST_FLAG, PMIC_WDG_RST_FLAG_SET);
        return true;
    case kernel::StopReason::ChipReset:
        record.end = BootEnd::Reset;
        /* With the download strap the boot ROM waits for the download tool. */
        return !record.pmic.download;
    case kernel::StopReason::PowerDown:
        record.end = BootEnd::PowerDown;
        return nextPowerOn(record.pmic, options, &record.offMs, source);
    default: /* a panic, or a task that returned (the core spins) */
        record.end = BootEnd::Panic;
        return false;
    }
}

} // namespace

RunResult runFirmware(const std::function<void()> &body, const RunOptions &options)
{
    pmicBatteryInsert();
    BootOutcome outcome = bootOnce(body, options, nullptr);
    chipPowerOff();

    RunResult result;
    result.finished = outcome.finished;
    result.upTimeMs = outcome.upTimeMs;
    result.panicked = outcome.reason == kernel::StopReason::Panic;
    result.timedOut = outcome.reason == kernel::StopReason::TimeLimit;
    result.watchdogReset = outcome.reason == kernel::StopReason::WatchdogReset;
    result.panicCaller = outcome.panicCaller;
    return result;
}

CycleResult runCycles(const std::vector<std::function<void()>> &bodies, const CycleOptions &options)
{
    CycleResult result;
    Retained retained;
    pmicBatteryInsert(options.battery);
    for (size_t n = 0; n < bodies.size(); n++) {
        BootOutcome outcome = bootOnce(bodies[n], options.run, &retained);
        BootRecord record;
        uint16_t source = 0;
        record.bootsAgain = classify(outcome, options, record, &source);
        result.finished = outcome.finished;

        /* External RAM keeps its contents through a reset, not through a
         * power-down: only the core-dump buffer is meant to be read again. */
        bool reset = record.end == BootEnd::Reset || record.end == BootEnd::WatchdogReset;
        if (reset)
            retained.assign(static_cast<uint8_t *>(coreDumpBuffer()),
                            static_cast<uint8_t *>(coreDumpBuffer()) + CONFIG_CORE_DUMP_BUF_SIZE);
        else
            retained.clear();
        if (record.bootsAgain)
            pmicPowerCycle(record.offMs, source);
        chipPowerOff();
        result.boots.push_back(record);
        if (!record.bootsAgain)
            break;
    }
    return result;
}

int processThreads()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    }
    fclose(f);
    return n;
}

} // namespace sim

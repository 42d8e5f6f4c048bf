/* Runs firmware code in tests on a freshly booted simulated chip. */
#include <stdio.h>

#include <mutex>

#include "osi_api.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_kernel.h"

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

} // namespace

RunResult runFirmware(const std::function<void()> &body, const RunOptions &options)
{
    Run run;
    run.body = &body;
    run.options = options;
    gRun = &run;

    chipPowerOn(options.clock);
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
        }
    }
    kernel::StopReason reason = kernel::stopReason();
    kernel::powerOff(reason);

    RunResult result;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        result.finished = run.finished;
        result.upTimeMs = clock().now() / kTicksPerMs;
    }
    result.panicked = reason == kernel::StopReason::Panic;
    result.timedOut = reason == kernel::StopReason::TimeLimit;
    result.watchdogReset = reason == kernel::StopReason::WatchdogReset;
    result.panicCaller = osiPanicCaller();
    chipPowerOff();
    kernel::setAfterStartupHook(nullptr);
    gRun = nullptr;
    return result;
}

} // namespace sim

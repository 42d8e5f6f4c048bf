/* The virtual module: the firmware booted on the simulated chip, on the real
 * clock, with its console on standard output and its trace stream in
 * <run dir>/trace.bin (tools/tracedec decodes it). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "osi_api.h"
#include "task.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "trace_port.h"

namespace {

std::atomic<bool> gQuit{false};
bool gExitAfterBoot = false;

void onSignal(int) { gQuit = true; }

void announceRunning()
{
    sim::module::tracePortAttach();
    OSI_LOGI("kernel running: %u threads, heap %u bytes free", unsigned(uxTaskGetNumberOfTasks()),
             [] {
                 osiMemPoolStat_t stat;
                 return osiMemPoolStat(nullptr, &stat) ? unsigned(stat.avail_size) : 0u;
             }());
    if (gExitAfterBoot)
        sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
}

const char *reasonText(sim::kernel::StopReason reason)
{
    switch (reason) {
    case sim::kernel::StopReason::Panic:
        return "panic";
    case sim::kernel::StopReason::TaskReturned:
        return "a task returned from its entry";
    case sim::kernel::StopReason::WatchdogReset:
        return "watchdog reset";
    case sim::kernel::StopReason::TimeLimit:
        return "time limit";
    default:
        return "power off";
    }
}

} // namespace

int main(int argc, char **argv)
{
    static char outBuffer[8192];
    setvbuf(stdout, outBuffer, _IOLBF, sizeof(outBuffer));
    std::string runDir = "run";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--exit-after-boot") == 0) {
            gExitAfterBoot = true;
        } else if (strcmp(argv[i], "--run-dir") == 0 && i + 1 < argc) {
            runDir = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--exit-after-boot] [--run-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (!sim::module::tracePortOpen(runDir, true))
        return 1;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    printf("virtual module: power on\n");
    sim::chipPowerOn(sim::ClockMode::Real);
    sim::kernel::setAfterStartupHook(announceRunning);
    sim::kernel::boot(osiBootStart);

    {
        std::unique_lock<sim::ChipLock> lock(sim::chipLock());
        while (!gQuit && !sim::kernel::stopping())
            sim::kernel::stateChanged().wait_for(lock, std::chrono::milliseconds(100));
    }
    sim::kernel::StopReason reason = sim::kernel::stopping() ? sim::kernel::stopReason() : sim::kernel::StopReason::PowerOff;
    sim::kernel::powerOff(reason);
    sim::module::tracePortFlush();
    sim::chipPowerOff();
    sim::module::tracePortClose();
    printf("virtual module: stopped (%s)\n", reasonText(reason));
    return reason == sim::kernel::StopReason::PowerOff ? 0 : 1;
}

// The least of the power family: the orderly module reset that the software
// watchdog asks for. The reset runs on its own thread "zorv_shutdown", so the
// caller (the watchdog thread) is never the one that stops.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'W', 'R')

#include "osi_pm.h"
#include "zv_open_internal.h"
#include "zv_rtos.h"

extern "C" {
// Set by the PMU's start-up when this boot followed a software reset.
uint8_t zorv_sw_rst = 0;
}

namespace {

constexpr uint32_t kShutdownPriority = 40;
constexpr uint32_t kShutdownStack = 8192;
constexpr uint32_t kShutdownEvents = 5;
constexpr uint32_t kPauseMs = 50;
constexpr uint32_t kResultBusy = 0x88000001u;

bool gResetRunning = false;

void shutdownMain(void *)
{
    // Let the traces of the cause leave first.
    osiThreadSleep(kPauseMs);
    osiShutdown(OSI_SHUTDOWN_RESET);
    ZV_LOG("reset refused");
    gResetRunning = false;
    osiThreadExit();
}

} // namespace

extern "C" uint32_t zv_power_reset(uint8_t mode)
{
    ZV_LOG("reset mode %d", mode);
    uint32_t critical = osiEnterCritical();
    const bool busy = gResetRunning;
    gResetRunning = true;
    osiExitCritical(critical);
    if (busy)
        return kResultBusy;
    if (osiThreadCreate("zorv_shutdown", shutdownMain, nullptr, kShutdownPriority, kShutdownStack,
                        kShutdownEvents) == nullptr) {
        gResetRunning = false;
        return kResultBusy;
    }
    return 0;
}

/* SIM 1 hot-plug detection on GPIO 4, reported to the AT engine. */
#include "board_internal.h"
#include "osi_api.h"

/* The SIM-detect service and the AT engine's hot-plug handler join the
 * build with their owners; until then the registration is left out. The
 * service's answer is not used here. */
extern "C" void *srvSimDetectRegister(int id, int gpio_id, void (*cb)(int sim, bool inserted)) __attribute__((weak));
extern "C" void atCfwSimHotPlugCB(int sim, bool inserted) __attribute__((weak));

namespace {
constexpr int kSim1 = 1;
constexpr int kSim1DetectGpio = 4;
} // namespace

extern "C" void zorv_sim_hotplug_interruput_init(void)
{
    if (srvSimDetectRegister == nullptr || atCfwSimHotPlugCB == nullptr) {
        OSI_LOGW("sim hot-plug: no SIM-detect service or handler in this build");
        return;
    }
    srvSimDetectRegister(kSim1, kSim1DetectGpio, atCfwSimHotPlugCB);
}

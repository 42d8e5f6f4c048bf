// The network-status light as far as packet data drives it: each SIM's
// light state follows its contexts (activating, up, going down, failed), and
// the state of the light's SIM (SIM 0) sets the blink pattern of the status
// pin through the light-pulse generator. Each state change is one byte store
// made by "ZvDcThread".
#include "drv_pwm.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_open_internal.h"

namespace {

constexpr unsigned kSims = 2;
constexpr uint8_t kLightSim = 0;

enum LightState : uint8_t {
    kRegistered = 7,
    kActivating = 8,
    kDataActive = 9,
    kDeactivating = 12,
};

struct Light {
    uint8_t pdp_active_count;
    uint8_t current_status;
    uint8_t previous_status;
    uint8_t last_sent;
};

Light gLight[kSims] = {{0, 0, 0, 0xFF}, {0, 0, 0, 0xFF}};
drvPwm_t *gLpg;

bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }

// The blink pattern of a state: slow while there is no service, fast once
// registered or carrying data, fastest while data moves, steady during a call.
void drive(uint8_t state)
{
    if (gLpg == nullptr)
        gLpg = drvPwmAcquire(OSI_MAKE_TAG('L', 'P', 'G', ' '));
    if (gLpg == nullptr)
        return;
    if (state <= 6)
        drvLgpStart(gLpg, LGP_PER_2000MS, LGP_ONTIME_200MS);
    else if (state == 11)
        drvLgpStart(gLpg, LGP_PER_125MS, LGP_ONTIME_62MS);
    else if (state == 13)
        drvLgpStart(gLpg, LGP_PER_125MS, LGP_ONTIME_200MS);
    else if (state <= 12)
        drvLgpStart(gLpg, LGP_PER_500MS, LGP_ONTIME_234MS);
    else
        ZV_LOG("led config error!");
}

void switchTo(uint8_t sim, uint8_t state)
{
    Light &l = gLight[sim];
    l.current_status = state;
    if (l.last_sent == state)
        return;
    l.last_sent = state;
    ZV_LOG("Sim%d,net%d", sim, state);
    if (sim == kLightSim)
        drive(state);
}

} // namespace

extern "C" {

void zorv_netlight_deal_pdp_activing(uint8_t nSim, bool is_activing)
{
    if (!validSim(nSim))
        return;
    Light &l = gLight[nSim];
    if (is_activing && l.pdp_active_count == 0) {
        switchTo(nSim, kActivating);
    } else if (!is_activing && l.pdp_active_count == 1 && l.current_status >= kDataActive) {
        l.previous_status = l.current_status;
        switchTo(nSim, kDeactivating);
    }
}

void zorv_netlight_deal_pdp_active_fail(uint8_t nSim, bool is_active_fail)
{
    if (!validSim(nSim))
        return;
    Light &l = gLight[nSim];
    if (is_active_fail && l.pdp_active_count == 0 && l.current_status == kActivating)
        switchTo(nSim, kRegistered);
    else if (!is_active_fail && l.pdp_active_count == 1 && l.current_status == kDeactivating)
        switchTo(nSim, l.previous_status);
}

void zorv_netlight_deal_pdp_change(uint8_t nSim, bool is_active)
{
    if (!validSim(nSim))
        return;
    Light &l = gLight[nSim];
    if (is_active) {
        if (l.pdp_active_count == 0)
            switchTo(nSim, kDataActive);
        l.pdp_active_count++;
    } else if (l.pdp_active_count > 1) {
        l.pdp_active_count--;
    } else {
        l.pdp_active_count = 0;
        if (l.current_status > kRegistered)
            switchTo(nSim, kRegistered);
    }
}

uint8_t zorv_netlight_get_current_status(uint8_t nSim) { return nSim < kSims ? gLight[nSim].current_status : 0; }

} // extern "C"

/* Platform hooks of the USB controller: power domains, clocks, PHY, and the
 * wake lock and clock constraint that keep the system awake while the bus
 * is in use. The simulated chip has no analog PHY tuning: enable and
 * disable only record the PHY state. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'D', 'C', ' ')

#include <stdlib.h>

#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "osi_pm.h"
#include "usb_udc.h"

namespace {

struct UdcPlat {
    osiPmSource_t *pm;
    osiClockConstrainRegistry_t clk;
    bool locked;
    bool phy_on;
    bool clk_on;
};

UdcPlat *plat(udc_t *udc) { return static_cast<UdcPlat *>(udc->platform_priv); }

void holdSystem(UdcPlat *p, bool hold)
{
    if (hold == p->locked)
        return;
    p->locked = hold;
    if (hold) {
        osiPmWakeLock(p->pm);
        osiRequestSysClkActive(&p->clk);
    } else {
        osiReleaseClk(&p->clk);
        osiPmWakeUnlock(p->pm);
    }
}

void setclk(udc_t *udc, bool on) { plat(udc)->clk_on = on; }

void setpower(udc_t *udc, bool on)
{
    halPmuSwitchPower(HAL_POWER_USB, on, false);
    halPmuSwitchPower(HAL_POWER_ANALOG, on, false);
    if (on)
        osiDelayUS(300);
    holdSystem(plat(udc), on);
}

void enable(udc_t *udc) { plat(udc)->phy_on = true; }
void disable(udc_t *udc) { plat(udc)->phy_on = false; }
void suspend(udc_t *udc) { holdSystem(plat(udc), false); }
void resume(udc_t *udc) { holdSystem(plat(udc), true); }

} // namespace

int udcPlatInit(udc_t *udc)
{
    UdcPlat *p = static_cast<UdcPlat *>(calloc(1, sizeof(UdcPlat)));
    if (p == nullptr)
        return -12;
    static const osiPmSourceOps_t kOps = {};
    p->pm = osiPmSourceCreate(OSI_MAKE_TAG('U', 'S', 'B', '2'), &kOps, p);
    if (p->pm == nullptr) {
        free(p);
        return -12;
    }
    osiClockConstrainInit(&p->clk, OSI_MAKE_TAG('U', 'S', 'B', ' '));
    udc->platform_priv = p;
    udc->plat_ops = udcPlatOps_t{setclk, setpower, enable, disable, suspend, resume};
    return 0;
}

void udcPlatExit(udc_t *udc)
{
    UdcPlat *p = plat(udc);
    if (p == nullptr)
        return;
    holdSystem(p, false);
    osiPmSourceDelete(p->pm);
    free(p);
    udc->platform_priv = nullptr;
}

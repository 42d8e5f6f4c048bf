/* The software watchdog service (see srv_wdt.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'W', 'D', 'T')

#include "srv_wdt.h"

#include "drv_wdt.h"
#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"

namespace {

constexpr uint32_t kSleepEntryDelayUs = 1000;

struct srvWdt_t {
    uint32_t max_interval;
    uint32_t feed_interval;
};

srvWdt_t gSrvWdt = {20000, 4000};

void prvShutdownCB(void *, osiShutdownMode_t mode)
{
    if (mode == OSI_SHUTDOWN_POWER_OFF)
        drvWatchdogStop();
    else if (mode == OSI_SHUTDOWN_CANCEL)
        drvWatchdogStart(gSrvWdt.max_interval, gSrvWdt.feed_interval);
}

bool watchdogEnabled() { return (halAdiBusRead(PMIC_MODULE_EN0) & PMIC_MODULE_EN0_WDG) != 0; }

} // namespace

extern "C" bool srvWdtInit(uint32_t max_interval_ms, uint32_t feed_interval_ms)
{
    if (max_interval_ms < feed_interval_ms)
        return false;
    gSrvWdt = srvWdt_t{max_interval_ms, feed_interval_ms};
    return true;
}

extern "C" bool srvWdtStart(void)
{
    if (!drvWatchdogStart(gSrvWdt.max_interval, gSrvWdt.feed_interval))
        return false;
    osiRegisterShutdownCallback(prvShutdownCB, nullptr);
    return true;
}

extern "C" void srvWdtStop(void)
{
    osiUnregisterShutdownCallback(prvShutdownCB, nullptr);
    drvWatchdogStop();
}

/* The driver never reloads a running watchdog with other limits, so the
 * running one is stopped first: left as it was, its short limit would reset
 * the chip in the middle of a long sleep with nobody feeding it. */
extern "C" void srvWdtEnterDeepSleep(int64_t reset_ms)
{
    if (!watchdogEnabled())
        return;
    osiDelayUS(kSleepEntryDelayUs);
    uint32_t limit = reset_ms <= 0 ? 0 : reset_ms >= int64_t(UINT32_MAX) ? UINT32_MAX - 1 : uint32_t(reset_ms);
    drvWatchdogStop();
    if (!drvWatchdogStart(limit, DRV_WDT_NO_FEED))
        OSI_LOGE("sleep watchdog refused for %u ms", unsigned(limit));
}

/* Started again through srvWdtStart, so that a power-off after the sleep
 * still stops it. */
extern "C" void srvWdtExitDeepSleep(void)
{
    if (!watchdogEnabled())
        return;
    srvWdtStop();
    if (gBsWatchdogReset)
        srvWdtStart();
}

extern "C" void srvWdtLimits(uint32_t *max_interval_ms, uint32_t *feed_interval_ms)
{
    if (max_interval_ms != nullptr)
        *max_interval_ms = gSrvWdt.max_interval;
    if (feed_interval_ms != nullptr)
        *feed_interval_ms = gSrvWdt.feed_interval;
}

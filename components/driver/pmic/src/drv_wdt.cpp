/* The PMIC watchdog and its feed timer. */
#include "drv_wdt.h"

#include "hal_pmic_reg.h"
#include "osi_api.h"

namespace {

// The limit is inclusive: 10 ms is accepted, 9 ms is refused.
constexpr uint32_t kMinResetMs = 10;
constexpr uint64_t kWatchdogHz = 32768;

struct drvWdt_t {
    osiWorkQueue_t *wq;
    osiWork_t *feed_work;
    osiTimer_t *feed_timer;
    uint32_t reload_value; /* 0: stopped */
};

drvWdt_t gDrvWdt;

// The load value spans two 16-bit registers, so each feed writes both halves again.
void reload()
{
    halAdiBusWrite(PMIC_WDG_LOAD_HIGH, gDrvWdt.reload_value >> 16);
    halAdiBusWrite(PMIC_WDG_LOAD_LOW, gDrvWdt.reload_value & 0xffffu);
}

void feed(void *)
{
    // A feed already queued when the watchdog is stopped can still run afterwards; the zero makes
    // it do nothing.
    if (gDrvWdt.reload_value != 0)
        reload();
}

// Repeated calls reuse what exists. If only the timer fails, the work item is kept and the next
// call tries the timer again.
bool createFeeder()
{
    if (gDrvWdt.feed_timer != nullptr)
        return true;
    gDrvWdt.wq = osiSysWorkQueueLowPriority();
    if (gDrvWdt.feed_work == nullptr)
        gDrvWdt.feed_work = osiWorkCreate(feed, nullptr, nullptr);
    if (gDrvWdt.feed_work == nullptr)
        return false;
    gDrvWdt.feed_timer = osiTimerCreateWork(gDrvWdt.feed_work, gDrvWdt.wq);
    return gDrvWdt.feed_timer != nullptr;
}

} // namespace

extern "C" bool drvWatchdogStart(uint32_t reset_ms, uint32_t feed_ms)
{
    if (reset_ms < kMinResetMs || !createFeeder())
        return false;
    /* A running watchdog is never restarted with other times underneath its
     * feeder, whatever the feed period. */
    if (gDrvWdt.reload_value != 0)
        return false;
    if (feed_ms != DRV_WDT_NO_FEED && feed_ms > reset_ms)
        return false;
    // 20000 ms gives 655360 ticks, 0xA0000: high half 0xA, low half 0. The product needs 64 bits
    // from 131072 ms on, and the result is capped from 131072000 ms on.
    uint64_t ticks = uint64_t(reset_ms) * kWatchdogHz / 1000;
    gDrvWdt.reload_value = ticks > 0xffffffffu ? 0xffffffffu : uint32_t(ticks);
    // Control is cleared first and set to run last, so counting starts with the module, its clock
    // and the load value in place.
    halAdiBusBatchChange(PMIC_WDG_CTRL, 0xffff, 0,                                                   //
                         PMIC_MODULE_EN0, PMIC_MODULE_EN0_WDG, PMIC_MODULE_EN0_WDG,                  //
                         PMIC_RTC_CLK_EN0, PMIC_MODULE_EN0_WDG, PMIC_MODULE_EN0_WDG,                 //
                         PMIC_WDG_LOAD_HIGH, 0xffff, gDrvWdt.reload_value >> 16,                     //
                         PMIC_WDG_LOAD_LOW, 0xffff, gDrvWdt.reload_value & 0xffffu,                  //
                         PMIC_WDG_CTRL, PMIC_WDG_CTRL_RUN | PMIC_WDG_CTRL_RST_EN,
                         PMIC_WDG_CTRL_RUN | PMIC_WDG_CTRL_RST_EN, 0u);
    if (feed_ms != DRV_WDT_NO_FEED)
        osiTimerStartPeriodicRelaxed(gDrvWdt.feed_timer, feed_ms, OSI_WAIT_FOREVER);
    return true;
}

extern "C" void drvWatchdogStop(void)
{
    if (gDrvWdt.feed_timer != nullptr)
        osiTimerStop(gDrvWdt.feed_timer);
    // Zero also lets drvWatchdogStart accept new times; the feeder objects stay for that next
    // start.
    gDrvWdt.reload_value = 0;
    halAdiBusBatchChange(PMIC_WDG_CTRL, 0xffff, 0,                          //
                         PMIC_MODULE_EN0, PMIC_MODULE_EN0_WDG, 0,           //
                         PMIC_RTC_CLK_EN0, PMIC_MODULE_EN0_WDG, 0, 0u);
}

extern "C" void zorv_dev_feed_wdt(void)
{
    // A watchdog started with DRV_WDT_NO_FEED has no running timer, so this call does not feed it.
    if (!gBsWatchdogReset || gDrvWdt.feed_timer == nullptr || !osiTimerIsRunning(gDrvWdt.feed_timer))
        return;
    OSI_LOGD("zorv feed wdt");
    reload();
}

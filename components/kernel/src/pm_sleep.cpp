/* The sleep decision of the idle task: light sleep, 32 kHz sleep, CPU
 * suspend (PM1) or PSM, chosen from the wake locks, the sources' readiness,
 * the modem side, the next timer and the PSM state. The whole decision runs
 * on the idle task with interrupts masked. */
#include "FreeRTOS.h"
#include "hal_boot.h"
#include "hal_pmu.h"
#include "hal_timer.h"
#include "hal_wdt.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "pm_internal.h"
#include "task.h"

namespace {

using pm::gCtx;

constexpr int64_t kMinDeepSleepMs = 6;
constexpr uint32_t kMinModemIdleTicks32k = 328;
constexpr int64_t kSleepWatchdogMarginMs = 20000;
constexpr uint32_t kPsmShutdownDelayUs = 50000;
constexpr unsigned kTagPowerTimer = OSI_MAKE_TAG('P', 'W', 'T', ' ');
constexpr unsigned kTagLowPowerGpio = OSI_MAKE_TAG('L', 'P', 'G', ' ');
/* This model's feature record enables the USB-suspend (32 kHz) sleep. */
constexpr bool kModelUsbSuspendSleep = true;

bool prvChipSuspendPermitted()
{
    if (gCtx.bt_checker != nullptr && !gCtx.bt_checker())
        return false;
    return halIdleModemAllowsSuspend(kMinModemIdleTicks32k);
}

bool prvDeepSleepAllowed() { return gCtx.started && gCtx.active_list.first == nullptr && prvChipSuspendPermitted(); }

void prvTracePush(bool enable) { osiTraceSetPushEnable(enable); }

void prvEnterSleepCallback(int64_t sleep_ms)
{
    if (zorv_enter_sleep_cb != nullptr)
        zorv_enter_sleep_cb(1, sleep_ms);
}

void prvExitSleepCallback(uint32_t source)
{
    if (zorv_exit_sleep_cb != nullptr)
        zorv_exit_sleep_cb(source);
}

void prvSoftWatchdogEnter(int64_t sleep_ms)
{
    if (srvWdtEnterDeepSleep == nullptr)
        return;
    int64_t limit = sleep_ms > INT64_MAX - kSleepWatchdogMarginMs ? INT64_MAX : sleep_ms + kSleepWatchdogMarginMs;
    srvWdtEnterDeepSleep(limit);
}

void prvSoftWatchdogExit()
{
    if (srvWdtExitDeepSleep != nullptr)
        srvWdtExitDeepSleep();
}

/* The hardware watchdog must not run out while the core sleeps. It is
 * started again after the sleep only when it ran before. */
bool prvHwWatchdogPause()
{
    bool running = (hal::watchdog().load & WDT_LOAD_ENABLE) != 0;
    if (running)
        halSysWdtStop();
    return running;
}

void prvHwWatchdogResume(bool running)
{
    if (running)
        halSysWdtStart();
}

/* ---- source operations ---- */

void prvSuspendAll(osiSuspendMode_t mode)
{
    for (pm::Link *link = gCtx.resume_list.last; link != nullptr; link = link->prev) {
        osiPmSource_t *ps = link->owner;
        if (ps->ops.suspend != nullptr)
            ps->ops.suspend(ps->cb_ctx, mode);
    }
}

void prvResumeAll(osiSuspendMode_t mode, uint32_t source)
{
    for (pm::Link *link = gCtx.resume_list.first; link != nullptr; link = link->next) {
        osiPmSource_t *ps = link->owner;
        if (ps->ops.resume != nullptr)
            ps->ops.resume(ps->cb_ctx, mode, source);
    }
}

/* prepare_abort of `from` and every source before it, in reverse order. */
void prvAbortPreparedFrom(pm::Link *from)
{
    for (pm::Link *link = from; link != nullptr; link = link->prev) {
        osiPmSource_t *ps = link->owner;
        if (ps->ops.prepare_abort != nullptr)
            ps->ops.prepare_abort(ps->cb_ctx);
    }
}

bool prvPrepareAll()
{
    for (pm::Link *link = gCtx.prepare_list.first; link != nullptr; link = link->next) {
        osiPmSource_t *ps = link->owner;
        if (ps->ops.prepare != nullptr && !ps->ops.prepare(ps->cb_ctx)) {
            prvAbortPreparedFrom(link);
            return false;
        }
    }
    return true;
}

/* ---- the up-time across a power-down ---- */

struct TickReference {
    int64_t up_tick;
    uint32_t count32k;
};

TickReference prvSaveTickReference() { return {osiUpHWTick(), hal::timer32k().count32k}; }

/* Where the 2 MHz counter stopped during the power-down, the 32 kHz counter
 * did not: the up-time is the saved one plus the 32 kHz ticks since (each
 * 15625/256 ticks of 2 MHz). Where it ran on, the up-time is right already
 * and only a gap larger than one 32 kHz tick is filled. */
void prvRebuildUpTime(const TickReference &ref)
{
    uint32_t elapsed32k = hal::timer32k().count32k - ref.count32k;
    int64_t rebuilt = ref.up_tick + int64_t(elapsed32k) * 15625 / 256;
    if (rebuilt - osiUpHWTick() > 15625 / 256)
        osiSetUpHWTick(rebuilt);
}

/* ---- the sleeps ---- */

void prvLightSleep(uint32_t idle_tick)
{
    bool reprogrammed = osiTimerLightSleep(idle_tick);
    bool watchdog = prvHwWatchdogPause();
    osiProfileEnter(PROFCODE_LIGHT_SLEEP);
    cpuWaitForInterrupt();
    osiProfileExit(PROFCODE_LIGHT_SLEEP);
    prvHwWatchdogResume(watchdog);
    if (reprogrammed)
        osiTimerWakeupProcess();
}

uint32_t prvChipSleep32k(int64_t sleep_ms)
{
    TickReference ref = prvSaveTickReference();
    uint32_t source = halSleep32k(sleep_ms);
    prvRebuildUpTime(ref);
    osiTimerWakeupProcess();
    return source;
}

void prvSleep32k(uint32_t idle_tick)
{
    int64_t sleep_ms = osiTimerDeepSleepTime(idle_tick);
    if (!kModelUsbSuspendSleep || !prvDeepSleepAllowed() || sleep_ms < kMinDeepSleepMs) {
        prvLightSleep(idle_tick);
        return;
    }
    prvTracePush(false);
    OSI_LOGD("32k sleep %lld ms", static_cast<long long>(sleep_ms));
    pm::suspendTagged(kTagPowerTimer, OSI_SUSPEND_PM0);
    pm::suspendTagged(kTagLowPowerGpio, OSI_SUSPEND_PM0);
    prvEnterSleepCallback(sleep_ms);
    prvSoftWatchdogEnter(sleep_ms);
    bool watchdog = prvHwWatchdogPause();

    /* The 32 kHz sleep powers the core down as a suspend does: it counts
     * as deep sleep in the profile. */
    osiProfileEnter(PROFCODE_DEEP_SLEEP);
    uint32_t source = prvChipSleep32k(sleep_ms);
    osiProfileExit(PROFCODE_DEEP_SLEEP);

    OSI_LOGD("32k sleep wake source 0x%x", unsigned(source));
    pm::resumeTagged(kTagPowerTimer, OSI_SUSPEND_PM0, source);
    pm::resumeTagged(kTagLowPowerGpio, OSI_SUSPEND_PM0, source);
    prvExitSleepCallback(source);
    prvHwWatchdogResume(watchdog);
    prvSoftWatchdogExit();
    prvTracePush(true);
}

uint32_t prvChipSuspendAndResume(int64_t sleep_ms)
{
    TickReference ref = prvSaveTickReference();
    osiIrqSuspend();
    uint32_t source = halCpuSuspend(OSI_SUSPEND_PM1, sleep_ms);
    bool aborted = (source & HAL_WAKE_SOURCE_ABORTED) != 0;
    osiIrqResume(OSI_SUSPEND_PM1, aborted);
    if (!aborted)
        prvRebuildUpTime(ref);
    return source;
}

void prvDeepSleep(uint32_t idle_tick)
{
    int64_t sleep_ms = osiTimerDeepSleepTime(idle_tick);
    if (sleep_ms < kMinDeepSleepMs) {
        prvAbortPreparedFrom(gCtx.prepare_list.last);
        prvLightSleep(idle_tick);
        return;
    }
    prvTracePush(false);
    prvEnterSleepCallback(sleep_ms);
    prvSuspendAll(OSI_SUSPEND_PM1);
    prvSoftWatchdogEnter(sleep_ms);
    bool watchdog = prvHwWatchdogPause();

    osiProfileEnter(PROFCODE_DEEP_SLEEP);
    uint32_t source = prvChipSuspendAndResume(sleep_ms);
    osiProfileExit(PROFCODE_DEEP_SLEEP);

    prvHwWatchdogResume(watchdog);
    prvSoftWatchdogExit();
    prvResumeAll(OSI_SUSPEND_PM1, source);
    prvExitSleepCallback(source);
    osiTimerWakeupProcess();
    prvTracePush(true);
}

/* PSM: the whole system powers down and boots again at the wake-up. Returns
 * when PSM is not possible now or its data could not be saved. */
void prvTryPsm()
{
    int64_t wake = pm::psmWakeupUptime();
    if (wake == INT64_MAX)
        return;
    int64_t ahead = wake - osiUpTime();
    if (ahead < 150)
        return;

    pm::psmDataReset();
    pm::runShutdownCallbacks(OSI_SHUTDOWN_PSM_SLEEP);
    if (srvWdtEnterDeepSleep != nullptr)
        srvWdtEnterDeepSleep(ahead + ahead / 2);
    osiPsmKernelData_t kdata;
    pm::psmFillKernelData(&kdata);
    halPmuPsmPrepare();
    osiChipPsmDataSave(&kdata);
    osiPsmDataSave(OSI_PSMDATA_OWNER_KERNEL, &kdata, sizeof(kdata));
    if (!pm::psmDataWriteFile()) {
        OSI_LOGE("psm: data not saved, staying up");
        return;
    }
    OSI_LOGI("psm: power down, wake-up at %lld ms", static_cast<long long>(wake));
    osiDelayUS(kPsmShutdownDelayUs);
    halShutdown(OSI_SHUTDOWN_PSM_SLEEP, wake);
}

} // namespace

extern "C" {

void osiIdleHook(void)
{
    if (zv_idle_task_hook != nullptr)
        zv_idle_task_hook();
}

void osiIdleSleep(uint32_t idle_tick) { osiPmSleep(idle_tick); }

void osiPmSleep(uint32_t idle_tick)
{
    /* `idle_tick` ticks of idleness: the first task is due at that kernel
     * tick. The next tick interrupt is one period away, so the tick may be
     * late by one period less for the wake-up to fall on that tick. */
    if (idle_tick != OSI_TIMER_IDLE_TICK_IGNORE && idle_tick > 0)
        idle_tick--;
    uint32_t critical = osiEnterCritical();
    if (osiIsSleepAbort()) {
        osiExitCritical(critical);
        return;
    }
    if (gCtx.sleep32k_flags != 0) {
        prvSleep32k(idle_tick);
    } else if (!prvDeepSleepAllowed() || !prvPrepareAll()) {
        prvLightSleep(idle_tick);
    } else {
        prvTryPsm();
        prvDeepSleep(idle_tick);
    }
    osiExitCritical(critical);
}

/* The kernel's tickless idle: called with the scheduler suspended when at
 * least two ticks of idleness are expected. */
void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) { osiIdleSleep(uint32_t(expected_idle_ticks)); }

} // extern "C"

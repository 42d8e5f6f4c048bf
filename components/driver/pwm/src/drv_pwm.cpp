/* PWM outputs; see drv_pwm.h. */
#include "drv_pwm.h"

#include "hal_pwm.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_trace.h"
#include "zv_rtos.h"

// Drives the tone, light-pulse and pulse-width outputs through one shared register block, each
// output being a static context that callers hold by pointer. drvPwmAcquire finds the context by
// its tag and opens it; the set, start and stop calls do nothing on a context that is not open.
// Starting a tone or light pulse sets the PWM bit in the clock mode register and a flag in the
// context. The power-management callbacks read these flags to drop the bit on suspend and to put
// it back through a delayed timer after resume.
struct drvPwm {
    uint32_t name;
    bool opened;
    bool clk_lock; /* the output needs the system clock */
    bool pwt_start;
    hal::Pwm *hw_pwm;
    osiPmSource_t *pm_source;
    bool lgp_strat;
};

namespace {

constexpr uint32_t kResumeDelayMs = 2000;
constexpr uint32_t kUnlimitedSlack = 0xFFFFFFFFu;

drvPwm gDrvPWTCtx = {OSI_MAKE_TAG('P', 'W', 'T', ' '), false, true, false, nullptr, nullptr, false};
drvPwm gDrvLPGCtx = {OSI_MAKE_TAG('L', 'P', 'G', ' '), false, false, false, nullptr, nullptr, false};
drvPwm gDrvPWL0Ctx = {OSI_MAKE_TAG('P', 'W', 'L', '0'), false, true, false, nullptr, nullptr, false};
drvPwm gDrvPWL1Ctx = {OSI_MAKE_TAG('P', 'W', 'L', '1'), false, true, false, nullptr, nullptr, false};
drvPwm *const gContexts[] = {&gDrvPWTCtx, &gDrvLPGCtx, &gDrvPWL0Ctx, &gDrvPWL1Ctx};

osiClockConstrainRegistry_t gPwmCLK;
bool gPwmClkInit;
zv_timer_t pwm_sleep_timer;

hal::Pwm &pwm() { return *reinterpret_cast<hal::Pwm *>(REG_PWM_BASE); }
hal::AonClock &aonClock() { return *reinterpret_cast<hal::AonClock *>(REG_AON_CLK_BASE); }

void setClockKept(bool kept)
{
    uint32_t v = aonClock().apb_clk_mode.read();
    aonClock().apb_clk_mode.write(kept ? v | AON_APB_MODE_PWM : v & ~AON_APB_MODE_PWM);
}

bool running(const drvPwm *p) { return p->pwt_start || p->lgp_strat; }

void sleepTimerHandler(void *ctx)
{
    auto *p = static_cast<drvPwm *>(ctx);
    if (running(p))
        setClockKept(true);
    // pmResume also calls this directly when there is no timer, hence the null check. Clearing the
    // pointer makes the next suspend create a new timer.
    if (pwm_sleep_timer != nullptr) {
        zv_rtos_timer_delete(pwm_sleep_timer);
        pwm_sleep_timer = nullptr;
    }
}

void pmSuspend(void *ctx, osiSuspendMode_t)
{
    auto *p = static_cast<drvPwm *>(ctx);
    // A suspend less than two seconds after a resume finds the timer still pending. It is stopped
    // so that it cannot set the clock bit again during the sleep.
    if (pwm_sleep_timer == nullptr)
        zv_rtos_timer_create(&pwm_sleep_timer, nullptr, sleepTimerHandler, p);
    else
        zv_rtos_timer_stop(pwm_sleep_timer);
    if (running(p))
        setClockKept(false);
}

void pmResume(void *ctx, osiSuspendMode_t, uint32_t)
{
    if (pwm_sleep_timer != nullptr)
        zv_rtos_timer_start_relaxed(pwm_sleep_timer, kResumeDelayMs, 0, kUnlimitedSlack);
    else
        sleepTimerHandler(ctx);
}

const osiPmSourceOps_t gPwmPmOps = {pmSuspend, pmResume, nullptr, nullptr};

} // namespace

extern "C" {

drvPwm_t *drvPwmAcquire(uint32_t name)
{
    drvPwm *p = nullptr;
    for (drvPwm *c : gContexts) {
        if (c->name == name)
            p = c;
    }
    if (p == nullptr)
        return nullptr;
    // The open check and the opening are one critical section, so two callers cannot both create a
    // power source. A second acquire returns the same pointer without counting, so one release
    // closes the output for every holder.
    uint32_t critical = osiEnterCritical();
    if (!p->opened) {
        p->pm_source = osiPmSourceCreate(name, &gPwmPmOps, p);
        if (p->pm_source == nullptr) {
            osiExitCritical(critical);
            return nullptr;
        }
        p->hw_pwm = &pwm();
        p->opened = true;
        if (p->clk_lock) {
            if (!gPwmClkInit) {
                osiClockConstrainInit(&gPwmCLK, OSI_MAKE_TAG('P', 'W', 'M', ' '));
                gPwmClkInit = true;
            }
            osiPmWakeUnlock(p->pm_source);
            osiRequestSysClkActive(&gPwmCLK);
        }
    }
    osiExitCritical(critical);
    return p;
}

// Stop the output first: no output register is written here, and once opened is false the stop
// calls return false without touching the hardware.
void drvPwmRelease(drvPwm_t *p)
{
    if (p == nullptr || !p->opened || p->pm_source == nullptr)
        return;
    if (p->clk_lock) {
        osiPmWakeUnlock(p->pm_source);
        osiReleaseClk(&gPwmCLK);
    }
    osiPmSourceDelete(p->pm_source);
    p->pm_source = nullptr;
    p->opened = false;
}

void drvPwtSetPeriodDuty(drvPwm_t *p, uint8_t clk_div, uint16_t period, uint16_t duty)
{
    // Checked before the handle, so an out-of-range value panics even with a null one.
    if (period >= 2048 || duty >= 2048)
        osiPanic();
    if (p == nullptr || !p->opened)
        return;
    hal::Pwm &hw = *p->hw_pwm;
    if (period == 0) {
        hw.pwt_config.write(0);
        return;
    }
    // The enable bit survives, so a running tone changes without a restart. Period 1000 and duty
    // 250 give 1000 << 16 | 250 << 4, plus 1 if enabled.
    uint32_t v = hw.pwt_config.read() & ~(PWT_DUTY_MASK | PWT_PERIOD_MASK);
    v |= (uint32_t(duty) & 0x3FF) << PWT_DUTY_SHIFT | (uint32_t(period) << PWT_PERIOD_SHIFT & PWT_PERIOD_MASK);
    hw.pwt_config.write(v);
    uint32_t clk = aonClock().pwm_clk.read();
    aonClock().pwm_clk.write((clk & ~0xFFu) | clk_div);
}

bool drvPwtStart(drvPwm_t *p)
{
    if (p == nullptr || !p->opened)
        return false;
    setClockKept(true);
    p->hw_pwm->pwt_config.write(p->hw_pwm->pwt_config.read() | PWT_ENABLE);
    p->pwt_start = true;
    return true;
}

bool drvPwtStop(drvPwm_t *p)
{
    if (p == nullptr || !p->opened)
        return false;
    p->hw_pwm->pwt_config.write(0);
    p->pwt_start = false;
    return true;
}

bool drvLgpStart(drvPwm_t *p, drvLpgPer_t period, drvLpgOntime_t on_time)
{
    if (p == nullptr || !p->opened)
        return false;
    setClockKept(true);
    uint32_t v = p->hw_pwm->lpg_config.read() & ~(LPG_ONTIME_MASK | LPG_PERIOD_MASK);
    // LGP_PER_1000MS (3) with LGP_ONTIME_62MS (4) gives 3 << 16 | 4 << 4 | 1, the last bit taking
    // the generator out of reset.
    v |= (uint32_t(on_time) & 0xF) << LPG_ONTIME_SHIFT | (uint32_t(period) & 7) << LPG_PERIOD_SHIFT | LPG_OUT_OF_RESET;
    p->hw_pwm->lpg_config.write(v);
    p->lgp_strat = true;
    return true;
}

bool drvLgpStop(drvPwm_t *p)
{
    if (p == nullptr || !p->opened)
        return false;
    p->hw_pwm->lpg_config.write(0);
    p->lgp_strat = false;
    return true;
}

bool drvPwlStop(drvPwm_t *p, uint8_t id)
{
    if (p == nullptr || !p->opened)
        return false;
    // The id, not the handle, picks the light: a handle for "PWL0" can stop light 1.
    if (id > 1) {
        OSI_LOGE("pwm: no pulse-width light %d", int(id));
        return false;
    }
    (id == 0 ? p->hw_pwm->pwl0_config : p->hw_pwm->pwl1_config).write(PWL_FORCE_L | PWL_CLR_OE);
    return true;
}

} // extern "C"

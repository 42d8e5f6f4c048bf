/* The power manager (see srv_pm.h).
 *
 * Key and charger interrupts only record what happened and queue a work on
 * "srv_pm"; every decision (power on, power down, charge-only) is taken
 * there. The power-on callback runs at most once per boot, whatever the work
 * mode makes the states do. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'R', 'P', 'M')

#include <stdlib.h>

#include "srv_pm.h"

#include "drv_charger.h"
#include "drv_pwrkey.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "srv_kpd.h"
#include "zv_power.h"

// Boot cause, power key and charger events drive a state machine that decides whether the module
// runs, only charges or goes down. srvPmInit builds the one srvPm_t; srvPmRun then picks the start
// state, takes over the present key and charger levels and enters that state. From then on the
// callbacks set flag bits in the status byte of the current state, and works on one queue read
// them and call prvSetState_. srvKpdInit has to run before srvPmInit, because a refused key
// listener makes the creation fail.
struct srvPmEvToken {
    srvPmEvToken *next;
    srvPmEvFunc_t func;
    void *param;
};

namespace {

constexpr uint32_t kPriority = 24;
constexpr uint32_t kStack = 2048;
constexpr unsigned kVbatSamples = 8;
constexpr uint32_t kChargeOnlyCauseMask = OSI_BOOTCAUSE_PWRKEY | OSI_BOOTCAUSE_ALARM | OSI_BOOTCAUSE_CHARGE;

struct srvPmConfig_t {
    srvPmPonFunc_t pon_func;
    void *pon_args;
    bool poff_charge_enable;
};

struct srvPm_t {
    osiWorkQueue_t *wq;
    osiWork_t *charge_plug_work;
    osiWork_t *pk_work;
    osiTimer_t *pk_timer;
    srvKpdLsn_t *pk_lsn;
    srvPmConfig_t config;
    pm_state state;
    srvPmEvToken *ev_head;
    uint8_t status[PM_RUN_COUNT];
    uint32_t vbat_total;
    uint16_t vbat_realtime[kVbatSamples];
    bool running;
    bool powered_on;   /* the power-on callback ran in this boot */
    bool app_pressed;  /* the key state last reported to the application */
};

srvPm_t *gSrvPm = nullptr;

// The reference stays on the byte of the state at the time of the call, so it has to be fetched
// anew after a state change.
uint8_t &status(srvPm_t *pm) { return pm->status[pm->state]; }

bool has(uint8_t s, uint8_t bit) { return (s & bit) != 0; }

void assign(uint8_t &s, uint8_t bit, bool on) { s = on ? uint8_t(s | bit) : uint8_t(s & ~bit); }

void powerDown()
{
    if (zv_pwrkey_shutdown_cb != nullptr) {
        zv_pwrkey_shutdown_cb();
        return;
    }
    zorv_power_set_urc_flag(1);
    zv_power_down(POWD_NORMAL);
}

// With init set, srvPmRun has already stored the state and its status byte, so the same-state
// check and the carry-over are skipped while the entry actions still run.
void prvSetState_(srvPm_t *pm, pm_state ns, bool init)
{
    OSI_LOGI("pk prvSetState_ ns:%d", int(ns));
    if (!init && ns == pm->state)
        return;
    OSI_LOGI("pk state %d -> %d init %d", int(pm->state), int(ns), init);
    // In work mode 0 the state is left as it was: if the shutdown callback returns, a later long
    // press in PM_POWER_ON calls it again.
    if (ns == PM_POWER_OFF && zv_pwrkey_workmode == 0) {
        powerDown();
        return;
    }
    if (!init) {
        // The long-press bits must stay behind. A key held to leave charge-only operation is still
        // down when PM_POWER_ON begins; with SRVPM_STATUS_PK_LONG_PRESSED copied, its release
        // would count as a finished long press and switch the module off at once.
        uint8_t old = pm->status[pm->state];
        pm->status[ns] = uint8_t(old & (SRVPM_STATUS_CHARGE_ATTACHED | SRVPM_STATUS_PK_PRESSED));
    }
    /* Charge-only operation entered at start is what the charger asked for;
     * entered from a running system it means the module goes down and the
     * charger alone restarts it. */
    if (ns == PM_POWER_OFF_CHARGE && zv_pwrkey_workmode == 0 && !init)
        powerDown();
    pm->state = ns;
    if (ns != PM_POWER_ON)
        return;
    OSI_LOGI("pk prvSetState_ PM_POWER_ON");
    /* With work mode 1 the states come and go without a power-down; stage 3
     * must still run only once. */
    if (pm->powered_on) {
        OSI_LOGI("pk already powered on in this boot");
        return;
    }
    pm->powered_on = true;
    pm->config.pon_func(pm->config.pon_args);
}

/* Keypad work, under the keypad lock. */
void prvPkNotifyCB(keyMap_t, keyState_t state, void *ctx)
{
    auto *pm = static_cast<srvPm_t *>(ctx);
    if (!pm->running)
        return;
    // Stopping the timer first keeps an earlier press from marking this one as long, and lets a
    // release before the time is up stay a short press.
    osiTimerStop(pm->pk_timer);
    bool pressed = state == KEY_STATE_PRESS;
    uint32_t critical = osiEnterCritical();
    uint8_t &s = status(pm);
    bool was_long = has(s, SRVPM_STATUS_PK_LONG_PRESSED);
    assign(s, SRVPM_STATUS_PK_PRESSED, pressed);
    // Press, timer, release sets this bit, which prvPkWork waits for in PM_POWER_ON; press and
    // release before the timer leaves both long-press bits clear.
    assign(s, SRVPM_STATUS_PK_LONG_PRESS_REL, was_long && !pressed);
    assign(s, SRVPM_STATUS_PK_LONG_PRESSED, false);
    uint8_t now = s;
    osiExitCritical(critical);
    OSI_LOGI("pk status 0x%x state %d", now, int(pm->state));
    /* The driver publishes the key's level in zv_pwrkey_status from its
     * interrupt, before this runs: the edge is told by what the application
     * last heard, or no callback would ever be called. */
    if (zv_pwrkey_workmode == 1) {
        if (!pm->app_pressed && pressed && zv_pwrkey_press_cb != nullptr)
            zv_pwrkey_press_cb();
        else if (pm->app_pressed && !pressed && zv_pwrkey_release_cb != nullptr)
            zv_pwrkey_release_cb();
    }
    pm->app_pressed = pressed;
    zv_pwrkey_status = pressed ? 1 : 0;
    if (pressed)
        osiTimerStartRelaxed(pm->pk_timer, zv_pwrkey_longpress_ms, OSI_TIMER_RELAXED_UNLIMITED);
    osiWorkEnqueueLast(pm->pk_work, pm->wq);
}

/* Interrupt context. */
void prvPkTimer(void *ctx)
{
    auto *pm = static_cast<srvPm_t *>(ctx);
    uint8_t &s = status(pm);
    // The timer can expire just as the key comes up, so the pressed bit is checked before the
    // press is marked as long.
    if (has(s, SRVPM_STATUS_PK_PRESSED)) {
        s |= SRVPM_STATUS_PK_LONG_PRESSED;
        OSI_LOGI("pk long pressed (%u), wait release", unsigned(zv_pwrkey_longpress_ms));
    }
    osiWorkEnqueueLast(pm->pk_work, pm->wq);
}

void prvPkWork(void *ctx)
{
    auto *pm = static_cast<srvPm_t *>(ctx);
    uint32_t critical = osiEnterCritical();
    uint8_t s = status(pm);
    pm_state state = pm->state;
    osiExitCritical(critical);
    OSI_LOGI("pk work state %d long %d", int(state), has(s, SRVPM_STATUS_PK_LONG_PRESSED));
    // Charge-only operation ends while the key is still held, whereas PM_POWER_ON acts on the
    // release after a long press. A short press changes neither state.
    if (state == PM_POWER_OFF_CHARGE) {
        if (has(s, SRVPM_STATUS_PK_LONG_PRESSED))
            prvSetState_(pm, PM_POWER_ON, false);
    } else if (state == PM_POWER_ON) {
        if (!has(s, SRVPM_STATUS_PK_LONG_PRESS_REL))
            return;
        /* The action is taken once per long press. */
        pm->status[PM_POWER_ON] &= uint8_t(~SRVPM_STATUS_PK_LONG_PRESS_REL);
        bool charging = has(s, SRVPM_STATUS_CHARGE_ATTACHED) && pm->config.poff_charge_enable;
        prvSetState_(pm, charging ? PM_POWER_OFF_CHARGE : PM_POWER_OFF, false);
    }
}

void prvChargeIsrCB(void *ctx, bool attach)
{
    auto *pm = static_cast<srvPm_t *>(ctx);
    OSI_LOGI("pm charger %d", attach);
    uint32_t critical = osiEnterCritical();
    uint8_t &s = status(pm);
    bool changed = has(s, SRVPM_STATUS_CHARGE_ATTACHED) != attach;
    if (changed)
        assign(s, SRVPM_STATUS_CHARGE_ATTACHED, attach);
    osiExitCritical(critical);
    if (changed)
        osiWorkEnqueue(pm->charge_plug_work, pm->wq);
}

void prvChargeWork(void *ctx)
{
    auto *pm = static_cast<srvPm_t *>(ctx);
    // The level is read when the work runs, not when it was queued: an attach quickly followed by
    // a detach reaches the listeners as detached.
    bool attached = has(status(pm), SRVPM_STATUS_CHARGE_ATTACHED);
    switch (pm->state) {
    case PM_POWER_ON:
        for (srvPmEvToken *t = pm->ev_head; t != nullptr; t = t->next)
            t->func(attached, t->param);
        break;
    case PM_POWER_OFF_CHARGE:
        if (!attached)
            prvSetState_(pm, PM_POWER_OFF, false);
        break;
    default:
        OSI_LOGI("pm charger %d in state %d", attached, int(pm->state));
        break;
    }
}

void destroy(srvPm_t *pm)
{
    // The listener goes first: srvKpdListenBreak takes the keypad lock under which prvPkNotifyCB
    // runs, so after it returns no key callback is still using pm, its timer or its works.
    if (pm->pk_lsn != nullptr)
        srvKpdListenBreak(pm->pk_lsn);
    osiTimerDelete(pm->pk_timer);
    if (pm->pk_work != nullptr)
        osiWorkDelete(pm->pk_work);
    if (pm->charge_plug_work != nullptr)
        osiWorkDelete(pm->charge_plug_work);
    if (pm->wq != nullptr)
        osiWorkQueueDelete(pm->wq);
    free(pm);
}

srvPm_t *create(const srvPmConfig_t &config)
{
    if (config.pon_func == nullptr) {
        OSI_LOGE("power manager without a power-on callback");
        osiPanic();
    }
    auto *pm = static_cast<srvPm_t *>(calloc(1, sizeof(srvPm_t)));
    if (pm == nullptr)
        return nullptr;
    pm->config = config;
    pm->state = PM_POWER_OFF;
    pm->wq = osiWorkQueueCreate("srv_pm", 1, kPriority, kStack);
    pm->charge_plug_work = osiWorkCreate(prvChargeWork, nullptr, pm);
    pm->pk_work = osiWorkCreate(prvPkWork, nullptr, pm);
    pm->pk_timer = osiTimerCreate(nullptr, prvPkTimer, pm);
    // A key event can arrive as soon as this returns, even when another object could not be
    // created; running is still false from calloc, so prvPkNotifyCB ignores it.
    pm->pk_lsn = srvKpdListen(KEY_MAP_POWER, prvPkNotifyCB, pm);
    if (pm->wq == nullptr || pm->charge_plug_work == nullptr || pm->pk_work == nullptr || pm->pk_timer == nullptr ||
        pm->pk_lsn == nullptr) {
        destroy(pm);
        return nullptr;
    }
    return pm;
}

pm_state startState(const srvPm_t *pm, bool charger)
{
    if (!pm->config.poff_charge_enable)
        return PM_POWER_ON;
    uint32_t causes = osiGetBootCauses();
    OSI_LOGI("pm boot causes 0x%x", unsigned(causes));
    // The charger must be the sole cause among the masked ones: OSI_BOOTCAUSE_CHARGE alone passes,
    // but together with OSI_BOOTCAUSE_PWRKEY the result differs and the module powers on.
    if ((causes & kChargeOnlyCauseMask) != OSI_BOOTCAUSE_CHARGE)
        return PM_POWER_ON;
    // The charger may be gone again by now; charge-only operation entered without it would see no
    // detach to end it.
    return charger ? PM_POWER_OFF_CHARGE : PM_POWER_ON;
}

} // namespace

extern "C" bool srvPmInit(srvPmPonFunc_t pon_func, void *arg)
{
    srvPmConfig_t config = {pon_func, arg, gSysnvPoffChargeEnable};
    gSrvPm = create(config);
    if (gSrvPm == nullptr) {
        OSI_LOGE("power manager creation failed (charge-only %d)", config.poff_charge_enable);
        return false;
    }
    return true;
}

extern "C" void srvPmRun(void)
{
    srvPm_t *pm = gSrvPm;
    if (pm == nullptr)
        return;
    bool charger = drvChargerGetType() != DRV_CHARGER_TYPE_NONE;
    pm_state ns = startState(pm, charger);
    pm->vbat_total = 0;
    for (uint16_t &sample : pm->vbat_realtime) {
        sample = uint16_t(drvChargerGetVbatRT());
        pm->vbat_total += sample;
    }
    if (ns == PM_POWER_ON)
        OSI_LOGI("pm battery %u mV", unsigned(pm->vbat_total / kVbatSamples));
    OSI_LOGI("pm start state %d", int(ns));
    uint8_t s = 0;
    assign(s, SRVPM_STATUS_CHARGE_ATTACHED, charger);
    assign(s, SRVPM_STATUS_PK_PRESSED, drvpowerkeyState() != 0);
    pm->status[ns] = s;
    pm->state = ns;
    // A key already held at start counts as reported, so in work mode 1 it causes no press
    // callback.
    pm->app_pressed = has(s, SRVPM_STATUS_PK_PRESSED);
    // The state and its status byte have to be filled in before this, since prvChargeIsrCB writes
    // to the byte that pm->state selects.
    drvChargerSetCB(prvChargeIsrCB, pm);
    prvSetState_(pm, ns, true);
    // Set last, so key events that arrive during the power-on callback are ignored.
    pm->running = true;
}

// Listeners are called in PM_POWER_ON only, newest first, and registering does not report the
// present charger level.
extern "C" srvPmEvToken_t *srvPmAddEvNotify(srvPmEv_t ev, srvPmEvFunc_t func, void *param)
{
    if (ev != SRVPM_EV_CHR_HOTPLUG || func == nullptr || gSrvPm == nullptr)
        return nullptr;
    auto *token = static_cast<srvPmEvToken *>(calloc(1, sizeof(srvPmEvToken)));
    if (token == nullptr)
        return nullptr;
    *token = srvPmEvToken{gSrvPm->ev_head, func, param};
    uint32_t critical = osiEnterCritical();
    gSrvPm->ev_head = token;
    osiExitCritical(critical);
    return token;
}

extern "C" pm_state srvPmState(void) { return gSrvPm != nullptr ? gSrvPm->state : PM_POWER_OFF; }
extern "C" uint8_t srvPmStatus(void) { return gSrvPm != nullptr ? gSrvPm->status[gSrvPm->state] : 0; }

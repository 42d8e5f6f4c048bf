/* SIM detection (see srv_sim_detect.h). The pin's edges and the debounce
 * timer both run in interrupt context and are the only ones to touch a
 * SIM's record after registration.
 *
 * The detect level is gSysnvSimVoltTrigMode: 0 when the card pulls the line
 * low (the board pulls it up), 1 when it drives it high. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'I', 'M', 'D')

#include "srv_sim_detect.h"

#include "ats_cfw.h"
#include "drv_gpio.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "zv_sim.h"

namespace {

constexpr uint32_t kInsertDebounceMs = 400;
constexpr uint32_t kSettleMs = 2000;

struct simDetect_t {
    int sim_id;
    simDetectCB_t cb;
    bool connected;
    bool connect_debounce;
    osiTimer_t *debounce_timer;
    uint32_t debounce_count;
    drvGpio_t *gpio;
};

simDetect_t gSim[2];

simDetect_t *simOf(int id) { return id == 1 || id == 2 ? &gSim[id - 1] : nullptr; }

bool detectLevel() { return gSysnvSimVoltTrigMode; }

drvGpioConfig_t pinConfig(bool interrupts)
{
    drvGpioConfig_t cfg = {};
    cfg.mode = DRV_GPIO_INPUT;
    cfg.intr_enabled = interrupts;
    cfg.debounce = true;
    cfg.rising = true;
    cfg.falling = true;
    return cfg;
}

zv_sim_hotplug_debounce_cfg_s debounceSettings()
{
    zv_sim_hotplug_debounce_cfg_s cfg = {};
    zv_sim_get_debounce_cfg(&cfg);
    return cfg;
}

void report(simDetect_t &s, int id, int state)
{
    OSI_LOGI("sim%d detect report 0x%x %d", s.sim_id, id, state);
    if (s.cb != nullptr)
        s.cb(id, state);
}

void forget(simDetect_t &s)
{
    if (s.gpio != nullptr)
        drvGpioClose(s.gpio);
    osiTimerDelete(s.debounce_timer);
    s = simDetect_t{};
}

/* The pin's edge (interrupt context). */
void _simDetectCB(void *ctx)
{
    simDetect_t &s = *static_cast<simDetect_t *>(ctx);
    bool level = drvGpioRead(s.gpio);
    OSI_LOGI("sim%d detect level %d", s.sim_id, level);
    if (level == s.connected)
        return;
    s.connected = level;
    if (level == detectLevel()) {
        s.connect_debounce = true;
        osiTimerStart(s.debounce_timer, kInsertDebounceMs);
        return;
    }
    if (s.connect_debounce) {
        osiTimerStop(s.debounce_timer);
    } else {
        OSI_LOGI("sim%d removed: debounce", s.sim_id);
        srvSimDetectSwitch(s.sim_id, false);
        zv_sim_hotplug_debounce_cfg_s cfg = debounceSettings();
        if (cfg.count != 0) {
            s.debounce_count = cfg.count;
            osiTimerStart(s.debounce_timer, cfg.interval);
        } else {
            osiTimerStart(s.debounce_timer, kSettleMs);
            report(s, s.sim_id, 0);
        }
    }
    s.connect_debounce = false;
}

/* One removal check: false when it decided what follows (a report or the
 * next check), true when the line came back (no report follows). */
bool removalCheck(simDetect_t &s)
{
    zv_sim_hotplug_debounce_cfg_s cfg = debounceSettings();
    bool level = drvGpioRead(s.gpio);
    OSI_LOGI("DEB IO:%d", level);
    if (gAtCfwCtx.init_status[s.sim_id - 1] == 0) {
        OSI_LOGI("DEB dropped!");
        s.debounce_count = 0;
        osiTimerStart(s.debounce_timer, kSettleMs);
        report(s, s.sim_id | SRV_SIM_DETECT_AT_DROPPED, 0);
        return false;
    }
    if (level != detectLevel()) {
        OSI_LOGI("DEB: continue");
        osiTimerStart(s.debounce_timer, cfg.interval);
        if (--s.debounce_count == 0) {
            osiTimerStart(s.debounce_timer, kSettleMs);
            report(s, s.sim_id, 0);
        }
        return false;
    }
    s.debounce_count = 0;
    OSI_LOGI("DEB stop");
    return true;
}

/* The debounce timer (interrupt context). */
void _debounceCB(void *ctx)
{
    simDetect_t &s = *static_cast<simDetect_t *>(ctx);
    bool quiet = false;
    if (s.connect_debounce) {
        s.connect_debounce = false;
    } else {
        OSI_LOGI("DEB cnt:%d", int(s.debounce_count));
        if (s.debounce_count != 0) {
            if (!removalCheck(s))
                return;
            quiet = true;
        }
        OSI_LOGI("DEB enable ISR");
        srvSimDetectSwitch(s.sim_id, true);
    }
    if (drvGpioRead(s.gpio) == detectLevel() && !quiet)
        report(s, s.sim_id, 1);
}

} // namespace

extern "C" bool srvSimDetectSwitch(int id, bool int_enable)
{
    simDetect_t *s = simOf(id);
    if (s == nullptr || s->gpio == nullptr)
        return false;
    s->connected = drvGpioRead(s->gpio);
    drvGpioConfig_t cfg = pinConfig(int_enable);
    return drvGpioReconfig(s->gpio, &cfg);
}

extern "C" bool srvSimDetectRegister(int id, uint32_t gpio_id, simDetectCB_t cb)
{
    simDetect_t *s = simOf(id);
    if (s == nullptr)
        return false;
    forget(*s);
    s->sim_id = id;
    s->cb = cb;
    s->debounce_timer = osiTimerCreate(nullptr, _debounceCB, s);
    /* The line's pull is the board's pad setting: this GPIO block has none. */
    drvGpioConfig_t cfg = pinConfig(false);
    if (s->debounce_timer != nullptr)
        s->gpio = drvGpioOpen(gpio_id, &cfg, _simDetectCB, s);
    if (s->gpio == nullptr || !srvSimDetectSwitch(id, gSysnvSimHotPlug)) {
        OSI_LOGE("sim%d detect on gpio %u failed", id, unsigned(gpio_id));
        forget(*s);
        return false;
    }
    return true;
}

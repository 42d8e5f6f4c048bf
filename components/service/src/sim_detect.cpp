// The SIM-detect service: a detect line per SIM holder, debounced both ways.
// The pin interrupt and the debounce timer run in interrupt context: they
// read the line, start or stop the timer and call the client's callback,
// which only hands the report to a thread.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'D', 'E', 'T')

#include "srv_sim_detect.h"

#include "drv_gpio.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "zorv_board.h"
#include "zv_sim.h"

// What the open API's SIM family and the AT side provide, when linked: the
// debounce settings and the AT side's view of whether the card is there.
extern "C" uint32_t zv_sim_get_debounce_cfg(zv_sim_hotplug_debounce_cfg_s *cfg) __attribute__((weak));
extern "C" uint8_t atCfwSimInitStatus(uint8_t nSim) __attribute__((weak));

namespace {

constexpr int kSims = 2;
constexpr uint32_t kInsertDebounceMs = 400;
constexpr uint32_t kRemovalQuietMs = 2000;
constexpr uint8_t kAlreadyGone = 0x10;

struct SimDetect {
    int id;
    drvGpio_t *gpio;
    osiTimer_t *debounce_timer;
    srvSimDetectCB_t cb;
    bool connected; // the line's last level
    bool connect_debounce;
    uint32_t debounce_count;
};

SimDetect gDetect[kSims];

SimDetect *detectOf(int id) { return id == 1 || id == 2 ? &gDetect[id - 1] : nullptr; }

drvGpioConfig_t lineConfig(bool intr)
{
    drvGpioConfig_t cfg = {};
    cfg.mode = DRV_GPIO_INPUT;
    cfg.intr_enabled = intr;
    cfg.debounce = true;
    cfg.rising = true;
    cfg.falling = true;
    return cfg;
}

// The inserted level of this SIM's holder, from the SIM family's hot-plug
// entry: each SIM keeps its own, whichever was set last.
bool insertedLevel(const SimDetect &d)
{
    gSysnvSimVoltTrigMode = zv_sim_hotplug_get_volttrigger(uint8_t(d.id - 1)) != 0;
    return gSysnvSimVoltTrigMode;
}

zv_sim_hotplug_debounce_cfg_s debounceCfg()
{
    zv_sim_hotplug_debounce_cfg_s cfg = {0, 0};
    if (zv_sim_get_debounce_cfg != nullptr)
        zv_sim_get_debounce_cfg(&cfg);
    return cfg;
}

void report(SimDetect &d, uint8_t id, bool connected)
{
    if (d.cb != nullptr)
        d.cb(id, connected);
}

void onLine(void *ctx)
{
    SimDetect &d = *static_cast<SimDetect *>(ctx);
    const bool level = drvGpioRead(d.gpio);
    OSI_LOGI("sim%d detect line %d", d.id, level);
    if (level == d.connected)
        return;
    d.connected = level;
    if (level == insertedLevel(d)) {
        d.connect_debounce = true;
        osiTimerStart(d.debounce_timer, kInsertDebounceMs);
        return;
    }
    if (d.connect_debounce) {
        osiTimerStop(d.debounce_timer);
    } else {
        OSI_LOGI("sim%d line left the inserted level", d.id);
        srvSimDetectSwitch(d.id, false);
        const zv_sim_hotplug_debounce_cfg_s cfg = debounceCfg();
        if (cfg.count != 0) {
            d.debounce_count = cfg.count;
            osiTimerStart(d.debounce_timer, cfg.interval);
        } else {
            osiTimerStart(d.debounce_timer, kRemovalQuietMs);
            report(d, uint8_t(d.id), false);
        }
    }
    d.connect_debounce = false;
}

void onDebounce(void *ctx)
{
    SimDetect &d = *static_cast<SimDetect *>(ctx);
    bool reportInsertion = true;
    if (d.connect_debounce) {
        d.connect_debounce = false;
    } else {
        OSI_LOGI("DEB cnt:%d", int(d.debounce_count));
        if (d.debounce_count != 0) {
            const zv_sim_hotplug_debounce_cfg_s cfg = debounceCfg();
            const bool level = drvGpioRead(d.gpio);
            OSI_LOGI("DEB IO:%d", level);
            if (atCfwSimInitStatus != nullptr && atCfwSimInitStatus(uint8_t(d.id - 1)) == 0) {
                OSI_LOGI("DEB dropped!");
                d.debounce_count = 0;
                osiTimerStart(d.debounce_timer, kRemovalQuietMs);
                report(d, uint8_t(d.id | kAlreadyGone), false);
                return;
            }
            if (level != insertedLevel(d)) {
                OSI_LOGI("DEB: continue");
                osiTimerStart(d.debounce_timer, cfg.interval);
                if (--d.debounce_count == 0) {
                    osiTimerStart(d.debounce_timer, kRemovalQuietMs);
                    report(d, uint8_t(d.id), false);
                }
                return;
            }
            d.debounce_count = 0;
            OSI_LOGI("DEB stop");
            reportInsertion = false;
        }
        OSI_LOGI("DEB enable ISR");
        srvSimDetectSwitch(d.id, true);
    }
    if (reportInsertion && drvGpioRead(d.gpio) == insertedLevel(d)) {
        OSI_LOGI("sim%d inserted", d.id);
        report(d, uint8_t(d.id), true);
    }
}

void closeLine(SimDetect &d)
{
    if (d.gpio != nullptr)
        drvGpioClose(d.gpio);
    if (d.debounce_timer != nullptr)
        osiTimerDelete(d.debounce_timer);
    d.gpio = nullptr;
    d.debounce_timer = nullptr;
}

} // namespace

extern "C" {

bool srvSimDetectRegister(int id, int gpio_id, srvSimDetectCB_t cb)
{
    SimDetect *d = detectOf(id);
    if (d == nullptr || gpio_id < 0)
        return false;
    closeLine(*d);
    d->id = id;
    d->cb = cb;
    d->connect_debounce = false;
    d->debounce_count = 0;
    d->debounce_timer = osiTimerCreate(nullptr, onDebounce, d);
    // A card that pulls the line low needs the pull-up to read "removed"
    // when it is out; a card that drives it high must not fight a pull.
    // A pin the pull cannot be set on still detects (externally pulled).
    zv_gpio_set_pull(uint8_t(gpio_id < 0xFF ? gpio_id : 0xFF), gSysnvSimVoltTrigMode ? PULL_NONE : PULL_UP);
    const drvGpioConfig_t off = lineConfig(false);
    if (d->debounce_timer != nullptr)
        d->gpio = drvGpioOpen(uint32_t(gpio_id), &off, onLine, d);
    if (d->gpio == nullptr || !srvSimDetectSwitch(id, gSysnvSimHotPlug)) {
        OSI_LOGE("sim%d detect on gpio %d failed", id, gpio_id);
        closeLine(*d);
        return false;
    }
    return true;
}

bool srvSimDetectSwitch(int id, bool int_enable)
{
    SimDetect *d = detectOf(id);
    if (d == nullptr || d->gpio == nullptr)
        return false;
    d->connected = drvGpioRead(d->gpio);
    const drvGpioConfig_t cfg = lineConfig(int_enable);
    return drvGpioReconfig(d->gpio, &cfg);
}

} // extern "C"

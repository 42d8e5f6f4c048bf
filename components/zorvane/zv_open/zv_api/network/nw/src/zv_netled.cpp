// The network light's pins: "ZLEDTASK" hands each state change to
// `led_cfg_cb`, which keeps it as the latest and wakes the task "zv_netled";
// the task puts the latest state on two module pins. The
// status pin (5) blinks through the light-pulse generator with a pattern per
// state; the mode pin (6, GPIO 22) is high while the light's SIM is
// registered on LTE. An application that claims either pin as a GPIO keeps
// it until it lets go; the task then takes it back at the next change.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'L', 'D')

#include "drv_pwm.h"
#include "osi_api.h"
#include "zorv_board.h"
#include "zv_common.h"
#include "zv_gpio.h"
#include "zv_nw.h"
#include "zv_open_internal.h"
#include "zv_pwm.h"
#include "zv_rtos.h"

extern "C" {

// Set by the porting layer's GPIO calls when an application claims module
// pin 5 (status) or 6 (mode): "Used" while it holds the pin, "Pre" until
// this task has taken the pin back.
uint8_t PinNetStatusUsed = 0;
uint8_t PinNetStatusUsedPre = 0;
uint8_t PinNetModeUsed = 0;
uint8_t PinNetModeUsedPre = 0;

int is_pin_netstatus(uint8_t Physics_pin) { return Physics_pin == 5; }
int is_pin_netmode(uint8_t Physics_pin) { return Physics_pin == 6; }

} // extern "C"

namespace {

constexpr uint32_t kStackSize = 1024;
constexpr uint8_t kPriority = 12;
// One wake-up is enough: the task applies the latest state, not each change.
constexpr uint32_t kQueueDepth = 1;

constexpr uint8_t kModePin = 6;
constexpr uint8_t kModePinGpioFunc = 4;
constexpr uint8_t kModeGpio = 22;
// Pin 126 carries GPIO 22 by default; it gives the line up to the mode pin.
constexpr uint8_t kModeGpioOldPin = 126;
constexpr uint8_t kModeGpioOldPinFunc = 3;
constexpr uint32_t kNetTypeLte = 3;
constexpr uint32_t kLastState = 13;

zv_task_t ledcfg_task = nullptr;
bool gLpgOpen = false;

// The state the pins must show; written on "ZLEDTASK", read by the light
// task, both inside a critical section so that a state is never paired with
// another state's network type.
struct Shown {
    uint32_t state;
    uint32_t type;
};
Shown gLatest = {};

void keepLatest(uint32_t state, uint32_t type)
{
    const uint32_t cs = osiEnterCritical();
    gLatest = {state, type};
    osiExitCritical(cs);
}

Shown latest()
{
    const uint32_t cs = osiEnterCritical();
    const Shown s = gLatest;
    osiExitCritical(cs);
    return s;
}

struct Pattern {
    uint8_t period;
    uint8_t on;
    const char *name;
};

// Slow without service, fast once registered or with a context, fastest
// while data moves; during a call the on-time outlasts the period, so the
// light stays on.
Pattern patternOf(uint32_t state)
{
    if (state <= 6)
        return {LGP_PER_2000MS, LGP_ONTIME_200MS, "slow twinkle"};
    if (state == 11)
        return {LGP_PER_125MS, LGP_ONTIME_62MS, "speed twinkle"};
    if (state == kLastState)
        return {LGP_PER_125MS, LGP_ONTIME_200MS, "keep on"};
    return {LGP_PER_500MS, LGP_ONTIME_234MS, "fast twinkle"};
}

void openGenerator()
{
    const int rc = zv_pwm_open(PWM_LPG);
    gLpgOpen = rc == ZV_PWM_SUCCESS || rc == ZV_PWM_REPEAT_OPEN_ERR;
}

void closeGenerator()
{
    if (!gLpgOpen)
        return;
    zv_pwm_disable(PWM_LPG);
    zv_pwm_close(PWM_LPG);
    gLpgOpen = false;
}

void claimModePin()
{
    zv_pin_set_func(kModeGpioOldPin, kModeGpioOldPinFunc);
    zv_pin_set_func(kModePin, kModePinGpioFunc);
    zv_gpio_init(kModeGpio, GPIO_OUTPUT, PULL_NONE, LVL_LOW);
}

void applyStatusPin(uint32_t state)
{
    if (PinNetStatusUsed) {
        closeGenerator();
        return;
    }
    if (PinNetStatusUsedPre == 1) {
        openGenerator();
        PinNetStatusUsedPre = 0;
    }
    if (state > kLastState) {
        ZV_LOG("led config error!");
        return;
    }
    const Pattern p = patternOf(state);
    OSI_LOGI("%p %d led config %s [%d]", __func__, __LINE__, p.name, int(state));
    if (gLpgOpen)
        zv_pwm_lpg_enable(p.period, p.on);
}

void applyModePin(uint32_t type)
{
    if (PinNetModeUsed)
        return;
    if (PinNetModeUsedPre == 1) {
        claimModePin();
        PinNetModeUsedPre = 0;
    }
    const bool lte = type == kNetTypeLte;
    if (lte)
        ZV_LOG("led config network is 4G");
    else
        ZV_LOG("led config network is not 4G");
    zv_gpio_set_level(kModeGpio, lte ? LVL_HIGH : LVL_LOW);
}

// Runs on "ZLEDTASK", which must never wait for the pins: the state is kept
// before the wake-up is posted, so a wake-up that finds the task's one slot
// taken loses nothing (the one waiting reads this state).
void led_cfg_cb(uint32_t ind_type, uint32_t net_status, uint32_t net_type)
{
    if (ind_type != ZORV_LED_EVENT_STATUS) {
        ZV_LOG("[netled]led config ind error!");
        return;
    }
    OSI_LOGI("%p %d [netled]led config net_status is %d, net_type is %d", __func__, __LINE__, int(net_status),
             int(net_type));
    keepLatest(net_status, net_type);
    zv_event_t ev = {ZORV_LED_EVENT_STATUS, 0, 0, 0};
    if (ledcfg_task != nullptr)
        zv_rtos_event_send_ex(ledcfg_task, &ev, 0);
}

void netledTask(void *param)
{
    OSI_LOGI("%p %d led config thread enter, param 0x%x", __func__, __LINE__, unsigned(uintptr_t(param)));
    // The callback below may run before the creator has stored the handle.
    zv_rtos_task_get_current_ref(&ledcfg_task);
    openGenerator();
    claimModePin();
    zv_ledcfg_callback_register(led_cfg_cb);
    for (;;) {
        zv_event_t ev = {};
        if (zv_event_try_wait(&ev) != 0 || ev.id != ZORV_LED_EVENT_STATUS)
            continue;
        const Shown s = latest();
        applyStatusPin(s.state);
        applyModePin(s.type);
    }
}

// The light switch of "/config/net_lightcfg.nv"; on when the file is missing.
bool lightEnabled()
{
    uint8_t on = 1;
    if (zv_netlight_state_get(&on) != 0)
        return true;
    return on == 1;
}

} // namespace

extern "C" void Vessik_Nw_LedcfgInit(void)
{
    if (!lightEnabled() || ledcfg_task != nullptr)
        return;
    if (zv_rtos_task_create(&ledcfg_task, kStackSize, kPriority, "zv_netled", netledTask, nullptr, kQueueDepth) != 0) {
        ledcfg_task = nullptr;
        ZV_LOG("net led task created failed");
    }
}

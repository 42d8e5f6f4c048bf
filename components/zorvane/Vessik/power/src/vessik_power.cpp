/* The application image's power family over the open API's power functions. */
#include "vessik_power.h"

#include "zv_power.h"

namespace {

constexpr uint32_t kShutdownHoldMs = 500;
// Indexed by the platform's reason, giving the image's number: 3 becomes 4 (RTC alarm) and 4
// becomes 7 (charger). The entries are one byte each, so sizeof is also their count, 8.
constexpr int8_t kUpReason[] = {0, 1, 2, 4, 7, 5, 8, 9};

// Written by the init and deinit calls and read in the key callbacks. Each callback copies it
// once, so the null check and the call use the same pointer even if a deinit clears it in between.
Vessik_PowerKeyCallback volatile user_callback = nullptr;

// If the driver's status cannot be read, the event is dropped and no made-up status is passed on.
void onStatus()
{
    uint8_t status = 0;
    Vessik_PowerKeyCallback cb = user_callback;
    if (zv_get_pwrkey_status(&status) == 0 && cb != nullptr)
        cb(status);
}

void onPress()
{
    if (Vessik_PowerKeyCallback cb = user_callback)
        cb(1);
}

void onRelease()
{
    if (Vessik_PowerKeyCallback cb = user_callback)
        cb(0);
}

// The press and release handlers go first, so that one key event is not reported twice; their
// results do not count towards success.
bool statusMode()
{
    zv_pwrkey_press_cb_unregister();
    zv_pwrkey_release_cb_unregister();
    return zv_pwrkey_shutdown_time_set(kShutdownHoldMs) == 0 && zv_pwrkey_callback_register(onStatus) == 0;
}

} // namespace

extern "C" {

int vessikPowerUpReason(uint8_t platform_reason)
{
    return platform_reason < sizeof(kUpReason) ? kUpReason[platform_reason] : -1;
}

int Vessik_Power_Reset(uint8_t mode) { return zv_power_reset(mode) == 0 ? 0 : -1; }

int Vessik_Power_Down(uint8_t mode) { return zv_power_down(mode) == 0 ? 0 : -1; }

int Vessik_Power_GetUpReason(void)
{
    uint8_t reason = 0;
    if (zv_get_powerup_reason(&reason) != 0)
        return -1;
    return vessikPowerUpReason(reason);
}

int Vessik_Power_GetDownReason(void) { return -1; }

int Vessik_Power_GetBatteryVol(void)
{
    uint32_t mv = 0;
    return zv_get_battery_vol(&mv) == 0 ? int(mv) : -1;
}

int Vessik_Power_Init(Vessik_PowerInitStruct *init)
{
    if (init == nullptr)
        return -1;
    // Stored before the handler is registered, so an event right after registration already finds
    // it. A null user_cb is accepted and events are then ignored.
    user_callback = init->user_cb;
    if (zv_pwrkey_shutdown_time_set(kShutdownHoldMs) != 0 || zv_pwrkey_callback_register(onStatus) != 0)
        return -1;
    return 0;
}

int Vessik_Power_Init_ex(Vessik_PowerInitStruct *init, uint8_t mode)
{
    if (init == nullptr || mode > 1)
        return -1;
    user_callback = init->user_cb;
    bool ok;
    if (mode == 0) {
        ok = statusMode();
    } else {
        zv_pwrkey_callback_unregister();
        ok = zv_pwrkey_press_cb_register(onPress) == 0 && zv_pwrkey_release_cb_register(onRelease) == 0;
    }
    if (!ok)
        return -1;
    // The work mode changes only once the handlers for that mode are registered.
    zv_pwrkey_workmode = mode;
    return 0;
}

int Vessik_Power_DeInit(void)
{
    user_callback = nullptr;
    zv_pwrkey_workmode = 0;
    // Each result is kept in its own variable so that all three unregister calls run; chained with
    // &&, a first failure would skip the rest.
    const bool ok = zv_pwrkey_callback_unregister() == 0;
    const bool press = zv_pwrkey_press_cb_unregister() == 0;
    const bool release = zv_pwrkey_release_cb_unregister() == 0;
    return ok && press && release ? 0 : -1;
}

} // extern "C"

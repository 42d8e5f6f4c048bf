/* The application image's low-power family over the open API's sleep
 * functions. */
#include "vessik_lpm.h"

#include "zorv_linklist.h"
#include "zv_gpio.h"

namespace zorvpm {
// Wraps the open API's wake-lock, automatic-sleep and PSM calls, mostly folding their results into
// 0 or -1. Vessik_LPM_AutoSleepEnable also installs beforeSleep and afterWakeUp, which set the
// board's lines around sleep. Vessik_LPM_Set_PsmTime turns each unit and value pair into bit text
// before passing it on.
extern linklist_handler_t pmsource_list;
}

namespace {

// The board's lines around sleep: pin 82 leaves its UART function and two
// GPIOs hold their levels while the module sleeps.
void beforeSleep()
{
    zv_pin_set_func(82, 3);
    zv_gpio_set_level(12, 1);
    zv_gpio_set_level(11, 0);
}

// Undoes the pin change of beforeSleep; the two GPIO levels are left as they are.
void afterWakeUp() { zv_pin_set_func(82, 4); }

} // namespace

extern "C" {

void vessikPsmTimerText(uint8_t unit, uint8_t value, char text[9])
{
    // The unit takes the top 3 bits: unit 5 and value 10 give 170, or "10101010". A value above 31
    // would spill into the unit.
    const uint8_t octet = uint8_t((unit * 32 + value) & 0xFF);
    for (int bit = 0; bit < 8; bit++)
        text[bit] = (octet & (0x80 >> bit)) ? '1' : '0';
    text[8] = '\0';
}

int Vessik_LPM_WakeLockInit(char *name, int name_size)
{
    const int lock = zv_lpm_wakelock_create(name, name_size);
    return lock > 0 ? lock : -1;
}

int Vessik_LPM_WakeLockDeInit(int lock) { return zv_lpm_wakelock_delete(lock) == 0 ? 0 : -1; }

int Vessik_LPM_WakeLockAcquire(int lock) { return zv_lpm_wakelock_lock(lock) == 0 ? 0 : -1; }

int Vessik_LPM_WakeLockRelease(int lock) { return zv_lpm_wakelock_unlock(lock) == 0 ? 0 : -1; }

int Vessik_LPM_WakeLock_GetLockActiveNum(void)
{
    int count = 0;
    return zv_lpm_wakelock_lockActive_Num(&count) == 0 ? count : -1;
}

int Vessik_LPM_GetWakeLockNum(void)
{
    uint32_t nodes = 0;
    // One node is not counted as a lock, so a list of 1 node gives 0 and an empty list is a
    // failure.
    if (linklist_get_node_cnt(&zorvpm::pmsource_list, &nodes) != 0 || nodes == 0)
        return -1;
    return int(nodes - 1);
}

int Vessik_LPM_AutoSleepEnable(uint8_t flag)
{
    // Registered before sleep is enabled, so the first sleep already runs them.
    if (zv_sleep_register_cb(beforeSleep) != 0 || zv_wakeup_register_cb(afterWakeUp) != 0)
        return -1;
    return zv_autosleep_enable(ZV_SLEEP_FLAG_E(flag)) == 0 ? 0 : -1;
}

int Vessik_LPM_EXSet(uint8_t mode, uint8_t no_data_time, uint16_t punish_time)
{
    return zv_autosleepex_enable(ZV_SLEEP_FLAG_E(mode), no_data_time, punish_time) == 0 ? 0 : -1;
}

uint32_t Vessik_LPM_Set_PsmTime(uint8_t mode, uint8_t tau_unit, uint8_t tau_value, uint8_t act_unit,
                                uint8_t act_value)
{
    char tau[9], active[9];
    vessikPsmTimerText(tau_unit, tau_value, tau);
    vessikPsmTimerText(act_unit, act_value, active);
    return zv_psm_sleep_enable(0, mode != 0, tau, active);
}

int Vessik_LPM_get_PsmTime(zv_psm_info *info)
{
    return info != nullptr && zv_psm_get_info(info, 0) ? 0 : 1;
}

} // extern "C"

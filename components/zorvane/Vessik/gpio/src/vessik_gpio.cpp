/* GPIO pins, the board pin set-up and the network-light switches for the
 * application image. */
#include "vessik_gpio.h"

#include "vessik_pin_map.h"
#include "zorv_board.h"
#include "zv_gpio.h"
#include "zv_nw.h"

extern "C" {

// PinNetStatusUsed, PinNetModeUsed and their "Pre" flags, and the pin
// tests, belong to the network light (zv_netled.cpp): it gives the pins back
// to the light once an application released them.

int Vessik_GPIO_Init(uint32_t gpio, Vessik_GPIOInitStruct *init)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    if (init == nullptr || row == nullptr)
        return -1;
    if (is_pin_netstatus(row->Physics_pin)) {
        PinNetStatusUsed = 1;
        PinNetStatusUsedPre = 1;
    }
    if (is_pin_netmode(row->Physics_pin)) {
        PinNetModeUsed = 1;
        PinNetModeUsedPre = 1;
    }
    if (!vessikTakePinForGpio(row, false))
        return -1;
    return zv_gpio_init(row->internal_pin, init->dir, vessikPullToOpenApi(init->pull), init->value) == 0 ? 0 : -1;
}

int Vessik_GPIO_Deinit(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    if (row == nullptr)
        return -1;
    const int rc = zv_gpio_deinit(row->internal_pin) == 0 ? 0 : -1;
    if (is_pin_netstatus(row->Physics_pin))
        PinNetStatusUsed = 0;
    if (is_pin_netmode(row->Physics_pin))
        PinNetModeUsed = 0;
    return rc;
}

int Vessik_GPIO_GetLevel(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    uint8_t level = 0;
    if (row == nullptr || zv_gpio_get_level(row->internal_pin, &level) != 0)
        return -1;
    return level;
}

int Vessik_GPIO_SetLevel(uint32_t gpio, uint8_t level)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    return row != nullptr && zv_gpio_set_level(row->internal_pin, level) == 0 ? 0 : -1;
}

int Vessik_GPIO_SetDirection(uint32_t gpio, uint8_t dir)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    return row != nullptr && zv_gpio_set_direction(row->internal_pin, dir) == 0 ? 0 : -1;
}

int Vessik_GPIO_GetDirection(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    uint8_t dir = 0;
    if (row == nullptr || zv_gpio_get_direction(row->internal_pin, &dir) != 0)
        return -1;
    return dir;
}

int Vessik_pin_cfg_init(void)
{
    // At most the table's 53 pin rows, up to its end mark.
    for (unsigned n = 0; n + 1 < ZORV_PIN_CFG_ROWS && zorv_pin_cfg_map[n].pin_num != ZORV_PIN_END; n++) {
        const zorv_pin_cfg_t &row = zorv_pin_cfg_map[n];
        zv_pin_set_func(row.pin_num, row.default_func);
        if (row.default_func == row.gpio_func && row.gpio_num != ZORV_PIN_NO_GPIO)
            zv_gpio_init(row.gpio_num, row.gpio_dir, row.gpio_pull, row.gpio_lvl);
    }
    return 0;
}

int Vessik_netlight_enable(uint8_t param) { return zv_netlight_enable(param); }

int Vessik_netlight_state_get(void)
{
    uint8_t state = 0;
    return zv_netlight_state_get(&state) == 0 ? state : -1;
}

} // extern "C"

/* External interrupts for the application image over the open API's GPIO
 * interrupts. */
#include "vessik_extint.h"

#include "vessik_pin_map.h"
#include "zv_gpio.h"

namespace {

constexpr uint8_t kUnknownPull = 255;

uint8_t extIntPull(uint8_t pull) { return pull > 2 ? kUnknownPull : vessikPullToOpenApi(pull); }

} // namespace

extern "C" {

int Vessik_ExtInt_Init(uint32_t gpio, Vessik_ExtIntStruct *cfg)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    if (cfg == nullptr || row == nullptr || !vessikTakePinForGpio(row, true))
        return -1;
    return zv_int_register(row->internal_pin, cfg->gpio_trigger, cfg->gpio_debounce, cfg->gpio_edge,
                           extIntPull(cfg->gpio_pull), cfg->wakeup_eint_cb, cfg->eint_cb) == 0
               ? 0
               : -1;
}

int Vessik_ExtInt_Enable(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    return row != nullptr && zv_int_enable(row->internal_pin) == 0 ? 0 : -1;
}

int Vessik_ExtInt_Disable(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    return row != nullptr && zv_int_disable(row->internal_pin) == 0 ? 0 : -1;
}

int Vessik_ExtInt_Deinit(uint32_t gpio)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    return row != nullptr && zv_gpio_deinit(row->internal_pin) == 0 ? 0 : -1;
}

} // extern "C"

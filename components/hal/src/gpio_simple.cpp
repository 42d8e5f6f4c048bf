#include "hal_gpio_simple.h"

#include "hal_reg.h"

namespace {
hal::Reg<> &reg(uint32_t address) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)); }
} // namespace

extern "C" bool halGpioSetOutput(uint32_t gpio, bool hi)
{
    if (gpio >= HAL_GPIO_SIMPLE_COUNT)
        return false;
    /* The level first, so that the pin never shows the old latch. */
    reg(hi ? REG_GPIO_SET : REG_GPIO_CLR) = 1u << gpio;
    reg(REG_GPIO_OEN_SET_OUT) = 1u << gpio;
    return true;
}

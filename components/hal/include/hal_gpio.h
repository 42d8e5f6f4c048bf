/* The GPIO block: 32 pins, one bit each, set/clear register pairs.
 *
 * `val` reads the pads' levels; `set` reads the output latch. Edge interrupts
 * latch in `int_status` until cleared through `int_clr`; a pin in level mode
 * (`gpint_mode`) shows in `int_status` while its pad is at the enabled level
 * (rising bit: high, falling bit: low). The interrupt line is 80. */
#ifndef HAL_GPIO_H
#define HAL_GPIO_H

#include "hal_gpio_simple.h"
#include "hal_reg.h"

#define REG_GPIO_SIZE 0x100u
#define HAL_SYSIRQ_GPIO 80u
#define HAL_GPIO_COUNT 32u

#ifdef __cplusplus
namespace hal {

struct Gpio {
    Reg<> gpio_oen_val;          /* 0x00 1: input */
    Reg<> gpio_oen_set_out;      /* 0x04 */
    Reg<> gpio_oen_set_in;       /* 0x08 */
    Reg<> gpio_val_reg;          /* 0x0c pad levels */
    Reg<> gpio_set_reg;          /* 0x10 latch high; reads the latch */
    Reg<> gpio_clr_reg;          /* 0x14 latch low */
    Reg<> gpint_ctrl_r_set_reg;  /* 0x18 rising / high */
    Reg<> gpint_ctrl_r_clr_reg;  /* 0x1c */
    Reg<> int_clr;               /* 0x20 */
    Reg<> int_status;            /* 0x24 */
    RegGap<0x10> gap0;           /* 0x28 */
    Reg<> gpint_ctrl_f_set_reg;  /* 0x38 falling / low */
    Reg<> gpint_ctrl_f_clr_reg;  /* 0x3c */
    Reg<> dbn_en_set_reg;        /* 0x40 */
    Reg<> dbn_en_clr_reg;        /* 0x44 */
    Reg<> gpint_mode_set_reg;    /* 0x48 level mode */
    Reg<> gpint_mode_clr_reg;    /* 0x4c */
};
static_assert(sizeof(Gpio) == 0x50, "GPIO block layout");

inline Gpio &gpio() { return *reinterpret_cast<Gpio *>(REG_GPIO_BASE); }

} // namespace hal
#endif

#endif

/* PWM block (always-on): the tone/pulse generator PWT, the light pulse
 * generator LPG and the two pulse-width lights PWL0 and PWL1; with its
 * clock divider and the clock-mode bit that keeps its clock running
 * across sleep. */
#ifndef HAL_PWM_H
#define HAL_PWM_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_PWM_BASE 0x50108000u
#define REG_PWM_SIZE 0x10u
/* The PWM clock divider (low byte) and the always-on APB clock modes sit
 * in a small always-on clock block of their own on this chip. */
#define REG_AON_CLK_BASE 0x50109000u
#define REG_AON_CLK_SIZE 0x08u
#define AON_APB_MODE_PWM (1u << 11)

#define PWT_ENABLE (1u << 0)
#define PWT_DUTY_SHIFT 4
#define PWT_DUTY_MASK (0x3FFu << 4)
#define PWT_PERIOD_SHIFT 16
#define PWT_PERIOD_MASK (0x7FFu << 16)

#define LPG_OUT_OF_RESET (1u << 0)
#define LPG_ONTIME_SHIFT 4
#define LPG_ONTIME_MASK (0xFu << 4)
#define LPG_PERIOD_SHIFT 16
#define LPG_PERIOD_MASK (0x7u << 16)

#define PWL_FORCE_L (1u << 17)
#define PWL_CLR_OE (1u << 21)

#ifdef __cplusplus
namespace hal {

struct Pwm {
    Reg<> pwt_config;  /* 0x00 */
    Reg<> lpg_config;  /* 0x04 */
    Reg<> pwl0_config; /* 0x08 */
    Reg<> pwl1_config; /* 0x0c */
};
static_assert(sizeof(Pwm) == REG_PWM_SIZE, "PWM layout");

struct AonClock {
    Reg<> pwm_clk;      /* 0x00: divider in the low byte */
    Reg<> apb_clk_mode; /* 0x04: set bits keep clocks running in sleep */
};
static_assert(sizeof(AonClock) == REG_AON_CLK_SIZE, "always-on clock layout");

} // namespace hal
#endif

#endif

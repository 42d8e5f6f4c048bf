/* The PWM family: the programmable-period output (PWT), the light-pulse
 * generator (LPG) and the two pulse-width lights (PWL0, PWL1). An output is
 * opened, enabled and disabled any number of times, and closed. */
#ifndef ZV_PWM_H
#define ZV_PWM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { PWM_PWT = 0, PWM_LPG = 1, PWM_PWL0 = 2, PWM_PWL1 = 3, PWM_MAX = 4 } zv_PwmSel;
typedef enum { ZV_PWM_CLOSE = 0, ZV_PWM_OPEN = 1 } zv_pwm_open_staus_e;

typedef enum {
    ZV_PWM_SUCCESS = 0,
    ZV_PWM_EXECUTE_ERR = (int)0x82020001,
    ZV_PWM_INVALID_PARAM_ERR = (int)0x82020002,
    ZV_PWM_FUNC_SET_ERR = (int)0x82020003,
    ZV_PWM_ACQUIRE_ERR = (int)0x82020004,
    ZV_PWM_START_ERR = (int)0x82020005,
    ZV_PWM_STOP_ERR = (int)0x82020006,
    ZV_PWM_REPEAT_OPEN_ERR = (int)0x82020007,
    ZV_PWM_REPEAT_CLOSE_ERR = (int)0x82020008,
    ZV_PWM_CREATE_MUTEX_ERR = (int)0x82020009,
    ZV_PWM_MUTEX_TIMEOUT_ERR = (int)0x8202000A,
} zv_errcode_pwm;

int zv_pwm_open(uint8_t pwm_sel);
int zv_pwm_close(uint8_t pwm_sel);
/* Period code 0..7, high-time code 0..15 (their meaning is the driver's). */
int zv_pwm_lpg_enable(uint8_t period, uint8_t high_time);
/* Divider, period 0..2047, duty 0..1023. */
int zv_pwm_pwt_enable(uint8_t clk_div, uint16_t period, uint16_t duty);
/* Stops the output; it stays open. */
int zv_pwm_disable(uint8_t pwm_sel);

OSI_EXTERN_C_END

#endif

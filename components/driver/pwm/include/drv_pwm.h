/* PWM outputs: "PWT " (tone/pulse generator), "LPG " (light pulse
 * generator), "PWL0" and "PWL1" (pulse-width lights). An open output keeps
 * the PWM clock running across sleep. */
#ifndef DRV_PWM_H
#define DRV_PWM_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    LGP_PER_125MS = 0,
    LGP_PER_250MS = 1,
    LGP_PER_500MS = 2,
    LGP_PER_1000MS = 3,
    LGP_PER_1500MS = 4,
    LGP_PER_2000MS = 5,
    LGP_PER_2500MS = 6,
    LGP_PER_3000MS = 7,
} drvLpgPer_t;

/* On-time steps of about 15.6 ms: 1 is 15.6 ms ... 15 is 234 ms. */
typedef enum {
    LGP_ONTIME_UNDEFINE = 0,
    LGP_ONTIME_15_6MS, LGP_ONTIME_31_2MS, LGP_ONTIME_46_8MS, LGP_ONTIME_62MS, LGP_ONTIME_78MS,
    LGP_ONTIME_94MS, LGP_ONTIME_110MS, LGP_ONTIME_125MS, LGP_ONTIME_140MS, LGP_ONTIME_156MS,
    LGP_ONTIME_172MS, LGP_ONTIME_188MS, LGP_ONTIME_200MS, LGP_ONTIME_218MS, LGP_ONTIME_234MS,
} drvLpgOntime_t;

typedef struct drvPwm drvPwm_t;

/* NULL for an unknown name or when memory is short. */
drvPwm_t *drvPwmAcquire(uint32_t name);
void drvPwmRelease(drvPwm_t *pwm);
/* Period or duty of 2048 or more is a programming error (panic); period 0
 * stops the tone. */
void drvPwtSetPeriodDuty(drvPwm_t *pwm, uint8_t clk_div, uint16_t period, uint16_t duty);
bool drvPwtStart(drvPwm_t *pwm);
bool drvPwtStop(drvPwm_t *pwm);
bool drvLgpStart(drvPwm_t *pwm, drvLpgPer_t period, drvLpgOntime_t on_time);
bool drvLgpStop(drvPwm_t *pwm);
bool drvPwlStop(drvPwm_t *pwm, uint8_t id);

OSI_EXTERN_C_END

#endif

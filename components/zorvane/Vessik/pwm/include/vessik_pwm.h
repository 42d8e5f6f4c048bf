/* PWM 0 of the application image on its 200 MHz output clock. */
#ifndef VESSIK_PWM_H
#define VESSIK_PWM_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

int Vessik_PWM_Init(uint32_t n);
int Vessik_PWM_Deinit(uint32_t n);
/* Frequency at least 100 Hz, duty 0..1; 0 or -1. */
int Vessik_PWM_Start(uint32_t n, double frequency, float duty);
int Vessik_PWM_Stop(uint32_t n);

typedef struct {
    uint32_t divider;
    uint32_t period;
    uint32_t duty;
} Vessik_PwmSetting;

/* The search behind Vessik_PWM_Start: false when no setting fits. */
bool vessikPwmSetting(double frequency, float duty, Vessik_PwmSetting *out);

OSI_EXTERN_C_END

#endif

/* Power of the application image. The power-key callback runs in the power
 * key's callback context with 1 (pressed) or 0 (released), or with the key
 * status read from the driver. */
#ifndef VESSIK_POWER_H
#define VESSIK_POWER_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef void (*Vessik_PowerKeyCallback)(uint32_t status);

typedef struct {
    Vessik_PowerKeyCallback user_cb;
} Vessik_PowerInitStruct;

int Vessik_Power_Reset(uint8_t mode);
int Vessik_Power_Down(uint8_t mode);
/* 0 other, 1 power key, 2 reset pin, 4 RTC alarm, 5 watchdog, 7 charger,
 * 8 PSM wake-up, 9 restart after a crash; -1 on failure. */
int Vessik_Power_GetUpReason(void);
/* Not supported: -1. */
int Vessik_Power_GetDownReason(void);
int Vessik_Power_GetBatteryVol(void); /* mV or -1 */
int Vessik_Power_Init(Vessik_PowerInitStruct *init);
/* Mode 0: one status callback; mode 1: press (1) and release (0). */
int Vessik_Power_Init_ex(Vessik_PowerInitStruct *init, uint8_t mode);
int Vessik_Power_DeInit(void);

/* The platform's power-up reason in the image's numbering; -1 above 7. */
int vessikPowerUpReason(uint8_t platform_reason);

OSI_EXTERN_C_END

#endif

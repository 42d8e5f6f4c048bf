/* The power key on EIC input 1 (low while pressed). */
#ifndef DRV_PWRKEY_H
#define DRV_PWRKEY_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    PWR_STATE_PRESS = 1,
    PWR_STATE_RELEASE = 2,
} pwrState_t;

typedef void (*pwrkeyCB_t)(pwrState_t event, void *param);

/* `mask`: the events wanted (PWR_STATE_* bits). */
void drvPwrkeyEnable(pwrkeyCB_t cb, uint32_t mask, void *param);
uint8_t drvpowerkeyState(void);
/* Reads the key again and publishes it (end of start-up stage 2). */
void zorv_power_key_status_refresh(void);

/* The open API's power-key status byte: 1 while pressed. */
extern uint8_t zv_pwrkey_status;

OSI_EXTERN_C_END

#endif

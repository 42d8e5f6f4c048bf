/* The SIM of the application image. PINs and PUKs are at most 8 characters
 * (longer ones are refused). */
#ifndef VESSIK_SIM_H
#define VESSIK_SIM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* 0 not inserted, 1 ready, 2 PIN, 3 PUK, ... 18 busy, 19 blocked, 21
 * unknown. */
typedef int32_t Vessik_SIM_Status_e;
#define VESSIK_SIM_SWITCH_DONE 7
#define VESSIK_SIM_SWITCH_FAILED 8

typedef struct {
    char pin[16];
} Vessik_SIMPinInfoStruct;
typedef struct {
    char puk[16];
    char new_pin[16];
} Vessik_SIMUnlockPinInfoStruct;
typedef struct {
    char old_pin[16];
    char new_pin[16];
} Vessik_SIMChangePinInfoStruct;

/* Hot plug: (SIM, 1 inserted or 2 removed, 0). */
typedef void (*Vessik_SIMCallback)(uint8_t sim, uint32_t event, uint32_t param);
typedef void (*Vessik_SIMSwitchCallback)(uint32_t state);

int Vessik_SIM_Add_Event_Handler(Vessik_SIMCallback cb);
/* Hot-plug detection on the module's detect line (GPIO 4 on pin 13):
 * simdet 1 on, 0 off; level 1 when an inserted card drives it high. 0, or 1
 * on failure. */
int Vessik_SIM_SetSimDet(uint8_t sim, uint8_t simdet, uint8_t level);
int Vessik_SIM_GetSimDet(uint8_t sim, uint8_t *simdet, uint8_t *level);
int Vessik_SIM_GetIMSI(uint8_t sim, char *buffer, uint32_t len);
int Vessik_SIM_GetICCID(uint8_t sim, char *buffer, uint32_t len);
/* 0 also when the card holds no number. */
int Vessik_SIM_GetPhoneNumber(uint8_t sim, char *buffer, uint32_t len);
int Vessik_SIM_GetCardStatus(uint8_t sim, Vessik_SIM_Status_e *status);
int Vessik_SIM_PINEnable(uint8_t sim, Vessik_SIMPinInfoStruct *pin);
int Vessik_SIM_PINDisable(uint8_t sim, Vessik_SIMPinInfoStruct *pin);
int Vessik_SIM_PINVerify(uint8_t sim, Vessik_SIMPinInfoStruct *pin);
int Vessik_SIM_PINUnlock(uint8_t sim, Vessik_SIMUnlockPinInfoStruct *info);
int Vessik_SIM_PINChange(uint8_t sim, Vessik_SIMChangePinInfoStruct *info);
/* The result comes on the thread "sim_switch": 7 done, 8 failed. */
int Vessik_SIM_SwitchCard(uint8_t sim, Vessik_SIMSwitchCallback cb);
int Vessik_SIM_GetCurrentSimid(uint8_t *sim);

/* The platform's card status in the image's numbering; -1 above 22. */
int vessikSimStatus(uint32_t platform_status);

OSI_EXTERN_C_END

#endif

/* SIM detection: watches a SIM's detect pin and debounces insertion (400 ms
 * at the detect level) and removal (the open API's debounce settings: count
 * checks `interval` ms apart, or at once with count 0). The callback runs in
 * interrupt context with the SIM id (1 or 2; OR 0x10 when the AT command
 * set already reported the card gone) and 1 inserted or 0 removed. */
#ifndef SRV_SIM_DETECT_H
#define SRV_SIM_DETECT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef void (*simDetectCB_t)(int id, int state);

/* The id's callback marks "gone by the AT side's account". */
#define SRV_SIM_DETECT_AT_DROPPED 0x10

/* id 1 or 2; the pin is opened as an input with debounce on both edges, its
 * interrupt on as gSysnvSimHotPlug says. A pin registered earlier for the
 * SIM is closed first. */
bool srvSimDetectRegister(int id, uint32_t gpio_id, simDetectCB_t cb);
/* Reconfigures the pin with its interrupt on or off, remembering its level
 * first. False for another id or a SIM without a pin. */
bool srvSimDetectSwitch(int id, bool int_enable);

OSI_EXTERN_C_END

#endif

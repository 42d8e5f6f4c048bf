/* The SIM-detect service: watches a SIM holder's detect line (a GPIO) and
 * reports debounced insertions and removals to one callback per SIM. An
 * insertion counts after 400 ms at the inserted level; a removal at once, or
 * after the debounce settings' re-checks of the line. The inserted level is
 * gSysnvSimVoltTrigMode (1 high, 0 low); the line's interrupt starts as
 * gSysnvSimHotPlug. */
#ifndef SRV_SIM_DETECT_H
#define SRV_SIM_DETECT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* cb(id, connected): id 1 or 2 (SIM 0 or 1), or'ed with 0x10 when the AT
 * side already took the card as gone; called in interrupt context. */
typedef void (*srvSimDetectCB_t)(uint8_t id, bool connected);

/* Or'ed into the callback's id when the AT side already took the card as gone. */
#define SRV_SIM_DETECT_AT_DROPPED 0x10

/* Registers SIM `id` (1 or 2) on GPIO `gpio_id`, closing a line registered
 * before for it. False for another id or when the pin or its timer cannot be
 * set up. */
bool srvSimDetectRegister(int id, int gpio_id, srvSimDetectCB_t cb);
/* Switches the line's interrupt on or off (remembering its level); false
 * for another id or a SIM without a line. */
bool srvSimDetectSwitch(int id, bool int_enable);

OSI_EXTERN_C_END

#endif

/* The power manager: decides at start whether the system powers on or stays
 * in charge-only operation, owns the power key's long press (power-down at
 * the release after it) and tells listeners of charger plug changes. */
#ifndef SRV_PM_H
#define SRV_PM_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    PM_POWER_OFF = 0,
    PM_POWER_ON = 1,
    PM_POWER_OFF_CHARGE = 2,
    PM_RUN_COUNT = 3,
} pm_state;

typedef enum {
    SRVPM_EV_CHR_HOTPLUG = 0,
    SRVPM_EV_COUNT = 1,
} srvPmEv_t;

/* One byte per state. */
#define SRVPM_STATUS_CHARGE_ATTACHED (1u << 0)
#define SRVPM_STATUS_PK_PRESSED (1u << 1)
#define SRVPM_STATUS_PK_LONG_PRESSED (1u << 2)  /* held for the shutdown time */
#define SRVPM_STATUS_PK_LONG_PRESS_REL (1u << 3) /* released after a long press */

typedef void (*srvPmPonFunc_t)(void *arg);
typedef void (*srvPmEvFunc_t)(bool attached, void *param);
typedef struct srvPmEvToken srvPmEvToken_t;

/* Creates the manager (the keypad service must run). False on failure. */
bool srvPmInit(srvPmPonFunc_t pon_func, void *arg);
/* The start check: on a normal start the power-on callback runs inside this
 * call; on a charge-only start it runs later on "srv_pm", once the key is
 * held for the shutdown time. */
void srvPmRun(void);
/* Charger plug changes while powered on, newest token called first. NULL
 * for another event, a NULL func or before srvPmInit. */
srvPmEvToken_t *srvPmAddEvNotify(srvPmEv_t ev, srvPmEvFunc_t func, void *param);

/* For tests and diagnostics: the current state and its status byte. */
pm_state srvPmState(void);
uint8_t srvPmStatus(void);

OSI_EXTERN_C_END

#endif

/* The PMIC's interrupt line (GPIO 6) dispatched to its eight interrupt
 * sources and, through source 4, to the sixteen inputs of its external-
 * interrupt controller (EIC). Callbacks run in the GPIO interrupt context.
 * An EIC input fires once per arming: its handler arms it again. */
#ifndef DRV_PMIC_INTR_H
#define DRV_PMIC_INTR_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_PMIC_INTR_ADC = 0,
    DRV_PMIC_INTR_RTC = 1,
    DRV_PMIC_INTR_WDG = 2,
    DRV_PMIC_INTR_FGU = 3,
    DRV_PMIC_INTR_EIC = 4,
    DRV_PMIC_INTR_AUD = 5,
    DRV_PMIC_INTR_TMR = 6,
    DRV_PMIC_INTR_CAL = 7,
} drvPmicIntrType_t;

typedef enum {
    DRV_PMIC_EIC_CHGR_INT = 0,
    DRV_PMIC_EIC_PBINT = 1,
    DRV_PMIC_EIC_PBINT2 = 2,
    DRV_PMIC_EIC_AUDIO_HEAD_BUTTON = 3,
    DRV_PMIC_EIC_CHGR_CV = 4,
    DRV_PMIC_EIC_AUDIO_HEAD_INSERT = 5,
    DRV_PMIC_EIC_VCHG_OVI = 6,
    DRV_PMIC_EIC_AUDIO_HEAD_INSERT2 = 7,
    DRV_PMIC_EIC_BATDET_OK = 8,
    DRV_PMIC_EIC_EXT_RSTN = 9,
    DRV_PMIC_EIC_EXT_XTL_EN0 = 10,
    DRV_PMIC_EIC_AUDIO_HEAD_INSERT3 = 11,
    DRV_PMIC_EIC_AUDIO_HEAD_INSERT_ALL = 12,
    DRV_PMIC_EIC_EXT_XTL_EN1 = 13,
    DRV_PMIC_EIC_EXT_XTL_EN2 = 14,
    DRV_PMIC_EIC_EXT_XTL_EN3 = 15,
} drvPmicEicType_t;

typedef void (*drvPmicIntrCB_t)(void *ctx);

void drvPmicIntrInit(void);
void drvPmicIntrEnable(uint32_t intr, drvPmicIntrCB_t cb, void *ctx);
void drvPmicEicSetCB(uint32_t eic, drvPmicIntrCB_t cb, void *ctx);
/* Arms one input for `level` (true: high) after `debounce` ms at it. */
void drvPmicEicTrigger(uint32_t eic, uint32_t debounce, bool level);
bool drvPmicEicGetLevel(uint32_t eic);
/* Never confirms a headset insertion: nothing here detects headsets. */
bool drvPmicAudHeadsetInsertConfirm(void);

OSI_EXTERN_C_END

#endif

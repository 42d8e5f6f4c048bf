/* Battery charger: the "charger" thread watches the battery every 10 s,
 * estimates its capacity, warns and asks for shutdown on low voltage, and
 * drives the PMIC's linear charger (start, pulsed charging, end of charge,
 * over-voltage, time-out, re-charge). */
#ifndef DRV_CHARGER_H
#define DRV_CHARGER_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_CHARGER_TYPE_NONE = 0,
    DRV_CHARGER_TYPE_SDP = 1,
    DRV_CHARGER_TYPE_DCP = 2,
    DRV_CHARGER_TYPE_CDP = 3,
    DRV_CHARGER_TYPE_UNKOWN = 4,
} drvChargerType_t;

typedef enum { CHG_IDLE = 0, CHG_STARTING = 1, CHG_CHARGING = 2, CHG_PULSECHARGING = 3, CHG_STOPPING = 4 } chgState_e;
typedef enum {
    CHGMNG_ADP_UNKNOW = 0,
    CHGMNG_ADP_STANDARD = 1,
    CHGMNG_ADP_NONSTANDARD = 2,
    CHGMNG_ADP_USB = 3,
} chgAdapterType_e;
typedef enum {
    CHG_INVALIDREASON = 0,
    CHG_CHARGERUNPLUG = 1,
    CHG_TIMEOUT = 2,
    CHG_VBATEND = 3,
    CHG_CHARGEDONE = 4,
    CHG_OVERVOLTAGE = 5,
    CHG_OVERTEMP = 6,
    CHG_PESUDO_CHARGERUNPLUG = 7,
} chgStopReason_e;

typedef struct {
    chgState_e chgmng_state;
    uint32_t bat_statistic_vol; /* averaged battery mV */
    uint32_t bat_cur_vol;       /* last battery mV */
    uint8_t bat_remain_cap;     /* percent; 255 = not yet computed */
    uint32_t charging_current;  /* mA, averaged */
    uint32_t charging_temperature;
    chgAdapterType_e adp_type;
    chgStopReason_e charging_stop_reason;
    uint32_t chg_vol; /* charger input mV */
} chgStateInfo_t;

typedef void (*drvChargerPlugCB_t)(void *ctx, bool plugged);
typedef void (*drvChargerNoticeCB_t)(void);

void drvChargerInit(void);
/* Also calls `cb` at once with the current plugged state. */
void drvChargerSetCB(drvChargerPlugCB_t cb, void *ctx);
void drvChargerSetNoticeCB(drvChargerNoticeCB_t cb);
drvChargerType_t drvChargerGetType(void);
/* nBcs: 0 no charger, 1 charging, 2 idle; nBcl: percent. */
void drvChargerGetInfo(uint8_t *nBcs, uint8_t *nBcl);
/* The state record as drvChargerGetInfo copies it for applications. */
void drvChargerGetStateInfo(chgStateInfo_t *info);
uint32_t drvChargerGetVbatRT(void);
void drvChargeEnable(void);
void drvChargeDisable(void);
uint8_t zorv_get_bat_capicity(void);
uint32_t zorv_get_vbat_vol(void);

/* Pure helpers (exposed for their tests): percent for an averaged battery
 * voltage, and the smoothing against the stored percentage. */
uint8_t drvChargerPercentForVoltage(uint32_t mv);
uint8_t drvChargerSmoothPercent(uint8_t stored, uint8_t fresh, bool charging);

OSI_EXTERN_C_END

#endif

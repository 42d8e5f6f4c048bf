/* The network of the application image. Registration callbacks run on the
 * open API's network thread, in the order they were added; the list must not
 * change while events arrive. */
#ifndef VESSIK_NW_H
#define VESSIK_NW_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    int32_t status;
    int32_t act;
    int32_t lac;
    int32_t cid;
    int32_t psc;
    int32_t reject_cause;
} Vessik_NwRegisterInfoStruct;

typedef struct {
    Vessik_NwRegisterInfoStruct voice_reg;
    Vessik_NwRegisterInfoStruct data_reg;
} Vessik_NwRegisterStatusInfoStruct;

typedef struct {
    struct {
        int32_t rssi, rscp, ecno, bit_error_rate;
    } gsm;
    struct {
        int32_t rssi, rsrp, rsrq, cqi, sinr;
    } lte;
} Vessik_NwSignalStrengthInfoStruct;

typedef struct {
    char long_name[33];
    char short_name[33];
    char mcc[4];
    char mnc[4];
} Vessik_NwOperatorInfoStruct;

typedef struct {
    int32_t net_mode; /* 0 GSM, 5 LTE, 6 or 8 automatic are accepted */
    int32_t roaming_switch;
} Vessik_NwConfigInfoStruct;

typedef struct {
    int32_t flag, cid, mcc, mnc, lac, arfcn, rssi;
    uint8_t bsic;
} Vessik_GSMInfoStruct;
typedef struct {
    int32_t flag, cid, mcc, mnc, psc, uarfcn, rscp;
} Vessik_UMTSInfoStruct;
typedef struct {
    int32_t flag, cid, mcc, mnc, tac, earfcn, rssi, pci, rsrq;
} Vessik_LTEInfoStruct;
typedef struct {
    int32_t gsm_info_valid;
    int32_t gsm_info_num;
    Vessik_GSMInfoStruct gsm_info[7];
    int32_t umts_info_valid;
    int32_t umts_info_num;
    Vessik_UMTSInfoStruct umts_info[7];
    int32_t lte_info_valid;
    int32_t lte_info_num;
    Vessik_LTEInfoStruct lte_info[7];
} Vessik_NwCellInfoStruct;

typedef struct {
    int32_t nw_selection_mode;
    char mcc[4];
    char mnc[4];
    int32_t act; /* 0..7 as the access technologies of 27.007, 10 none */
} Vessik_NwSelectionInfoStruct;

typedef struct {
    char nitz_time[32];
    uint32_t abs_time;
    uint8_t leap_sec;
} Vessik_NwNITZTimeInfoStruct;

/* (SIM, 1 data registration changed, the new registration). */
typedef void (*Vessik_NwCallback)(uint8_t sim, uint32_t event, Vessik_NwRegisterInfoStruct *info);

typedef struct {
    Vessik_NwCallback user_cb;
} Vessik_NwInitStruct;

int Vessik_Nw_Init(Vessik_NwInitStruct *init);
int Vessik_Nw_Deinit(void);
/* The CSQ value; 99 while the radio is off or not searching; -1 on failure. */
int Vessik_Nw_GetCSQ(uint8_t sim);
int Vessik_Nw_GetSignalStrength(uint8_t sim, Vessik_NwSignalStrengthInfoStruct *info);
int Vessik_Nw_GetOperatorName(uint8_t sim, Vessik_NwOperatorInfoStruct *info);
int Vessik_Nw_GetRegisterStatus(uint8_t sim, Vessik_NwRegisterStatusInfoStruct *info);
int Vessik_Nw_SetConfiguration(uint8_t sim, Vessik_NwConfigInfoStruct *info);
int Vessik_Nw_GetConfiguration(uint8_t sim, Vessik_NwConfigInfoStruct *info);
/* The serving cell first, then neighbours; the UMTS part and the LTE rsrq
 * are not filled. */
int Vessik_Nw_GetCellInfo(uint8_t sim, Vessik_NwCellInfoStruct *info);
int Vessik_Nw_GetSelection(uint8_t sim, Vessik_NwSelectionInfoStruct *info);
int Vessik_Nw_SetSelection(uint8_t sim, Vessik_NwSelectionInfoStruct *info);
int Vessik_Nw_GetNITZTime(Vessik_NwNITZTimeInfoStruct *info);
int Vessik_Nw_SetApn(const char *apn, uint8_t sim);
/* `apn` holds at least 100 bytes. */
int Vessik_Nw_GetApn(char *apn, uint8_t sim);

OSI_EXTERN_C_END

#endif

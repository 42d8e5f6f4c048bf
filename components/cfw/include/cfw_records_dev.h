/* Wi-Fi scan, battery, memory and audio records exchanged with the modem's
 * services (wire layouts). */
#ifndef CFW_RECORDS_DEV_H
#define CFW_RECORDS_DEV_H

#include "cfw_types.h"

/* Gives the layouts for audio output calibration, modem memory figures, Wi-Fi scanning and
   testing, and battery state. These records mix 8-, 16- and 32-bit fields, so natural alignment
   inserts hidden bytes in some of them, and reordering or resizing a field can move everything
   after it. The smaller pool and battery records are embedded in larger ones, so a change to one
   also shifts its container. The table at the end states the resulting sizes and offsets. */
OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t outBbcGain;
    uint8_t outStep;
    uint16_t sideTone;
    uint16_t outCalibrate[4];
} CFW_AUD_OUT_PARAMETER;

typedef struct {
    uint32_t avail_size;
} CFW_BytePoolInfo_t;

typedef struct {
    uint32_t avail_blocks;
    uint32_t block_size;
} CFW_BlockPoolInfo_t;

/* The modem's memory: its byte pool and up to 10 block pools. */
typedef struct {
    CFW_BytePoolInfo_t ByteMemInfo;
    /* Three alignment bytes follow this one, so the array starts at 8 and the record ends at 8 +
       10 * 8 = 88. */
    uint8_t nBlocks;
    CFW_BlockPoolInfo_t BlockMeminfo[10];
} CFW_AllMemInfo_t;

/* One access point found by a Wi-Fi scan; the BSSID in two words. */
typedef struct {
    uint32_t bssid_low;
    /* Holds the upper 16 of the 48 address bits; widen it to 64 bits before shifting it above
       bssid_low. */
    uint16_t bssid_high;
    uint8_t channel;
    int8_t rssival;
    uint16_t reserved;
    uint16_t ssidlen;
    /* A name of 32 bytes fills the array and leaves no room for a terminating zero, so take the
       length from ssidlen rather than from a string function. */
    uint8_t ssid[32];
} CFW_WIFISCAN_AP_RESULT;

typedef struct {
    /* One hidden byte follows the flag, which puts nChNum at 2. */
    bool wswitch;
    uint16_t nChNum;
    uint16_t nMaxNodeNum;
    /* Room for 13 channels: the array starts at 6 and its 26 bytes end the record at 32. */
    uint16_t nCh[13];
} CFW_WIFISCAN_REQ;

typedef struct {
    uint8_t mode;
    uint8_t ch_id;
    uint16_t loop_time;
    uint16_t max_loop;
    uint16_t resvered;
} CFW_WIFISENTEST_PARAM;

/* The Wi-Fi receive test's result, passed by value to this processor. */
typedef struct {
    uint8_t mode;
    uint8_t ch_id;
    uint16_t loop_cnt;
    uint16_t max_loop;
    /* Ten 16-bit results take bytes 6 to 25, leaving the last field at 26. */
    uint16_t result[10];
    uint16_t resvered;
} CFW_WIFISENTEST_RES;

typedef struct {
    uint8_t nBatteryFlag;
    uint8_t nBatteryLifePercent;
    uint16_t nBatteryRealTimeVoltage;
    uint16_t nBatteryVoltage;
    uint16_t nBatteryCurrent;
    uint16_t nBatteryTemperature;
    /* Spells out the gap the compiler would otherwise insert, so that the 32-bit nBatteryLifeTime
       falls on offset 12. */
    uint8_t padding[2];
    uint32_t nBatteryLifeTime;
    uint32_t nBatteryFullLifeTime;
} PM_BATTERY_INFO;

typedef struct {
    uint8_t nBcs;
    uint8_t nBcl;
    uint16_t nMpc;
} CFW_EMOD_BATTERY_CHARGE_INFO;

typedef struct {
    PM_BATTERY_INFO nBatState;
    CFW_EMOD_BATTERY_CHARGE_INFO nChargeInfo;
    /* Sits at 20 + 4 = 24; three trailing alignment bytes round the record up to 28. */
    uint8_t nChemistry;
} CFW_EMOD_BATTERY_INFO;

CFW_RECORD_SIZE(CFW_AUD_OUT_PARAMETER, 12);
CFW_RECORD_AT(CFW_AUD_OUT_PARAMETER, sideTone, 2);
CFW_RECORD_AT(CFW_AUD_OUT_PARAMETER, outCalibrate, 4);
CFW_RECORD_SIZE(CFW_BytePoolInfo_t, 4);
CFW_RECORD_SIZE(CFW_BlockPoolInfo_t, 8);
CFW_RECORD_SIZE(CFW_AllMemInfo_t, 88);
CFW_RECORD_AT(CFW_AllMemInfo_t, nBlocks, 4);
CFW_RECORD_AT(CFW_AllMemInfo_t, BlockMeminfo, 8);
CFW_RECORD_SIZE(CFW_WIFISCAN_AP_RESULT, 44);
CFW_RECORD_AT(CFW_WIFISCAN_AP_RESULT, bssid_high, 4);
CFW_RECORD_AT(CFW_WIFISCAN_AP_RESULT, channel, 6);
CFW_RECORD_AT(CFW_WIFISCAN_AP_RESULT, ssidlen, 10);
CFW_RECORD_AT(CFW_WIFISCAN_AP_RESULT, ssid, 12);
CFW_RECORD_SIZE(CFW_WIFISCAN_REQ, 32);
CFW_RECORD_AT(CFW_WIFISCAN_REQ, nChNum, 2);
CFW_RECORD_AT(CFW_WIFISCAN_REQ, nCh, 6);
CFW_RECORD_SIZE(CFW_WIFISENTEST_PARAM, 8);
CFW_RECORD_AT(CFW_WIFISENTEST_PARAM, resvered, 6);
CFW_RECORD_SIZE(CFW_WIFISENTEST_RES, 28);
CFW_RECORD_AT(CFW_WIFISENTEST_RES, result, 6);
CFW_RECORD_AT(CFW_WIFISENTEST_RES, resvered, 26);
CFW_RECORD_SIZE(PM_BATTERY_INFO, 20);
CFW_RECORD_AT(PM_BATTERY_INFO, nBatteryTemperature, 8);
CFW_RECORD_AT(PM_BATTERY_INFO, nBatteryLifeTime, 12);
CFW_RECORD_AT(PM_BATTERY_INFO, nBatteryFullLifeTime, 16);
CFW_RECORD_SIZE(CFW_EMOD_BATTERY_CHARGE_INFO, 4);
CFW_RECORD_AT(CFW_EMOD_BATTERY_CHARGE_INFO, nMpc, 2);
CFW_RECORD_SIZE(CFW_EMOD_BATTERY_INFO, 28);
CFW_RECORD_AT(CFW_EMOD_BATTERY_INFO, nChargeInfo, 20);
CFW_RECORD_AT(CFW_EMOD_BATTERY_INFO, nChemistry, 24);

OSI_EXTERN_C_END

#endif

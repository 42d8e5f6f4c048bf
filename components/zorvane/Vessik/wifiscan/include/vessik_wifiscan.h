/* Wi-Fi scanning of the application image over the open API's Wi-Fi scan
 * family. 0 or -1 unless said otherwise; the open API's codes are traced
 * in the image's numbering (vessikWifiScanError) before becoming -1. The
 * asynchronous result reaches the image's callback on the open API's scan
 * task "zv-wifiscan". */
#ifndef VESSIK_WIFISCAN_H
#define VESSIK_WIFISCAN_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define VESSIK_WIFISCAN_MAX_AP 30

typedef struct {
    uint8_t round;
    uint8_t priority;
    uint16_t max_ap_nums;
    uint32_t timeout;
    uint32_t scan_time;
} Vessik_WifiScanConfigStruct;

typedef struct {
    uint8_t channel;
    uint8_t bssid[6]; /* most significant byte first */
    uint8_t reserved;
    int16_t rssi; /* dBm */
} Vessik_WifiScanAPStruct;

typedef struct {
    uint8_t ap_nums;
    uint8_t reserved;
    Vessik_WifiScanAPStruct ap_info[VESSIK_WIFISCAN_MAX_AP];
} Vessik_WifiScanAPInfoStruct;

/* (0, the access points found): the record lives only during the call. */
typedef void (*Vessik_WifiScanCallback)(int32_t err, Vessik_WifiScanAPInfoStruct *result);

typedef struct {
    Vessik_WifiScanCallback cb;
} Vessik_WifiScanInitStruct;

/* The image's error numbering: 0 success, 1 execute, 2 null address,
 * 3 invalid parameter, 4 semaphore wait, 5 mutex time-out, 6 open failed,
 * 7 busy, 8 already open, 9 not open, 10 hardware occupied, 11 other. */
int vessikWifiScanError(uint32_t platform_code);

int Vessik_WifiScan_Support(void); /* 1 */
int Vessik_WifiScan_Open(void);
int Vessik_WifiScan_Close(void);
int Vessik_WifiScan_Init(Vessik_WifiScanInitStruct *init);
int Vessik_WifiScan_Deinit(void);
/* 1 open, 0 closed. */
void Vessik_WifiScan_GetStatus(uint8_t *status);
int Vessik_WifiScan_SetConfiguration(Vessik_WifiScanConfigStruct *config);
int Vessik_WifiScan_SetConfiguration_v2(Vessik_WifiScanConfigStruct *config);
int Vessik_WifiScan_GetConfiguration(Vessik_WifiScanConfigStruct *config);
int Vessik_WifiScan_GetConfiguration_v2(Vessik_WifiScanConfigStruct *config);
int Vessik_WifiScan_SyncStart(Vessik_WifiScanAPInfoStruct *result);
int Vessik_WifiScan_AsyncStart(void);

OSI_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(Vessik_WifiScanAPStruct) == 10, "access point record");
static_assert(sizeof(Vessik_WifiScanAPInfoStruct) == 302, "scan result record");
#endif

#endif

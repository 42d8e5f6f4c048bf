/* Wi-Fi scan: the WCN's Wi-Fi receiver tuned to one channel lists the
 * access points whose beacons it hears (it cannot associate). A
 * synchronous scan fills the caller's table for one channel; an
 * asynchronous one reports each beacon to a callback until stopped. */
#ifndef DRV_WIFI_H
#define DRV_WIFI_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t bssid_low;  /* the BSSID's first four bytes, first byte lowest */
    uint16_t bssid_high; /* its last two */
    uint8_t channel;
    int8_t rssival; /* corrected RSSI, dBm */
} wifiApInfo_t;

typedef struct {
    uint32_t max;        /* capacity of aps */
    uint32_t found;      /* entries filled */
    uint32_t maxtimeout; /* ms to listen on the channel */
    wifiApInfo_t *aps;
} wifiScanRequest_t;

/* Called in interrupt context. */
typedef void (*wifiScanAsyncCb_t)(const wifiApInfo_t *info, void *ctx);

typedef struct drvWifi drvWifi_t;

/* The board's RSSI correction (dB), by the raw level's band. */
extern const int8_t zv_wifi_rssi_offset[5];

drvWifi_t *drvWifiOpen(void);
void drvWifiClose(drvWifi_t *d);
/* One channel (1..13): at most 120 ms, longer (up to maxtimeout) only when
 * an access point was heard in the first 120 ms. A table that fills up ends
 * the scan early. False for bad arguments or while another scan runs. */
bool drvWifiScanChannel(drvWifi_t *d, wifiScanRequest_t *req, uint32_t channel);
bool drvWifiScanAsyncStart(drvWifi_t *d, uint32_t ch, wifiScanAsyncCb_t cb, void *param);
void drvWifiScanAsyncStop(drvWifi_t *d);

OSI_EXTERN_C_END

#endif

/* The open API's access-point records in the image's form (for the layer
 * and its tests): at most 30, the BSSID most significant byte first from
 * the platform's 16-bit high part and 32-bit low part. */
#ifndef VESSIK_WIFISCAN_CONVERT_H
#define VESSIK_WIFISCAN_CONVERT_H

#include "vessik_wifiscan.h"
#include "zv_wifiscan.h"

OSI_EXTERN_C_BEGIN

void vessikWifiScanConvert(const zv_wifi_ap_info_s *aps, uint32_t count, Vessik_WifiScanAPInfoStruct *out);

OSI_EXTERN_C_END

#endif

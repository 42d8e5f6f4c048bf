/* Wi-Fi test commands over the Wi-Fi scan receiver. */
#ifndef ATS_WIFI_H
#define ATS_WIFI_H

#include <stdbool.h>
#include <stdint.h>

#include "drv_wifi.h"
#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    volatile uint32_t count; /* frames counted since the start; first member */
    bool running;
} wifiSenTest_t;

/* The receiver opened by +WIFION, or NULL. */
extern drvWifi_t *gDrvWifi;
extern wifiSenTest_t gWifiSenTest;

void atCmdHandleWIFION(zv_at_cmd_t *cmd);
void atCmdHandleWIFIOFF(zv_at_cmd_t *cmd);
void atCmdHandleWIFISCAN(zv_at_cmd_t *cmd);
void atCmdHandleWIFISENTEST(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif

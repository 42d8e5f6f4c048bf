/* Services the diag commands call that are not part of the firmware yet (the
 * modem NV store, the modem's calibration forwarding, ADC and charger, secure
 * boot). Each is declared weak: an absent service is a null address and its
 * command answers as the service's failure would. When a service lands,
 * delete its declaration here and include its header. */
#ifndef DIAG_NEIGHBOURS_H
#define DIAG_NEIGHBOURS_H

#include "diag.h"

#define DIAG_WEAK __attribute__((weak))

OSI_EXTERN_C_BEGIN

int nvmReadItem(unsigned nvid, void *buf, unsigned size) DIAG_WEAK;
int nvmWriteItem(unsigned nvid, const void *buf, unsigned size) DIAG_WEAK;
bool nvmReadPhasecheck(void *chk) DIAG_WEAK;
bool nvmWritePhaseCheck(const void *chk) DIAG_WEAK;
bool drvNvmSendCalibCmd(const diagMsgHead_t *cmd) DIAG_WEAK;
int drvAdcGetChannelVolt(uint32_t channel, int scale) DIAG_WEAK;
int drvAuxAdcGetChannelVolt(uint32_t channel, int scale, int reg) DIAG_WEAK;
void drvChargeEnable(void) DIAG_WEAK;
bool drvSecureBootEnable(void) DIAG_WEAK;
bool drvSecureWriteSecureFlags(void) DIAG_WEAK;
bool drvUsbSetWorkMode(int mode) DIAG_WEAK;
void drvUsbEnable(uint32_t debounce_ms) DIAG_WEAK;
void drvUsbDisable(void) DIAG_WEAK;
int drvChargerGetType(void) DIAG_WEAK;

OSI_EXTERN_C_END

#endif

/* The services the diag commands call: those in the firmware by their
 * headers; those not part of it yet (the USB controller) declared here. Each is declared weak: an absent service is a null address and its
 * command answers as the service's failure would. When a service lands,
 * delete its declaration here and include its header. */
#ifndef DIAG_NEIGHBOURS_H
#define DIAG_NEIGHBOURS_H

#include "diag.h"
#include "drv_adc.h"
#include "drv_charger.h"
#include "drv_md_nvm.h"
#include "drv_secure.h"
#include "nvm.h"

#define DIAG_WEAK __attribute__((weak))

OSI_EXTERN_C_BEGIN

bool drvUsbSetWorkMode(int mode) DIAG_WEAK;
void drvUsbEnable(uint32_t debounce_ms) DIAG_WEAK;
void drvUsbDisable(void) DIAG_WEAK;

OSI_EXTERN_C_END

#endif

/* The RF parameter service: five words the modem reports, kept in
 * "/modemnvm/rf_param.bin" (20 bytes, little-endian, no header) and handed
 * back to the modem at power-on. */
#ifndef SRV_RF_PARAM_H
#define SRV_RF_PARAM_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define SRV_RF_PARAM_FILE "/modemnvm/rf_param.bin"
#define SRV_RF_PARAM_WORDS 5

/* Loads the file (all words 0xFFFFFFFF when it is missing, empty, longer
 * than 20 bytes or unreadable), gives the words to the modem and listens for
 * its reports. False when the service cannot be created. */
bool svcRfParamInit(void);

OSI_EXTERN_C_END

#endif

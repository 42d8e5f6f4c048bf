/* The USB service: brings up the USB manager and the serial functions' task
 * at start-up and reports the charger's attach state to the manager. */
#ifndef SRV_USB_H
#define SRV_USB_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Once, at start-up, before the work mode is set; always true (a failure to
 * create the manager is fatal inside it). */
bool srvUsbInit(void);

/* The charger plugged or unplugged: the manager debounces an attach and
 * stops the controller at a detach. The power manager's charger hot-plug
 * event; the arguments are not used (the charger type is read again). */
void srvUsbChargeNotify(bool attached, void *param);

OSI_EXTERN_C_END

#endif

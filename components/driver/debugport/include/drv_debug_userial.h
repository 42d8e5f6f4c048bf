/* The USB serial debug ports ("USL1".."USL4", "ACM4", "ACM5"): the debug
 * port over a USB debug serial function (usb_serial.h). Six static slots,
 * each created once at start-up; the USB composite device binds a slot's
 * function when a work mode with that function starts, and the port moves
 * bytes while the function is enabled and the host has the port open (it
 * sent something, or set the control lines). */
#ifndef DRV_DEBUG_USERIAL_H
#define DRV_DEBUG_USERIAL_H

#include "drv_debug_port.h"
#include "osi_compiler.h"
#include "osi_types.h"
#include "usb_serial.h"

OSI_EXTERN_C_BEGIN

/* The port of the slot in `mode`; NULL when the tag has no slot, the slot
 * was created already or memory is short. */
drvDebugPort_t *drvDebugUserialPortCreate(uint32_t name, uint32_t mode);
/* The operations the USB debug serial function calls. */
const usbSerialDriverOps_t *usbDebugSerialGetOps(void);
/* One of the six tags. */
bool drvDebugUserialHasSlot(uint32_t name);

OSI_EXTERN_C_END

#endif

/* The debug-host port ("DURT"): the debug port over the chip's dedicated
 * debug UART (hal_debug_host.h). One instance. */
#ifndef DRV_DEBUG_HOST_H
#define DRV_DEBUG_HOST_H

#include "drv_debug_port.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Creates the port once in `mode` (drvDebugPortMode_t) and registers it;
 * a second call returns the same port unchanged. */
drvDebugPort_t *drvDhostCreate(uint32_t mode);
/* Rewrites the saved control, interrupt-mask and trigger values (after the
 * modem processor started, which may have touched the block). */
void drvDhostRestoreConfig(void);
/* Run at every watchdog feed on the trace port: a transmit transfer whose
 * count did not move since the previous feed is ended by resetting the
 * always-on AHB's system side, and the trace output goes on. */
void drvDhostDetection(void);

OSI_EXTERN_C_END

#endif

/* The debug UART port ("URT1", "URT2", "URT3"): the debug port over one of
 * the general UARTs (hal_uart.h), for diag or host packets and, in a blue
 * screen, for memory dumps on a UART that another driver owns otherwise. */
#ifndef DRV_DEBUG_UART_H
#define DRV_DEBUG_UART_H

#include "drv_debug_port.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* NULL for a tag outside the three, a mode with both trace_enable and
 * bs_only, or no memory. With bs_only no register is touched until a blue
 * screen. */
drvDebugPort_t *drvDebugUartPortCreate(uint32_t name, uint32_t mode, uint32_t baud);

OSI_EXTERN_C_END

#endif

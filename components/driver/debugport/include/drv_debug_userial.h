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

/* A log ring that the modem side writes in shared memory and a USB serial
 * debug port of protocol 16 ("cp_debug", "zsp_debug") or 17 ("dt_data")
 * drains. The writer advances `wr_index`; when a record does not fit before
 * the end it records the end of the data in `overflow_index` and goes on at
 * 0. The port advances `rd_index`. */
#define MODEM_LOG_PORT 5u
#define MODEM_LOG_STATUS_OK 0x4F4Bu
#define MODEM_LOG_REGION_CP "cp_debug"
#define MODEM_LOG_REGION_ZSP "zsp_debug"
#define MODEM_LOG_REGION_MOS "dt_data"

typedef struct {
    volatile uint32_t head;   /* ring base; for the DSP's ring a 16-bit-word address */
    volatile uint32_t length; /* bytes, a power of two */
    volatile uint32_t rd_index;
    volatile uint32_t wr_index;
    volatile uint32_t cur_wr_index;
    volatile uint16_t port;   /* MODEM_LOG_PORT */
    volatile uint16_t status; /* MODEM_LOG_STATUS_OK */
    volatile uint32_t overflow_index;
    volatile uint32_t remain_send_len;
    volatile uint32_t cur_send_len;
    volatile uint32_t protect_len;
} modemLogBuf_t;

OSI_STATIC_ASSERT(sizeof(modemLogBuf_t) == 40, "modem log record layout");

/* The port of the slot in `mode`; NULL when the tag has no slot, the slot
 * was created already or memory is short. */
drvDebugPort_t *drvDebugUserialPortCreate(uint32_t name, uint32_t mode);
/* The operations the USB debug serial function calls. */
const usbSerialDriverOps_t *usbDebugSerialGetOps(void);
/* One of the six tags. */
bool drvDebugUserialHasSlot(uint32_t name);

OSI_EXTERN_C_END

#endif

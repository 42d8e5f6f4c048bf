/* USB serial functions: the module maker's vendor-class serial ports, the
 * debug serial ports and the CDC ACM port, over one data path that
 * implements the serial registry's operations. */
#ifndef USB_SERIAL_H
#define USB_SERIAL_H

#include "usb_cops.h"

OSI_EXTERN_C_BEGIN

typedef struct usbSerial usbSerial_t;

typedef struct {
    int (*bind)(uint32_t name, usbSerial_t *serial);
    void (*unbind)(usbSerial_t *serial);
    int (*enable)(usbSerial_t *serial);
    void (*disable)(usbSerial_t *serial);
    void (*open)(usbSerial_t *serial);
    void (*close)(usbSerial_t *serial);
    void (*resume)(usbSerial_t *serial);
    void (*suspend)(usbSerial_t *serial);
} usbSerialDriverOps_t;

struct usbSerial {
    usb_endpoint_descriptor_t *epin_desc;
    usb_endpoint_descriptor_t *epout_desc;
    copsFunc_t *func;
    const usbSerialDriverOps_t *ops;
    void *priv;
};

const usbSerialDriverOps_t *usbSerialGetOps(void);
/* The transmit path of the USB audio function's channel ("ZUAC"): at most
 * 16 bytes of the oldest ready block per isochronous packet (0 and NULL
 * while a take is pending or nothing is ready), consumed 16 at a time. */
struct osiBlockedFifo;
uint32_t zv_get_fifo_data_blocked(struct osiBlockedFifo *fifo, void **r_data);
void zv_uac_write_done(struct osiBlockedFifo *fifo);
bool zv_usbSerialIsOpen(usbSerial_t *serial);

copsFunc_t *createSerialFunc(uint32_t name);
copsFunc_t *createDebugSerialFunc(uint32_t name);
copsFunc_t *createCdcAcmFunc(uint32_t name);
/* Starts "zv_usb_prc", which reports DTR changes of the AT and modem ports
 * to the AT engine; 0, or -1 when the task cannot be created. */
int zv_usb_driver_init(void);

/* The 7-byte CDC line state. */
typedef struct OSI_PACKED usb_cdc_line_state {
    uint32_t dwDTERate;
    uint8_t bCharFormat;
    uint8_t bParityType;
    uint8_t bDataBits;
} usbCdcLineState_t;
OSI_STATIC_ASSERT(sizeof(usbCdcLineState_t) == 7, "line coding");

#define USB_CDC_REQ_SET_LINE_CODING 0x20
#define USB_CDC_REQ_GET_LINE_CODING 0x21
#define USB_CDC_REQ_SET_CONTROL_LINE_STATE 0x22

OSI_EXTERN_C_END

#endif

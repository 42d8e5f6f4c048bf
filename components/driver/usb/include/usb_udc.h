/* USB device controller: the controller-neutral core (udc_t with its
 * controller operations and platform hooks, and the one gadget driver bound
 * to it) and the chip's OTG controller in device mode with internal DMA. */
#ifndef USB_UDC_H
#define USB_UDC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

/* Splits USB device handling into a controller object and the gadget driver on top of it, joined
   by tables of function pointers. Host requests and bus events reach the gadget driver through
   udevDrvOps_t, while its data goes down as usbXfer_t transfers queued on an endpoint.
   Register-level work sits behind udcOps_t and board matters such as clock and power behind
   udcPlatOps_t, so a gadget driver needs just the udc functions and the shared types. The wire
   structures mirror USB layouts byte for byte, which the size assertions guard. */
OSI_EXTERN_C_BEGIN

#define USB_XFER_DONE 0
#define USB_XFER_INPROGRESS (-119)
#define USB_XFER_CANCELLED (-140)

/* Standard request fields and codes. */
typedef struct {
    uint8_t bRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} usb_device_request_t;
/* The fields align naturally to 8 bytes, so this struct needs no packing; the assertion catches a
   change that would add padding. */
OSI_STATIC_ASSERT(sizeof(usb_device_request_t) == 8, "setup packet");

#define USB_DIR_IN 0x80u
/* Masks that split bRequestType. For 0xA1, bit 7 is set (IN), 0xA1 & 0x60 = 0x20 is a class
   request, and 0xA1 & 0x1f = 1 addresses an interface. */
#define USB_TYPE_MASK 0x60u
#define USB_TYPE_STANDARD 0x00u
#define USB_TYPE_CLASS 0x20u
#define USB_TYPE_VENDOR 0x40u
#define USB_RECIP_MASK 0x1fu
#define USB_RECIP_DEVICE 0u
#define USB_RECIP_INTERFACE 1u
#define USB_RECIP_ENDPOINT 2u

#define USB_REQ_GET_STATUS 0
#define USB_REQ_CLEAR_FEATURE 1
#define USB_REQ_SET_FEATURE 3
#define USB_REQ_SET_ADDRESS 5
#define USB_REQ_GET_DESCRIPTOR 6
#define USB_REQ_GET_CONFIGURATION 8
#define USB_REQ_SET_CONFIGURATION 9
#define USB_REQ_GET_INTERFACE 10
#define USB_REQ_SET_INTERFACE 11

#define USB_FEATURE_ENDPOINT_HALT 0
#define USB_FEATURE_REMOTE_WAKEUP 1
#define USB_FEATURE_TEST_MODE 2

#define USB_DT_DEVICE 1
#define USB_DT_CONFIG 2
#define USB_DT_STRING 3
#define USB_DT_INTERFACE 4
#define USB_DT_ENDPOINT 5
#define USB_DT_DEVICE_QUALIFIER 6
#define USB_DT_OTHER_SPEED_CONFIG 7
#define USB_DT_INTERFACE_ASSOCIATION 11

typedef enum { USB_SPEED_UNKNOWN = 0, USB_SPEED_LOW = 1, USB_SPEED_FULL = 2, USB_SPEED_HIGH = 3 } usbSpeed_t;

/* Endpoint descriptor as sent (7 bytes). */
typedef struct OSI_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
} usb_endpoint_descriptor_t;
/* Without packing, the 16-bit wMaxPacketSize would force the struct to an even size of 8, one byte
   more than the host expects. */
OSI_STATIC_ASSERT(sizeof(usb_endpoint_descriptor_t) == 7, "endpoint descriptor");

typedef struct usb_ep {
    uint8_t address; /* bit 7: IN */
    uint8_t attributes;
    uint16_t mps;
} usbEp_t;

typedef struct usb_xfer usbXfer_t;
typedef void (*usbXferComplete_t)(usbEp_t *ep, usbXfer_t *xfer);
/* One transfer on an endpoint. The submitter fills in buffer, length and completion callback, and
   must leave buffer and transfer alone until the transfer has ended. */
struct usb_xfer {
    void *buf;
    uint32_t length;
    uint32_t actual;
    int status;
    /* Asks for a closing zero-length packet. The composite sets it when a control reply is shorter
       than the host requested, since a reply that exactly fills its last packet would otherwise
       not look finished. */
    uint8_t zlp;
    uint8_t uncached;
    /* Free for the submitter's use; the composite stores a pointer to itself here. */
    void *param;
    usbXferComplete_t complete;
};

typedef struct udc_s udc_t;
typedef struct usb_dev_driver_s udevDrv_t;

typedef struct {
    int (*start)(udc_t *udc);
    void (*stop)(udc_t *udc);
    int (*remote_wakeup)(udc_t *udc);
    int (*enqueue)(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer);
    void (*dequeue)(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer);
    void (*dequeue_all)(udc_t *udc, usbEp_t *ep);
    usbEp_t *(*ep_alloc)(udc_t *udc, const usb_endpoint_descriptor_t *desc);
    void (*ep_free)(udc_t *udc, usbEp_t *ep);
    int (*ep_enable)(udc_t *udc, usbEp_t *ep);
    void (*ep_disable)(udc_t *udc, usbEp_t *ep);
    int (*ep_stall)(udc_t *udc, usbEp_t *ep, bool halt);
    usbXfer_t *(*xfer_alloc)(udc_t *udc, usbEp_t *ep);
    void (*xfer_free)(udc_t *udc, usbXfer_t *xfer);
    void (*gdb_poll)(udc_t *udc);
} udcOps_t;

typedef struct {
    void (*setclk)(udc_t *udc, bool on);
    void (*setpower)(udc_t *udc, bool on);
    void (*enable)(udc_t *udc);
    void (*disable)(udc_t *udc);
    void (*suspend)(udc_t *udc);
    void (*resume)(udc_t *udc);
} udcPlatOps_t;

struct udc_s {
    int speed;   /* usbSpeed_t */
    int feature; /* low byte: configuration attributes; bit 8: remote wake-up allowed */
    udcPlatOps_t plat_ops;
    udcOps_t ops;
    void *platform_priv;
    void *controller_priv;
    /* Must be set before the gadget driver's bind runs, because the composite allocates its
       control transfer on this endpoint there. */
    usbEp_t *ep0;
};

#define UDC_FEATURE_REMOTE_WAKEUP 0x100

typedef enum { UDC_IDLE = 0, UDC_CONNECTED = 1, UDC_DISCONNECT = 2 } udcEvent_t;
typedef void (*udcNotifier_t)(void *param, udcEvent_t event);

/* The composite fills this table by position, so the order of members is part of the contract.
   resume stands before suspend and both have the same signature, so swapping them would still
   compile. */
typedef struct {
    int (*bind)(udevDrv_t *drv);
    void (*unbind)(udevDrv_t *drv);
    /* A negative result refuses the request; the composite returns zero or more once it has
       handled it or queued a reply. */
    int (*setup)(udevDrv_t *drv, const usb_device_request_t *req);
    void (*start)(udevDrv_t *drv);
    void (*stop)(udevDrv_t *drv);
    void (*connect)(udevDrv_t *drv);
    void (*disconnect)(udevDrv_t *drv);
    void (*resume)(udevDrv_t *drv);
    void (*suspend)(udevDrv_t *drv);
} udevDrvOps_t;

struct usb_dev_driver_s {
    /* Has to be valid before bind is called, as the composite's bind reads it to reach endpoint 0. */
    udc_t *udc;
    udevDrvOps_t ops;
};

/* ---- core ---- */
udc_t *udcCreate(uint32_t name);
void udcDestroy(udc_t *udc);
void udcBindDriver(udc_t *udc, udevDrv_t *driver);
udevDrv_t *udcGetDriver(udc_t *udc);
void udcStart(udc_t *udc);
void udcStop(udc_t *udc);
void udcConnect(udc_t *udc);
void udcDisconnect(udc_t *udc);
void udcSuspend(udc_t *udc);
void udcResume(udc_t *udc);
void udcSetNotifier(udc_t *udc, udcNotifier_t notifier, void *param);
bool udcUsbIsSuspend(udc_t *udc);
int udcRemoteWakeup(udc_t *udc);

int udcEpQueue(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer);
void udcEpDequeue(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer);
void udcEpDequeueAll(udc_t *udc, usbEp_t *ep);
usbEp_t *udcEpAlloc(udc_t *udc, const usb_endpoint_descriptor_t *desc);
void udcEpFree(udc_t *udc, usbEp_t *ep);
int udcEpEnable(udc_t *udc, usbEp_t *ep);
void udcEpDisable(udc_t *udc, usbEp_t *ep);
int udcEpStall(udc_t *udc, usbEp_t *ep, bool halt);
usbXfer_t *udcXferAlloc(udc_t *udc, usbEp_t *ep);
void udcXferFree(udc_t *udc, usbXfer_t *xfer);

/* ---- the chip's controller and platform ---- */
int dwcUdcInit(udc_t *udc);
void dwcUdcExit(udc_t *udc);
/* The blue-screen poll of the controller (see osiRegisterBlueScreenHandler). */
void dwcUdcBlueScreenPoll(void *param);
int udcPlatInit(udc_t *udc);
void udcPlatExit(udc_t *udc);
/* The remote wake-up setting of the module maker's USB settings:
 * 0 allows remote wake-up (also when the setting cannot be read), 1
 * disables it; only then is the bus suspend passed to the functions (ports
 * close and refuse writes). */
int zv_usb_get_remote_wakeup(void);

OSI_EXTERN_C_END

#endif

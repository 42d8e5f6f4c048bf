/* The USB manager: the one controller "USB2", the composite device on it,
 * the work mode (which functions the module exposes) and the controller's
 * start and stop from the VBUS state. */
#ifndef DRV_USB_H
#define DRV_USB_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "osi_types.h"
#include "usb_cops.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_USB_CHARGER_ONLY = 0,
    DRV_USB_KVR_ROM_SERIAL = 1,
    DRV_USB_SERIALS = 2,
    DRV_USB_RNDIS_AND_SERIALS = 3,
    DRV_USB_NPI_SERIAL = 4,
    DRV_USB_ECM_AND_SERIALS = 5,
    DRV_USB_ECM_ACM_SERIALS = 6,
    DRV_USB_RNDIS_ONLY = 7,
    DRV_USB_ECM_ONLY = 8,
    DRV_USB_MTP_ONLY = 9,
    DRV_USB_HID_ONLY = 10,
} drvUsbWorkMode_t;

typedef enum { DRV_USB_IDLE = 0, DRV_USB_DEBOUNCE = 1, DRV_USB_VBUS_STABLE = 2, DRV_USB_CONNECT_WIP = 3,
               DRV_USB_CONNECTED = 4 } drvUsbState_t;

/* Enumeration settings of the module maker's USB settings. */
#define ZV_USB_ENUM_NONE (-1)
#define ZV_USB_ENUM_USBNET_COM 0
#define ZV_USB_ENUM_USBNET_COM_UAC 1
#define ZV_USB_ENUM_ACM_ONLY 3
#define ZV_USB_DET_CHARGER 0
#define ZV_USB_DET_AON 1
#define ZV_USB_DET_NO_VBUS 2

/* Vendor ids: configuration values (the module maker's for its
 * composition, the chip maker's for the NPI serial mode). */
#define DRV_USB_MAKER_VID 0x2ECCu
#define DRV_USB_CHIP_VID 0x1782u

void drvUsbInit(void);
bool drvUsbSetWorkMode(drvUsbWorkMode_t mode);
drvUsbWorkMode_t drvUsbCurrentMode(void);
void drvUsbEnable(uint32_t debounce_ms);
void drvUsbDisable(void);
void drvUsbSetAttach(bool attach);
void drvUsbReset(void);
bool drvUsbIsConnected(void);
bool drvUsbIsSuspend(void);
drvUsbState_t drvUsbState(void);
osiWorkQueue_t *drvUsbWorkQueue(void);
cops_t *drvUsbComposite(void);
/* The host MAC for USB networking (from "/config/usbnetmac.nv"). */
extern uint8_t g_ecmHostMac[6];

/* Neighbours' settings (weak defaults here until their owners land). */
int zv_usb_get_enum_mode(void);
int zv_usb_get_det_mode(void);
uint32_t zv_usb_get_detect_time(void);
/* The network functions of the compositions (ECM, RNDIS): NULL until built. */
copsFunc_t *drvUsbCreateNetFunc(bool ecm);

OSI_EXTERN_C_END

#endif

/* USB plug detection for the application image: its callback runs in the
 * USB plug handler's context with 1 (in) or 0 (out). */
#ifndef VESSIK_USB_H
#define VESSIK_USB_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { VESSIK_USB_OUT = 0, VESSIK_USB_IN = 1 } Vessik_USB_Status_e;
typedef void (*Vessik_USBCallback)(Vessik_USB_Status_e status);

typedef struct {
    Vessik_USBCallback usb_hotplug_cb;
} Vessik_USBInitStruct;

int Vessik_USB_Init(Vessik_USBInitStruct *init);
int Vessik_USB_DeInit(void);
/* The plug state as the open API reports it (0 out, 1 in, 2 in and
 * enumerated). */
int Vessik_USB_GetStatus(void);

OSI_EXTERN_C_END

#endif

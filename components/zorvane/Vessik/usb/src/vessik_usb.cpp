/* USB plug detection for the application image over the open API's USB
 * family. */
#include "vessik_usb.h"

#include "zv_usb.h"

namespace {

Vessik_USBCallback volatile usb_callback = nullptr;

/* A cable the host has enumerated already is plugged in as much as one it
 * has not: only "out" is out. */
void usb_hotplug_event_handler(ZV_USB_HOTPLUG_E state, void *)
{
    if (Vessik_USBCallback cb = usb_callback)
        cb(state != ZV_USB_HOTPLUG_OUT ? VESSIK_USB_IN : VESSIK_USB_OUT);
}

} // namespace

extern "C" {

int Vessik_USB_Init(Vessik_USBInitStruct *init)
{
    if (init == nullptr)
        return -1;
    usb_callback = init->usb_hotplug_cb;
    return zv_usb_bind_hotplug_cb(usb_hotplug_event_handler) == 0 ? 0 : -1;
}

int Vessik_USB_DeInit(void)
{
    usb_callback = nullptr;
    return zv_usb_unbind_hotplug_cb() == 0 ? 0 : -1;
}

int Vessik_USB_GetStatus(void) { return int(zv_usb_get_hotplug_state()); }

} // extern "C"

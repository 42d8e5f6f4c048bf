// USB plug changes for one application callback: the power manager's charger
// hot-plug event, turned into the plug state of this family.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'U', 'S', 'B')

#include "drv_charger.h"
#include "drv_usb.h"
#include "srv_pm.h"
#include "zv_usb.h"

namespace {

zv_usb_hotplug_cb gHotplugCb;

void onChargerHotplug(bool, void *)
{
    const ZV_USB_HOTPLUG_E state = zv_usb_get_hotplug_state();
    if (gHotplugCb != nullptr)
        gHotplugCb(state, nullptr);
}

} // namespace

extern "C" {

void zv_usb_hotplug_init(void) { srvPmAddEvNotify(SRVPM_EV_CHR_HOTPLUG, onChargerHotplug, nullptr); }

ZV_USB_HOTPLUG_E zv_usb_get_hotplug_state(void)
{
    if (drvChargerGetType() == DRV_CHARGER_TYPE_NONE)
        return ZV_USB_HOTPLUG_OUT;
    return drvUsbIsConnected() ? ZV_USB_HOTPLUG_IN_ENUMED : ZV_USB_HOTPLUG_IN;
}

uint32_t zv_usb_bind_hotplug_cb(zv_usb_hotplug_cb cb)
{
    gHotplugCb = cb;
    return ZV_USB_SUCCESS;
}

uint32_t zv_usb_unbind_hotplug_cb(void)
{
    gHotplugCb = nullptr;
    return ZV_USB_SUCCESS;
}

} // extern "C"

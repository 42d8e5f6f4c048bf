/* The USB service (see srv_usb.h). */
#include "srv_usb.h"

#include "drv_charger.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "srv_pm.h"
#include "usb_serial.h"
#include "zv_usb.h"

namespace {

bool chargerPresent()
{
    drvChargerType_t type = drvChargerGetType();
    OSI_LOGI("usb service: charger type %d", int(type));
    return type != DRV_CHARGER_TYPE_NONE;
}

} // namespace

extern "C" void srvUsbChargeNotify(bool, void *) { drvUsbSetAttach(chargerPresent()); }

/* The manager first: the serial task and the attach state both act on it.
 * The maker's USB settings and its plug notifier come next, so that an
 * application's plug callback hears every change from the first attach on.
 * Charger plug changes reach the manager through the power manager (none
 * runs in some tests: then only the start-up state is told). */
extern "C" bool srvUsbInit(void)
{
    drvUsbInit();
    zv_usb_hotplug_init();
    zv_usb_config_nvm_init();
    if (zv_usb_driver_init() != 0)
        OSI_LOGE("usb service: the serial functions' task was not created");
    if (srvPmAddEvNotify(SRVPM_EV_CHR_HOTPLUG, srvUsbChargeNotify, nullptr) == nullptr)
        OSI_LOGW("usb service: no charger hot-plug events");
    drvUsbSetAttach(chargerPresent());
    return true;
}

/* Attach changes told to the USB network service (zorv_modem_connect.h). */
#include "zorv_modem_connect.h"

#include "zv_nw.h"

/* The USB network service is linked only where the image has it. */
extern "C" osiThread_t *zorv_get_usbnet_threadID(void) __attribute__((weak));

extern "C" void zorv_modem_attach_notification(uint8_t nSim, uint8_t ps_status)
{
    const uint8_t status = zorv_regstatus_kvr2zorv(nSim, ps_status);
    osiThread_t *netdev = zorv_get_usbnet_threadID != nullptr ? zorv_get_usbnet_threadID() : nullptr;
    if (netdev == nullptr)
        return;
    osiEvent_t ev = {};
    ev.id = status == 1 || status == 5 ? ZORV_MODEM_PS_ATTACHED_EVENT : ZORV_MODEM_PS_DETACHED_EVENT;
    ev.param1 = nSim;
    osiEventSend(netdev, &ev);
}

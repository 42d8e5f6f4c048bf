/* The controller-neutral core of the USB device side: one controller, its
 * platform hooks and the one gadget driver bound to it. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'D', 'C', ' ')

#include <stdlib.h>

#include "osi_api.h"
#include "usb_udc.h"

namespace {

// Routes calls and events between upper code, the controller and the gadget driver. Calls to
// start, stop or queue go through the operations the controller installed in udc->ops; bus events
// come back through udcConnect, udcDisconnect, udcSuspend and udcResume, which reach the driver's
// callbacks. A private record behind the udc_t holds the bound driver, the notifier and a started
// flag. udcCreate must succeed first, and a driver is bound before udcStart so that the bus events
// have someone to reach.
struct UdcPriv {
    udc_t udc; /* first: udc_t * and UdcPriv * are the same address */
    udevDrv_t *driver;
    void *notify_param;
    udcNotifier_t notifier;
    bool udc_is_start;
};

UdcPriv *priv(udc_t *udc) { return reinterpret_cast<UdcPriv *>(udc); }

} // namespace

udc_t *udcCreate(uint32_t name)
{
    // Zeroed memory matters: driver and notifier start as null, which the functions below test
    // before calling through them.
    UdcPriv *p = static_cast<UdcPriv *>(calloc(1, sizeof(UdcPriv)));
    if (p == nullptr)
        return nullptr;
    p->udc.feature = 0x1E0; /* self-powered, remote wake-up, and remote wake-up allowed */
    if (udcPlatInit(&p->udc) != 0) {
        OSI_LOGE("udc %4.4s platform init failed", (const char *)&name);
        free(p);
        return nullptr;
    }
    // The platform comes up before the controller, so a failure here has to undo the platform step
    // before the memory goes.
    if (dwcUdcInit(&p->udc) != 0) {
        OSI_LOGE("udc %4.4s controller init failed", (const char *)&name);
        udcPlatExit(&p->udc);
        free(p);
        return nullptr;
    }
    return &p->udc;
}

void udcDestroy(udc_t *udc)
{
    if (udc == nullptr)
        return;
    // Stopping still calls through udc->ops and the platform hooks, so it precedes both exits; the
    // record is freed last.
    udcStop(udc);
    dwcUdcExit(udc);
    udcPlatExit(udc);
    free(priv(udc));
}

void udcBindDriver(udc_t *udc, udevDrv_t *driver)
{
    if (udc == nullptr || driver == nullptr)
        return;
    // Both links are set before bind runs, so the driver's bind can already use driver->udc.
    priv(udc)->driver = driver;
    driver->udc = udc;
    if (driver->ops.bind == nullptr || driver->ops.bind(driver) < 0)
        OSI_LOGE("udc bind driver failed");
}

udevDrv_t *udcGetDriver(udc_t *udc) { return udc == nullptr ? nullptr : priv(udc)->driver; }

void udcStart(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    p->udc_is_start = true;
    if (udc->ops.start != nullptr)
        udc->ops.start(udc);
    else if (p->driver != nullptr && p->driver->ops.start != nullptr)
        p->driver->ops.start(p->driver);
}

void udcStop(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    if (p->driver != nullptr) {
        // Cleared before the callbacks, so a resume arriving from here on is not passed to the
        // driver.
        p->udc_is_start = false;
        if (p->driver->ops.disconnect != nullptr)
            p->driver->ops.disconnect(p->driver);
        if (p->driver->ops.stop != nullptr)
            p->driver->ops.stop(p->driver);
    }
    if (udc->ops.stop != nullptr)
        udc->ops.stop(udc);
}

void udcConnect(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    if (p->driver != nullptr && p->driver->ops.connect != nullptr)
        p->driver->ops.connect(p->driver);
    if (p->notifier != nullptr)
        p->notifier(p->notify_param, UDC_CONNECTED);
}

void udcDisconnect(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    if (p->driver != nullptr && p->driver->ops.disconnect != nullptr)
        p->driver->ops.disconnect(p->driver);
    if (p->notifier != nullptr)
        p->notifier(p->notify_param, UDC_DISCONNECT);
}

void udcSuspend(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    if (p->driver != nullptr && p->driver->ops.suspend != nullptr)
        p->driver->ops.suspend(p->driver);
}

void udcResume(udc_t *udc)
{
    UdcPriv *p = priv(udc);
    if (p->udc_is_start && p->driver != nullptr && p->driver->ops.resume != nullptr)
        p->driver->ops.resume(p->driver);
}

void udcSetNotifier(udc_t *udc, udcNotifier_t notifier, void *param)
{
    // udcConnect and udcDisconnect can run from the interrupt handler; the critical section keeps
    // them from pairing a new function with the old parameter.
    uint32_t saved = osiEnterCritical();
    priv(udc)->notifier = notifier;
    priv(udc)->notify_param = param;
    osiExitCritical(saved);
}

int udcRemoteWakeup(udc_t *udc) { return udc->ops.remote_wakeup != nullptr ? udc->ops.remote_wakeup(udc) : -1; }

// The wrappers from here on forward without null checks: udc must come from a successful
// udcCreate, which is when the operations are filled in.
int udcEpQueue(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer) { return udc->ops.enqueue(udc, ep, xfer); }
void udcEpDequeue(udc_t *udc, usbEp_t *ep, usbXfer_t *xfer) { udc->ops.dequeue(udc, ep, xfer); }
void udcEpDequeueAll(udc_t *udc, usbEp_t *ep) { udc->ops.dequeue_all(udc, ep); }
usbEp_t *udcEpAlloc(udc_t *udc, const usb_endpoint_descriptor_t *desc) { return udc->ops.ep_alloc(udc, desc); }
void udcEpFree(udc_t *udc, usbEp_t *ep) { udc->ops.ep_free(udc, ep); }
int udcEpEnable(udc_t *udc, usbEp_t *ep) { return udc->ops.ep_enable(udc, ep); }
void udcEpDisable(udc_t *udc, usbEp_t *ep) { udc->ops.ep_disable(udc, ep); }
int udcEpStall(udc_t *udc, usbEp_t *ep, bool halt) { return udc->ops.ep_stall(udc, ep, halt); }
usbXfer_t *udcXferAlloc(udc_t *udc, usbEp_t *ep) { return udc->ops.xfer_alloc(udc, ep); }
void udcXferFree(udc_t *udc, usbXfer_t *xfer) { udc->ops.xfer_free(udc, xfer); }

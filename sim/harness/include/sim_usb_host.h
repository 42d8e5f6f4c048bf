/* The USB host's side for test code on a firmware thread: a control transfer
 * started and waited for on the virtual clock (sim_usb.h has the host's
 * calls themselves). */
#ifndef SIM_USB_HOST_H
#define SIM_USB_HOST_H

#include <string>

#include "osi_api.h"
#include "sim_usb.h"

namespace sim::usb {

/* One control transfer, waited for up to 200 ms of chip time; `done` false
 * when the device did not finish it by then. */
inline ControlResult control(const std::string &setup, const std::string &outData = std::string())
{
    startControl(setup, outData);
    ControlResult r;
    for (int i = 0; i < 200 && !r.done; i++) {
        osiThreadSleep(1);
        r = controlResult();
    }
    return r;
}

/* Finished without a stall. */
inline bool ok(const ControlResult &r) { return r.done && !r.stalled; }

} // namespace sim::usb

#endif

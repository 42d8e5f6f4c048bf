/* The virtual module's USB port on a Unix socket (run/usb), spoken as the
 * device side of the usbredir protocol: qemu's usb-redir device (or any
 * usbredir host) attaches the module's USB device to its USB host stack.
 *
 * The bridge is the host at the controller model's end of the cable
 * (sim_usb.h): a peer's connection plugs the cable (VBUS on the charger
 * input) and its end unplugs it; once the device is on the bus the bridge
 * resets it, sets the address itself (a usbredir host handles SET_ADDRESS
 * on its own side), reads the descriptors and announces the device, its
 * interfaces and endpoints. The
 * peer's SET_CONFIGURATION and SET_INTERFACE messages become the standard
 * setup packets, its control transfers go to endpoint 0 as they are, bulk
 * and interrupt transfers to the endpoints. IN transfers complete with what
 * the device sends (a shorter transfer when it sends less); while no IN
 * transfer is pending the endpoint is held off, as a real host does not
 * poll it, and OUT transfers complete once the device has taken their data.
 *
 * The peer is a USB host, so nothing it sends is trusted: requests are
 * passed on only with their lengths checked against the packet and the
 * protocol's limits, unknown endpoints and types are refused with an error
 * status, and the device's descriptors are walked within their bounds. One
 * peer at a time; a second one waits until the first has gone. */
#ifndef SIM_MODULE_USB_BRIDGE_H
#define SIM_MODULE_USB_BRIDGE_H

#include <functional>
#include <string>

namespace sim::module::usbredir {

/* Serves the socket at `path` (a stale socket file is replaced) on a host
 * thread until stop(). False when it cannot listen there. */
bool start(const std::string &path);
void stop();

/* Tests: while set, a setup packet for which `stall` answers true is
 * answered as if the device had stalled it (a device that fails to
 * enumerate). An empty function ends it. */
void setStallForTest(std::function<bool(const std::string &setup)> stall);

} // namespace sim::module::usbredir

#endif

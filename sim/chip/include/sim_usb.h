/* The host side of the chip's USB device controller.
 *
 * The model is the controller as its driver programs it (registers, endpoint
 * DMA, interrupts); these functions are the USB host at the other end of the
 * cable. Tests drive enumeration and bulk traffic through them; a bridge to
 * a real host stack uses the same calls. Every function takes the chip lock
 * itself, so any thread may call them; the model acts at once and the
 * firmware sees the result at its next interrupt.
 *
 * Flow control is the bus's: OUT data that the device has not armed a
 * receive for stays with the host (NAKed), IN data is taken from the device
 * only when it offers a transfer (and the host is not holding off). */
#ifndef SIM_USB_H
#define SIM_USB_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim::usb {

enum class Speed { High, Full, Low };

/* The cable to the host: plugging it raises VBUS on the PMIC's charger
 * input (a standard downstream port, see sim_pmic.h), unplugging drops it.
 * With the firmware's charger detection the controller starts only once
 * VBUS has been seen. */
void plugHost();
void unplugHost();
bool hostPlugged();

/* The device has its pull-up on: powered, core running, not soft-disconnected. */
bool attached();
/* Bus reset, then enumeration at `speed` a little later (as the reset ends). */
void busReset(Speed speed = Speed::High);
void suspend();
/* Host-driven resume. */
void resume();
/* The device signalled remote wake-up since the last call. */
bool takeRemoteWakeup();

/* One control transfer at a time. `setup` is normally the 8 bytes of a
 * setup packet (other lengths test the device's checks); `outData` the
 * host-to-device data stage. A new call replaces an unfinished one. */
void startControl(const std::string &setup, const std::string &outData = std::string());
struct ControlResult {
    bool done = false;    /* status stage finished, or stalled */
    bool stalled = false; /* the device stalled endpoint 0 */
    std::string data;     /* IN data stage */
};
ControlResult controlResult();
/* An 8-byte setup packet. */
std::string setupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

/* Bulk and interrupt endpoints 1..15, by direction. */
void hostOut(unsigned ep, const std::string &data);
/* Bytes the host queued on an OUT endpoint that the device has not taken. */
size_t hostOutPending(unsigned ep);
/* Everything the device sent on an IN endpoint since the last call. */
std::string hostIn(unsigned ep);
/* The device's IN transfers (one entry per programmed chunk, a zero-length
 * packet as an empty entry) since the last call. */
std::vector<std::string> hostInChunks(unsigned ep);
/* The host stops (or resumes) reading an IN endpoint. */
void setInPaused(unsigned ep, bool paused);

/* Observations of the device's side. */
uint8_t address();
bool epStalled(unsigned ep, bool in);
/* Data-toggle resets (SETD0PID) written to an endpoint since power-on. */
unsigned toggleResets(unsigned ep, bool in);
unsigned testMode();
/* The driver stopped the controller clock (bus suspend). */
bool clockStopped();

} // namespace sim::usb

#endif

/* Model of the wireless-connectivity subsystem (components/hal/include/
 * hal_wcn.h): its power words, the radio's RF interface, the Wi-Fi receiver
 * in a world of access points, and the Bluetooth controller's end of the
 * shared-memory link. Every function takes the chip lock.
 *
 * Power: btfm_pwr_stat reads 3 once power-on was asked (btfm_pwr_ctrl 2)
 * with the PMIC's "WCN " rail on, 100 us later.
 *
 * Wi-Fi: each access point sends a beacon every `intervalMs` (at
 * offsetMs + k * intervalMs of up-time) on its channel. The receiver hears
 * one while its Wi-Fi path is on (sys_control bit 2), it is tuned
 * (wf_tune), the beacon filter holds (apb_hold) and no frame is latched
 * (apb_clear released): the frame is latched (BSSID, raw RSSI) and
 * interrupt 117 raised until apb_clear is set. Beacons at the same instant
 * collide: only the first in the list is heard.
 *
 * Bluetooth controller: it starts when its processor is let go (see
 * controllerLoad), and reads channel 1 of the control blocks at the
 * controller memory's fixed layout. When rung (itreg_set 2) it consumes our
 * send ring 1 ms later and raises cause bit 2; what it sends (controllerSend,
 * or an echo of what it consumed) goes into our receive ring as far as it
 * fits, with cause bit 1, and the rest when rung with itreg_set 4. */
#ifndef SIM_WCN_H
#define SIM_WCN_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace sim::wcn {

struct AccessPoint {
    uint8_t bssid[6];
    unsigned channel;   /* 1..13 */
    int rssi;           /* raw level the receiver reports, dBm */
    unsigned intervalMs = 100;
    unsigned offsetMs = 0;
};

/* The access points around the module (kept across power-ons). */
void setAccessPoints(const std::vector<AccessPoint> &aps);
std::vector<AccessPoint> accessPoints();
/* "aa:bb:cc:dd:ee:ff" into six bytes; false when malformed. */
bool parseBssid(const std::string &text, uint8_t bssid[6]);

/* The subsystem reports itself on. */
bool poweredOn();
/* Fault injection: the subsystem never reports itself on. */
void setPowerStuck(bool stuck);
/* Writes to the RF interface since power-on: offset, value. */
std::vector<std::pair<uint32_t, uint32_t>> rfWrites();
/* Indirect PHY writes since power-on: PHY register, value. */
std::vector<std::pair<uint32_t, uint32_t>> phyWrites();
/* Beacons latched since power-on. */
unsigned beaconsHeard();

/* The Bluetooth controller: bytes towards this processor, bytes it took. */
void controllerSend(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> controllerReceived();
void setControllerEcho(bool echo);

/* The Bluetooth controller bridged to an emulated controller that speaks H4
 * on a local stream socket: H4 packets this processor sends go to the
 * socket, except vendor commands (OGF 63), which the model answers itself
 * with a Command Complete of status 0 (the controller image's own commands
 * stay the model's); what the socket sends reaches this processor as the
 * controller's output. While commands or ACL packets wait for the emulated
 * controller's answer (Command Complete or Status, Number Of Completed
 * Packets), the bridge is a busy agent of the virtual clock, so no guard
 * time runs out while the host process answers. False when the socket
 * cannot be reached. */
bool connectController(const std::string &socketPath);
void disconnectController();
/* Vendor commands the model answered itself, by opcode, since power-on. */
std::vector<uint16_t> vendorCommandsAnswered();

/* What the controller found in its code memory when its processor was
 * last let go (bt_cpu_ctrl set to the release value): the marker word, its
 * image (the stand-in's "ZBTC" header, length and CRC-32), the start
 * address (just past the marker word), and the parameter block at byte 512
 * (recognised by its fixed fields), with the address and sleep flags it
 * carries. Only a controller that found all but the block runs: the bridge
 * passes nothing to a controller that does not. */
struct ControllerLoad {
    unsigned releases = 0;
    uint32_t bootAddress = 0;
    bool markerOk = false, imageOk = false, blockPresent = false, running = false;
    uint8_t blockAddress[6] = {};
    uint8_t sleepFlags[3] = {};
};
ControllerLoad controllerLoad();
/* Fault injection: one bit of the image in the controller's memory flips
 * before the controller checks it. */
void setControllerImageFault(bool fault);

} // namespace sim::wcn

#endif

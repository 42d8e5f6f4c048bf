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

/* The access points around the module (kept across power-ons); a listening
 * receiver hears a change from the next beacon on. */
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
/* The bridge's traffic since it connected, for a test that lost an answer
 * to say where it stopped: commands passed to the emulated controller and
 * the last one's opcode; commands it answered (Command Complete or Status)
 * and the last answer's opcode; what is still owed; how often the wait for
 * an answer gave up (held time was let go); bytes the processor sent that
 * the controller was not running to take. */
struct BridgeTraffic {
    bool connected = false;
    unsigned commandsSent = 0, commandsAnswered = 0, eventsReceived = 0;
    uint16_t lastCommand = 0, lastAnswered = 0;
    unsigned cmdOutstanding = 0, aclOutstanding = 0, holdsGivenUp = 0;
    size_t bytesNotRunning = 0;
};
BridgeTraffic bridgeTraffic();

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

/* The controller's production RF test. While bridged, the model answers
 * the test-mode commands itself, as the controller's own firmware does:
 * Enable Device Under Test Mode, the LE receiver and transmitter tests
 * (versions 1 to 4) and LE Test End (with the packets received), and the
 * vendor commands of the non-signalling tests (0xFCD1..0xFCDA: BR/EDR and
 * LE transmit start and stop, receive start, counters and stop), RF path
 * (0xFCDB, 0xFCDC), transmit power (0xFCE1) and receive gain (0xFCE2).
 * Parameters of the wrong length, or out of range, are refused with 0x12;
 * a test started while another runs, or counters asked with no receive
 * test running, with 0x0C. A Reset ends every test. */
struct RfTestSignal {
    bool on = false;
    bool le = false;                    /* an LE signal (channels 0..39), else BR/EDR (0..79) */
    unsigned channel = 0;
    int rssi = -60;                     /* dBm at the module's antenna */
    unsigned packetsPerSecond = 1000;
    unsigned bitsPerPacket = 240;
    unsigned errorPacketsPerMille = 0;  /* packets received in error */
    unsigned errorBitsPerMillion = 0;   /* bits received in error */
};
/* The production tester's signal on the air, which receive tests count
 * from their start on the virtual clock (kept across power-ons). */
void setRfTestSignal(const RfTestSignal &signal);

struct RfTestState {
    bool dut = false;
    bool txRunning = false, txLe = false;
    uint8_t txChannel = 0, txPattern = 0, txPowerType = 0;
    uint16_t txPacketType = 0, txPacketLength = 0, txPowerValue = 0, txPacketCount = 0;
    bool rxRunning = false, rxLe = false;
    uint8_t rxChannel = 0, rxPattern = 0, rxGain = 0;
    uint16_t rxPacketType = 0;
    uint8_t rxAddress[6] = {};          /* as sent: last byte first */
    uint8_t rfPath = 0, rxGainSetting = 0, powerSettingType = 0;
    uint16_t powerSettingValue = 0;
    std::vector<uint16_t> commands;     /* every command opcode the host sent while bridged */
};
/* What the controller's RF test took since power-on. */
RfTestState rfTestState();

/* The controller's voice links and its PCM port. The host sets the
 * controller up to carry a voice link's audio over its PCM pins (voice
 * setting 0x8060: 16-bit linear samples, CVSD on the air; SCO data is not
 * routed over HCI), so the audio goes between the air and the modem's DSP
 * and never through this processor. The model learns of a link from the
 * Synchronous Connection Complete (status 0) it hands to the host and
 * forgets it at the Disconnection Complete of its handle or a reset. On the
 * air a voice frame carries the link's packet length in samples (one CVSD
 * byte per 8 kHz sample; a length of 0 counts as HV3's 30); the model does
 * not code CVSD, it carries the samples themselves.
 *
 * PCM port (the DSP's side, 8 kHz): pcmPortRead gives what the far end
 * said, silence where nothing arrived (counted as an underrun while a link
 * is up); pcmPortWrite hands samples to the air. Once a DSP period and a
 * frame are buffered the controller sends a frame of the first link's
 * transmit length every slot (a frame's time: 3.75 ms for 30 samples) on
 * the virtual clock, silence where the DSP fell behind (counted), until the
 * link goes. Nothing goes out and nothing is queued without a link.
 *
 * The air (the far device, for tests): voiceAirReceive offers one frame
 * from the far end; a frame for a handle with no open link, or whose length
 * is not the link's receive length, is dropped and counted. What reaches the
 * port waits at most one second (8000 samples); the oldest goes first. */
struct VoiceLink {
    uint16_t handle = 0;
    uint8_t linkType = 0;  /* 0 SCO, 2 eSCO */
    uint8_t airMode = 0;   /* 2 CVSD */
    uint16_t rxLength = 0, txLength = 0;
    uint8_t peer[6] = {};  /* the far device, last byte first as in HCI */
    bool learned = false;  /* learned from the voice air, not told to the host */
};
std::vector<VoiceLink> voiceLinks();
bool voiceAirReceive(uint16_t handle, const std::vector<int16_t> &samples);
struct VoiceAirFrame {
    uint16_t handle = 0;
    uint64_t at = 0; /* up-time ticks (2 MHz) when it went out */
    std::vector<int16_t> samples;
};
/* The frames the controller sent on the air since power-on (the first
 * 65536; framesOut counts them all). */
std::vector<VoiceAirFrame> voiceAirSent();
struct VoiceStats {
    uint64_t framesIn = 0, framesOut = 0;
    uint64_t airRejected = 0;   /* voice-air datagrams from no peer of a link, or malformed */
    uint64_t droppedUnknownHandle = 0, droppedBadLength = 0, droppedOverflow = 0;
    uint64_t airUnderruns = 0;  /* samples sent as silence: the DSP fell behind */
    uint64_t portUnderruns = 0; /* samples the DSP read that had not arrived */
};
VoiceStats voiceStats();
std::vector<int16_t> pcmPortRead(size_t samples);
size_t pcmPortQueued(); /* samples from the air waiting for the port */
void pcmPortWrite(const std::vector<int16_t> &samples);
bool pcmPortLinked(); /* a voice link is up */

/* The voice air between controller models on one emulated air (btvirt
 * carries no voice and tells only the side that set a link up): while
 * bridged, each model binds a datagram socket "bt-voice-<address>" (its
 * BD address, 12 hex digits, first byte first as written) in the folder
 * named by SIM_BT_VOICE_AIR, else the folder of the controller's socket,
 * once it has answered Read BD_ADDR. Every frame the controller sends on a
 * link whose far device is known goes to that device's socket; a frame is
 * taken only from the socket named for the address it carries. A link's
 * far device comes from its Synchronous Connection Complete; the side that
 * heard no such event learns the link from the first frame of a device it
 * has an ACL link with (the link takes the ACL's handle and the frame's
 * length both ways, tells the host nothing, and goes when the far end has
 * sent nothing for 100 ms or with the ACL's Disconnection Complete); a
 * frame sent on a learned link never makes a link be learned, so a side
 * whose own link ended does not take the other's last frames for a new
 * one. Datagrams from no peer's socket or malformed are counted
 * (airRejected). The socket's path, empty while none is bound. */
std::string voiceAirSocket();

} // namespace sim::wcn

#endif

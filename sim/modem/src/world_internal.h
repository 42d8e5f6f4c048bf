/* Between the parts of the modem's world. Chip lock held for all of it. */
#ifndef SIM_MODEM_WORLD_INTERNAL_H
#define SIM_MODEM_WORLD_INTERNAL_H

#include <functional>
#include <string>

#include "sim_chip.h"
#include "sim_modem_world.h"

namespace sim::modem::world {

/* world.cpp: one SIM's world (NULL for no such SIM) and a call's fault. */
SimWorld *simWorld(unsigned sim);
/* Every context down, then the detached packet-domain status (its top byte
 * set when the network made the detach). */
void detachPacketDomain(unsigned sim, bool byNetwork);
Fault faultFor(const std::string &callName);

/* world_services.cpp: the settings, statistics and tests of the modem's
 * services that the scenario does not drive. */
void resetServices();
void installServices();
/* A setting the services keep by name (up to 4 bytes, little-endian), or
 * `fallback`. */
uint32_t settingValue(unsigned sim, const std::string &key, uint32_t fallback);

/* world_sim.cpp: the SIM card, PIN/PUK, files, APDUs and the SIM toolkit. */
void resetSimCards();
void installSimCard();
/* world_vsim.cpp: asks the application processor for the SIM's card mode
 * and takes (or drops) its emulated card; on the modem thread. */
void virtualCardCheck(unsigned sim);
void resetVirtualCards();
/* world_stk.cpp: the card's toolkit script and what it got. */
void resetToolkit();
void installToolkit();
/* Whether the SIM has a usable card with its PIN done. */
bool simReady(const SimWorld &s);
/* The cards start as at power-on: the first slot reports its start-up,
 * the second only when it holds a card. */
void startCards();
/* Slots of the SIM's own SMS store. */
constexpr uint8_t kSimSmsSlots = 50;
/* world_ap_calls.cpp: forgets the answers; applies the SIM lock learnt at
 * the modem's start to the cards now present. */
void resetApCalls();
void applySimLock();
/* world_sms_cc.cpp, world_maint.cpp. */
void installSms();
void installCalls();
void installMaint();
/* The RF calibration calls and the calibration the modem keeps. */
void installRfCalibration();
/* A whole file replaced safely (written aside, flushed, renamed); false on
 * any failure. And a whole file read: false when missing or of another size. */
bool saveWholeFile(const std::string &path, const void *data, size_t size);
bool loadWholeFile(const std::string &path, void *data, size_t size);
/* world_calib.cpp / world_maint.cpp: their files in the maintenance folder. */
void setCalibrationFile(const std::string &path);
void setNvFile(const std::string &path);
/* world_audio.cpp: the DSP's state, fresh at every install. */
void installAudio();
/* world_audio_pcm.cpp: the DSP's PCM paths (chip lock held). */
void pcmPlayStart(uint32_t rate, uint32_t channels);
void pcmRecordStart(uint32_t rate);
void pcmStop();
void pcmReset();
/* The call's voice path and the DSP's tones (chip lock held). */
void voiceStart(uint32_t rate);
void voiceStop();
void voiceDtmfCapture(bool on);
/* Whether the far end of the call is there: while a dialled call has not
 * been answered, the downlink brings no voice and the uplink reaches no one
 * (both wait, unplayed, for the answer). */
void voiceFarEnd(bool there);
/* The firmware's voice play into the uplink and its call records. */
void voicePlay(bool on);
void voiceRecord(bool on);
void dspToneStart(uint8_t type, uint8_t attenuation, uint32_t durationMs);
void dspToneStop();
/* Bluetooth voice over the controller's PCM port: the far end to the
 * loudspeaker, the microphone to the port; and the interface of the last
 * voice configuration (a call on the Bluetooth interface goes to the port). */
void btVoiceStart();
void btVoiceStop();
void voiceInterface(uint32_t itf);
/* Sends a request's answer on the modem thread, on time or as late as the
 * call's fault says (made on the host's heap: see sim::modem::post). */
void answerWork(const char *call, std::function<void()> send);
template <typename F> void answerLater(const char *call, const F &send)
{
    HostAllocScope host;
    answerWork(call, std::function<void()>(send));
}

} // namespace sim::modem::world

#endif

/* The Bluetooth controller's voice links and PCM port inside the WCN model
 * (see sim_wcn.h). Called with the chip lock held. */
#ifndef SIM_WCN_VOICE_H
#define SIM_WCN_VOICE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sim::wcn::voice {

/* Bytes of the controller's H4 stream towards the host, in order and in
 * any pieces: the voice links are followed from its events. */
void noteToHost(const uint8_t *bytes, size_t n);
/* Power-on: every link and frame is forgotten. */
void reset();
/* Bridged to the emulated controller at `controllerSocket`: the voice air
 * joins (see sim_wcn.h) once the controller's address is known. Both take
 * the chip lock themselves. */
void openAir(const std::string &controllerSocket);
void closeAir();

} // namespace sim::wcn::voice

#endif

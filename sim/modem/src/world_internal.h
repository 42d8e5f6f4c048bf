/* Between the parts of the modem's world. Chip lock held for all of it. */
#ifndef SIM_MODEM_WORLD_INTERNAL_H
#define SIM_MODEM_WORLD_INTERNAL_H

#include <string>

#include "sim_modem_world.h"

namespace sim::modem::world {

/* world.cpp: one SIM's world (NULL for no such SIM) and a call's fault. */
SimWorld *simWorld(unsigned sim);
Fault faultFor(const std::string &callName);

/* world_services.cpp: the settings, statistics and tests of the modem's
 * services that the scenario does not drive. */
void resetServices();
void installServices();

} // namespace sim::modem::world

#endif

/* The modem processor's program in the virtual module (installed once per
 * process; it stays across boots). */
#ifndef SIM_MODULE_MODEM_PROGRAM_H
#define SIM_MODULE_MODEM_PROGRAM_H

namespace sim::module {

void installModemProgram();

} // namespace sim::module

#endif

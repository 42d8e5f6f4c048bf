/* The virtual module's trace port: drains the firmware's trace buffers into
 * <run dir>/trace.bin (the byte stream a debug port would send to the host
 * tool) and shows the text records, decoded, on the console. */
#ifndef SIM_MODULE_TRACE_PORT_H
#define SIM_MODULE_TRACE_PORT_H

#include <string>

namespace sim::module {

/* Host side, before boot: creates the run directory when needed and the
 * stream file (emptied). The console shows the text records of
 * `consoleLevel` and the more important levels (OSI_LOG_LEVEL_ERROR is 1),
 * each on one line of printable text; the file keeps every record. False,
 * with a message on stderr, when it cannot. */
bool tracePortOpen(const std::string &runDir, bool console, unsigned consoleLevel = 3);

/* `text` as the console shows it: printable ASCII and well-formed UTF-8
 * characters as they are, every other byte (control characters, stray
 * bytes of binary data) as \xNN. */
std::string printableText(const std::string &text);
/* Host side, before each boot: the firmware's record sequence starts
 * afresh at every boot. */
void tracePortNewBoot();
/* On a firmware thread once the kernel runs: becomes the trace port and
 * drains what start-up left in the buffers. */
void tracePortAttach();
/* Host side, after power-off: writes out everything still queued. */
void tracePortFlush();
void tracePortClose();

} // namespace sim::module

#endif

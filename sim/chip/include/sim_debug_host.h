/* The host side of the chip's debug-host line (the dedicated debug UART).
 *
 * Tests reach the line directly (inject, take what was sent); the virtual
 * module serves it on a pseudo-terminal whose slave side a symbolic link
 * names, as it does for the UARTs (sim_uart.h). Every function takes the chip
 * lock itself. */
#ifndef SIM_DEBUG_HOST_H
#define SIM_DEBUG_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sim {

void debugHostInject(const void *data, size_t size);
/* The bytes transmitted since the last call (not served on a terminal). */
std::string debugHostTakeTx();
/* Characters sent into a pseudo-terminal that nobody drained. */
uint32_t debugHostTxDropped();

/* Serves the line on a new raw pseudo-terminal; `linkPath` becomes a
 * symbolic link to its slave device. False when it cannot be made. */
bool debugHostServePty(const char *linkPath);
std::string debugHostPtyName();
void debugHostStopPty();

} // namespace sim

#endif

/* Models of the system-control words that start the modem processor and of
 * the hardware LZMA decoder (registers in components/hal/include/
 * hal_cp_boot.h and hal_lzma.h).
 *
 * The system-control model keeps the reset and clock gates of this
 * processor's modules, the PSM time word and the modem's control register;
 * a write to the modem's reset-clear register is handed to the hook the
 * modem model installs (its boot code). The decoder unpacks with the host's
 * liblzma when started and reports done (1) or failed (2) at once.
 *
 * Every function takes the chip lock. */
#ifndef SIM_CP_BOOT_H
#define SIM_CP_BOOT_H

#include <stdint.h>

#include <functional>

namespace sim::sysctrl {

/* Called with the chip lock held and the value written to the modem's
 * reset-clear register. */
using CpResetClearHook = std::function<void(uint32_t value)>;
void setCpResetClearHook(const CpResetClearHook &hook);

/* The modem's side of its control register. */
void setCpControl(uint32_t value);
uint32_t cpControl();
uint32_t psmTimeWord();
/* The last value written to the modem's reset-clear register (0 at power-on). */
uint32_t cpResetCleared();

/* Resets of the always-on AHB's system side written since the process
 * started. */
unsigned aonAhbResets();

/* The gates of the LZMA decoder. */
bool lzmaClockOn();
bool lzmaInReset();

} // namespace sim::sysctrl

namespace sim::lzma {

/* Fault injection: the next `count` starts report failure (status 2). */
void failNext(unsigned count);
/* Blocks unpacked and starts that failed since power-on. */
unsigned blocksDone();
unsigned blocksFailed();

} // namespace sim::lzma

#endif

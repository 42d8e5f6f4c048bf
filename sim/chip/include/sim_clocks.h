/* Models of the application side's clock controller, the external RAM
 * controller and the reserved words of the modem's idle block (registers
 * in components/hal/include/hal_clock.h).
 *
 * Clock controller: after power-on the system clock runs from the 26 MHz
 * crystal with the divider at its reset value (index 15, undivided). The PLL
 * locks a fixed time after it is enabled (100 us by default) and loses lock
 * when disabled; selecting it as the system clock source before it has
 * locked is counted as a fault. The 26 MHz output, its users' paths, the
 * camera clock and the codec clock path are plain register state.
 *
 * External RAM controller: each data-strobe DLL finishes its training a few
 * status reads after it is started and reports a fixed result; the
 * controller reset is held at power-on until released; device commands are
 * counted. Nothing of this changes what the RAM holds.
 *
 * The functions take the chip lock. */
#ifndef SIM_CLOCKS_H
#define SIM_CLOCKS_H

#include <stdint.h>

#include "sim_chip.h"

namespace sim::clocks {

/* The system clock as the controller produces it (Hz). */
uint64_t sysClockHz();
bool pllLocked();
/* Times the system clock was switched to the PLL before it had locked. */
unsigned unlockedSwitches();
/* The PLL's lock time after enabling; 0: it never locks (fault injection).
 * Kept across power-ons. */
void setPllLockTicks(Tick ticks);

/* Raw registers of the clock controller (byte offset). */
uint32_t clockRegister(uint32_t offset);
/* The chip id register (kept across power-ons). */
void setChipId(uint32_t id);

struct Psram {
    unsigned dllTrainings = 0;   /* training runs started */
    uint32_t dllCnt[3] = {};     /* written results: strobe 0, strobe 1, address/command */
    bool resetHeld = true;
    unsigned deviceCommands = 0; /* device initialisation commands */
    uint32_t lastCommand = 0;
};
Psram psram();
/* The training results the DLLs report (kept across power-ons). */
void setDllResults(uint32_t ds0, uint32_t ds1);

/* A reserved word of the modem's idle block (byte offset). */
uint32_t cpIdleWord(uint32_t offset);

} // namespace sim::clocks

#endif

/* Model of the debug-event block (registers in
 * components/hal/include/hal_debug_event.h), standing in for an attached
 * debugger or trace probe.
 *
 * Disabled at power-on, as without a probe. Once a test enables it, each
 * event word written while the block is ready is captured and the block is
 * busy for kBusyTicks of the 2 MHz clock; a word
 * written while busy is lost, as on the chip. The functions take the chip
 * lock. */
#ifndef SIM_DEBUG_EVENT_H
#define SIM_DEBUG_EVENT_H

#include <stdint.h>

#include <vector>

namespace sim::debugEvent {

constexpr uint64_t kBusyTicks = 100; /* 50 us per event */

/* The probe attaches (enable) or detaches. */
void setEnabled(bool enabled);
/* Fault injection: the block never becomes ready again (until power-on). */
void stall();
/* The words captured since power-on, oldest first. */
std::vector<uint32_t> captured();
/* Words written while the block was busy, since power-on. */
unsigned lost();

} // namespace sim::debugEvent

#endif

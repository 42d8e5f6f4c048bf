/* Model of the keypad matrix scanner (components/hal/include/hal_keypad.h):
 * what the keys are doing. A scan that finds the keys changed latches the
 * key-change cause (and the all-released cause when none is down), which
 * raises the interrupt where unmasked. Keys on lines outside the scanner's
 * masks are not seen; nothing is scanned while it is disabled. Cleared at
 * power-on. Every function takes the chip lock. */
#ifndef SIM_KEYPAD_H
#define SIM_KEYPAD_H

#include <stdint.h>

namespace sim::keypad {

/* One scan that finds exactly these keys down (bit n: output line n / 8,
 * input line n % 8): several keys may change in one scan. */
void scan(uint64_t keysDown);
/* The key at (output line, input line) goes down or up, other keys as they were. */
void key(unsigned out, unsigned in, bool down);
/* Whether the firmware has the scanner enabled (keys are seen). */
bool scanning();

} // namespace sim::keypad

#endif

/* Model of the GPIO block (components/hal/include/hal_gpio.h): what drives
 * the pads from outside. A pad driven from outside shows that level even on
 * an output pin (the latch keeps its own); an undriven input reads low.
 * Cleared at power-on, outside drives too. Every function takes the chip
 * lock (models may call them with it held). */
#ifndef SIM_GPIO_H
#define SIM_GPIO_H

#include <stdint.h>

namespace sim::gpio {

void drive(unsigned pin, bool level);
void release(unsigned pin);
bool pad(unsigned pin);
bool latch(unsigned pin);
bool isOutput(unsigned pin);

} // namespace sim::gpio

#endif

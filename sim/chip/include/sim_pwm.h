/* Model of the PWM block and its always-on clock registers
 * (components/hal/include/hal_pwm.h): plain registers, read back as
 * written, cleared at power-on. Tests look at the outputs through them.
 * Every function takes the chip lock. */
#ifndef SIM_PWM_H
#define SIM_PWM_H

#include <stdint.h>

#include <string>

namespace sim::pwm {

struct State {
    uint32_t pwt, lpg, pwl0, pwl1;
    uint32_t clockDivider; /* low byte of the PWM clock register */
    bool clockKept;        /* the clock-mode bit: the PWM clock runs in sleep */
};
State state();

/* The light-pulse generator's output as a board shows it: running or not,
 * its period and on-time in ms (an on-time at or above the period keeps
 * the light on). */
struct LightPattern {
    bool running;
    unsigned periodMs, onMs;
};
LightPattern light();
/* "off", or "<period>/<on-time>" in ms. */
std::string lightText();

} // namespace sim::pwm

#endif

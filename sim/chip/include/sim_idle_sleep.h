/* The idle controller model (core power-down, idle wake timer, wake-up
 * sources, the modem side's idle state) as tests see it. */
#ifndef SIM_IDLE_SLEEP_H
#define SIM_IDLE_SLEEP_H

#include <stdint.h>

namespace sim {

/* Counted since the last power-on of the chip. */
struct IdleSleepStats {
    unsigned pm1 = 0;        /* power-downs for a CPU suspend in PM1 */
    unsigned pm2 = 0;
    unsigned sleep32k = 0;   /* 32 kHz sleeps */
    unsigned refused = 0;    /* requests posted while an interrupt was pending */
    uint64_t downMs = 0;     /* time spent powered down */
    uint32_t lastWakeSource = 0;
};

IdleSleepStats idleSleepStats();
/* The modem side's state as the controller reports it (idle, next event in
 * 32 kHz ticks; none by default). Kept until the next power-on. */
void idleSetModemIdle(bool idle);
void idleSetModemNextEvent(uint32_t ticks32k);

} // namespace sim

#endif

/* Model of the AES block's random-number source (registers in
 * components/hal/include/hal_rng.h).
 *
 * Once configured, enabling the source produces one 64-bit value 10 us
 * later (status bit 4); reset stops it and clears the status. Values come
 * from a host generator: on the virtual clock it is seeded at every power-on
 * from a fixed seed (runs repeat exactly), on the real clock from the host's
 * entropy. The functions take the chip lock. */
#ifndef SIM_RNG_H
#define SIM_RNG_H

#include <stdint.h>

namespace sim::rng {

/* The seed used at the next power-on on the virtual clock. */
void setSeed(uint64_t seed);
/* Fault injection: the next `count` values are never produced (the source
 * hangs until it is reset). */
void stallNext(unsigned count);
/* Values produced since power-on. */
uint64_t valuesProduced();

} // namespace sim::rng

#endif

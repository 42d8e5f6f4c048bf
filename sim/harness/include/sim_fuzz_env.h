/* The settings of the fuzz tests that run under GoogleTest: their counts and
 * seeds come from the environment (the smoke runs set small ones), so that
 * one program serves the short fixed-seed run and the deep one. */
#ifndef SIM_FUZZ_ENV_H
#define SIM_FUZZ_ENV_H

#include <stdint.h>
#include <stdlib.h>

namespace sim {

/* The number in the environment variable `name`, or `fallback`. */
inline uint32_t fuzzEnv(const char *name, uint32_t fallback)
{
    const char *v = getenv(name);
    return v != nullptr ? uint32_t(strtoul(v, nullptr, 0)) : fallback;
}

} // namespace sim

#endif

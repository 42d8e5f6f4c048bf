/* The AES block's random-number source. */
#include "hal_rng.h"

extern "C" void halAesTrngInit(void) { hal::aesTrng().cfg = AES_TRNG_CFG_DEFAULT; }

extern "C" void halAesTrngReset(void) { hal::aesTrng().ctrl = AES_TRNG_CTRL_RESET; }

extern "C" void halAesTrngEnable(void)
{
    auto &trng = hal::aesTrng();
    // Written before the enable, so that a later halAesCheckTrngComplete reports this run and not
    // an earlier one.
    trng.status = AES_TRNG_STATUS_READY;
    trng.ctrl = AES_TRNG_CTRL_ENABLE;
}

extern "C" bool halAesCheckTrngComplete(void) { return (hal::aesTrng().status & AES_TRNG_STATUS_READY) != 0; }

// Does not look at the ready bit itself, so poll halAesCheckTrngComplete first. A null pointer
// skips that word.
extern "C" void halAesTrngGetValue(uint32_t *v0, uint32_t *v1)
{
    auto &trng = hal::aesTrng();
    if (v0 != nullptr)
        *v0 = trng.data0;
    if (v1 != nullptr)
        *v1 = trng.data1;
}

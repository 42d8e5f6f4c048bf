/* The true random-number source of the AES block: it produces 64 bits at a
 * time after being enabled. */
#ifndef HAL_RNG_H
#define HAL_RNG_H

#include "hal_reg.h"
#include "osi_compiler.h"

#define REG_AES_BASE 0x09100000u
#define REG_AES_TRNG_BASE (REG_AES_BASE + 0x100u)

#define AES_TRNG_CTRL_ENABLE (1u << 0) /* start producing one value */
#define AES_TRNG_CTRL_RESET (1u << 1)  /* stop and clear the source */
#define AES_TRNG_STATUS_READY (1u << 4)
/* Sampling configuration: ring-oscillator sample divider and the number of
 * samples folded into each output bit. */
#define AES_TRNG_CFG_DEFAULT 0x00000a04u

#ifdef __cplusplus
namespace hal {
struct AesTrng {
    Reg<> ctrl;   /* 0x00 AES_TRNG_CTRL_* */
    Reg<> status; /* 0x04 AES_TRNG_STATUS_READY; write 1s to clear */
    Reg<> cfg;    /* 0x08 */
    Reg<> data0;  /* 0x0c first result word */
    Reg<> data1;  /* 0x10 second result word */
};
inline AesTrng &aesTrng() { return *reinterpret_cast<AesTrng *>(REG_AES_TRNG_BASE); }
} // namespace hal
#endif

OSI_EXTERN_C_BEGIN

void halAesTrngInit(void);
void halAesTrngReset(void);
/* Clears the status and starts producing one 64-bit value. */
void halAesTrngEnable(void);
/* True once the value is ready. */
bool halAesCheckTrngComplete(void);
/* The two result words; either pointer may be NULL. */
void halAesTrngGetValue(uint32_t *v0, uint32_t *v1);

OSI_EXTERN_C_END

#endif

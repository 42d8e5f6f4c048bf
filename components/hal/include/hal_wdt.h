/* Registers of the hardware watchdog. It counts at 16,384 Hz. */
#ifndef HAL_WDT_H
#define HAL_WDT_H

#include "hal_chip.h"
#include "hal_reg.h"

#ifdef __cplusplus
namespace hal {

struct Watchdog {
    Reg<> load;           /* 0x00 count (bits 0..23), configured (30), enable (24) */
    RegGap<0x14> gap0;
    Reg<> reload;         /* 0x18 any write reloads the count */
    Reg<> status;         /* 0x1c bit 0 expired */
};
static_assert(sizeof(Watchdog) == 0x20);

inline Watchdog &watchdog() { return *reinterpret_cast<Watchdog *>(REG_WDT_BASE); }

} // namespace hal
#endif

#define WDT_LOAD_COUNT_MASK 0x00ffffffu
#define WDT_LOAD_ENABLE (1u << 24)
#define WDT_LOAD_CONFIGURED (1u << 30)
#define WDT_FREQ 16384u

#endif

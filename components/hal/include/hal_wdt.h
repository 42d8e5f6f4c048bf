/* Registers of the hardware watchdog. */
#ifndef HAL_WDT_H
#define HAL_WDT_H

#include "hal_chip.h"
#include "hal_reg.h"

#ifdef __cplusplus
namespace hal {

struct Watchdog {
    Reg<> ctrl;   /* 0x00 bit 0 enable */
    Reg<> load;   /* 0x04 time-out in 32 kHz cycles */
    Reg<> feed;   /* 0x08 write WDT_FEED_KEY to restart the count */
    Reg<> status; /* 0x0c bit 0 expired */
};

inline Watchdog &watchdog() { return *reinterpret_cast<Watchdog *>(REG_WDT_BASE); }

} // namespace hal
#endif

#define WDT_CTRL_ENABLE (1u << 0)
#define WDT_FEED_KEY 0x5a5au

#endif

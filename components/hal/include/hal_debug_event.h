/* Registers of the debug-event block: a word written to it is captured by an
 * attached debugger or trace probe, time-stamped by the probe. The probe
 * enables the block; while it is disabled writes go nowhere. The block takes
 * a short while to pass each word on and is not ready meanwhile. */
#ifndef HAL_DEBUG_EVENT_H
#define HAL_DEBUG_EVENT_H

#include "hal_reg.h"

#define REG_DEBUG_EVENT_BASE 0x08830000u

#define DEBUG_EVENT_CFG_ENABLE (1u << 0)
#define DEBUG_EVENT_STATUS_READY (1u << 0)

#ifdef __cplusplus
namespace hal {

struct DebugEvent {
    Reg<> cfg;    /* 0x00 bit 0: the probe enabled the block */
    Reg<> status; /* 0x04 bit 0: ready for the next word */
    Reg<> event;  /* 0x08 write: the event word */
};
static_assert(sizeof(DebugEvent) == 0x0c);

inline DebugEvent &debugEvent() { return *reinterpret_cast<DebugEvent *>(REG_DEBUG_EVENT_BASE); }

} // namespace hal
#endif

#endif

/* The 2 MHz up-time counter with its OS compare timer, and the always-on
 * 32 kHz / 16 kHz counters. */
#ifndef HAL_TIMER_H
#define HAL_TIMER_H

#include "hal_chip.h"
#include "hal_reg.h"

#ifdef __cplusplus
namespace hal {

struct HwTimer {
    Reg<> hwtimer_curval_l; /* 0x00 low word of the 64-bit counter */
    Reg<> hwtimer_curval_h; /* 0x04 high word */
    Reg<> ostimer_loadval_l; /* 0x08 low 32 bits of the delay */
    Reg<> ostimer_ctrl;     /* 0x0c upper 24 bits of the delay, enable, load */
    Reg<> timer_irq_mask_set; /* 0x10 */
    Reg<> timer_irq_mask_clr; /* 0x14 */
    Reg<> timer_irq_clr;    /* 0x18 write 1 to clear the OS-timer interrupt */
    Reg<> timer_irq_cause;  /* 0x1c bit 0: OS timer expired */
};

struct Timer32k {
    Reg<> count32k; /* 0x00 32,768 Hz always-on count */
    Reg<> count16k; /* 0x04 16,384 Hz count */
};

inline HwTimer &hwTimer() { return *reinterpret_cast<HwTimer *>(REG_TIMER_BASE); }
inline Timer32k &timer32k() { return *reinterpret_cast<Timer32k *>(REG_TIMER32K_BASE); }

} // namespace hal
#endif

#define OSTIMER_CTRL_LOADVAL_H_MASK 0x00ffffffu
#define OSTIMER_CTRL_ENABLE (1u << 24)
#define OSTIMER_CTRL_LOAD (1u << 25)
#define TIMER_IRQ_OSTIMER (1u << 0)

#endif

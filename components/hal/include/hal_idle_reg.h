/* The chip's idle controller: it powers the application core down when the
 * core waits for an interrupt with an idle request posted, runs the idle wake
 * timer (16,384 Hz) and records what woke the core. It also reports whether
 * the modem side is idle and how far its next scheduled event is. */
#ifndef HAL_IDLE_REG_H
#define HAL_IDLE_REG_H

#include "hal_reg.h"

#define REG_IDLE_BASE 0x50090000u
#define HAL_SYSIRQ_IDLE_WAKE 44u /* the idle wake timer expired */

/* Idle request words. The controller clears the request once it has powered
 * the core down; a request still shown after the wait means no power-down. */
#define IDLE_REQ_PM1 0x504d0001u
#define IDLE_REQ_PM2 0x504d0002u
#define IDLE_REQ_32K 0x33324b00u

#define IDLE_STATUS_MODEM_IDLE (1u << 0)
#define IDLE_NEXT_EVENT_NONE 0xffffffffu
#define IDLE_WAKE_TIMER_EN (1u << 31)
#define IDLE_WAKE_TIMER_COUNT_MASK 0x7fffffffu
#define IDLE_WAKE_TIMER_FIRED (1u << 0) /* wake_timer_sts */

/* Wake-up sources (bits 0..10 of wake_source; write ones to clear). */
#define IDLE_WAKE_SRC_TIMER (1u << 0)  /* the idle wake timer */
#define IDLE_WAKE_SRC_IRQ (1u << 1)    /* an interrupt of the application side */
#define IDLE_WAKE_SRC_PMIC (1u << 2)
#define IDLE_WAKE_SRC_MODEM (1u << 3)
#define IDLE_WAKE_SRC_MASK 0x7ffu

#ifdef __cplusplus
namespace hal {

struct IdleCtrl {
    Reg<> idle_req;         /* 0x00 idle request word */
    Reg<> status;           /* 0x04 bit 0: the modem side is idle */
    Reg<> modem_next_event; /* 0x08 32 kHz ticks to the modem's next event */
    Reg<> wake_timer;       /* 0x0c count (16 kHz ticks) | enable */
    Reg<> wake_timer_sts;   /* 0x10 bit 0: expired; write 1 to clear */
    Reg<> wake_source;      /* 0x14 what woke the core; write 1s to clear */
    Reg<> warm_boot_entry;  /* 0x18 where a powered-down core resumes */
};

inline IdleCtrl &idleCtrl() { return *reinterpret_cast<IdleCtrl *>(REG_IDLE_BASE); }

} // namespace hal
#endif

#endif

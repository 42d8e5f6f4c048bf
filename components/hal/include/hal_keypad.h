/* Keypad matrix scanner (always-on): up to 8 output by 8 input lines, one
 * bit a key (bit n: output line n / 8, input line n % 8). */
#ifndef HAL_KEYPAD_H
#define HAL_KEYPAD_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_KEYPAD_BASE 0x50106000u
#define REG_KEYPAD_SIZE 0x1Cu
#define HAL_SYSIRQ_KEYPAD 79u

#define KP_CTRL_ENABLE (1u << 0)
#define KP_CTRL_DEBOUNCE_SHIFT 2
#define KP_CTRL_INTERVAL_SHIFT 10
#define KP_CTRL_IN_MASK_SHIFT 16
#define KP_CTRL_OUT_MASK_SHIFT 24

#define KP_IRQ_KEY_CHANGE (1u << 0)
#define KP_IRQ_ALL_RELEASED (1u << 1)

#ifdef __cplusplus
namespace hal {

struct Keypad {
    Reg<> kp_data_l;    /* 0x00: keys of output lines 0..3 */
    Reg<> kp_data_h;    /* 0x04: keys of output lines 4..7 */
    Reg<> kp_status;    /* 0x08 */
    Reg<> kp_ctrl;      /* 0x0c */
    Reg<> kp_irq_mask;  /* 0x10 */
    Reg<> kp_irq_cause; /* 0x14 */
    Reg<> kp_irq_clr;   /* 0x18: write 1s to clear causes */
};
static_assert(sizeof(Keypad) == REG_KEYPAD_SIZE, "keypad layout");

} // namespace hal
#endif

#endif

/* Model of the pad registers (layout in components/hal/include/hal_iomux.h):
 * the pad control registers of pads 1..94 and their analog registers, and
 * the always-on block with pads 95..97. All read back what was written and
 * are 0 after power-on. The deepest sleep powers the pads 1..94 block down:
 * powerDownPadBlock() stands for it and puts those registers back to 0
 * (analog registers and the always-on block keep their values).
 *
 * The functions take the chip lock. */
#ifndef SIM_IOMUX_H
#define SIM_IOMUX_H

#include <stdint.h>

namespace sim::iomux {

/* A register of the three blocks by its address (0 elsewhere). */
uint32_t reg(uint32_t address);
/* Writes to registers since power-on. */
uint64_t writes();
void powerDownPadBlock();

} // namespace sim::iomux

#endif

/* Inside the board layer (and its tests). */
#ifndef BOARD_INTERNAL_H
#define BOARD_INTERNAL_H

#include "hal_iomux.h"
#include "hal_reg.h"
#include "zorv_board.h"

/* The maker's trace switch (absent from builds without the open API). */
extern "C" bool zv_zorv_trace_is_enabled(void) __attribute__((weak));

namespace board {

/* The pad control register of pad `pad` (1..94). */
constexpr uint32_t padReg(unsigned pad) { return REG_IOMUX_BASE + 4 * (pad - 1); }

/* The boot supply with the model record's GNSS flag given. */
int bootSetPowerDomain(zorv_boot_pd_type_e type, uint16_t mv, bool gnss);
/* The pin start-up's loop over a table of `rows` rows. */
void pinTableInit(const zorv_pin_cfg_t *map, unsigned rows);
/* The phase-1 rows of the power-domain table. */
void powerDomainsInit();
/* The maker's tracing is on. */
bool traceOn();

} // namespace board

#endif

// Inside the GPIO family (and its tests).
#ifndef ZV_GPIO_INTERNAL_H
#define ZV_GPIO_INTERNAL_H

#include <stdint.h>

namespace zv_gpio {

/* Where the pin reservations learn whether the GNSS receiver is in use (0:
 * not): the GNSS family's state, absent from builds without it. */
extern uint8_t (*gnssState)(void);

} // namespace zv_gpio

#endif

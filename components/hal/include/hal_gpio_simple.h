/* A minimal GPIO output for start-up code that runs before the GPIO driver:
 * drives one of the 32 pins of the GPIO block. */
#ifndef HAL_GPIO_SIMPLE_H
#define HAL_GPIO_SIMPLE_H

#include "osi_compiler.h"

#define REG_GPIO_BASE 0x50107000u
#define REG_GPIO_OEN_SET_OUT (REG_GPIO_BASE + 0x04u) /* write 1s: output enabled */
#define REG_GPIO_SET (REG_GPIO_BASE + 0x10u)         /* write 1s: latch high */
#define REG_GPIO_CLR (REG_GPIO_BASE + 0x14u)         /* write 1s: latch low */
#define HAL_GPIO_SIMPLE_COUNT 32u

OSI_EXTERN_C_BEGIN

/* Drives `gpio` high or low, then enables its output; false for a pin
 * number of 32 or more. */
bool halGpioSetOutput(uint32_t gpio, bool hi);

OSI_EXTERN_C_END

#endif

// Inside the ADC family (and its tests): the arithmetic of a measurement.
#ifndef ZV_ADC_INTERNAL_H
#define ZV_ADC_INTERNAL_H

#include <stdint.h>

namespace zv_adc {

/* Seven readings without the largest and the smallest, averaged. */
uint16_t passValue(const int32_t (&readings)[7]);
/* The narrowest range that fits a coarse value. */
uint8_t rangeFor(uint16_t coarse);
/* The coarse and the fine value blended by the coarse one. */
uint16_t blend(uint16_t coarse, uint16_t fine);

} // namespace zv_adc

#endif

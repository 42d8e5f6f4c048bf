/* The ADC family: one of the module's general analog inputs (channels 0..3)
 * measured in millivolts. With the automatic range a first measurement on
 * the widest range picks the narrowest range that fits, and the two
 * results are blended. */
#ifndef ZV_ADC_H
#define ZV_ADC_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_ADC_SCALE_1V250 = 0,
    ZV_ADC_SCALE_2V444 = 1,
    ZV_ADC_SCALE_3V233 = 2,
    ZV_ADC_SCALE_5V000 = 3,
    ZV_ADC_SCALE_AUTO = 255,
} zv_adc_scale_e;

typedef enum {
    ZV_ADC_SUCCESS = 0,
    ZV_ADC_INVALID_PARAM_ERR = (int)0x820E000A,
    ZV_ADC_GET_VALUE_ERROR = (int)0x820E0032,
    ZV_ADC_MEM_ADDR_NULL_ERROR = (int)0x820E003C,
} zv_errcode_adc_e;

/* The range setting of this build (ZV_ADC_SCALE_AUTO). */
extern const uint16_t zv_adc_scale;

/* The driver channel of an API channel: 2, 3, 4, 255 (no input on this
 * module), or -1 for an unsupported one. */
int32_t zv_adc_get_channel_map(uint8_t channel);
int zv_adc_get_volt(uint8_t channel, uint32_t *volt);

OSI_EXTERN_C_END

#endif

/* The PMIC's 12-bit auxiliary ADC: raw samples and millivolts, calibrated
 * from the PMIC efuse (blocks 18-20) when it holds calibration. */
#ifndef DRV_ADC_H
#define DRV_ADC_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ADC_CHANNEL_BAT_DET = 0,
    ADC_CHANNEL_VBATSENSE = 5,
    ADC_CHANNEL_DCDC_CALOUT = 13,
    ADC_CHANNEL_VCHGSEN = 14,
    ADC_CHANNEL_PROG2ADC = 16,
    ADC_CHANNEL_HEADMIC = 20,
    ADC_CHANNEL_LDO_CALOUT0 = 21,
    ADC_CHANNEL_LDO_CALOUT1 = 22,
    ADC_CHANNEL_LDO_CALOUT2 = 23,
    ADC_CHANNEL_MAX = 32,
} adc_aux_channel;

/* Two calibration points: voltage (mV) and raw value. */
typedef struct {
    uint16_t p0_vol;
    uint16_t p0_adc;
    uint16_t p1_vol;
    uint16_t p1_adc;
    uint16_t cal_type;
} kvr_adc_cal;

void drvAdcInit(void);
/* 12-bit value, or -1 when the conversion did not complete. */
int32_t drvAdcGetRawValue(uint32_t channel, uint32_t scale);
/* Median of seven samples in mV, or -1. */
int32_t drvAdcGetChannelVolt(uint32_t channel, uint32_t scale);
/* A raw value of the channel at the scale in mV, as the conversions above
 * give it; -1 for a channel, scale or raw value out of range. The
 * conversion mode is the channel's own here: `mode` selects nothing. */
int32_t drvAdcRawToVolt(uint32_t channel, uint32_t scale, uint32_t mode, int32_t raw);
/* The same for channels 21-23 after selecting their calibration output. */
int32_t drvAuxAdcGetChannelVolt(uint32_t channel, uint32_t scale, uint32_t reg);

OSI_EXTERN_C_END

#endif

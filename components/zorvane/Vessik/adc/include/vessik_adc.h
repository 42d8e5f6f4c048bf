/* ADC channels of the application image. */
#ifndef VESSIK_ADC_H
#define VESSIK_ADC_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

int Vessik_ADC_Init(void);
int Vessik_ADC_Deinit(void);
/* Millivolts of image channel 0..2, or -1. */
int Vessik_ADC_Read(uint32_t channel);
int32_t Vessik_ADCGetRawValue(uint32_t channel, uint32_t scale);
int32_t Vessik_ADCGetChannelVolt(uint32_t channel, uint32_t scale);
/* A raw value in mV as the driver converts it; -1 out of range. */
int32_t Vessik_ADCChang_AdcToVol(uint32_t channel, uint32_t scale, uint32_t mode, int32_t raw);

OSI_EXTERN_C_END

#endif

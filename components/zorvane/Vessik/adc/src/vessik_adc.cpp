/* The application image's ADC over the open API's ADC family and the ADC
 * driver. */
#include "vessik_adc.h"

#include "drv_adc.h"
#include "zv_adc.h"

namespace {

constexpr uint8_t adc_map[] = {0, 1, 2};
constexpr uint32_t kChannels = sizeof(adc_map);

} // namespace

extern "C" {

int Vessik_ADC_Init(void) { return 0; }

int Vessik_ADC_Deinit(void) { return 0; }

int Vessik_ADC_Read(uint32_t channel)
{
    uint32_t mv = 0;
    if (channel >= kChannels || zv_adc_get_volt(adc_map[channel], &mv) != 0)
        return -1;
    return int(mv);
}

int32_t Vessik_ADCGetRawValue(uint32_t channel, uint32_t scale) { return drvAdcGetRawValue(channel, scale); }

int32_t Vessik_ADCGetChannelVolt(uint32_t channel, uint32_t scale) { return drvAdcGetChannelVolt(channel, scale); }

int32_t Vessik_ADCChang_AdcToVol(uint32_t channel, uint32_t scale, uint32_t mode, int32_t raw)
{
    return drvAdcRawToVolt(channel, scale, mode, raw);
}

} // extern "C"

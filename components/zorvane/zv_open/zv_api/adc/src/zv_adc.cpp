// The ADC family over the PMIC's ADC driver, which serialises conversions
// itself: no lock here. A measurement pass is seven driver readings at one
// range, the largest and smallest left out.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'D', 'C')

#include "zv_adc.h"

#include "drv_adc.h"
#include "zv_adc_internal.h"
#include "zv_open_internal.h"

// Maps an API channel to a driver channel and measures it in one or two passes. With the automatic
// range a coarse pass on the 5 V range picks the range of the fine pass, and the coarse value then
// also sets the weights of the blend. Nothing is kept between calls, and the caller's value is
// written only after the passes have succeeded.
extern "C" const uint16_t zv_adc_scale = ZV_ADC_SCALE_AUTO;

namespace {

constexpr int kReadings = 7;
constexpr uint32_t kNoInput = 255;

} // namespace

namespace zv_adc {

uint16_t passValue(const int32_t (&readings)[7])
{
    int32_t sum = 0, largest = readings[0], smallest = readings[0];
    for (int32_t r : readings) {
        sum += r;
        largest = r > largest ? r : largest;
        smallest = r < smallest ? r : smallest;
    }
    // One largest and one smallest reading are dropped even when several are equal. Readings of
    // 100, five times 200, and 900 sum to 2000; less 900 and 100 that is 1000, and over 5 it gives
    // 200.
    return uint16_t((sum - largest - smallest) / (kReadings - 2));
}

uint8_t rangeFor(uint16_t coarse)
{
    if (coarse <= 1290)
        return ZV_ADC_SCALE_1V250;
    if (coarse <= 2464)
        return ZV_ADC_SCALE_2V444;
    if (coarse <= 3248)
        return ZV_ADC_SCALE_3V233;
    return ZV_ADC_SCALE_5V000;
}

uint16_t blend(uint16_t coarse, uint16_t fine)
{
    const uint32_t c = coarse, f = fine;
    if (c <= 1200)
        return fine;
    // The fine value's share falls from all to 3/4, 3/5 and 1/2 as the coarse value rises. Coarse
    // 1600 and fine 1620 give (1600 + 4860) / 4 = 1615.
    if (c <= 2000)
        return uint16_t((c + 3 * f) / 4);
    if (c <= 3200)
        return uint16_t((2 * c + 3 * f) / 5);
    return uint16_t((c + f) / 2);
}

} // namespace zv_adc

namespace {

/* One pass at `scale`; false at the first negative reading. */
bool measure(uint32_t channel, uint32_t scale, uint16_t *value)
{
    int32_t readings[kReadings];
    for (int32_t &r : readings) {
        r = drvAdcGetChannelVolt(channel, scale);
        if (r < 0) {
            ZV_LOG("get volt err");
            return false;
        }
    }
    *value = zv_adc::passValue(readings);
    return true;
}

} // namespace

extern "C" {

int32_t zv_adc_get_channel_map(uint8_t channel)
{
    switch (channel) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    // 255 is not negative, so it passes the caller's channel check and goes to the driver; the
    // failure then shows as a value error, not a parameter error.
    case 3: return int32_t(kNoInput);
    default: return -1;
    }
}

int zv_adc_get_volt(uint8_t channel, uint32_t *volt)
{
    const int32_t mapped = zv_adc_get_channel_map(channel);
    if (mapped < 0) {
        ZV_LOG("not support channel");
        return ZV_ADC_INVALID_PARAM_ERR;
    }
    if (volt == nullptr)
        return ZV_ADC_MEM_ADDR_NULL_ERROR;
    const uint32_t ch = uint32_t(mapped);
    uint16_t coarse = 0, fine = 0;
    uint32_t scale = zv_adc_scale;
    if (zv_adc_scale == ZV_ADC_SCALE_AUTO) {
        if (!measure(ch, ZV_ADC_SCALE_5V000, &coarse))
            return ZV_ADC_GET_VALUE_ERROR;
        scale = zv_adc::rangeFor(coarse);
    }
    if (!measure(ch, scale, &fine))
        return ZV_ADC_GET_VALUE_ERROR;
    *volt = zv_adc_scale == ZV_ADC_SCALE_AUTO ? zv_adc::blend(coarse, fine) : fine;
    return ZV_ADC_SUCCESS;
}

} // extern "C"

/* Calibration from the PMIC efuse: this program supplies the efuse service's
 * read with factory values, as the platform would. */
#include <gtest/gtest.h>

#include "drv_adc.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

/* Blocks 18 (big scale), 19 (small scale), 20 (head-mic): low byte b, high
 * byte h. */
extern "C" int drvEfusePmicRead(uint32_t block_id, uint32_t *data)
{
    switch (block_id) {
    case 18: *data = 0x2A05; return 0; /* big {4200, 2932, 3600, 2588} */
    case 19: *data = 0x5610; return 0; /* small {1000, 2884, 100, 152} */
    case 20: *data = 0x3A40; return 0;
    default: return 6;
    }
}

namespace {

TEST(AdcCalibration, EfuseValuesReplaceTheDefaults)
{
    int32_t battery = 0, batteryLow = 0, small = 0;
    auto r = sim::runFirmware([&] {
        drvAdcInit();
        sim::pmicSetAdcSamples(ADC_CHANNEL_VBATSENSE, {2932});
        battery = drvAdcGetChannelVolt(ADC_CHANNEL_VBATSENSE, 3);
        sim::pmicSetAdcSamples(ADC_CHANNEL_VBATSENSE, {2588});
        batteryLow = drvAdcGetChannelVolt(ADC_CHANNEL_VBATSENSE, 3);
        sim::pmicSetAdcSamples(ADC_CHANNEL_BAT_DET, {2884});
        small = drvAdcGetChannelVolt(ADC_CHANNEL_BAT_DET, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(battery, 4200);
    EXPECT_EQ(batteryLow, 3600);
    EXPECT_EQ(small, 1000);
}

} // namespace

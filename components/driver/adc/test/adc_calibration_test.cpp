/* Calibration from the PMIC efuse: the factory's values are burnt into the
 * PMIC model's efuse blocks before the ADC starts. */
#include <gtest/gtest.h>

#include "drv_adc.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

/* Blocks 18 (big scale), 19 (small scale), 20 (head-mic): low byte b, high
 * byte h. */
void burnFactoryCalibration()
{
    sim::pmicSetEfuseBlock(18, 0x2A05); /* big {4200, 2932, 3600, 2588} */
    sim::pmicSetEfuseBlock(19, 0x5610); /* small {1000, 2884, 100, 152} */
    sim::pmicSetEfuseBlock(20, 0x3A40);
}

TEST(AdcCalibration, EfuseValuesReplaceTheDefaults)
{
    int32_t battery = 0, batteryLow = 0, small = 0;
    auto r = sim::runFirmware([&] {
        burnFactoryCalibration();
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

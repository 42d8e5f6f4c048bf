// The ADC family: the arithmetic of a measurement (pass value, range
// choice, blending) at its bounds, and measurements through the PMIC ADC's
// model on the mapped channels.
#include <gtest/gtest.h>

#include "../src/zv_adc_internal.h"
#include "drv_adc.h"
#include "sim_harness.h"
#include "sim_pmic.h"
#include "zv_adc.h"

namespace {

// Checks the pure arithmetic with fixed numbers first, then a whole measurement inside
// sim::runFirmware. The results of the run are kept in locals and compared after it has finished.
TEST(ZvAdc, PassRangeAndBlendAtTheirBounds)
{
    const int32_t readings[7] = {100, 200, 200, 200, 200, 200, 900};
    EXPECT_EQ(zv_adc::passValue(readings), 200);
    // Pairs on either side of each bound: the bound itself still belongs to the narrower range.
    const std::pair<uint16_t, uint8_t> ranges[] = {
        {1290, ZV_ADC_SCALE_1V250}, {1291, ZV_ADC_SCALE_2V444}, {2464, ZV_ADC_SCALE_2V444},
        {2465, ZV_ADC_SCALE_3V233}, {3248, ZV_ADC_SCALE_3V233}, {3249, ZV_ADC_SCALE_5V000},
    };
    for (const auto &r : ranges)
        EXPECT_EQ(zv_adc::rangeFor(r.first), r.second) << r.first;
    struct Blend {
        uint16_t coarse, fine, result;
    };
    // One row for each weighting; the third is (2 * 2500 + 3 * 2510) / 5 = 2506.
    const Blend blends[] = {{1000, 990, 990}, {1600, 1620, 1615}, {2500, 2510, 2506}, {4000, 4010, 4005}};
    for (const Blend &b : blends)
        EXPECT_EQ(zv_adc::blend(b.coarse, b.fine), b.result) << b.coarse;
}

TEST(ZvAdc, MeasuresTheMappedChannelAndRefusesOthers)
{
    uint32_t volt = 0;
    int ok = 1, noInput = 0, unsupported = 0, nullOut = 0;
    int32_t coarse = 0, fine = 0;
    auto r = sim::runFirmware([&] {
        drvAdcInit();
        // API channel 1 is driver channel 3, so the sample is set there.
        sim::pmicSetAdcSamples(3, {1500});
        ok = zv_adc_get_volt(1, &volt);
        // With one constant sample a pass averages to a single reading, so one driver reading per
        // range is enough to work out the expected blend.
        coarse = drvAdcGetChannelVolt(3, ZV_ADC_SCALE_5V000);
        fine = drvAdcGetChannelVolt(3, zv_adc::rangeFor(uint16_t(coarse)));
        noInput = zv_adc_get_volt(3, &volt);
        unsupported = zv_adc_get_volt(4, &volt);
        nullOut = zv_adc_get_volt(0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(noInput, ZV_ADC_GET_VALUE_ERROR);
    EXPECT_EQ(unsupported, ZV_ADC_INVALID_PARAM_ERR);
    EXPECT_EQ(nullOut, ZV_ADC_MEM_ADDR_NULL_ERROR);
    ASSERT_GT(coarse, 0);
    EXPECT_EQ(volt, zv_adc::blend(uint16_t(coarse), uint16_t(fine)));
}

} // namespace

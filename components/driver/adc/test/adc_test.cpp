/* The auxiliary ADC on the PMIC model: millivolts from raw values with the
 * default calibration, the median of seven samples, conversions that never
 * complete, and arguments out of range. */
#include <gtest/gtest.h>

#include <vector>

#include "drv_adc.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

// Runs the ADC driver against the PMIC model and checks its results from outside. Each test starts
// the driver, feeds raw samples to a channel inside the simulated firmware and stores what the
// driver returns; the expectations follow once the run has ended. No efuse block is burnt here, so
// the expected millivolts rest on the driver's built-in calibration.
TEST(Adc, MillivoltsFromRawValuesWithTheDefaultCalibration)
{
    struct Case {
        const char *what;
        uint32_t channel, scale;
        int raw;
        int32_t mv;
    };
    const Case cases[] = {
        {"battery at the upper calibration point", ADC_CHANNEL_VBATSENSE, 3, 3310, 4200},
        {"battery at the lower calibration point", ADC_CHANNEL_VBATSENSE, 3, 2832, 3600},
        {"battery between them", ADC_CHANNEL_VBATSENSE, 3, 3071, 3900},
        {"battery detect keeps its ratio 1", ADC_CHANNEL_BAT_DET, 3, 3310, 4200},
        {"charger input through its divider", ADC_CHANNEL_VCHGSEN, 0, 3413, 13235},
        {"a plain channel on scale 1", 30, 1, 1746, 1000},
        {"head-mic channel on its own calibration", ADC_CHANNEL_HEADMIC, 0, 3380, 4000},
    };
    // Both arrays and the loops over them use a fixed 7, which has to grow with the case table.
    int32_t got[7] = {}, converted[7] = {};
    int32_t refused[3] = {};
    auto r = sim::runFirmware([&] {
        drvAdcInit();
        for (int i = 0; i < 7; i++) {
            sim::pmicSetAdcSamples(cases[i].channel, {cases[i].raw});
            got[i] = drvAdcGetChannelVolt(cases[i].channel, cases[i].scale);
            converted[i] = drvAdcRawToVolt(cases[i].channel, cases[i].scale, 0, cases[i].raw);
        }
        // Each call breaks one limit by one step and keeps the other arguments valid: channel 32,
        // scale 4, raw value 0x1000.
        refused[0] = drvAdcRawToVolt(32, 0, 0, 100);
        refused[1] = drvAdcRawToVolt(5, 4, 0, 100);
        refused[2] = drvAdcRawToVolt(5, 0, 0, 0x1000);
    });
    // Checked first, since an unfinished run would leave initial zeros in the results.
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(got[i], cases[i].mv) << cases[i].what;
        EXPECT_EQ(converted[i], cases[i].mv) << cases[i].what << ", converted from its raw value";
    }
    for (int32_t v : refused)
        EXPECT_EQ(v, -1);
}

TEST(Adc, MedianOfSevenAndConversionsThatNeverComplete)
{
    int32_t median = 0, rawTimeout = 0, allLost = 0, oneLost = 0, badChannel = 0, badScale = 0;
    unsigned conversionsForOneLost = 0;
    int64_t timeoutSpentUs = 0;
    auto r = sim::runFirmware([&] {
        drvAdcInit();
        // Sorted, these are 100, 900, 905, 910, 920, 950 and 4000, so the outliers at both ends do
        // not move the median of 910.
        sim::pmicSetAdcSamples(5, {900, 100, 4000, 950, 920, 910, 905});
        median = drvAdcGetChannelVolt(5, 3);
        sim::pmicSetAdcSamples(6, {-1});
        int64_t t0 = osiUpTimeUS();
        rawTimeout = drvAdcGetRawValue(6, 0);
        timeoutSpentUs = osiUpTimeUS() - t0;
        // Channel 6 still loses its conversions, so the retries fail too and the median itself is
        // -1.
        allLost = drvAdcGetChannelVolt(6, 0);
        /* One lost conversion is retried; the median stands on good samples. */
        sim::pmicSetAdcSamples(5, {-1, 3310});
        unsigned before = sim::pmicAdcConversions();
        oneLost = drvAdcGetChannelVolt(5, 3);
        conversionsForOneLost = sim::pmicAdcConversions() - before;
        badChannel = drvAdcGetChannelVolt(32, 0);
        badScale = drvAdcGetRawValue(5, 4);
    });
    ASSERT_TRUE(r.finished);
    // 1188 * 406 / 100 gives 4823, and 4823 * 100 / 406 gives 1187.
    EXPECT_EQ(median, 1187) << "raw median 910: 1188 mV, less what the divider ratios round away";
    EXPECT_EQ(rawTimeout, -1);
    // The driver polls 50 times with 20 us before each poll, so giving up takes at least 1 ms.
    EXPECT_GE(timeoutSpentUs, 50 * 20);
    EXPECT_EQ(allLost, -1);
    EXPECT_EQ(oneLost, 4200);
    // Seven samples plus one retry.
    EXPECT_EQ(conversionsForOneLost, 8u);
    EXPECT_EQ(badChannel, -1);
    EXPECT_EQ(badScale, -1);
}

TEST(Adc, AuxChannelsSelectTheirCalibrationOutput)
{
    uint16_t sel = 0;
    int32_t mv = 0;
    auto r = sim::runFirmware([&] {
        drvAdcInit();
        sim::pmicSetAdcSamples(ADC_CHANNEL_LDO_CALOUT1, {3413});
        // The result is ignored; this call only fills the first selection field, to show that the
        // next call leaves it alone.
        drvAuxAdcGetChannelVolt(ADC_CHANNEL_LDO_CALOUT0, 0, 3);
        mv = drvAuxAdcGetChannelVolt(ADC_CHANNEL_LDO_CALOUT1, 0, 5);
        sel = sim::pmicRegister(PMIC_CAL_OUT_SEL);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sel, (3u << 0) | (5u << 5));
    EXPECT_EQ(mv, 2666) << "1000 mV through the 8/3 divider";
}

} // namespace

/* The PMIC auxiliary ADC. */
#include "drv_adc.h"

#include <stdlib.h>

#include "drv_pmic_intr.h"
#include "drv_secure.h"
#include "hal_clock.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"


namespace {

// Measures PMIC ADC channels and turns raw values into millivolts. drvAdcInit has to run first: it
// creates the lock, switches the converter on and loads the calibration lines. A voltage request
// then takes seven samples, each converted under the lock, and passes their median to
// toMillivolts. drvAdcRawToVolt ends in the same conversion, so equal raw values give equal
// results.
constexpr int kSamples = 7;
constexpr int kReadyPolls = 50;
constexpr uint32_t kReadyPollUs = 20;
constexpr uint32_t kRetryUs = 50;

// Defaults until loadCalibration replaces them, which also turns the last field from 0 to 1. Scale
// 3 uses the big line, the head-mic channel at scale 0 its own, and everything else the small one.
kvr_adc_cal big_scale_cal = {4200, 3310, 3600, 2832, 0};
kvr_adc_cal headmic_sclae_cal = {1000, 3380, 100, 360, 0};
kvr_adc_cal small_sclae_cal = {1000, 3413, 100, 341, 0};

osiMutex_t *gAdcLock;

struct Ratio {
    int32_t num, den;
};
constexpr Ratio kScaleFactor[4] = {{1, 1}, {1955, 1000}, {2586, 1000}, {406, 100}};

bool efuseBlock(uint32_t block, uint32_t *value)
{
    return drvEfusePmicRead(block, value) == 0;
}

// Block 18 decides for all three lines: if it cannot be read or is zero, blocks 19 and 20 are not
// even read and the defaults stay.
void loadCalibration()
{
    uint32_t big = 0, small = 0, head = 0;
    drvEfusePmicOpen();
    const bool haveBig = efuseBlock(18, &big) && big != 0;
    const bool haveSmall = haveBig && efuseBlock(19, &small);
    const bool haveHead = haveBig && efuseBlock(20, &head);
    drvEfusePmicClose();
    if (!haveBig) {
        OSI_LOGI("adc: no calibration in efuse, defaults kept");
        return;
    }
    if (haveSmall) {
        // Each byte counts in steps of 4 raw units: 0x5610 gives b = 16 and h = 86, so 1000 mV
        // lies at (16 + 705) * 4 = 2884 and 100 mV at (86 - 48) * 4 = 152.
        int32_t b = small & 0xff, h = (small >> 8) & 0xff;
        small_sclae_cal = {1000, uint16_t((b + 705) * 4), 100, uint16_t((h - 48) * 4), 1};
    }
    if (haveHead) {
        // The bytes swap roles here: the high byte sets the 1000 mV point, the low byte the 100 mV
        // point.
        int32_t b = head & 0xff, h = (head >> 8) & 0xff;
        headmic_sclae_cal = {1000, uint16_t(h * 4 + 2820), 100, uint16_t((b - 48) * 4), 1};
    }
    int32_t b = big & 0xff, h = (big >> 8) & 0xff;
    big_scale_cal = {4200, uint16_t((b + 728) * 4), 3600, uint16_t(h * 4 + 2420), 1};
}

// Follows the straight line through both points, also beyond them, and clamps negative results to
// 0. With the big default, 3071 gives 4200 + (3071 - 3310) * 600 / 478 = 3900. Equal raw values
// would divide by zero, so they return 0.
int32_t calibrated(const kvr_adc_cal &c, int32_t adc)
{
    int32_t span = int32_t(c.p0_adc) - int32_t(c.p1_adc);
    if (span == 0)
        return 0;
    int32_t v = int32_t(c.p0_vol) + (adc - int32_t(c.p0_adc)) * (int32_t(c.p0_vol) - int32_t(c.p1_vol)) / span;
    return v < 0 ? 0 : v;
}

Ratio channelRatio(uint32_t channel, uint32_t scale)
{
    switch (channel) {
    case ADC_CHANNEL_BAT_DET: return {1, 1};
    case ADC_CHANNEL_VBATSENSE: return {406, 100};
    case ADC_CHANNEL_DCDC_CALOUT: return {1, 1}; /* mode 0 */
    case ADC_CHANNEL_VCHGSEN: return {900, 68};
    case ADC_CHANNEL_PROG2ADC: return {100, 48};
    case ADC_CHANNEL_HEADMIC: return {4, 1}; /* mode 0 */
    case ADC_CHANNEL_LDO_CALOUT0:
    case ADC_CHANNEL_LDO_CALOUT1:
    case ADC_CHANNEL_LDO_CALOUT2: return {8, 3};
    default: return kScaleFactor[scale];
    }
}

int32_t toMillivolts(uint32_t channel, uint32_t scale, int32_t adc)
{
    int32_t v;
    switch (scale) {
    case 0: v = calibrated(channel == ADC_CHANNEL_HEADMIC ? headmic_sclae_cal : small_sclae_cal, adc); break;
    // Stretches the raw value to the small line's range first: 1746 * 1955 / 1000 = 3413, which
    // reads as 1000 mV.
    case 1: v = calibrated(small_sclae_cal, adc * 1955 / 1000); break;
    case 2: v = calibrated(small_sclae_cal, adc * 2586 / 1000); break;
    default: v = calibrated(big_scale_cal, adc); break;
    }
    Ratio r = channelRatio(channel, scale);
    v = v * r.num / r.den;
    // Takes the scale's ratio out again, which cancels the one channelRatio gave a plain channel.
    // Battery detect is exempt because its ratio of 1 never put the scale in: 4200 mV at scale 3
    // would shrink to 1034.
    if (channel != ADC_CHANNEL_BAT_DET && scale != 0)
        v = v * kScaleFactor[scale].den / kScaleFactor[scale].num;
    return v;
}

void stopConverter()
{
    // The ready flag is cleared after the stop, so an old conversion cannot pass for the next
    // one's result.
    halAdiBusChange(PMIC_ADC_CFG_CTRL, PMIC_ADC_CFG_CTRL_STOP | PMIC_ADC_CFG_CTRL_RUN, PMIC_ADC_CFG_CTRL_STOP);
    halAdiBusWrite(PMIC_ADC_INT_CLR, PMIC_ADC_INT_READY);
}

} // namespace

extern "C" void drvAdcInit(void)
{
    if (gAdcLock != nullptr)
        return;
    gAdcLock = osiMutexCreate();
    // The ADC's own interrupt enables are all cleared because completion is polled from the raw
    // status. The converter is switched on last, and the final 0 ends the list.
    halAdiBusBatchChange(PMIC_MODULE_EN0, PMIC_MODULE_EN0_ADC, PMIC_MODULE_EN0_ADC,   //
                         PMIC_RTC_CLK_EN0, PMIC_MODULE_EN0_ADC, PMIC_MODULE_EN0_ADC,  //
                         PMIC_INT_EN, 1u << DRV_PMIC_INTR_ADC, 1u << DRV_PMIC_INTR_ADC, //
                         PMIC_ADC_INT_EN, 0xffff, 0,                                  //
                         PMIC_ADC_INT_CLR, 0xffff, 0xffff,                            //
                         PMIC_ADC_CFG_CTRL, PMIC_ADC_CFG_CTRL_ON, PMIC_ADC_CFG_CTRL_ON, 0u);
    OSI_LOGI("adc: pmic chip id 0x%x", unsigned(halAdiBusRead(PMIC_CHIP_ID)));
    loadCalibration();
}

extern "C" int32_t drvAdcGetRawValue(uint32_t channel, uint32_t scale)
{
    if (gAdcLock == nullptr || channel >= ADC_CHANNEL_MAX || scale > 3)
        return -1;
    osiMutexLock(gAdcLock);
    halClock26MRequest(CLK_26M_USER_ADC);
    // Only the register setup is in the critical section. The polling runs outside it, but with
    // the lock held, so no other caller can switch the channel during a conversion.
    uint32_t critical = osiEnterCritical();
    stopConverter();
    halAdiBusWrite(PMIC_ADC_SW_CH_CFG, PMIC_ADC_SW_CH_CFG_CHANNEL(channel) | PMIC_ADC_SW_CH_CFG_BIT6 |
                                           PMIC_ADC_SW_CH_CFG_SCALE(scale));
    halAdiBusWrite(PMIC_ADC_INT_CLR, PMIC_ADC_INT_READY);
    halAdiBusChange(PMIC_ADC_CFG_CTRL, PMIC_ADC_CFG_CTRL_RUN | PMIC_ADC_CFG_CTRL_STOP, PMIC_ADC_CFG_CTRL_RUN);
    osiExitCritical(critical);
    int32_t value = -1;
    for (int i = 0; i < kReadyPolls; i++) {
        osiDelayUS(kReadyPollUs);
        if (halAdiBusRead(PMIC_ADC_INT_RAW) & PMIC_ADC_INT_READY) {
            value = int32_t(halAdiBusRead(PMIC_ADC_DAT) & 0xfff);
            break;
        }
    }
    if (value < 0) {
        // Read before stopConverter changes the control register, so the log shows the state at
        // the timeout.
        uint32_t regs[(PMIC_ADC_REG_LAST - PMIC_ADC_REG_FIRST) / 4 + 1];
        for (uint32_t i = 0; i < sizeof(regs) / sizeof(regs[0]); i++)
            regs[i] = halAdiBusRead(PMIC_ADC_REG_FIRST + 4 * i);
        OSI_LOGE("adc: channel %d timed out, ctrl 0x%x ch 0x%x raw 0x%x", int(channel), unsigned(regs[0]),
                 unsigned(regs[1]), unsigned(regs[4]));
    }
    stopConverter();
    halClock26MRelease(CLK_26M_USER_ADC);
    osiMutexUnlock(gAdcLock);
    return value;
}

extern "C" int32_t drvAdcGetChannelVolt(uint32_t channel, uint32_t scale)
{
    if (channel >= ADC_CHANNEL_MAX || scale > 3)
        return -1;
    int32_t samples[kSamples];
    for (int i = 0; i < kSamples; i++) {
        samples[i] = drvAdcGetRawValue(channel, scale);
        if (samples[i] < 0) {
            osiDelayUS(kRetryUs);
            samples[i] = drvAdcGetRawValue(channel, scale);
        }
    }
    qsort(samples, kSamples, sizeof(samples[0]), [](const void *a, const void *b) {
        int32_t x = *static_cast<const int32_t *>(a), y = *static_cast<const int32_t *>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    });
    // Lost samples are -1 and sort to the front: up to three still leave a good median, four or
    // more make it -1.
    int32_t median = samples[kSamples / 2];
    return median < 0 ? -1 : toMillivolts(channel, scale, median);
}

extern "C" int32_t drvAdcRawToVolt(uint32_t channel, uint32_t scale, uint32_t mode, int32_t raw)
{
    (void)mode;
    if (channel >= ADC_CHANNEL_MAX || scale > 3 || raw < 0 || raw > 0xFFF)
        return -1;
    return toMillivolts(channel, scale, raw);
}

extern "C" int32_t drvAuxAdcGetChannelVolt(uint32_t channel, uint32_t scale, uint32_t reg)
{
    uint32_t shift;
    switch (channel) {
    case ADC_CHANNEL_LDO_CALOUT0: shift = 0; break;
    case ADC_CHANNEL_LDO_CALOUT1: shift = 5; break;
    case ADC_CHANNEL_LDO_CALOUT2: shift = 8; break;
    default: return drvAdcGetChannelVolt(channel, scale);
    }
    // Changes only this channel's three-bit field and keeps the other selections; reg 5 on channel
    // 22 writes 5 << 5 = 0xA0.
    halAdiBusChange(PMIC_CAL_OUT_SEL, 7u << shift, (reg & 7u) << shift);
    return drvAdcGetChannelVolt(channel, scale);
}

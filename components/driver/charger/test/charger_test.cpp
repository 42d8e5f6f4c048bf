/* The charger manager on the PMIC model (charger present on EIC 0, status
 * bits, ADC samples) and the virtual clock: capacity, low-battery warnings
 * and shutdown, plug-in, over-voltage stop and recovery, the constant-
 * voltage end of charge. */
#include <gtest/gtest.h>

#include "drv_adc.h"
#include "drv_charger.h"
#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

/* The module's feature record as the platform provides it: charging allowed
 * (byte 44), seven IFC channels (byte 12). */
extern "C" const uint8_t zv_model_feature_ctx[60] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

namespace {

/* Raw ADC values and the millivolts the default calibration makes of them. */
constexpr int kBattery3900 = 3071;
constexpr int kBattery4200 = 3310; /* above the re-charge voltage */
constexpr int kBattery3420 = 2689;
constexpr int kBattery3370 = 2649;
constexpr int kInput5002 = 1289;
constexpr int kInput6511 = 1679;
constexpr int kInput5717 = 1471;

int gNotices;
void onNotice() { gNotices++; }

void startCharger(int battery, int input)
{
    sim::pmicSetAdcSamples(ADC_CHANNEL_VBATSENSE, {battery});
    sim::pmicSetAdcSamples(ADC_CHANNEL_VCHGSEN, {input});
    sim::pmicSetAdcSamples(ADC_CHANNEL_PROG2ADC, {600});
    zorv_drvGpioInit(0xffffffffu);
    drvPmicIntrInit();
    drvAdcInit();
    gNotices = 0;
    drvChargerSetNoticeCB(onNotice);
    drvChargerInit();
}

chgStateInfo_t state()
{
    chgStateInfo_t s;
    drvChargerGetStateInfo(&s);
    return s;
}

bool chargerOn() { return (sim::pmicRegister(PMIC_CHGR_CTRL0) & PMIC_CHGR_CTRL0_OFF) == 0; }

TEST(ChargerPercent, TableAndSmoothing)
{
    EXPECT_EQ(drvChargerPercentForVoltage(4000), 82);
    EXPECT_EQ(drvChargerPercentForVoltage(4200), 100);
    EXPECT_EQ(drvChargerPercentForVoltage(4120), 100);
    EXPECT_EQ(drvChargerPercentForVoltage(3550), 2);
    EXPECT_EQ(drvChargerPercentForVoltage(3400), 0);
    struct Case {
        uint8_t stored, fresh;
        bool charging;
        uint8_t want;
    };
    const Case cases[] = {
        {255, 82, false, 82}, /* nothing stored yet */
        {82, 83, false, 82},  /* discharging: never rises (4010 mV after 4000 mV) */
        {82, 79, false, 79},
        {82, 79, true, 82},   /* charging: never falls by a little */
        {82, 70, true, 70},   /* a drop beyond 5 points is taken */
        {82, 90, true, 90},
    };
    for (const Case &c : cases)
        EXPECT_EQ(drvChargerSmoothPercent(c.stored, c.fresh, c.charging), c.want)
            << int(c.stored) << " " << int(c.fresh) << " " << c.charging;
}

TEST(Charger, LowBatteryWarnsOnceEvery24Checks)
{
    int notices = 0;
    uint8_t percent = 0;
    auto r = sim::runFirmware([&] {
        startCharger(kBattery3420, kInput5002);
        osiThreadSleep(48 * 10000 + 5000);
        notices = gNotices;
        percent = zorv_get_bat_capicity();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(notices, 48 + 2) << "one notice per check, a warning in checks 1 and 25";
    EXPECT_EQ(percent, 0);
}

TEST(Charger, VeryLowBatteryAsksForShutdownAndStopsMonitoring)
{
    int afterFirst = 0, later = 0;
    auto r = sim::runFirmware([&] {
        startCharger(kBattery3370, kInput5002);
        osiThreadSleep(15000);
        afterFirst = gNotices;
        osiThreadSleep(100000);
        later = gNotices;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterFirst, 2) << "the warning and the shutdown request";
    EXPECT_EQ(later, afterFirst);
}

/* Three readings above 6.5 V stop charging; the battery being low enough for
 * a re-charge does not restart it while the input stays high; 5.7 V does. */
TEST(Charger, OverVoltageStopsChargingUntilTheInputRecovers)
{
    bool chargingAfterPlug = false, onAfterPlug = false, offAfterOvp = true, stillStopped = false,
         restarted = false;
    uint8_t bcs = 9;
    chgStopReason_e reason = CHG_INVALIDREASON;
    drvChargerType_t type = DRV_CHARGER_TYPE_NONE;
    auto r = sim::runFirmware([&] {
        startCharger(kBattery3900, kInput5002);
        sim::pmicSetChargerStatus(PMIC_CHGR_STATUS_DCP);
        sim::pmicSetCharger(true);
        osiThreadSleep(2000);
        type = drvChargerGetType();
        chargingAfterPlug = state().chgmng_state == CHG_CHARGING;
        onAfterPlug = chargerOn();
        drvChargerGetInfo(&bcs, nullptr);
        sim::pmicSetAdcSamples(ADC_CHANNEL_VCHGSEN, {kInput6511});
        osiThreadSleep(40000);
        reason = state().charging_stop_reason;
        offAfterOvp = chargerOn();
        osiThreadSleep(30000);
        stillStopped = state().chgmng_state == CHG_IDLE && state().charging_stop_reason == CHG_OVERVOLTAGE;
        sim::pmicSetAdcSamples(ADC_CHANNEL_VCHGSEN, {kInput5717});
        osiThreadSleep(20000);
        restarted = state().chgmng_state == CHG_CHARGING && chargerOn();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(type, DRV_CHARGER_TYPE_DCP);
    EXPECT_TRUE(chargingAfterPlug);
    EXPECT_TRUE(onAfterPlug);
    EXPECT_EQ(bcs, 1);
    EXPECT_EQ(reason, CHG_OVERVOLTAGE);
    EXPECT_FALSE(offAfterOvp);
    EXPECT_TRUE(stillStopped);
    EXPECT_TRUE(restarted);
}

/* A full battery: the charge ends after ten periods in the constant-voltage
 * phase and does not start again above the re-charge voltage. */
TEST(Charger, ConstantVoltageForTenPeriodsEndsTheCharge)
{
    chgStopReason_e reason = CHG_INVALIDREASON;
    chgState_e before = CHG_IDLE, after = CHG_CHARGING;
    bool unplugged = false;
    auto r = sim::runFirmware([&] {
        startCharger(kBattery4200, kInput5002);
        sim::pmicSetCharger(true);
        osiThreadSleep(2000);
        before = state().chgmng_state;
        sim::pmicSetChargerStatus(PMIC_CHGR_STATUS_CV);
        osiThreadSleep(60000);
        after = state().chgmng_state;
        reason = state().charging_stop_reason;
        sim::pmicSetCharger(false);
        osiThreadSleep(2000);
        uint8_t bcs = 9;
        drvChargerGetInfo(&bcs, nullptr);
        unplugged = bcs == 0 && drvChargerGetType() == DRV_CHARGER_TYPE_NONE && !chargerOn();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, CHG_CHARGING);
    EXPECT_EQ(after, CHG_IDLE);
    EXPECT_EQ(reason, CHG_TIMEOUT);
    EXPECT_TRUE(unplugged);
}

/* The constant-voltage trim comes from block 13 of the PMIC's efuse. */
TEST(Charger, VoltageTrimFromThePmicEfuse)
{
    uint32_t trim = 0;
    auto r = sim::runFirmware([&] {
        sim::pmicSetEfuseBlock(13, 0xffe5); /* only the low six bits are the trim */
        startCharger(3800, kInput5717);
        trim = (sim::pmicRegister(PMIC_CHGR_CTRL0) >> 5) & 0x3f;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(trim, 0x25u);
}

} // namespace

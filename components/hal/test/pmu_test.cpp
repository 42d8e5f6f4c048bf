/* The ADI bus and the PMU: register access, power domains and voltages, the
 * start-up settings, boot causes from the PMIC, the PSM wake-up timer and
 * the time base after a power-down. */
#include <gtest/gtest.h>

#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

/* Bits of the PMIC's register map used below. */
constexpr uint32_t kSim0 = 1u << 0, kSim1 = 1u << 1, kLcd = 1u << 2, kCama = 1u << 4, kSd = 1u << 6;
// The masks fit both PMIC_LDO_PD_CTRL0 and PMIC_LDO_LP_CTRL0. A set bit in the first turns the
// domain off; a set bit in the second turns its low-power mode off, so a clear bit there means low
// power is allowed.
constexpr uint32_t kSpim = 1u << 7, kKeyl = 1u << 9, kUsb = 1u << 10, kMem = 1u << 11;

// The index is that of the LDO's voltage register; the table in PowerLevelsByTable pairs it with
// the power domain.
uint32_t vosel(int index) { return halAdiBusRead(PMIC_LDO_VOSEL(index)); }

} // namespace

// The steps build on each other: each change starts from the register value left by the previous
// one, so they can't be reordered without new expected values.
TEST(AdiBus, ReadWriteChangeAndBatch)
{
    auto r = sim::runFirmware([] {
        EXPECT_EQ(halAdiBusRead(PMIC_CHIP_ID), PMIC_CHIP_ID_VALUE);
        halAdiBusWrite(PMIC_DCDC_CFG, 0x12345); /* 16-bit registers */
        EXPECT_EQ(halAdiBusRead(PMIC_DCDC_CFG), 0x2345u);

        // Only the value bits under the mask are used: 0x2345 with bits 4 to 7 cleared is 0x2305,
        // and 0xffff & 0x00f0 adds 0xf0, giving 0x23f5.
        EXPECT_EQ(halAdiBusChange(PMIC_DCDC_CFG, 0x00f0, 0xffff), 0x23f5u);
        EXPECT_EQ(halAdiBusRead(PMIC_DCDC_CFG), 0x23f5u);
        EXPECT_EQ(halAdiBusChange(PMIC_DCDC_CFG, 0xffff, 0x0001), 0x0001u) << "full mask: no read";

        halAdiBusWrite(PMIC_LDO_REF_CFG, 0xff00);
        // Takes register, mask and value triples until a zero register ends the list.
        // PMIC_DCDC_CFG goes from 0x0001 to 0xab01 and PMIC_LDO_REF_CFG from 0xff00 to 0xff03, so
        // bits outside each mask survive.
        halAdiBusBatchChange(PMIC_DCDC_CFG, 0xff00, 0xab00, PMIC_LDO_REF_CFG, 0x000f, 0x0003, 0);
        EXPECT_EQ(halAdiBusRead(PMIC_DCDC_CFG), 0xab01u);
        EXPECT_EQ(halAdiBusRead(PMIC_LDO_REF_CFG), 0xff03u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(AdiBus, WrongEchoIsFatal)
{
    auto r = sim::runFirmware([] {
        // The error has to be armed before the read it is meant to spoil.
        sim::pmicInjectEchoError();
        halAdiBusRead(PMIC_CHIP_ID);
        // Reached only if the read returns; the expected panic ends the body before this line.
        ADD_FAILURE() << "a mixed-up read went through";
    });
    EXPECT_TRUE(r.panicked);
}

TEST(Pmu, PowerLevelsByTable)
{
    auto r = sim::runFirmware([] {
        struct Case {
            uint32_t id;
            uint32_t mv;
            bool ok;
            int index;
            uint32_t code;
        };
        // The code is the distance from the domain's minimum divided by its step, rounded up. SIM0
        // starts at 1612.5 mV with 12.5 mV steps: 3200 mV gives 1587500 / 12500 = 127, the largest
        // 7-bit code, and 3201 mV would need 128 and is refused. A refused case expects the code
        // left by the case before it, so the order of the rows matters.
        const Case cases[] = {
            {HAL_POWER_SIM1, 1800, true, 1, 15},   /* ceil(187500 / 12500) */
            {HAL_POWER_SIM1, 1600, false, 1, 15},  /* below the minimum: unchanged */
            {HAL_POWER_SIM0, 1613, true, 0, 1},    /* 500 uV above the minimum rounds up */
            {HAL_POWER_SIM0, 3200, true, 0, 127},
            {HAL_POWER_SIM0, 3201, false, 0, 127},
            {HAL_POWER_WCN, 1100, true, 3, 0},
            {HAL_POWER_WCN, 1888, false, 3, 0},
            {HAL_POWER_CAMD, 2187, true, 5, 63},   /* 6-bit field */
            {HAL_POWER_VIBR, 3000, true, 8, 2},    /* 100 mV steps, 3-bit field */
            {HAL_POWER_KEYLED, 3500, true, 9, 7},
            {HAL_POWER_SPIMEM, 1800, true, 7, 4},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.mv);
            EXPECT_EQ(halPmuSetPowerLevel(c.id, c.mv), c.ok);
            EXPECT_EQ(vosel(c.index), c.code);
        }
        // HAL_POWER_MV_KEEP counts as success but must leave the voltage code as it was, unlike a
        // refused voltage, which returns false.
        uint32_t before = vosel(1);
        EXPECT_TRUE(halPmuSetPowerLevel(HAL_POWER_SIM1, HAL_POWER_MV_KEEP));
        EXPECT_EQ(vosel(1), before);
        EXPECT_FALSE(halPmuSetPowerLevel(HAL_POWER_USB, 1800)) << "no voltage setting";
        EXPECT_FALSE(halPmuSetPowerLevel(OSI_MAKE_TAG('X', 'X', 'X', 'X'), 1800));
    });
    EXPECT_TRUE(r.finished);
}

// The first flag of halPmuSwitchPower is the normal power state, the second allows low-power mode.
// Both are stored inverted for SD, so false sets the bit and true clears it.
TEST(Pmu, SwitchPowerAndSpecialDomains)
{
    auto r = sim::runFirmware([] {
        EXPECT_TRUE(halPmuSwitchPower(HAL_POWER_SD, false, false));
        EXPECT_TRUE(halAdiBusRead(PMIC_LDO_PD_CTRL0) & kSd);
        EXPECT_TRUE(halAdiBusRead(PMIC_LDO_LP_CTRL0) & kSd);
        EXPECT_TRUE(halPmuSwitchPower(HAL_POWER_SD, true, true));
        EXPECT_FALSE(halAdiBusRead(PMIC_LDO_PD_CTRL0) & kSd);
        EXPECT_FALSE(halAdiBusRead(PMIC_LDO_LP_CTRL0) & kSd);
        EXPECT_TRUE(halPmuSwitchPower(HAL_POWER_USB, false, false));
        EXPECT_FALSE(halAdiBusRead(PMIC_LDO_LP_CTRL0) & kUsb) << "USB has no low-power bit";

        // An unknown domain reports success, so the return value can't show that nothing happened.
        // Both power-down registers are compared with their earlier contents instead.
        uint32_t pd0 = halAdiBusRead(PMIC_LDO_PD_CTRL0), pd1 = halAdiBusRead(PMIC_LDO_PD_CTRL1);
        EXPECT_TRUE(halPmuSwitchPower(OSI_MAKE_TAG('N', 'O', 'P', 'E'), false, false)) << "unknown: true";
        EXPECT_EQ(halAdiBusRead(PMIC_LDO_PD_CTRL0), pd0);
        EXPECT_EQ(halAdiBusRead(PMIC_LDO_PD_CTRL1), pd1);

        EXPECT_TRUE(halPmuSwitchPower(HAL_POWER_CAMFLASH, true, false));
        EXPECT_TRUE(halAdiBusRead(PMIC_FLASH_CTRL) & PMIC_FLASH_CTRL_EN);
        // 15 is the highest level. The refused 16 must neither change the stored level nor clear
        // the enable bit, which the combined check of PMIC_FLASH_CTRL below shows.
        EXPECT_TRUE(halPmuSetCamFlashLevel(15));
        EXPECT_FALSE(halPmuSetCamFlashLevel(16));
        EXPECT_EQ(halAdiBusRead(PMIC_FLASH_CTRL), PMIC_FLASH_CTRL_EN | 15u);
        EXPECT_TRUE(halPmuSwitchPower(HAL_POWER_BACK_LIGHT, true, false));
        EXPECT_TRUE(halAdiBusRead(PMIC_BLTC_CTRL) & PMIC_BLTC_CTRL_EN);
        // Switching the backlight on also loads a default current; no separate call sets it here.
        EXPECT_EQ(halAdiBusRead(PMIC_BLTC_CURRENT), PMIC_BLTC_CURRENT_DEFAULT);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Pmu, StartUpAppliesPhaseZeroDomainsOnly)
{
    auto r = sim::runFirmware([] {
        // The body makes no PMU setting before these reads, so both values show what start-up left
        // behind.
        uint32_t pd = halAdiBusRead(PMIC_LDO_PD_CTRL0);
        uint32_t lp = halAdiBusRead(PMIC_LDO_LP_CTRL0);
        EXPECT_FALSE(pd & kSpim);
        EXPECT_TRUE(lp & kSpim) << "SPIM: low-power mode off";
        EXPECT_FALSE(pd & kMem);
        EXPECT_FALSE(lp & kMem);
        EXPECT_TRUE(pd & kCama) << "CAMA off at start";
        EXPECT_FALSE(pd & kKeyl);
        /* Phase 1 (LCD, SD, SIM1) is the board start-up's. */
        EXPECT_FALSE(pd & (kLcd | kSd | kSim1));
        // The three masks are tested together, so one set bit is enough to fail. Clear bits mean
        // that start-up has not turned low-power mode off for these domains.
        EXPECT_FALSE(lp & (kLcd | kSd | kSim1));
        EXPECT_FALSE(pd & kSim0);
        EXPECT_EQ(halAdiBusRead(PMIC_DCDC_CFG), PMIC_DCDC_CFG_VALUE);
        EXPECT_EQ(halAdiBusRead(PMIC_PWR_WR_PROT), PMIC_PWR_WR_PROT_UNLOCKED);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Pmu, BootCausesFromThePowerOnSource)
{
    struct Case {
        uint16_t source;
        bool charger;
        uint32_t causes;
    };
    // Source bits add up, so alarm and power key together report both causes. A charger counts
    // without any source bit, while the PSM timer alone gives the unknown cause.
    const Case cases[] = {
        {PMIC_POR_SRC_PBINT, false, OSI_BOOTCAUSE_PWRKEY},
        {PMIC_POR_SRC_PBINT2, false, OSI_BOOTCAUSE_PWRKEY},
        {PMIC_POR_SRC_KEY2_7S, false, OSI_BOOTCAUSE_PWRKEY},
        {PMIC_POR_SRC_EXT_RSTN, false, OSI_BOOTCAUSE_PIN_RESET},
        {PMIC_POR_SRC_ALARM, false, OSI_BOOTCAUSE_ALARM},
        {PMIC_POR_SRC_ALARM | PMIC_POR_SRC_PBINT, false, OSI_BOOTCAUSE_ALARM | OSI_BOOTCAUSE_PWRKEY},
        {0, true, OSI_BOOTCAUSE_CHARGE},
        {PMIC_POR_SRC_PSM_TIMER, false, OSI_BOOTCAUSE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // Static storage lets the lambda below, which captures nothing, write to it. The value
        // survives from one case to the next, so a boot that never reached the body would leave
        // the previous result.
        static uint32_t causes;
        sim::CycleOptions options;
        options.battery.powerOnSource = c.source;
        options.battery.charger = c.charger;
        sim::CycleResult r = sim::runCycles({[] { causes = osiGetBootCauses(); }}, options);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(causes, c.causes);
        // If the latches stayed set, a later boot would report this power-on source again.
        EXPECT_EQ(sim::pmicRegister(PMIC_POR_SRC_FLAG), 0u) << "latches reset at boot";
    }
}

TEST(Pmu, ResetModeRegisterSelectsTheBootMode)
{
    struct Case {
        uint16_t reg;
        int mode;
        uint32_t causes;
    };
    // A known mode value selects its boot mode without a cause. 0x504e is different: it boots
    // normally and adds the panic cause. A value with no meaning, such as 0x1234, falls back to a
    // normal boot with no cause.
    const Case cases[] = {
        {0x434c, OSI_BOOTMODE_CALIB, 0},      {0x4350, OSI_BOOTMODE_CALIB_POST, 0},
        {0x4654, OSI_BOOTMODE_UPGRADE, 0},    {0x5053, OSI_BOOTMODE_PSM_RESTORE, 0},
        {0x504e, OSI_BOOTMODE_NORMAL, OSI_BOOTCAUSE_PANIC}, {0x1234, OSI_BOOTMODE_NORMAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reg);
        static uint16_t reg;
        static int mode;
        static uint32_t causes;
        reg = c.reg;
        /* A reset by the hardware itself, not by the software-reset path. */
        sim::CycleResult r = sim::runCycles({[] {
                                                 // The mode has to be written first, because the key
                                                 // written next resets the chip and ends this boot.
                                                 halAdiBusWrite(PMIC_POR_RST_MODE, reg);
                                                 halAdiBusWrite(PMIC_SOFT_RST, PMIC_SOFT_RST_KEY);
                                             },
                                             [] {
                                                 mode = osiGetBootMode();
                                                 causes = osiGetBootCauses();
                                             }});
        // Both boots are needed: the first sets the register and the second reads it. With fewer,
        // mode and causes would still hold the previous case's values.
        ASSERT_EQ(r.boots.size(), 2u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(causes, c.causes);
        // The second boot clears the register, so the mode applies to one restart and doesn't
        // stick.
        EXPECT_EQ(sim::pmicRegister(PMIC_POR_RST_MODE), 0u);
    }
}

TEST(Pmu, PsmWakeTicksFromTheWakeUpTime)
{
    struct Case {
        int64_t ahead_ms;
        uint32_t ticks;
    };
    // A tick is 80 ms and the division rounds down: 8079 / 80 gives 100, and 60000 / 80 gives 750.
    // Five ticks, 400 ms, is the lower limit, so 300 ms ahead and even a time already past still
    // give a wake-up after 5 ticks.
    const Case cases[] = {{300, 5}, {-50, 5}, {400, 5}, {8040, 100}, {8079, 100}, {60000, 750}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ahead_ms);
        static int64_t ahead;
        ahead = c.ahead_ms;
        // The wake-up time is absolute, on the osiUpTime scale, so the offset is added inside the
        // boot that shuts down.
        sim::CycleResult r = sim::runCycles({[] { halShutdown(OSI_SHUTDOWN_PSM_SLEEP, osiUpTime() + ahead); }});
        ASSERT_EQ(r.boots.size(), 1u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
        EXPECT_TRUE(r.boots[0].pmic.psm);
        EXPECT_TRUE(r.boots[0].pmic.wakeEnabled);
        EXPECT_EQ(r.boots[0].pmic.wakeTicks, c.ticks);
        EXPECT_EQ(r.boots[0].offMs, c.ticks * 80u);
    }
}

TEST(Pmu, PowerOffControlWordAndNoWakeUp)
{
    // The charger is attached throughout, yet the shutdown must end in a power-down that isn't
    // followed by another boot.
    sim::CycleOptions options;
    options.battery.charger = true;
    // INT64_MAX stands for no wake-up time, so the wake-up timer must stay disabled.
    sim::CycleResult r = sim::runCycles({[] { halShutdown(OSI_SHUTDOWN_POWER_OFF, INT64_MAX); }}, options);
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_FALSE(r.boots[0].bootsAgain);
    EXPECT_FALSE(r.boots[0].pmic.psm);
    EXPECT_FALSE(r.boots[0].pmic.wakeEnabled);
    EXPECT_EQ(sim::pmicRegister(PMIC_PSM_CTRL),
              PMIC_PSM_CTRL_POWER_OFF | PMIC_PSM_CTRL_CLK_32K | PMIC_PSM_CTRL_CHARGE_BOOT);
    EXPECT_EQ(sim::pmicRegister(PMIC_PSM_MAGIC), OSI_SHUTDOWN_POWER_OFF);
    // The time is kept in two 16-bit registers. The expected value splits into 11556 * 65536 +
    // 48384 and equals 8766 days of 86400 seconds: 24 years, six of them leap years.
    uint32_t seconds = (uint32_t(sim::pmicRegister(PMIC_PSM_EPOCH_HIGH)) << 16) | sim::pmicRegister(PMIC_PSM_EPOCH_LOW);
    EXPECT_EQ(seconds, 757382400u) << "2024-01-01, the battery's RTC";
}

TEST(Pmu, RtcAndPsmCounterReads)
{
    auto r = sim::runFirmware([] {
        uint32_t start = halPmuRtcReadSecond();
        EXPECT_EQ(start, 757382400u);
        osiThreadSleep(2500);
        // Whole seconds are counted, so 2.5 s of sleep adds 2. The extra half second keeps the
        // read away from a second boundary.
        EXPECT_EQ(halPmuRtcReadSecond(), start + 2);
        /* The RTC counts days, hours, minutes and seconds. */
        halAdiBusWrite(PMIC_RTC_DAY_CNT_UPD, 1);
        // Together with the day written above, the counters stand one second before midnight: one
        // day plus 23:59:59 is 86400 + 86399 = 172799 seconds.
        halAdiBusWrite(PMIC_RTC_HRS_CNT_UPD, 23);
        halAdiBusWrite(PMIC_RTC_MIN_CNT_UPD, 59);
        halAdiBusWrite(PMIC_RTC_SEC_CNT_UPD, 59);
        EXPECT_EQ(halPmuRtcReadSecond(), 86400u + 86399u);
        // One more second has to carry through seconds, minutes and hours into the day counter,
        // giving 172800.
        osiThreadSleep(1000);
        EXPECT_EQ(halPmuRtcReadSecond(), 2u * 86400u);
        EXPECT_EQ(halAdiBusRead(PMIC_RTC_DAY_CNT), 2u);
    });
    EXPECT_TRUE(r.finished);
}

/* The board layer against the pad, GPIO and PMIC models: the boot pin
 * routine and boot supplies, the pin and power-domain start-up, the SIM
 * hot-plug registration and the network-status LED task. */
#include <gtest/gtest.h>

#include <vector>

#include "../src/board_internal.h"
#include "hal_cp_boot.h"
#include "hal_gpio.h"
#include "hal_iomux.h"
#include "hal_pmic_reg.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_iomux.h"
#include "sim_pmic.h"
#include "zorv_board.h"

namespace {

// Pads count from 1 and each has a 4-byte register, so pad 40 lies at base + 156 and pad 41 at
// base + 160.
constexpr uint32_t kPadA = REG_IOMUX_BASE + 4 * (40 - 1);
constexpr uint32_t kPadB = REG_IOMUX_BASE + 4 * (41 - 1);
// Each number serves both as the index of the domain's voltage register and as its bit in the PMIC
// control registers: LCD is bit 0x4, SD 0x40 and SIM 1 0x2.
constexpr unsigned kLcd = 2, kSim1 = 1, kSd = 6;

uint16_t vosel(unsigned domain) { return sim::pmicRegister(PMIC_LDO_VOSEL(domain)); }

TEST(Board, BootPinRoutine)
{
    int nullRecord = 0, noReg = 1, withReg = 1, withLcd = 1;
    uint64_t writesBefore = 0, writesAfter = 0;
    uint32_t bak = 0, padAfter = 0, lcdCode = 0;
    auto r = sim::runFirmware([&] {
        nullRecord = zorv_boot_pin_init(nullptr, &bak);
        zorv_boot_pin_cfg_t none = {nullptr, 3, ZORV_BOOT_V_NONE, 1800, 0};
        // The model's write counter is read on both sides of the call, so a write to some other
        // pad register would be noticed too.
        writesBefore = sim::iomux::writes();
        noReg = zorv_boot_pin_init(&none, &bak);
        writesAfter = sim::iomux::writes();
        hal::regAt(kPadA) = 0x200; /* a pull-up already set */
        // Function 2 is written over a register holding 0x200, and the check expects exactly 2.
        // The boot routine therefore replaces the whole register, whereas the later pin start-up
        // keeps the bits outside the select field.
        zorv_boot_pin_cfg_t pin = {reinterpret_cast<volatile uint32_t *>(kPadA), 2, ZORV_BOOT_V_NONE, 0, 0};
        withReg = zorv_boot_pin_init(&pin, &bak);
        padAfter = hal::regAt(kPadA).read();
        // An LCD record with neither a register nor a place for the old value must still set the
        // supply. It asks for 3000 mV, yet the code read back is the one for 1900 mV.
        zorv_boot_pin_cfg_t lcd = {nullptr, 0, ZORV_BOOT_V_LCD, 3000, 0};
        withLcd = zorv_boot_pin_init(&lcd, nullptr);
        lcdCode = vosel(kLcd);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nullRecord, ZV_BOOT_PIN_INVALID_PARAM_ERR);
    EXPECT_EQ(noReg, ZV_BOOT_PIN_SUCCESS);
    EXPECT_EQ(writesAfter, writesBefore) << "nothing written without a register";
    EXPECT_EQ(withReg, ZV_BOOT_PIN_SUCCESS);
    EXPECT_EQ(bak, 0x200u) << "the register's old value is kept";
    EXPECT_EQ(padAfter, 2u);
    EXPECT_EQ(withLcd, ZV_BOOT_PIN_SUCCESS);
    EXPECT_EQ(lcdCode, 23u) << "this model's GNSS receiver sets 1900 mV";
}

TEST(Board, DefaultValuesAreCopiedOnlyWhereBothPointersAreGiven)
{
    // 7 differs from both register contents, so a value that was not copied can be told from one
    // that was.
    uint32_t a = 7, b = 7, c = 7;
    auto r = sim::runFirmware([&] {
        hal::regAt(kPadA) = 0x11;
        hal::regAt(kPadB) = 0x22;
        const auto *ra = reinterpret_cast<const volatile uint32_t *>(kPadA);
        const auto *rb = reinterpret_cast<const volatile uint32_t *>(kPadB);
        zorv_boot_get_pin_reg_default_val(ra, &a, rb, &b);
        // Each half lacks one pointer: the first has no register to read, the second no place to
        // store. The first must leave c at 7 and the second must simply be skipped.
        zorv_boot_get_pin_reg_default_val(nullptr, &c, rb, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(a, 0x11u);
    EXPECT_EQ(b, 0x22u);
    EXPECT_EQ(c, 7u);
}

TEST(Board, BootSupplies)
{
    struct Case {
        const char *what;
        zorv_boot_pd_type_e type;
        uint16_t mv;
        bool gnss;
        int result;
        // The value -1 also decides what the configuration register and the sleep bit are expected
        // to hold, so a refused or skipped case is checked in all three places.
        int lcdCode; /* -1: untouched */
    };
    // The codes fit steps of 12.5 mV: 1800 mV is 15 and 3200 mV is 15 + 1400 / 12.5 = 127. With
    // GNSS the level becomes 1900 mV, 15 + 8 = 23. On that scale 3300 mV would need 135, above the
    // highest code listed here. The unused level wins over GNSS and leaves the rail alone.
    const Case cases[] = {
        {"LCD 1800 with GNSS", ZORV_BOOT_V_LCD, 1800, true, ZV_BOOT_PIN_SUCCESS, 23},
        {"LCD 1800", ZORV_BOOT_V_LCD, 1800, false, ZV_BOOT_PIN_SUCCESS, 15},
        {"LCD 3200", ZORV_BOOT_V_LCD, 3200, false, ZV_BOOT_PIN_SUCCESS, 127},
        {"LCD 3300", ZORV_BOOT_V_LCD, 3300, false, ZV_BOOT_PIN_SET_PWR_INVALID_PARAM_ERRR, -1},
        {"LCD 1600", ZORV_BOOT_V_LCD, 1600, false, ZV_BOOT_PIN_SET_PWR_INVALID_PARAM_ERRR, -1},
        {"LCD level unused", ZORV_BOOT_V_LCD, POWER_LEVEL_UNUSED, true, ZV_BOOT_PIN_SUCCESS, -1},
        {"no domain", ZORV_BOOT_V_NONE, 1800, true, ZV_BOOT_PIN_SUCCESS, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 1;
        uint16_t code = 0, cfg = 0, sleepLp = 0;
        auto r = sim::runFirmware([&] {
            // The presets make a change visible: 0x55 matches none of the expected codes, and with
            // all sleep bits set a cleared one stands out.
            sim::pmicSetRegister(PMIC_LDO_VOSEL(kLcd), 0x55);
            sim::pmicSetRegister(PMIC_SLP_LDO_LP_CTRL0, 0xFFFF);
            result = board::bootSetPowerDomain(c.type, c.mv, c.gnss);
            code = vosel(kLcd);
            cfg = sim::pmicRegister(PMIC_LDO_LCD_CFG);
            sleepLp = sim::pmicRegister(PMIC_SLP_LDO_LP_CTRL0);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.lcdCode < 0 ? 0x55 : c.lcdCode);
        // Untouched means 0 here because, unlike the other two registers, this one gets no preset
        // and is expected to start the run at 0.
        EXPECT_EQ(cfg, c.lcdCode < 0 ? 0 : PMIC_LDO_LCD_CFG_BOOT);
        // Setting the LCD level also clears the rail's low-power bit for sleep. Bit 0x4 must read
        // 0 after a setting that was applied and 0x4 otherwise.
        EXPECT_EQ(sleepLp & (1u << kLcd), c.lcdCode < 0 ? 1u << kLcd : 0u);
    }

    uint16_t code = 0xFF, pd = 0xFFFF, lp = 0xFFFF;
    int result = 1;
    auto r = sim::runFirmware([&] {
        // All three registers start with their bits set, so the expected result is the ones that
        // were cleared: the voltage code drops to 0 and both control registers become 0xFFFD.
        sim::pmicSetRegister(PMIC_LDO_VOSEL(kSim1), 0x7F);
        sim::pmicSetRegister(PMIC_LDO_PD_CTRL0, 0xFFFF);
        sim::pmicSetRegister(PMIC_LDO_LP_CTRL0, 0xFFFF);
        result = zv_boot_set_power_domain(ZORV_BOOT_V_SIM1, 3000);
        code = vosel(kSim1);
        pd = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
        lp = sim::pmicRegister(PMIC_LDO_LP_CTRL0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(result, ZV_BOOT_PIN_SUCCESS);
    EXPECT_EQ(code, 0u) << "SIM 1 gets its lowest code, whatever was asked";
    EXPECT_EQ(pd, 0xFFFF & ~(1u << kSim1)) << "only the SIM 1 rail is switched on";
    EXPECT_EQ(lp, 0xFFFF & ~(1u << kSim1));
}

TEST(Board, PinStartUpGivesEveryPinItsFunctionAndGpioPinsDrivenLow)
{
    // One pin's state as read from the models inside the run; the expectations are evaluated on
    // these copies after the run has finished.
    struct PinState {
        uint32_t pad;
        bool output, latch;
    };
    std::vector<PinState> pins;
    uint32_t sdPad = 0;
    uint16_t pdBefore = 0, pdAfter = 0, lcdCode = 0, sdCode = 0, simCode = 0;
    auto r = sim::runFirmware([&] {
        /* Every rail off and every GPIO latched high before the start-up. */
        sim::pmicSetRegister(PMIC_LDO_PD_CTRL0, 0xFFFF);
        // Bits 17 and 20 are the ones the start-up has to clear, and 5 is a select value that must
        // still be there afterwards although the table row says 0.
        hal::regAt(pad_sdmmc1_clk_cfg_reg) = (1u << 17) | (1u << 20) | 5;
        // With the latches high beforehand, a low latch at the end proves that the start-up wrote
        // the level of the row.
        hal::gpio().gpio_set_reg = 0xFFFFFFFFu;
        pdBefore = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
        zorv_pin_cfg_init();
        pdAfter = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
        lcdCode = vosel(kLcd);
        sdCode = vosel(kSd);
        simCode = vosel(kSim1);
        sdPad = sim::iomux::reg(pad_sdmmc1_clk_cfg_reg);
        // The vector grows inside the firmware run, so the scope has to be open before the first
        // push_back, as in ledCallback.
        sim::HostAllocScope host;
        for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
            if (row.pin_num == ZORV_PIN_END)
                break;
            // Rows without a GPIO carry a marker instead of a line number; the test for 32 keeps
            // the model from being asked about a line it does not have.
            pins.push_back({sim::iomux::reg(row.reg),
                            row.gpio_num < 32 && sim::gpio::isOutput(row.gpio_num),
                            row.gpio_num < 32 && sim::gpio::latch(row.gpio_num)});
        }
    });
    ASSERT_TRUE(r.finished);
    // 48 rows with a GPIO and 5 without (the SD clock and module pins 81, 82, 137 and 138) make
    // 53; the end row is not stored. Adding a row to the table means changing this number.
    ASSERT_EQ(pins.size(), 53u);
    for (size_t n = 0; n < pins.size(); n++) {
        const zorv_pin_cfg_t &row = zorv_pin_cfg_map[n];
        SCOPED_TRACE(int(row.pin_num));
        // The start-up leaves this row's select alone, so it has a check of its own below.
        if (row.reg == pad_sdmmc1_clk_cfg_reg)
            continue;
        EXPECT_EQ(pins[n].pad & IOMUX_PAD_SEL_MASK, row.default_func);
        if (row.gpio_num != ZORV_PIN_NO_GPIO) {
            EXPECT_TRUE(pins[n].output);
            EXPECT_FALSE(pins[n].latch);
        }
    }
    EXPECT_EQ(sdPad, (1u << 28) | (1u << 24) | 5) << "the SD clock pad's bits, its select untouched";
    /* Only "LCD ", "SD  " and "SIM1" (phase 1) are switched; LCD at 1900 mV. */
    EXPECT_EQ(pdAfter, pdBefore & ~((1u << kLcd) | (1u << kSd) | (1u << kSim1)));
    // The LCD row's own level does not show here: 23 is the code BootSupplies expects for 1900 mV.
    EXPECT_EQ(lcdCode, 23u);
    EXPECT_EQ(sdCode, 15u);
    EXPECT_EQ(simCode, 15u);
}

TEST(Board, ARowWhoseDefaultIsNotItsGpioGetsOnlyItsFunction)
{
    // Both live rows ask for level 1, which separates a level taken from the row from a GPIO left
    // at its initial state. Row 200 has default 3 against GPIO select 0, so GPIO 9 has to stay
    // untouched.
    const zorv_pin_cfg_t table[] = {
        {200, 3, 0, 9, 1, 0xFF, 1, 0, kPadA},  /* not a GPIO at start */
        {201, 0, 0, 10, 1, 0xFF, 1, 0, kPadB}, /* a GPIO, driven high */
        {ZORV_PIN_END, 0, 0, 0, 0, 0, 0, 0, 0},
        {202, 0, 0, 11, 1, 0xFF, 1, 0, kPadB}, /* past the end row */
    };
    // Most starting values are the opposite of what is expected, so a result that was not filled
    // in fails its check.
    uint32_t padA = 0, padB = 9;
    bool out9 = true, out10 = false, latch10 = false, out11 = true;
    auto r = sim::runFirmware([&] {
        // The count of 4 includes the row after the end marker; the marker, not the count, has to
        // stop the walk.
        board::pinTableInit(table, 4);
        padA = sim::iomux::reg(kPadA);
        padB = sim::iomux::reg(kPadB);
        out9 = sim::gpio::isOutput(9);
        out10 = sim::gpio::isOutput(10);
        latch10 = sim::gpio::latch(10);
        out11 = sim::gpio::isOutput(11);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(padA & IOMUX_PAD_SEL_MASK, 3u);
    EXPECT_FALSE(out9) << "no GPIO is touched for a row whose default is another function";
    EXPECT_EQ(padB & IOMUX_PAD_SEL_MASK, 0u);
    EXPECT_TRUE(out10);
    EXPECT_TRUE(latch10);
    EXPECT_FALSE(out11) << "the end row ends the table";
}

// Refusals are checked by the returned code alone. Direction and latch are compared only for calls
// that succeed.
TEST(Board, GpioInitRefusesThePmicLineAndInputsOnSixteen)
{
    struct Case {
        uint8_t gpio, dir, pull, lvl;
        int result;
    };
    // GPIO 6 and 32 are refused even as outputs. GPIO 16 is refused as an input but accepted as an
    // output, and GPIO 12 is accepted both ways.
    const Case cases[] = {
        {6, 1, 0xFF, 0, int(0x82010002u)},  {16, 0, 0xFF, 0, int(0x82010002u)}, {32, 1, 0xFF, 0, int(0x82010002u)},
        {16, 1, 0xFF, 1, 0},                {12, 0, 2, 0, 0},                   {12, 1, 0xFF, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.gpio));
        int result = 1;
        bool output = false, latch = false;
        auto r = sim::runFirmware([&] {
            // The pin table gives GPIO 16 to pad 69 under select 4, so the pad is put on that
            // function first; its register is at base + 272.
            hal::regAt(REG_IOMUX_BASE + 4 * (69 - 1)) = 4; /* pin 41 carries GPIO 16 */
            result = zv_gpio_init(c.gpio, c.dir, c.pull, c.lvl);
            if (c.gpio < 32) {
                output = sim::gpio::isOutput(c.gpio);
                latch = sim::gpio::latch(c.gpio);
            }
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(output, c.dir != 0);
            // An input has no driven level, so the latch is compared for outputs only.
            if (c.dir != 0) {
                EXPECT_EQ(latch, c.lvl != 0);
            }
        }
    }
    int outside = 0;
    // No row of the table has module pin 99, so the search must end in the invalid-parameter code
    // and not touch a pad.
    auto r = sim::runFirmware([&] { outside = zv_pin_set_func_internal(99, 1); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(outside, int(0x82010002u)) << "a pin not in the table";
}

/* The pull lands in the pad register of the pin carrying the GPIO (GPIO 12:
 * module pin 39 on pad 13); outputs, reserved GPIOs and a GPIO no pin
 * carries are refused and leave the pad alone. */
TEST(Board, GpioPullSetsThePadOfTheCarryingPin)
{
    // Pad 13 is at base + 48. GPIO 12 can also appear on pad 68 under select 5, but these cases
    // use the first place, where select 0 means GPIO.
    constexpr uint32_t kPad13 = REG_IOMUX_BASE + 4 * (13 - 1);
    constexpr uint32_t kPullBits = IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP | IOMUX_PAD_PULL_DN;
    // Input does nothing and uses the state at the start of the run, Output first calls
    // zv_gpio_init, and PadElsewhere puts pad 13 on function 3, so that GPIO 12 is not connected
    // there.
    enum Setup { Input, Output, PadElsewhere };
    struct Case {
        const char *name;
        uint8_t gpio;
        Setup setup;
        uint8_t pull;
        uint32_t result;
        uint32_t padPull; /* the pull bits of pad 13 afterwards */
    };
    // "No pull" is not the same as an untouched pad: PULL_NONE leaves the override bit set with
    // neither direction. The output case also ends with that bit, because making the output with
    // pull 0xFF had already set it before the refused call.
    const Case cases[] = {
        {"up", 12, Input, PULL_UP, 0, IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP},
        {"down", 12, Input, PULL_DOWN, 0, IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_DN},
        {"none", 12, Input, PULL_NONE, 0, IOMUX_PAD_PULL_FRC},
        {"an output (made one with no pull)", 12, Output, PULL_UP, ZV_GPIO_INVALID_PARAM_ERR, IOMUX_PAD_PULL_FRC},
        {"no such pull", 12, Input, 3, ZV_GPIO_INVALID_PARAM_ERR, 0},
        {"pad on another function", 12, PadElsewhere, PULL_UP, ZV_GPIO_CONFIG_ERR, 0},
        {"the PMIC line", 6, Input, PULL_UP, ZV_GPIO_INVALID_PARAM_ERR, 0},
        {"the output-only GPIO", 16, Input, PULL_UP, ZV_GPIO_INVALID_PARAM_ERR, 0},
        {"beyond the block", 32, Input, PULL_UP, ZV_GPIO_INVALID_PARAM_ERR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int result = 1, getResult = 1;
        // 0xEE is none of the pull values, so a read-back that stores nothing is noticed.
        uint8_t readBack = 0xEE;
        uint32_t pad = 0xFFFFFFFFu;
        auto r = sim::runFirmware([&] {
            if (c.setup == Output)
                zv_gpio_init(c.gpio, 1, 0xFF, 0);
            if (c.setup == PadElsewhere)
                hal::regAt(kPad13) = 3;
            result = zv_gpio_set_pull(c.gpio, c.pull);
            getResult = zv_gpio_get_pull(c.gpio, &readBack);
            pad = sim::iomux::reg(kPad13);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(uint32_t(result), c.result);
        // Masking removes the select field, so the 3 written for PadElsewhere does not disturb the
        // comparison.
        EXPECT_EQ(pad & kPullBits, c.padPull);
        if (c.result == 0) {
            EXPECT_EQ(getResult, 0);
            EXPECT_EQ(readBack, c.pull) << "read back from the pad";
        }
    }
    int nullOut = 0;
    uint8_t untouched = 0xEE;
    int overrideOff = 1;
    auto r = sim::runFirmware([&] {
        nullOut = zv_gpio_get_pull(12, nullptr);
        // The call succeeds and yet stores nothing when the pad has no override, so a caller has
        // to give its variable a value beforehand.
        overrideOff = zv_gpio_get_pull(12, &untouched); /* pad just powered on */
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(uint32_t(nullOut), ZV_GPIO_MEM_NULL_ERR);
    EXPECT_EQ(overrideOff, 0);
    EXPECT_EQ(untouched, 0xEE) << "without the override the pad reports no pull of ours";
}

struct LedCall {
    uint32_t event, status, type;
};
// The callback type has no context argument, so the test hands its vector over through this
// pointer, which is valid only while the test runs.
std::vector<LedCall> *gLedCalls = nullptr;

// The callback runs inside the firmware run, where growing the vector needs the host scope.
void ledCallback(uint32_t event, uint32_t status, uint32_t type)
{
    sim::HostAllocScope host;
    gLedCalls->push_back({event, status, type});
}

TEST(Board, LedTaskKeepsTheLastStatusForALateCallback)
{
    std::vector<LedCall> calls;
    gLedCalls = &calls;
    uint32_t before = 0, sent = 1, nullCb = 0;
    size_t beforeRegistration = 9;
    auto r = sim::runFirmware([&] {
        // Before zorv_ledcfg_init there is no task to take the event, so the call must return an
        // error instead of waiting.
        before = zorv_ledcfg_event_send(0, 5, 5);
        zorv_ledcfg_init();
        /* Sent before the task first runs: its start must not overwrite it. */
        sent = zorv_ledcfg_event_send(0, 1, 7);
        // The sleep gives the LED task time to handle what was sent. Without it the count taken
        // next would prove nothing.
        osiThreadSleep(10);
        beforeRegistration = calls.size();
        // A null callback must be refused. It comes before the real registration, so the replay
        // checked below must still happen after it.
        nullCb = zv_ledcfg_callback_register(nullptr);
        // Registering is what triggers the first delivery: the stored status 1 with type 7 is
        // handed over although it was sent earlier.
        zv_ledcfg_callback_register(ledCallback);
        osiThreadSleep(10);
        zorv_ledcfg_event_send(1, 2, 9);
        osiThreadSleep(10);
    });
    // The vector is local to this test, so the pointer must not outlive it.
    gLedCalls = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, 0x820F0001u) << "no task yet";
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(beforeRegistration, 0u);
    EXPECT_EQ(nullCb, 0x820F0003u);
    // Exactly two calls: the replay at registration and the new event. A third would mean that the
    // stored status was delivered twice.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, ZORV_LED_EVENT_STATUS);
    EXPECT_EQ(calls[0].status, 1u) << "the status sent before registration";
    EXPECT_EQ(calls[0].type, 7u);
    EXPECT_EQ(calls[1].status, 2u);
    EXPECT_EQ(calls[1].type, 9u);
}

} // namespace

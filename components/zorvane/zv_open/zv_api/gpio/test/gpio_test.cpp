// The GPIO and pin-function family on the GPIO block's and the pad
// registers' models: the checks every operation makes, outputs and inputs
// seen from the pads, pulls, interrupts that reach the callback only once
// enabled, and pin functions with their reservations.
#include <gtest/gtest.h>

#include <functional>

#include "drv_gpio.h"
#include "hal_iomux.h"
#include "hal_reg.h"
#include "osi_api.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_iomux.h"
#include "zorv_board.h"
#include "zv_gpio.h"

namespace {

// Pads are numbered from 1 and have one 4-byte register apiece, so pad 13 is at REG_IOMUX_BASE +
// 48 and pad 68 at + 268. Pad 0 would land below the block.
constexpr uint32_t padReg(unsigned pad) { return REG_IOMUX_BASE + 4 * (pad - 1); }
constexpr uint32_t kPin39Pad = padReg(13);  /* GPIO 12's pin */
constexpr uint32_t kPin129Pad = padReg(68); /* GPIO 12's other pin */
constexpr uint32_t kPin41Pad = padReg(69);  /* GPIO 16, function 4 */

// Runs the body in the simulated firmware and checks that it came to its end. The bodies store
// what they saw in the test's locals, which are compared afterwards. A failed ASSERT here leaves
// this helper but not the calling test, whose own checks still run.
void run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

// Writes the whole pad register past the API, so the function and the pull bits are both replaced.
void setPad(uint32_t reg, uint32_t value) { *reinterpret_cast<hal::Reg<> *>(uintptr_t(reg)) = value; }

TEST(ZvGpio, EveryOperationRefusesBadLinesAndLinesWithoutAPin)
{
    // The operation is picked by value so that one table can cover calls with different
    // signatures; the switch below turns it into the call.
    enum Op { Init, InitInput, SetDir, GetDir, SetLevel, GetLevel, SetPull, IntRegister, IntEnable };
    struct Case {
        const char *name;
        Op op;
        uint8_t gpio;
        bool padElsewhere; /* pin 39 set to another function first */
        uint32_t result;
    };
    // Two kinds of refusal are told apart: a line the operation cannot serve gives the parameter
    // error, and a valid line that no pin carries at the moment gives the configuration error. The
    // last row repeats the init before it with the pads left alone. It passes only if the pad
    // settings of the earlier rows do not carry over into a new run.
    const Case cases[] = {
        {"level on the PMIC line", SetLevel, GPIO_6, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"beyond the block", GetLevel, 32, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"16 as an input", InitInput, GPIO_16, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"16 pull", SetPull, GPIO_16, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"16 interrupt", IntRegister, GPIO_16, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"16 interrupt enable", IntEnable, GPIO_16, false, ZV_GPIO_INVALID_PARAM_ERR},
        {"level without a pin", SetLevel, GPIO_12, true, ZV_GPIO_CONFIG_ERR},
        {"direction without a pin", SetDir, GPIO_12, true, ZV_GPIO_CONFIG_ERR},
        {"get direction without a pin", GetDir, GPIO_12, true, ZV_GPIO_CONFIG_ERR},
        {"pull without a pin", SetPull, GPIO_12, true, ZV_GPIO_CONFIG_ERR},
        {"init without a pin", Init, GPIO_12, true, ZV_GPIO_CONFIG_ERR},
        {"init with a pin", Init, GPIO_12, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 1 so that a run that never reaches its call cannot pass the row that expects
        // 0.
        uint32_t result = 1;
        run([&] {
            // GPIO 12 can come out on pin 39 or on pin 129. Both have to be moved to other
            // functions, or the line would still have a pin and the call would succeed.
            if (c.padElsewhere) {
                setPad(kPin39Pad, 3);
                setPad(kPin129Pad, 0); /* GPIO 12's other pin is on function 0, not 5 */
            }
            uint8_t out = 0;
            switch (c.op) {
            case Init: result = uint32_t(zv_gpio_init(c.gpio, GPIO_OUTPUT, PULL_NONE, LVL_HIGH)); break;
            case InitInput: result = uint32_t(zv_gpio_init(c.gpio, GPIO_INPUT, PULL_UP, LVL_LOW)); break;
            case SetDir: result = uint32_t(zv_gpio_set_direction(c.gpio, GPIO_OUTPUT)); break;
            case GetDir: result = uint32_t(zv_gpio_get_direction(c.gpio, &out)); break;
            case SetLevel: result = uint32_t(zv_gpio_set_level(c.gpio, LVL_HIGH)); break;
            case GetLevel: result = uint32_t(zv_gpio_get_level(c.gpio, &out)); break;
            case SetPull: result = uint32_t(zv_gpio_set_pull(c.gpio, PULL_UP)); break;
            case IntRegister:
                result = uint32_t(zv_int_register(c.gpio, EDGE_TRIGGER, DEBOUNCE_DIS, EDGE_RISING, PULL_NONE, nullptr,
                                                  nullptr));
                break;
            case IntEnable: result = uint32_t(zv_int_enable(c.gpio)); break;
            }
        });
        EXPECT_EQ(result, c.result);
    }
    // Null output pointers are tried on GPIO 12 with its pads untouched, so that neither the line
    // nor its pin gives a reason to refuse first.
    uint32_t nullLevel = 0, nullDir = 0;
    run([&] {
        nullLevel = uint32_t(zv_gpio_get_level(GPIO_12, nullptr));
        nullDir = uint32_t(zv_gpio_get_direction(GPIO_12, nullptr));
    });
    EXPECT_EQ(nullLevel, ZV_GPIO_MEM_NULL_ERR);
    EXPECT_EQ(nullDir, ZV_GPIO_MEM_NULL_ERR);
}

TEST(ZvGpio, OutputsDriveThePadAndInputsReadIt)
{
    // The start values are the opposite of what is expected, or 9, which is neither a level nor a
    // direction here, so a call that writes nothing shows up as a failure.
    bool padHigh = false, padLow = true, isOut = false;
    uint8_t dir = 9, outLevel = 9, inLevel = 9, pull = 9;
    int levelOnInput = 0, pullOnOutput = 0, sixteenOut = 1;
    uint32_t pullBits = 0;
    run([&] {
        zv_gpio_init(GPIO_12, GPIO_OUTPUT, PULL_NONE, LVL_HIGH);
        padHigh = sim::gpio::pad(12);
        isOut = sim::gpio::isOutput(12);
        zv_gpio_get_direction(GPIO_12, &dir);
        zv_gpio_get_level(GPIO_12, &outLevel);
        // A pull is refused while the line is an output; the same kind of call succeeds below,
        // once the line has become an input.
        pullOnOutput = zv_gpio_set_pull(GPIO_12, PULL_UP);
        zv_gpio_set_level(GPIO_12, LVL_LOW);
        padLow = sim::gpio::pad(12);
        zv_gpio_set_direction(GPIO_12, GPIO_INPUT);
        // The reverse case: a level cannot be set on an input.
        levelOnInput = zv_gpio_set_level(GPIO_12, LVL_HIGH);
        zv_gpio_set_pull(GPIO_12, PULL_DOWN);
        zv_gpio_get_pull(GPIO_12, &pull);
        // Reads the pad register itself rather than trusting zv_gpio_get_pull. With the up bit in
        // the mask, the comparison also proves that the pull-up is off.
        pullBits = sim::iomux::reg(kPin39Pad) & (IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP | IOMUX_PAD_PULL_DN);
        // Driven high from outside against the pull-down, and after the line was last set low as
        // an output. A high reading can therefore come only from the pad.
        sim::gpio::drive(12, true);
        zv_gpio_get_level(GPIO_12, &inLevel);
        // GPIO 16 is refused as an input in the table above but works as an output, once its pin
        // is on function 4.
        setPad(kPin41Pad, 4);
        sixteenOut = zv_gpio_set_direction(GPIO_16, GPIO_OUTPUT);
    });
    EXPECT_TRUE(padHigh);
    EXPECT_TRUE(isOut);
    EXPECT_EQ(dir, GPIO_OUTPUT);
    EXPECT_EQ(outLevel, LVL_HIGH);
    EXPECT_EQ(uint32_t(pullOnOutput), ZV_GPIO_INVALID_PARAM_ERR);
    EXPECT_FALSE(padLow);
    EXPECT_EQ(uint32_t(levelOnInput), ZV_GPIO_INVALID_PARAM_ERR);
    EXPECT_EQ(pull, PULL_DOWN);
    EXPECT_EQ(pullBits, IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_DN);
    EXPECT_EQ(inLevel, LVL_HIGH);
    EXPECT_EQ(sixteenOut, 0);
}

struct Hits {
    int count = 0;
};

void onEdge(void *ctx) { static_cast<Hits *>(ctx)->count++; }

TEST(ZvGpio, InterruptsReachTheCallbackOnlyWhileEnabled)
{
    // Lives outside the firmware body because the registered callback keeps its address and the
    // counts are checked after the run.
    Hits hits;
    // -1 marks a step that was not reached. An ASSERT failing inside the body ends only the body,
    // and these values then make the checks at the end fail.
    int beforeEnable = -1, afterRise = -1, afterFall = -1, afterDisable = -1;
    int levelBoth = 0;
    bool madeInput = false;
    run([&] {
        zorv_drvGpioInit(0);
        zv_gpio_init(GPIO_12, GPIO_OUTPUT, PULL_NONE, LVL_LOW);
        // A level trigger on both edges is refused, but only after the line was turned from output
        // to input. The test pins this side effect too.
        levelBoth = zv_int_register(GPIO_12, LEVEL_TRIGGER, DEBOUNCE_DIS, EDGE_BOTH, PULL_NONE, onEdge, &hits);
        madeInput = !sim::gpio::isOutput(12);
        ASSERT_EQ(zv_int_register(GPIO_12, EDGE_TRIGGER, DEBOUNCE_DIS, EDGE_RISING, PULL_DOWN, onEdge, &hits), 0);
        // A rising edge before the enable must not be counted. The sleeps give the callback time
        // to run before the count is read.
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        beforeEnable = hits.count;
        // Back to low first, so that the next drive is a fresh rising edge. The count of 1 after
        // it also shows that the edge before the enable was not kept and delivered late.
        sim::gpio::drive(12, false);
        ASSERT_EQ(zv_int_enable(GPIO_12), 0);
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        afterRise = hits.count;
        sim::gpio::drive(12, false); /* rising edges only */
        osiThreadSleep(1);
        afterFall = hits.count;
        ASSERT_EQ(zv_int_disable(GPIO_12), 0);
        // Another rising edge, which would count if the disable had no effect.
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        afterDisable = hits.count;
    });
    EXPECT_EQ(uint32_t(levelBoth), ZV_GPIO_LEVEL_TRIGGER_ERR);
    EXPECT_TRUE(madeInput) << "the line was already made an input";
    EXPECT_EQ(beforeEnable, 0);
    EXPECT_EQ(afterRise, 1);
    EXPECT_EQ(afterFall, 1);
    EXPECT_EQ(afterDisable, 1);
}

TEST(ZvGpio, PinFunctionsAndDriveStrengths)
{
    struct Case {
        const char *name;
        // Holding the call itself lets one table mix functions with different arguments.
        std::function<int()> call;
        uint32_t result;
    };
    uint32_t pad39 = 0, simCtrlAfterGpio = 0xFF, simCtrlAfterFunc = 0;
    uint8_t func = 0xEE;
    // Strength has two limits. Pin 27 takes 3 but refuses 4 as a bad parameter, while pin 33 takes
    // 4. A strength of 99 on pin 33 passes the parameter check and is refused by the pad, with an
    // error of its own.
    const Case cases[] = {
        {"not a multiplexed pin", [] { return zv_pin_set_func(99, 1); }, ZV_GPIO_INVALID_PARAM_ERR},
        {"no function 9", [] { return zv_pin_set_func(39, 9); }, ZV_GPIO_INVALID_PARAM_ERR},
        {"function 8", [] { return zv_pin_set_func(39, 8); }, 0},
        {"internal: no function 9", [] { return zv_pin_set_func_internal(39, 9); }, ZV_GPIO_INVALID_PARAM_ERR},
        {"GPIO on a pin without one", [] { return zv_pin_set_gpio(81); }, ZV_GPIO_INVALID_PARAM_ERR},
        {"GPIO on pin 129", [] { return zv_pin_set_gpio(129); }, 0},
        {"strength 4 on GPIO 0's pin", [] { return zv_pin_set_drving(27, 4); }, ZV_GPIO_INVALID_PARAM_ERR},
        {"strength 3 on GPIO 0's pin", [] { return zv_pin_set_drving(27, 3); }, 0},
        {"strength 4 on GPIO 24's pin", [] { return zv_pin_set_drving(33, 4); }, 0},
        {"strength 99 on GPIO 24's pin: the pad refuses", [] { return zv_pin_set_drving(33, 99); },
         ZV_GPIO_SET_DRVING_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int result = 1;
        run([&] { result = c.call(); });
        EXPECT_EQ(uint32_t(result), c.result);
    }
    run([&] {
        // A pull is set beforehand so that the test can see zv_pin_set_func replace the whole
        // register, not just the function field.
        setPad(kPin39Pad, IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP);
        zv_pin_set_func(39, 3);
        pad39 = sim::iomux::reg(kPin39Pad);
        zv_pin_get_func(39, &func);
        // Pin 2 also depends on a bit in the SIM pad control register: function 0 sets it and the
        // GPIO choice clears it. It is read after each call because the second call undoes the
        // first.
        zv_pin_set_func(2, 0);
        simCtrlAfterFunc = sim::iomux::reg(REG_IOMUX_SIM_PAD_CTRL) & IOMUX_SIM_PAD_CTRL_GPIO30;
        zv_pin_set_gpio(2);
        simCtrlAfterGpio = sim::iomux::reg(REG_IOMUX_SIM_PAD_CTRL) & IOMUX_SIM_PAD_CTRL_GPIO30;
    });
    EXPECT_EQ(pad39, 3u) << "the function alone: the pull goes";
    EXPECT_EQ(func, 3);
    EXPECT_EQ(simCtrlAfterFunc, IOMUX_SIM_PAD_CTRL_GPIO30);
    EXPECT_EQ(simCtrlAfterGpio, 0u);
}

} // namespace

#include "../src/zv_gpio_internal.h"

namespace {

// Stands in for the GNSS family's state; a value other than 0 means that the receiver is in use.
uint8_t gnssPositioning() { return 2; }

/* With the model's receiver type 1 running, its control pins, UART3's
 * other pins and function 5 of pin 129 are kept; other pins are free. */
TEST(ZvGpio, ARunningGnssReceiverKeepsItsPins)
{
    struct Case {
        uint8_t pin, func;
        bool gpio; /* zv_pin_set_gpio instead */
        uint32_t result;
    };
    // A reservation can cover a single function of a pin: pin 129 is refused for function 5 but
    // free for 1, and pin 28 is refused for 6 but free for 1. In the rows that choose GPIO, the
    // function number is not used.
    const Case cases[] = {
        {37, 0, false, ZV_GPIO_INVALID_PARAM_ERR}, {82, 4, false, ZV_GPIO_INVALID_PARAM_ERR},
        {129, 5, false, ZV_GPIO_INVALID_PARAM_ERR}, {129, 1, false, 0},
        {64, 3, false, ZV_GPIO_INVALID_PARAM_ERR}, {127, 6, false, ZV_GPIO_INVALID_PARAM_ERR},
        {28, 6, false, ZV_GPIO_INVALID_PARAM_ERR}, {28, 1, false, 0},
        {131, 0, true, ZV_GPIO_INVALID_PARAM_ERR}, {40, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.pin));
        int running = 1, idle = 1;
        auto r = sim::runFirmware([&] {
            // The pointer is a global shared with the other tests, so the value the build gave it
            // is put back at the end.
            uint8_t (*const built)(void) = zv_gpio::gnssState;
            zv_gpio::gnssState = gnssPositioning;
            running = c.gpio ? zv_pin_set_gpio(c.pin) : zv_pin_set_func(c.pin, c.func);
            // The same call again with no receiver state to ask. Its success shows that the
            // refusal came from the reservation and not from a bad pin or function.
            zv_gpio::gnssState = nullptr;
            idle = c.gpio ? zv_pin_set_gpio(c.pin) : zv_pin_set_func(c.pin, c.func);
            zv_gpio::gnssState = built;
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(uint32_t(running), c.result);
        EXPECT_EQ(idle, 0) << "without a receiver every pin is free";
    }
}

} // namespace

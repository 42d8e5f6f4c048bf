// The image's GPIO numbers on the GPIO block's and pad registers' models:
// the map, the shared pin moved off a GPIO when the other pin takes it, the
// pull translation, the network-light pin flags, external interrupts, and
// the keypad's rows and columns.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "drv_gpio.h"
#include "osi_api.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_keypad.h"
#include "vessik_extint.h"
#include "vessik_gpio.h"
#include "vessik_keypad.h"
#include "vessik_pin_map.h"
#include "zv_gpio.h"

namespace {

// Drives the image's pin, interrupt and keypad calls against simulated hardware and checks what
// pads, registers and callbacks show. Each test passes its calls as a body to this helper, which
// requires the simulated firmware to finish without a panic; results go into outer locals that are
// checked afterwards. The sim calls play the outside world, and the sleeps let callbacks arrive
// before results are sampled. Interrupt hits reach their counter through a context pointer, keypad
// events through a global.
void run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

uint8_t func(uint8_t pin)
{
    // Stays 0xEE when the function cannot be read, which matches neither of the functions 0 and 1
    // the tests expect.
    uint8_t f = 0xEE;
    zv_pin_get_func(pin, &f);
    return f;
}

TEST(VessikPins, TheMapTranslatesAndRefusesNumbersOutsideIt)
{
    // 0 and 48 are the nearest numbers on either side of the map's 1..47.
    EXPECT_EQ(vessikPinMapRow(0), nullptr);
    EXPECT_EQ(vessikPinMapRow(48), nullptr);
    ASSERT_NE(vessikPinMapRow(5), nullptr);
    EXPECT_EQ(vessikPinMapRow(5)->internal_pin, 4);
    EXPECT_EQ(vessikPinMapRow(5)->Physics_pin, 13);
    EXPECT_EQ(vessikPinMapRow(47)->Physics_pin, 23);
    for (uint32_t n = 1; n <= VESSIK_PIN_MAP_ROWS; n++)
        EXPECT_EQ(vessikPinMapRow(n)->export_pin, n);
    EXPECT_EQ(vessikPullToOpenApi(0), PULL_NONE);
    EXPECT_EQ(vessikPullToOpenApi(1), PULL_UP);
    EXPECT_EQ(vessikPullToOpenApi(2), PULL_DOWN);

    Vessik_GPIOInitStruct out = {VESSIK_GPIO_OUTPUT, VESSIK_PULL_NONE, 1};
    int results[6] = {};
    run([&] {
        results[0] = Vessik_GPIO_Init(0, &out);
        results[1] = Vessik_GPIO_Init(48, &out);
        // GPIO 5 is in the map, so this refusal comes from the null settings alone.
        results[2] = Vessik_GPIO_Init(5, nullptr);
        results[3] = Vessik_GPIO_GetLevel(48);
        results[4] = Vessik_GPIO_SetDirection(0, 1);
        results[5] = Vessik_ExtInt_Enable(48);
    });
    for (int r : results)
        EXPECT_EQ(r, -1);
}

TEST(VessikPins, TakingAPinMovesItsSharedPinOffTheGpio)
{
    uint8_t after5[2] = {}, after17[2] = {};
    int init5 = -1, init17 = -1;
    run([&] {
        zv_pin_set_func(121, 1); // pin 121 holds GPIO 4
        Vessik_GPIOInitStruct in = {VESSIK_GPIO_INPUT, VESSIK_PULL_NONE, 0};
        // Takes the shared pin off first: pin 121 is at its GPIO function 1, which is also its
        // default, so it goes to 0. Only then does pin 13 get its own GPIO function, 0.
        init5 = Vessik_GPIO_Init(5, &in); // GPIO 4 on pin 13
        after5[0] = func(13);
        after5[1] = func(121);
        // The same exchange in reverse: pin 13 leaves function 0 for 1, and pin 121 returns to
        // function 1, so GPIO 4 again sits on one of the two pins.
        init17 = Vessik_GPIO_Init(17, &in); // GPIO 4 on pin 121
        after17[0] = func(13);
        after17[1] = func(121);
    });
    EXPECT_EQ(init5, 0);
    EXPECT_EQ(after5[0], 0) << "pin 13's GPIO function";
    EXPECT_EQ(after5[1], 0) << "pin 121's default is its GPIO function, so it goes to function 0";
    EXPECT_EQ(init17, 0);
    EXPECT_EQ(after17[0], 1) << "pin 13 leaves GPIO 4 for the other of functions 0 and 1";
    EXPECT_EQ(after17[1], 1);
}

TEST(VessikPins, OutputsInputsAndPullsReachThePads)
{
    bool padHigh = false, padLow = true;
    int dirOut = -1, levelIn = -1, dirIn = -1;
    uint8_t pull = 0xEE;
    run([&] {
        Vessik_GPIOInitStruct out = {VESSIK_GPIO_OUTPUT, VESSIK_PULL_NONE, 1};
        ASSERT_EQ(Vessik_GPIO_Init(13, &out), 0); // GPIO 12 on pin 39
        // The sim and zv calls take the chip's GPIO number, 12, while the Vessik calls take the
        // image's number, 13.
        padHigh = sim::gpio::pad(12);
        dirOut = Vessik_GPIO_GetDirection(13);
        Vessik_GPIO_SetLevel(13, 0);
        padLow = sim::gpio::pad(12);
        Vessik_GPIOInitStruct in = {VESSIK_GPIO_INPUT, VESSIK_PULL_UP, 0};
        // Initialises the same GPIO again without a deinit, turning the output into an input with
        // a pull.
        ASSERT_EQ(Vessik_GPIO_Init(13, &in), 0);
        zv_gpio_get_pull(12, &pull);
        sim::gpio::drive(12, true);
        levelIn = Vessik_GPIO_GetLevel(13);
        dirIn = Vessik_GPIO_GetDirection(13);
    });
    EXPECT_TRUE(padHigh);
    EXPECT_FALSE(padLow);
    EXPECT_EQ(dirOut, 1);
    EXPECT_EQ(pull, PULL_UP) << "the image's pull 1 (up) is the open API's 2";
    EXPECT_EQ(levelIn, 1);
    EXPECT_EQ(dirIn, 0);
}

TEST(VessikPins, TheNetworkLightPinsAreFlaggedWhileTheImageHoldsThem)
{
    uint8_t held[2] = {}, released[2] = {};
    run([&] {
        Vessik_GPIOInitStruct out = {VESSIK_GPIO_OUTPUT, VESSIK_PULL_NONE, 0};
        Vessik_GPIO_Init(14, &out); // GPIO 13 on pin 5: the status light's pin
        held[0] = PinNetStatusUsed;
        held[1] = PinNetStatusUsedPre;
        Vessik_GPIO_Deinit(14);
        // The deinit clears this flag but leaves the "Pre" flag set, so the two differ from here
        // on.
        released[0] = PinNetStatusUsed;
        released[1] = PinNetStatusUsedPre;
    });
    EXPECT_EQ(held[0], 1);
    EXPECT_EQ(held[1], 1);
    EXPECT_EQ(released[0], 0);
    EXPECT_EQ(released[1], 1) << "the light task takes the pin back on its next event";
}

struct Hits {
    int count = 0;
};

// The context must be the Hits pointer given in the interrupt settings; it comes back here
// untyped.
void onEdge(void *ctx) { static_cast<Hits *>(ctx)->count++; }

TEST(VessikPins, ExternalInterruptsReachTheImageHandlerWhileEnabled)
{
    Hits hits;
    int init = -1, beforeEnable = -1, afterRise = -1, afterDisable = -1, nullCfg = 0;
    run([&] {
        zorv_drvGpioInit(0);
        Vessik_ExtIntStruct cfg = {0, 0, 0, 2, &hits, onEdge}; // rising edge, pull down
        // The refused call must leave the GPIO free, as the real init that follows has to succeed.
        nullCfg = Vessik_ExtInt_Init(13, nullptr);
        init = Vessik_ExtInt_Init(13, &cfg);
        // A rising edge after init but before enable; it must not be counted.
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        beforeEnable = hits.count;
        // The line has to be low again before enabling, or the next drive to high would be no
        // edge.
        sim::gpio::drive(12, false);
        Vessik_ExtInt_Enable(13);
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        afterRise = hits.count;
        // A falling edge while still enabled. It is not counted either, so the total stays at 1 to
        // the end.
        sim::gpio::drive(12, false);
        Vessik_ExtInt_Disable(13);
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        afterDisable = hits.count;
        Vessik_ExtInt_Deinit(13);
    });
    EXPECT_EQ(nullCfg, -1);
    EXPECT_EQ(init, 0);
    EXPECT_EQ(beforeEnable, 0);
    EXPECT_EQ(afterRise, 1);
    EXPECT_EQ(afterDisable, 1);
}

// The keypad callback has no context argument, so its target is global. It points at a local of
// the test and must be set before the callback is registered.
std::vector<Vessik_KeyPad_Event> *gEvents;

void onKey(Vessik_KeyPad_Event ev)
{
    // The limit equals the reserved capacity, so adding an event never allocates inside the
    // callback.
    if (gEvents->size() < 8)
        gEvents->push_back(ev);
}

TEST(VessikPins, TheKeypadUsesRowsFromZeroAndColumnsFromOne)
{
    std::vector<Vessik_KeyPad_Event> events;
    int first = -1, second = 0, deinit = -1, deinitAgain = 0, again = -1, tooMany = 0;
    run([&] {
        {
            sim::HostAllocScope host;
            events.reserve(8);
        }
        gEvents = &events;
        // Seven rows exceed the limit of six. The refusal leaves the keypad uninitialised, so the
        // next init succeeds.
        tooMany = Vessik_KeyPad_Init(7, 2);
        first = Vessik_KeyPad_Init(3, 2);
        second = Vessik_KeyPad_Init(3, 2);
        Vessik_KeyPad_SetCb(onKey);
        // The last key of the 3 x 2 matrix: rows run 0..2, columns 1..2.
        sim::keypad::key(2, 2, true); // row 2, column 2
        osiThreadSleep(50);
        sim::keypad::key(2, 2, false);
        osiThreadSleep(50);
        deinit = Vessik_KeyPad_Deinit();
        // Pressed after the deinit, so the event count must stay at the one press and one release
        // seen before.
        sim::keypad::key(1, 1, true);
        osiThreadSleep(50);
        deinitAgain = Vessik_KeyPad_Deinit();
        again = Vessik_KeyPad_Init(3, 2);
    });
    EXPECT_EQ(tooMany, -1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1) << "twice without a deinit";
    EXPECT_EQ(deinit, 0);
    EXPECT_EQ(deinitAgain, -1);
    EXPECT_EQ(again, 0) << "released, it may start again";
    ASSERT_EQ(events.size(), 2u) << "nothing reaches the image after its deinit";
    EXPECT_EQ(events[0].event_id, 1u);
    EXPECT_EQ(events[0].param_01, 2u);
    EXPECT_EQ(events[0].param_02, 2u);
    EXPECT_EQ(events[0].param_03, 0u);
    // Row 2 and column 2 give 5 x 2 + 2 = 12.
    EXPECT_EQ(events[0].key_v, 12u); // 5 r + c
    EXPECT_EQ(events[1].event_id, 0u);
}

} // namespace

/* PMIC interrupt dispatch, EIC inputs and the power key, on the PMIC model
 * whose interrupt output drives GPIO 6 of the GPIO model. The test presses
 * the key and raises sources through the model's test hooks. */
#include <gtest/gtest.h>

#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "drv_pwrkey.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

// GPIO comes first because the PMIC's interrupt output arrives through a GPIO input.
void startPmicInterrupts()
{
    zorv_drvGpioInit(0xffffffffu);
    drvPmicIntrInit();
}

struct Counter {
    int calls = 0;
    uint16_t clearRaw = 0xffff; /* raw bits left after the call; 0xffff: leave them */
};

// Writes the whole raw set, not one bit, so a clearRaw of 0 drops each raised source and releases
// the interrupt line from inside the callback.
void count(void *ctx)
{
    auto *c = static_cast<Counter *>(ctx);
    c->calls++;
    if (c->clearRaw != 0xffff)
        sim::pmicSetInterruptRaw(c->clearRaw);
}

/* A source raised without a callback would hold the level-triggered line up
 * for ever: it is disabled once and stays quiet. A source with a callback is
 * served. */
TEST(PmicIntr, SourceWithoutCallbackIsDisabledAndServedOnesCallBack)
{
    Counter timer;
    // Without this the timer source would stay raised after its callback and could be served
    // again, spoiling the count of one.
    timer.clearRaw = 0;
    int timerCalls = 0;
    uint16_t enAfter = 0xffff, enBefore = 0;
    auto r = sim::runFirmware([&] {
        startPmicInterrupts();
        drvPmicIntrEnable(DRV_PMIC_INTR_ADC, nullptr, nullptr);
        enBefore = sim::pmicRegister(PMIC_INT_EN);
        sim::pmicSetInterruptRaw(1u << DRV_PMIC_INTR_ADC);
        osiThreadSleep(5);
        enAfter = sim::pmicRegister(PMIC_INT_EN);
        drvPmicIntrEnable(DRV_PMIC_INTR_TMR, count, &timer);
        // ADC is raised again after it was disabled, next to a source that has a callback: only
        // the second may have an effect.
        sim::pmicSetInterruptRaw((1u << DRV_PMIC_INTR_ADC) | (1u << DRV_PMIC_INTR_TMR));
        osiThreadSleep(5);
        timerCalls = timer.calls;
        sim::pmicSetInterruptRaw(0);
    });
    ASSERT_TRUE(r.finished);
    // The EIC bit is set although the test did not ask for it; after the ADC source is shut off it
    // must be the one bit left.
    EXPECT_EQ(enBefore, (1u << DRV_PMIC_INTR_ADC) | (1u << DRV_PMIC_INTR_EIC));
    EXPECT_EQ(enAfter, 1u << DRV_PMIC_INTR_EIC);
    EXPECT_EQ(timerCalls, 1);
}

TEST(PmicIntr, EicInputFiresOncePerArming)
{
    Counter headset;
    int afterFirst = 0, afterToggle = 0, afterRearm = 0;
    bool levelRead = false;
    auto r = sim::runFirmware([&] {
        startPmicInterrupts();
        drvPmicEicSetCB(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, count, &headset);
        // Armed for the high level while the input is still low, so the 20 ms debounce starts with
        // the level change that follows.
        drvPmicEicTrigger(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, 20, true);
        sim::pmicSetEicLevel(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, true);
        osiThreadSleep(10);
        int early = headset.calls; /* still debouncing */
        osiThreadSleep(20);
        // A call before the debounce time ends is weighted by 100: one early call would give 101
        // instead of 1.
        afterFirst = headset.calls + early * 100;
        sim::pmicSetEicLevel(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, false);
        osiThreadSleep(5);
        sim::pmicSetEicLevel(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, true);
        // The input stays high for 30 ms, longer than the debounce, so a missing call here comes
        // from the input not being armed, not from too short a pulse.
        osiThreadSleep(30);
        afterToggle = headset.calls;
        levelRead = drvPmicEicGetLevel(DRV_PMIC_EIC_AUDIO_HEAD_INSERT);
        // The input is already high and gets no new edge: arming reacts to the level itself, and
        // the call count goes to 2.
        drvPmicEicTrigger(DRV_PMIC_EIC_AUDIO_HEAD_INSERT, 0, true);
        osiThreadSleep(5);
        afterRearm = headset.calls;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterFirst, 1) << "one call, only after the debounce time";
    EXPECT_EQ(afterToggle, 1);
    EXPECT_TRUE(levelRead);
    EXPECT_EQ(afterRearm, 2);
}

struct KeyLog {
    // Holds twice the longest expected sequence of four, so surplus events show up in the
    // comparison; events past the eighth are dropped.
    int events[8];
    int count = 0;
    void *param = nullptr;
};

void onKey(pwrState_t event, void *param)
{
    auto *log = static_cast<KeyLog *>(param);
    log->param = param;
    if (log->count < 8)
        log->events[log->count++] = event;
}

TEST(Pwrkey, PressAndReleaseReachTheCallbackAndTheStatusByte)
{
    struct Case {
        uint32_t mask;
        std::vector<int> want;
    };
    // The same two presses run under each mask. The driver follows both edges whatever the mask
    // is, and the mask decides only which of them reach the callback.
    const Case cases[] = {
        {PWR_STATE_PRESS | PWR_STATE_RELEASE, {PWR_STATE_PRESS, PWR_STATE_RELEASE, PWR_STATE_PRESS, PWR_STATE_RELEASE}},
        {PWR_STATE_PRESS, {PWR_STATE_PRESS, PWR_STATE_PRESS}},
        {PWR_STATE_RELEASE, {PWR_STATE_RELEASE, PWR_STATE_RELEASE}},
    };
    for (const Case &c : cases) {
        KeyLog log;
        // Each starts at the opposite of its expected value, so a status that is never updated
        // fails the test.
        uint8_t statusDown = 0, statusUp = 1, stateDown = 0;
        auto r = sim::runFirmware([&] {
            startPmicInterrupts();
            drvPwrkeyEnable(onKey, c.mask, &log);
            for (int i = 0; i < 2; i++) {
                sim::pmicSetPowerKey(true);
                // 100 ms outlasts both the 50 ms press and the 10 ms release debounce, so each
                // level change is handled before the next one.
                osiThreadSleep(100);
                statusDown = zv_pwrkey_status;
                stateDown = drvpowerkeyState();
                sim::pmicSetPowerKey(false);
                osiThreadSleep(100);
                statusUp = zv_pwrkey_status;
            }
            /* A bounce shorter than the press debounce is no press at all. */
            sim::pmicSetPowerKey(true);
            // 20 ms is under the 50 ms press debounce, so neither a press nor a release may be
            // added to the log.
            osiThreadSleep(20);
            sim::pmicSetPowerKey(false);
            osiThreadSleep(100);
        });
        ASSERT_TRUE(r.finished) << c.mask;
        EXPECT_EQ(std::vector<int>(log.events, log.events + log.count), c.want) << "mask " << c.mask;
        // Checked under the release-only mask too: the status byte is published before the mask is
        // looked at.
        EXPECT_EQ(statusDown, 1) << c.mask;
        EXPECT_EQ(stateDown, 1) << c.mask;
        EXPECT_EQ(statusUp, 0) << c.mask;
    }
}

/* Held down at start-up: the first event is the release. */
TEST(Pwrkey, KeyHeldAtEnableReportsItsRelease)
{
    KeyLog log;
    uint8_t refreshed = 0;
    auto r = sim::runFirmware([&] {
        sim::pmicSetPowerKey(true);
        startPmicInterrupts();
        // Works before drvPwrkeyEnable because it reads the input level directly instead of
        // waiting for an edge.
        zorv_power_key_status_refresh();
        refreshed = zv_pwrkey_status;
        // Enabling finds the key down, records it as pressed and arms for the high level, so the
        // held key itself raises no event.
        drvPwrkeyEnable(onKey, PWR_STATE_PRESS | PWR_STATE_RELEASE, &log);
        osiThreadSleep(100);
        sim::pmicSetPowerKey(false);
        osiThreadSleep(100);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(refreshed, 1);
    // Exactly one event: a press reported during the 100 ms hold would make it two.
    ASSERT_EQ(log.count, 1);
    EXPECT_EQ(log.events[0], PWR_STATE_RELEASE);
    EXPECT_EQ(log.param, &log);
}

} // namespace

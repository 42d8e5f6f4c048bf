/* PWM outputs against the PWM block model: acquire by name, the tone's
 * period and duty (period 0 stops it), the light pulse generator, the
 * pulse-width light stop, and the clock kept running while an output runs. */
#include <gtest/gtest.h>

#include "drv_pwm.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pwm.h"

namespace {

constexpr uint32_t kPwt = OSI_MAKE_TAG('P', 'W', 'T', ' ');
constexpr uint32_t kLpg = OSI_MAKE_TAG('L', 'P', 'G', ' ');
constexpr uint32_t kPwl0 = OSI_MAKE_TAG('P', 'W', 'L', '0');

TEST(Pwm, AcquireByNameOnce)
{
    bool unknownNull = false, sameLpg = false, distinct = false;
    auto r = sim::runFirmware([&] {
        unknownNull = drvPwmAcquire(OSI_MAKE_TAG('P', 'W', 'M', '2')) == nullptr;
        drvPwm_t *a = drvPwmAcquire(kLpg);
        sameLpg = a != nullptr && drvPwmAcquire(kLpg) == a;
        distinct = drvPwmAcquire(kPwt) != a && drvPwmAcquire(kPwt) != nullptr;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(unknownNull);
    EXPECT_TRUE(sameLpg);
    EXPECT_TRUE(distinct);
}

TEST(Pwm, ToneLightsAndClock)
{
    sim::pwm::State tone{}, stopped{}, lpg{}, lpgOff{}, pwl{}, closed{};
    bool closedStart = true, badPwl = true;
    auto r = sim::runFirmware([&] {
        drvPwm_t *pwt = drvPwmAcquire(kPwt);
        drvPwtSetPeriodDuty(pwt, 7, 1000, 250);
        drvPwtStart(pwt);
        tone = sim::pwm::state();
        drvPwtSetPeriodDuty(pwt, 7, 0, 0);
        stopped = sim::pwm::state();
        drvPwtStop(pwt);
        drvPwm_t *l = drvPwmAcquire(kLpg);
        drvLgpStart(l, LGP_PER_1000MS, LGP_ONTIME_62MS);
        lpg = sim::pwm::state();
        drvLgpStop(l);
        lpgOff = sim::pwm::state();
        drvPwm_t *w = drvPwmAcquire(kPwl0);
        drvPwlStop(w, 1);
        badPwl = drvPwlStop(w, 2);
        pwl = sim::pwm::state();
        drvPwmRelease(pwt);
        closedStart = drvPwtStart(pwt);
        closed = sim::pwm::state();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(tone.pwt, 1000u << 16 | 250u << 4 | 1u);
    EXPECT_EQ(tone.clockDivider, 7u);
    EXPECT_TRUE(tone.clockKept);
    EXPECT_EQ(stopped.pwt, 0u) << "period 0 stops the tone";
    EXPECT_EQ(lpg.lpg, 3u << 16 | 4u << 4 | 1u);
    EXPECT_EQ(lpgOff.lpg, 0u);
    EXPECT_EQ(pwl.pwl1, 0x220000u);
    EXPECT_EQ(pwl.pwl0, 0u);
    EXPECT_FALSE(badPwl);
    EXPECT_FALSE(closedStart);
    EXPECT_EQ(closed.pwt, 0u);
}

TEST(Pwm, PeriodOutOfRangeStopsTheSystem)
{
    auto r = sim::runFirmware([&] {
        drvPwm_t *pwt = drvPwmAcquire(kPwt);
        drvPwtSetPeriodDuty(pwt, 1, 2048, 10);
    });
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(r.finished);
}

} // namespace

namespace {

/* A running light pulse generator (which does not hold the system clock)
 * lets the system suspend: its clock-mode bit is dropped for the suspend and
 * set again once the system has stayed awake for two seconds after it. */
TEST(Pwm, ClockModeAroundSleep)
{
    bool keptBefore = false, keptAsleep = true, keptLater = false;
    auto r = sim::runFirmware([&] {
        drvPwm_t *l = drvPwmAcquire(kLpg);
        drvLgpStart(l, LGP_PER_500MS, LGP_ONTIME_31_2MS);
        keptBefore = sim::pwm::state().clockKept;
        osiPmStart();
        osiThreadSleep(3000);
        keptAsleep = sim::pwm::state().clockKept;
        osiDelayUS(2100 * 1000); /* awake: the resume timer runs out */
        osiThreadYield();
        keptLater = sim::pwm::state().clockKept;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(keptBefore);
    EXPECT_FALSE(keptAsleep) << "dropped while the system sleeps";
    EXPECT_TRUE(keptLater) << "set again two seconds after the wake-up";
}

} // namespace

// The PWM setting search: the divider, period and duty counts for the
// frequencies and duties the image asks, and the requests refused.
#include <gtest/gtest.h>

#include "vessik_pwm.h"

namespace {

TEST(VessikPwm, FrequencyAndDutyBecomeDividerPeriodAndDutyCount)
{
    struct Row {
        double hz;
        float duty;
        Vessik_PwmSetting want;
    };
    const Row rows[] = {
        {100, 0.5f, {127, 1953, 976}},
        {10000, 0.25f, {31, 78, 19}},
        // 200 000 ticks fit no period: the search settles at 199 995.
        {1000, 0.5f, {66, 373, 186}},
    };
    for (const Row &row : rows) {
        Vessik_PwmSetting got = {};
        ASSERT_TRUE(vessikPwmSetting(row.hz, row.duty, &got)) << row.hz;
        EXPECT_EQ(got.divider, row.want.divider) << row.hz;
        EXPECT_EQ(got.period, row.want.period) << row.hz;
        EXPECT_EQ(got.duty, row.want.duty) << row.hz;
    }
}

TEST(VessikPwm, RequestsOutsideTheRangeAreRefused)
{
    Vessik_PwmSetting s;
    EXPECT_FALSE(vessikPwmSetting(99.0, 0.5f, &s));
    EXPECT_FALSE(vessikPwmSetting(1000.0, 0.0f, &s));
    EXPECT_FALSE(vessikPwmSetting(1000.0, 1.5f, &s));
    EXPECT_FALSE(vessikPwmSetting(1000.0, 0.5f, nullptr));
    EXPECT_EQ(Vessik_PWM_Start(1, 1000.0, 0.5f), -1);
}

} // namespace

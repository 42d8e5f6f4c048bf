// The PWM family on the PWM block's model: opening twice, closing twice,
// outputs that are closed, parameter bounds, and the outputs seen running
// and stopped in the block's registers.
#include <gtest/gtest.h>

#include <functional>

#include "sim_harness.h"
#include "sim_pwm.h"
#include "zv_pwm.h"

namespace {

// Runs the PWM calls inside simulated firmware and checks their return codes and the model's
// register state. The helper hosts a body and asserts that it finished without a panic. The first
// test passes it one table row at a time; the second passes one longer scenario, keeps results in
// locals and judges them after the run.
void run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(ZvPwm, OpenCloseAndTheBoundsOfEachOutput)
{
    struct Case {
        const char *name;
        // Only the last call's result is returned; the calls before it are set-up and their
        // results are dropped.
        std::function<int()> call;
        int result;
    };
    // Each limit is tried from both sides: 2047 and 1023, or 7 and 15, must be accepted, and one
    // more in either argument refused.
    const Case cases[] = {
        {"selector 4", [] { return zv_pwm_open(4); }, ZV_PWM_INVALID_PARAM_ERR},
        {"disable selector 4", [] { return zv_pwm_disable(4); }, ZV_PWM_INVALID_PARAM_ERR},
        {"open twice", [] { zv_pwm_open(PWM_LPG); return zv_pwm_open(PWM_LPG); }, ZV_PWM_REPEAT_OPEN_ERR},
        {"close a closed output", [] { return zv_pwm_close(PWM_PWL0); }, ZV_PWM_REPEAT_CLOSE_ERR},
        {"close twice", [] { zv_pwm_open(PWM_PWL0); zv_pwm_close(PWM_PWL0); return zv_pwm_close(PWM_PWL0); },
         ZV_PWM_REPEAT_CLOSE_ERR},
        {"enable a closed output", [] { return zv_pwm_pwt_enable(1, 100, 50); }, ZV_PWM_MUTEX_TIMEOUT_ERR},
        {"disable a closed output", [] { return zv_pwm_disable(PWM_PWL1); }, ZV_PWM_MUTEX_TIMEOUT_ERR},
        {"PWT at its maxima", [] { zv_pwm_open(PWM_PWT); return zv_pwm_pwt_enable(1, 2047, 1023); }, 0},
        {"PWT period 2048", [] { zv_pwm_open(PWM_PWT); return zv_pwm_pwt_enable(1, 2048, 10); },
         ZV_PWM_INVALID_PARAM_ERR},
        {"PWT duty 1024", [] { zv_pwm_open(PWM_PWT); return zv_pwm_pwt_enable(1, 100, 1024); },
         ZV_PWM_INVALID_PARAM_ERR},
        {"LPG period 8", [] { zv_pwm_open(PWM_LPG); return zv_pwm_lpg_enable(8, 1); }, ZV_PWM_INVALID_PARAM_ERR},
        {"LPG high time 16", [] { zv_pwm_open(PWM_LPG); return zv_pwm_lpg_enable(1, 16); }, ZV_PWM_INVALID_PARAM_ERR},
        {"LPG at its maxima", [] { zv_pwm_open(PWM_LPG); return zv_pwm_lpg_enable(7, 15); }, 0},
        {"reopen after close", [] { zv_pwm_open(PWM_PWL1); zv_pwm_close(PWM_PWL1); return zv_pwm_open(PWM_PWL1); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 1 so that a body that never assigned it cannot pass for a success of 0.
        int result = 1;
        run([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
    }
}

TEST(ZvPwm, EnabledOutputsRunAndDisabledOnesStopButStayOpen)
{
    sim::pwm::State running{}, stopped{};
    // Each start value differs from the one expected below, so a skipped call shows up as a
    // failure.
    int disable = 1, again = 1, disableAfterClose = 0;
    run([&] {
        ASSERT_EQ(zv_pwm_open(PWM_PWT), 0);
        ASSERT_EQ(zv_pwm_open(PWM_LPG), 0);
        ASSERT_EQ(zv_pwm_pwt_enable(2, 1000, 500), 0);
        ASSERT_EQ(zv_pwm_lpg_enable(3, 4), 0);
        // Copied while both outputs run, because the disable calls below change the block's state.
        running = sim::pwm::state();
        disable = zv_pwm_disable(PWM_PWT);
        zv_pwm_disable(PWM_LPG);
        stopped = sim::pwm::state();
        // Same arguments as the first enable and no open in between, which shows that disabling
        // kept the handle.
        again = zv_pwm_pwt_enable(2, 1000, 500);
        zv_pwm_close(PWM_PWT);
        disableAfterClose = zv_pwm_disable(PWM_PWT);
    });
    EXPECT_NE(running.pwt, 0u);
    EXPECT_NE(running.lpg, 0u);
    EXPECT_EQ(disable, 0);
    // Compared with the running value, not with zero: the test asks only that stopping changes the
    // register.
    EXPECT_NE(stopped.pwt, running.pwt);
    EXPECT_NE(stopped.lpg, running.lpg);
    EXPECT_EQ(again, 0) << "a disabled output is still open";
    EXPECT_EQ(disableAfterClose, ZV_PWM_MUTEX_TIMEOUT_ERR);
}

} // namespace

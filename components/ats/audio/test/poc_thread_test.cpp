// The push-to-talk loopback thread runs before its creator gets on again
// when its priority is higher: it must not depend on the id its creator
// stores after osiThreadCreate returns (waiting on a thread id not stored
// yet returned at once, and the thread spun for ever above everyone).
#include <gtest/gtest.h>

#include "ats_audio.h"
#include "osi_thread.h"
#include "sim_harness.h"

namespace {

TEST(AtPocThread, AnswersWhenStartedByAThreadOfLowerPriority)
{
    sim::RunOptions options;
    options.priority = OSI_PRIORITY_BELOW_NORMAL; // below the loopback thread's
    options.limitMs = 10000;
    int stopped = -1, again = -1;
    auto r = sim::runFirmware(
        [&] {
            atAudioInit();
            stopped = atPocRequest(AT_POC_EV_STOP);
            again = atPocRequest(AT_POC_EV_STOP);
        },
        options);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(stopped, again) << "each request is answered";
    EXPECT_GE(stopped, 0);
}

} // namespace

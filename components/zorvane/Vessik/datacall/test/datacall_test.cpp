// The data-call manager's own rules: the back-off between failed
// reconnections, and the requests refused before any thread is involved.
#include <gtest/gtest.h>

#include "sim_harness.h"
#include "vessik_datacall.h"

namespace {

TEST(VessikDataCall, TheBackOffGrowsToFourMinutesAndStartsAgain)
{
    const uint32_t want[] = {1000, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};
    for (uint32_t count = 1; count <= 10; count++)
        EXPECT_EQ(vessikDataCallBackoffMs(count), want[count - 1]) << count;
}

TEST(VessikDataCall, BadProfilesAndRecordsAreRefused)
{
    int rc[6] = {};
    auto r = sim::runFirmware([&] {
        Vessik_DataCallStartStruct start = {};
        rc[0] = Vessik_DataCall_Start(0, 0, &start);
        rc[1] = Vessik_DataCall_Start(8, 0, &start);
        rc[2] = Vessik_DataCall_Start(1, 0, nullptr);
        Vessik_DataCallInitStruct none = {nullptr};
        rc[3] = Vessik_DataCall_Init(1, 0, &none);
        rc[4] = Vessik_DataCall_SetPDPContext(9, &start);
        rc[5] = Vessik_DataCall_GetApn(4, 0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    for (int v : rc)
        EXPECT_EQ(v, -1);
    EXPECT_EQ(Vessik_DataCall_GetCurrentPDP(), 1) << "no profile is active";
    EXPECT_EQ(Vessik_DataCall_GetProfileIdxMin(), 1);
    EXPECT_EQ(Vessik_DataCall_GetProfileIdxMax(), 7);
}

} // namespace

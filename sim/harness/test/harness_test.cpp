// The harness itself: what a test asserts on a firmware thread must reach the
// test's verdict, whatever the runs after it do to the chip's RAM.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "osi_thread.h"
#include "sim_harness.h"

namespace {

// The smallest case that once turned a failure into a pass: a failed
// expectation inside one run, then a second power-on that clears RAM.
void failThenBootAgain()
{
    sim::runFirmware([] { EXPECT_EQ(1, 2); });
    sim::runFirmware([] {});
}

TEST(HarnessResults, FailureOnFirmwareThreadSurvivesNextPowerOn)
{
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(failThenBootAgain(), "Expected equality of these values");
}

TEST(HarnessResults, FatalFailureOnFirmwareThreadSurvivesNextPowerOn)
{
    EXPECT_FATAL_FAILURE_ON_ALL_THREADS(
        {
            sim::runFirmware([] { ASSERT_TRUE(false) << "fatal on the firmware thread"; });
            sim::runFirmware([] {});
        },
        "fatal on the firmware thread");
}

// A trace opened on a firmware thread is part of the failure's message and
// outlives the power-on that follows.
TEST(HarnessResults, ScopedTraceOnFirmwareThreadSurvivesNextPowerOn)
{
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            sim::runFirmware([] {
                SCOPED_TRACE("a trace long enough to need the heap, not the string's own buffer");
                for (int depth = 0; depth < 3; depth++) {
                    SCOPED_TRACE(depth);
                    EXPECT_NE(depth, 2) << "inner failure";
                }
            });
            sim::runFirmware([] {});
        },
        "a trace long enough to need the heap");
}

// Helper threads of a test report like the test thread does.
TEST(HarnessResults, FailureOnHelperThreadSurvivesNextPowerOn)
{
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            sim::runFirmware([] {
                osiThreadCreate(
                    "helper",
                    [](void *) {
                        ADD_FAILURE() << "from the helper thread";
                        osiThreadExit();
                    },
                    nullptr, OSI_PRIORITY_HIGH, 4096, 4);
            });
            sim::runFirmware([] {});
        },
        "from the helper thread");
}

// ASSERT_NO_FATAL_FAILURE on a thread that ends while the machine runs: the
// per-thread reporter GoogleTest makes for it is freed as the thread ends, off
// the core, so it must be host memory (a firmware block would be freed racing
// the firmware's own heap calls).
TEST(HarnessResults, NoFatalFailureCheckOnAThreadThatEndsLeavesTheHeapAlone)
{
    static std::atomic<bool> checked{false};
    checked = false;
    sim::runFirmware([] {
        osiThreadCreate(
            "checker",
            [](void *) {
                ASSERT_NO_FATAL_FAILURE(SUCCEED());
                checked = true;
                osiThreadExit();
            },
            nullptr, OSI_PRIORITY_HIGH, 4096, 4);
        for (int i = 0; i < 100 && !checked; i++)
            osiThreadSleep(10);
        // The checker's host thread ends meanwhile, the machine still running.
        osiThreadSleep(100);
    });
    EXPECT_TRUE(checked);
}

// The whole process: the failure decides its verdict and it ends by itself.
TEST(HarnessResultsDeathTest, FailedRunStillFailsTheProcessAndExits)
{
    EXPECT_EXIT(
        {
            failThenBootAgain();
            exit(testing::Test::HasNonfatalFailure() ? 7 : 0);
        },
        testing::ExitedWithCode(7), "");
}

// Firmware memory a test keeps in a static past its runs (a string built on a
// firmware thread, say) is freed at exit, after later power-ons cleared the
// RAM under it: the process must still end, not panic on the host thread.
TEST(HarnessResultsDeathTest, FirmwareMemoryKeptPastTheRunsIsLetGoAtExit)
{
    EXPECT_EXIT(
        {
            static std::string kept;
            sim::runFirmware([] { kept.assign(200, 'k'); });
            sim::runFirmware([] {});
            exit(kept.size() == 200 ? 5 : 0);
        },
        testing::ExitedWithCode(5), "");
}

#if !defined(SIM_SANITIZE)
// A block of the firmware heap freed by a host thread while the machine runs
// would race the firmware's own heap calls: the process stops and says so.
TEST(HarnessResultsDeathTest, HostThreadFreeingFirmwareMemoryIsStopped)
{
    EXPECT_DEATH(sim::runFirmware([] {
        void *block = malloc(64);
        sim::HostAllocScope host;
        std::thread([block] { free(block); }).join();
    }),
                 "a host thread frees firmware memory");
}
#endif

} // namespace

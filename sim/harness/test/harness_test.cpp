// The harness itself: what a test asserts on a firmware thread must reach the
// test's verdict, whatever the runs after it do to the chip's RAM.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "drv_md_ipc.h"
#include "osi_thread.h"
#include "sim_chip.h"
#include "sim_cp_boot.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_packet.h"
#include "sim_modem_rpc.h"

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

// A callable a firmware thread (a test's body) hands to the simulator is
// kept as a copy on the host's heap: the host thread that later frees it
// (replaced, cancelled or removed from a host thread here; the modem thread
// or the clock's firing thread in a run) frees no firmware memory, which
// would stop the process. The capture is large enough that the callable
// does not fit inside a std::function and is allocated.
struct HandOver {
    const char *what;
    void (*give)(const std::string &capture); // on the firmware thread
    void (*drop)();                          // on a host thread, the machine running
};
uint64_t gHandedEvent = 0;
int gHandedPeer = 0;

const HandOver kHandOvers[] = {
    {"a clock event, cancelled",
     [](const std::string &c) {
         std::lock_guard<sim::ChipLock> lock(sim::chipLock());
         gHandedEvent = sim::clock().schedule(sim::clock().now() + 1000 * sim::kTicksPerMs, [c] { (void)c; });
     },
     [] {
         std::lock_guard<sim::ChipLock> lock(sim::chipLock());
         sim::clock().cancel(gHandedEvent);
     }},
    {"a host peer, removed",
     [](const std::string &c) { gHandedPeer = sim::modem::packet::addHostPeer([c] { return c.empty(); }); },
     [] { sim::modem::packet::removeHostPeer(gHandedPeer); }},
    {"an uplink tap, replaced",
     [](const std::string &c) {
         sim::modem::packet::setUplinkTap([c](unsigned, uint8_t, const std::vector<uint8_t> &) { return !c.empty(); });
     },
     [] { sim::modem::packet::setUplinkTap(nullptr); }},
    {"a doorbell handler, replaced",
     [](const std::string &c) { sim::modem::setDoorbellHandler([c](uint32_t) { (void)c; }); },
     [] { sim::modem::setDoorbellHandler(nullptr); }},
    {"a boot hook, cleared", [](const std::string &c) { sim::modem::addBootHook([c] { (void)c; }); },
     [] { sim::modem::clearProgram(); }},
    {"a channel handler, replaced",
     [](const std::string &c) { sim::modem::setChannelHandler(SMD_CH_AT2, [c](unsigned) { (void)c; }); },
     [] { sim::modem::setChannelHandler(SMD_CH_AT2, nullptr); }},
    {"an RPC call hook, replaced",
     [](const std::string &c) {
         sim::modem::rpc::setCallHook([c](const sim::modem::rpc::IncomingCall &, uint8_t *, uint32_t, uint16_t *) {
             (void)c;
             return sim::modem::rpc::HookResult::Pass;
         });
     },
     [] { sim::modem::rpc::setCallHook(nullptr); }},
    {"the reset-clear hook, replaced",
     [](const std::string &c) { sim::sysctrl::setCpResetClearHook([c](uint32_t) { (void)c; }); },
     [] { sim::sysctrl::setCpResetClearHook(nullptr); }},
};

TEST(HarnessResultsDeathTest, CallablesFromAFirmwareThreadAreFreedByHostThreadsUnharmed)
{
    for (const HandOver &h : kHandOvers) {
        SCOPED_TRACE(h.what);
        EXPECT_EXIT(
            {
                sim::runFirmware([&h] {
                    const std::string capture(200, 'c');
                    h.give(capture);
                    sim::HostAllocScope host;
                    std::thread(h.drop).join();
                });
                exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace

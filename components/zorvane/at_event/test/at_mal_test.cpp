/* Synchronous modem calls: the SIM PIN state through the "mal" thread,
 * answered by the modem model's world over the real RPC channel. */
#include <gtest/gtest.h>

#include <vector>

#include "../../../rpc/test/rpc_test_support.h"
#include "cfw_event.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"

namespace {

namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// Boots the simulated firmware for each test, calls malSimGetState against the modem model, and
// compares results and elapsed time with what the world was told to answer. run() brings up the
// modem, the RPC channel and the mal thread in that order, then runs the test's body; the checks
// follow once the firmware has ended. Bodies hand results out through captured locals, gAtSide
// collects the events that reached the AT side, and gSimDropped steers the atCfwIsSimDropped stub
// at the end.
bool gSimDropped = false;
std::vector<osiEvent_t> gAtSide; /* events the AT engine thread got for the probe ids */

// Copies the event by value, because the vector is read only after the firmware run has ended.
void atSideHandler(const osiEvent_t *event)
{
    sim::HostAllocScope host;
    gAtSide.push_back(*event);
}

/* The world's authentication-status answer. */
constexpr uint32_t kAuthAnswerId = 709;

class Mal : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSimDropped = false;
        gAtSide.clear();
        world::reset();
        world::install();
    }
    void TearDown() override
    {
        // Drops the replaced modem calls, so a UTI source installed by one test cannot serve the
        // next.
        modem::cfw::calls() = {};
        modem::setCallHook(nullptr);
        world::reset();
    }

    // An ASSERT in the start-up lambda leaves only that lambda, and the test goes on with its
    // locals as they were. Start values such as 99 for a pending count that should be 0 make a
    // skipped body fail.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            ASSERT_TRUE(rpctest::startModem());
            {
                sim::HostAllocScope host;
                // Hands out 1, 2, 3 and so on, the count living in the mutable lambda, so
                // consecutive transactions get different UTIs.
                modem::cfw::calls().CFW_GetFreeUTI = [n = uint8_t(0)](uint32_t, uint8_t *uti) mutable {
                    *uti = ++n;
                    return 0u;
                };
            }
            CFW_RpcInit();
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            malInit();
            zorv_msg_process_init();
            osiThreadSleep(20);
            atEventRegister(kAuthAnswerId, atSideHandler);
            atEventRegister(12345, atSideHandler);
            body();
        });
    }
};

struct Answer {
    int ret = -1;
    uint8_t state = 0xEE;
    uint32_t tries = 0xEEEE;
};

TEST_F(Mal, StateFromTheCard)
{
    struct Row {
        bool present;
        uint8_t auth;
        uint16_t tries;
        Answer expected;
    };
    // PIN1_DISABLE and PIN1_READY both come back as READY, while the tries word passes through
    // unchanged, as 0xA3A2 in and 0xA3A2 out. An absent SIM is still a successful call: ret is 0,
    // state NOSIM and tries 0, even though the world was given 0xA3A3.
    const std::vector<Row> rows = {
        {true, MAL_SIM_AUTH_PIN1_DISABLE, 0xA3A3, {0, MAL_SIM_AUTH_READY, 0xA3A3}},
        {true, MAL_SIM_AUTH_PIN1_READY, 0xA3A2, {0, MAL_SIM_AUTH_READY, 0xA3A2}},
        {true, MAL_SIM_AUTH_SIMPIN, 0xA3A1, {0, MAL_SIM_AUTH_SIMPIN, 0xA3A1}},
        {true, MAL_SIM_AUTH_SIMPUK, 0xA390, {0, MAL_SIM_AUTH_SIMPUK, 0xA390}},
        {false, MAL_SIM_AUTH_PIN1_DISABLE, 0xA3A3, {0, MAL_SIM_AUTH_NOSIM, 0}},
    };
    std::vector<Answer> got;
    uint16_t pending = 99;
    auto r = run([&] {
        for (const Row &row : rows) {
            world::setSimPresent(0, row.present);
            world::setSimAuth(0, row.auth, row.tries);
            Answer a;
            a.ret = malSimGetState(0, &a.state, &a.tries);
            sim::HostAllocScope host;
            got.push_back(a);
        }
        pending = gCfwCtx->pending_uti_count;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].ret, rows[i].expected.ret);
        EXPECT_EQ(got[i].state, rows[i].expected.state);
        EXPECT_EQ(got[i].tries, rows[i].expected.tries);
    }
    EXPECT_EQ(pending, 0u) << "every transaction gave its UTI back";
    EXPECT_TRUE(gAtSide.empty()) << "answers were taken by their transactions";
}

TEST_F(Mal, RefusedRequestsAndBadArguments)
{
    struct Row {
        uint32_t modemError;
        int expected;
    };
    // Left is the modem's error, right the code malSimGetState must return. Two different errors,
    // 0x1008000B and 0x1000001E, share 10.
    const std::vector<Row> rows = {
        {0x10000001u, 53}, {0x10080004u, 3}, {16, 51}, {0x1008000Bu, 10}, {0x1000001Eu, 10}, {0x12345u, 49},
    };
    std::vector<int> got;
    int nullState = 0, nullTries = 0;
    uint16_t pending = 99;
    auto r = run([&] {
        uint8_t state;
        uint32_t tries;
        for (const Row &row : rows) {
            world::setFault("CFW_SimGetAuthenticationStatus", {world::FaultKind::Error, row.modemError, 0});
            const int ret = malSimGetState(0, &state, &tries);
            sim::HostAllocScope host;
            got.push_back(ret);
        }
        nullState = malSimGetState(0, nullptr, &tries);
        nullTries = malSimGetState(0, &state, nullptr);
        pending = gCfwCtx->pending_uti_count;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].expected) << std::hex << rows[i].modemError;
    EXPECT_EQ(nullState, 53);
    EXPECT_EQ(nullTries, 53);
    EXPECT_EQ(pending, 0u);
}

TEST_F(Mal, DroppedSimAnswersAtOnceWithoutAsking)
{
    int ret = 0;
    int64_t took = -1;
    auto r = run([&] {
        // Asking the modem would give 49 here.
        world::setFault("CFW_SimGetAuthenticationStatus", {world::FaultKind::Error, 0x12345u, 0});
        // The stub reports SIM 0 as dropped from here on. Result 10 rather than 49, with no time
        // passed, shows that the flag is looked at before a request is made.
        gSimDropped = true;
        uint8_t state;
        uint32_t tries;
        const int64_t start = osiUpTime();
        ret = malSimGetState(0, &state, &tries);
        took = osiUpTime() - start;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ret, 10);
    EXPECT_EQ(took, 0);
}

TEST_F(Mal, NoAnswerTimesOutAndTheLateAnswerGoesToTheAtSide)
{
    int ret = 0;
    int64_t took = 0;
    uint16_t pending = 99;
    size_t seenBeforeLate = 99;
    auto r = run([&] {
        // The fault holds the answer back for 7000 ms, past the 5000 ms the call waits. The 3000
        // ms sleep below carries the run to about 8000 ms, so the late event arrives before the
        // firmware ends.
        world::setFault("CFW_SimGetAuthenticationStatus", {world::FaultKind::LateAnswer, 0, 7000});
        uint8_t state = 0xEE;
        uint32_t tries = 0;
        const int64_t start = osiUpTime();
        ret = malSimGetState(0, &state, &tries);
        took = osiUpTime() - start;
        pending = gCfwCtx->pending_uti_count;
        {
            sim::HostAllocScope host;
            seenBeforeLate = gAtSide.size();
        }
        osiThreadSleep(3000); // the answer comes 2 s later
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ret, MAL_ERR_TIMEOUT);
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 5100);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(seenBeforeLate, 0u);
    ASSERT_EQ(gAtSide.size(), 1u);
    EXPECT_EQ(gAtSide[0].id, kAuthAnswerId);
    EXPECT_EQ(gAtSide[0].param1, uint32_t(MAL_SIM_AUTH_PIN1_DISABLE));
}

TEST_F(Mal, NoFreeUtiFailsAtOnce)
{
    int ret = 0;
    int64_t took = -1;
    uint32_t requests = 99;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_GetFreeUTI = [](uint32_t, uint8_t *uti) {
                *uti = 7; // the modem hands out only a UTI that is in use
                return 0u;
            };
        }
        // Claims UTI 7 first, so that each later fetch returns a number already in use.
        ASSERT_EQ(cfwRequestUTIEx(nullptr, nullptr, osiThreadCurrent(), false), 7);
        // Counted after the claim above, so its fetch is not in the difference. With
        // CFW_UTI_MAX_FETCHES fetches and nothing else the result is 0; one status request would
        // make it 1.
        const uint32_t before = modem::stats().calls;
        uint8_t state;
        uint32_t tries;
        const int64_t start = osiUpTime();
        ret = malSimGetState(0, &state, &tries);
        took = osiUpTime() - start;
        // The UTI fetches only: no status request went out.
        requests = modem::stats().calls - before - CFW_UTI_MAX_FETCHES;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ret, MAL_ERR_NOT_ALLOWED) << "not the 5 s time-out of an answer that goes elsewhere";
    EXPECT_LT(took, 1000);
    EXPECT_EQ(requests, 0u);
}

TEST_F(Mal, OtherEventsOnMalReachTheAtSideInOrder)
{
    auto r = run([&] {
        const osiEvent_t first = {12345, 1, 0, 0};
        const osiEvent_t second = {12345, 2, 0, 0};
        osiEventSend(malThread(), &first);
        osiEventSend(malThread(), &second);
        osiThreadSleep(50);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gAtSide.size(), 2u);
    EXPECT_EQ(gAtSide[0].param1, 1u);
    EXPECT_EQ(gAtSide[1].param1, 2u);
}

} // namespace

// Stands outside the unnamed namespace because a function in there would have internal linkage,
// and the firmware code could not link to it. Only SIM 0 can be dropped; other numbers give false.
extern "C" bool atCfwIsSimDropped(uint8_t nSim) { return nSim == 0 && gSimDropped; }

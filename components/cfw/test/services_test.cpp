/* The modem's answers to the service calls beyond the network scenario:
 * every call of the table is answered, the engineering, measurement and
 * radio-test calls through the real channel, the operator table read through
 * the pointers the modem hands out, and requests answered by their events. */
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "cfw_world_fixture.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_modem_world.h"

namespace {

namespace world = sim::modem::world;
namespace modem = sim::modem::rpc;

/* A call whose message is all zeros (SIM 0, empty strings and buffers) is a
 * valid call of every entry: each must reach a handler of the world. */
TEST(CfwServices, EveryCallOfTheTableHasAnAnswer)
{
    // This test has no fixture, so it installs the world itself and has to clear the call record
    // and the world again at the end.
    world::reset();
    world::install();
    std::vector<std::string> unanswered;
    for (size_t i = 0; i < modem::cfw::table.count; i++) {
        const modem::CallRow &row = modem::cfw::table.rows[i];
        // Both buffers have the full kMaxMessage size, so the test needs no knowledge of each
        // entry's own call and answer size.
        std::vector<uint8_t> message(modem::kMaxMessage, 0), answer(modem::kMaxMessage, 0);
        uint16_t error;
        {
            // The handler is called directly, without a firmware run or a channel, so the test
            // takes the chip lock itself. The lock covers only the dispatch and is released before
            // the result is looked at.
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            error = row.dispatch(message.data(), uint32_t(message.size()), answer.data(), uint32_t(answer.size()));
        }
        // Failures are collected instead of ending the loop, so one run names each entry that
        // lacks an answer.
        if (error != 0)
            unanswered.push_back(std::string(row.name) + " (rpc error " + std::to_string(error) + ")");
    }
    modem::cfw::calls() = {};
    world::reset();
    std::string list;
    for (const std::string &name : unanswered)
        list += name + "\n";
    EXPECT_TRUE(unanswered.empty()) << list;
    // A lower bound on the table, without which an empty or shortened table would pass with
    // nothing unanswered.
    EXPECT_GE(modem::cfw::table.count, 140u);
}

class CfwServicesRun : public cfwtest::WorldFixture {
protected:
    /* The last event with `id`, waited for up to 2 s of chip time. */
    bool waitEvent(uint32_t id, osiEvent_t *found)
    {
        return rpctest::waitFor(
            [&] {
                sim::HostAllocScope host;
                for (const osiEvent_t &e : mEvents) {
                    if (e.id == id) {
                        *found = e;
                        return true;
                    }
                }
                return false;
            },
            2000);
    }
};

TEST_F(CfwServicesRun, StatisticsReportFollowsTheNetwork)
{
    CFW_ENG_STATIS_RPT up, down;
    uint32_t upRc = 1, downRc = 1;
    auto r = run([&] {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        // The APN is given by its length, 3, and is copied without a terminator of its own.
        ctx.nApnSize = 3;
        memcpy(ctx.pApn, "apn", 3);
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        // The context is defined first and then activated, so that the first report has an active
        // bearer to show.
        ASSERT_EQ(CFW_GprsAct(1, 1, 7, CFW_SIM_0), 0u);
        // The 0xEE fill makes sure that the zeros and flags checked later were written by the call
        // and were not there already. The second report is prepared the same way.
        memset(&up, 0xEE, sizeof up);
        upRc = CFW_NwGetStatisticRpt(&up, CFW_SIM_0);
        // Only the network changes between the two reports. The second call must still return 0
        // and tell the loss through its cleared valid flags, so a caller has to look at the flags
        // as well as the result.
        world::loseNetwork(0);
        memset(&down, 0xEE, sizeof down);
        downRc = CFW_NwGetStatisticRpt(&down, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(upRc, 0u);
    EXPECT_EQ(up.el1ValidFlag, 1);
    EXPECT_EQ(up.el1StatisInfo.phr, 40) << "the 328-byte record arrives whole through the heap record";
    EXPECT_EQ(up.el2ValidFlag, 1);
    EXPECT_EQ(up.el2StatisInfo.rlcInstStatis[0].drbId, 1) << "the active context's bearer";
    EXPECT_EQ(up.el2StatisInfo.rlcInstStatis[1].drbId, 0);
    EXPECT_EQ(up.el2StatisInfo.pdcpInstStatis[7].ulPacketDiscardRate, 0u) << "the record's last bytes";
    EXPECT_EQ(downRc, 0u);
    EXPECT_EQ(down.el1ValidFlag, 0) << "nothing measured without a network";
    EXPECT_EQ(down.el2ValidFlag, 0);
}

TEST_F(CfwServicesRun, CellListsThresholdsAndPowerBoostAreChecked)
{
    struct Outcome {
        const char *what;
        uint32_t rc;
        bool accepted;
    };
    std::vector<Outcome> outcomes;
    auto r = run([&] {
        // The service call in the argument list runs before this body, so it finishes before the
        // host scope is opened to store its outcome.
        auto note = [&](const char *what, uint32_t rc, bool accepted) {
            sim::HostAllocScope host;
            outcomes.push_back({what, rc, accepted});
        };
        CFW_BlackCellList list;
        memset(&list, 0, sizeof list);
        list.nLteBlackCellNum = 2;
        list.nLteBlackCellList[1].nFrequency = 1650;
        list.nLteBlackCellList[1].nPhyCellId = 101;
        list.nGsmBlackcellnum = 10;
        note("black list of 2 + 10 cells", CFW_NwSetBlackList(list, CFW_SIM_0), true);
        // Ten GSM cells were accepted just before with the same list, so this step from 10 to 11
        // marks the limit.
        list.nGsmBlackcellnum = 11;
        note("11 GSM cells", CFW_NwSetBlackList(list, CFW_SIM_0), false);
        // Sets the count back into range, so that the next refusal can only come from the SIM
        // number.
        list.nGsmBlackcellnum = 0;
        note("black list for no such SIM", CFW_NwSetBlackList(list, (CFW_SIM_ID)2), false);

        const CFW_MEAS_OFFSET_T offsets = {-2, 3, -4, 5};
        note("measurement offsets", CFW_ErrcSetMeasThreshold(offsets, CFW_SIM_1), true);
        note("offsets for no such SIM", CFW_ErrcSetMeasThreshold(offsets, (CFW_SIM_ID)9), false);

        CFW_POWER_BOOST boost;
        // Writes 2 into every byte of the record. The later change to entry 13 alone then shows
        // that the check reaches the last band.
        memset(&boost, 2, sizeof boost);
        note("power boost 2 everywhere", CFW_NwSetBandPowerBoost(boost, CFW_SIM_0), true);
        boost.powerboost_db2[13] = 3;
        note("power boost 3 in the last band", CFW_NwSetBandPowerBoost(boost, CFW_SIM_0), false);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(outcomes.size(), 7u);
    for (const Outcome &o : outcomes) {
        if (o.accepted)
            EXPECT_EQ(o.rc, 0u) << o.what;
        else
            EXPECT_NE(o.rc, 0u) << o.what;
    }
}

TEST_F(CfwServicesRun, FrequencyHistoryAddsUpdatesAndRemoves)
{
    CFW_UsrHisFreqInfo after;
    uint32_t removeUnknown = 0, seventeenth = 0, badOper = 0;
    auto r = run([&] {
        // Fills the history with frequencies 100 to 115, which is all 16 places, so the next new
        // frequency has to be refused.
        for (uint32_t n = 0; n < 16; n++) {
            const CFW_StoredUsrFreqInfo f = {100 + n, 0, {0x00, 0xF1, 0x10}};
            ASSERT_EQ(CFW_SetUsrHisFreqInfo(f, 1, CFW_SIM_0), 0u) << n;
        }
        seventeenth = CFW_SetUsrHisFreqInfo({500, 0, {0, 0, 0}}, 1, CFW_SIM_0);
        // 103 is already stored, so it is accepted although the history is full: an update takes
        // no new place. Only its PLMN bytes differ from the first time.
        ASSERT_EQ(CFW_SetUsrHisFreqInfo({103, 0, {0x62, 0xF2, 0x10}}, 1, CFW_SIM_0), 0u) << "refresh";
        // An operation of 0 removes. Taking out the first entry moves the others down by one, so
        // 101 goes to index 0, 103 to index 2 and 115 to index 14, and index 15 is cleared.
        ASSERT_EQ(CFW_SetUsrHisFreqInfo({100, 0, {0, 0, 0}}, 0, CFW_SIM_0), 0u) << "remove the first";
        removeUnknown = CFW_SetUsrHisFreqInfo({9999, 0, {0, 0, 0}}, 0, CFW_SIM_0);
        // Frequency 101 is stored and a place is free by now, so the unknown operation 7 is the
        // only reason left to refuse.
        badOper = CFW_SetUsrHisFreqInfo({101, 0, {0, 0, 0}}, 7, CFW_SIM_0);
        memset(&after, 0xEE, sizeof after);
        ASSERT_EQ(CFW_GetUsrHisFreqInfo(&after, CFW_SIM_0), 0u);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(seventeenth, 0u) << "16 frequencies at most";
    EXPECT_NE(removeUnknown, 0u);
    EXPECT_NE(badOper, 0u);
    ASSERT_EQ(after.arfcnNum, 15);
    EXPECT_EQ(after.storedUsrFreqInfo[0].arfcn, 101u);
    EXPECT_EQ(after.storedUsrFreqInfo[2].arfcn, 103u);
    EXPECT_EQ(after.storedUsrFreqInfo[2].plmn[0], 0x62) << "refreshed in place";
    EXPECT_EQ(after.storedUsrFreqInfo[14].arfcn, 115u);
    EXPECT_EQ(after.storedUsrFreqInfo[15].arfcn, 0u) << "the freed slot is cleared";
}

TEST_F(CfwServicesRun, RadioTestModeConfiguresOnlyWhenStarted)
{
    // Each variable starts at a value its check would reject, so a call that was skipped cannot
    // look like a pass.
    int32_t early = 0, started = 1, configured = 1, rssi = 0, stopped = 1, stoppedAgain = 0, late = 0;
    auto r = run([&] {
        CFW_NW_NST_TX_PARA_CONFIG cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.band = 3;
        cfg.channel = 19575;
        cfg.pwr = -10;
        cfg.onoff = 1;
        // The same configuration is sent before, during and after the test mode, so the differing
        // results come from the mode alone.
        early = CFW_NstConfig(&cfg, CFW_SIM_0);
        started = CFW_StartNstMode(CFW_SIM_0);
        configured = CFW_NstConfig(&cfg, CFW_SIM_0);
        rssi = CFW_NstGetrssi();
        stopped = CFW_StopNstMode(CFW_SIM_0);
        // Stopping is not repeatable: once the mode has ended, a second stop gives -1.
        stoppedAgain = CFW_StopNstMode(CFW_SIM_0);
        late = CFW_NstConfig(&cfg, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(early, -1);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(configured, 0);
    EXPECT_EQ(rssi, -60) << "the serving cell's signal";
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(stoppedAgain, -1);
    EXPECT_EQ(late, -1);
}

/* The fixed results of calls the modem did not execute, for the calls
 * added last. */
TEST_F(CfwServicesRun, CallsTheModemDoesNotExecuteGiveTheirFixedResult)
{
    uint32_t statistics = 0, blackList = 0, meas = 0, getHistory = 0, setHistory = 0, boost = 0;
    int32_t nst = 0;
    // Answers each incoming call with the error and leaves the answer bytes untouched, in place of
    // the world's handlers. The hook outlives this test body and is taken out by the fixture's
    // TearDown.
    modem::setCallHook([](const modem::IncomingCall &, uint8_t *, uint32_t, uint16_t *error) {
        *error = modem::kNoSuchFunction;
        return modem::HookResult::Answered;
    });
    auto r = run([&] {
        CFW_ENG_STATIS_RPT rpt;
        statistics = CFW_NwGetStatisticRpt(&rpt, CFW_SIM_0);
        CFW_BlackCellList list = {};
        blackList = CFW_NwSetBlackList(list, CFW_SIM_0);
        meas = CFW_ErrcSetMeasThreshold({0, 0, 0, 0}, CFW_SIM_0);
        CFW_UsrHisFreqInfo h;
        getHistory = CFW_GetUsrHisFreqInfo(&h, CFW_SIM_0);
        setHistory = CFW_SetUsrHisFreqInfo({1, 0, {0, 0, 0}}, 1, CFW_SIM_0);
        CFW_POWER_BOOST pb = {};
        boost = CFW_NwSetBandPowerBoost(pb, CFW_SIM_0);
        CFW_NW_NST_TX_PARA_CONFIG cfg = {};
        nst = CFW_NstConfig(&cfg, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(statistics, 23u);
    EXPECT_EQ(meas, 23u);
    EXPECT_EQ(getHistory, 23u);
    EXPECT_EQ(setHistory, 23u);
    EXPECT_EQ(boost, 23u);
    /* No fixed value listed: the result word is whatever the answer holds
     * (zeros here); callers must not rely on it. */
    EXPECT_EQ(blackList, 0u);
    EXPECT_EQ(nst, 0);
}

TEST_F(CfwServicesRun, OperatorTableIsReadThroughTheModemsPointers)
{
    std::string name, longName, shortName;
    uint8_t id[6] = {}, found[6] = {};
    uint32_t end = 0, byShort = 1, index = 0, unknownId = 0;
    auto r = run([&] {
        uint8_t *pid = nullptr, *pname = nullptr;
        ASSERT_EQ(CFW_CfgNwGetOperatorInfo(&pid, &pname, 1), 0u);
        uint8_t *plong = nullptr, *pshort = nullptr;
        // Copied at once, because pid is only a pointer handed out by the modem and is overwritten
        // by the later lookup. The copy is also the key for the name lookup that follows.
        memcpy(id, pid, 6);
        ASSERT_EQ(CFW_CfgNwGetOperatorName(id, &plong, &pshort), 0u);
        {
            // The names are turned into strings while the firmware is still running, since the
            // pointers lead to the modem's data; the checks after the run use only these copies.
            sim::HostAllocScope host;
            name = reinterpret_cast<const char *>(pname);
            longName = reinterpret_cast<const char *>(plong);
            shortName = reinterpret_cast<const char *>(pshort);
        }
        uint8_t none[6] = {9, 9, 9, 9, 9, 9};
        unknownId = CFW_CfgNwGetOperatorName(none, &plong, &pshort);
        // The table has three entries, 0 to 2, so index 3 is the first one past the end. It gives
        // the same code as an id that is not in the table.
        end = CFW_CfgNwGetOperatorInfo(&pid, &pname, 3);
        uint8_t wanted[] = "TestNet";
        byShort = CFW_CfgNwGetOperatorIdWithIndex(found, wanted, 1, &index);
    });
    ASSERT_TRUE(r.finished);
    const uint8_t visited[6] = {2, 6, 2, 0, 1, 0xF};
    EXPECT_EQ(memcmp(id, visited, 6), 0);
    EXPECT_EQ(name, "Visited");
    EXPECT_EQ(longName, "Visited");
    EXPECT_EQ(shortName, "Vis");
    EXPECT_EQ(unknownId, 0x10000004u);
    EXPECT_EQ(end, 0x10000004u) << "the end of the table";
    EXPECT_EQ(byShort, 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(found[4], 1);
}

TEST_F(CfwServicesRun, RequestsAreAnsweredByTheirEvents)
{
    uint8_t uti1 = 0, uti2 = 0;
    osiEvent_t operators{}, attach{}, abort{}, exitInd{};
    uint8_t entry[8] = {};
    // Starts at 9, so the 0 expected at the end must have been written by the call.
    uint8_t allDetach = 9;
    CFW_NW_STATUS_INFO st{};
    auto r = run([&] {
        ASSERT_EQ(CFW_GetFreeUTI(0, &uti1), 0u);
        // The first UTI has not been used in between, and the second request must still get a
        // different one.
        ASSERT_EQ(CFW_GetFreeUTI(0, &uti2), 0u);
        ASSERT_EQ(CFW_NwGetAvailableOperators(11, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(EV_CFW_NW_GET_AVAIL_OPERATOR_RSP, &operators));
        // param1 carries the address of a heap block that now belongs to the receiver. The first
        // entry has to be copied out before the block is freed on the next line.
        memcpy(entry, reinterpret_cast<const void *>(uintptr_t(operators.param1)), 8);
        free(reinterpret_cast<void *>(uintptr_t(operators.param1)));
        // The search is already complete here, and the abort must be answered by its own event all
        // the same.
        ASSERT_EQ(CFW_NwAbortListOperators(12, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(507, &abort));
        ASSERT_EQ(CFW_AttDetach(1, 13, 1, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(852, &attach));
        ASSERT_EQ(CFW_NwDeRegister(14, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(EV_CFW_EXIT_IND, &exitInd));
        // Read only after the exit event has arrived, because the return of CFW_NwDeRegister says
        // no more than that the request was accepted.
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_NwGetAllDetach(&allDetach, CFW_SIM_0), 0u);
        EXPECT_NE(CFW_NwGetAvailableOperators(15, CFW_SIM_1), 0u) << "no card in slot 1: refused at once";
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(uti1, 0);
    EXPECT_NE(uti1, uti2);
    // The UTI given with a request comes back inside param3, which is how an answer is matched to
    // its request. The different numbers 11 to 14 make a mix-up visible.
    EXPECT_EQ(CFW_EVENT_UTI(operators.param3), 11);
    EXPECT_EQ(operators.param2, 3u) << "every network of the table found";
    const uint8_t expected[8] = {0, 0, 1, 0, 1, 0xF, 2, 7}; /* the serving one first: current, E-UTRAN */
    EXPECT_EQ(memcmp(entry, expected, 8), 0);
    EXPECT_EQ(CFW_EVENT_UTI(abort.param3), 12);
    EXPECT_EQ(CFW_EVENT_UTI(attach.param3), 13);
    EXPECT_EQ(CFW_EVENT_TYPE(attach.param3), 1) << "attached";
    EXPECT_EQ(CFW_EVENT_UTI(exitInd.param3), 14);
    EXPECT_EQ(st.nStatus, 0) << "deregistered";
    EXPECT_EQ(allDetach, 0);
}

} // namespace

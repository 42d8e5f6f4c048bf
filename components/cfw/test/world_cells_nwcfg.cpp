/* The modem's world of cells: serving and neighbour cells as the LTE
 * information reports them, the measurement's answers, and service that
 * follows the module's band and LTE lock settings. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "at_cfg.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_world_fixture.h"
#include "sim_harness.h"
#include "sim_modem_world.h"

namespace {

namespace world = sim::modem::world;

// The tests compare the world's inputs with what the module calls report. Reports that come later
// as events are read from mEvents through count() and last(), while status() asks for the
// registration state directly.
class WorldCells : public cfwtest::WorldFixture {
protected:
    // Counts from the start of the record, not since the last look. A test that has already seen
    // one answer therefore waits for a count of 2 to catch the next.
    size_t count(uint32_t id)
    {
        sim::HostAllocScope host;
        size_t n = 0;
        for (const osiEvent_t &e : mEvents)
            n += e.id == id;
        return n;
    }
    // Each match overwrites the one before, so the latest remains. With no match the result is a
    // zeroed event, so callers first wait until count() shows that the event has come.
    osiEvent_t last(uint32_t id)
    {
        sim::HostAllocScope host;
        osiEvent_t found{};
        for (const osiEvent_t &e : mEvents)
            if (e.id == id)
                found = e;
        return found;
    }
    // In these tests 1 means service and 2 means none. The check is an EXPECT because a gtest
    // ASSERT can only be used in a function returning void.
    uint8_t status()
    {
        CFW_NW_STATUS_INFO st{};
        EXPECT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        return st.nStatus;
    }
};

TEST_F(WorldCells, ServingAndNeighbourCellsInTheLteInformation)
{
    world::Cell n1, n2;
    // All of n1's levels lie inside the report ranges: -100 + 140 gives 40, (-12 + 20) * 2 gives
    // 16 and (4 + 23) * 2 gives 54. n2 goes past both ends: -150 + 140 would be -10 and is
    // reported as 0, and (-2 + 20) * 2 would be 36 and is reported as 34.
    n1.earfcn = 1650, n1.pci = 7, n1.rsrp = -100, n1.rsrq = -12, n1.sinr = 4, n1.tac = 0x1234, n1.cellId = 0x0ABCDE02;
    n2.earfcn = 6300, n2.pci = 300, n2.rsrp = -150, n2.rsrq = -2, n2.sinr = 50, n2.tac = 9, n2.cellId = 0x100;
    n2.plmn = "310260";
    world::setNeighbours(0, {n1, n2});
    // Band 0 means no fixed band: the band is then derived from the EARFCN, which is why band 3 is
    // expected below.
    world::setCellBand(0, 0);
    auto r = run([&] {
        CFW_NET_INFO_T_V2 v2;
        ASSERT_EQ(CFW_GetLETRealTimeInfoV3(&v2, CFW_SIM_0), 0u);
        const auto &s = v2.nwCapabilityLte.lteScell;
        EXPECT_EQ(s.bandInfo, 3) << "EARFCN 1650 lies in band 3";
        EXPECT_EQ(s.dlEarfcn, 1650u);
        EXPECT_EQ(s.pcid, 101);
        EXPECT_EQ(s.rsrp, -85 + 140) << "report indexes, not dBm";
        EXPECT_EQ(s.rsrq, (-9 + 20) * 2);
        EXPECT_EQ(s.SINR, (15 + 23) * 2);
        // The cell identity is split, with the low 8 bits as the cell and the rest as the base
        // station. 0x0ABCDE and 0x01 together make 0x0ABCDE01, so n1 with 0x0ABCDE02 is another
        // cell of the same station.
        EXPECT_EQ(s.enodeBID, 0x0ABCDEu);
        EXPECT_EQ(s.cellId, 0x01);
        EXPECT_NE(s.netMode, 0) << "FDD";
        ASSERT_EQ(v2.nwCapabilityLte.lteNcellNum, 2);
        const auto &a = v2.nwCapabilityLte.lteNcell[0];
        EXPECT_EQ(a.frequency, 1650u);
        EXPECT_EQ(a.pcid, 7);
        EXPECT_EQ(a.rsrp, 40);
        EXPECT_EQ(a.rsrq, 16);
        EXPECT_EQ(a.sinr, 54);
        EXPECT_EQ(a.cellAccRelInfo.tac, 0x1234);
        // The digits are packed with swapped nibbles, and a two-digit network code puts F in the
        // high nibble of the second byte. 001 01 thus begins 00 F1. n1 sets no operator of its
        // own.
        EXPECT_EQ(a.cellAccRelInfo.plmn[0], 0x00) << "the serving operator's 001 01";
        EXPECT_EQ(a.cellAccRelInfo.plmn[1], 0xF1);
        const auto &b = v2.nwCapabilityLte.lteNcell[1];
        EXPECT_EQ(b.rsrp, 0) << "clamped";
        EXPECT_EQ(b.rsrq, 34) << "clamped";
        // A three-digit network code puts its last digit where the F would be: 310 260 becomes 13
        // 00 62.
        EXPECT_EQ(b.cellAccRelInfo.plmn[0], 0x13);
        EXPECT_EQ(b.cellAccRelInfo.plmn[1], 0x00);
        EXPECT_EQ(b.cellAccRelInfo.plmn[2], 0x62);
        // The older structure is filled by a different call, and has to agree on the number and
        // order of the neighbours.
        CFW_NET_INFO_T v1;
        ASSERT_EQ(CFW_GetNetinfo(&v1, CFW_SIM_0), 0u);
        EXPECT_EQ(v1.nwCapabilityLte.lteNcellNum, 2);
        EXPECT_EQ(v1.nwCapabilityLte.lteNcell[1].pcid, 300);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(WorldCells, TheMeasurementAnswersWhatIsReadyAndItsEnd)
{
    auto r = run([&] {
        // Nothing is selected here, yet on an LTE cell one answer comes, of kind 3. The selection
        // flags matter in the GSM test below.
        CFW_TSM_FUNCTION_SELECT fn{};
        ASSERT_EQ(CFW_EmodOutfieldTestStart(&fn, 21, CFW_SIM_0), 0u);
        ASSERT_TRUE(rpctest::waitFor([&] { return count(1151) == 1; }, 2000));
        osiEvent_t e = last(1151);
        EXPECT_EQ(e.param2, 3u) << "the LTE information";
        EXPECT_EQ(CFW_EVENT_TYPE(e.param3), 0);
        EXPECT_EQ(CFW_EVENT_UTI(e.param3), 21);
        ASSERT_EQ(CFW_EmodOutfieldTestEnd(22, CFW_SIM_0), 0u);
        ASSERT_TRUE(rpctest::waitFor([&] { return count(1152) == 1; }, 2000));
        EXPECT_EQ(CFW_EVENT_UTI(last(1152).param3), 22);
        // Without service nothing is measured: the start is refused.
        world::loseNetwork(0);
        // The call itself still returns 0. The refusal shows only in the type of the event, so the
        // second 1151 has to be awaited before last() is read, or the first, successful answer
        // would be examined.
        ASSERT_EQ(CFW_EmodOutfieldTestStart(&fn, 23, CFW_SIM_0), 0u);
        ASSERT_TRUE(rpctest::waitFor([&] { return count(1151) == 2; }, 2000));
        EXPECT_NE(CFW_EVENT_TYPE(last(1151).param3), 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(WorldCells, AGsmCellIsMeasuredAsTheSelectionAsks)
{
    // Starting from a copy of the current cell keeps the fields that are not set here, and only
    // the GSM ones change.
    world::Cell gsm = world::snapshot(0).cell;
    gsm.rat = world::kRatGsm;
    gsm.earfcn = 60;
    gsm.tac = 0x42;
    gsm.cellId = 0x2345;
    gsm.bsic = 21;
    gsm.bsPaMfrms = 7;
    world::changeCell(0, gsm);
    auto r = run([&] {
        EXPECT_EQ(CFW_NWGetStackRat(CFW_SIM_0), 2) << "GSM as the stack reports it";
        CFW_TSM_FUNCTION_SELECT fn{};
        fn.nServingCell = true;
        fn.nNeighborCell = true;
        ASSERT_EQ(CFW_EmodOutfieldTestStart(&fn, 31, CFW_SIM_0), 0u);
        // Each of the two flags set above brings its own 1151 event, so two are awaited before the
        // kinds are collected in order of arrival.
        ASSERT_TRUE(rpctest::waitFor([&] { return count(1151) == 2; }, 2000));
        std::vector<uint32_t> kinds;
        {
            sim::HostAllocScope host;
            for (const osiEvent_t &e : mEvents)
                if (e.id == 1151)
                    kinds.push_back(e.param2);
        }
        EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 2})) << "the serving cell, then the neighbours";
        CFW_TSM_CURR_CELL_INFO cur;
        CFW_TSM_ALL_NEBCELL_INFO nb;
        ASSERT_EQ(CFW_GetCellInfo(&cur, &nb, CFW_SIM_0), 0u);
        EXPECT_EQ(cur.nTSM_Arfcn, 60);
        EXPECT_EQ(cur.nTSM_Bsic, 21);
        EXPECT_EQ(cur.nTSM_BsPaMfrms, 7);
        EXPECT_EQ(cur.nTSM_NetMode, 2);
    });
    EXPECT_TRUE(r.finished);
}

/* The settings the stack asks for while registering: the firmware answers
 * from its AT settings, the ISIM question for the SIM's current operator. */
TEST_F(WorldCells, TheStackAsksItsRegistrationSettings)
{
    world::ApFacts home, excluded, off;
    // The answer counter runs on from one asking to the next, so its value is taken before the
    // question is put, and exactly three more are awaited. Reading it afterwards could already
    // include some of the answers. If an ASSERT fails, only this lambda is left and *out stays as
    // it was.
    auto ask = [](world::ApFacts *out) {
        const unsigned before = world::apFacts().settingAnswers;
        ASSERT_TRUE(world::askNetworkSettings(0));
        ASSERT_TRUE(rpctest::waitFor([&] { return world::apFacts().settingAnswers == before + 3; }, 2000));
        *out = world::apFacts();
    };
    auto r = run([&] {
        atCfgInstallModemHooks(); // the AT settings, as start-up gives them to the modem services
        gAtSetting.detectMBS = 1;
        gAtSetting.bcchmode = 2;
        gAtSetting.bUseISIM = 1;
        ask(&home);
        world::Operator op;
        // Only the operator changes here while bUseISIM stays 1, so a useIsim of 0 in the next
        // answers comes from the operator.
        op.plmn = "45202";
        world::setOperator(0, op);
        ask(&excluded);
        gAtSetting.bUseISIM = 0;
        gAtSetting.detectMBS = 0;
        ask(&off);
        EXPECT_FALSE(world::askNetworkSettings(2)) << "no such SIM";
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(home.detectMbs, 1u);
    EXPECT_EQ(home.bcchLock, 2u);
    EXPECT_EQ(home.isimPlmn, "00101");
    EXPECT_EQ(home.useIsim, 1u);
    EXPECT_EQ(excluded.isimPlmn, "45202");
    EXPECT_EQ(excluded.useIsim, 0u) << "the one operator without the ISIM";
    EXPECT_EQ(off.useIsim, 0u) << "the ISIM switched off";
    EXPECT_EQ(off.detectMbs, 0u);
}

TEST_F(WorldCells, ServiceFollowsBandsAndLocks)
{
    auto r = run([&] {
        ASSERT_EQ(status(), 1);
        // bands and freqs are the numbers of valid entries, and 0 lifts that restriction. A cell
        // of 0xFFFF means no cell lock. The serving cell has EARFCN 1650, thus band 3, and cell
        // 101.
        struct Case {
            const char *what;
            uint8_t bands;
            uint16_t band[2];
            uint8_t freqs;
            uint32_t freq;
            uint16_t cell;
            uint8_t expected;
        } cases[] = {
            {"band 3 alone admits the cell", 1, {3}, 0, 0, 0xFFFF, 1},
            {"band 20 alone excludes it", 1, {20}, 0, 0, 0xFFFF, 2},
            {"bands 20 and 3 admit it again", 2, {20, 3}, 0, 0, 0xFFFF, 1},
            {"a lock on another EARFCN excludes it", 0, {}, 1, 1850, 0xFFFF, 2},
            {"a lock on its EARFCN admits it", 0, {}, 1, 1650, 0xFFFF, 1},
            {"a lock on another cell excludes it", 0, {}, 1, 1650, 102, 2},
            {"its own cell admits it", 0, {}, 1, 1650, 101, 1},
            {"unlocked: every cell", 0, {}, 0, 0, 0xFFFF, 1},
        };
        // Every row sets the bands, the EARFCN and the cell, so nothing is left over from the row
        // before. Over the first seven rows the expected status changes each time, which shows
        // that a setting takes effect on a running service in both directions.
        for (const Case &c : cases) {
            uint16_t band[2] = {c.band[0], c.band[1]};
            ASSERT_EQ(CFW_EmodSetLteBand(c.bands, band, CFW_SIM_0), 0u);
            uint32_t freq = c.freq;
            CFW_EmodSetLteLockFreq(c.freqs, &freq, CFW_SIM_0);
            CFW_EmodSetLteLockCell(c.cell, CFW_SIM_0);
            EXPECT_EQ(status(), c.expected) << c.what;
        }
        // A cell that moves into an excluded band loses service too, and
        // the radio switched on again finds none.
        uint16_t band20 = 20;
        ASSERT_EQ(CFW_EmodSetLteBand(1, &band20, CFW_SIM_0), 0u);
        EXPECT_EQ(status(), 2);
        // The band is now fixed at 20 while the EARFCN stays 1650. Setting it back to 0 returns
        // the cell to band 3, outside the module's list.
        world::setCellBand(0, 20);
        EXPECT_EQ(status(), 1) << "the cell now reports band 20";
        world::setCellBand(0, 0);
        EXPECT_EQ(status(), 2);
        EXPECT_EQ(CFW_SetComm(CFW_DISABLE_COMM, 0, 31, CFW_SIM_0), 0u);
        EXPECT_EQ(CFW_SetComm(CFW_ENABLE_COMM, 0, 32, CFW_SIM_0), 0u);
        EXPECT_EQ(status(), 2);
        // Status 2 alone does not tell why there is no service, so the world is asked as well
        // whether the settings shut the cell out.
        EXPECT_TRUE(world::snapshot(0).lockedOut);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(WorldCells, ARejectedRegistrationCarriesItsCause)
{
    auto r = run([&] {
        // The cause has to come through unchanged, and it is read with the packet service's status
        // call, not with status(). The indication is awaited as at least one, because the exact
        // number is not part of this test.
        world::rejectRegistration(0, 15);
        CFW_NW_STATUS_INFO st{};
        ASSERT_EQ(CFW_GprsGetstatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 3) << "denied";
        EXPECT_EQ(st.reject_cause, 15);
        ASSERT_TRUE(rpctest::waitFor([&] { return count(EV_CFW_GPRS_STATUS_IND) >= 1; }, 2000));
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

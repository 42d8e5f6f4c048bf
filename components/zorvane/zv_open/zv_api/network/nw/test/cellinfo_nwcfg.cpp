// Cell information over the real RPC channel, answered by the modem model's
// world: the serving cell first, the neighbours strongest first, each field
// as the world was told.
#include <gtest/gtest.h>

#include <string.h>

#include "../../../../test/zv_open_test_support.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zv_nw.h"

namespace {

namespace world = sim::modem::world;

// Checks cell information by three routes: the direct call, an event answered by the network
// thread through a callback, and the measurement function with a reader of the test's own. Tests
// first tell the modem's world about neighbours or signal, then use run to start the client and
// execute the body as firmware. The callback leaves its result in globals that the test polls. The
// sorting test works on a plain record and needs no modem.
class ZvNwCellInfo : public zvtest::ModemWorldTest {
protected:
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            zvtest::startClientOverModem();
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }
};

// The cell identity is derived from pci, so each neighbour can be recognised by it: pci 8 gives
// 0x0123408.
world::Cell neighbour(uint32_t earfcn, uint16_t pci, int16_t rsrp, const char *plmn = "")
{
    world::Cell c;
    c.earfcn = earfcn;
    c.pci = pci;
    c.rsrp = rsrp;
    c.tac = 0x2222;
    c.cellId = 0x0123400 + pci;
    c.plmn = plmn;
    return c;
}

TEST_F(ZvNwCellInfo, ServingFirstThenNeighboursStrongestFirst)
{
    // The first two are out of order on purpose, so the result 8, 7, 9, 10, 11, 12 needs a real
    // sort. The seventh, pci 13 at -103, is the weakest and finds no room.
    world::setNeighbours(0, {neighbour(1650, 7, -80), neighbour(6300, 8, -70, "310260"), neighbour(1850, 9, -90),
                             neighbour(1650, 10, -100), neighbour(1650, 11, -101), neighbour(1650, 12, -102),
                             neighbour(1650, 13, -103)});
    auto r = run([&] {
        zv_nw_cell_info_s info;
        ASSERT_EQ(zv_nw_get_cell_info(0, &info), 0u);
        EXPECT_EQ(info.gsm_info_valid, 0);
        ASSERT_EQ(info.lte_info_valid, 1);
        ASSERT_EQ(info.lte_info_num, 7) << "the serving cell and at most six neighbours";
        const zv_nw_lte_cell_info_s &s = info.lte_info[0];
        EXPECT_EQ(s.flag, 0);
        EXPECT_EQ(s.cid, 0x0ABCDE01);
        EXPECT_EQ(s.mcc, 1);
        EXPECT_EQ(s.mnc, 1);
        EXPECT_EQ(s.mnc_len, 2);
        EXPECT_EQ(s.tac, 0x1234);
        EXPECT_EQ(s.pci, 101);
        EXPECT_EQ(s.earfcn, 1650);
        EXPECT_EQ(s.rssi, -85);
        const int pcis[] = {8, 7, 9, 10, 11, 12};
        for (int i = 1; i < 7; i++) {
            EXPECT_EQ(info.lte_info[i].flag, 1);
            EXPECT_EQ(info.lte_info[i].pci, pcis[i - 1]) << "entry " << i;
            EXPECT_EQ(info.lte_info[i].ta, 0xFFFF);
        }
        // For a neighbour the rssi field carries the rsrp the world was given, here -70 for pci 8.
        EXPECT_EQ(info.lte_info[1].rssi, -70);
        // The network "310260" splits into 310 and a three-digit 260; mnc_len is needed to tell
        // codes apart that differ only in leading zeros.
        EXPECT_EQ(info.lte_info[1].mcc, 310);
        EXPECT_EQ(info.lte_info[1].mnc, 260);
        EXPECT_EQ(info.lte_info[1].mnc_len, 3);
        EXPECT_EQ(info.lte_info[1].earfcn, 6300);
        EXPECT_EQ(info.lte_info[1].tac, 0x2222);
        EXPECT_EQ(info.lte_info[1].cid, 0x0123408);
        zv_nw_scell_ta_info_s ta{};
        ASSERT_EQ(zv_nw_get_scell_timing_advance(0, &ta), 0u);
        EXPECT_EQ(ta.pci, 101);
        EXPECT_EQ(ta.freq, 1650u);
        // Searching: the measurement finds no cell; not registered at all:
        // nothing is asked.
        world::loseNetwork(0);
        EXPECT_EQ(zv_nw_get_cell_info(0, &info), 0x86000001u);
        world::setRegistration(0, world::Reg::NotRegistered);
        EXPECT_EQ(zv_nw_get_cell_info(0, &info), 0x86000007u);
        // The SIM is still unregistered, yet these answers differ from the one above, so the
        // arguments are checked before the registration.
        EXPECT_EQ(zv_nw_get_cell_info(2, &info), 0x86000003u);
        EXPECT_EQ(zv_nw_get_cell_info(0, nullptr), 0x86000003u);
    });
    EXPECT_TRUE(r.finished);
}

// The callback has no context argument, so its result has to go through globals.
zv_nw_cell_info_s gDelivered;
int gDeliveries = 0;

void cellCb(uint8_t, uint32_t id, void *payload)
{
    if (id != ZV_NW_EVENT_CELL_INFO)
        return;
    // The record is copied before the count goes up, because the test waits on the count and then
    // reads the record.
    memcpy(&gDelivered, payload, sizeof gDelivered);
    gDeliveries++;
}

TEST_F(ZvNwCellInfo, TheNetworkThreadAnswersARequestThroughTheCallbacks)
{
    // The count is a global and may hold deliveries from an earlier run of the test.
    gDeliveries = 0;
    world::setNeighbours(0, {neighbour(1650, 7, -80)});
    auto r = run([&] {
        ASSERT_NE(zv_nw_init(), nullptr);
        ASSERT_EQ(zv_nw_register_cb(cellCb), 0u);
        ASSERT_TRUE(zv_nw_send_event(ZV_NW_EVENT_CELL_REQ, 0, 0, 0));
        // Waits at most 100 times 10 ms, about a second, so a missing answer fails the assertion
        // below instead of hanging.
        for (int i = 0; i < 100 && gDeliveries == 0; i++)
            osiThreadSleep(10);
        ASSERT_EQ(gDeliveries, 1);
        EXPECT_EQ(gDelivered.lte_info_num, 2);
        EXPECT_EQ(gDelivered.lte_info[1].pci, 7);
        // Without service: an all-zero record still reaches the callbacks.
        world::setRegistration(0, world::Reg::NotRegistered);
        ASSERT_TRUE(zv_nw_send_event(ZV_NW_EVENT_CELL_REQ, 0, 0, 0));
        for (int i = 0; i < 100 && gDeliveries == 1; i++)
            osiThreadSleep(10);
        ASSERT_EQ(gDeliveries, 2);
        // The first delivery left two cells in gDelivered, so these zeros can only come from the
        // second one.
        EXPECT_EQ(gDelivered.lte_info_valid, 0);
        EXPECT_EQ(gDelivered.lte_info_num, 0);
    });
    EXPECT_TRUE(r.finished);
}

// A caller's record that the measurement's reading fills, and when.
struct SlowRead {
    int reads = 0;
    // -1 means never read; the test expects a real time here, no later than the return of the
    // wait.
    int64_t readAt = -1;
};

// Reading the measurement takes 1.5 s, longer than the caller waits.
bool slowFill(void *ctx, uint8_t, uint32_t)
{
    osiThreadSleep(1500);
    auto *r = static_cast<SlowRead *>(ctx);
    r->reads++;
    r->readAt = osiUpTime();
    return true;
}

// A wait that gives up while the measurement's answer is being read into
// the caller's record returns only once the reading is done: the record is
// the caller's, and may be gone once it returned.
TEST_F(ZvNwCellInfo, AWaitThatGivesUpLetsTheReadingFinishFirst)
{
    // Declared outside the firmware run, so a late write would still hit live memory and be
    // counted rather than corrupt something.
    SlowRead read;
    uint32_t rc = 0xFFFFFFFF;
    int64_t returnedAt = -1;
    int readsLater = -1;
    auto r = run([&] {
        // The caller waits 500 ms, while slowFill alone takes 1500 ms. Either result code is
        // accepted, as the point is the order of the two times.
        rc = zv_nw_emod_measure(0, 0, slowFill, &read, 500);
        returnedAt = osiUpTime();
        // Twice as long as one reading takes, so a second reading started late would show up in
        // readsLater.
        osiThreadSleep(3000);
        readsLater = read.reads;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(rc == 0 || rc == ZV_NW_SEMAPHORE_TIMEOUT_ERR) << std::hex << rc;
    ASSERT_EQ(read.reads, 1);
    EXPECT_GE(returnedAt, read.readAt) << "returned while the measurement still read into the caller's record";
    EXPECT_EQ(readsLater, 1);
}

TEST_F(ZvNwCellInfo, RegistrationShowsTheServingCellInDbm)
{
    // The values are rsrp, rsrq, rssi and sinr, in that order, all different so that a mix-up of
    // fields shows.
    world::setSignal(0, -101, -12, -75, 3);
    auto r = run([&] {
        zv_nw_reg_status_info_s reg{};
        ASSERT_EQ(zv_nw_get_reg_status(0, &reg), 0u);
        EXPECT_EQ(reg.scell_info.band, 3u);
        EXPECT_EQ(reg.scell_info.freq, 1650u);
        // The modem reports an index: 39 less 140 gives -101.
        EXPECT_EQ(reg.scell_info.info.lte.rsrp, -101) << "the report index less 140";
        EXPECT_EQ(reg.scell_info.info.lte.rsrq, -12);
        EXPECT_EQ(reg.scell_info.info.lte.sinr, 3);
        EXPECT_EQ(reg.scell_info.info.lte.rssi, -75);
        EXPECT_EQ(reg.scell_info.info.lte.pci, 101);
        EXPECT_EQ(reg.scell_info.info.lte.tac, 0x1234);
        zv_nw_signal_strength_info_s sig{};
        ASSERT_EQ(zv_nw_get_signal_strength(0, &sig), 0u);
        EXPECT_EQ(sig.sinr, 3);
    });
    EXPECT_TRUE(r.finished);
}

TEST(ZvNwCellSort, ShortListsKeepTheirOrder)
{
    zv_nw_cell_info_s info{};
    info.lte_info_valid = 1;
    // The count includes the serving cell, so there is one neighbour and nothing to sort. The
    // neighbour's -50 must not move ahead of the serving cell's -100.
    info.lte_info_num = 2;
    info.lte_info[0].rssi = -100;
    info.lte_info[1].rssi = -50;
    EXPECT_EQ(zv_nw_sort_cell_info_by_rssi(&info), 0u);
    EXPECT_EQ(info.lte_info[1].rssi, -50);
    info.lte_info_num = 4;
    // The neighbours -80, -70, -90 become -70, -80, -90, while entry 0 stays in front although it
    // is the weakest of the four.
    info.lte_info[1].rssi = -80, info.lte_info[2].rssi = -70, info.lte_info[3].rssi = -90;
    zv_nw_sort_cell_info_by_rssi(&info);
    EXPECT_EQ(info.lte_info[0].rssi, -100) << "the serving cell stays first";
    EXPECT_EQ(info.lte_info[1].rssi, -70);
    EXPECT_EQ(info.lte_info[2].rssi, -80);
    EXPECT_EQ(info.lte_info[3].rssi, -90);
    EXPECT_EQ(zv_nw_sort_cell_info_by_rssi(nullptr), 0x86000003u);
}

} // namespace

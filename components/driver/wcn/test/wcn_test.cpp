/* WCN power, the Wi-Fi scan and the Bluetooth controller link against the
 * WCN model: shared power-up and the radio's programme, a subsystem that
 * never comes up, listening windows and their lengths, RSSI correction and
 * duplicates, a full table, the asynchronous scan, access points appearing
 * while the receiver listens, and HCI bytes both ways
 * through the shared-memory rings. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "drv_wcn.h"
#include "drv_wifi.h"
#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "hal_wcn.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"
#include "sim_wcn.h"

namespace {

using sim::wcn::AccessPoint;

// Checks the WCN drivers against a simulated subsystem. A test sets up the model, runs driver code
// inside sim::runFirmware, carries the results out in captured variables and judges them after the
// run, together with the register writes the model recorded. Synchronous Wi-Fi tests share scan(),
// and Aps keeps a list of access points in place for one scope. Captured variables mostly start at
// a value the test would reject, so a step that never ran shows up as a failure. The model's
// settings outlast a run and have to be put back.
AccessPoint ap(uint8_t last, unsigned channel, int rssi, unsigned offsetMs, unsigned intervalMs = 100)
{
    // The model takes the interval before the offset, the other way round from this helper's
    // parameters.
    AccessPoint a = {{0x02, 0x11, 0x22, 0x33, 0x44, last}, channel, rssi, intervalMs, offsetMs};
    return a;
}

// The register holds power-down bits: bit 3 set means the rail is off.
bool wcnRailOn() { return !(sim::pmicRegister(PMIC_LDO_PD_CTRL0) & (1u << 3)); }

// Clears the list in the destructor, so that the next case starts with none even when an ASSERT
// leaves the test early.
struct Aps {
    explicit Aps(const std::vector<AccessPoint> &aps) { sim::wcn::setAccessPoints(aps); }
    ~Aps() { sim::wcn::setAccessPoints({}); }
};

TEST(Wcn, UsersShareOnePowerUpAndTheLastCloseSwitchesItOff)
{
    bool same = false, onAfterWifiClose = false, railAfterWifiClose = false, offAtEnd = true, railAtEnd = true;
    uint32_t both = 0, afterWifi = 0, atEnd = 9;
    auto r = sim::runFirmware([&] {
        drvWcn_t *w = drvWcnOpen(WCN_USER_WIFI);
        drvWcn_t *b = drvWcnOpen(WCN_USER_BT);
        // A second Wi-Fi open must not need a second close: the single close below has to leave
        // only the Bluetooth bit.
        drvWcn_t *again = drvWcnOpen(WCN_USER_WIFI);
        same = w != nullptr && w == b && w == again;
        both = drvWcnUsers();
        drvWcnClose(w, WCN_USER_WIFI);
        afterWifi = drvWcnUsers();
        // Both the subsystem's own state and the PMIC rail are checked, since powerDown switches
        // them separately.
        onAfterWifiClose = sim::wcn::poweredOn();
        railAfterWifiClose = wcnRailOn();
        drvWcnClose(b, WCN_USER_BT);
        atEnd = drvWcnUsers();
        offAtEnd = !sim::wcn::poweredOn();
        railAtEnd = wcnRailOn();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(same);
    EXPECT_EQ(both, uint32_t(WCN_USER_WIFI | WCN_USER_BT));
    EXPECT_EQ(afterWifi, uint32_t(WCN_USER_BT));
    EXPECT_TRUE(onAfterWifiClose);
    EXPECT_TRUE(railAfterWifiClose);
    EXPECT_EQ(atEnd, 0u);
    EXPECT_TRUE(offAtEnd);
    EXPECT_FALSE(railAtEnd);

    /* The radio's programme: framed by sys_control 0x261 and 0x263, the
     * Wi-Fi gain table from its top entry down, the PHY words last. */
    auto rf = sim::wcn::rfWrites();
    // front() and back() need at least one recorded write.
    ASSERT_FALSE(rf.empty());
    EXPECT_EQ(rf.front(), std::make_pair(0x000u, WCN_RF_SYS_INIT));
    EXPECT_EQ(rf.back(), std::make_pair(0x000u, WCN_RF_SYS_READY));
    std::vector<uint32_t> wfGain;
    for (auto &w : rf) {
        // Offsets 0x170 to 0x1AF are the 16 words of the Wi-Fi gain table. The writes are kept in
        // order, so front() is the top entry: 0x8000 + 0x1784F = 0x1F84F.
        if (w.first >= 0x170 && w.first < 0x1b0)
            wfGain.push_back(w.second);
    }
    ASSERT_EQ(wfGain.size(), 16u);
    EXPECT_EQ(wfGain.front(), 0x1F84Fu);
    EXPECT_EQ(wfGain.back(), 0x8000u);
    auto phy = sim::wcn::phyWrites();
    // The opening pair 0xFF/1 and the four rows of rfInit's table.
    ASSERT_EQ(phy.size(), 5u);
    EXPECT_EQ(phy[0], std::make_pair(0xFFu, 1u));
    EXPECT_EQ(phy[1].first, 0x00u);
    EXPECT_EQ(phy[4].first, 0x0Cu);
}

TEST(Wcn, ASubsystemThatNeverComesUpIsReportedNotWaitedFor)
{
    sim::wcn::setPowerStuck(true);
    // Any non-null value will do; it is never dereferenced and only shows that drvWcnOpen really
    // returned NULL.
    drvWcn_t *d = reinterpret_cast<drvWcn_t *>(1);
    uint32_t users = 9;
    bool rail = true, wifi = true;
    auto r = sim::runFirmware([&] {
        d = drvWcnOpen(WCN_USER_BT);
        users = drvWcnUsers();
        rail = wcnRailOn();
        // A second open after the failure has to try the power-up afresh and fail too. It also
        // takes drvWifiOpen through its clean-up with no WCN record.
        wifi = drvWifiOpen() != nullptr;
    });
    // Put back before the first ASSERT, which could otherwise leave the model stuck for the tests
    // that follow.
    sim::wcn::setPowerStuck(false);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(users, 0u);
    EXPECT_FALSE(rail);
    EXPECT_FALSE(wifi);
}

/* One synchronous scan of `channel`: what it found and how long it took. */
struct Scan {
    bool ok = false;
    std::vector<wifiApInfo_t> aps;
    int64_t ms = 0;
    // Taken from the recorded register writes, so it shows what reached the radio and not what the
    // driver reported.
    bool receiverStarted = false;
};

// `max` may be at most 16, the size of the table below.
Scan scan(uint32_t channel, uint32_t maxtimeout, uint32_t max = 16)
{
    Scan out;
    auto r = sim::runFirmware([&] {
        drvWifi_t *d = drvWifiOpen();
        wifiApInfo_t table[16] = {};
        wifiScanRequest_t req = {max, 0, maxtimeout, table};
        // The clock runs around the scan alone; opening the driver sleeps through the power-up and
        // would spoil the measurement.
        int64_t t0 = osiUpTime();
        out.ok = drvWifiScanChannel(d, &req, channel);
        out.ms = osiUpTime() - t0;
        drvWifiClose(d);
        // The copy outlives the simulated run, so its memory is taken from the host.
        sim::HostAllocScope host;
        out.aps.assign(table, table + req.found);
    });
    EXPECT_TRUE(r.finished);
    // Offset 0 is sys_control, the register that receiverStart sets for reception.
    for (auto &w : sim::wcn::rfWrites())
        out.receiverStarted |= w.first == 0 && w.second == WCN_RF_SYS_WIFI_RX;
    return out;
}

TEST(Wifi, ScanRefusesChannelsOutsideOneToThirteen)
{
    Aps aps({ap(1, 1, -60, 10), ap(2, 13, -60, 10)});
    // The values on both sides of the range; 15 would still fit the four bits of a channel field.
    for (uint32_t ch : {0u, 14u, 15u}) {
        SCOPED_TRACE(ch);
        Scan s = scan(ch, 300);
        EXPECT_FALSE(s.ok);
        EXPECT_FALSE(s.receiverStarted) << "nothing is powered for a refused channel";
        // A refusal comes before any lock or wait, so no time passes.
        EXPECT_EQ(s.ms, 0);
    }
    for (uint32_t ch : {1u, 13u}) {
        SCOPED_TRACE(ch);
        Scan s = scan(ch, 100);
        EXPECT_TRUE(s.ok);
        ASSERT_EQ(s.aps.size(), 1u);
        EXPECT_EQ(s.aps[0].channel, ch);
    }
}

TEST(Wifi, AChannelIsHeardLongerOnlyWhenAnAccessPointAnswered)
{
    struct Case {
        const char *what;
        std::vector<AccessPoint> aps;
        uint32_t maxtimeout;
        int64_t ms;
        size_t found;
    };
    // In the second case the beacon at 250 ms falls in the second window, which the one at 20 ms
    // opened. In the last case nothing is heard by 120 ms, so the beacon at 200 ms is missed.
    const Case cases[] = {
        {"short time-out, heard", {ap(1, 6, -60, 20)}, 100, 100, 1},
        {"heard in the first window", {ap(1, 6, -60, 20), ap(2, 6, -70, 250, 1000)}, 300, 300, 2},
        {"nobody on the channel", {ap(1, 5, -60, 20)}, 300, 120, 0},
        {"heard only after the first window", {ap(1, 6, -60, 200, 1000)}, 300, 120, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Aps aps(c.aps);
        Scan s = scan(6, c.maxtimeout);
        EXPECT_TRUE(s.ok);
        EXPECT_GE(s.ms, c.ms);
        // Two milliseconds of slack cover the work around the windows.
        EXPECT_LE(s.ms, c.ms + 2);
        EXPECT_EQ(s.aps.size(), c.found);
    }
}

TEST(Wifi, RssiIsCorrectedByBandAndStrongBeaconsAreDropped)
{
    struct Case {
        int raw;
        bool reported;
        int corrected;
    };
    // The values sit on both sides of each band limit. Raw -46 gets +24 and gives -22, while -45
    // gets +21 and gives -24, so a stronger raw level can end up lower. At the top, -29 + 21 = -8
    // is reported and -28 + 21 = -7 is not.
    const Case cases[] = {
        {-111, true, -94}, {-110, true, -92}, {-99, true, -81}, {-98, true, -74}, {-60, true, -36},
        {-54, true, -30},  {-53, true, -29},  {-46, true, -22}, {-45, true, -24}, {-29, true, -8},
        {-28, false, 0},   {-10, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        Aps aps({ap(7, 3, c.raw, 30)});
        Scan s = scan(3, 100);
        ASSERT_EQ(s.aps.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(s.aps[0].rssival, c.corrected);
            // The address is 02 11 22 33 44 07: the first four bytes make 0x33221102 with the
            // first lowest, the last two make 0x0744.
            EXPECT_EQ(s.aps[0].bssid_low, 0x33221102u);
            EXPECT_EQ(s.aps[0].bssid_high, 0x0744u);
        }
    }
}

TEST(Wifi, OneEntryPerBssidKeepsTheStrongestReading)
{
    // Two access points share one BSSID. Weak first makes record() replace the level, strong first
    // makes it keep the level; both must end at -60 + 24 = -36.
    for (bool weakFirst : {true, false}) {
        SCOPED_TRACE(weakFirst);
        Aps aps({ap(9, 11, weakFirst ? -70 : -60, 10), ap(9, 11, weakFirst ? -60 : -70, 40)});
        Scan s = scan(11, 100);
        ASSERT_EQ(s.aps.size(), 1u);
        EXPECT_EQ(s.aps[0].rssival, -36);
    }
}

TEST(Wifi, AFullTableEndsTheScanAtTheNextBeacon)
{
    // With room for two, the beacons at 10 and 20 ms fill the table and the one at 30 ms releases
    // the semaphore.
    Aps aps({ap(1, 4, -60, 10), ap(2, 4, -61, 20), ap(3, 4, -62, 30)});
    Scan s = scan(4, 300, 2);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.aps.size(), 2u);
    // Also shows that no second window follows: an access point was heard, but the full table
    // rules it out.
    EXPECT_LT(s.ms, 120) << "the third beacon ends the scan inside the first window";
}

struct AsyncCount {
    unsigned calls = 0;
    int8_t lastRssi = 0;
};

// Runs in interrupt context, so it only counts and keeps the last level.
void countBeacon(const wifiApInfo_t *info, void *ctx)
{
    auto *c = static_cast<AsyncCount *>(ctx);
    c->calls++;
    c->lastRssi = info->rssival;
}

TEST(Wifi, AsyncScanReportsEveryBeaconUntilStopped)
{
    Aps aps({ap(5, 9, -60, 10)});
    AsyncCount count;
    bool started = false, second = true, syncMeanwhile = true, badChannel = true, restarted = false;
    unsigned afterStop = 0;
    auto r = sim::runFirmware([&] {
        drvWifi_t *d = drvWifiOpen();
        badChannel = drvWifiScanAsyncStart(d, 14, countBeacon, &count);
        started = drvWifiScanAsyncStart(d, 9, countBeacon, &count);
        second = drvWifiScanAsyncStart(d, 9, countBeacon, &count);
        wifiApInfo_t table[4];
        wifiScanRequest_t req = {4, 0, 100, table};
        // The lock is free during an asynchronous scan, so this call gets as far as `running` and
        // returns false without waiting.
        syncMeanwhile = drvWifiScanChannel(d, &req, 9);
        osiThreadSleep(250);
        drvWifiScanAsyncStop(d);
        // Taken right after the stop; the 300 ms that follow would hold about three more beacons
        // if the receiver were still on.
        afterStop = count.calls;
        osiThreadSleep(300);
        // Succeeds only if the stop cleared `running`. It is stopped again at once, before a
        // beacon can add to the count.
        restarted = drvWifiScanAsyncStart(d, 9, countBeacon, &count);
        drvWifiScanAsyncStop(d);
        drvWifiClose(d);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(badChannel);
    EXPECT_TRUE(started);
    EXPECT_FALSE(second);
    EXPECT_FALSE(syncMeanwhile) << "a synchronous scan fails at once while one runs";
    EXPECT_EQ(afterStop, 3u) << "beacons at 10, 110 and 210 ms";
    EXPECT_EQ(count.calls, afterStop) << "nothing after the stop";
    EXPECT_EQ(count.lastRssi, -36);
    EXPECT_TRUE(restarted);
}

TEST(Wifi, AnAccessPointThatAppearsWhileTheReceiverListensIsHeard)
{
    AsyncCount count;
    unsigned beforeAppearing = 0;
    auto r = sim::runFirmware([&] {
        drvWifi_t *d = drvWifiOpen();
        // Starts with no access point at all, so the model has to take up the later change while a
        // window is already open.
        drvWifiScanAsyncStart(d, 4, countBeacon, &count);
        osiThreadSleep(50);
        beforeAppearing = count.calls;
        {
            sim::HostAllocScope host;
            sim::wcn::setAccessPoints({ap(7, 4, -60, 0, 10)});
        }
        osiThreadSleep(100);
        drvWifiScanAsyncStop(d);
        drvWifiClose(d);
        sim::HostAllocScope host;
        sim::wcn::setAccessPoints({});
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeAppearing, 0u);
    // About ten beacons fit into the 100 ms; nine leaves room for the edges.
    EXPECT_GE(count.calls, 9u) << "a beacon every 10 ms from the moment it appears";
}

TEST(WcnLink, StartParametersReachTheControllerMemory)
{
    struct Case {
        uint32_t rollback, adv;
        uint32_t wantRollback, wantAdv;
    };
    // 100 is cut to 60. The refused 2 must leave the starting value 0 and not the 1 of the case
    // before, so each run is expected to begin with fresh variables.
    const Case cases[] = {{1, 100, 1, 60}, {2, 7, 0, 7}, {0, 60, 0, 60}};
    for (const Case &c : cases) {
        uint32_t rollback = 9, adv = 99;
        auto r = sim::runFirmware([&] {
            drvWcnSetBtPowerRollback(c.rollback);
            drvWcnSetBtMaxAdvNum(c.adv);
            drvWcnIpcInit();
            rollback = *reinterpret_cast<uint32_t *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS + 0x4F4));
            adv = *reinterpret_cast<uint32_t *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS + 0x4F0));
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(rollback, c.wantRollback);
        EXPECT_EQ(adv, c.wantAdv);
    }
}

struct LinkEvents {
    unsigned rx = 0, txDone = 0;
};

void linkEvent(void *ctx, uint32_t event)
{
    auto *e = static_cast<LinkEvents *>(ctx);
    if (event & DRV_UART_EVENT_RX_ARRIVED)
        e->rx++;
    if (event & DRV_UART_EVENT_TX_COMPLETE)
        e->txDone++;
}

TEST(WcnLink, BytesTravelBothWaysThroughTheRings)
{
    // More than the 2048-byte ring holds, so the write has to wait for the controller at least
    // once and continue from the start of the ring.
    std::vector<uint8_t> out(3000);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i * 7 + 1);
    sim::wcn::setControllerEcho(true);
    LinkEvents events;
    bool secondOpen = true;
    int written = 0, firstWithoutWait = 0, badWrite = 0, emptyWrite = 9;
    std::vector<uint8_t> echoed;
    auto r = sim::runFirmware([&] {
        drvWcn_t *w = drvWcnOpen(WCN_USER_BT);
        drvWcnIpcInit();
        // The 8192-byte FIFO takes the whole echo of 3000 bytes, so nothing has to be read while
        // the write is going on.
        drvWcnIpcUart_t *u = drvWcnIpcUartOpen(8192, linkEvent, &events,
                                                DRV_UART_EVENT_RX_ARRIVED | DRV_UART_EVENT_TX_COMPLETE);
        secondOpen = drvWcnIpcUartOpen(64, nullptr, nullptr, 0) != nullptr;
        badWrite = drvWcnIpcUartWriteAll(u, nullptr, 10, 100);
        emptyWrite = drvWcnIpcUartWriteAll(u, out.data(), 0, 100);
        written = drvWcnIpcUartWriteAll(u, out.data(), uint32_t(out.size()), 0xFFFFFFFFu);
        // Gives the last echoed bytes time to come back before reading starts.
        osiThreadSleep(20);
        sim::HostAllocScope host;
        uint8_t buf[256];
        int n;
        while ((n = drvWcnIpcUartRead(u, buf, sizeof(buf))) > 0)
            echoed.insert(echoed.end(), buf, buf + n);
        // With the echo off, the last write adds nothing to the receive side.
        sim::wcn::setControllerEcho(false);
        /* Nobody consumes within a zero time-out: what fits is written. */
        firstWithoutWait = drvWcnIpcUartWriteAll(u, out.data(), uint32_t(out.size()), 0);
        drvWcnIpcUartClose(u);
        drvWcnClose(w, WCN_USER_BT);
    });
    sim::wcn::setControllerEcho(false);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(secondOpen);
    EXPECT_EQ(badWrite, -1);
    EXPECT_EQ(emptyWrite, 0);
    EXPECT_EQ(written, 3000);
    auto got = sim::wcn::controllerReceived();
    // At least, not exactly: the controller may also have taken bytes from the final write.
    ASSERT_GE(got.size(), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), got.begin())) << "the controller took the bytes in order";
    EXPECT_EQ(echoed, out) << "the controller's bytes arrived whole and in order";
    // 3000 bytes cannot pass through a 2048-byte ring in one load, so at least two signals are due
    // in each direction.
    EXPECT_GE(events.txDone, 2u);
    EXPECT_GE(events.rx, 2u);
    // The controller had emptied the ring before, so one attempt fits exactly its whole size.
    EXPECT_EQ(firstWithoutWait, 2048);
}

/* A reader that reads on each arrival until a read comes back short (the
 * Bluetooth host's): a packet that reaches the ring while the reader takes
 * the one before, with the interrupt not yet taken, comes with that read.
 * Left in the FIFO, it would wait for the controller's next packet, which
 * may be an answer to it. */
TEST(WcnLink, APacketArrivingDuringAReadComesWithThatRead)
{
    const std::vector<uint8_t> first = {0x04, 0x33, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<uint8_t> second = {0x04, 0x0e, 0x0a, 0x01, 0x2b, 0x04, 0, 1, 2, 3, 4, 5, 6};
    LinkEvents events;
    std::vector<uint8_t> got;
    int lateRead = -1;
    unsigned eventsBeforeRead = 0;
    auto r = sim::runFirmware([&] {
        drvWcnIpcInit();
        drvWcnIpcUart_t *u = drvWcnIpcUartOpen(4096, linkEvent, &events, DRV_UART_EVENT_RX_ARRIVED);
        sim::wcn::controllerSend(first);
        // Lets the interrupt move the first packet into the FIFO; the event count below confirms
        // it.
        osiThreadSleep(5);
        eventsBeforeRead = events.rx;
        uint8_t buf[256];
        // Holds the interrupt off, so the second packet is still in the ring when the read runs.
        // The read takes 13 bytes from the FIFO, pulls 13 more out of the ring and returns 26.
        const uint32_t critical = osiEnterCritical();
        sim::wcn::controllerSend(second);
        const int n = drvWcnIpcUartRead(u, buf, sizeof(buf));
        osiExitCritical(critical);
        // Now the held interrupt runs and finds the ring empty, so the later read must return 0.
        osiThreadSleep(5);
        {
            sim::HostAllocScope host;
            got.assign(buf, buf + (n > 0 ? n : 0));
        }
        lateRead = drvWcnIpcUartRead(u, buf, sizeof(buf));
        drvWcnIpcUartClose(u);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(eventsBeforeRead, 1u);
    std::vector<uint8_t> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want) << "the read stopped short with a packet waiting";
    EXPECT_EQ(lateRead, 0);
}

// 5000 bytes pass through a 2048-byte ring into a 1024-byte FIFO, so they get through only if
// reads refill the FIFO from the ring and tell the controller when it is empty.
TEST(WcnLink, MoreThanTheRingHoldsArrivesAsTheReaderDrainsIt)
{
    std::vector<uint8_t> in(5000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i ^ 0x5A);
    std::vector<uint8_t> got;
    auto r = sim::runFirmware([&] {
        drvWcnIpcInit();
        // No callback and no events: the reader polls.
        drvWcnIpcUart_t *u = drvWcnIpcUartOpen(1024, nullptr, nullptr, 0);
        sim::wcn::controllerSend(in);
        sim::HostAllocScope host;
        // 300 does not divide 1024, so some reads run across the end of the FIFO.
        uint8_t buf[300];
        // The limit on rounds turns lost bytes into a failed comparison instead of an endless
        // loop.
        for (int spins = 0; got.size() < in.size() && spins < 1000; spins++) {
            int n = drvWcnIpcUartRead(u, buf, sizeof(buf));
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                osiThreadSleep(1);
        }
        drvWcnIpcUartClose(u);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, in);
}

} // namespace

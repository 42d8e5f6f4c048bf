// The Wi-Fi scan family over the WCN model's access points: options checked
// and kept only while closed, scans waited for and reported to a callback
// with the strongest access point first, one record per BSSID, and the
// scanner's states (busy, not open, open twice).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_wcn.h"
#include "zv_wifiscan.h"

namespace {

// A failed assertion here returns from this helper alone, so the calling test still goes on to its
// own checks. That is why the tests start their result variables at -1: a call that was never
// reached cannot pass for a 0.
void run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

sim::wcn::AccessPoint ap(uint8_t last, unsigned channel, int rssi)
{
    sim::wcn::AccessPoint a{};
    const uint8_t bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, last};
    for (int i = 0; i < 6; i++)
        a.bssid[i] = bssid[i];
    a.channel = channel;
    a.rssi = rssi;
    return a;
}

// The BSSID's last byte is taken from bits 8 to 15 of bssid_high: low bits of 0x03dd give 3, the
// value passed to ap().
uint8_t lastByte(const zv_wifi_ap_info_s &a) { return uint8_t(a.bssid_high >> 8); }

zv_wifi_ap_info_s gAsync[16];
uint32_t gAsyncCount, gAsyncCalls, gAsyncErr;
// Copies the records into globals so that the test can compare them once the firmware run is over.
// gAsyncCount keeps the reported count even when it exceeds the 16 records there is room for.
void onScan(zv_wifiscan_ind_msg_s *msg)
{
    auto *res = static_cast<zv_wifiscan_result_s *>(msg->msg_data);
    gAsyncCalls++;
    gAsyncErr = msg->msg_err_code;
    gAsyncCount = res->ap_cnt;
    for (uint32_t i = 0; i < res->ap_cnt && i < 16; i++)
        gAsync[i] = res->ap_infos[i];
}

TEST(ZvWifiscan, OptionsAreCheckedAndChangeOnlyWhileClosed)
{
    struct Case {
        const char *name;
        uint16_t count;
        uint8_t rounds;
        uint16_t mask;
        uint32_t dwell;
        uint32_t want;
    };
    // In the mask, bit 0 is channel 1 and bit 13 is channel 14, so 0x2000 asks for channel 14
    // alone and 0x2001 for both. Keep an accepted case last: its 300, 10 and 5000 are what
    // zv_wifiscan_option_get is expected to return after the loop.
    const Case cases[] = {
        {"mask 0 means all", 10, 1, 0, 600, 0},
        {"count 0", 0, 1, 1, 600, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"count 301", 301, 1, 1, 600, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"rounds 11", 10, 11, 1, 600, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"channel 14 alone", 10, 1, 0x2000, 600, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"channel 14 and 1", 10, 1, 0x2001, 600, 0},
        {"dwell 119", 10, 1, 1, 119, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"dwell 5001", 10, 1, 1, 5001, ZV_WIFISCAN_INVALID_PARAM_ERR},
        {"dwell 120", 10, 1, 1, 120, 0},
        {"dwell 5000 and 300 kept", 300, 10, 1, 5000, 0},
    };
    std::vector<int> got;
    int whileOpen = -1, cbWhileOpen = -1, openTwice = -1, closeResult = -1;
    uint16_t count = 0;
    uint8_t rounds = 0;
    uint32_t dwell = 0;
    run([&] {
        zv_wifiscan_task_init();
        for (const Case &c : cases) {
            const int rc = zv_wifiscan_option_set(c.count, c.rounds, c.mask, c.dwell);
            // The vector outlives the run, so its storage must come from the host allocator and
            // not the firmware heap. The scope opens after the option call, which keeps the
            // firmware's own allocations where they belong.
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        zv_wifiscan_option_get(&count, &rounds, &dwell);
        ASSERT_EQ(zv_wifiscan_open(), 0);
        whileOpen = zv_wifiscan_option_set(10, 1, 0, 600);
        cbWhileOpen = zv_wifiscan_register_cb(onScan);
        openTwice = zv_wifiscan_open();
        closeResult = zv_wifiscan_close();
    });
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(uint32_t(got[i]), cases[i].want) << cases[i].name;
    EXPECT_EQ(count, 300);
    EXPECT_EQ(rounds, 10);
    EXPECT_EQ(dwell, 5000u);
    EXPECT_EQ(whileOpen, int(ZV_WIFISCAN_ALREADY_OPEN_ERR));
    EXPECT_EQ(cbWhileOpen, int(ZV_WIFISCAN_ALREADY_OPEN_ERR));
    EXPECT_EQ(openTwice, int(ZV_WIFISCAN_ALREADY_OPEN_ERR));
    EXPECT_EQ(closeResult, 0);
}

TEST(ZvWifiscan, ScansReportEachAccessPointOnceStrongestFirst)
{
    // 0x03 is heard on two channels: its stronger reading (channel 11) stays.
    sim::wcn::setAccessPoints({ap(1, 1, -70), ap(2, 6, -40), ap(3, 6, -80), ap(3, 11, -55), ap(4, 13, -60)});
    zv_wifi_ap_info_s sync[10] = {};
    uint16_t syncCount = 0;
    int notOpen = -1, noCb = -1, doResult = -1, asyncResult = -1, oneChannel = -1;
    uint16_t channelOneCount = 0;
    zv_wifi_ap_info_s channelOne[10] = {};
    run([&] {
        zv_wifiscan_task_init();
        ASSERT_EQ(zv_wifiscan_option_set(10, 2, 0, 200), 0);
        notOpen = zv_wifiscan_do(&syncCount, sync);
        // Leaves the scanner without a callback, so that the asynchronous scan below is refused
        // while the waiting one still works.
        ASSERT_EQ(zv_wifiscan_register_cb(nullptr), 0);
        ASSERT_EQ(zv_wifiscan_open(), 0);
        noCb = zv_wifiscan_async();
        doResult = zv_wifiscan_do(&syncCount, sync);
        // A callback can be registered only while the scanner is closed, hence the close and
        // reopen around the next registration.
        zv_wifiscan_close();
        ASSERT_EQ(zv_wifiscan_register_cb(onScan), 0);
        ASSERT_EQ(zv_wifiscan_open(), 0);
        gAsyncCalls = 0;
        asyncResult = zv_wifiscan_async();
        // Gives up after 200 sleeps, so a callback that never comes fails the count check below
        // instead of hanging the run.
        for (int i = 0; i < 200 && gAsyncCalls == 0; i++)
            osiThreadSleep(50);
        zv_wifiscan_close();
        // Of the access points set above, only 1 is on channel 1 and none is on channel 14, so
        // this scan must find exactly one.
        ASSERT_EQ(zv_wifiscan_option_set(10, 1, 0x2001, 200), 0);
        ASSERT_EQ(zv_wifiscan_open(), 0);
        oneChannel = zv_wifiscan_do(&channelOneCount, channelOne);
        zv_wifiscan_close();
    });
    sim::wcn::setAccessPoints({});
    EXPECT_EQ(notOpen, int(ZV_WIFISCAN_NOT_OPEN_ERR));
    EXPECT_EQ(noCb, int(ZV_WIFISCAN_NO_SET_CB_ERR));
    EXPECT_EQ(doResult, 0);
    ASSERT_EQ(syncCount, 4);
    // Five readings make four records: 2 at -40, 3 at -55 (its -80 is dropped), 4 at -60 and 1 at
    // -70.
    const uint8_t order[] = {2, 3, 4, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(lastByte(sync[i]), order[i]) << i;
        if (i > 0) {
            EXPECT_GE(sync[i - 1].rssival, sync[i].rssival);
        }
    }
    EXPECT_EQ(sync[1].channel, 11); // 0x03's stronger reading
    EXPECT_EQ(asyncResult, 0);
    EXPECT_EQ(gAsyncCalls, 1u);
    EXPECT_EQ(gAsyncErr, 0u);
    ASSERT_EQ(gAsyncCount, 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(lastByte(gAsync[i]), order[i]) << i;
    EXPECT_EQ(oneChannel, 0);
    ASSERT_EQ(channelOneCount, 1);
    EXPECT_EQ(lastByte(channelOne[0]), 1);
}

} // namespace

/* The control socket's "wifi" command: its table of good and bad lines, and
 * an access point added there heard by the firmware's Wi-Fi scan. */
#include <gtest/gtest.h>

#include <string>

#include "control_socket.h"
#include "drv_wifi.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_wcn.h"
#include "zv_wifiscan.h"

namespace {

using sim::module::control::execute;

// Feeds text lines to the control socket's execute() and checks their effect twice: on the
// simulated list of access points, and on what scans by the firmware under runFirmware() report
// from that list. The list outlives a single test, so each test clears it first. This table test
// runs its lines in order against one list.
TEST(ControlWifi, LinesChangeTheListOrAreRefusedWithoutChangingIt)
{
    struct Case {
        const char *line;
        bool ok;
        size_t aps; /* access points afterwards */
    };
    // The aps counts are cumulative, so a row's position matters: a refused line must repeat the
    // count before it, and "wifi remove" of the first address takes it from 2 to 1.
    const Case cases[] = {
        {"wifi add 02:aa:bb:cc:dd:01 6 -60", true, 1},
        {"wifi add 02:aa:bb:cc:dd:02 11 -75 200 50", true, 2},
        {"wifi add 02:aa:bb:cc:dd:03 14 -60", false, 2},
        {"wifi add 02:aa:bb:cc:dd:03 0 -60", false, 2},
        {"wifi add 02:aa:bb:cc:dd:03 6 5", false, 2},
        {"wifi add 02:aa:bb:cc:dd 6 -60", false, 2},
        {"wifi add 02:aa:bb:cc:dd:zz 6 -60", false, 2},
        {"wifi add 02:aa:bb:cc:dd: 3 6 -60", false, 2},
        {"wifi add 0x:aa:bb:cc:dd:03 6 -60", false, 2},
        {"wifi add 02-aa-bb-cc-dd-03 6 -60", false, 2},
        {"wifi add 02:aa:bb:cc:dd:03 6 -60 0", false, 2},
        {"wifi add 02:aa:bb:cc:dd:03 6 -60x", false, 2},
        {"wifi remove 02:aa:bb:cc:dd:09", false, 2},
        {"wifi remove 02:aa:bb:cc:dd:01", true, 1},
        {"wifi frobnicate", false, 1},
        {"wifi list extra", false, 1},
        {"wifi clear", true, 0},
    };
    execute("wifi clear");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = execute(c.line);
        // rfind with position 0 can only match at the start, so this tests the prefix and accepts
        // whatever detail follows the word.
        EXPECT_EQ(answer.rfind(c.ok ? "OK" : "ERROR", 0), 0u) << answer;
        EXPECT_EQ(sim::wcn::accessPoints().size(), c.aps);
    }
}

TEST(ControlWifi, ListShowsWhatWasAdded)
{
    execute("wifi clear");
    execute("wifi add 02:aa:bb:cc:dd:01 6 -60");
    execute("wifi add 02:aa:bb:cc:dd:02 11 -75 200 50");
    // The first line gave neither interval nor offset, so its entry shows the defaults, 100 and 0.
    EXPECT_EQ(execute("wifi list"), "OK 02:aa:bb:cc:dd:01 ch=6 rssi=-60 interval=100 offset=0; "
                                    "02:aa:bb:cc:dd:02 ch=11 rssi=-75 interval=200 offset=50");
    execute("wifi clear");
}

TEST(ControlWifi, AnAccessPointAddedThereIsHeardByTheScan)
{
    execute("wifi clear");
    ASSERT_EQ(execute("wifi add 02:aa:bb:cc:dd:07 6 -60 100 10"), "OK");
    uint32_t found = 0;
    wifiApInfo_t table[4] = {};
    auto r = sim::runFirmware([&] {
        drvWifi_t *d = drvWifiOpen();
        wifiScanRequest_t req = {4, 0, 150, table};
        drvWifiScanChannel(d, &req, 6);
        // The request lives inside the lambda, so its count is copied out for the checks after the
        // run.
        found = req.found;
        drvWifiClose(d);
    });
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // access point to later tests.
    execute("wifi clear");
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(found, 1u);
    // The address bytes are packed lowest first: 02:aa:bb:cc gives 0xccbbaa02, and the remaining
    // dd:07 gives 0x07dd.
    EXPECT_EQ(table[0].bssid_low, 0xccbbaa02u);
    EXPECT_EQ(table[0].bssid_high, 0x07ddu);
    EXPECT_EQ(table[0].channel, 6);
    // The scan reports a value 24 above the -60 that was added.
    EXPECT_EQ(table[0].rssival, -36);
}

TEST(ControlWifi, AccessPointsAddedThereAreReportedByTheOpenApiScan)
{
    execute("wifi clear");
    ASSERT_EQ(execute("wifi add 02:aa:bb:cc:dd:07 6 -70"), "OK");
    ASSERT_EQ(execute("wifi add 02:aa:bb:cc:dd:08 1 -50"), "OK");
    uint16_t count = 0;
    zv_wifi_ap_info_s table[10] = {};
    int rc = -1;
    auto r = sim::runFirmware([&] {
        zv_wifiscan_task_init();
        // An ASSERT in here leaves only the lambda; rc then keeps its -1 and the check after the
        // run fails.
        ASSERT_EQ(zv_wifiscan_option_set(10, 1, ZV_WIFISCAN_CHANNEL_ALL, 200), 0);
        ASSERT_EQ(zv_wifiscan_open(), 0);
        rc = zv_wifiscan_do(&count, table);
        zv_wifiscan_close();
    });
    execute("wifi clear");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(count, 2);
    // This one was added second, at -50 against -70, so the table does not follow the order of
    // adding.
    EXPECT_EQ(table[0].bssid_high, 0x08ddu); // the stronger first
    EXPECT_EQ(table[0].channel, 1);
    EXPECT_EQ(table[1].bssid_high, 0x07ddu);
    EXPECT_EQ(table[1].channel, 6);
}

} // namespace

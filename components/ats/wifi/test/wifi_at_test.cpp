// The Wi-Fi test commands typed on UART1 against the chip's Wi-Fi receiver
// and the access points around the module: open and close, scans of one and
// of all channels (weakest first), bad parameters, and the sensitivity
// test's frame counts, timed and in the background.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_wifi.h"
#include "sim_wcn.h"

namespace {

using namespace attest;
using sim::wcn::AccessPoint;

AccessPoint ap(uint8_t last, unsigned channel, int rssi, unsigned intervalMs = 100, unsigned offsetMs = 0)
{
    AccessPoint a{{0x02, 0x11, 0x22, 0x33, 0x44, last}, channel, rssi, intervalMs, offsetMs};
    return a;
}

class WifiAt : public ModemWorldAt {
protected:
    void TearDown() override
    {
        sim::wcn::setAccessPoints({});
        gDrvWifi = nullptr;
        gWifiSenTest.count = 0;
        gWifiSenTest.running = false;
        ModemWorldAt::TearDown();
    }
};

TEST_F(WifiAt, OpenScanAndRefusals)
{
    // The BSSID's first four bytes print as the low word, its last two as
    // the high one; levels are the receiver's with the board's correction.
    sim::wcn::setAccessPoints({ap(0x01, 6, -64), ap(0x02, 6, -90, 100, 50), ap(0x03, 11, -80)});
    const std::vector<Exchange> expected = {
        {"AT+WIFISCAN", cme(50)},
        {"AT+WIFISENTEST=1,0", cme(50)},
        {"AT+WIFIOFF", cme(3)},
        {"AT+WIFION", line("OK")},
        {"AT+WIFION", cme(3)},
        {"AT+WIFION?", cme(3)},
        {"AT+WIFISCAN=?", okAfter("+WIFISCAN: <0-13>, <timeout>, <max_ap>")},
        {"AT+WIFISCAN?", cme(50)},
        {"AT+WIFISCAN=6,600,100,2", cme(53)},
        {"AT+WIFISCAN=0,100", cme(53)},
        {"AT+WIFISCAN=14", cme(53)},
        {"AT+WIFISCAN=0,600,301", cme(53)},
        {"AT+WIFISCAN=6,600,10",
         "\r\n24433221102, -66, 6\r\n14433221102, -40, 6\r\n" + line("OK"), 2000},
        {"AT+WIFISCAN=3", line("OK"), 2000},
        {"AT+WIFISCAN=0,600,100,2",
         "\r\n24433221102, -66, 6\r\n34433221102, -56, 11\r\n14433221102, -40, 6\r\n" + line("OK"), 30000},
        {"AT+WIFISENTEST", cme(4)},
        {"AT+WIFISENTEST=2,1,6", cme(53)},
        {"AT+WIFISENTEST=0,14,100,1", cme(53)},
        {"AT+WIFISENTEST=0,6,100,101", cme(53)},
        {"AT+WIFIOFF", line("OK")},
        {"AT+WIFIOFF", cme(3)},
        {"AT+VTBTCTRL", cme(3)},
        {"AT+VTBTCTRL=1", cme(3)},
    };
    expectTable(expected);
}

// Frames counted from the access points on the channel: two beacons every
// 100 ms there, none from the one on another channel.
TEST_F(WifiAt, SensitivityCounts)
{
    sim::wcn::setAccessPoints({ap(0x01, 9, -60, 100, 10), ap(0x02, 9, -70, 100, 60), ap(0x03, 1, -50, 10)});
    const std::vector<Exchange> expected = {
        {"AT+WIFION", line("OK")},
        {"AT+WIFISENTEST=?", "\r\n+WIFISENTEST: 0, <1-13>, <interval>, <1-100>\r\n+WIFISENTEST: 1, <0-1>, <1-13>\r\n" +
                                 line("OK")},
        {"AT+WIFISENTEST=0,9,500,2",
         "\r\n+WIFISENTEST: 0 -> 10 (0)\r\n+WIFISENTEST: 0 -> 10 (1)\r\n+WIFISENTEST: 0 -> 20 (total)\r\n" +
             line("OK"),
         1200},
        {"AT+WIFISENTEST=1,1,9", line("OK")},
        {"AT+WIFISENTEST=1,1,9", cme(50), 1000},
        // Started 200 ms plus 1000 ms before the stop: 24 beacons.
        {"AT+WIFISENTEST=1,0", "\r\n+WIFISENTEST: 1 -> 24\r\n" + line("OK")},
        {"AT+WIFISENTEST=1,0", cme(50)},
        {"AT+WIFIOFF", line("OK")},
    };
    expectTable(expected);
}

// The timed test counts on a timer: another channel's commands answer
// while it runs, those that need the receiver are refused until its end,
// and an interval above a minute is refused.
TEST_F(WifiAt, TimedSensitivityTestLeavesTheLineFree)
{
    constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;
    sim::wcn::setAccessPoints({ap(0x01, 9, -60, 100, 10)});
    std::vector<std::string> got;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        osiThreadSleep(50);
        auto type = [](unsigned port, const std::string &typed) {
            std::string in;
            {
                sim::HostAllocScope host;
                in = typed + "\r";
            }
            sim::uartTakeTx(port);
            sim::uartInject(port, in.data(), in.size());
        };
        auto heard = [&](unsigned port, unsigned ms) {
            osiThreadSleep(ms);
            std::string answer = sim::uartTakeTx(port);
            sim::HostAllocScope host;
            got.push_back(answer);
        };
        type(1, "ATE0");
        heard(1, 100);
        type(0, "AT+WIFION");
        heard(0, 200);
        type(0, "AT+WIFISENTEST=0,9,60001,1");
        heard(0, 200);
        type(0, "AT+WIFISENTEST=0,9,1000,2");
        heard(0, 200);
        type(1, "AT");
        heard(1, 100);
        type(1, "AT+WIFIOFF");
        heard(1, 100);
        heard(0, 2000);
        type(1, "AT+WIFIOFF");
        heard(1, 200);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[2], cme(53)) << "an interval above a minute";
    EXPECT_EQ(got[3], "") << "still counting";
    EXPECT_EQ(got[4], line("OK")) << "the other channel answers meanwhile";
    EXPECT_EQ(got[5], cme(3)) << "the receiver is the test's";
    EXPECT_EQ(got[6], "\r\n+WIFISENTEST: 0 -> 10 (0)\r\n+WIFISENTEST: 0 -> 10 (1)\r\n+WIFISENTEST: 0 -> 20 (total)\r\n" +
                          line("OK"));
    EXPECT_EQ(got[7], line("OK")) << "free again after the test";
}

} // namespace

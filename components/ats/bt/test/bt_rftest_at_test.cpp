// The Bluetooth RF-test commands typed on UART1 against the controller
// model: the host stack runs over the WCN link to a controller of the
// emulated air, whose RF test (sim_wcn.h) answers the test-mode commands and
// counts a tester's packets. Bluetooth is switched on and off through the
// platform's RF-test callbacks, which the Bluetooth application task
// registers; here a stand-in registers them: it selects the RF-test load,
// brings the controller up and enables the stack, and takes both down again.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_bt.h"
#include "bt_h4_link.h"
#include "bt_npi_test.h"
#include "bt_stack.h"
#include "sim_le_air.h"
#include "sim_wcn.h"

namespace {

using namespace attest;

std::atomic<int> gHostState{-1};

void onState(bt_state_t s) { gHostState = int(s); }

// The application task's RF-test start: the RF-test load, the controller,
// the stack.
void standInNpiStart()
{
    npi_btLoad_register();
    if (bt_chip_startup())
        bt_stack_enable();
}

// Its stop: the stack, then the controller, and the normal load again.
void standInNpiStop()
{
    bt_stack_disable();
    for (int i = 0; i < 250 && gHostState != BT_STATE_OFF; i++)
        osiThreadSleep(20);
    bt_chip_shutdown();
    npi_btLoad_deregister();
}

class BtRftestAt : public ModemWorldAt {
protected:
    void SetUp() override
    {
        ModemWorldAt::SetUp();
        ASSERT_TRUE(air_.ready());
        ASSERT_TRUE(sim::wcn::connectController(air_.path()));
    }
    void TearDown() override
    {
        sim::wcn::disconnectController();
        sim::wcn::setRfTestSignal({});
        ModemWorldAt::TearDown();
    }
    void start() override
    {
        ModemWorldAt::start();
        if (HasFatalFailure())
            return;
        gHostState = -1;
        bt_ap_init(bt_port_hal_interface());
        static const bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        if (registerPlatform_) {
            at_platform_cb_t platform = {};
            platform.app_bt_start_cp_unsleep = standInNpiStart;
            platform.app_bt_stop_cp_en_sleep = standInNpiStop;
            at_set_platform_callback(&platform);
        }
    }

    sim::leair::Air air_;
    bool registerPlatform_ = true;
};

std::string ok(const std::string &text) { return line(text) + line("OK"); }
std::string err(const std::string &text) { return line(text) + line("ERROR"); }

// "+VTBTTEST:RXDATA=a,b,c,d,e" into its five numbers.
std::vector<long> rxData(const std::string &answer, const char *prefix)
{
    std::vector<long> v(5, -1);
    const size_t at = answer.find(prefix);
    if (at == std::string::npos)
        return {};
    if (sscanf(answer.c_str() + at + strlen(prefix), "%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
        return {};
    return v;
}

// BR/EDR: names and ranges, queries, device-under-test mode through the
// stack, the non-signalling transmit and receive tests in the controller,
// and the defaults back after test mode ends.
TEST_F(BtRftestAt, BrEdrSubCommandsAgainstTheController)
{
    sim::wcn::RfTestSignal tester;
    tester.on = true;
    tester.channel = 40;
    tester.rssi = -80;
    tester.packetsPerSecond = 1600;
    tester.bitsPerPacket = 240;
    tester.errorPacketsPerMille = 3;
    tester.errorBitsPerMillion = 70;
    sim::wcn::setRfTestSignal(tester);
    const std::vector<Exchange> expected = {
        {"AT+VTBTTEST=FOO", err("+VTBTTEST:ERR=command is invalide")},
        {"AT+VTBTTEST", err("+VTBTTEST:ERR=command is invalide")},
        {"AT+VTBTTEST=txch?", err("+VTBTTEST:ERR=command is invalide")},
        {"AT+VTBTTEST=TXCH?", ok("+VTBTTEST:TXCH=0")},
        {"AT+VTBTTEST=TXCH,80", err("+VTBTTEST:ERR=error\ntxch is invalid!")},
        {"AT+VTBTTEST=TXCH,x", err("+VTBTTEST:ERR=error\ntxch is invalid!")},
        {"AT+VTBTTEST=TXCH", err("+VTBTTEST:ERR=error\ntxch argc is invalid!")},
        {"AT+VTBTTEST=TXCH,12", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TXPATTERN,5", err("+VTBTTEST:ERR=error\ntx pattern is invalid!")},
        {"AT+VTBTTEST=TXPATTERN,9", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TXPKTTYPE,32", err("+VTBTTEST:ERR=error\ntx pkttype is invalid!")},
        {"AT+VTBTTEST=TXPKTTYPE,15", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TXPKTLEN,339", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TXPKTLEN,65536", err("+VTBTTEST:ERR=error\ntx pktlen is invalid!")},
        {"AT+VTBTTEST=TXPWR,1", err("+VTBTTEST:ERR=error\ntx pwr argc is invalid!")},
        {"AT+VTBTTEST=TXPWR,1,10", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TXPWR?", ok("+VTBTTEST:TXPWR=1,10")},
        {"AT+VTBTTEST=RXPATTERN,4", err("+VTBTTEST:ERR=error\nrx pattern is invalid!")},
        {"AT+VTBTTEST=RXPATTERN,7", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=RXPATTERN?", ok("+VTBTTEST: RXPATTERN=7")},
        {"AT+VTBTTEST=RXGAIN,1,33", err("+VTBTTEST:ERR=error\nrx gain value is invalid!")},
        {"AT+VTBTTEST=RXGAIN,1,20", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=RXGAIN?", ok("+VTBTTEST: RXGAIN=1,20")},
        {"AT+VTBTTEST=TESTADDRESS,\"11:22:33:AA:BB:CC\"", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TESTADDRESS?", ok("+VTBTTEST:TESTADDRESS=11:22:33:aa:bb:cc")},
        {"AT+VTBTTEST=TESTADDRESS,112233445566", err("+VTBTTEST:ERR=error\naddress is invalid!")},
        {"AT+VTBTTEST=TESTADDRESS,\"11:22:33:4X:55:66\"", err("+VTBTTEST:ERR=error\naddress is invalid!")},
        {"AT+VTBTTEST=TESTADDRESS?", ok("+VTBTTEST:TESTADDRESS=11:22:33:aa:bb:cc")},
        {"AT+VTBTTEST=RXDATA,1", err("+VTBTTEST:ERR=error\nrx data is invalid!")},
        {"AT+VTBTTEST=TESTMODE,1", ok("+VTBTTEST:OK\n"), 5000},
        {"AT+VTBTTEST=TESTMODE?", ok("+VTBTTEST:TESTMODE=1")},
    };
    const std::vector<Exchange> expectedAfterDut = {
        {"AT+VTBTTEST=TESTMODE,0", ok("+VTBTTEST:OK\n"), 3000},
        {"AT+VTBTTEST=TXCH?", ok("+VTBTTEST:TXCH=0")},
        {"AT+VTBTTEST=TXPATTERN?", ok("+VTBTTEST:TXPATTERN=1")},
        {"AT+VTBTTEST=TESTMODE,2", ok("+VTBTTEST:OK\n"), 5000},
        {"AT+VTBTTEST=TXCH,12", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=TX,1,1,500", ok("+VTBTTEST:OK\n"), 500},
        {"AT+VTBTTEST=TX?", ok("+VTBTTEST:TX=1")},
        {"AT+VTBTTEST=TX,0", ok("+VTBTTEST:OK\n"), 500},
        {"AT+VTBTTEST=RXCH,40", ok("+VTBTTEST:OK\n")},
        {"AT+VTBTTEST=RX,1", ok("+VTBTTEST:OK\n"), 500},
        {"AT+VTBTTEST=RX?", ok("+VTBTTEST:RX=1")},
    };
    std::vector<Exchange> got, gotAfterDut;
    std::string rxAnswer, stoppedRx, offMode, leQuery;
    sim::wcn::RfTestState afterDut, afterRx;
    auto r = run([&] {
        runTable(expected, got);
        {
            sim::HostAllocScope host;
            afterDut = sim::wcn::rfTestState();
        }
        runTable(expectedAfterDut, gotAfterDut);
        {
            sim::HostAllocScope host;
            afterRx = sim::wcn::rfTestState();
        }
        osiThreadSleep(2000);
        // An LE command registers LE's results record; BR/EDR's counters
        // still come to BR/EDR.
        leQuery = exchange("AT+VTBLETEST=RX?");
        rxAnswer = exchange("AT+VTBTTEST=RXDATA?", 2000);
        stoppedRx = exchange("AT+VTBTTEST=RX,0", 500);
        offMode = exchange("AT+VTBTTEST=TESTMODE,0", 3000);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    compare(expectedAfterDut, gotAfterDut);

    // What the controller took: the device-under-test request (scan enable
    // 3, then the mode; test mode's end resets the controller), the
    // transmit test with the stored values.
    const auto &dutCmds = afterDut.commands;
    auto dut = std::find(dutCmds.begin(), dutCmds.end(), uint16_t(0x1803));
    ASSERT_NE(dut, dutCmds.end());
    EXPECT_EQ(*(dut - 1), 0x0C1A);
    EXPECT_TRUE(afterDut.dut);
    EXPECT_FALSE(afterRx.dut);
    const auto &cmds = afterRx.commands;
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), uint16_t(0xFCD1)), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), uint16_t(0xFCD2)), cmds.end());
    EXPECT_FALSE(afterRx.txRunning);
    EXPECT_EQ(afterRx.txChannel, 12);
    EXPECT_EQ(afterRx.txPattern, 1);
    EXPECT_EQ(afterRx.txPacketType, 1);
    EXPECT_EQ(afterRx.txPacketCount, 500);
    EXPECT_TRUE(afterRx.rxRunning);
    EXPECT_FALSE(afterRx.rxLe);
    EXPECT_EQ(afterRx.rxChannel, 40);
    EXPECT_EQ(std::vector<uint8_t>(afterRx.rxAddress, afterRx.rxAddress + 6), std::vector<uint8_t>(6, 0));

    // The counters the controller reports for two seconds and more of the
    // tester's signal: error bits, total bits, error packets, packets, RSSI.
    std::vector<long> v = rxData(rxAnswer, "+VTBTTEST:RXDATA=");
    ASSERT_EQ(v.size(), 5u) << rxAnswer;
    EXPECT_GE(v[3], 3200);
    EXPECT_EQ(v[2], v[3] * 3 / 1000);
    EXPECT_EQ(v[1], v[3] * 240);
    EXPECT_EQ(v[0], v[1] * 70 / 1000000);
    EXPECT_EQ(v[4], -80);
    EXPECT_NE(rxAnswer.find(line("OK")), std::string::npos);
    EXPECT_EQ(leQuery, ok("+VTBLETEST:RX=0"));
    EXPECT_EQ(stoppedRx, ok("+VTBTTEST:OK\n"));
    EXPECT_EQ(offMode, ok("+VTBTTEST:OK\n"));
}

// LE: its own ranges and error texts, the LE tests in the controller, a
// receiver on a channel the tester does not use, and a test mode value
// that changes nothing.
TEST_F(BtRftestAt, LeSubCommandsAgainstTheController)
{
    sim::wcn::RfTestSignal tester;
    tester.on = true;
    tester.le = true;
    tester.channel = 20;
    tester.rssi = -45;
    tester.packetsPerSecond = 1000;
    sim::wcn::setRfTestSignal(tester);
    const std::vector<Exchange> expected = {
        {"AT+VTBLETEST=FOO", err("+VTBLETEST:ERR=command is invalide")},
        {"AT+VTBLETEST=TXCH,39", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=TXCH,40", err("+BLECOMM:ERR=input param error!")},
        {"AT+VTBLETEST=TXCH", err("+BLECOMM:ERR=param is invalid!")},
        {"AT+VTBLETEST=TXPATTERN,8", err("+BLECOMM:ERR=input param error!")},
        {"AT+VTBLETEST=TXPATTERN,2", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=TXPKTLEN,38", err("+BLECOMM:ERR=input param error!")},
        {"AT+VTBLETEST=TXPKTLEN,37", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=TXPWR,2,3", err("+BLECOMM:ERR=input param error!")},
        {"AT+VTBLETEST=TXPWR,1,3", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=TXPWR?", ok("+VTBLETEST:TXPWR=1,3")},
        {"AT+VTBLETEST=RXGAIN,2", err("+BLECOMM:ERR=Invalid Cmd")},
        {"AT+VTBLETEST=RXGAIN,1,9", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=RXGAIN?", ok("+VTBLETEST:RXGAIN=1,0")},
        {"AT+VTBLETEST=TESTADDRESS", err("+VTBLETEST:ERR:ERR=error\naddress is invalid!\n")},
        {"AT+VTBLETEST=TESTMODE,2", ok("+VTBLETEST:OK"), 5000},
        {"AT+VTBLETEST=TESTMODE,5", ok("+VTBLETEST:OK"), 3000},
        {"AT+VTBLETEST=TESTMODE?", ok("+VTBLETEST:TESTMODE=2")},
        {"AT+VTBLETEST=TX,1,0", ok("+VTBLETEST:OK"), 500},
        {"AT+VTBLETEST=TX?", ok("+VTBLETEST:TX=1,0")},
        {"AT+VTBLETEST=TX,0", ok("+VTBLETEST:OK"), 500},
        {"AT+VTBLETEST=TX?", ok("+VTBLETEST:TX=0")},
        {"AT+VTBLETEST=RXCH,21", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=RX,1", ok("+VTBLETEST:OK"), 500},
        {"AT+VTBLETEST=RXDATA?", ok("+VTBLETEST:RXDATA=0,0,0,0,-100"), 1000},
        {"AT+VTBLETEST=RX,0", ok("+VTBLETEST:OK"), 500},
        {"AT+VTBLETEST=RXCH,20", ok("+VTBLETEST:OK")},
        {"AT+VTBLETEST=RX,1", ok("+VTBLETEST:OK"), 500},
    };
    std::vector<Exchange> got;
    std::string rxAnswer, offMode, mode;
    sim::wcn::RfTestState during;
    auto r = run([&] {
        runTable(expected, got);
        osiThreadSleep(1000);
        rxAnswer = exchange("AT+VTBLETEST=RXDATA?", 1000);
        {
            sim::HostAllocScope host;
            during = sim::wcn::rfTestState();
        }
        exchange("AT+VTBLETEST=RX,0", 500);
        offMode = exchange("AT+VTBLETEST=TESTMODE,0", 3000);
        mode = exchange("AT+VTBLETEST=TESTMODE?");
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    const auto &cmds = during.commands;
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), uint16_t(0x201E)), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), uint16_t(0x201D)), cmds.end());
    EXPECT_EQ(during.txChannel, 39);
    EXPECT_EQ(during.txPacketLength, 37);
    EXPECT_EQ(during.txPattern, 2);
    EXPECT_TRUE(during.rxRunning);
    EXPECT_TRUE(during.rxLe);
    EXPECT_EQ(during.rxChannel, 20);
    std::vector<long> v = rxData(rxAnswer, "+VTBLETEST:RXDATA=");
    ASSERT_EQ(v.size(), 5u) << rxAnswer;
    EXPECT_GE(v[3], 1000);
    EXPECT_EQ(v[1], v[3] * 240);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[4], -45);
    EXPECT_EQ(offMode, ok("+VTBLETEST:OK"));
    EXPECT_EQ(mode, ok("+VTBLETEST:TESTMODE=0"));
}

class BtRftestAtWithoutTask : public BtRftestAt {
protected:
    BtRftestAtWithoutTask() { registerPlatform_ = false; }
};

// Without the application task's callbacks test mode cannot start, and
// stays off; counters that never come read as zeros.
TEST_F(BtRftestAtWithoutTask, TestModeNeedsThePlatformsStart)
{
    const std::vector<Exchange> expected = {
        {"AT+VTBTTEST=TESTMODE,1", err("+VTBTTEST:ERR=error\nenter dut mode fail!"), 500},
        {"AT+VTBTTEST=TESTMODE,2", err("+VTBTTEST:ERR=error\nenter nonSignal mode fail!"), 500},
        {"AT+VTBTTEST=TESTMODE?", ok("+VTBTTEST:TESTMODE=0")},
        {"AT+VTBLETEST=TESTMODE,1", err("+BLECOMM:ERR=init not complete!"), 500},
        {"AT+VTBLETEST=TESTMODE?", ok("+VTBLETEST:TESTMODE=0")},
        // The read is handed over but nothing answers: zeros.
        {"AT+VTBTTEST=RXDATA?", ok("+VTBTTEST:RXDATA=0,0,0,0,0"), 1000},
    };
    std::vector<Exchange> got;
    auto r = run([&] { runTable(expected, got); });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
}

} // namespace

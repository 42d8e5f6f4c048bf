// The RF test commands typed on UART1 against the modem model: test mode on
// and off, the transmit test's on/off rules and what reaches the modem, the
// receive test's RSSI, the per-band power ranges and their conversions, and
// the gate that keeps every change to the production and debug boots (or the
// debug ports' unlock).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../test/ats_second_channel.h"
#include "../../test/ats_uart_test_support.h"
#include "../src/rftest_internal.h" /* the settle timer's maker */
#include "ats_rftest.h"
#include "drv_debug_access.h"
#include "osi_pm.h"
#include "sim_modem_world.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class RftestAt : public ModemWorldAt {
protected:
    // The factory's PC tool starts the module in the calibration boot mode
    // for these commands (the gate has its own cases below).
    void start() override
    {
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        startWith({"/config"});
    }
    void TearDown() override
    {
        memset(&zorv_rftest_para_cfg, 0, sizeof zorv_rftest_para_cfg);
        zorv_nst_mode[0] = zorv_nst_mode[1] = false;
        curr_netmode = last_netmode = 0;
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        drvDebugAccessSetUnlocked(false);
        rftest::gSettleTimerCreate = osiTimerCreate;
        ModemWorldAt::TearDown();
    }
};

TEST_F(RftestAt, TestModeTransmitAndReceive)
{
    const std::vector<Exchange> expected = {
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1", line("ERROR")}, // test mode off
        {"AT+ZRFTESTMODE=?", okAfter("+ZRFTESTMODE: (0,1)")},
        {"AT+ZRFTESTMODE", cme(4)},
        {"AT+ZRFTESTMODE=2", cme(53)},
        {"AT+ZRFTESTMODE=1", line("OK")},
        {"AT+ZRFTESTMODE=1", line("OK")},
        {"AT+ZRFTESTMODE?", okAfter("+ZRFTESTMODE: 1")},
        {"AT+ZRFTEST=?", okAfter("+ZRFTEST: <band>,<TX_channel>,<enable>,<TX_power>,(1,2),<LTE_BW>")},
        {"AT+ZRFTEST?", cme(4)},
        {"AT+ZRFTEST=\"GSM900\",500,\"on\",10,1", cme(53)},
        {"AT+ZRFTEST=\"GSM950\",1000,\"on\",10,1", cme(53)},
        {"AT+ZRFTEST=\"GSM900\",1000,\"up\",10,1", cme(53)},
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",20,1", cme(53)},
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,3", cme(53)},
        {"AT+ZRFTEST=\"lte band3\",19575,\"on\",23,1,5,1", cme(53)},
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1,1,2", line("OK")},
        {"AT+ZRFTEST=\"GSM900\",1001,\"on\",10,1,1,2", cme(50)},
        {"AT+ZRFTEST=\"GSM900\",1001,\"off\",10,1,1,2", cme(50)},
        {"AT+ZRFTEST=\"GSM900\",1000,\"off\",10,1,1,2", line("OK")},
        {"AT+ZRFTEST=\"GSM900\",1000,\"off\",10,1,1,2", line("OK")},
        {"AT+ZRFTEST=\"LTE BAND3\",19575,\"on\",-43,2,5", line("OK")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", okAfter("+ZRXFTM: -70")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", okAfter("+ZRXFTM: -70")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",70,1", cme(53)},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1,3", cme(53)},
        {"AT+ZRXFTM=\"GSM1800\",600,\"off\",-70,1", line("OK")},
        {"AT+ZRXFTM=\"LTE BAND20\",6200,\"on\",-24,1", cme(53)},
        {"AT+ZRXFTM=\"LTE BAND20\",6200,\"on\",-88,1", okAfter("+ZRXFTM: 88,-")},
        {"AT+ZRFTESTMODE=0", line("OK")},
        {"AT+ZRFTESTMODE?", okAfter("+ZRFTESTMODE: 0")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", line("ERROR")},
    };
    expectTable(expected, 3000);
}

// What the transmit test sends: GSM slot bits and bandwidth 0; LTE FDD
// channels as offsets from 18000 and the bandwidth.
// The receiver's 50 ms settling is a timer of the command: another
// channel's command typed meanwhile answers first, on and off alike.
TEST_F(RftestAt, ReceiverSettlingLeavesOtherChannelsFree)
{
    struct Row {
        const char *typed;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", okAfter("+ZRXFTM: -70")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"off\",-70,1", line("OK")},
    };
    std::vector<Race> races;
    auto r = run([&] {
        openUart2Channel();
        if (HasFatalFailure())
            return;
        exchange("AT+ZRFTESTMODE=1");
        for (const Row &row : rows) {
            Race seen = raceOtherChannel(row.typed, 5, 500);
            sim::HostAllocScope host;
            races.push_back(seen);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(races.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(races[i].answer, rows[i].answer) << rows[i].typed;
        EXPECT_GE(races[i].answerMs, 50) << rows[i].typed << ": the receiver settles 50 ms";
        EXPECT_EQ(races[i].other, line("OK")) << rows[i].typed;
        EXPECT_LT(races[i].otherMs, races[i].answerMs) << rows[i].typed << ": the other channel waited";
    }
}

osiTimer_t *noTimer(osiThread_t *, osiCallback_t, void *) { return nullptr; }

// Counts the test settings sent to the modem and, while `refuse` is set, has
// the modem refuse them; the modem's own call is put back at the end.
struct NstConfigWatch {
    static inline std::atomic<int> sent{0};
    static inline std::atomic<bool> refuse{false};
    decltype(sim::modem::rpc::cfw::calls().CFW_NstConfig) original = sim::modem::rpc::cfw::calls().CFW_NstConfig;

    NstConfigWatch()
    {
        sent = 0;
        refuse = false;
        sim::modem::rpc::cfw::calls().CFW_NstConfig = [call = original](CFW_NW_NST_TX_PARA_CONFIG *cfg,
                                                                         CFW_SIM_ID sim) -> int32_t {
            sent++;
            return refuse ? 1 : call(cfg, sim);
        };
    }
    ~NstConfigWatch() { sim::modem::rpc::cfw::calls().CFW_NstConfig = original; }
};

// The receive test's settle timer is made before the setting goes to the
// modem: when it cannot be made, the answer is error 50 and nothing was
// sent, the stored setting is the old one (the same command later does its
// modem call and reads a fresh RSSI, not the stored one), and a running
// reception keeps running.
TEST_F(RftestAt, ReceiveTestWithoutASettleTimerSendsNothing)
{
    struct Row {
        const char *typed;
        bool timerMade;
        std::string answer;
        int configs;    /* CFW_NstConfig calls the command made */
        uint16_t onoff; /* the stored receive setting afterwards: 0 running, 1 stopped */
    };
    const std::vector<Row> rows = {
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", false, cme(50), 0, 1},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", true, okAfter("+ZRXFTM: -70"), 1, 0},
        {"AT+ZRXFTM=\"GSM1800\",600,\"off\",-70,1", false, cme(50), 0, 0},
        {"AT+ZRXFTM=\"GSM1800\",600,\"off\",-70,1", true, line("OK"), 1, 1},
    };
    NstConfigWatch configs;
    std::vector<std::string> answers;
    std::vector<int> made;
    std::vector<uint16_t> onoffs;
    auto r = run([&] {
        ASSERT_EQ(exchange("AT+ZRFTESTMODE=1", 3000), line("OK"));
        for (const Row &row : rows) {
            rftest::gSettleTimerCreate = row.timerMade ? osiTimerCreate : noTimer;
            const int before = configs.sent;
            std::string answer = exchange(row.typed, 3000);
            rftest::gSettleTimerCreate = osiTimerCreate;
            const int sent = configs.sent - before;
            const uint16_t onoff = zorv_rftest_para_cfg.zorv_rxftm_para_config.onoff;
            sim::HostAllocScope host;
            answers.push_back(answer);
            made.push_back(sent);
            onoffs.push_back(onoff);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(std::string(rows[i].typed) + (rows[i].timerMade ? "" : ", no timer"));
        EXPECT_EQ(answers[i], rows[i].answer);
        EXPECT_EQ(made[i], rows[i].configs);
        EXPECT_EQ(onoffs[i], rows[i].onoff);
    }
}

TEST_F(RftestAt, SettingsSentToTheModem)
{
    CFW_NW_NST_TX_PARA_CONFIG gsm{}, lte{};
    auto r = run([&] {
        exchange("AT+ZRFTESTMODE=1", 3000);
        exchange("AT+ZRFTEST=\"GSM850\",200,\"on\",19,2,1,4", 3000);
        gsm = zorv_rftest_para_cfg.zorv_rftest_para_config;
        exchange("AT+ZRFTEST=\"GSM850\",200,\"off\",19,2,1,4", 3000);
        exchange("AT+ZRFTEST=\"LTE BAND1\",18300,\"on\",0,1", 3000);
        lte = zorv_rftest_para_cfg.zorv_rftest_para_config;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gsm.band, 850);
    EXPECT_EQ(gsm.TxRxmode, 2 + 1 * 4 + 240);
    EXPECT_EQ(gsm.bw, 0);
    EXPECT_EQ(gsm.onoff, 0);
    EXPECT_EQ(lte.band, 1);
    EXPECT_EQ(lte.channel, 300u);
    EXPECT_EQ(lte.bw, 3);
    EXPECT_EQ(lte.TxRxmode, 1);
}

TEST_F(RftestAt, PowerRangesPerBand)
{
    const std::vector<Exchange> expected = {
        // The modem keeps no range for a band until one is set: OK alone.
        {"AT+ZPWRBACKOFF=\"GSM900\"", line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM1800\"", line("OK")},
        {"AT+ZPWRBACKOFF=\"LTE3\"", line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM900\",34", cme(53)},
        {"AT+ZPWRBACKOFF=\"GSM1800\",31", cme(53)},
        {"AT+ZPWRBACKOFF=\"LTE67\"", cme(53)},
        {"AT+ZPWRBACKOFF=\"WCDMA1\"", cme(53)},
        {"AT+ZPWRBACKOFF=\"GSM900\",29,31", cme(53)},
        {"AT+ZPWRBACKOFF=\"GSM900\",29,9", line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM900\"", okAfter("+ZPWRBACKOFF: \"GSM900\",29,9")},
        {"AT+ZPWRBACKOFF=\"GSM900\",,11", line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM900\"", okAfter("+ZPWRBACKOFF: \"GSM900\",29,11")},
        {"AT+ZPWRBACKOFF=\"LTE3\",20,-10", line("OK")},
        {"AT+ZPWRBACKOFF=\"LTE3\"", okAfter("+ZPWRBACKOFF: \"LTE3\",20,-10")},
        {"AT+ZPWRBACKOFF=\"LTE3\",27", cme(53)},
        {"AT+ZPWRBACKOFF=\"LTE3\",1,2,3", cme(53)},
        {"AT+ZPWRBACKOFF?", line("ERROR")},
        {"AT+ZPWRGSM=1", line("OK")},
        {"AT+ZPWRGSM=2", cme(53)},
        {"AT+ZPWRGSM?", line("OK")},
    };
    std::vector<Exchange> got;
    std::string test;
    uint32_t gsmTx = 9;
    auto r = run([&] {
        runTable(expected, got, 3000);
        test = exchange("AT+ZPWRBACKOFF=?");
        gsmTx = world::maintValue(0, "gsmTx", 9);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_EQ(gsmTx, 1u);
    EXPECT_NE(test.find("+ZPWRBACKOFF: \"GSM1900\",(2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32),"), std::string::npos);
    EXPECT_NE(test.find("+ZPWRBACKOFF: \"LTE<x>\",(-42~26),(-42~26)\r\n\r\nOK"), std::string::npos) << test;
}

// +ZRFPWRCFG over the open API's range and boost: the band's defaults in
// dBm, a change read back from the modem's levels, refusals.
TEST_F(RftestAt, PowerConfigurationPerBand)
{
    const std::vector<Exchange> expected = {
        {"AT+ZRFPWRCFG=\"GSM900\"", okAfter("+ZRFPWRCFG: \"GSM900\",5,33")},
        {"AT+ZRFPWRCFG=\"GSM1800\"", okAfter("+ZRFPWRCFG: \"GSM1800\",0,30")},
        {"AT+ZRFPWRCFG=\"LTE3\"", okAfter("+ZRFPWRCFG: \"LTE3\",-43,23,0")},
        {"AT+ZRFPWRCFG=\"LTE2\"", cme(53)},
        {"AT+ZRFPWRCFG=\"GSM900\",7,29", line("OK")},
        {"AT+ZRFPWRCFG=\"GSM900\"", okAfter("+ZRFPWRCFG: \"GSM900\",7,29")},
        {"AT+ZRFPWRCFG=\"GSM900\",8", cme(53)},
        {"AT+ZRFPWRCFG=\"GSM900\",31,7", cme(53)},
        {"AT+ZRFPWRCFG=\"GSM900\",7,29,1", cme(53)},
        {"AT+ZRFPWRCFG=\"LTE3\",-20,20,2", line("OK")},
        {"AT+ZRFPWRCFG=\"LTE3\"", okAfter("+ZRFPWRCFG: \"LTE3\",-20,20,2")},
        {"AT+ZRFPWRCFG=\"LTE3\",,,", cme(53)},
        {"AT+ZRFPWRCFG=\"LTE3\",,30", cme(53)},
        {"AT+ZRFPWRCFG?", cme(52)},
        {"AT+ZPWRBACKOFF=\"LTE3\"", okAfter("+ZPWRBACKOFF: \"LTE3\",20,-20")},
    };
    std::vector<Exchange> got;
    std::string test, noRange, backoffNoRange, refused;
    auto r = run([&] {
        runTable(expected, got, 3000);
        test = attest::exchange("AT+ZRFPWRCFG=?");
        // A modem that keeps no range: the defaults, and OK alone for the
        // backoff query; a modem that refuses a range: error 50.
        world::setFault("CFW_GetRFFreqPwrRange", {world::FaultKind::Error, 0, 0});
        noRange = attest::exchange("AT+ZRFPWRCFG=\"GSM1800\"");
        backoffNoRange = attest::exchange("AT+ZPWRBACKOFF=\"GSM1800\"");
        world::clearFaults();
        world::setFault("CFW_SetRFFreqPwrRange", {world::FaultKind::Error, 1, 0});
        refused = attest::exchange("AT+ZRFPWRCFG=\"GSM900\",9,29");
        world::clearFaults();
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_NE(test.find("+ZRFPWRCFG: \"LTE<x>\",(-43~23),(-43~23),(0,2)\r\n\r\nOK"), std::string::npos) << test;
    EXPECT_EQ(noRange, okAfter("+ZRFPWRCFG: \"GSM1800\",0,30"));
    EXPECT_EQ(backoffNoRange, line("OK"));
    EXPECT_EQ(refused, cme(50));
}

// A setting the modem refused is not kept as the stored one: typed again,
// it goes to the modem again (and a reception reads a fresh level) instead
// of being answered from what never ran.
TEST_F(RftestAt, RefusedTestSettingIsNotKept)
{
    struct Row {
        const char *typed;
        bool refused;
        std::string answer;
        int configs; /* CFW_NstConfig calls the command made */
    };
    const std::vector<Row> rows = {
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1", true, cme(50), 1},
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1", false, line("OK"), 1},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", true, cme(50), 1},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", false, okAfter("+ZRXFTM: -70"), 1},
    };
    NstConfigWatch configs;
    std::vector<std::string> answers;
    std::vector<int> made;
    auto r = run([&] {
        ASSERT_EQ(exchange("AT+ZRFTESTMODE=1", 3000), line("OK"));
        for (const Row &row : rows) {
            configs.refuse = row.refused;
            const int before = configs.sent;
            std::string answer = exchange(row.typed, 3000);
            configs.refuse = false;
            const int sent = configs.sent - before;
            sim::HostAllocScope host;
            answers.push_back(answer);
            made.push_back(sent);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(std::string(rows[i].typed) + (rows[i].refused ? ", refused" : ""));
        EXPECT_EQ(answers[i], rows[i].answer);
        EXPECT_EQ(made[i], rows[i].configs);
    }
}

// What the modem refuses is answered as an error, never OK, and changes
// nothing: the GSM transmit switch stays where it was.
TEST_F(RftestAt, ModemRefusalsAreNotAnsweredOk)
{
    struct Row {
        const char *call; // refused by the modem, or nullptr
        std::string typed;
        std::string answer;
        uint32_t gsmTx; // the switch afterwards
    };
    const std::vector<Row> rows = {
        {nullptr, "AT+ZPWRGSM=0", line("OK"), 0},
        {"CFW_NwSetGsmTx", "AT+ZPWRGSM=1", cme(50), 0},
        {nullptr, "AT+ZPWRGSM=1", line("OK"), 1},
        {"CFW_NwSetGsmTx", "AT+ZPWRGSM=0", cme(50), 1},
    };
    std::vector<std::string> answers;
    std::vector<uint32_t> switches;
    auto r = run([&] {
        for (const Row &row : rows) {
            if (row.call != nullptr)
                world::setFault(row.call, {world::FaultKind::Error, 23, 0});
            std::string answer = attest::exchange(row.typed);
            world::clearFaults();
            const uint32_t tx = world::maintValue(0, "gsmTx", 9);
            sim::HostAllocScope host;
            answers.push_back(answer);
            switches.push_back(tx);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(answers[i], rows[i].answer) << rows[i].typed;
        EXPECT_EQ(switches[i], rows[i].gsmTx) << rows[i].typed;
    }
}

// Where the factory's radio commands may change the radio.
struct GateCase {
    const char *name;
    osiBootMode_t mode;
    bool unlocked;
    bool allowed;
};

class RftestGate : public RftestAt, public ::testing::WithParamInterface<GateCase> {
protected:
    void start() override
    {
        RftestAt::start();
        osiSetBootMode(GetParam().mode);
        drvDebugAccessSetUnlocked(GetParam().unlocked);
    }
};

// Test mode, transmission, reception and the power settings change the radio
// only where the NV and calibration writes may: a normal boot answers
// +CME ERROR: 3 and nothing reaches the modem, while the queries answer in
// every boot and leaving the test mode is never refused.
TEST_P(RftestGate, ChangesOnlyInProductionAndDebugBoots)
{
    const bool allowed = GetParam().allowed;
    const std::string refused = cme(3);
    const std::vector<Exchange> expected = {
        {"AT+ZRFTESTMODE=1", allowed ? line("OK") : refused},
        {"AT+ZRFTESTMODE?", okAfter(allowed ? "+ZRFTESTMODE: 1" : "+ZRFTESTMODE: 0")},
        // With test mode off (refused above) these answer ERROR as ever.
        {"AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1", allowed ? line("OK") : line("ERROR")},
        {"AT+ZRXFTM=\"GSM1800\",600,\"on\",-70,1", allowed ? okAfter("+ZRXFTM: -70") : line("ERROR")},
        {"AT+ZRFTEST=\"GSM900\",1000,\"off\",10,1", allowed ? line("OK") : line("ERROR")},
        {"AT+ZRFTESTMODE=0", line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM900\",29,9", allowed ? line("OK") : refused},
        {"AT+ZPWRBACKOFF=\"GSM900\"", allowed ? okAfter("+ZPWRBACKOFF: \"GSM900\",29,9") : line("OK")},
        {"AT+ZPWRBACKOFF=\"GSM900\",34", cme(53)},
        {"AT+ZRFPWRCFG=\"GSM900\",7,29", allowed ? line("OK") : refused},
        {"AT+ZRFPWRCFG=\"GSM900\"", okAfter(allowed ? "+ZRFPWRCFG: \"GSM900\",7,29" : "+ZRFPWRCFG: \"GSM900\",5,33")},
        {"AT+ZPWRGSM=1", allowed ? line("OK") : refused},
        {"AT+ZPWRGSM=2", cme(53)},
        {"AT+ZPWRGSM?", line("OK")},
    };
    std::vector<Exchange> got;
    uint32_t gsmTx = 0;
    auto r = run([&] {
        runTable(expected, got, 3000);
        gsmTx = world::maintValue(0, "gsmTx", 9);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_EQ(gsmTx, allowed ? 1u : 9u) << "the GSM transmit switch reached the modem";
}

INSTANTIATE_TEST_SUITE_P(Boots, RftestGate,
                         ::testing::Values(GateCase{"NormalBoot", OSI_BOOTMODE_NORMAL, false, false},
                                           GateCase{"CalibrationBoot", OSI_BOOTMODE_CALIB, false, true},
                                           GateCase{"CalibrationPostBoot", OSI_BOOTMODE_CALIB_POST, false, true},
                                           GateCase{"BasebandTestBoot", OSI_BOOTMODE_BBAT, false, true},
                                           GateCase{"NormalBootUnlocked", OSI_BOOTMODE_NORMAL, true, true}),
                         [](const ::testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

// A test started while the unlock was on: once it is off again, the running
// test is not changed from a channel, but leaving the test mode still is
// allowed (it returns the radio to normal service).
TEST_F(RftestAt, RunningTestAfterTheUnlockEnds)
{
    std::vector<std::string> got;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        drvDebugAccessSetUnlocked(true);
        std::vector<std::string> answers;
        answers.push_back(exchange("AT+ZRFTESTMODE=1", 3000));
        answers.push_back(exchange("AT+ZRFTEST=\"GSM900\",1000,\"on\",10,1", 3000));
        drvDebugAccessSetUnlocked(false);
        answers.push_back(exchange("AT+ZRFTEST=\"GSM900\",1000,\"off\",10,1", 3000));
        answers.push_back(exchange("AT+ZRFTESTMODE=0", 3000));
        answers.push_back(exchange("AT+ZRFTESTMODE?", 3000));
        sim::HostAllocScope host;
        got = answers;
    });
    ASSERT_TRUE(r.finished);
    const std::vector<std::string> expected = {line("OK"), line("OK"), cme(3), line("OK"), okAfter("+ZRFTESTMODE: 0")};
    EXPECT_EQ(got, expected);
}

} // namespace

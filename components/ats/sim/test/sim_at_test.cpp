// The identity and SIM commands typed on UART1 and answered through the real
// engine, the modem-services client and the RPC channel by the modem model's
// world: a PIN-locked card counted down to its PUK, a removed card, APDUs on
// the basic channel, logical channels kept to the AT channel that opened them.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "ats_id.h"
#include "ats_sim.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "ml.h"
#include "nvm.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "cfw_rpc_modem.h"
#include "cfw_event.h"
#include "sim_modem_world.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "drv_gpio.h"
#include "osi_sysnv.h"
#include "sim_gpio.h"
#include "vfs.h"
#include "zv_sim.h"
#include "ats_nw.h"
#include "ats_cfw.h"
#include "srv_sim_detect.h"
#include "zv_nw.h"
#include "zv_dev.h"

/* The functionality level stored before the last change (the AT side's). */
extern "C" uint8_t zv_dev_last_cfun;

namespace {

using namespace attest;
namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// EF MSISDN's first record as the world's card holds it: the name, the
// number's length and type, its swapped digits.
const std::string kMsisdnRecord1 = "4F776E206E756D626572FFFFFFFF07915155100021F3FFFFFFFFFFFF";

class SimAt : public ModemWorldAt {
protected:
    void SetUp() override
    {
        ModemWorldAt::SetUp();
        zorv_production_mode = 0;
    }
    void TearDown() override
    {
        ModemWorldAt::TearDown();
        zorv_production_mode = 0;
    }

    // The SIM commands start without the network part: the card's own
    // folders, modem requests numbered by the model, and ZV_ATC's answers
    // handled as the data engine's start leaves them.
    void start() override
    {
        startSettingsAndModem({"/config", "/factory"});
        if (HasFatalFailure())
            return;
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_GetFreeUTI = [n = uint8_t(0)](uint32_t, uint8_t *uti) mutable {
                *uti = ++n;
                return 0u;
            };
        }
        openUart1Channel();
        if (HasFatalFailure())
            return;
        // As the data engine's start does: answers to ZV_ATC's requests
        // go to ZUTIHandle.
        cfwDispatchSetNoWaitThreads(zorv_at_get_engine_id(), nullptr);
        ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
        settleWithoutEcho();
    }

    // Types every row and collects what came back.
    void expectAll(const std::vector<Exchange> &rows, const std::function<void(size_t)> &before = nullptr)
    {
        std::vector<std::string> got;
        auto r = run([&] {
            for (size_t i = 0; i < rows.size(); i++) {
                if (before)
                    before(i);
                std::string answer = exchange(rows[i].typed);
                sim::HostAllocScope host;
                got.push_back(answer);
            }
        });
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(got.size(), rows.size());
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(got[i], rows[i].answer) << rows[i].typed;
    }
};

// +ZESIM reads the EID over a logical channel: an eUICC gives it; a plain
// UICC refuses the ISD-R with its status word; a card that answers without
// data has no eUICC behind it.
TEST_F(SimAt, EidOfTheCard)
{
    std::string euicc, plain, noData;
    auto r = run([&] {
        zv_sim_init();
        world::SimCard card;
        {
            sim::HostAllocScope host;
            card.eid = "89049032123451234512345678901235";
        }
        world::simRemoved(0);
        world::simInserted(0, card);
        osiThreadSleep(100);
        euicc = exchange("AT+ZESIM=\"eid\"", 1000);
        {
            sim::HostAllocScope host;
            card.eid = "";
        }
        world::simRemoved(0);
        world::simInserted(0, card);
        osiThreadSleep(100);
        plain = exchange("AT+ZESIM=\"EID\"", 1000);
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_SimTPDUCommand = [](uint8_t *, uint16_t, uint8_t, uint16_t uti,
                                                        CFW_SIM_ID sim) -> uint32_t {
                sim::modem::post([=] {
                    modem::cfw::sendEvent_EV_CFW_SIM_TPDU_COMMAND_RSP(0x9000, 0x9000u << 16,
                                                                     CFW_EVENT_PARAM3(sim, 0, uti), nullptr, nullptr);
                });
                return 0;
            };
        }
        noData = exchange("AT+ZESIM=\"eid\"", 1000);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(euicc, okAfter("+ZESIM: \"eid\",0,\"89049032123451234512345678901235\""));
    EXPECT_EQ(plain, okAfter("+ZESIM: \"eid\",1,\"2\",\"6A82\""));
    EXPECT_EQ(noData, okAfter("+ZESIM: \"eid\",2,\"1\",\"127\""));
}

TEST_F(SimAt, IdentityTexts)
{
    expectAll({
        {"AT+CGMI", okAfter("Zorvane")},
        {"AT+GMI", okAfter("Zorvane")},
        {"AT+CGMM", okAfter("KX310N")},
        {"AT+CGMR", okAfter("KX310NTRBBR05A01M08_TEST0222")},
        {"AT+CGMR?", cme(49)},
        {"AT+CGMI=?", line("OK")},
        {"ATI", okAfter("Zorvane\r\nKX310N\r\nRevision: KX310NTRBBR05A01M08_TEST0222")},
        {"AT+CSUB", okAfter("SubEdition: V01")},
        {"AT+ZINF", okAfter("FFF")},
        {"AT+ZGMR=?", okAfter("+ZGMR=?")},
        {"AT+CGSN=?", okAfter("+CGSN: (0,1)")},
        {"AT+GSN=?", okAfter("+GSN: (0,1)")},
        {"AT+ZGSN=?", line("OK")},
        {"AT+ZGSN=1", cme(49)},
        {"AT+CGSN=2", cme(53)},
        {"AT+CGSN?", cme(49)},
        {"AT+EGMR=?", okAfter("+EGMR: (0,1),(5,7,9,10)")},
        {"AT+EGMR=0,8", cme(53)},
        {"AT+EGMR=0,6", cme(53)},
        {"AT+EGMR=0,9", okAfter("+EGMR: \"01\"")},
        {"AT+ZSVN?", okAfter("+ZSVN: \"01\"")},
    });
}

// No IMEI stored: an error, never a made-up number.
TEST_F(SimAt, ImeiReadFailureIsAnError)
{
    expectAll({
        {"AT+CGSN", cme(50)},
        {"AT+CGSN=1", cme(50)},
        {"AT+ZGSN", cme(50)},
        {"AT+EGMR=0,7", cme(50)},
        {"AT+EGMR=0,10", cme(50)},
        {"AT+CGSN=0", cme(50)},
        {"AT+EGMR=0,5", okAfter("+EGMR: \"\"")},
    });
}

// The serial number lives in the factory's phase-check record: written only
// in production mode and only into a record the factory made; a shorter
// serial replaces a longer one whole.
TEST_F(SimAt, SerialNumberInThePhaseCheckRecord)
{
    const std::vector<Exchange> rows = {
        {"AT+EGMR=1,5,\"KX310N0001\"", cme(3)},
        {"AT+EGMR=1,5,\"KX310N0001\"", cme(50)}, // production mode, no record yet
        {"AT+CGSN=0", okAfter("+CGSN: \"\"")},   // the factory's blank record
        {"AT+EGMR=1,5,\"KX310N00000000000000001\"", line("OK")},
        {"AT+CGSN=0", okAfter("+CGSN: \"KX310N00000000000000001\"")},
        {"AT+EGMR=1,5,\"KX310N000000000000000012\"", cme(53)},
        {"AT+EGMR=0,5", okAfter("+EGMR: \"KX310N00000000000000001\"")},
        {"AT+EGMR=1,5,\"SHORT\"", line("OK")},
        {"AT+EGMR=0,5", okAfter("+EGMR: \"SHORT\"")},
        {"AT+GSN=0", okAfter("+GSN: \"SHORT\"")},
    };
    expectAll(rows, [](size_t i) {
        if (i == 1)
            zorv_production_mode = 1;
        if (i == 2) {
            phaseCheckHead_t blank;
            memset(&blank, 0xFF, sizeof blank);
            ASSERT_TRUE(nvmWritePhaseCheck(&blank));
        }
    });
}

// The open API reads the same serial: an error without the record, empty
// for the factory's blank record, the serial once written; never cut short.
TEST_F(SimAt, OpenApiSerialNumber)
{
    uint32_t rcNone = 0, rcBlank = 1, rcSet = 1, rcShort = 0, rcNull = 0;
    std::string blank = "x", set;
    auto r = run([&] {
        char buf[32];
        rcNone = zv_dev_get_sn(buf, sizeof buf, 0);
        phaseCheckHead_t head;
        memset(&head, 0xFF, sizeof head);
        ASSERT_TRUE(nvmWritePhaseCheck(&head));
        rcBlank = zv_dev_get_sn(buf, sizeof buf, 0);
        {
            sim::HostAllocScope host;
            blank = buf;
        }
        zorv_production_mode = 1;
        ASSERT_EQ(nvmWriteSN(0, "KX310N0001", 10), 10);
        rcSet = zv_dev_get_sn(buf, sizeof buf, 0);
        char small[10];
        rcShort = zv_dev_get_sn(small, sizeof small, 0);
        rcNull = zv_dev_get_sn(nullptr, 8, 0);
        sim::HostAllocScope host;
        set = buf;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcNone, uint32_t(ZV_DEV_SN_GET_ERR));
    EXPECT_EQ(rcBlank, 0u);
    EXPECT_EQ(blank, "");
    EXPECT_EQ(rcSet, 0u);
    EXPECT_EQ(set, "KX310N0001");
    EXPECT_EQ(rcShort, uint32_t(ZV_DEV_INVALID_PARAM_ERR)) << "10 characters and no room for the end";
    EXPECT_EQ(rcNull, uint32_t(ZV_DEV_MEM_ADDR_NULL_ERR));
}

// Identity writes need the production mode; there the check digit is
// always computed, whatever 15th digit was typed.
TEST_F(SimAt, IdentityWritesOnlyInProductionMode)
{
    const std::vector<Exchange> rows = {
        {"AT+EGMR=1,7,\"49015420323751\"", cme(3)},
        {"AT+ZSVN=\"02\"", cme(3)},
        {"AT+CGSN", cme(50)},
        // production mode from here on
        {"AT+EGMR=1,7,\"490154203237519\"", line("OK")},
        {"AT+CGSN", okAfter("490154203237518")},
        {"AT+ZGSN", okAfter("+ZGSN: 490154203237518")},
        {"AT+CGSN=1", okAfter("+CGSN: \"490154203237518\"")},
        {"AT+EGMR=0,7", okAfter("+EGMR: \"490154203237518\"")},
        {"AT+EGMR=1,7,\"4901542032375\"", cme(53)},
        {"AT+EGMR=1,7,\"49015420323751A\"", cme(53)},
        {"AT+EGMR=1,10,\"35209900176148\"", line("OK")},
        {"AT+EGMR=0,10", okAfter("+EGMR: \"352099001761481\"")},
        {"AT+ZSVN=\"1\"", line("ERROR")},
        {"AT+ZSVN=\"02\"", line("OK")},
        {"AT+ZSVN?", okAfter("+ZSVN: \"02\"")},
        {"AT+EGMR=0,9", okAfter("+EGMR: \"02\"")},
        {"AT+ZSVN=\"ff\"", line("OK")},
        {"AT+EGMR=0,9", okAfter("+EGMR: \"01\"")},
    };
    expectAll(rows, [](size_t i) {
        if (i == 3)
            zorv_production_mode = 1;
    });
}

TEST(ImeiCheckDigit, Luhn)
{
    EXPECT_EQ(utiAddImeiCheckSum("49015420323751", 14), '8');
    EXPECT_EQ(utiAddImeiCheckSum("35209900176148", 14), '1');
    EXPECT_EQ(utiAddImeiCheckSum("3520990017614", 13), 0);
    EXPECT_EQ(utiAddImeiCheckSum("3520990017614x", 14), 0);
    EXPECT_TRUE(utiImeiIsValidate("123", 3));
    EXPECT_FALSE(utiImeiIsValidate("12a", 3));
    EXPECT_FALSE(utiImeiIsValidate("1234", 3));
}

// The emergency numbers: only what the answer holds is read.
TEST(SimEcc, DecodersStayInsideTheAnswer)
{
    AT_SIM_EMC_NUM_LIST_INFO list;
    // USIM: two records of 5 bytes (number, one alpha byte, category).
    const uint8_t usim[] = {107, 0, 2, 5, 0x11, 0xF2, 0xFF, 'P', 0x01, 0xFF, 0xFF, 0xFF, 'X', 0x00};
    ASSERT_TRUE(atDecodeUsimEcc(usim, sizeof usim, &list));
    EXPECT_EQ(list.validate_num, 1);
    EXPECT_EQ(list.sim_emc_num_info[0].emg_num[0], 0x11);
    EXPECT_TRUE(list.sim_emc_num_info[0].alpha_id_flag);
    EXPECT_EQ(list.sim_emc_num_info[0].alpha_id_len, 1);
    EXPECT_EQ(list.sim_emc_num_info[0].alpha_id[0], 'P');
    EXPECT_EQ(list.sim_emc_num_info[0].ecc_category, 0x01);
    EXPECT_EQ(list.sim_emc_num_info[1].emg_num[0], 0xFF) << "an empty record keeps its place";

    struct Bad {
        std::vector<uint8_t> data;
        bool usim;
    };
    const std::vector<Bad> bad = {
        {{107, 0, 3, 5, 0x11, 0xF2, 0xFF, 'P', 0x01, 0x99, 0xF9, 0xFF, 'X', 0x00}, true}, // 3 records said, 2 there
        {{107, 0, 1, 3, 0x11, 0xF2, 0xFF}, true},                                      // no room for a category
        {{107, 0, 1}, true},
        {{41, 30, 0, 0, 0x11, 0xF2, 0xFF}, false}, // 30 bytes said, 3 there
        {{41, 0}, false},
    };
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        memset(&list, 0xEE, sizeof list);
        const bool ok = bad[i].usim ? atDecodeUsimEcc(bad[i].data.data(), bad[i].data.size(), &list)
                                    : atDecodeSimEcc(bad[i].data.data(), bad[i].data.size(), &list);
        EXPECT_FALSE(ok);
        EXPECT_EQ(list.validate_num, 0);
    }

    // SIM: the list ends at the first empty number, whatever follows.
    const uint8_t sim[] = {41, 9, 0, 0, 0x11, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0x99, 0xF9, 0xFF};
    ASSERT_TRUE(atDecodeSimEcc(sim, sizeof sim, &list));
    EXPECT_EQ(list.validate_num, 1);
    // At most 15 numbers.
    std::vector<uint8_t> many = {41, 60, 0, 0};
    for (int i = 0; i < 20; i++)
        many.insert(many.end(), {0x11, 0xF2, 0xFF});
    ASSERT_TRUE(atDecodeSimEcc(many.data(), many.size(), &list));
    EXPECT_EQ(list.validate_num, 15);
}

TEST_F(SimAt, ReadyCardIdentity)
{
    expectAll({
        {"AT+CPIN?", okAfter("+CPIN: READY")},
        {"AT+CIMI", okAfter("001010123456789")},
        {"AT+CIMI=?", line("OK")},
        {"AT+CIMI?", cme(49)},
        {"AT+CCID", okAfter("+CCID: 89860012345678901230")},
        {"AT+ICCID", okAfter("+ICCID: 89860012345678901230")},
        {"AT+ZCCID", okAfter("+ZCCID: 89860012345678901230")},
        {"AT+CCID?", cme(53)},
        // The world's card has no EID: an error, not an empty number.
        {"AT+CEID", cme(50)},
        {"AT+ZPINC?", okAfter("+ZPINC: \"SC\",3,10\r\n+ZPINC: \"P2\",3,10")},
        {"AT+ZPINC=\"p2\"", okAfter("+ZPINC: \"P2\",3,10")},
        {"AT+ZPINC=\"AO\"", cme(53)},
        {"AT+ZPINC", cme(53)},
        {"AT+ZPINC=?", okAfter("+ZPINC: (\"SC\",\"P2\")")},
        {"AT^CPINC", okAfter("^CPINC:3,10,3,10")},
        {"AT+CPINR=\"SIM PUK\"", okAfter("+CPINR: SIM PUK,10,10")},
        {"AT+CPINR=\"SIM*\"", line("+CPINR: SIM PIN,3,3") + "+CPINR: SIM PUK,10,10\r\n" +
                                  "+CPINR: SIM PIN2,3,3\r\n+CPINR: SIM PUK2,10,10\r\n" + line("OK")},
        {"AT+CPINR=\"PH-SIM PIN\"", cme(49)},
        {"AT+CPINR=\"XYZ\"", cme(53)},
        {"AT+CPIN2?", okAfter("+CPIN2: READY")},
        {"AT+CLCK=\"SC\",2", okAfter("+CLCK: 0")},
        {"AT+CLCK=?", okAfter("+CLCK: (\"SC\",\"FD\",\"AO\",\"OX\",\"OI\")")},
        {"AT+CPWD=?", okAfter("+CPWD: (\"SC\",8),(\"P2\",8)")},
        {"AT+ZSIMPLMNINFO", okAfter("+ZSIMPLMNINFO: 001,01,2")},
        {"AT+ZSIMWRITECNT", okAfter("+ZSIMWRITECNT: 0")},
        {"AT+ZWRITESIM?", okAfter("+ZWRITESIM: 0xFFFF,0,0\r\n0x6f5b,0,0\r\n0x6f7b,0,0\r\n0x6f7e,0,0\r\n"
                                  "0x6f73,0,0\r\n0x6f08,0,0\r\n0x6f09,0,0\r\n0x6fe4,0,0\r\n0x6fe3,0,0")},
        {"AT+ZESIM=?", okAfter("+ZESIM: \"eid\"")},
        {"AT+ZESIM=\"iccid\"", cme(53)},
        {"AT+ZDSIM?", okAfter("+ZDSIM: 0")},
        {"AT+ZDSIM=1", cme(4)},
        {"AT+ZDSIM=0", line("OK")},
        {"AT+ZDSIM", cme(52)},
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 0,1")},
        {"AT+ZSIMSTAT=1", line("OK")},
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 1,1")},
        {"AT+ZSIMSTAT=2", cme(53)},
        {"AT+COCSIM=1", line("OK")},
        {"AT+COCSIM=0", line("OK")},
        {"AT+COCSIM=2", cme(53)},
        {"AT+COCSIM=?", cme(49)},
        // The world's card has no CDMA application.
        {"AT+CIMIM", cme(50)},
        {"AT+CIMIM=?", line("OK")},
        // The world's card holds its own number in EF MSISDN.
        {"AT+CNUM", okAfter("+CNUM: \"Own number\",\"+15550100123\",145")},
    });
}

// A setting its file could not keep is refused and undone, not answered
// OK: the next start would not find it.
TEST_F(SimAt, SettingsThatCannotBeStoredAreRefused)
{
    const std::vector<Exchange> rows = {
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 0,1")},
        {"AT+ZSIMSTAT=1", cme(50)}, // the disk refuses every write
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 0,1")},
        {"AT+ZSIMSTAT=1", line("OK")},
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 1,1")},
    };
    expectAll(rows, [](size_t i) { gDisk.read_only = i == 1; });
}

// Call barring goes to the network's supplementary services: the status
// per facility and class, a wrong barring password refused, the groups only
// unlocking; what the network keeps is checked in its world.
TEST_F(SimAt, CallBarring)
{
    const std::vector<Exchange> rows = {
        {"AT+CLCK=\"AO\",2", okAfter("+CLCK:0,11")},
        {"AT+CLCK=\"AO\",1,\"0000\"", line("OK")},
        {"AT+CLCK=\"ao\",2", okAfter("+CLCK:1,11")},
        {"AT+CLCK=\"AG\",2", okAfter("+CLCK:1,11")},
        {"AT+CLCK=\"AC\",2", okAfter("+CLCK:0,11")},
        {"AT+CLCK=\"AO\",2,2", okAfter("+CLCK:1,20")},
        {"AT+CLCK=\"IR\",1,\"0000\",1", line("OK")},
        {"AT+CLCK=\"OI\",1,\"9999\"", cme(50)}, // the network's negative password check
        {"AT+CLCK=\"AB\",1,\"0000\"", cme(50)}, // a group cannot be locked
        {"AT+CLCK=\"AO\",1", cme(53)},             // no password
        {"AT+CLCK=\"AO\",1,\"00a0\"", cme(53)},
        {"AT+CLCK=\"AO\",1,0000", cme(53)}, // unquoted
        {"AT+CLCK=\"AO\",3,\"0000\"", cme(53)},
        {"AT+CLCK=\"XY\",2", cme(53)},
        {"AT+CLCK=\"AO\",2,1,1", cme(53)},
        {"AT+CLCK=\"AB\",0,\"0000\"", line("OK")},
        {"AT+CLCK=\"AI\",2", okAfter("+CLCK:0,11")},
        {"AT+CLCK=\"AO\",2", okAfter("+CLCK:0,11")},
    };
    std::set<uint16_t> barredBefore, barredAfter;
    expectAll(rows, [&](size_t i) {
        sim::HostAllocScope host;
        if (rows[i].typed == "AT+CLCK=\"AB\",0,\"0000\"")
            barredBefore = world::snapshot(0).barred;
        if (i + 1 == rows.size())
            barredAfter = world::snapshot(0).barred;
    });
    const std::set<uint16_t> barred = {('A' << 8) | 'O', ('I' << 8) | 'R'};
    EXPECT_EQ(barredBefore, barred);
    EXPECT_TRUE(barredAfter.empty());
}

// +ZSPN: the card's EF SPN (its display bit and the name up to 0xFF), the
// registered operator beside it, a UCS-2 name as hex of its characters, a
// coding that does not fit refused, and no operator while not registered.
TEST_F(SimAt, ServiceProviderName)
{
    // EF SPN is written through +CRSM (UPDATE BINARY, 17 bytes) between rows.
    auto spn = [](uint8_t display, const std::vector<uint8_t> &name) {
        std::string hex;
        char b[3];
        snprintf(b, sizeof b, "%02X", display);
        hex += b;
        for (size_t i = 0; i < 16; i++) {
            snprintf(b, sizeof b, "%02X", i < name.size() ? name[i] : 0xFF);
            hex += b;
        }
        return "AT+CRSM=214,28486,0,0,17,\"" + hex + "\"";
    };
    const std::vector<uint8_t> ascii = {'M', 'y', 'S', 'P'};
    const std::vector<uint8_t> ucs81 = {0x81, 0x02, 0x08, 'A', 0x81}; // base 0x0400: 'A' and U+0401
    const std::vector<uint8_t> tooMany = {0x81, 0x0A, 0x08, 'A'};        // 10 characters announced
    const std::vector<uint8_t> badTag = {0x83, 0x01, 'A'};
    const std::vector<Exchange> rows = {
        {"AT+ZSPN?", okAfter("+ZSPN: \"Test Network\",0")},
        {"AT+ZSPN", okAfter("+ZSPN: \"Test Network\",\"TestNet\",\"Test Network\",0,\"00101\"")},
        {"AT+ZSPN=?", line("OK")},
        {"AT+ZSPN=1", cme(4)},
        {spn(1, ascii), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN?", okAfter("+ZSPN: \"MySP\",1")},
        {spn(0, {}), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN?", okAfter("+ZSPN: \"\",0")},
        {spn(0, ucs81), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN?", okAfter("+ZSPN: \"00410401\",0")},
        {"AT+ZSPN", okAfter("+ZSPN: \"00540065007300740020004E006500740077006F0072006B\",\"0054006500730074004E00650074\","
                            "\"00410401\",1,\"00101\"")},
        {spn(0, tooMany), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN?", cme(50)},
        {spn(0, badTag), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN?", cme(50)},
        {spn(0, ascii), okAfter("+CRSM: 144,0")},
        {"AT+ZSPN", cme(3)}, // the network is gone (below)
        {"AT+ZSPN?", okAfter("+ZSPN: \"MySP\",0")},
    };
    expectAll(rows, [&](size_t i) {
        if (rows[i].typed == "AT+ZSPN" && i + 2 == rows.size()) {
            world::setRegistration(0, world::Reg::Searching);
            osiThreadSleep(50);
        }
    });
}

std::vector<std::pair<int, int>> gHotPlugSeen;

void hotPlugCb(uint8_t nSim, uint8_t status)
{
    sim::HostAllocScope host;
    gHotPlugSeen.push_back({nSim, status});
}

// SIM hot-plug: with detection on for SIM 0 (GPIO 4, a card pulls it low),
// taking the card out shows +ZSIMSTAT and +SIMSTAT, the AT side takes the
// card as gone and the modem hears that the slot emptied; putting it back
// is reported after its debounce and the card starts again. The
// application's callback sees both.
TEST_F(SimAt, HotPlugRemovalAndInsertion)
{
    gHotPlugSeen.clear();
    std::string removed, cpinGone, inserted, cpinBack;
    bool cardOffAfterRemoval = false, cardOnAfterInsertion = false;
    uint32_t rcEnable = 1;
    auto r = run([&] {
        zorv_drvGpioInit(0);
        zorv_sim_hotplug_interruput_init();
        zv_sim_hotplug_register_cb(hotPlugCb);
        const zv_sim_hotplug_gpio_s line = {4, LVL_LOW};
        rcEnable = zv_sim_set_hotplug(0, ZV_SIM_HOTPLUG_ENABLE, &line);
        exchange("AT+ZSIMSTAT=1");
        // The card leaves: its holder's line goes high, the modem's card goes.
        sim::gpio::drive(4, true);
        world::simRemoved(0);
        std::string a = take(500);
        std::string b = exchange("AT+CPIN?");
        cardOffAfterRemoval = !world::snapshot(0).cardPowered;
        sim::gpio::drive(4, false);
        world::simInserted(0);
        std::string c = take(1500);
        std::string d = exchange("AT+CPIN?", 500);
        cardOnAfterInsertion = world::snapshot(0).cardPowered;
        zv_sim_hotplug_register_cb(nullptr);
        zv_sim_set_hotplug(0, ZV_SIM_HOTPLUG_DISABLE, nullptr);
        sim::HostAllocScope host;
        removed = a;
        cpinGone = b;
        inserted = c;
        cpinBack = d;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcEnable, 0u);
    EXPECT_NE(removed.find("\r\n+ZSIMSTAT: 1,0\r\n"), std::string::npos) << removed;
    EXPECT_NE(removed.find("\r\n+SIMSTAT: 1,0\r\n"), std::string::npos) << removed;
    EXPECT_EQ(cpinGone, cme(10));
    EXPECT_TRUE(cardOffAfterRemoval);
    EXPECT_NE(inserted.find("\r\n+ZSIMSTAT: 1,1\r\n"), std::string::npos) << inserted;
    EXPECT_NE(inserted.find("\r\n+SIMSTAT: 1,1\r\n"), std::string::npos) << inserted;
    EXPECT_NE(cpinBack.find("+CPIN: READY"), std::string::npos) << cpinBack;
    EXPECT_TRUE(cardOnAfterInsertion);
    const std::vector<std::pair<int, int>> calls = {{0, 0}, {0, 1}};
    EXPECT_EQ(gHotPlugSeen, calls);
}

// What a card leaving takes with it: the remembered ICCID (forgotten on the
// AT event thread, whoever asks) so the next card is not compared with it,
// and the registration reject status, also cleared when the radio goes off.
// A card coming back while the AT side still counts it changes neither.
TEST_F(SimAt, CardLeavingForgetsIccidAndRejectStatus)
{
    struct Case {
        const char *name;
        void (*action)();
        bool iccidKept;
        uint8_t rejectAfter;
    };
    const Case cases[] = {
        {"insertion of a counted card", [] { atCfwSimHotPlugCB(1, true); }, true, 3},
        {"radio off", [] { atSetFlightModeFlag(0, 0); }, true, 0},
        {"radio on", [] { atSetFlightModeFlag(1, 0); }, true, 3},
        {"card switched off elsewhere", [] { zorv_active_sim_poweroff(0); }, false, 3},
        /* Last: the modem hears the slot emptied. */
        {"removal the AT side already saw", [] { atCfwSimHotPlugCB(1 | SRV_SIM_DETECT_AT_DROPPED, false); }, false, 0},
        /* The open API's radio off, with no card start for the AT side to
         * undo: only the notice forgets the ICCID. */
        {"open API radio off",
         [] {
             gAtCfwCtx.init_status[0] = 0;
             zorv_cfw_init_done[0] = 0;
             zv_dev_last_cfun = 1;
             zorv_notify_sim_detect(0, 0);
         },
         false, 3},
    };
    const char *kIccid = "89860000000000000001";
    struct Seen {
        std::string iccid;
        uint32_t rejectRc;
        uint8_t reject;
    };
    std::vector<Seen> seen;
    uint32_t modeOffRc = 0;
    auto r = run([&] {
        exchange("AT");
        zv_nw_set_cxreg_mode(0, 1);
        for (const Case &c : cases) {
            strcpy(pre_iccid[0], kIccid);
            zv_nw_set_cxreg_reject_status(0, 3);
            c.action();
            exchange("AT"); /* the AT event thread has run what was queued */
            Seen one = {};
            one.rejectRc = zv_nw_get_cxreg_reject_status(0, &one.reject);
            sim::HostAllocScope host;
            one.iccid = pre_iccid[0];
            seen.push_back(one);
        }
        zv_nw_set_cxreg_mode(0, 0);
        uint8_t unused = 0;
        modeOffRc = zv_nw_get_cxreg_reject_status(0, &unused);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].iccid, cases[i].iccidKept ? kIccid : "");
        EXPECT_EQ(seen[i].rejectRc, 0u);
        EXPECT_EQ(seen[i].reject, cases[i].rejectAfter);
    }
    EXPECT_EQ(modeOffRc, 0x86000001u) << "no reject status while the CxREG mode is 0";
}

// The CxREG mode outlives a restart in its file, one byte per SIM; a value
// no mode has reads back as 0, and a missing file is an error that changes
// nothing.
TEST_F(SimAt, CxregModeKeptInItsFile)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> file; /* empty: no file */
        uint32_t loadRc;
        uint8_t mode; /* SIM 0's after the load */
    };
    const Case cases[] = {
        {"mode 1", {1, 0}, 0, 1},
        {"mode 0", {0, 1}, 0, 0},
        {"no such mode", {7, 0}, 0, 0},
        {"short", {1}, 0x86000001u, 1},
        {"missing", {}, 0x86000001u, 1},
    };
    const char *kFile = "/config/zv_nw_cxreg_mode";
    std::vector<std::pair<uint32_t, uint8_t>> got;
    uint8_t written[2] = {0xEE, 0xEE};
    uint32_t badMode = 0, badSim = 0;
    auto r = run([&] {
        zv_nw_set_cxreg_mode(0, 1);
        vfs_sfile_read(kFile, written, sizeof written);
        badMode = zv_nw_set_cxreg_mode(0, 2);
        badSim = zv_nw_set_cxreg_mode(2, 1);
        for (const Case &c : cases) {
            zv_nw_set_cxreg_mode(0, 1);
            vfs_unlink(kFile);
            if (!c.file.empty())
                vfs_sfile_write(kFile, c.file.data(), c.file.size());
            const uint32_t rc = zv_nw_get_cxreg_mode_from_nv();
            uint8_t mode = 0xEE;
            zv_nw_get_cxreg_mode(0, &mode);
            sim::HostAllocScope host;
            got.push_back({rc, mode});
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(written[0], 1);
    EXPECT_EQ(written[1], 0);
    EXPECT_EQ(badMode, 0x86000003u);
    EXPECT_EQ(badSim, 0x86000003u);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].first, cases[i].loadRc);
        EXPECT_EQ(got[i].second, cases[i].mode);
    }
}

// The hot-plug settings are checked whole before anything changes; the
// record keeps the SIM set last.
TEST_F(SimAt, HotPlugSettingsChecked)
{
    struct Row {
        uint8_t sim, status;
        bool withLine;
        zv_sim_hotplug_gpio_s line;
        uint32_t rc;
    };
    const Row rows[] = {
        {0, 1, true, {6, 0}, ZV_SIM_INVALID_PARAM_ERR},  {0, 1, true, {16, 0}, ZV_SIM_INVALID_PARAM_ERR},
        {0, 1, true, {32, 0}, ZV_SIM_INVALID_PARAM_ERR}, {0, 1, true, {4, 2}, ZV_SIM_INVALID_PARAM_ERR},
        {0, 1, false, {}, ZV_SIM_INVALID_PARAM_ERR},     {0, 0, true, {4, 0}, ZV_SIM_INVALID_PARAM_ERR},
        {2, 1, true, {4, 0}, ZV_SIM_INVALID_PARAM_ERR},  {0, 2, false, {}, ZV_SIM_INVALID_PARAM_ERR},
        {0, 1, true, {4, 0}, 0},                         {1, 1, true, {5, 1}, 0},
    };
    std::vector<uint32_t> got;
    uint8_t record[4] = {};
    uint8_t status0 = 9, status1 = 9, level1 = 9;
    auto r = run([&] {
        zorv_drvGpioInit(0);
        vfs_mkdir("/zvconfig", 0777);
        for (const Row &row : rows) {
            const uint32_t rc = zv_sim_set_hotplug(row.sim, row.status, row.withLine ? &row.line : nullptr);
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        vfs_sfile_read("/zvconfig/sim_hotplug_file.nvm", record, sizeof record);
        status0 = zv_sim_hotplug_get_status(0);
        status1 = zv_sim_hotplug_get_status(1);
        level1 = zv_sim_hotplug_get_volttrigger(1);
        zv_sim_set_hotplug(0, 0, nullptr);
        zv_sim_set_hotplug(1, 0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], rows[i].rc) << i;
    const uint8_t sim1Record[4] = {5, 1, 1, 1};
    EXPECT_EQ(memcmp(record, sim1Record, 4), 0) << "only SIM 1's settings, set last";
    EXPECT_EQ(status0, 1);
    EXPECT_EQ(status1, 1);
    EXPECT_EQ(level1, 1);
}

// +SYSNV: the settings by name, their ranges, and an unknown name.
TEST_F(SimAt, SystemSettingsByName)
{
    bool hotPlugAfter = false;
    std::vector<std::string> got;
    const std::vector<Exchange> rows = {
        {"AT+SYSNV=0,\"sim_hotplug\"", okAfter("+SYSNV: \"sim_hotplug\",0")},
        {"AT+SYSNV=1,\"sim_hotplug\",1", line("OK")},
        {"AT+SYSNV=0,\"sim_hotplug\"", okAfter("+SYSNV: \"sim_hotplug\",1")},
        {"AT+SYSNV=1,\"sim_hotplug\",5", cme(53)},
        {"AT+SYSNV=1,\"usbmode\",11", cme(53)},
        {"AT+SYSNV=0,\"USBMODE\"", cme(980)},
        {"AT+SYSNV=0,\"usbmode\",1", cme(53)},
        {"AT+SYSNV?", cme(49)},
        {"AT+SYSNV=1,\"sim_hotplug\",0", line("OK")},
    };
    expectAll(rows, [&](size_t i) {
        if (i == 3)
            hotPlugAfter = gSysnvSimHotPlug;
    });
    EXPECT_TRUE(hotPlugAfter);
}

TEST(SsErrors, ReturnErrorsByCodeOtherFailuresByType)
{
    const struct {
        uint8_t type;
        uint16_t error;
        int cme;
    } rows[] = {
        {250, 10, 3}, {250, 12, 3}, {252, 13, 50}, {250, 14, 23}, {250, 19, 50}, {250, 20, 0},
        {250, 23, 0}, {250, 24, 50}, {250, 9, 50},  {251, 10, 4},  {253, 0, 4},   {254, 99, 4},
        {240, 10, 50}, {255, 10, 50},
    };
    for (const auto &row : rows)
        EXPECT_EQ(AT_SS_QUERYERR(row.type, row.error), row.cme) << int(row.type) << "/" << row.error;
    const uint8_t classes[][2] = {{0, 11}, {1, 11}, {2, 20}, {3, 11}, {4, 13}, {8, 16}, {9, 11}, {255, 11}};
    for (const auto &c : classes)
        EXPECT_EQ(SS_ClassToCFWClass(c[0]), c[1]) << int(c[0]);
}

// A PIN-locked card: wrong PINs count down to the PUK, the PUK sets a new
// PIN; commands that need the card answer "PIN required" meanwhile.
TEST_F(SimAt, PinLockedCardDownToPuk)
{
    const std::vector<Exchange> rows = {
        {"AT+CPIN?", okAfter("+CPIN: SIM PIN")},
        {"AT+CIMI", cme(11)},
        {"AT+CLCK=\"SC\",1,\"1234\"", cme(11)},
        {"AT+CPIN=\"0000\"", cme(16)},
        {"AT+ZPINC?", okAfter("+ZPINC: \"SC\",2,10\r\n+ZPINC: \"P2\",3,10")},
        {"AT+CPIN=\"0000\"", cme(16)},
        {"AT+CPIN=\"0000\"", cme(12)},
        {"AT+CPIN?", okAfter("+CPIN: SIM PUK")},
        {"AT+CPIN=\"1234567\",\"4321\"", cme(53)},
        {"AT+CPIN=\"00000000\",\"4321\"", cme(16)},
        {"AT+CPIN=\"12345678\",\"4321\"", line("OK")},
        {"AT+CPIN?", okAfter("+CPIN: READY")},
        {"AT+CPIN=\"4321\"", cme(3)},
        {"AT+CIMI", okAfter("001010123456789")},
        {"AT+CLCK=\"SC\",2", okAfter("+CLCK: 1")},
        {"AT+CPWD=\"SC\",\"4321\",\"5555\"", line("OK")},
        {"AT+CPWD=\"SC\",\"4321\",\"5555\"", cme(16)},
        {"AT+CLCK=\"SC\",0,\"5555\"", line("OK")},
        {"AT+CLCK=\"SC\",2", okAfter("+CLCK: 0")},
        {"AT+CLCK=\"SC\",1", cme(53)},
        {"AT+CLCK=\"SC\",1,\"55a5\"", cme(53)},
        {"AT+CLCK=\"SC\",1,5555", cme(53)},
        {"AT+CLCK=\"XX\",2", cme(53)},
        {"AT+CPWD=\"AO\",\"1234\",\"5678\"", cme(53)},
    };
    expectAll(rows, [](size_t i) {
        if (i == 0)
            world::setPinState(0, "pin");
    });
}

TEST_F(SimAt, AbsentCardAnswersNotInserted)
{
    const std::vector<Exchange> rows = {
        {"AT+CPIN?", cme(10)},
        {"AT+CPIN=\"1234\"", cme(10)},
        {"AT+CIMI", cme(10)},
        {"AT+CCID", cme(10)},
        {"AT+CLCK=\"SC\",2", cme(10)},
        {"AT+CSIM=14,\"00A40000022FE2\"", cme(10)},
        {"AT+CRSM=176,28589,0,0,4", cme(10)},
        {"AT^CPINC", cme(10)},
        {"AT+ZSIMSTAT?", okAfter("+ZSIMSTAT: 0,0")},
        {"AT+CPIN?", okAfter("+CPIN: READY")},
    };
    expectAll(rows, [](size_t i) {
        if (i == 0)
            world::simRemoved(0);
        if (i == 9)
            world::simInserted(0);
    });
}

TEST_F(SimAt, ApdusOnTheBasicChannel)
{
    expectAll({
        {"AT+CSIM=14,\"00A40000022FE2\"", okAfter("+CSIM: 4,\"9000\"")},
        {"AT+CSIM=10,\"00B000000A\"", okAfter("+CSIM: 24,\"986800214365870921039000\"")},
        {"AT+CSIM=13,\"00A40000022FE\"", cme(53)},
        {"AT+CSIM=14,\"00A40000022FEZ\"", cme(53)},
        {"AT+CSIM=14,00A40000022FE2", cme(53)},
        {"AT+CSIM=14,\"01A40000022FE2\"", cme(3)},
        {"AT+CSIM?", cme(4)},
    });
}

// Restricted file access against the card's files: the status first, then
// only the access the file's shape allows.
TEST_F(SimAt, RestrictedFileAccess)
{
    const std::vector<Exchange> rows = {
        {"AT+CRSM=176,28589,0,0,4", okAfter("+CRSM: 144,0,\"00000002\"")},
        {"AT+CRSM=176,12258,0,0,10", okAfter("+CRSM: 144,0,\"98680021436587092103\"")},
        {"AT+CRSM=176,28589,0,2,2", okAfter("+CRSM: 144,0,\"0002\"")},
        {"AT+CRSM=176,28589,0,0,0", cme(53)},
        {"AT+CRSM=176,28589,0,3,2", cme(53)},
        {"AT+CRSM=192,28589", okAfter("+CRSM: 144,0,\"620F8205412100000083026FAD80020004\"")},
        {"AT+CRSM=214,28589,0,0,4,\"000102\"", cme(53)},
        {"AT+CRSM=214,28589,0,0,4", cme(53)},
        {"AT+CRSM=214,28589,0,0,4,\"00000003\"", okAfter("+CRSM: 144,0")},
        {"AT+CRSM=176,28589,0,0,4", okAfter("+CRSM: 144,0,\"00000003\"")},
        {"AT+CRSM=178,28480,1,4,28", okAfter("+CRSM: 144,0,\"" + kMsisdnRecord1 + "\"")},
        {"AT+CRSM=178,28480,1,4,29", cme(53)},
        {"AT+CRSM=176,28480,0,0,4", cme(53)},
        {"AT+CRSM=242", okAfter("+CRSM: 144,0,\"620483027FFF\"")},
        {"AT+CRSM=176", cme(53)},
        {"AT+CRSM=176,28589", cme(53)},
        {"AT+CRSM=176,28589,0", cme(53)},
        {"AT+CRSM=176,4660,0,0,4", cme(53)},
        {"AT+CRSM=176,28589,0,0,4,,\"3F007FFF\"", okAfter("+CRSM: 144,0,\"00000003\"")},
        {"AT+CRSM=176,28589,0,0,4,,\"3F0\"", cme(53)},
        {"AT+CRSM=100,28589,0,0,4", cme(53)},
        {"AT+CRSML=28480,1,1", okAfter("+CRSML:144,1," + kMsisdnRecord1)},
        // the card holds one record: the second cannot be read
        {"AT+CRSML=28480,1,2", line("+CRSML:144,1," + kMsisdnRecord1) + cme(53)},
        {"AT+CRSML=28589,1,1", cme(53)},
        {"AT+CRSML=28480,1,0", cme(53)},
        {"AT+CRSML=28480,0,1", cme(53)},
        {"AT+CRSML=28480,1", cme(53)},
        {"AT+CRSML=4660,1,1", cme(53)},
        // a card waiting for its PIN: the IMSI file is not read
        {"AT+CRSM=176,28423,0,0,9", cme(11)},
        {"AT+CRSM=176,12258,0,0,10", okAfter("+CRSM: 144,0,\"98680021436587092103\"")},
    };
    expectAll(rows, [&rows](size_t i) {
        if (i == rows.size() - 2)
            world::setPinState(0, "pin");
    });
}

// Answers longer than what they stand for: refused, never cut short or
// copied past a buffer.
TEST_F(SimAt, OverlongCardAnswersAreRefused)
{
    std::vector<std::string> got;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            // An APDU answer of 300 data bytes and SW 90 00.
            modem::cfw::calls().CFW_SimTPDUCommand = [](uint8_t *, uint16_t, uint8_t, uint16_t uti,
                                                        CFW_SIM_ID sim) -> uint32_t {
                sim::modem::post([uti, sim] {
                    std::vector<uint8_t> rsp(300, 0xA5);
                    modem::cfw::sendEvent_EV_CFW_SIM_TPDU_COMMAND_RSP(0, uint32_t(rsp.size()) | 0x9000u << 16,
                                                                      CFW_EVENT_PARAM3(sim, 0, uti), rsp.data(),
                                                                      nullptr);
                });
                return 0;
            };
            // An "ICCID" of 40 bytes and an "IMSI" of 20 digits.
            modem::cfw::calls().CFW_SimGetICCID = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                sim::modem::post([uti, sim] {
                    std::vector<uint8_t> bcd(40, 0x21);
                    modem::cfw::sendEvent_EV_CFW_SIM_GET_ICCID_RSP(0, uint32_t(bcd.size()),
                                                                   CFW_EVENT_PARAM3(sim, 0, uti), bcd.data(), nullptr);
                });
                return 0;
            };
            modem::cfw::calls().CFW_SimGetProviderId = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                sim::modem::post([uti, sim] {
                    std::string imsi(20, '1');
                    modem::cfw::sendEvent_EV_CFW_SIM_GET_PROVIDER_ID_RSP(0, uint32_t(imsi.size()),
                                                                         CFW_EVENT_PARAM3(sim, 0, uti), imsi.data(),
                                                                         nullptr);
                });
                return 0;
            };
        }
        for (const char *typed : {"AT+CSIM=10,\"00B0000000\"", "AT+CCID", "AT+CIMI", "AT+ZSIMPLMNINFO", "AT"}) {
            std::string answer = exchange(typed);
            sim::HostAllocScope host;
            got.push_back(answer);
        }
    });
    ASSERT_TRUE(r.finished);
    const std::vector<std::string> expected = {cme(50), cme(50), cme(50), cme(50), line("OK")};
    EXPECT_EQ(got, expected);
}

// A logical channel belongs to the AT channel that opened it: another
// channel can neither use nor close it.
TEST_F(SimAt, LogicalChannelBelongsToItsAtChannel)
{
    constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;
    std::vector<std::string> got;
    auto r = run([&] {
        ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
        osiThreadSleep(50);
        auto on = [&](unsigned port, const std::string &typed) {
            std::string in;
            {
                sim::HostAllocScope host;
                in = typed + "\r";
            }
            sim::uartTakeTx(port);
            sim::uartInject(port, in.data(), in.size());
            osiThreadSleep(200);
            std::string answer = sim::uartTakeTx(port);
            sim::HostAllocScope host;
            got.push_back(answer);
        };
        on(1, "ATE0");
        on(0, "AT+CCHO=\"A0000000871002\"");
        on(1, "AT+CGLA=1,10,\"00B000000A\"");
        on(1, "AT+CCHC=1");
        on(0, "AT+CCHC=1");
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], okAfter("1"));
    EXPECT_EQ(got[2], cme(50)) << "another channel's session";
    EXPECT_EQ(got[3], cme(53)) << "another channel's session";
    EXPECT_EQ(got[4], line("OK")) << "its own channel closes it";
}

// +CNUM walks the own-number phonebook four entries at a time and prints
// only what each answer holds; a UCS-2 name is shown in the +CSCS set.
TEST_F(SimAt, OwnNumbersInBlocksOfFour)
{
    static std::vector<std::pair<unsigned, unsigned>> asked;
    asked.clear();
    std::vector<std::string> got;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_SimGetPbkStrorageInfo = [](uint8_t, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
                sim::modem::post([uti, sim] {
                    CFW_PBK_STRORAGE_INFO info{};
                    info.index = 6;
                    info.iNumberLen = 10;
                    info.txtLen = 14;
                    modem::cfw::sendEvent_EV_CFW_SIM_GET_PBK_STRORAGE_INFO_RSP(
                        0, sizeof info, CFW_EVENT_PARAM3(sim, 0, uti), &info, nullptr);
                });
                return 0;
            };
            modem::cfw::calls().CFW_SimListPbkEntries = [](uint8_t, uint16_t start, uint16_t end, uint16_t uti,
                                                           CFW_SIM_ID sim) -> uint32_t {
                {
                    sim::HostAllocScope host;
                    asked.push_back({start, end});
                }
                sim::modem::post([uti, sim, start] {
                    // Index 1: an international number; index 5: a number
                    // whose size is beyond its field (skipped).
                    std::vector<uint8_t> entries(160, 0xFF);
                    unsigned n = 0;
                    if (start == 1) {
                        const uint8_t bcd[] = {0x94, 0x71, 0x23, 0xF5};
                        memcpy(entries.data(), bcd, sizeof bcd);
                        memcpy(entries.data() + 10, "Me", 2);
                        entries[60] = 2;
                        entries[61] = sizeof bcd;
                        entries[62] = 145;
                        // Index 2: a UCS-2 name, "\u4E2D" and "A".
                        const uint8_t name[] = {0x80, 0x4E, 0x2D, 0x00, 0x41};
                        memcpy(entries.data() + 80 + 10, name, sizeof name);
                        entries[80] = 0x21;
                        entries[80 + 60] = sizeof name;
                        entries[80 + 61] = 1;
                        entries[80 + 62] = 129;
                        n = 2;
                    } else if (start == 5) {
                        entries[60] = 2;
                        entries[61] = 40;
                        entries[62] = 129;
                        n = 1;
                    }
                    modem::cfw::sendEvent_EV_CFW_SIM_LIST_PBK_ENTRY_RSP(0, n, CFW_EVENT_PARAM3(sim, 0, uti),
                                                                       n != 0 ? entries.data() : nullptr, nullptr);
                });
                return 0;
            };
        }
        for (const char *typed : {"AT+CNUM", "AT+CSCS=\"UCS2\"", "AT+CNUM", "AT+CSCS=\"UTF-8\"", "AT+CNUM",
                                  "AT+CSCS=\"GSM\"", "AT+CNUM=?", "AT+CNUM?"}) {
            std::string answer = exchange(typed);
            sim::HostAllocScope host;
            got.push_back(answer);
        }
    });
    ASSERT_TRUE(r.finished);
    const std::string me = line("+CNUM: \"Me\",\"+4917325\",145");
    auto withName = [&](const std::string &name) {
        return me + "+CNUM: \"" + name + "\",\"12\",129\r\n" + line("OK");
    };
    const std::vector<std::string> expected = {withName("\xD6\xD0" "A"), line("OK"), withName("4E2D0041"),
                                               line("OK"), withName("\xE4\xB8\xAD" "A"), line("OK"),
                                               line("OK"), cme(4)};
    EXPECT_EQ(got, expected);
    const std::vector<std::pair<unsigned, unsigned>> blocks = {{1, 4}, {5, 6}, {1, 4}, {5, 6}, {1, 4}, {5, 6}};
    EXPECT_EQ(asked, blocks);
}

// An AID longer than any AID is refused before a channel opens; a session
// belongs to the channel that opened it.
TEST_F(SimAt, LogicalChannels)
{
    expectAll({
        {"AT+CCHO=\"A0000000871002FF86FFFF89FFFFFFFF00\"", cme(53)},
        {"AT+CCHO=\"A00000008710\"", okAfter("1")},
        {"AT+CCHO=\"A00000008710\"", okAfter("2")},
        {"AT+CCHO=\"A00000008710\"", okAfter("3")},
        // The card has no fourth channel: the session is given back.
        {"AT+CCHO=\"A00000008710\"", cme(50)},
        {"AT+CCHC=4", cme(53)},
        {"AT+CCHC=3", line("OK")},
        {"AT+CGLA=3,10,\"00B000000A\"", cme(50)},
        // The class byte names the session's channel, whatever was typed.
        {"AT+CGLA=2,14,\"00A40000022FE2\"", okAfter("+CGLA: 4, 9000")},
        {"AT+CGLA=2,10,\"00B000000A\"", okAfter("+CGLA: 24, 986800214365870921039000")},
        {"AT+CGLA=2,10,\"00B000000\"", cme(53)},
        {"AT+CGLA=2,9,\"00B000000A\"", cme(53)},
        {"AT+CCHC=2", line("OK")},
        {"AT+CCHC=2", cme(53)},
        {"AT+CGLA=2,10,\"00B000000A\"", cme(50)},
        {"AT+CCHO=\"A00000008710\"", okAfter("2")},
        {"AT+CCHC=1", line("OK")},
        {"AT+CCHC=2", line("OK")},
        {"AT+CCHO?", cme(4)},
    });
}

} // namespace

// The V.250, serial-setting and general command handlers, driven as one AT
// session: each row is one command with the exact answer it must give, and
// the rows run in order on the same settings, so later reads show what
// earlier sets did. The channel, the modem and the result writer are
// replaced through the handlers' ops slots and recorded.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../../fs/vfs/test/vfs_memfs.h"
#include "at_cfg.h"
#include "at_cmd_v250.h"
#include "zorv_at_network.h"
#include "zv_nw.h"
#include "sim_harness.h"
#include "zorv_setting_nv.h"

namespace {

memfs::Fs gDisk;

// ---- what the handlers did, kept in host memory ----
std::string gAnswer;        // info texts joined by '|', then the final result
// One entry per request, in call order. session() does not clear it, the fixture's SetUp() does.
std::vector<std::string> gSio; // serial-setting requests
std::vector<int> gConnectFormat;
int gDev = 0;
int gFinals = 0;

// A result code that is neither OK nor a CME error gets a trailing "?", so it can't match an
// expected answer by accident.
void capResp(struct zv_dispatch *, int32_t rc, int32_t code)
{
    sim::HostAllocScope host;
    gFinals++;
    if (rc == ATCI_RESULT_CODE_OK)
        gAnswer += "OK";
    else
        gAnswer += "+CME ERROR: " + std::to_string(code) + (rc == ATCI_RESULT_CODE_CME_ERROR ? "" : "?");
}

// Padding other than 1 is marked with "?" before the separator. A read of S3 that sends "013" with
// padding 1 and then OK gives "013|OK".
int capInfo(struct zv_dispatch *, const char *text, size_t len, int padding)
{
    sim::HostAllocScope host;
    gAnswer += std::string(text, len) + (padding == 1 ? "|" : "?|");
    return 0;
}

int devOf(struct zv_dispatch *) { return gDev; }
// Every command runs as SIM 0, which is why the tests set causes for SIM 0 and check
// gAtSetting.sim[0].
int simOf(struct zv_dispatch *) { return 0; }

const zorv_v250_dev_attr_t kAttr = {2166667, 0, {false, true, true, true, false, false, false}, {true, true, false, false}};
const zorv_v250_dev_attr_t *attrOf(struct zv_dispatch *) { return &kAttr; }

// Writes down just the groups whose flag is set, so a handler that flags more than it should
// changes the string: an accepted IFC set must give "ifc 2,2" and nothing else.
void capSio(struct zv_dispatch *, zorv_v250_sio_t *p)
{
    sim::HostAllocScope host;
    std::string s;
    if (p->baud_flag)
        s += "baud " + std::to_string(p->baud_value);
    if (p->ifc_flag)
        s += "ifc " + std::to_string(p->ifc_rx) + "," + std::to_string(p->ifc_tx);
    if (p->icf_flag)
        s += "icf " + std::to_string(p->icf_format) + "," + std::to_string(p->icf_parity);
    // Pushed even when no flag was set; a needless request then shows up as an empty entry.
    gSio.push_back(s);
}

// Zero means accepted. Another value makes ATX answer an error.
uint32_t gConnectRefusal = 0; // what the modem answers a connect format

// The format is recorded before the answer is given, so a refused request is listed too.
uint32_t capConnect(uint8_t x)
{
    sim::HostAllocScope host;
    gConnectFormat.push_back(x);
    return gConnectRefusal;
}

bool indicator(zorv_v250_cind_t *out, int)
{
    *out = {5, 3, 1, 0, 1, 0, 0, 0};
    return true;
}

// Filled by position: the order must follow the members of zorv_v250_ops_t.
const zorv_v250_ops_t kOps = {capResp, capInfo, devOf, simOf, attrOf, capSio, capConnect, indicator};

// ---- one command ----
struct Row {
    // The H() macro supplies this field and the name together.
    zv_at_handler_t handler;
    const char *name;
    uint8_t type;
    // An empty string stands for a parameter left out between commas and is passed on as
    // ZORV_AT_PARAM_EMPTY.
    std::vector<std::string> params;
    const char *answer;
    // Device the command arrives on. Rows that leave it out use 0; the serial test uses 3 and 6 to
    // check that sets from elsewhere are refused.
    int dev = 0;
};

// TEST can share its name with the gtest macro because that macro expands only when a parenthesis
// follows. For the same reason the tests below must not write TEST directly before "(" when they
// mean this constant.
constexpr uint8_t SET = AT_CMD_SET, TEST = AT_CMD_TEST, READ = AT_CMD_READ, EXE = AT_CMD_EXE;
// Gives two initializers at once: H(S3) becomes atCmdHandleS3, "S3".
#define H(x) atCmdHandle##x, #x

struct Result {
    std::string answer;
    int finals;
};

// Runs `rows` in one boot over a fresh disk; returns each row's answer.
std::vector<Result> session(const std::vector<Row> &rows, const std::function<void()> &after = {},
                            const std::function<void()> &before = {})
{
    // The lambda captures nothing, so its inputs and the output go through static pointers. They
    // point at objects that live until session() returns and are set anew on each call.
    static const std::vector<Row> *sRows;
    static std::vector<Result> *sOut;
    static const std::function<void()> *sAfter, *sBefore;
    std::vector<Result> out;
    sRows = &rows;
    sOut = &out;
    sAfter = &after;
    sBefore = &before;
    memfs::init(&gDisk);
    auto r = sim::runFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        vfs_register("/", &ops, &gDisk);
        vfs_mkdir("/nvm", 0777);
        vfs_mkdir("/config", 0777);
        atCfgInit();
        zorv_v250_set_ops(&kOps);
        // Runs after the settings are initialised and the ops are installed but before the first
        // row, so a test can set a cause or remove a directory on top of a normal start. An empty
        // function is skipped.
        if (*sBefore)
            (*sBefore)();
        for (const Row &row : *sRows) {
            std::vector<std::string> storage;
            std::vector<zv_at_param_t> params;
            {
                // This scope covers only the test's own copies and closes before the handler is
                // called.
                sim::HostAllocScope host;
                // The handler gets pointers into this copy, so it must live until the handler
                // returns, and the expected rows are not exposed to anything the handler does to
                // its text.
                storage = row.params;
                // Sized in one step before any address is taken; growing it later would invalidate
                // the pointers stored in cmd.params.
                params.resize(storage.size());
                gAnswer.clear();
            }
            zv_at_cmd_t cmd = {};
            // Only a non-null marker. The replaced ops ignore their dispatcher argument, so
            // nothing here reads through it.
            cmd.engine = reinterpret_cast<struct zv_dispatch *>(0x1000);
            cmd.type = row.type;
            cmd.param_count = uint8_t(storage.size());
            for (size_t i = 0; i < storage.size(); i++) {
                params[i].type = storage[i].empty() ? ZORV_AT_PARAM_EMPTY : ZORV_AT_PARAM_RAW;
                params[i].length = uint16_t(storage[i].size());
                params[i].value = storage[i].data();
                cmd.params[i] = &params[i];
            }
            // Must be set before the handler runs, because devOf() reports it when the handler
            // asks for its device.
            gDev = row.dev;
            gFinals = 0;
            row.handler(&cmd);
            sim::HostAllocScope host;
            sOut->push_back({gAnswer, gFinals});
            storage.clear();
            params.clear();
        }
        // Runs inside the firmware run, after the last row, so the tests copy the settings into
        // statics here and check them once session() is back.
        if (*sAfter)
            (*sAfter)();
        zorv_v250_set_ops(nullptr);
    });
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(r.finished);
    return out;
}

void expectRows(const std::vector<Row> &rows, const std::vector<Result> &got)
{
    // Fatal, because the loop indexes both vectors by row; a run that ended early would have fewer
    // results than rows.
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        std::string what = std::string(rows[i].name) + " type " + std::to_string(rows[i].type);
        for (const std::string &p : rows[i].params)
            what += " [" + p + "]";
        EXPECT_EQ(got[i].answer, rows[i].answer) << "row " << i << ": " << what;
        // Counted apart from the text, so a handler that answers twice or not at all is named as
        // such.
        EXPECT_EQ(got[i].finals, 1) << "exactly one final result, row " << i << ": " << what;
    }
}

class V250 : public ::testing::Test {
protected:
    // These records are plain globals that no session() clears, so without this a test would see
    // the requests of the one before it.
    void SetUp() override
    {
        gSio.clear();
        gConnectFormat.clear();
        gConnectRefusal = 0;
    }
};

TEST_F(V250, BasicCommandsSession)
{
    // Refused sets must leave no trace, which the &V row near the end sums up: E stays 0 after the
    // refused 2 and X stays 2. S3 stays 20 after the refused 128, and &D stays 1 after the refused
    // 3. The bare forms of V and Q undo the 0 and 1 set before them. S registers read back as
    // three digits ("003") but appear unpadded in the &V list ("S0: 3").
    const std::vector<Row> rows = {
        {H(E), EXE, {}, "OK"},
        {H(E), SET, {"0"}, "OK"},
        {H(E), SET, {"2"}, "+CME ERROR: 53"},
        {H(E), SET, {"1", "0"}, "+CME ERROR: 53"},
        {H(E), SET, {"x"}, "+CME ERROR: 53"},
        {H(E), READ, {}, "+CME ERROR: 4"},
        {H(V), SET, {"0"}, "OK"},
        {H(V), EXE, {}, "OK"},
        {H(V), TEST, {}, "+CME ERROR: 4"},
        {H(Q), SET, {"1"}, "OK"},
        {H(Q), EXE, {}, "OK"},
        {H(Q), READ, {}, "+CME ERROR: 4"},
        {H(X), EXE, {}, "OK"},
        {H(X), SET, {"5"}, "+CME ERROR: 53"},
        {H(X), SET, {"2"}, "OK"},
        {H(X), READ, {}, "+CME ERROR: 49"},
        {H(S3), READ, {}, "013|OK"},
        {H(S3), SET, {"20"}, "OK"},
        {H(S3), READ, {}, "020|OK"},
        {H(S3), SET, {"128"}, "+CME ERROR: 53"},
        {H(S3), TEST, {}, "+CME ERROR: 49"},
        {H(S3), EXE, {}, "+CME ERROR: 49"},
        {H(S4), READ, {}, "010|OK"},
        {H(S5), SET, {"127"}, "OK"},
        {H(S5), READ, {}, "127|OK"},
        {H(S0), TEST, {}, "0-255|OK"},
        {H(S0), SET, {"3"}, "OK"},
        {H(S0), READ, {}, "003|OK"},
        {H(S0), SET, {"256"}, "+CME ERROR: 53"},
        {H(S0), EXE, {}, "+CME ERROR: 49"},
        {H(AndC), SET, {"0"}, "OK"},
        {H(AndC), READ, {}, "+CME ERROR: 3"},
        {H(AndD), EXE, {}, "OK"},
        {H(AndD), SET, {"3"}, "+CME ERROR: 53"},
        {H(AndV), EXE, {},
         "&C: 0\r\n&D: 1\r\n&F: 0\r\n&W: 0\r\nE: 0\r\nQ: 0\r\nV: 1\r\nX: 2\r\nZ: 0\r\nS0: 3\r\nS3: 20\r\nS4: 10\r\n"
         "S5: 127\r\n|OK"},
        {H(AndV), SET, {"1"}, "+CME ERROR: 53"},
        {H(AndV), READ, {}, "+CME ERROR: 3"},
    };
    static atChannelSetting_t ch;
    auto got = session(rows, [] { ch = *zorv_at_get_chsetting(); });
    expectRows(rows, got);
    // Bare X answers OK and X5 is refused, yet neither adds an entry.
    EXPECT_EQ(gConnectFormat, std::vector<int>{2}) << "only ATX2 reaches the modem";
    EXPECT_FALSE(ch.ate);
    EXPECT_FALSE(ch.atq);
    EXPECT_EQ(ch.atx, 2);
    EXPECT_EQ(ch.andd, 1);
}

TEST_F(V250, SerialSettingsOfTheMainUart)
{
    // The set of 9600 from device 3 is refused, and the read after it still shows 921600. A rate
    // of 0 is accepted although the test form doesn't list it, while 9601 is refused. IFC with one
    // value puts the second back to 0: after "2,2", a set of "2" reads as "2,0".
    const std::vector<Row> rows = {
        {H(IPR), TEST, {},
         "+IPR: (1200,2400,4800,9600,14400,19200,28800,33600,38400,57600,115200,230400,460800),(1200,2400,4800,"
         "9600,10400,14400,19200,28800,33600,38400,57600,115200,187500,230400,250000,460800,500000,921600,1000000,"
         "1843200,2100000)|OK"},
        {H(IPR), READ, {}, "+IPR: 115200|OK"},
        {H(IPR), SET, {"9601"}, "+CME ERROR: 53"},
        {H(IPR), SET, {}, "+CME ERROR: 53"},
        {H(IPR), SET, {"9600", "1"}, "+CME ERROR: 53"},
        {H(IPR), SET, {"0"}, "OK"},
        {H(IPR), SET, {"921600"}, "OK"},
        {H(IPR), SET, {"9600"}, "+CME ERROR: 3", 3},
        {H(IPR), READ, {}, "+IPR: 921600|OK"},
        {H(IPR), EXE, {}, "+CME ERROR: 3"},
        {H(ICF), TEST, {}, "+ICF: (1-3),(0,1)|OK"},
        {H(ICF), READ, {}, "+ICF: 3,0|OK"},
        {H(ICF), SET, {"4"}, "+CME ERROR: 53"},
        {H(ICF), SET, {"3", "2"}, "+CME ERROR: 53"},
        {H(ICF), SET, {"1", "0", "0"}, "+CME ERROR: 53"},
        {H(ICF), SET, {"2", "1"}, "+CME ERROR: 3", 6},
        {H(ICF), SET, {"2", "1"}, "OK"},
        {H(ICF), READ, {}, "+ICF: 2,1|OK"},
        {H(IFC), TEST, {}, "+IFC: (0,2),(0,2)|OK"},
        {H(IFC), SET, {"1"}, "+CME ERROR: 53"},
        {H(IFC), SET, {"2", "2"}, "OK"},
        {H(IFC), READ, {}, "+IFC: 2,2|OK"},
        {H(IFC), SET, {"2"}, "OK"},
        {H(IFC), READ, {}, "+IFC: 2,0|OK"},
        {H(IFC), EXE, {}, "+CME ERROR: 3"},
    };
    static uint32_t cbaud, uart0_baud, uart0_fmt, uart0_rx;
    auto got = session(rows, [] {
        cbaud = zorv_main_uart_cbaud;
        uart0_baud = zorv_uart_current_setting[0].baudrate;
        uart0_fmt = zorv_uart_current_setting[0].icf_format;
        uart0_rx = zorv_uart_current_setting[0].ifc_rx;
    });
    expectRows(rows, got);
    // Five accepted sets in row order. The refused rows, including the valid values sent from
    // devices 3 and 6, must add nothing.
    const std::vector<std::string> sio = {"baud 0", "baud 921600", "icf 2,1", "ifc 2,2", "ifc 2,0"};
    EXPECT_EQ(gSio, sio) << "only accepted sets on the main UART ask the channel";
    // The accepted rate lands in two places, the current main UART rate and the first UART
    // settings record, and they have to agree.
    EXPECT_EQ(cbaud, 921600u);
    EXPECT_EQ(uart0_baud, 921600u);
    EXPECT_EQ(uart0_fmt, 2u);
    EXPECT_EQ(uart0_rx, 2u);
}

TEST_F(V250, GeneralCommands)
{
    // CMEE without a value sets 0. CSCS ignores case and reads back in capitals, and it takes
    // UTF-8 although the test form leaves it out. In CIND the empty second value is skipped, so
    // "4,,1" sets battchg and service only; the nine-value set is refused because there are eight
    // indicators.
    const std::vector<Row> rows = {
        {H(CMEE), TEST, {}, "+CMEE: (0-2)|OK"},
        {H(CMEE), READ, {}, "+CMEE: 1|OK"},
        {H(CMEE), SET, {"2"}, "OK"},
        {H(CMEE), READ, {}, "+CMEE: 2|OK"},
        {H(CMEE), SET, {"3"}, "+CME ERROR: 53"},
        {H(CMEE), SET, {}, "OK"},
        {H(CMEE), READ, {}, "+CMEE: 0|OK"},
        {H(CMEE), EXE, {}, "+CME ERROR: 3"},
        {H(CSCS), TEST, {}, "+CSCS: (\"GSM\",\"HEX\",\"PCCP936\",\"UCS2\",\"IRA\")|OK"},
        {H(CSCS), READ, {}, "+CSCS: \"GSM\"|OK"},
        {H(CSCS), SET, {"\"utf-8\""}, "OK"},
        {H(CSCS), READ, {}, "+CSCS: \"UTF-8\"|OK"},
        {H(CSCS), SET, {"\"pccp936\""}, "OK"},
        {H(CSCS), READ, {}, "+CSCS: \"PCCP936\"|OK"},
        {H(CSCS), SET, {"\"ABC\""}, "+CME ERROR: 53"},
        {H(CSCS), SET, {"\"GSM\"", "\"HEX\""}, "+CME ERROR: 53"},
        {H(CSCS), EXE, {}, "+CME ERROR: 3"},
        {H(CIND), TEST, {},
         "+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0,1)),(\"sounder\",(0,1)),(\"message\",(0,1)),"
         "(\"call\",(0,1)),(\"roam\",(0,1)),(\"smsfull\",(0,1))|OK"},
        {H(CIND), READ, {}, "+CIND: 5,3,1,0,1,0,0,0|OK"},
        {H(CIND), SET, {"4", "", "1"}, "OK"},
        {H(CIND), SET, {"1", "6"}, "+CME ERROR: 53"},
        {H(CIND), SET, {"0", "0", "0", "0", "0", "0", "0", "0", "0"}, "+CME ERROR: 53"},
        {H(CIND), EXE, {}, "+CME ERROR: 3"},
    };
    static uint8_t battchg, service, message;
    auto got = session(rows, [] {
        battchg = gAtSetting.cind_battchg;
        service = gAtSetting.sim[0].cind_service;
        message = gAtSetting.sim[0].cind_message;
    });
    expectRows(rows, got);
    // The refused set "1,6" had a valid first value. Seeing 4 and not 1 shows that nothing is
    // stored unless the whole list is good.
    EXPECT_EQ(battchg, 4);
    EXPECT_EQ(service, 1);
    EXPECT_EQ(message, 1) << "unchanged by the refused set; default 1";
}

// +CEER: the SIM's last refusal cause (here an EMM cause 7), as numbers, as
// a text in report mode 1, and with its category under +ZCEERCATCFG.
TEST_F(V250, CeerShowsTheLastCause)
{
    // The same cause is shown twice: as "6,7" in mode 0, and with the 7 replaced by its text in
    // mode 1. The final read shows that the three refused sets left mode 1 in place.
    const std::vector<Row> rows = {
        {H(CEER), TEST, {}, "+CEER: (0,1)|OK"},
        {H(CEER), READ, {}, "+CEER: 0|OK"},
        {H(CEER), EXE, {}, "+CEER: 6,7|OK"},
        {H(CEER), SET, {"1"}, "OK"},
        {H(CEER), READ, {}, "+CEER: 1|OK"},
        {H(CEER), EXE, {}, "+CEER: 6,\"EPS services not allowed\"|OK"},
        {H(CEER), SET, {"2"}, "+CME ERROR: 53"},
        {H(CEER), SET, {"0", "1"}, "+CME ERROR: 53"},
        {H(CEER), SET, {"x"}, "+CME ERROR: 53"},
        {H(CEER), READ, {}, "+CEER: 1|OK"},
    };
    expectRows(rows, session(rows, {}, [] {
                   // The report mode is set explicitly so that the first read has a known value,
                   // 0.
                   zv_nw_set_at_cause_mode(0, 0);
                   zv_nw_set_cause(0, ZORV_NW_PS_LTE_LOCAL_CAUSE, 7);
               }));
    const std::vector<Row> withCategory = {
        {H(CEER), EXE, {}, "+CEER: \"\"EMM attach error\",7,\"EPS services not allowed #7\"\"|OK"},
    };
    // The first function runs after the rows and puts the category switch back to 0; the second
    // runs before them and turns it on. Mind the order, as both have the same type.
    expectRows(withCategory, session(withCategory, [] { zceercatcfg = 0; }, [] {
                   zceercatcfg = 1;
                   zv_nw_set_cause(0, ZORV_NW_PS_LTE_LOCAL_CAUSE, 7);
               }));
}

TEST_F(V250, ProfileCommandsStoreAndRestore)
{
    // S3 follows the profile: &W stores 20, a later 30 is dropped by Z, and &F brings back 13. The
    // UART rate does not: it stays 921600 through both Z and &F, although &W ran while it was
    // 57600. The last three rows select profile 0, then 1, then 1 again, so profile 1 is expected
    // at the end.
    const std::vector<Row> rows = {
        {H(S3), SET, {"20"}, "OK"},
        {H(IPR), SET, {"57600"}, "OK"},
        {H(AndW), SET, {"1"}, "+CME ERROR: 53"},
        {H(AndW), EXE, {}, "OK"},
        {H(AndW), READ, {}, "+CME ERROR: 3"},
        {H(S3), SET, {"30"}, "OK"},
        {H(IPR), SET, {"921600"}, "OK"},
        {H(Z), SET, {"1"}, "+CME ERROR: 53"},
        {H(Z), EXE, {}, "OK"},
        {H(S3), READ, {}, "020|OK"},
        {H(IPR), READ, {}, "+IPR: 921600|OK"},
        {H(AndF), EXE, {}, "OK"},
        {H(S3), READ, {}, "013|OK"},
        {H(IPR), READ, {}, "+IPR: 921600|OK"},
        {H(AndF), TEST, {}, "+CME ERROR: 3"},
        {H(AndY), SET, {"2"}, "+CME ERROR: 53"},
        {H(AndY), SET, {"0"}, "OK"},
        {H(AndY), SET, {"1"}, "OK"},
        {H(AndY), SET, {"1"}, "OK"},
    };
    static int profile;
    static bool profileFile, makerFile, uartFile, globalFile;
    auto got = session(rows, [] {
        profile = gAtSetting.profile;
        // Only checked for being there and not empty, because a compressed file has no fixed
        // length. The next two are plain records with exact sizes: 2 bytes, and 3 UARTs of 5 words
        // each, 60 bytes.
        profileFile = vfs_sfile_size("/nvm/at_profile0.nv.lz4") > 0;
        makerFile = vfs_sfile_size("/config/zatsetting.nv") == 2;
        uartFile = vfs_sfile_size("/config/zuartsetting.nv") == 60;
        globalFile = vfs_sfile_size("/nvm/at_cfg.nv") > 0;
    });
    expectRows(rows, got);
    EXPECT_EQ(profile, 1);
    EXPECT_TRUE(profileFile);
    EXPECT_TRUE(makerFile);
    EXPECT_TRUE(uartFile);
    EXPECT_TRUE(globalFile);
}

// A step that failed is answered as a failure, never with OK: the modem
// refusing a connect format, or a settings file that could not be written
// while &W stored the profile.
TEST_F(V250, RefusedStepsAreNotAnsweredOk)
{
    struct Case {
        const char *what;
        // Passed to session() as its "before" step, so the /config directory removed in the last
        // case had already been created by then.
        std::function<void()> before;
        std::vector<Row> rows;
        // Stays 4 unless a set succeeds. In the first case this proves that the handler doesn't
        // keep a format the modem refused.
        int atx; // the connect format in use afterwards
    };
    const std::vector<Case> cases = {
        {"the modem refuses X2", [] { gConnectRefusal = 23; }, {{H(X), SET, {"2"}, "+CME ERROR: 50"}}, 4},
        {"the modem takes X2", [] {}, {{H(X), SET, {"2"}, "OK"}}, 2},
        {"the maker's and the UART settings cannot be written", [] { vfs_rmdir("/config"); },
         {{H(AndW), EXE, {}, "+CME ERROR: 50"}}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() runs once per test, not once per case, so the refusal left by the first case
        // would otherwise also fail the second.
        gConnectRefusal = 0;
        static int atx;
        auto got = session(c.rows, [] { atx = zorv_at_get_chsetting()->atx; }, c.before);
        expectRows(c.rows, got);
        EXPECT_EQ(atx, c.atx);
    }
}

TEST_F(V250, SameProfileForAndYWritesNothing)
{
    static int before, after;
    const std::vector<Row> rows = {{H(AndY), SET, {"0"}, "OK"}};
    // This run checks the answer only; the one below looks only at the counters.
    auto got = session(rows, [] {});
    expectRows(rows, got);
    // Run again with the disk's write counter around the command.
    memfs::init(&gDisk);
    auto r = sim::runFirmware([] {
        vfs_ops_t ops = memfs::plainOps();
        vfs_register("/", &ops, &gDisk);
        vfs_mkdir("/nvm", 0777);
        atCfgInit();
        zorv_v250_set_ops(&kOps);
        static char zero[] = "0";
        zv_at_param_t p = {ZORV_AT_PARAM_RAW, 1, zero};
        // The engine stays null here, which works because the replaced ops don't look at it.
        zv_at_cmd_t cmd = {};
        cmd.type = AT_CMD_SET;
        cmd.param_count = 1;
        cmd.params[0] = &p;
        // Read after atCfgInit(), so anything written during initialisation isn't blamed on the
        // command. Both counters are added up so that neither way of writing a file goes unseen.
        before = gDisk.writes + gDisk.sfile_writes;
        atCmdHandleAndY(&cmd);
        after = gDisk.writes + gDisk.sfile_writes;
        zorv_v250_set_ops(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after, before);
}

} // namespace

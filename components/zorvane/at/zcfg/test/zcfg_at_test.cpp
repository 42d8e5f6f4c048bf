// +ZCFG typed on UART1: the dispatcher's forms, and for every sub-setting of
// the table its query, set and test forms, bad values refused with the
// documented error and the stored value unchanged, and the files the
// settings are kept in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "vfs.h"
#include "cfw_rpc_api.h"
#include "sim_modem_world.h"
#include "zorv_zcfg.h"
#include "zv_audio.h"
#include "zv_nw.h"
#include "zv_xlat.h"

namespace {

using namespace attest;

// Fixture that brings up the simulated modem with UART1 open and lets a test give a table of typed
// commands and expected answers.
class Zcfg : public ModemWorldAt {
protected:
    // The order counts: settings and modem first, then the UART channel, then the network, and the
    // echo is settled before a test types anything. A fatal assertion in a helper leaves only that
    // helper, so HasFatalFailure is asked after each of the first three steps to stop the rest.
    void start() override
    {
        startSettingsAndModem({"/config"});
        if (HasFatalFailure())
            return;
        openUart1Channel();
        if (HasFatalFailure())
            return;
        startNetworkAndAnnounce();
        if (HasFatalFailure())
            return;
        settleWithoutEcho();
        zv_xlat_init();
        zv_aud_nvm_init();
    }

    // Types the commands in order within a single run, collects the answers and compares them
    // afterwards. Settings carry over from one entry to the next, so the order of a table is part
    // of the test: a query after a refused set proves that the earlier value survived.
    void check(const std::vector<Exchange> &expected)
    {
        std::vector<Exchange> got;
        auto r = run([&] {
            for (const Exchange &e : expected) {
                std::string answer = attest::exchange(e.typed, e.ms);
                // Opened after the exchange, so the scope covers storing the answer but not the
                // command itself.
                sim::HostAllocScope host;
                got.push_back({e.typed, answer});
            }
        });
        // An unfinished run or a missing answer ends the check here, before the loop indexes both
        // lists by the same i.
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
    }
};

// A further information line within one answer: the text and its line end. The first line of an
// answer is built with line() instead.
std::string info(const std::string &text) { return text + "\r\n"; }

// Covers the command without a usable sub-setting: the listing, the forms that are refused, and
// how names are matched.
TEST_F(Zcfg, DispatcherFormsAndListing)
{
    // The full answer to the test form, in the order of the table and closed by a single OK. It
    // also lists "led/sim" and "ims", which this model refuses with 58 when they are used, so the
    // listing does not depend on the model's features.
    const std::string listing =
        line("+ZCFG: \"nwscanmode\",(0,1,3),(0,1)") + info("+ZCFG: \"nwscanseq\",(0,1,3,7),(0,1)") +
        info("+ZCFG: \"band\",(0-FFFF),(0-7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF),(0,1)") +
        info("+ZCFG: \"bandstr\",\"gsm_bandstr\",\"wcdma_bandstr\",\"lte_bandstr\",(0,1)") +
        info("+ZCFG: \"creg/emergency\",(0,1)") + info("+ZCFG: \"creg/mode\",(0,1)") +
        info("+ZCFG: \"pdp/retrytimes\",(0-10)") + info("+ZCFG: \"esmfail/times\",(0-5)") +
        info("+ZCFG: \"zoos\",(0-2),(0-255),(0-255),(0-255)") +
        info("+ZCFG: \"dftpdn\",<ip_version>,<apn_name>,<auth_type>,<username>,<password>") +
        info("+ZCFG: \"pdn/pco\",(0,1)") + info("+ZCFG: \"zcsq/rssi/negative\",(0,1)") +
        info("+ZCFG: \"nwparam/calib\",(0,1),(0,1)") + info("+ZCFG: \"3gpprel\",(8-13)") +
        info("+ZCFG: \"vocloop\",(0-2)") + info("+ZCFG: \"zcellinfo/fmt\",(0,1)") + info("+ZCFG: \"pwrsweep\",(0,1)") +
        info("+ZCFG: \"wgm\",(0,1)") + info("+ZCFG: \"disrplmn\",(0,1)") + info("+ZCFG: \"history/freq\",(4)") +
        info("+ZCFG: \"nat/cid\",(0-FFFFFFFF)") +
        info("+ZCFG: \"nat/ipassign\",(0,1),(0,2),<ip_addr>,<gw_addr>,<dns_addr>") +
        info("+ZCFG: \"usbnet\",(1,3)") + info("+ZCFG: \"nat/subnet\",(1-7),<net_address>,<subnet_mask>") +
        info("+ZCFG: \"usbnetmac\",<mac_address>") + info("+ZCFG: \"led/sim\",(0,1)") +
        info("+ZCFG: \"tone/incoming\",(0,2,3)") +
        info("+ZCFG: \"rtc/cfg\",(0,1),(0,1),(0,1),(0-2)") +
        info("+ZCFG: \"sim/det/debounce\",(0-255),(0-65535)") + info("+ZCFG: \"msclass\",(1-12)") +
        info("+ZCFG: \"ims\",(1-2)") + info("+ZCFG: \"ccho/fmt\",(0,1)") +
        info("+ZCFG: \"clat\",(0,1),(0,1),<prefix>,<prefix_len>,<fqdn>,(0,1),<dl_v4_tos>,(0,1),(0,1)(0-2),(0-2)") +
        line("OK");
    // An unquoted name and an unknown one both answer 3. A quoted name is matched without regard
    // to case, and the answer shows it in lower case.
    check({
        {"AT+ZCFG=?", listing},
        {"AT+ZCFG?", line("ERROR")},
        {"AT+ZCFG", line("ERROR")},
        {"AT+ZCFG=", line("ERROR")},
        {"AT+ZCFG=creg/mode", cme(3)},
        {"AT+ZCFG=\"nosuch\"", cme(3)},
        {"AT+ZCFG=\"CREG/MODE\"", okAfter("+ZCFG: \"creg/mode\",0")},
    });
}

// On/off rows whose refusals are a plain ERROR. The query that ends each group shows the last
// accepted value: "creg/mode" still reads 1 after a 2 and after a surplus parameter were refused.
TEST_F(Zcfg, NetworkRows)
{
    check({
        {"AT+ZCFG=\"creg/mode\"", okAfter("+ZCFG: \"creg/mode\",0")},
        {"AT+ZCFG=\"creg/mode\",",  okAfter("+ZCFG: \"creg/mode\",0")},
        {"AT+ZCFG=\"creg/mode\",1", line("OK")},
        {"AT+ZCFG=\"creg/mode\",2", line("ERROR")},
        {"AT+ZCFG=\"creg/mode\",1,1", line("ERROR")},
        {"AT+ZCFG=\"creg/mode\"", okAfter("+ZCFG: \"creg/mode\",1")},
        {"AT+ZCFG=\"creg/emergency\"", okAfter("+ZCFG: \"creg/emergency\",1")},
        {"AT+ZCFG=\"creg/emergency\",0", line("OK")},
        {"AT+ZCFG=\"creg/emergency\",x", line("ERROR")},
        {"AT+ZCFG=\"creg/emergency\"", okAfter("+ZCFG: \"creg/emergency\",0")},
        {"AT+ZCFG=\"zcsq/rssi/negative\",1", line("OK")},
        {"AT+ZCFG=\"zcsq/rssi/negative\",2", line("ERROR")},
        {"AT+ZCFG=\"zcsq/rssi/negative\"", okAfter("+ZCFG: \"zcsq/rssi/negative\",1")},
        {"AT+ZCFG=\"nwparam/calib\",1,2", line("ERROR")}, // the first is stored all the same
        {"AT+ZCFG=\"nwparam/calib\"", okAfter("+ZCFG: \"nwparam/calib\",1,0")},
        {"AT+ZCFG=\"nwparam/calib\",0,1", line("OK")},
        {"AT+ZCFG=\"nwparam/calib\",0,1,1", line("ERROR")},
        {"AT+ZCFG=\"nwparam/calib\"", okAfter("+ZCFG: \"nwparam/calib\",0,1")},
        {"AT+ZCFG=\"zcellinfo/fmt\",1", line("OK")},
        {"AT+ZCFG=\"zcellinfo/fmt\",-1", line("ERROR")},
        {"AT+ZCFG=\"zcellinfo/fmt\"", okAfter("+ZCFG: \"zcellinfo/fmt\",1")},
    });
    // Each variable starts at the opposite of the value expected below, so a read that leaves it
    // alone cannot pass.
    uint8_t mode = 0, emergency = 1, fmt = 0;
    EXPECT_EQ(vfs_sfile_read(ZORV_CREG_MODE_FILE, &mode, 1), 1);
    EXPECT_EQ(vfs_sfile_read(ZORV_CREG_EMERGENCY_FILE, &emergency, 1), 1);
    EXPECT_EQ(vfs_sfile_read(ZORV_ZCELLINFO_FMT_FILE, &fmt, 1), 1);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(emergency, 0);
    EXPECT_EQ(fmt, 1);
}

// Rows for device behaviour. Limits are tried just past their end, such as 11 for 0-10, 256 for
// 0-255 and 65536 for 0-65535, and the following query shows the value kept.
TEST_F(Zcfg, DeviceRows)
{
    // "rtc/cfg" fills its fields from the left and leaves the rest: after 1,0,1,2 a lone 0 gives
    // 0,0,1,2. "sim/det/debounce" in contrast needs both values. "dtr/gsm" works here although the
    // listing does not name it.
    check({
        {"AT+ZCFG=\"pdp/retrytimes\",10", line("OK")},
        {"AT+ZCFG=\"pdp/retrytimes\",11", line("ERROR")},
        {"AT+ZCFG=\"pdp/retrytimes\"", okAfter("+ZCFG: \"pdp/retrytimes\",10")},
        {"AT+ZCFG=\"rtc/cfg\"", okAfter("+ZCFG: \"rtc/cfg\",0,1,1,0")},
        {"AT+ZCFG=\"rtc/cfg\",1,0,1,2", line("OK")},
        {"AT+ZCFG=\"rtc/cfg\",1,0,1,3", cme(53)},
        {"AT+ZCFG=\"rtc/cfg\",x", cme(53)},
        {"AT+ZCFG=\"rtc/cfg\",1,0,1,2,0", line("ERROR")},
        {"AT+ZCFG=\"rtc/cfg\",0", line("OK")}, // only the first field
        {"AT+ZCFG=\"rtc/cfg\"", okAfter("+ZCFG: \"rtc/cfg\",0,0,1,2")},
        {"AT+ZCFG=\"dtr/gsm\"", okAfter("+ZCFG: \"dtr/gsm\",0")},
        {"AT+ZCFG=\"dtr/gsm\",1", line("OK")},
        {"AT+ZCFG=\"dtr/gsm\",", line("ERROR")},
        {"AT+ZCFG=\"dtr/gsm\",2", line("ERROR")},
        {"AT+ZCFG=\"dtr/gsm\"", okAfter("+ZCFG: \"dtr/gsm\",1")},
        {"AT+ZCFG=\"sim/det/debounce\",3,500", line("OK")},
        {"AT+ZCFG=\"sim/det/debounce\",256,500", cme(53)},
        {"AT+ZCFG=\"sim/det/debounce\",3,65536", cme(53)},
        {"AT+ZCFG=\"sim/det/debounce\",3", cme(53)},
        {"AT+ZCFG=\"sim/det/debounce\"", okAfter("+ZCFG: \"sim/det/debounce\",3,500")},
        {"AT+ZCFG=\"ccho/fmt\",1", line("OK")},
        {"AT+ZCFG=\"ccho/fmt\",2", line("ERROR")},
        {"AT+ZCFG=\"ccho/fmt\"", okAfter("+ZCFG: \"ccho/fmt\",1")},
        {"AT+ZCFG=\"led/sim\"", cme(58)}, // a single-SIM model
        {"AT+ZCFG=\"led/sim\",1", cme(58)},
    });
    // Starts at 0 so that the 1 has to come from the file.
    uint8_t ccho = 0;
    EXPECT_EQ(vfs_sfile_read(ZORV_CCHO_FMT_FILE, &ccho, 1), 1);
    EXPECT_EQ(ccho, 1);
}

// Rows for the data connection: default PDN, address translation, USB network and CLAT. Several
// entries depend on earlier ones, so moving one can change the answers after it.
TEST_F(Zcfg, DataRows)
{
    check({
        {"AT+ZCFG=\"dftpdn\",1,\"internet\",1,\"user\",\"pass\"", line("OK")},
        {"AT+ZCFG=\"dftpdn\"", okAfter("+ZCFG: \"dftpdn\",1,\"internet\",1,\"user\",\"pass\"")},
        {"AT+ZCFG=\"dftpdn\",1,,1", cme(53)}, // a value after an empty position
        {"AT+ZCFG=\"dftpdn\",4", cme(53)},
        {"AT+ZCFG=\"dftpdn\",", cme(53)},
        {"AT+ZCFG=\"dftpdn\",3", line("OK")}, // only the IP version
        {"AT+ZCFG=\"dftpdn\",3,\"apn\",3", cme(53)},
        {"AT+ZCFG=\"dftpdn\"", okAfter("+ZCFG: \"dftpdn\",3,\"internet\",1,\"user\",\"pass\"")},
        {"AT+ZCFG=\"nat/ipassign\",0,1", cme(53)}, // three parameters need mode 0
        {"AT+ZCFG=\"nat/ipassign\",0,1,\"192.168.5.10\"", line("OK")},
        {"AT+ZCFG=\"nat/ipassign\",1,2,\"192.168.6.300\"", cme(53)},
        {"AT+ZCFG=\"nat/ipassign\",2,0", cme(53)},
        {"AT+ZCFG=\"nat/ipassign\"", line("+ZCFG: \"nat/ipassign\",0,1,\"192.168.5.10\",\"192.168.5.1\",\"0.0.0.0\"") +
                                         info("+ZCFG: \"nat/ipassign\",1,0,\"0.0.0.0\",\"0.0.0.0\",\"0.0.0.0\"") +
                                         line("OK")},
        {"AT+ZCFG=\"nat/subnet\",2,\"192.168.50.0\",\"255.255.255.0\"", cme(53)}, // NAT is off there
        {"AT+ZCFG=\"nat/cid\",0x2", line("OK")},
        {"AT+ZCFG=\"nat/subnet\",2,\"192.168.50.0\",\"255.255.255.0\"", line("OK")},
        {"AT+ZCFG=\"nat/subnet\",8,\"192.168.50.0\",\"255.255.255.0\"", cme(53)},
        {"AT+ZCFG=\"nat/subnet\",2,\"192.168.50.0\"", cme(53)},
        {"AT+ZCFG=\"nat/subnet\"", okAfter("+ZCFG: \"nat/subnet\",2,\"192.168.50.0\",\"255.255.255.0\"")},
        {"AT+ZCFG=\"nat/subnet\",2", line("OK")},
        {"AT+ZCFG=\"nat/subnet\"", line("OK")},
        {"AT+ZCFG=\"usbnet\",2", cme(53)},
        {"AT+ZCFG=\"usbnet\",3", line("OK")},
        {"AT+ZCFG=\"usbnet\",3,1", cme(53)},
        {"AT+ZCFG=\"usbnet\"", okAfter("+ZCFG: \"usbnet\",3")},
        {"AT+ZCFG=\"usbnetmac\",02:00:00:00:00:01", line("OK")},
        {"AT+ZCFG=\"usbnetmac\",\"02-00-00-00-00-02\"", cme(53)},
        {"AT+ZCFG=\"usbnetmac\",\"02:00:00:00:00:0G\"", cme(53)},
        {"AT+ZCFG=\"usbnetmac\"", okAfter("+ZCFG: \"usbnetmac\",02:00:00:00:00:01")},
        {"AT+ZCFG=\"nat/cid\",0x6", line("OK")},
        {"AT+ZCFG=\"nat/cid\",0xG", cme(53)},
        {"AT+ZCFG=\"nat/cid\",0x123456789", cme(53)},
        {"AT+ZCFG=\"nat/cid\",0x102,1", cme(53)},
        {"AT+ZCFG=\"nat/cid\"", okAfter("+ZCFG: \"nat/cid\",0x6")},
        {"AT+ZCFG=\"clat\",1", line("OK")},
        {"AT+ZCFG=\"clat\",2", line("ERROR")},
        {"AT+ZCFG=\"clat\",1,1", cme(53)},
        // The twelve-value form stops at the first bad value (prefix length 50).
        {"AT+ZCFG=\"clat\",0,1,\"64:ff9b::\",50,\"ipv4only.arpa\",0,0,0,0,0,0", line("ERROR")},
        {"AT+ZCFG=\"clat\",0,1,\"64:ff9b::\",96,\"ipv4only.arpa\",0,0,0,0,0,0", line("OK")},
    });
}

// The radio rows: the scan mode reaches the modem's RAT setting and the
// network family's file, the bands the modem; a change made with the radio
// on cycles the radio (the answer waits for it), one with <effect> 0 does
// not.
TEST_F(Zcfg, RadioRows)
{
    const unsigned kRadio = 20000; // room for a radio off and on
    // LTE band n is bit n - 1. The low byte 0xd5 has bits 0, 2, 4, 6 and 7, so bands 1, 3, 5, 7
    // and 8; bits 19 and 27 give 20 and 28, and bits 37, 39 and 40 give 38, 40 and 41.
    const std::string allLte = "0x1a0080800d5"; // bands 1, 3, 5, 7, 8, 20, 28, 38, 40, 41
    // "band" and "bandstr" are two views of one setting, so one is used to check the other: "9:18"
    // with "1:3:41" reads back as 0x3 and 0x10000000005, bits 0, 2 and 40. In the last set the
    // unknown entries 77 and 200 are dropped while the known ones are taken. Sets that leave out
    // <effect> and change something get the longer wait kRadio.
    check({
        {"AT+ZCFG=\"nwscanmode\"", okAfter("+ZCFG: \"nwscanmode\",0")},
        {"AT+ZCFG=\"NWSCANSEQ\",7", line("OK")}, // automatic already: no radio cycle
        {"AT+ZCFG=\"nwscanseq\"", okAfter("+ZCFG: \"nwscanseq\",7")},
        {"AT+ZCFG=\"nwscanmode\"", okAfter("+ZCFG: \"nwscanmode\",0")},
        {"AT+ZCFG=\"nwscanmode\",3,0", line("OK")},
        {"AT+ZCFG=\"nwscanseq\"", okAfter("+ZCFG: \"nwscanseq\",3")},
        {"AT+ZCFG=\"nwscanmode\"", okAfter("+ZCFG: \"nwscanmode\",3")},
        {"AT+ZCFG=\"nwscanmode\",2", cme(53)},
        {"AT+ZCFG=\"nwscanseq\",5", cme(53)},
        {"AT+ZCFG=\"nwscanmode\",0,2", cme(53)},
        {"AT+ZCFG=\"nwscanmode\",0,1,1", cme(53)},
        {"AT+ZCFG=\"nwscanseq\",7,2", cme(53)}, // refused before the flag is written
        {"AT+ZCFG=\"nwscanseq\"", okAfter("+ZCFG: \"nwscanseq\",3")},
        {"AT+ZCFG=\"nwscanmode\",0", line("OK"), kRadio},
        {"AT+ZCFG=\"band\"", okAfter("+ZCFG: \"band\",0xf," + allLte)},
        {"AT+ZCFG=\"band\",0,0", line("OK")}, // nothing changes
        {"AT+ZCFG=\"band\",1,0x", cme(53)},
        {"AT+ZCFG=\"band\",1,0x10000000000000000", cme(53)}, // 17 digits
        {"AT+ZCFG=\"band\",1,8000000000000000", cme(53)},    // 2^63
        {"AT+ZCFG=\"band\",10000,5", cme(53)},
        {"AT+ZCFG=\"band\",1,5,2", cme(53)},
        {"AT+ZCFG=\"band\",1", cme(53)},
        {"AT+ZCFG=\"band\",1,0x5,0", line("OK")},
        {"AT+ZCFG=\"band\"", okAfter("+ZCFG: \"band\",0x1,0x5")},
        {"AT+ZCFG=\"band\",1,0x2,0", cme(50)}, // band 2 is not the module's
        {"AT+ZCFG=\"bandstr\"", line("+ZCFG: \"bandstr\",\"lte\",\"1:3\"") +
                                      info("+ZCFG: \"bandstr\",\"gsm\",\"900\"") + line("OK")},
        {"AT+ZCFG=\"bandstr\",\"9:18\",\"\",\"1:3:41\",0", line("OK")},
        {"AT+ZCFG=\"band\"", okAfter("+ZCFG: \"band\",0x3,0x10000000005")},
        {"AT+ZCFG=\"bandstr\",\"1900\",\"1\",\"1\",0", cme(53)}, // no WCDMA
        {"AT+ZCFG=\"bandstr\",\":::\",\"\",\"1\",0", cme(53)},
        {"AT+ZCFG=\"bandstr\",\"\",\"\",\"1:x\",0", cme(53)},
        {"AT+ZCFG=\"bandstr\",\"\",\"\",\"1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1\",0", cme(53)},
        {"AT+ZCFG=\"bandstr\",1800,\"\",\"1\",0", cme(53)}, // unquoted
        {"AT+ZCFG=\"bandstr\",\"\",\"\",\"\",0", line("OK")}, // all empty: no change
        {"AT+ZCFG=\"bandstr\",\"8:19:77\",\"\",\"3:5:200\"", line("OK"), kRadio},
        {"AT+ZCFG=\"bandstr\"", line("+ZCFG: \"bandstr\",\"lte\",\"3:5\"") +
                                      info("+ZCFG: \"bandstr\",\"gsm\",\"850:1900\"") + line("OK")},
    });
    // The flag file exists because "nwscanseq" 7 was accepted at the start; the later scan mode 3
    // brought it back to 0, and the refused 7,2 did not set it again.
    uint8_t flag = 0xFF;
    EXPECT_EQ(vfs_sfile_read(ZORV_NWSCANSEQ7_FILE, &flag, 1), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(zv_network_cfg[0].nwscanmode, 0);
    // Both start at values the test does not expect, so the results must come from the modem
    // calls. These are made inside run(), like the commands, and compared after it.
    uint8_t rat = 0xFF;
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    ASSERT_TRUE(run([&] {
                    rat = CFW_NWGetRat(CFW_SIM_0);
                    CFW_GetComm(&comm, CFW_SIM_0);
                }).finished);
    EXPECT_EQ(rat, 0);
    EXPECT_EQ(comm, CFW_ENABLE_COMM) << "the radio is back on after the cycles";
}

// The rows of the network family's search and idle settings, IMS and the
// ring tone: each set is read back, each refusal answers with the row's
// error and leaves the value that was there.
TEST_F(Zcfg, SearchRows)
{
    // The refusals follow an accepted set on purpose. For "zoos" seven refused forms come after
    // 2,30,2,1, each breaking one rule of the handler, and the closing query still shows 2,30,2,1.
    // The same surplus parameter gives ERROR for "pwrsweep" and "wgm" but 53 for "disrplmn".
    // "history/freq" answers OK alone both before anything is stored and after mode 0 has cleared
    // it.
    check({
        {"AT+ZCFG=\"esmfail/times\"", okAfter("+ZCFG: \"esmfail/times\",5")},
        {"AT+ZCFG=\"esmfail/times\",3", line("OK")},
        {"AT+ZCFG=\"esmfail/times\",6", line("ERROR")},
        {"AT+ZCFG=\"esmfail/times\",1,1", line("ERROR")},
        {"AT+ZCFG=\"esmfail/times\"", okAfter("+ZCFG: \"esmfail/times\",3")},

        {"AT+ZCFG=\"zoos\"", okAfter("+ZCFG: \"zoos\",0")},
        {"AT+ZCFG=\"zoos\",1,10,1", line("OK")}, // no maximum length: the family's 60
        {"AT+ZCFG=\"zoos\"", okAfter("+ZCFG: \"zoos\",1,10,1,60")},
        {"AT+ZCFG=\"zoos\",2,30,2,1", line("OK")},
        {"AT+ZCFG=\"zoos\",1,120,1,2", cme(53)}, // 120 >= 2 x 60
        {"AT+ZCFG=\"zoos\",0,5", cme(53)},
        {"AT+ZCFG=\"zoos\",3", cme(53)},
        {"AT+ZCFG=\"zoos\",1,256", cme(53)},
        {"AT+ZCFG=\"zoos\",1,0,1", cme(53)},     // time 0 with more values
        {"AT+ZCFG=\"zoos\",1,10,0,2", cme(53)},  // count 0 with a maximum length
        {"AT+ZCFG=\"zoos\",1,10,1,2,0", cme(53)},
        {"AT+ZCFG=\"zoos\"", okAfter("+ZCFG: \"zoos\",2,30,2,1")},

        {"AT+ZCFG=\"pwrsweep\"", okAfter("+ZCFG: \"pwrsweep\",0")},
        {"AT+ZCFG=\"pwrsweep\",1", line("OK")},
        {"AT+ZCFG=\"pwrsweep\",2", cme(53)},
        {"AT+ZCFG=\"pwrsweep\",0,0", line("ERROR")},
        {"AT+ZCFG=\"pwrsweep\"", okAfter("+ZCFG: \"pwrsweep\",1")},
        {"AT+ZCFG=\"wgm\"", okAfter("+ZCFG: \"wgm\",0")},
        {"AT+ZCFG=\"wgm\",1", line("OK")},
        {"AT+ZCFG=\"wgm\",x", cme(53)},
        {"AT+ZCFG=\"wgm\",0,0", line("ERROR")},
        {"AT+ZCFG=\"wgm\"", okAfter("+ZCFG: \"wgm\",1")},
        {"AT+ZCFG=\"disrplmn\"", okAfter("+ZCFG: \"disrplmn\",0")},
        {"AT+ZCFG=\"disrplmn\",1", line("OK")},
        {"AT+ZCFG=\"disrplmn\",2", cme(53)},
        {"AT+ZCFG=\"disrplmn\",0,0", cme(53)},
        {"AT+ZCFG=\"disrplmn\"", okAfter("+ZCFG: \"disrplmn\",1")},

        {"AT+ZCFG=\"history/freq\"", cme(53)},
        {"AT+ZCFG=\"history/freq\",2", cme(53)},
        {"AT+ZCFG=\"history/freq\",4", line("OK")},
        {"AT+ZCFG=\"history/freq\",4,1,46000,1300,310260,2450", line("OK")},
        {"AT+ZCFG=\"history/freq\",4", line("+ZCFG: \"history/freq\",4,46000,1,1300") +
                                           info("+ZCFG: \"history/freq\",4,310260,1,2450") + line("OK")},
        {"AT+ZCFG=\"history/freq\",4,1,46000", cme(53)}, // a PLMN without its frequency
        {"AT+ZCFG=\"history/freq\",4,2", cme(53)},
        {"AT+ZCFG=\"history/freq\",4,1,46000,x", cme(53)},
        {"AT+ZCFG=\"history/freq\",4,1,1,2,3,4,5,6,7", cme(53)},
        {"AT+ZCFG=\"history/freq\",4,", line("+ZCFG: \"history/freq\",4,46000,1,1300") +
                                            info("+ZCFG: \"history/freq\",4,310260,1,2450") + line("OK")},
        {"AT+ZCFG=\"history/freq\",4,0", line("OK")},
        {"AT+ZCFG=\"history/freq\",4", line("OK")},

        /* Before anything set it, the modem's class is within the range the setting takes. */
        {"AT+ZCFG=\"msclass\"", okAfter("+ZCFG: \"msclass\",12")},
        {"AT+ZCFG=\"msclass\",10", line("OK")},
        {"AT+ZCFG=\"msclass\",13", cme(53)},
        {"AT+ZCFG=\"msclass\",0", cme(53)},
        {"AT+ZCFG=\"msclass\",", cme(53)}, // only the name alone is a query
        {"AT+ZCFG=\"msclass\",10,1", line("ERROR")},
        {"AT+ZCFG=\"msclass\"", okAfter("+ZCFG: \"msclass\",10")},

        {"AT+ZCFG=\"ims\"", cme(58)}, // a model without VoLTE
        {"AT+ZCFG=\"ims\",1", cme(58)},

        {"AT+ZCFG=\"tone/incoming\"", okAfter("+ZCFG: \"tone/incoming\",0")},
        {"AT+ZCFG=\"tone/incoming\",2", line("OK")},
        {"AT+ZCFG=\"tone/incoming\",1", line("ERROR")},
        {"AT+ZCFG=\"tone/incoming\",4", line("ERROR")},
        {"AT+ZCFG=\"tone/incoming\",3,1", line("ERROR")},
        {"AT+ZCFG=\"tone/incoming\"", okAfter("+ZCFG: \"tone/incoming\",2")},
    });
    // Reads the files behind three of the rows, to show that the accepted values were stored and
    // not just kept in memory. The values are those of the last accepted sets: 2, 3 and 10.
    uint8_t zoos = 0xFF, esm[2] = {}, msclass[2] = {};
    EXPECT_EQ(vfs_sfile_read(ZORV_ZOOS_ENABLE_FILE, &zoos, 1), 1);
    EXPECT_EQ(zoos, 2);
    EXPECT_EQ(vfs_sfile_read("/configzv_esmfail_times.nv", esm, 2), 2);
    EXPECT_EQ(esm[0], 3);
    EXPECT_EQ(vfs_sfile_read("/config/gprs_class_cfg.nv", msclass, 2), 2);
    EXPECT_EQ(msclass[0], 10);
    EXPECT_EQ(msclass[1], 12) << "the EGPRS class is always 12";
}

// The rows the modem keeps: PCO control, the voice loop and the 3GPP
// release (one byte of the modem's NV block 0).
TEST_F(Zcfg, ModemRows)
{
    // "vocloop" has no query form, so the name alone is an error and its accepted set can't be
    // read back here. For "3gpprel" the values 7 and 14 lie just outside 8-13.
    check({
        {"AT+ZCFG=\"pdn/pco\"", okAfter("+ZCFG: \"pdn/pco\",0")},
        {"AT+ZCFG=\"pdn/pco\",1", line("OK")},
        {"AT+ZCFG=\"pdn/pco\",2", line("ERROR")},
        {"AT+ZCFG=\"pdn/pco\",", line("ERROR")},
        {"AT+ZCFG=\"pdn/pco\",1,1", line("ERROR")},
        {"AT+ZCFG=\"pdn/pco\"", okAfter("+ZCFG: \"pdn/pco\",1")},
        {"AT+ZCFG=\"vocloop\"", line("ERROR")},
        {"AT+ZCFG=\"vocloop\",", line("ERROR")},
        {"AT+ZCFG=\"vocloop\",3", line("ERROR")},
        {"AT+ZCFG=\"vocloop\",2", line("OK")},
        {"AT+ZCFG=\"3gpprel\"", okAfter("+ZCFG: \"3gpprel\",13")},
        {"AT+ZCFG=\"3gpprel\",10", line("OK")},
        {"AT+ZCFG=\"3gpprel\",14", line("ERROR")},
        {"AT+ZCFG=\"3gpprel\",7", line("ERROR")},
        {"AT+ZCFG=\"3gpprel\",9,1", line("ERROR")},
        {"AT+ZCFG=\"3gpprel\"", okAfter("+ZCFG: \"3gpprel\",10")},
    });
    // Neither start value is a possible result, so both must be filled in by the run.
    uint8_t pco = 0xFF, release = 0xFF;
    ASSERT_TRUE(run([&] {
                    pco = CFW_GetDefaultPcoControl(CFW_SIM_0);
                    const uint8_t *block = CFW_EmodGetNvData(0, 0);
                    // A missing block gives 0xFF, which fails the comparison below instead of
                    // reading through a null pointer. Byte 524 holds the release less 8, so
                    // release 10 reads as 2.
                    release = block != nullptr ? block[524] : 0xFF;
                }).finished);
    EXPECT_EQ(pco, 1);
    EXPECT_EQ(release, 2) << "release 10 is stored as 10 - 8";
}

// What the modem refuses: each row answers with its documented error and the
// radio stays as it was.
TEST_F(Zcfg, ModemRefusals)
{
    namespace world = sim::modem::world;
    // One refusal: the modem call made to fail, the code it fails with, the command typed and the
    // answer it must give.
    struct Step {
        const char *call;
        uint32_t code;
        const char *typed;
        std::string answer;
    };
    // The commands themselves are well formed, so each error has to come from the failing call.
    // "CFW_EmodGetNvData" returns a pointer, so its code 0 stands for no block.
    // "CFW_GetUsrHisFreqInfo" appears twice: failing it makes the query answer 1 and the clearing
    // answer 53, which shows that clearing reads the history first.
    const Step steps[] = {
        {"CFW_EmodSaveNvData", 1, "AT+ZCFG=\"3gpprel\",11", line("ERROR")},
        {"CFW_EmodGetNvData", 0, "AT+ZCFG=\"3gpprel\"", line("ERROR")},
        {"CFW_SetVocLoopType", 0x10000003u, "AT+ZCFG=\"vocloop\",1", cme(50)},
        {"CFW_SetDefaultPcoControl", 0x10000003u, "AT+ZCFG=\"pdn/pco\",1", line("ERROR")},
        {"CFW_NWSetRat", 0x10000003u, "AT+ZCFG=\"nwscanmode\",3", cme(50)},
        {"CFW_GetComm", 0x10000003u, "AT+ZCFG=\"band\",1,0x5", cme(50)},
        {"CFW_SetComm", 0x10000003u, "AT+ZCFG=\"bandstr\",\"\",\"\",\"3\"", cme(50)}, // the switch-off refused
        {"CFW_NwSetMaxAttFailForIratReq", 0x10000003u, "AT+ZCFG=\"esmfail/times\",2", line("ERROR")},
        {"CFW_SetLCTimerEx", 0x10000003u, "AT+ZCFG=\"zoos\",1,10,1", cme(50)},
        {"CFW_CfgSetEnhancePwrSweepNonCE", 0x10000003u, "AT+ZCFG=\"pwrsweep\",1", cme(50)},
        {"CFW_NwSetWeakSignalEnable", 0x10000003u, "AT+ZCFG=\"wgm\",1", cme(50)},
        {"CFW_nvGetNwSearchPrior", 0x10000003u, "AT+ZCFG=\"disrplmn\"", cme(50)},
        {"CFW_nvSetNwSearchPrior", 0x10000003u, "AT+ZCFG=\"disrplmn\",1", cme(50)},
        {"CFW_GetUsrHisFreqInfo", 0x10000003u, "AT+ZCFG=\"history/freq\",4", cme(1)}, // low byte of the family's error
        {"CFW_GetUsrHisFreqInfo", 0x10000003u, "AT+ZCFG=\"history/freq\",4,0", cme(53)},
        {"CFW_GprsGetGprsClass", 0x10000003u, "AT+ZCFG=\"msclass\"", cme(50)},
        {"CFW_GprsSetGprsClass", 0x10000003u, "AT+ZCFG=\"msclass\",5", cme(50)},
    };
    std::vector<std::string> got;
    uint8_t rat = 0xFF;
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    // Each fault is set just before its command and cleared right after it, so it can't reach the
    // next step. The clearing also matters for the end of the run: CFW_GetComm is among the calls
    // made to fail, and its real answer is needed there.
    auto r = run([&] {
        for (const Step &step : steps) {
            world::setFault(step.call, {world::FaultKind::Error, step.code, 0});
            std::string answer = attest::exchange(step.typed, 2000);
            world::clearFaults();
            sim::HostAllocScope host;
            got.push_back(answer);
        }
        rat = CFW_NWGetRat(CFW_SIM_0);
        CFW_GetComm(&comm, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    // Checked before the loop, which uses the same index for the answers and the steps.
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], steps[i].answer) << steps[i].typed;
    EXPECT_EQ(rat, 0) << "the refused scan mode left the RAT";
    EXPECT_EQ(comm, CFW_ENABLE_COMM) << "the refused switch-off left the radio on";
}

// Tests the two band conversions as plain functions, without the fixture: each case is converted
// to the chip's form, compared, and converted back to the masks it started from.
TEST(ZcfgBandMap, BothWays)
{
    // gsm and lte are the command's masks; chipGsm is the chip's GSM mask and chipLte its list of
    // LTE band numbers.
    struct Case {
        int64_t gsm, lte;
        uint32_t chipGsm;
        std::vector<uint16_t> chipLte;
    };
    // GSM bit 0 maps to two chip bits, 12 being 4 + 8; bits 1 and 3 together give 64 and 128,
    // which leaves 32 for bit 2. In the last case 0x10000080004 has bits 2, 19 and 40, so bands 3,
    // 20 and 41. The empty case must give a count of 0.
    const Case cases[] = {
        {0x0, 0x0, 0, {}},
        {0x1, 0x1, 12, {1}},
        {0xF, 0x1a0080800d5, 12 | 64 | 32 | 128, {1, 3, 5, 7, 8, 20, 28, 38, 40, 41}},
        {0xA, 0x10000080004, 64 | 128, {3, 20, 41}},
    };
    for (const Case &c : cases) {
        uint32_t chipGsm = 0;
        // Ten places are enough for the fullest case, which has ten LTE bands.
        uint16_t chipLte[10] = {};
        // Starts at 0xFF so that the empty case passes only if the conversion writes the 0 itself.
        uint8_t count = 0xFF;
        zorv_map_Zorvband2Kvrband(c.gsm, c.lte, 0, &chipGsm, chipLte, &count);
        EXPECT_EQ(chipGsm, c.chipGsm);
        EXPECT_EQ(std::vector<uint16_t>(chipLte, chipLte + count), c.chipLte);
        // The extended mask starts at a value that would show any write to it.
        int64_t gsm = 0, lte = 0, ext = 0x77;
        zorv_map_Kvrband2Zorvband(&gsm, &lte, &ext, c.chipGsm, c.chipLte.data(), uint8_t(c.chipLte.size()));
        EXPECT_EQ(gsm, c.gsm);
        EXPECT_EQ(lte, c.lte);
        EXPECT_EQ(ext, 0x77) << "the extended mask is not touched";
    }
    // A chip GSM value sharing one bit with a row's picks the row; chip LTE
    // bands the module lacks are dropped.
    int64_t gsm = 0, lte = 0, ext = 0;
    // The GSM value 4 is just one of the two bits in 12, yet it gives 0x1. Of the LTE bands 2 and
    // 66 are dropped, and band 3 gives bit 2, so 0x4.
    const uint16_t chipLte[] = {2, 3, 66};
    zorv_map_Kvrband2Zorvband(&gsm, &lte, &ext, 4, chipLte, 3);
    EXPECT_EQ(gsm, 0x1);
    EXPECT_EQ(lte, 0x4);
}

} // namespace

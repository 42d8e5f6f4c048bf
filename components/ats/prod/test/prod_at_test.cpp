// The production and device-data commands typed on UART1: the production
// mode that only a production boot may turn on, the factory writes it gates
// (refused with nothing written outside it), the factory records read back,
// and the Bluetooth name and iBeacon records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_id.h"
#include "ats_prod.h"
#include "drv_debug_access.h"
#include "osi_pm.h"
#include "vfs.h"

namespace {

using namespace attest;

// Drives the production commands as typed text and checks both the answers and the files behind
// them. Each test sets the boot mode it needs, sends a table of command and answer pairs in order
// inside a simulated firmware run, and compares the results once the run has ended. The rows of a
// table depend on those before them, because modes and records carry over from one command to the
// next. The fixture clears the production mode and the two cached records after each test, since
// these are globals that would otherwise leak into the next one.
class ProdAt : public ModemWorldAt {
protected:
    void start() override
    {
        startWith({"/factory", "/config", "/zvconfig"});
    }
    void TearDown() override
    {
        zorv_production_mode = 0;
        // A cache left filled would make a later test's write of the same name look unchanged, and
        // the file would not be written.
        memset(&zv_bt_ble_local_name, 0, sizeof zv_bt_ble_local_name);
        memset(&zv_ble_ibeacon_cfg, 0, sizeof zv_ble_ibeacon_cfg);
        ModemWorldAt::TearDown();
    }
};

const std::string kAuthCode(108, 'k');

std::string fileText(const char *path)
{
    char buf[2100] = {};
    const ssize_t n = vfs_file_read(path, buf, sizeof buf - 1);
    // The returned string outlives the simulated run, so it is built inside the host's allocation
    // scope.
    sim::HostAllocScope host;
    return n > 0 ? std::string(buf, size_t(n)) : std::string("<none>");
}

// In a normal boot every factory write is refused, AT+ZPROD=1 included, and
// nothing reaches "/factory".
TEST_F(ProdAt, FactoryWritesRefusedInANormalBoot)
{
    // The second AT+ZPROD? shows that the refused AT+ZPROD=1 left the mode at 0. The refusals
    // differ by command: the MAC, Bluetooth address and authorisation code give 50, the customer
    // record 53. The reads at the end show that nothing was stored.
    const std::vector<Exchange> expected = {
        {"AT+ZPROD?", okAfter("+ZPROD: 0")},
        {"AT+ZPROD=1", cme(3)},
        {"AT+ZPROD?", okAfter("+ZPROD: 0")},
        {"AT+ZPROD=2", cme(53)},
        {"AT+ZWSETMAC=\"02:11:22:33:44:55\"", cme(50)},
        {"AT+EBTADDR=\"0211223344AA\"", cme(50)},
        {"AT+ZAUTHCODE=2,108,\"" + kAuthCode + "\"", cme(50)},
        {"AT+ZFACCUSTNVM=\"a\",\"b\"", cme(53)},
        {"AT+ZWSETMAC?", okAfter("+ZWSETMAC: \"\"")},
        {"AT+EBTADDR?", cme(50)},
        {"AT+ZFACCUSTNVM?", cme(62)},
    };
    std::vector<Exchange> got;
    // Filled inside the run, while the module's file systems are there, and checked after it.
    std::string files[4];
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        zorv_production_mode = 0;
        runTable(expected, got, 200);
        files[0] = fileText(ZORV_WIFI_MAC_FILE);
        files[1] = fileText(ZORV_BT_ADDR_FILE);
        files[2] = fileText(ZORV_AUTHCODE_FILE);
        files[3] = fileText("/factory/fac_cust_nvm.nv");
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    for (const std::string &f : files)
        EXPECT_EQ(f, "<none>");
}

// A production boot may turn the mode on; the factory records are written,
// read back and checked; bad input writes nothing.
TEST_F(ProdAt, ProductionBootWritesFactoryRecords)
{
    // AT+ZPROD=1 has to come before the writes. Malformed values precede the valid one for the
    // MAC, the Bluetooth address and the code, so a bad value that got stored could not hide
    // behind an earlier good one. The code must be 108 characters and match its stated length: 107
    // with 107 characters, 108 with 109 characters and 109 with 108 characters are all refused.
    // The last rows turn the mode off again and show that the MAC is then refused with 50 but
    // still readable, and unchanged.
    const std::vector<Exchange> expected = {
        {"AT+ZPROD=?", okAfter("+ZPROD=(0,1)")},
        {"AT+ZPROD=0", line("OK")},
        {"AT+ZPROD=1", line("OK")},
        {"AT+ZPROD?", okAfter("+ZPROD: 1")},
        {"AT+ZWSETMAC=\"02-11-22-33-44-55\"", cme(53)},
        {"AT+ZWSETMAC=\"02:11:22:33:44:5G\"", cme(53)},
        {"AT+ZWSETMAC=\"02:11:22:33:44:55:66\"", cme(53)},
        {"AT+ZWSETMAC=\"02:11:22:33:44:55\"", line("OK")},
        {"AT+ZWSETMAC?", okAfter("+ZWSETMAC: \"02:11:22:33:44:55\"")},
        {"AT+ZWSETMAC=?", okAfter("+ZWSETMAC: <mac>")},
        {"AT+ZWSETMAC", line("ERROR")},
        {"AT+EBTADDR=\"0211223344Ag\"", cme(53)},
        {"AT+EBTADDR=\"0211223344AAB\"", cme(53)},
        {"AT+EBTADDR=\"0211223344AA\"", line("OK")},
        {"AT+EBTADDR?", okAfter("+EBTADDR: \"0211223344AA\"")},
        {"AT+ZAUTHCODE=2,107,\"" + std::string(107, 'k') + "\"", cme(53)},
        {"AT+ZAUTHCODE=2,108,\"" + kAuthCode + "x\"", cme(53)},
        {"AT+ZAUTHCODE=2,109,\"" + kAuthCode + "\"", cme(53)},
        {"AT+ZAUTHCODE=2,108,\"" + kAuthCode + "\"", line("OK")},
        {"AT+ZAUTHCODE=1,5", okAfter("+ZAUTHCODE: \"kkkkk\"")},
        {"AT+ZAUTHCODE=1,108", okAfter("+ZAUTHCODE: \"" + kAuthCode + "\"")},
        {"AT+ZAUTHCODE=3,1", cme(53)},
        {"AT+ZAUTHCODE?", line("OK")},
        {"AT+ZAUTHCODE", cme(4)},
        {"AT+ZAUTHCODE=?", okAfter("+ZAUTHCODE: (1,2),(0-108),<authcode>")},
        {"AT+ZFACCUSTNVM?", cme(62)},
        {"AT+ZFACCUSTNVM=\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"10\",\"11\"", cme(53)},
        {"AT+ZFACCUSTNVM=\"alpha\",\"\",\"gamma\"", line("OK")},
        {"AT+ZFACCUSTNVM?", okAfter("+ZFACCUSTNVM: \"alpha\",\"\",\"gamma\"")},
        {"AT+ZFACCUSTNVM=?", line("OK")},
        {"AT+ZFACCUSTNVM", cme(4)},
        {"AT+ZPROD=0", line("OK")},
        {"AT+ZWSETMAC=\"02:11:22:33:44:66\"", cme(50)},
        {"AT+ZWSETMAC?", okAfter("+ZWSETMAC: \"02:11:22:33:44:55\"")},
    };
    std::vector<Exchange> got;
    std::string authFile;
    auto r = run([&] {
        // This boot mode is what lets AT+ZPROD=1 succeed; in the normal boot of the test above the
        // same command gives 3.
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        runTable(expected, got, 200);
        authFile = fileText(ZORV_AUTHCODE_FILE);
        // The boot mode was set by hand, so it is put back before the run ends.
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    // The file holds 109 bytes. The comparison covers the final zero because fileText keeps it.
    EXPECT_EQ(authFile, kAuthCode + std::string(1, '\0')) << "108 characters and the terminator";
}

// The application-area customer NV, the Bluetooth name (one write for the
// same name twice) and the iBeacon record, with their refusals.
TEST_F(ProdAt, CustomerNvNameAndBeacon)
{
    // The first AT+ZBTNAME? and AT+ZBTLEIBEACFG? run before anything is stored: the name falls
    // back to its default, while the beacon has none and gives 50. After the refused
    // 1024-character value the customer record still reads as before. The UUID is typed in upper
    // case and read back in lower case, which shows that it is kept as bytes; one with 31 digits
    // is refused, as is 65536, one above the 16-bit limit.
    const std::vector<Exchange> expected = {
        {"AT+ZCUSTNVM=\"hello device\"", line("OK")},
        {"AT+ZCUSTNVM?", okAfter("+ZCUSTNVM: hello device")},
        {"AT+ZCUSTNVM=\"" + std::string(1024, 'x') + "\"", cme(53)},
        {"AT+ZCUSTNVM?", okAfter("+ZCUSTNVM: hello device")},
        {"AT+ZCUSTNVM", cme(4)},
        {"AT+ZBTNAME?", okAfter("+ZBTNAME: 0,\"zorv_bt_def\"")},
        {"AT+ZBTNAME=0,\"kx-module\"", line("OK")},
        {"AT+ZBTNAME?", okAfter("+ZBTNAME: 0,\"kx-module\"")},
        {"AT+ZBTNAME=2,\"kx\"", line("ERROR")},
        {"AT+ZBTNAME=0,\"" + std::string(23, 'n') + "\"", line("ERROR")},
        {"AT+ZBTNAME=0", line("ERROR")},
        {"AT+ZBTNAME", cme(50)},
        {"AT+ZBTLEIBEACFG?", cme(50)},
        {"AT+ZBTLEIBEACFG=\"00112233445566778899AABBCCDDEEFF\",1,65535", line("OK")},
        {"AT+ZBTLEIBEACFG?", okAfter("+ZBTLEIBEACFG: \"00112233445566778899aabbccddeeff\",1,65535")},
        {"AT+ZBTLEIBEACFG=\"00112233445566778899AABBCCDDEEF\",1,2", line("ERROR")},
        {"AT+ZBTLEIBEACFG=\"00112233445566778899AABBCCDDEEFF\",1,65536", line("ERROR")},
        {"AT+ZBTLEIBEACFG=?", okAfter("+ZBTLEIBEACFG: <UUID_l>,(0-65535),(0-65535)")},
        {"AT+ZADC=?", okAfter("+ZADC: (0-2)")},
        {"AT+ZADC=3", line("ERROR")},
        {"AT+ZADC?", line("OK")},
        {"AT+ZTEMP=?", line("OK")},
        {"AT+ZTEMP?", cme(49)},
        {"AT+ZUESTAT=2", cme(53)},
        {"AT+ZUESTAT=0", line("OK")},
        {"AT+ZUESTAT=?", cme(49)},
        {"AT+ZTESTDEMO?", cme(53)},
    };
    std::vector<Exchange> got;
    std::string nameAgain, ueStat;
    unsigned writesOfSameName = 0;
    auto r = run([&] {
        runTable(expected, got, 200);
        // The same name again is not written: the file's time stays.
        vfs_unlink(ZORV_BTBLE_NAME_FILE);
        // With the file deleted, a write would bring it back. The name is still in the cache from
        // the table, as the refused names did not replace it, so the command has to answer OK
        // without creating the file.
        nameAgain = exchange("AT+ZBTNAME=0,\"kx-module\"");
        struct stat st;
        writesOfSameName = vfs_stat(ZORV_BTBLE_NAME_FILE, &st) == 0 ? 1 : 0;
        ueStat = exchange("AT+ZUESTAT?");
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_EQ(nameAgain, line("OK"));
    EXPECT_EQ(writesOfSameName, 0u) << "an unchanged name is not written again";
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the answer open.
    EXPECT_EQ(ueStat.rfind("\r\n+ZUESTAT: 0,", 0), 0u) << ueStat;
}

// A stored authorisation code is read back only where the factory's tools
// may look inside the module: a normal boot refuses the read on every
// channel (+CME ERROR: 3, the code never shown), a production or debug boot,
// or a normal boot with the debug ports' unlock, answers it.
TEST_F(ProdAt, AuthorisationCodeReadOnlyInProductionAndDebugBoots)
{
    // One boot situation: the mode, the state of the debug unlock, and whether the code may then
    // be read.
    struct Case {
        const char *name;
        osiBootMode_t mode;
        bool unlocked;
        bool allowed;
    };
    // The first and last rows differ in the unlock alone, which shows that it is enough by itself
    // to open the read in a normal boot.
    const Case cases[] = {
        {"normal boot", OSI_BOOTMODE_NORMAL, false, false},
        {"calibration boot", OSI_BOOTMODE_CALIB, false, true},
        {"calibration-post boot", OSI_BOOTMODE_CALIB_POST, false, true},
        {"baseband test boot", OSI_BOOTMODE_BBAT, false, true},
        {"normal boot, unlocked", OSI_BOOTMODE_NORMAL, true, true},
    };
    std::vector<std::string> full, empty;
    auto r = run([&] {
        std::string code = kAuthCode;
        code.push_back('\0');
        // The file is written directly, terminator included, because AT+ZAUTHCODE=2 is itself
        // gated by the production mode.
        ASSERT_EQ(vfs_file_write(ZORV_AUTHCODE_FILE, code.data(), code.size()), ssize_t(code.size()));
        for (const Case &c : cases) {
            osiSetBootMode(c.mode);
            drvDebugAccessSetUnlocked(c.unlocked);
            std::string a = exchange("AT+ZAUTHCODE=1,108");
            // Asking for zero characters gives an empty string where reading is allowed, but still
            // 3 where it is not, so the refusal does not depend on the length asked for.
            std::string b = exchange("AT+ZAUTHCODE=1,0");
            sim::HostAllocScope host;
            full.push_back(a);
            empty.push_back(b);
        }
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        drvDebugAccessSetUnlocked(false);
    });
    ASSERT_TRUE(r.finished);
    // A failed ASSERT inside the lambda leaves just the lambda. Without this check the loop below
    // would then have nothing to compare, and the test could go on as if all cases had run.
    ASSERT_EQ(full.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < full.size(); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(full[i], c.allowed ? okAfter("+ZAUTHCODE: \"" + kAuthCode + "\"") : cme(3)) << c.name;
        EXPECT_EQ(empty[i], c.allowed ? okAfter("+ZAUTHCODE: \"\"") : cme(3)) << c.name;
    }
}

} // namespace

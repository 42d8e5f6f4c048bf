// +ZDBGCFG and +ZFTEST typed on UART1: the dispatcher's forms, the queries,
// the debug changes refused outside production and debug boots with nothing
// changed, and in a calibration boot the trace port sent to the modem, the
// file listing and the recursive deletion; the flash erase counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_dbgcfg.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_modem_world.h"
#include "vfs.h"
#include "zv_log.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class DbgcfgAt : public ModemWorldAt {
protected:
    void start() override
    {
        startWith({"/config", "/d", "/d/sub"});
    }
    void TearDown() override
    {
        free(zorv_erase_cnt_buf);
        zorv_erase_cnt_buf = nullptr;
        zorv_erase_total = 0;
        zorv_cp_valid_device = 5;
        ModemWorldAt::TearDown();
    }
};

bool exists(const char *path)
{
    struct stat st;
    return vfs_stat(path, &st) == 0;
}

TEST_F(DbgcfgAt, FormsQueriesAndRefusalsInANormalBoot)
{
    const std::vector<Exchange> expected = {
        {"AT+ZDBGCFG=?", line("OK")},
        {"AT+ZFTEST=?", okAfter("+ZFTEST: \"PartitionCtlEC\"")},
        {"AT+ZFTEST=\"PartitionCtlEC\"", okAfter("+ZFTEST: \"PartitionCtlEC\",1,0")},
        {"AT+ZFTEST=\"PartitionCtlEC\",1", line("ERROR")},
        {"AT+ZDBGCFG", line("ERROR")},
        {"AT+ZDBGCFG=\"nosuch\"", cme(3)},
        {"AT+ZDBGCFG=\"TRACECFG\"", okAfter("+ZDBGCFG: \"tracecfg\",0,2")},
        {"AT+ZDBGCFG=\"tracecfg\",1", cme(4)},
        {"AT+ZDBGCFG=\"tracecfg\",1,3", cme(53)},
        {"AT+ZDBGCFG=\"fmt\",\"/ext\"", cme(3)},
        {"AT+ZDBGCFG=\"pcap\",4", cme(53)},
        {"AT+ZDBGCFG=\"pcap\",123456789", cme(53)},
        {"AT+ZDBGCFG=\"atcnt\",256", cme(53)},
        {"AT+ZDBGCFG=\"atcnt\",7", line("OK")},
        {"AT+ZDBGCFG=\"atcnt\"", okAfter("+ZDBGCFG: \"atcnt\",7")},
        {"AT+ZDBGCFG=\"atcnt\",0", line("OK")},
        {"AT+ZDBGCFG=\"memory\",1", line("ERROR")},
        {"AT+ZDBGCFG=\"fssize\",\"/nowhere\"", cme(3)},
        {"AT+ZDBGCFG=\"flst\",\"/nowhere\"", cme(62)},
        {"AT+ZDBGCFG=\"flashpartition\"",
         okAfter("+ZDBGCFG: \"flashpartition\"\r\nBOOT: 0x60000000,0x10000\r\nAP: 0x60010000,0x250000\r\n"
                 "APP: 0x60260000,0xe0000\r\nFILE: 0x60340000,0x180000\r\nCP: 0x60560000,0x280000\r\n"
                 "FAC: 0x607e0000,0x20000")},
        // Debug changes and destruction: refused, nothing done.
        {"AT+ZDBGCFG=\"tracecfg\",1,2", cme(3)},
        {"AT+ZDBGCFG=\"tracecfg\",0,1", cme(3)},
        {"AT+ZDBGCFG=\"dumpcfg\",1,1", cme(3)},
        {"AT+ZDBGCFG=\"pcap\",1", cme(3)},
        {"AT+ZDBGCFG=\"zlogcfg\",0,1", cme(3)},
        {"AT+ZDBGCFG=\"syswdt\",0", cme(3)},
        {"AT+ZDBGCFG=\"fdel\",\"/d\"", cme(3)},
        {"AT+ZDBGCFG=\"fmt\",\"/\"", cme(3)},
        {"AT+ZDBGCFG=\"system/abort\"", cme(3)},
        {"AT+ZDBGCFG=\"syswdt\"", okAfter("+ZDBGCFG: \"syswdt\",1")},
    };
    std::vector<Exchange> got;
    bool dirKept = false, wdtFileMade = true;
    uint32_t tracePort = 0;
    std::string memoryAnswer;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        gSysnvTraceDevice = 2;
        vfs_file_write("/d/sub/f.txt", "x", 1);
        runTable(expected, got);
        memoryAnswer = exchange("AT+ZDBGCFG=\"memory\"");
        dirKept = exists("/d/sub/f.txt");
        wdtFileMade = exists("/config/zwdtcfg.nv") || exists(ZORV_CPLOG_DEVICE_FILE);
        tracePort = world::maintValue(world::kSims, "tracePort", 99);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_TRUE(dirKept);
    EXPECT_FALSE(wdtFileMade);
    EXPECT_EQ(tracePort, 99u) << "the modem's trace port is untouched";
    EXPECT_EQ(memoryAnswer.rfind("\r\n+ZDBGCFG: \"memory\",", 0), 0u) << memoryAnswer;
}

TEST_F(DbgcfgAt, CalibrationBootChangesAndFiles)
{
    const std::vector<Exchange> expected = {
        {"AT+ZDBGCFG=\"tracecfg\",1,2", line("OK")},
        {"AT+ZDBGCFG=\"flst\",\"/d\"",
         "\r\n+ZDBGCFG: \"flst\",\"/d/sub\"\r\n+ZDBGCFG: \"flst\",\"/d/a.txt\",3\r\n" + line("OK"), 500},
        {"AT+ZDBGCFG=\"flst\",\"/d/a.txt\"", okAfter("+ZDBGCFG: \"flst\",\"/d/a.txt\",3")},
        {"AT+ZDBGCFG=\"fdel\",\"/d/../config\"", cme(53)},
        {"AT+ZDBGCFG=\"fdel\",\"/d\"", line("OK"), 1000},
        {"AT+ZDBGCFG=\"flst\",\"/d\"", cme(62)},
        {"AT+ZDBGCFG=\"pcap\",\"\"", okAfter("+ZDBGCFG: \"pcap\",0x0")},
    };
    std::vector<Exchange> got;
    uint32_t tracePort = 0;
    uint8_t cpDevice = 0;
    bool gone = false, otherKept = false;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        vfs_file_write("/d/a.txt", "abc", 3);
        vfs_file_write("/d/sub/b.txt", "b", 1);
        vfs_file_write("/config/keep.nv", "k", 1);
        runTable(expected, got);
        tracePort = world::maintValue(world::kSims, "tracePort", 99);
        zorv_cp_valid_device = 5;
        zorv_cp_device_read();
        cpDevice = zorv_cp_valid_device;
        gone = !exists("/d");
        otherKept = exists("/config/keep.nv");
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_EQ(tracePort, 2u);
    EXPECT_EQ(cpDevice, 2u) << "the modem-log device is saved and read at start";
    EXPECT_TRUE(gone);
    EXPECT_TRUE(otherKept);
}

// Erases inside the file-system partition count per 4 KiB sector; others
// are not counted.
TEST_F(DbgcfgAt, FlashEraseCounters)
{
    std::string flash, ftest;
    auto r = run([&] {
        zorv_flash_erase_count_update(0x340000, 0x2000);
        zorv_flash_erase_count_update(0x341000, 0x1000);
        zorv_flash_erase_count_update(0x100000, 0x1000);
        zorv_flash_erase_count_update(0x4C0000, 0x1000);
        flash = exchange("AT+ZDBGCFG=\"flash\"");
        ftest = exchange("AT+ZFTEST=\"PartitionCtlEC\"");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(flash, "\r\n+ZDBGCFG: \"flash\",2\r\n0:1,1:2\r\n" + line("OK"));
    EXPECT_EQ(ftest, okAfter("+ZFTEST: \"PartitionCtlEC\",1,2"));
}

} // namespace

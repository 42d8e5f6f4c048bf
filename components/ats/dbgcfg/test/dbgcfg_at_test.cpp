// +ZDBGCFG and +ZFTEST typed on UART1: the dispatcher's forms, the queries,
// the debug changes refused outside production and debug boots with nothing
// changed, and in a calibration boot the trace port sent to the modem, the
// file listing and the recursive deletion; the flash erase counters; the
// paced listing and deletion of a large folder while another channel is
// served, and a listing whose channel goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_second_channel.h"
#include "../../test/ats_uart_test_support.h"
#include "ats_dbgcfg.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_modem_world.h"
#include "vfs.h"
#include "zv_log.h"
#include "zv_uart.h"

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

// A read-only file system of one folder larger than the test disk holds:
// 100 files "f000".."f099" (file i holds i % 7 + 1 bytes) with the
// subdirectory "inner" listed between "f049" and "f050".
namespace bigfolder {

constexpr int kFiles = 100;
constexpr int kInnerAt = 50;

struct Dir {
    DIR header; // every stream record begins with the VFS's header
    int cursor;
    struct dirent entry;
};
Dir gDir;

bool isTop(const char *path) { return path[0] == 0 || strcmp(path, "/") == 0; }

// The index of "f%03d" (a leading '/' allowed), -1 for any other name.
int fileIndex(const char *path)
{
    if (path[0] == '/')
        path++;
    int index = -1;
    char tail = 0;
    if (sscanf(path, "f%3d%c", &index, &tail) != 1 || strlen(path) != 4 || index < 0 || index >= kFiles)
        return -1;
    return index;
}

int opStat(void *, const char *path, struct stat *st)
{
    memset(st, 0, sizeof *st);
    if (isTop(path) || strcmp(path + (path[0] == '/'), "inner") == 0) {
        st->st_mode = S_IFDIR | 0555;
        return 0;
    }
    const int index = fileIndex(path);
    if (index < 0)
        return -OSI_ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_size = index % 7 + 1;
    return 0;
}

DIR *opOpendir(void *, const char *path)
{
    if (!isTop(path)) {
        osiErrno = OSI_ENOENT;
        return nullptr;
    }
    gDir.cursor = 0;
    return &gDir.header;
}

struct dirent *opReaddir(void *, DIR *dir)
{
    Dir *d = reinterpret_cast<Dir *>(dir);
    if (d->cursor > kFiles)
        return nullptr;
    const int at = d->cursor++;
    memset(&d->entry, 0, sizeof d->entry);
    if (at == kInnerAt) {
        d->entry.d_type = DT_DIR;
        snprintf(d->entry.d_name, sizeof d->entry.d_name, "inner");
    } else {
        d->entry.d_type = DT_REG;
        snprintf(d->entry.d_name, sizeof d->entry.d_name, "f%03d", at < kInnerAt ? at : at - 1);
    }
    return &d->entry;
}

int opClosedir(void *, DIR *) { return 0; }

bool mount(const char *prefix)
{
    vfs_ops_t ops = {};
    ops.stat = opStat;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.closedir = opClosedir;
    return vfs_register(prefix, &ops, nullptr) == 0;
}

// What "flst" answers for the folder mounted at `prefix`.
std::string listing(const std::string &prefix)
{
    std::string lines;
    for (int i = 0; i < kFiles; i++) {
        if (i == kInnerAt)
            lines += "+ZDBGCFG: \"flst\",\"" + prefix + "/inner\"\r\n";
        char name[8];
        snprintf(name, sizeof name, "f%03d", i);
        lines += "+ZDBGCFG: \"flst\",\"" + prefix + "/" + name + "\"," + std::to_string(i % 7 + 1) + "\r\n";
    }
    return "\r\n" + lines + line("OK");
}

} // namespace bigfolder

// A folder of `count` files "f000".. with one subdirectory "inner", on the
// test disk.
void makeFolder(const char *folder, int count)
{
    vfs_mkdir(folder, 0777);
    char path[64];
    snprintf(path, sizeof path, "%s/inner", folder);
    vfs_mkdir(path, 0777);
    for (int i = 0; i < count; i++) {
        snprintf(path, sizeof path, "%s/f%03d", folder, i);
        vfs_file_write(path, "x", 1);
    }
}

int countOf(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Waits (at most `boundMs` of virtual time) for a final OK on UART1; the
// time it took, in ms from `startMs`.
int64_t collectUntilOk(std::string &answer, int64_t startMs, unsigned boundMs)
{
    for (unsigned waited = 0; waited < boundMs; waited += 10) {
        takeInto(kPortUart1, answer);
        if (answer.size() >= 6 && answer.compare(answer.size() - 6, 6, "\r\nOK\r\n") == 0)
            break;
        osiThreadSleep(10);
    }
    return osiUpTime() - startMs;
}

// A listing of 100 files goes on 50 ms apart without holding the line:
// another channel answers at once while it runs, and it comes whole and in
// the folder's order.
TEST_F(DbgcfgAt, ListingOfAHundredFilesLeavesOtherChannelsFree)
{
    std::string early, other, answer;
    int64_t tookMs = 0;
    auto r = run([&] {
        openUart2Channel();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(bigfolder::mount("/big"));
        const int64_t start = osiUpTime();
        typeOn(kPortUart1, "AT+ZDBGCFG=\"flst\",\"/big\"");
        osiThreadSleep(120);
        std::string heard = otherChannelAnswer();
        takeInto(kPortUart1, early);
        {
            sim::HostAllocScope host;
            other = heard;
            answer = early;
        }
        tookMs = collectUntilOk(answer, start, 8000);
        vfs_unregister("/big");
    });
    ASSERT_TRUE(r.finished);
    const std::string expected = bigfolder::listing("/big");
    EXPECT_EQ(other, line("OK")) << "the other channel waited for the listing";
    EXPECT_EQ(early.find("\r\nOK\r\n"), std::string::npos) << "the listing was still under way";
    EXPECT_LE(countOf(early, "\",\"/big/f"), 5) << "files are listed 50 ms apart: " << early;
    EXPECT_EQ(countOf(expected, "\",\"/big/f"), 100);
    EXPECT_EQ(answer, expected);
    EXPECT_GE(tookMs, 99 * 50) << "the pace is kept";
}

// The removal of a tree goes on a file per 50 ms without holding the line:
// another channel answers while it runs, and everything goes.
TEST_F(DbgcfgAt, DeletionOfALargeTreeLeavesOtherChannelsFree)
{
    std::string other, answer;
    bool someLeftEarly = false, gone = false, otherKept = false;
    int64_t tookMs = 0;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        openUart2Channel();
        if (HasFatalFailure())
            return;
        makeFolder("/tree", 25);
        makeFolder("/tree/inner/deeper", 8);
        vfs_file_write("/config/keep.nv", "k", 1);
        ASSERT_TRUE(exists("/tree/f024") && exists("/tree/inner/deeper/f007") && exists("/config/keep.nv"));
        const int64_t start = osiUpTime();
        typeOn(kPortUart1, "AT+ZDBGCFG=\"fdel\",\"/tree\"");
        osiThreadSleep(120);
        std::string heard = otherChannelAnswer();
        someLeftEarly = exists("/tree/f024") || exists("/tree/inner/deeper/f007");
        {
            sim::HostAllocScope host;
            other = heard;
        }
        tookMs = collectUntilOk(answer, start, 5000);
        gone = !exists("/tree");
        otherKept = exists("/config/keep.nv");
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(other, line("OK")) << "the other channel waited for the removal";
    EXPECT_TRUE(someLeftEarly) << "files go 50 ms apart";
    EXPECT_EQ(answer, line("OK"));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(otherKept);
    EXPECT_GE(tookMs, 33 * 50) << "the pace is kept";
}

// A listing whose channel is taken by an application stops there: nothing
// more is written on that port, and the line goes on serving UART1.
TEST_F(DbgcfgAt, ListingStopsWhenItsChannelGoesAway)
{
    std::string early, after, uart1;
    auto r = run([&] {
        openUart2Channel();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(bigfolder::mount("/big"));
        typeOn(kPortUart2, "AT+ZDBGCFG=\"flst\",\"/big\"");
        osiThreadSleep(120);
        takeInto(kPortUart2, early);
        ASSERT_EQ(zv_uart_open(ZV_UART_PORT_2), 0);
        osiThreadSleep(6000);
        takeInto(kPortUart2, after);
        std::string answer = exchange("AT");
        vfs_unregister("/big");
        sim::HostAllocScope host;
        uart1 = answer;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(early.find("\",\"/big/f"), std::string::npos) << early;
    EXPECT_EQ(after, "") << "written after the channel went away";
    EXPECT_EQ(uart1, line("OK"));
}

} // namespace

// Power cuts during the destructive production commands, typed on UART1 of
// a module whose file systems are the SFFS volumes of the internal flash:
// the factory writes (+ZWSETMAC over an older MAC, +ZFACCUSTNVM) and a
// recursive deletion (+ZDBGCFG "fdel"). For every flash operation they make,
// power is cut after it or in the middle of it; the module then mounts its
// file systems, accepts a new file, and each record holds its old or its new
// content, never a part of one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_dbgcfg.h"
#include "ats_id.h"
#include "ats_prod.h"
#include "fs_mount.h"
#include "osi_pm.h"
#include "sim_flash.h"
#include "vfs.h"
#include "zorv_vfs_file.h"

namespace {

using namespace attest;
using sim::flash::Chip;

// Replays three commands on a simulated flash chip, cutting the power at a different flash
// operation on each replay, and looks at what survives. The suite prepares one flash image with an
// older MAC and two files; the image is written back before each replay, so all of them start
// alike. A replay is two firmware runs: runCommands starts the module and sends the commands with
// the cut armed, then observe mounts the same flash again and reads the records. The test first
// does this without a cut to learn the new contents, then counts the operations, then sweeps over
// them.
constexpr uint32_t kFlashSize = 8 * 1024 * 1024;
// The record on flash includes the terminator, 18 bytes in all, and the comparisons are exact, so
// the zero is part of the string.
const std::string kOldMac = std::string("02:00:00:00:00:01") + '\0';
const std::string kNewMac = std::string("02:11:22:33:44:55") + '\0';
const char *const kDelFiles[] = {"/pl/a.txt", "/pl/sub/b.txt"};

std::vector<uint8_t> &pristine()
{
    static std::vector<uint8_t> image;
    return image;
}

std::string readFile(const char *path)
{
    char buf[2100];
    const ssize_t n = vfs_file_read(path, buf, sizeof buf);
    sim::HostAllocScope host;
    return n >= 0 ? std::string(buf, size_t(n)) : std::string("<none>");
}

// The AT side on the flash's file systems, in a production boot.
bool startOnFlash()
{
    if (!fsMountAll())
        return false;
    vfs_mkdir("/nvm", 0777);
    mlInit();
    atCfgInit();
    gAtSetting.ipr = 115200;
    gAtSetting.ifc_rx = gAtSetting.ifc_tx = 0;
    if (!rpctest::startModem())
        return false;
    zv_uart_init();
    zorv_at_engine_init();
    if (!atEngineCreateUartChannel(kURT1))
        return false;
    CFW_RpcInit();
    malInit();
    zorv_msg_process_init();
    osiThreadSleep(100);
    // Echo is switched off so that the answers can be compared with a bare OK.
    exchange("ATE0");
    osiSetBootMode(OSI_BOOTMODE_CALIB);
    // The mode is set directly instead of by AT+ZPROD=1, so the replayed commands are just the
    // three under test.
    zorv_production_mode = 1;
    return true;
}

// What one run got through: whether the module started, and an answer for each command that
// returned.
struct CommandRun {
    bool started = false;
    std::vector<std::string> answers;
};

// The commands, with power cut at `cut` (none when `arm` is false).
CommandRun runCommands(bool arm, const sim::flash::PowerCut &cut)
{
    // The lambda captures nothing, so its input and its result live in statics. They are assigned
    // anew on each call, and nothing carries over from the previous replay.
    static CommandRun run;
    static bool armNow;
    static sim::flash::PowerCut cutNow;
    run = CommandRun();
    armNow = arm;
    cutNow = cut;
    sim::runFirmware([] {
        if (!startOnFlash())
            return;
        run.started = true;
        {
            // Only the commands' own operations count.
            sim::HostAllocScope host;
            sim::flash::takeOperationLog(Chip::Internal);
        }
        // Armed after the startup, so that operation 1 is the first one the commands make and not
        // one from mounting.
        if (armNow)
            sim::flash::armPowerCut(Chip::Internal, cutNow);
        // The order gives the sweep its stages: an early cut finds the old MAC and both files, a
        // late one the new MAC and the directory gone.
        for (const char *line : {"AT+ZWSETMAC=\"02:11:22:33:44:55\"", "AT+ZFACCUSTNVM=\"alpha\",\"beta\"",
                                 "AT+ZDBGCFG=\"fdel\",\"/pl\""}) {
            std::string answer = exchange(line, 2000);
            sim::HostAllocScope host;
            run.answers.push_back(answer);
        }
    });
    // Reset out here rather than in the lambda, so that it happens even if the cut ended the run
    // early.
    zorv_production_mode = 0;
    osiSetBootMode(OSI_BOOTMODE_NORMAL);
    return run;
}

struct Seen {
    bool mounted = false, writable = false;
    std::string mac, cust;
    std::map<std::string, std::string> del;
    bool dirGone = false;
};

// Boots on the flash as the cut left it and records what is found. The records are read before the
// probe file is written, so the probe cannot affect them.
Seen observe()
{
    static Seen seen;
    seen = Seen();
    sim::runFirmware([] {
        if (!fsMountAll())
            return;
        seen.mounted = true;
        std::string mac = readFile(ZORV_WIFI_MAC_FILE), cust = readFile("/factory/fac_cust_nvm.nv");
        std::map<std::string, std::string> del;
        for (const char *path : kDelFiles)
            del[path] = readFile(path);
        struct stat st;
        const bool gone = vfs_stat("/pl", &st) != 0;
        const bool written = vfs_file_write("/probe.txt", "probe", 5) == 5 && readFile("/probe.txt") == "probe";
        // The values are collected in locals and copied inside the host's allocation scope,
        // because `seen` is used after the run has ended.
        sim::HostAllocScope host;
        seen.mac = mac;
        seen.cust = cust;
        seen.del = del;
        seen.dirGone = gone;
        seen.writable = written;
    });
    return seen;
}

class ProdPowerLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
        sim::flash::unfit(Chip::External);
        sim::flash::fillImage(Chip::Internal, 0xff);
        static bool ready;
        auto r = sim::runFirmware([] {
            ready = true;
            // The mount call stands before `&& ready`, so all three paths are tried even when an
            // earlier one failed.
            for (const char *path : {"/", "/modem", "/factory"})
                ready = fsMountFsPath(path, true) && ready;
            ready = ready && fsMountAll();
            ready = ready && zorv_vfs_sfile_factory_write(ZORV_WIFI_MAC_FILE, kOldMac.data(), kOldMac.size()) ==
                                 int(kOldMac.size());
            ready = ready && vfs_mkpath("/pl/sub", 0777) == 0;
            ready = ready && vfs_file_write(kDelFiles[0], "first file", 10) == 10;
            ready = ready && vfs_file_write(kDelFiles[1], "second file", 11) == 11;
            // Unmounted before the flash is copied, so that the image shows file systems at rest.
            fsUmountAll();
        });
        ASSERT_TRUE(r.finished);
        ASSERT_TRUE(ready);
        pristine().assign(kFlashSize, 0);
        sim::flash::readImage(Chip::Internal, 0, pristine().data(), kFlashSize);
    }
    void SetUp() override
    {
        sim::modem::world::reset();
        sim::modem::world::install();
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::world::reset();
    }
};

TEST_F(ProdPowerLoss, EveryCutLeavesOldOrNewRecords)
{
    // A run without a cut: the commands succeed and their flash operations
    // are counted.
    sim::flash::writeImage(Chip::Internal, 0, pristine().data(), kFlashSize);
    CommandRun whole = runCommands(false, {});
    ASSERT_TRUE(whole.started);
    ASSERT_EQ(whole.answers, (std::vector<std::string>{line("OK"), line("OK"), line("OK")}));
    Seen done = observe();
    ASSERT_EQ(done.mac, kNewMac);
    ASSERT_TRUE(done.dirGone);
    // Taken from the uncut run, so the test does not depend on how the record is laid out in its
    // file.
    const std::string newCust = done.cust;
    sim::flash::writeImage(Chip::Internal, 0, pristine().data(), kFlashSize);
    // No run reaches this operation number, so the commands complete with the cut armed as in the
    // sweep, and the log then gives their operation count.
    runCommands(true, {~0ull, sim::flash::CutPoint::AfterOperation, 1, false});
    const uint64_t operations = sim::flash::takeOperationLog(Chip::Internal).size();
    sim::flash::disarmPowerCut(Chip::Internal);
    ASSERT_GT(operations, 0u);

    std::vector<std::string> faults;
    unsigned oldMac = 0, newMac = 0, filesKept = 0, filesGone = 0;
    for (uint64_t op = 1; op <= operations; op++) {
        // Two replays for each operation, so 50 operations would mean 100 replays.
        for (auto point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
            sim::flash::writeImage(Chip::Internal, 0, pristine().data(), kFlashSize);
            // The third value varies with the operation but is the same each time the test runs: 8
            // for operation 1, 15 for operation 2.
            runCommands(true, {op, point, uint32_t(op * 7 + 1), false});
            const Seen seen = observe();
            const std::string where = std::to_string(op) + (point == sim::flash::CutPoint::AfterOperation ? " after" : " during");
            if (!seen.mounted || !seen.writable)
                faults.push_back(where + ": the file systems do not mount or take a file");
            // These counters do not judge a replay; they show at the end that the sweep met both
            // the old and the new states.
            oldMac += seen.mac == kOldMac;
            newMac += seen.mac == kNewMac;
            filesKept += seen.del.at(kDelFiles[1]) == "second file";
            filesGone += seen.dirGone;
            if (seen.mac != kOldMac && seen.mac != kNewMac)
                faults.push_back(where + ": MAC record " + seen.mac);
            if (seen.cust != "<none>" && seen.cust != newCust)
                faults.push_back(where + ": customer record of " + std::to_string(seen.cust.size()) + " bytes");
            if (seen.del.at(kDelFiles[0]) != "first file" && seen.del.at(kDelFiles[0]) != "<none>")
                faults.push_back(where + ": a deleted file half there");
            if (seen.del.at(kDelFiles[1]) != "second file" && seen.del.at(kDelFiles[1]) != "<none>")
                faults.push_back(where + ": a deleted file half there");
        }
    }
    // The cuts fell before, inside and after the commands' writes.
    EXPECT_GT(oldMac, 0u);
    EXPECT_GT(newMac, 0u);
    EXPECT_GT(filesKept, 0u);
    EXPECT_GT(filesGone, 0u);
    // Faults are collected instead of ending the sweep, so a failure reports how many cuts went
    // wrong as well as the first.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << (faults.empty() ? "" : faults[0]);
}

} // namespace

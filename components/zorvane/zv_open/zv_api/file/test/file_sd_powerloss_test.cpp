/* Power cuts on the SD card under the file API. A workload of file-API calls
 * on "SD:" (writes, an append, a rename, a removal) runs on a card formatted
 * by Debian's mkfs.fat; for a sweep of cut points the card loses its power
 * after N written blocks. Afterwards Debian's fsck.fat checks the image
 * (-n, changing nothing); whatever it reports, `fsck.fat -a` must bring the
 * image to a state -n finds clean, the firmware must mount the card again,
 * and every file of a completed call must read back intact (FAT keeps no
 * journal: the file under way may be lost or cut short, never the others). */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"
#include "sim_test_peers.h"
#include "zv_file.h"
#include "zv_sdmmc.h"

namespace {

struct Shell {
    int status;
    std::string out;
};

Shell sh(const std::string &cmd)
{
    Shell s{-1, {}};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        s.out.append(buf, n);
    int st = pclose(p);
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return s;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++)
        s[i] = char('a' + (i * 7 + seed + i / 511) % 26);
    return s;
}

struct Step {
    enum { Write, Append, Rename, Remove } kind;
    const char *name, *to;
    std::string data;
};

const std::vector<Step> &workload()
{
    static const std::vector<Step> steps = {
        {Step::Write, "SD:a.txt", nullptr, pattern(3000, 1)},
        {Step::Write, "SD:log/b.bin", nullptr, pattern(40000, 2)},
        {Step::Append, "SD:a.txt", nullptr, pattern(9000, 3)},
        {Step::Rename, "SD:log/b.bin", "SD:c.bin", ""},
        {Step::Write, "SD:d.txt", nullptr, pattern(20000, 4)},
        {Step::Remove, "SD:a.txt", nullptr, ""},
        {Step::Write, "SD:e.txt", nullptr, pattern(700, 5)},
    };
    return steps;
}

using Files = std::map<std::string, std::string>;

Files expectedAfter(size_t done)
{
    Files f;
    for (size_t i = 0; i < done; i++) {
        const Step &st = workload()[i];
        if (st.kind == Step::Write)
            f[st.name] = st.data;
        else if (st.kind == Step::Append)
            f[st.name] += st.data;
        else if (st.kind == Step::Rename)
            f[st.to] = f[st.name], f.erase(st.name);
        else
            f.erase(st.name);
    }
    return f;
}

size_t gDone;

bool mountCard() { return zorv_sdmmc_fatfs_init() && zv_sdmmc_mount() == ZV_SDMMC_SUCCESS && zv_open_file_init() == 0; }

bool writeApi(const Step &st, const char *mode)
{
    ZFILE fd = zv_fopen(st.name, mode);
    if (fd <= 0)
        return false;
    bool ok = true;
    for (size_t at = 0; ok && at < st.data.size(); at += 2048) {
        size_t n = std::min<size_t>(2048, st.data.size() - at);
        ok = zv_fwrite(st.data.data() + at, 1, n, fd) == (int)n;
    }
    return zv_fclose(fd) == 0 && ok;
}

void runWorkload(long cutAfterBlocks)
{
    gDone = 0;
    auto r = sim::runFirmware([&] {
        if (!mountCard() || zv_mkdir("SD:log", 0777) != 0)
            return;
        sim::sdmmc::cutPowerAfterWrittenBlocks(0, cutAfterBlocks);
        for (const Step &st : workload()) {
            bool ok = st.kind == Step::Write    ? writeApi(st, "w")
                      : st.kind == Step::Append ? writeApi(st, "a")
                      : st.kind == Step::Rename ? zv_rename(st.name, st.to) == 0
                                                : zv_remove(st.name) == 0;
            if (!ok)
                return;
            gDone++;
        }
    });
    sim::sdmmc::cutPowerAfterWrittenBlocks(0, -1);
    EXPECT_TRUE(r.finished);
}

Files readBack(const Files &names)
{
    static Files seen;
    static bool mounted;
    seen.clear();
    mounted = false;
    auto r = sim::runFirmware([&] {
        if (!mountCard())
            return;
        mounted = true;
        /* in the chip's RAM, where the card's DMA reaches */
        char *buf = (char *)malloc(64 * 1024);
        for (const auto &kv : names) {
            ZFILE fd = zv_fopen(kv.first.c_str(), "r");
            if (fd <= 0)
                continue;
            int n = zv_fread(buf, 1, 64 * 1024, fd);
            zv_fclose(fd);
            sim::HostAllocScope host;
            seen[kv.first] = std::string(buf, n > 0 ? (size_t)n : 0);
        }
        free(buf);
        zv_sdmmc_umount();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(mounted) << "the card mounts again";
    return seen;
}

TEST(FileSdPowerLoss, FsckAfterEveryCutAndCompletedFilesKept)
{
    if (sh("command -v fsck.fat mkfs.fat").status != 0)
        SIM_PEER_MISSING("dosfstools is not installed (tools/setup.sh)");
    workload(); /* built here, on the host, not in a run's firmware heap */
    char tmpl[] = "/tmp/file_sd_cut.XXXXXX";
    std::string dir = mkdtemp(tmpl), pristine = dir + "/pristine.img", card = dir + "/card.img";
    ASSERT_EQ(sh("truncate -s 24M '" + pristine + "' && mkfs.fat -F 16 '" + pristine + "'").status, 0);

    // Without a cut the workload completes and the image is clean.
    ASSERT_EQ(sh("cp '" + pristine + "' '" + card + "'").status, 0);
    ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, card));
    runWorkload(-1);
    sim::sdmmc::remove(0);
    ASSERT_EQ(gDone, workload().size());
    Shell clean = sh("fsck.fat -n '" + card + "'");
    ASSERT_EQ(clean.status, 0) << clean.out;

    int cuts = 0, cleanWithoutRepair = 0;
    std::vector<std::string> failures;
    for (long blocks = 1; blocks < 4000; blocks += blocks < 40 ? 3 : 17) {
        ASSERT_EQ(sh("cp '" + pristine + "' '" + card + "'").status, 0);
        ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, card));
        runWorkload(blocks);
        sim::sdmmc::remove(0);
        if (gDone == workload().size())
            break;
        cuts++;
        std::string at = "cut after " + std::to_string(blocks) + " blocks (step " + std::to_string(gDone) + "): ";
        Shell check = sh("fsck.fat -n '" + card + "'");
        cleanWithoutRepair += check.status == 0;
        Shell repair = sh("fsck.fat -a '" + card + "'");
        Shell again = sh("fsck.fat -n '" + card + "'");
        if (repair.status > 1 || again.status != 0)
            failures.push_back(at + "fsck.fat cannot repair: " + repair.out + again.out);
        Files want = expectedAfter(gDone);
        ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, card));
        Files seen = readBack(want);
        sim::sdmmc::remove(0);
        for (const auto &kv : want) {
            const Step &under = workload()[gDone];
            bool touched = kv.first == under.name || (under.to != nullptr && kv.first == under.to);
            if (touched)
                continue;
            auto it = seen.find(kv.first);
            if (it == seen.end() || it->second != kv.second)
                failures.push_back(at + "completed file " + kv.first + " lost or damaged (" +
                                   (it == seen.end() ? std::string("missing") : std::to_string(it->second.size())) +
                                   " of " + std::to_string(kv.second.size()) + " bytes) " +
                                   sh("mdir -i '" + card + "' -b ::/").out);
        }
    }
    sh("rm -rf '" + dir + "'");
    for (const auto &f : failures)
        ADD_FAILURE() << f;
    EXPECT_GT(cuts, 10);
    printf("SD cuts: %d, clean for fsck.fat -n without repair: %d\n", cuts, cleanWithoutRepair);
}

} // namespace

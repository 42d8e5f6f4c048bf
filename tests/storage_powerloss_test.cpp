/* Power loss across the whole storage stack: the flash model, the SPI NOR
 * driver, the flash translation layer, SFFS and the VFS, as mounted from the
 * partition table.
 *
 * A workload of file operations runs on a freshly formatted file system; a
 * journal on the host side records each step once it has returned (data
 * synced). For every cut point N the workload is run again from the same
 * starting image with power cut at the N-th flash program or erase (after
 * it, or in the middle of it), the chip boots again, mounts, and every file
 * is checked: files of completed steps are intact; the file of the step under
 * way holds its old or its new state (an append may hold a prefix in
 * between); the file system is consistent and still writable. */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fs_mount.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

using sim::flash::Chip;
using Files = std::map<std::string, std::string>;

std::string content(int seed, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

enum class Kind { Write, Append, Rename, Unlink, SafeWrite };

struct Step {
    Kind kind;
    std::string path;
    std::string data;  /* what is written */
    std::string to;    /* rename target */
};

const std::vector<Step> &workload()
{
    static const std::vector<Step> steps = [] {
        std::vector<Step> s;
        s.push_back({Kind::Write, "/pl/a.txt", content(1, 100), ""});
        s.push_back({Kind::Append, "/pl/a.txt", content(2, 3000), ""});
        s.push_back({Kind::Write, "/pl/b.bin", content(3, 20000), ""});
        s.push_back({Kind::SafeWrite, "/pl/set.nv", content(4, 300), ""});
        s.push_back({Kind::Write, "/pl/a.txt", content(5, 700), ""});
        s.push_back({Kind::Rename, "/pl/b.bin", "", "/pl/c.bin"});
        s.push_back({Kind::SafeWrite, "/pl/set.nv", content(6, 310), ""});
        s.push_back({Kind::Append, "/pl/c.bin", content(7, 5000), ""});
        s.push_back({Kind::Unlink, "/pl/a.txt", "", ""});
        s.push_back({Kind::Write, "/pl/d.txt", content(8, 40), ""});
        s.push_back({Kind::SafeWrite, "/pl/set.nv", content(9, 290), ""});
        return s;
    }();
    return steps;
}

/* The files after each number of completed steps. */
Files expectedAfter(size_t completed)
{
    Files files;
    for (size_t i = 0; i < completed; i++) {
        const Step &st = workload()[i];
        switch (st.kind) {
        case Kind::Write:
        case Kind::SafeWrite:
            files[st.path] = st.data;
            break;
        case Kind::Append:
            files[st.path] += st.data;
            break;
        case Kind::Rename:
            files[st.to] = files[st.path];
            files.erase(st.path);
            break;
        case Kind::Unlink:
            files.erase(st.path);
            break;
        }
    }
    return files;
}

/* Host-side journal: steps whose call returned. Lives outside the
 * firmware's memory, so it survives the power cut. */
size_t gCompleted;
bool gAllDone;
/* Failures seen inside a run, kept in host memory (the firmware heap does
 * not survive the next power-on). */
std::string gRunError;

void runError(const std::string &what)
{
    sim::HostAllocScope host;
    if (gRunError.empty())
        gRunError = what;
}

bool writeFile(const char *path, const std::string &data, int flags)
{
    int fd = vfs_open(path, flags, 0666);
    if (fd < 0)
        return false;
    bool ok = vfs_write(fd, data.data(), data.size()) == ssize_t(data.size());
    ok = vfs_sync(fd) == 0 && ok;
    return vfs_close(fd) == 0 && ok;
}

bool runStep(const Step &st)
{
    switch (st.kind) {
    case Kind::Write:
        return writeFile(st.path.c_str(), st.data, VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC);
    case Kind::Append:
        return writeFile(st.path.c_str(), st.data, VFS_O_WRONLY | VFS_O_CREAT | VFS_O_APPEND);
    case Kind::SafeWrite:
        return vfs_sfile_write(st.path.c_str(), st.data.data(), st.data.size()) == ssize_t(st.data.size());
    case Kind::Rename:
        return vfs_rename(st.path.c_str(), st.to.c_str()) == 0;
    case Kind::Unlink:
        return vfs_unlink(st.path.c_str()) == 0;
    }
    return false;
}

void runWorkload(bool armCut, const sim::flash::PowerCut &cut)
{
    gCompleted = 0;
    gAllDone = false;
    gRunError.clear();
    auto r = sim::runFirmware([&] {
        if (!fsMountAll() || vfs_mkdir("/pl", 0777) != 0)
            return runError("mount or mkdir failed, errno " + std::to_string(osiErrno));
        if (armCut)
            sim::flash::armPowerCut(Chip::Internal, cut);
        for (const Step &st : workload()) {
            if (!runStep(st))
                return runError("step " + std::to_string(gCompleted) + " on " + st.path + " failed, errno " +
                                std::to_string(osiErrno));
            gCompleted++;
        }
        gAllDone = true;
    });
    EXPECT_FALSE(r.panicked);
}

/* What the file system holds after the cut, read on a fresh boot; plus
 * whether it mounted and accepts a new file. */
struct Observed {
    bool mounted = false;
    bool writable = false;
    Files files;
};

Observed observe()
{
    static Observed seen;
    seen = Observed();
    auto r = sim::runFirmware([] {
        if (!fsMountAll())
            return;
        seen.mounted = true;
        DIR *dir = vfs_opendir("/pl");
        if (dir != nullptr) {
            struct dirent *e;
            while ((e = vfs_readdir(dir)) != nullptr) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string path = "/pl/" + name;
                ssize_t size = vfs_file_size(path.c_str());
                std::string data(size > 0 ? size_t(size) : 0, '\0');
                if (size > 0)
                    vfs_file_read(path.c_str(), data.data(), data.size());
                sim::HostAllocScope host;
                seen.files[path] = data;
            }
            vfs_closedir(dir);
        }
        std::string probe = content(99, 1000);
        seen.writable = writeFile("/probe.txt", probe, VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC);
        std::string back(1000, '\0');
        seen.writable = seen.writable && vfs_file_read("/probe.txt", back.data(), back.size()) == 1000 &&
                        back == probe;
    });
    EXPECT_TRUE(r.finished);
    return seen;
}

/* The file of the step under way: old state or new state. A plain write or
 * append in progress may also hold a prefix of its new content (for an
 * append, one that keeps the old); whole-file safe writes, renames and
 * unlinks are all-or-nothing. */
bool acceptable(const Step &st, const Files &before, const Files &after, const std::string &path,
                const Files &seen)
{
    auto find = [](const Files &f, const std::string &p) -> const std::string * {
        auto it = f.find(p);
        return it == f.end() ? nullptr : &it->second;
    };
    const std::string *was = find(before, path), *will = find(after, path), *is = find(seen, path);
    auto same = [](const std::string *a, const std::string *b) { return a == b || (a && b && *a == *b); };
    if (same(is, was) || same(is, will))
        return true;
    bool prefixOfNew = is && will && is->size() <= will->size() && will->compare(0, is->size(), *is) == 0;
    if (st.kind == Kind::Append && prefixOfNew && (!was || is->size() >= was->size()))
        return true;
    if (st.kind == Kind::Write && prefixOfNew)
        return true;
    return false;
}

class StoragePowerLoss : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        workload(); /* built here, on the host, not in a run's firmware heap */
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
        sim::flash::unfit(Chip::External);
        sim::flash::fillImage(Chip::Internal, 0xff);
        static bool formatted;
        auto r = sim::runFirmware([] {
            formatted = true;
            for (const char *path : {"/", "/modem", "/factory"})
                formatted = fsMountFsPath(path, true) && formatted;
            fsUmountAll();
        });
        ASSERT_TRUE(r.finished);
        ASSERT_TRUE(formatted);
        pristine().assign(kFlashSize, 0);
        sim::flash::readImage(Chip::Internal, 0, pristine().data(), kFlashSize);

        /* A run without a cut counts the flash operations of the workload. */
        sim::flash::armPowerCut(Chip::Internal, {~0ull, sim::flash::CutPoint::AfterOperation, 1, false});
        sim::flash::takeOperationLog(Chip::Internal);
        runWorkload(false, {});
        ASSERT_EQ(gRunError, "");
        operations() = 0;
        for (const auto &op : sim::flash::takeOperationLog(Chip::Internal))
            (void)op, operations()++;
        sim::flash::disarmPowerCut(Chip::Internal);
        ASSERT_TRUE(gAllDone);
    }

    static constexpr uint32_t kFlashSize = 8 * 1024 * 1024;
    static std::vector<uint8_t> &pristine()
    {
        static std::vector<uint8_t> image;
        return image;
    }
    static uint64_t &operations()
    {
        static uint64_t n;
        return n;
    }

    /* Runs one cut point; returns a description of what went wrong ("" if nothing). */
    std::string cutAt(const sim::flash::PowerCut &cut)
    {
        sim::flash::writeImage(Chip::Internal, 0, pristine().data(), kFlashSize);
        runWorkload(true, cut);
        if (!gRunError.empty() && !sim::flash::powerCutHappened(Chip::Internal))
            return gRunError;
        if (gAllDone)
            return "";
        Observed seen = observe();
        if (!seen.mounted)
            return "does not mount";
        if (!seen.writable)
            return "not writable after the cut";
        size_t done = gCompleted;
        Files before = expectedAfter(done), after = expectedAfter(done + 1);
        const Step &st = workload()[done];
        std::vector<std::string> paths;
        for (const Files *f : {&before, &after, &seen.files})
            for (const auto &kv : *f)
                paths.push_back(kv.first);
        for (const std::string &path : paths) {
            bool touched = path == st.path || path == st.to;
            if (touched) {
                if (!acceptable(st, before, after, path, seen.files))
                    return "step " + std::to_string(done) + " under way: " + path + " neither old nor new";
            } else {
                auto b = before.find(path);
                auto s = seen.files.find(path);
                bool ok = (b == before.end() && s == seen.files.end()) ||
                          (b != before.end() && s != seen.files.end() && b->second == s->second);
                if (!ok)
                    return "completed file " + path + " damaged after " + std::to_string(done) + " steps";
            }
        }
        return "";
    }
};

constexpr int kShards = 8;

TEST_P(StoragePowerLoss, EveryCutPointKeepsCompletedFiles)
{
    ASSERT_GT(operations(), 20u);
    int tried = 0;
    std::vector<std::string> failures;
    for (uint64_t op = 1 + uint64_t(GetParam()); op <= operations(); op += kShards) {
        for (auto point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
            if (point == sim::flash::CutPoint::DuringOperation && op % 2 == 0)
                continue; /* every other operation is also cut in its middle */
            std::string what = cutAt({op, point, uint32_t(op * 7 + 1), op % 3 == 0});
            tried++;
            if (!what.empty())
                failures.push_back("op " + std::to_string(op) +
                                   (point == sim::flash::CutPoint::AfterOperation ? " after: " : " during: ") + what);
        }
    }
    for (const auto &f : failures)
        ADD_FAILURE() << f;
    RecordProperty("cut_points", tried);
    printf("cut points tried: %d, failed: %zu (of %llu flash operations)\n", tried, failures.size(),
           (unsigned long long)operations());
}

INSTANTIATE_TEST_SUITE_P(Shard, StoragePowerLoss, ::testing::Range(0, kShards));

} // namespace

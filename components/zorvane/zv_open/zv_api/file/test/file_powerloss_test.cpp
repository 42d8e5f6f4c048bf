/* Power cuts under the file API. A workload of file-API calls (writes,
 * appends, renames, removals, NV items, a secure file and a factory item)
 * runs on a fresh image; for every cut point the workload runs again with
 * the power cut at the N-th flash program or erase (after it, or in its
 * middle), the chip boots again and the file API is started as at power-on:
 * - every file of a completed call is intact;
 * - the file of the call under way holds its old or its new content (a
 *   plain write or append through the block cache may also hold a prefix of
 *   its new content, as the file system allows; NV items, renames, removals
 *   and the factory item are all-or-nothing);
 * - the open-file registry starts empty and every file opens again. */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "zv_file.h"
#include "zv_file_test_support.h"

namespace {

using namespace zvfiletest;
using sim::flash::Chip;
using Files = std::map<std::string, std::string>; /* real path -> content */

// The same seed and size give the same text, so expectedAfter can compare against it at any time.
// The unsigned arithmetic wraps by rule, and the output holds lowercase letters only.
std::string content(int seed, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 7;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = char('a' + (x >> 16) % 26);
    }
    return s;
}

enum class Kind { Write, Append, Rename, Remove, Nvm, CustNvm, Secure, Factory };

// One file-API call and what it should leave behind. Rename alone fills to and toReal; Rename and
// Remove carry no data, and CustNvm and Factory no name, because their calls take none.
struct Step {
    Kind kind;
    std::string name; /* application name (or item name) */
    std::string real; /* where it lands */
    std::string data;
    std::string to, toReal;
};

// Built on first use. SetUpTestSuite calls it early so that the vector is not first allocated
// inside a firmware run.
const std::vector<Step> &workload()
{
    static const std::vector<Step> steps = [] {
        std::vector<Step> s;
        s.push_back({Kind::Write, "UFS:a.txt", "/user/a.txt", content(1, 600), "", ""});
        s.push_back({Kind::Nvm, "set.nv", "/zvconfig/set.nv", content(2, 300), "", ""});
        s.push_back({Kind::Append, "UFS:a.txt", "/user/a.txt", content(3, 2500), "", ""});
        s.push_back({Kind::Secure, "SFS:key.bin", "/zsfs/key.bin", content(4, 40), "", ""});
        s.push_back({Kind::Rename, "UFS:a.txt", "/user/a.txt", "", "UFS:b.txt", "/user/b.txt"});
        // The second version is longer than the first (310 against 300) and the third shorter
        // (290), so leftovers of another version also show in the length.
        s.push_back({Kind::Nvm, "set.nv", "/zvconfig/set.nv", content(5, 310), "", ""});
        s.push_back({Kind::CustNvm, "", "/zvconfig/cust_nvm.nv", content(6, 1000), "", ""});
        s.push_back({Kind::Factory, "", ZV_FAC_VSIM_NVM_FILE, content(7, 900), "", ""});
        s.push_back({Kind::Write, "UFS:b.txt", "/user/b.txt", content(8, 100), "", ""});
        s.push_back({Kind::Remove, "UFS:b.txt", "/user/b.txt", "", "", ""});
        s.push_back({Kind::Nvm, "set.nv", "/zvconfig/set.nv", content(9, 290), "", ""});
        s.push_back({Kind::Secure, "SFS:key.bin", "/zsfs/key.bin", content(10, 70), "", ""});
        return s;
    }();
    return steps;
}

// Replays the first steps on a map, without touching flash. After 3 steps /user/a.txt holds 600 +
// 2500 = 3100 characters; after 5 the rename has moved them to /user/b.txt and a.txt is gone. The
// count must not exceed the number of steps.
Files expectedAfter(size_t completed)
{
    Files files;
    for (size_t i = 0; i < completed; i++) {
        const Step &st = workload()[i];
        switch (st.kind) {
        case Kind::Append:
            files[st.real] += st.data;
            break;
        case Kind::Rename:
            files[st.toReal] = files[st.real];
            files.erase(st.real);
            break;
        case Kind::Remove:
            files.erase(st.real);
            break;
        default:
            files[st.real] = st.data;
            break;
        }
    }
    return files;
}

// These carry the outcome out of a firmware run that may end at any flash operation. gCompleted is
// also the index of the step under way when the run stopped.
size_t gCompleted;
bool gAllDone;
std::string gRunError;

void runError(const std::string &what)
{
    // Text that outlives the firmware run is stored under a HostAllocScope, here and in observe.
    // The first error is kept.
    sim::HostAllocScope host;
    if (gRunError.empty())
        gRunError = what;
}

// The handle is closed even when the write or the sync failed, and the step counts as done only if
// all three succeeded.
bool writeThroughApi(const Step &st, const char *mode)
{
    ZFILE fd = zv_fopen(st.name.c_str(), mode);
    if (fd <= 0)
        return false;
    bool ok = zv_fwrite(st.data.data(), 1, st.data.size(), fd) == (int)st.data.size();
    ok = zv_fsync(fd) == 0 && ok;
    return zv_fclose(fd) == 0 && ok;
}

bool runStep(const Step &st)
{
    switch (st.kind) {
    case Kind::Write:
        return writeThroughApi(st, "w");
    case Kind::Append:
        return writeThroughApi(st, "a");
    case Kind::Secure:
        return writeThroughApi(st, "ew");
    case Kind::Rename:
        return zv_rename(st.name.c_str(), st.to.c_str()) == 0;
    case Kind::Remove:
        return zv_remove(st.name.c_str()) == 0;
    case Kind::Nvm:
        return zv_nvm_fwrite(st.name.c_str(), st.data.data(), 1, st.data.size()) == (int)st.data.size();
    case Kind::CustNvm:
        return zv_cust_nvm_fwrite(st.data.data(), 1, st.data.size()) == (int)st.data.size();
    case Kind::Factory:
        return zv_fac_vsim_nvm_fwrite(st.data.data(), 1, st.data.size()) == (int)st.data.size();
    }
    return false;
}

void runWorkload(bool armCut, const sim::flash::PowerCut &cut)
{
    gCompleted = 0;
    gAllDone = false;
    gRunError.clear();
    auto r = sim::runFirmware([&] {
        if (!mountLikeStartup())
            return runError("mount failed");
        // Armed after the mount, so the cut cannot fall into the mount itself.
        if (armCut)
            sim::flash::armPowerCut(Chip::Internal, cut);
        for (const Step &st : workload()) {
            if (!runStep(st))
                return runError("step " + std::to_string(gCompleted) + " on " + st.real + " failed");
            // Counted only once the call has returned success; a cut inside the call leaves the
            // index pointing at it.
            gCompleted++;
        }
        gAllDone = true;
    });
    EXPECT_FALSE(r.panicked);
}

// reopened starts true and is cleared by a failure; the other flags start false and must be
// earned, so a boot that stops early reads as failed.
struct Observed {
    bool mounted = false;
    bool registryEmpty = false;
    bool reopened = true;
    bool writable = false;
    Files files;
};

/* Reads a file the way its kind is read back: secure files decrypted
 * through the file API, the rest raw. */
bool readBack(const std::string &real, std::string &out)
{
    char app[140];
    uint32_t len = sizeof(app);
    bool secure = real.rfind("/zsfs/", 0) == 0;
    if (secure && zv_file_path_type_convert(real.c_str(), app, &len) == 0) {
        ZFILE fd = zv_fopen(app, "er");
        if (fd <= 0)
            return false;
        char buf[256];
        int n = zv_fread(buf, 1, sizeof(buf), fd);
        zv_fclose(fd);
        sim::HostAllocScope host;
        out.assign(buf, n > 0 ? (size_t)n : 0);
        // A secure file that opens but yields no bytes counts as unreadable, while an empty plain
        // file below is a valid result.
        return n > 0;
    }
    ssize_t size = vfs_file_size(real.c_str());
    if (size < 0)
        return false;
    static char buf[8192];
    ssize_t n = vfs_file_read(real.c_str(), buf, sizeof(buf));
    sim::HostAllocScope host;
    out.assign(buf, n > 0 ? (size_t)n : 0);
    return true;
}

Observed observe()
{
    static Observed seen;
    seen = Observed();
    auto r = sim::runFirmware([] {
        if (!mountLikeStartup())
            return;
        seen.mounted = true;
        // Has to come before the reads below, which open files themselves.
        seen.registryEmpty = zv_open_file_get_cnt() == 0;
        static const char *const kPaths[] = {"/user/a.txt", "/user/b.txt", "/zvconfig/set.nv",
                                             "/zvconfig/cust_nvm.nv", "/zsfs/key.bin", ZV_FAC_VSIM_NVM_FILE};
        for (const char *path : kPaths) {
            struct stat st;
            if (vfs_stat(path, &st) != 0)
                continue;
            std::string data;
            if (!readBack(path, data)) {
                sim::HostAllocScope host;
                // Cannot be mistaken for real content, which is made of lowercase letters only.
                seen.files[path] = "<unreadable>";
                continue;
            }
            sim::HostAllocScope host;
            seen.files[path] = data;
        }
        // Every user file opens again: no stale registry entry.
        for (const char *name : {"UFS:a.txt", "UFS:b.txt"}) {
            ZFILE fd = zv_fopen(name, "r");
            if (fd > 0)
                seen.reopened = zv_fclose(fd) == 0 && seen.reopened;
        }
        // Comes last because it writes to the flash; its file is not among the paths compared.
        ZFILE fd = zv_fopen("UFS:probe.txt", "w");
        seen.writable = fd > 0 && zv_fwrite("probe", 1, 5, fd) == 5 && zv_fclose(fd) == 0;
    });
    EXPECT_TRUE(r.finished);
    return seen;
}

// Judges one path; a null pointer means the file is absent. Exactly old or exactly new passes for
// every kind. Beyond that, an append from 600 to 3100 characters may stop anywhere between as a
// prefix of the new text, but not at 599, and a plain write may leave any prefix, even an empty
// file.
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
    // A secure file cut before its close was finished holds no readable
    // text yet (or a truncated one): its old content is gone as with any
    // truncating write, and it is refused when read, never misread.
    if (st.kind == Kind::Secure && (!is || *is == "<unreadable>" || *is == ""))
        return true;
    return false;
}

class FilePowerLoss : public ::testing::TestWithParam<int> {
protected:
    // Runs the workload once without a cut to learn how many flash operations it takes; the shards
    // choose their cut points from that number. The cut armed here lies at the largest 64-bit
    // count, far beyond the run.
    static void SetUpTestSuite()
    {
        workload();
        formatOnce();
        sim::flash::armPowerCut(Chip::Internal, {~0ull, sim::flash::CutPoint::AfterOperation, 1, false});
        restorePristine();
        // Takes away the entries logged so far, so that the later count covers the run alone.
        sim::flash::takeOperationLog(Chip::Internal);
        runWorkload(false, {});
        ASSERT_EQ(gRunError, "");
        operations() = sim::flash::takeOperationLog(Chip::Internal).size();
        sim::flash::disarmPowerCut(Chip::Internal);
        ASSERT_TRUE(gAllDone);
    }

    static uint64_t &operations()
    {
        static uint64_t n;
        return n;
    }

    // Returns an empty string when the cut point passes, otherwise the reason. Each call starts
    // from the pristine image so that operation numbers match those of the counting run.
    std::string cutAt(const sim::flash::PowerCut &cut)
    {
        restorePristine();
        runWorkload(true, cut);
        // A failed step is a finding only if the power stayed on; after a cut it is to be
        // expected.
        if (!gRunError.empty() && !sim::flash::powerCutHappened(Chip::Internal))
            return gRunError;
        // With all steps done none is under way, and indexing the workload by gCompleted below
        // would run past its end.
        if (gAllDone)
            return "";
        Observed seen = observe();
        if (!seen.mounted)
            return "does not mount";
        if (!seen.registryEmpty)
            return "open-file registry not empty after power-on";
        if (!seen.reopened)
            return "a file does not open again";
        if (!seen.writable)
            return "not writable after the cut";
        size_t done = gCompleted;
        Files before = expectedAfter(done), after = expectedAfter(done + 1);
        const Step &st = workload()[done];
        std::vector<std::string> paths;
        // Paths found on flash are included, so a file that neither state expects is noticed too.
        // Duplicates are merely checked twice.
        for (const Files *f : {&before, &after, &seen.files})
            for (const auto &kv : *f)
                paths.push_back(kv.first);
        for (const std::string &path : paths) {
            bool touched = path == st.real || path == st.toReal;
            if (touched) {
                if (!acceptable(st, before, after, path, seen.files))
                    return "step " + std::to_string(done) + " under way: " + path + " neither old nor new";
                continue;
            }
            auto b = before.find(path);
            auto s = seen.files.find(path);
            bool ok = (b == before.end() && s == seen.files.end()) ||
                      (b != before.end() && s != seen.files.end() && b->second == s->second);
            if (!ok)
                return "completed file " + path + " damaged after " + std::to_string(done) + " steps";
        }
        return "";
    }
};

// Shard 0 takes operations 1, 7, 13 and so on, shard 5 takes 6, 12, 18; together they cover each
// operation once.
constexpr int kShards = 6;

TEST_P(FilePowerLoss, EveryCutPointLeavesOldOrNewFiles)
{
    // Guards against a counting run that logged next to nothing, which would let the loop pass
    // without trying a cut.
    ASSERT_GT(operations(), 20u);
    int tried = 0;
    std::vector<std::string> failures;
    for (uint64_t op = 1 + uint64_t(GetParam()); op <= operations(); op += kShards) {
        for (auto point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
            // Cuts in the middle are tried on odd operations only. The stride of 6 keeps parity,
            // so these fall to shards 0, 2 and 4.
            if (point == sim::flash::CutPoint::DuringOperation && op % 2 == 0)
                continue;
            // The remaining values derive from op alone, so a reported operation number leads back
            // to the same cut: op 3 gives 44 and true.
            std::string what = cutAt({op, point, uint32_t(op * 13 + 5), op % 3 == 0});
            tried++;
            if (!what.empty())
                failures.push_back("op " + std::to_string(op) +
                                   (point == sim::flash::CutPoint::AfterOperation ? " after: " : " during: ") + what);
        }
    }
    for (const auto &f : failures)
        ADD_FAILURE() << f;
    printf("cut points tried: %d, failed: %zu (of %llu flash operations)\n", tried, failures.size(),
           (unsigned long long)operations());
}

INSTANTIATE_TEST_SUITE_P(Shard, FilePowerLoss, ::testing::Range(0, kShards));

} // namespace

// Power cuts at the block-device level. A workload of name and content
// operations runs once on a device that records every block write and
// erase; then, for every N, the image as it stood after the first N
// operations (a power cut there) is mounted and checked:
// - the mount succeeds, finds no damage, and leaves a consistent image;
// - every operation that had returned before the cut is on the device in
//   full, and nothing it did not touch changed;
// - the operation under way left its old or its new state (for appends a
//   state in between that the file passed through; for the operations that
//   are not power-safe by design, anything for its own file only);
// - the volume keeps working afterwards.
// A cut during the mount's own recovery is tried too.

#include <functional>

#include "sffs_test_util.h"

using namespace sffstest;

namespace {

// Size of the device in blocks. checkCut also uses it as the sum that used and free blocks have to
// reach.
constexpr uint32_t kBlocks = 700;

// What the volume should hold: content by full path, and the paths of the directories without the
// root. It has the same form as the result of checkImage, so the two compare directly.
struct Model {
    Files files;
    std::set<std::string> dirs;
};

enum class Kind {
    Atomic, // old or new state
    Prefix, // the touched file grows through prefixes of its new content
    Any,    // the touched file may hold anything (not power-safe by design)
};

// One operation in two forms: run performs it on the volume, apply makes the same change to the
// model. The two must agree, or record reports the step. The touched path is empty for Atomic
// steps, where no file gets special treatment.
struct Step {
    std::string what;
    Kind kind;
    std::string touched;
    std::function<int(sffsFs_t *)> run; // 0 on success
    std::function<void(Model &)> apply;
};

// Creates the file if it is missing. A short write becomes -OSI_EIO, and the result of the close
// is passed on so that a failure there fails the step too.
int appendFile(sffsFs_t *fs, const char *path, const std::string &more)
{
    int fd = sffsOpen(fs, path, SFFS_O_WRONLY | SFFS_O_APPEND | SFFS_O_CREAT);
    if (fd < 0)
        return fd;
    // In pieces, so that the cache writes back in between.
    for (size_t off = 0; off < more.size(); off += 333) {
        // The last piece is whatever remains: 600 bytes go as 333 and 267, and 5000 bytes as
        // fifteen pieces of 333 and one of 5.
        size_t n = std::min<size_t>(333, more.size() - off);
        int r = sffsWrite(fs, fd, more.data() + off, (uint32_t)n);
        if (r != (int)n) {
            sffsClose(fs, fd);
            return r < 0 ? r : -OSI_EIO;
        }
    }
    return sffsClose(fs, fd);
}

// The handle is closed even when truncating failed, and the truncation's error then takes
// precedence over the result of the close.
int truncateFile(sffsFs_t *fs, const char *path, uint32_t length)
{
    int fd = sffsOpen(fs, path, SFFS_O_RDWR);
    if (fd < 0)
        return fd;
    int r = sffsFtruncate(fs, fd, (int32_t)length);
    int c = sffsClose(fs, fd);
    return r < 0 ? r : c;
}

// The file must already exist, since the open does not ask for it to be created. Nor does it
// truncate, so the bytes outside the written range stay.
int overwriteAt(sffsFs_t *fs, const char *path, uint32_t at, const std::string &bytes)
{
    int fd = sffsOpen(fs, path, SFFS_O_RDWR);
    if (fd < 0)
        return fd;
    sffsSeek(fs, fd, (int32_t)at, VFS_SEEK_SET);
    int r = sffsWrite(fs, fd, bytes.data(), (uint32_t)bytes.size());
    int c = sffsClose(fs, fd);
    return r < 0 ? r : c;
}

// Turns the byte count that sffsSfileWrite returns into the 0 that a step must return on success.
// A short count becomes -OSI_EIO, and negative codes pass through.
int sfile(sffsFs_t *fs, const char *path, const std::string &c)
{
    int r = sffsSfileWrite(fs, path, c.data(), (uint32_t)c.size());
    return r == (int)c.size() ? 0 : (r < 0 ? r : -OSI_EIO);
}

// XOR with a non-zero value changes the byte whatever it was, so the named places really differ
// while the length stays the same. An offset given twice would change back.
std::string flipBytes(std::string s, std::initializer_list<size_t> at)
{
    for (size_t i : at)
        s[i] ^= 0x5A;
    return s;
}

// The order of the steps matters, as each builds on the tree the earlier ones left. The lambdas
// capture the contents by value because they run after this function has returned and its strings
// are gone.
std::vector<Step> workload()
{
    std::vector<Step> w;
    auto add = [&w](std::string what, Kind kind, std::string touched, std::function<int(sffsFs_t *)> run,
                    std::function<void(Model &)> apply) {
        w.push_back(Step{std::move(what), kind, std::move(touched), std::move(run), std::move(apply)});
    };
    std::string cfg100 = pattern(100, 1), cfg3000 = pattern(3000, 2);
    // A single changed byte means that one block differs. cfgThree starts from cfgOne, which is
    // the file's content by then, and changes bytes 3, 1400 and 2999, which lie too far apart to
    // share a block.
    std::string cfgOne = flipBytes(cfg3000, {1700});
    std::string cfgThree = flipBytes(cfgOne, {3, 1400, 2999});
    std::string a1000 = pattern(1000, 3), more600 = pattern(600, 4);
    std::string c2000 = pattern(2000, 5), big = pattern(102000, 6), bigMore = pattern(5000, 7);
    std::string tiny = pattern(50, 8), patch = pattern(700, 9);

    add("mkdir /d", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsMkDir(fs, "/d"); },
        [](Model &m) { m.dirs.insert("/d"); });
    add("safe write, new tiny", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/cfg", cfg100); },
        [=](Model &m) { m.files["/cfg"] = cfg100; });
    add("create and write through a handle", Kind::Prefix, "/d/a",
        [=](sffsFs_t *fs) { return writeFile(fs, "/d/a", a1000); }, [=](Model &m) { m.files["/d/a"] = a1000; });
    add("safe write, tiny to small", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/cfg", cfg3000); },
        [=](Model &m) { m.files["/cfg"] = cfg3000; });
    add("rename across directories", Kind::Atomic, "",
        [](sffsFs_t *fs) { return sffsRename(fs, "/d/a", "/b"); },
        [](Model &m) {
            m.files["/b"] = m.files["/d/a"];
            m.files.erase("/d/a");
        });
    add("safe write, one block differs", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/cfg", cfgOne); },
        [=](Model &m) { m.files["/cfg"] = cfgOne; });
    add("safe write, three blocks differ", Kind::Atomic, "",
        [=](sffsFs_t *fs) { return sfile(fs, "/cfg", cfgThree); }, [=](Model &m) { m.files["/cfg"] = cfgThree; });
    // "/b" is the former "/d/a" with 1000 bytes, so this step takes it to 1600, and a cut may
    // leave a length in between. The truncation that follows brings it down to 300.
    add("append", Kind::Prefix, "/b", [=](sffsFs_t *fs) { return appendFile(fs, "/b", more600); },
        [=](Model &m) { m.files["/b"] += more600; });
    add("truncate small to tiny", Kind::Atomic, "", [](sffsFs_t *fs) { return truncateFile(fs, "/b", 300); },
        [](Model &m) { m.files["/b"].resize(300); });
    add("plain whole-file write, new", Kind::Any, "/d/c",
        [=](sffsFs_t *fs) {
            int r = sffsFileWrite(fs, "/d/c", c2000.data(), 2000);
            return r == 2000 ? 0 : r;
        },
        [=](Model &m) { m.files["/d/c"] = c2000; });
    add("safe write, new big", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/big", big); },
        [=](Model &m) { m.files["/big"] = big; });
    // Takes the file from 102000 to 107000 bytes. The two truncations after it go to 101500 and
    // then to 50000.
    add("append to a big file", Kind::Prefix, "/big", [=](sffsFs_t *fs) { return appendFile(fs, "/big", bigMore); },
        [=](Model &m) { m.files["/big"] += bigMore; });
    add("truncate big within its tables", Kind::Atomic, "",
        [](sffsFs_t *fs) { return truncateFile(fs, "/big", 101500); },
        [](Model &m) { m.files["/big"].resize(101500); });
    add("truncate big to small", Kind::Atomic, "", [](sffsFs_t *fs) { return truncateFile(fs, "/big", 50000); },
        [](Model &m) { m.files["/big"].resize(50000); });
    // Bytes 20100 to 20799 lie well inside the 50000 the file has left, so its length does not
    // change and the model can replace them in place.
    add("overwrite in the middle", Kind::Any, "/big",
        [=](sffsFs_t *fs) { return overwriteAt(fs, "/big", 20100, patch); },
        [=](Model &m) { m.files["/big"].replace(20100, patch.size(), patch); });
    add("unlink", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsUnlink(fs, "/d/c"); },
        [](Model &m) { m.files.erase("/d/c"); });
    add("rename into a directory", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsRename(fs, "/cfg", "/d/cfg2"); },
        [](Model &m) {
            m.files["/d/cfg2"] = m.files["/cfg"];
            m.files.erase("/cfg");
        });
    add("mkdir /e", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsMkDir(fs, "/e"); },
        [](Model &m) { m.dirs.insert("/e"); });
    add("rename a directory", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsRename(fs, "/e", "/d/e"); },
        [](Model &m) {
            m.dirs.erase("/e");
            m.dirs.insert("/d/e");
        });
    // The target exists, having been made by the earlier rename of "/cfg", so this covers
    // replacing a 3000-byte file with the 300 bytes of "/b".
    add("rename replacing a file", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsRename(fs, "/b", "/d/cfg2"); },
        [](Model &m) {
            m.files["/d/cfg2"] = m.files["/b"];
            m.files.erase("/b");
        });
    add("rmdir", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsRmDir(fs, "/d/e"); },
        [](Model &m) { m.dirs.erase("/d/e"); });
    add("safe write, big to tiny", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/big", tiny); },
        [=](Model &m) { m.files["/big"] = tiny; });
    add("safe write, tiny to big", Kind::Atomic, "", [=](sffsFs_t *fs) { return sfile(fs, "/d/cfg2", big); },
        [=](Model &m) { m.files["/d/cfg2"] = big; });
    add("unlink a big file", Kind::Atomic, "", [](sffsFs_t *fs) { return sffsUnlink(fs, "/d/cfg2"); },
        [](Model &m) { m.files.erase("/d/cfg2"); });
    return w;
}

// Accepts a file that is no shorter than before, no longer than after, and equal to the start of
// the new content. For the append to "/b", from 1000 to 1600 bytes, the first 1333 bytes of the
// new content pass, but 900 bytes do not.
bool isPrefixState(const Model &before, const Model &after, const Model &got, const std::string &path)
{
    auto strip = [&path](Model m) {
        m.files.erase(path);
        return m;
    };
    // The rest of the tree is compared with the state after the step. That equals the state before
    // it, because a Prefix step changes nothing but its own file.
    Model a = strip(after), g = strip(got);
    if (a.files != g.files || a.dirs != g.dirs)
        return false;
    auto it = got.files.find(path);
    if (it == got.files.end())
        return before.files.count(path) == 0; // not created yet
    // The conditional yields a temporary string, which the reference keeps alive until the
    // function ends. A file that did not exist counts as empty, so its lower limit is 0.
    const std::string &oldC = before.files.count(path) ? before.files.at(path) : std::string();
    const std::string &newC = after.files.at(path);
    return it->second.size() >= oldC.size() && it->second.size() <= newC.size() &&
           newC.compare(0, it->second.size(), it->second) == 0;
}

// Leaves the touched file out on both sides, so it may be missing, short or mixed. Any difference
// in another file or in the directories still fails.
bool isAnyState(const Model &after, const Model &got, const std::string &path)
{
    Model a = after, g = got;
    a.files.erase(path);
    g.files.erase(path);
    return a.files == g.files && a.dirs == g.dirs;
}

// Applying the first n entries of the log to base gives the device as a cut after n operations
// would leave it. stepEnd and models then tell which contents are allowed at that point.
struct Recorded {
    std::vector<uint8_t> base;
    std::vector<DevOp> log;
    std::vector<size_t> stepEnd; // ops done when step i returned
    std::vector<Model> models;   // models[i]: before step i; models.back(): after all
};

Recorded record(const std::vector<Step> &steps)
{
    Recorded rec;
    RamDevice dev(kBlocks);
    sffsFs_t *fs = formatAndMount(dev);
    EXPECT_NE(fs, nullptr);
    // Written before recording starts and not touched by a step, so this file has to be found
    // unchanged at every cut.
    EXPECT_EQ(writeFile(fs, "/keep", pattern(4321, 99)), 0);
    Model m;
    m.files["/keep"] = pattern(4321, 99);
    {
        sim::HostAllocScope host;
        rec.base = dev.image;
    }
    // Recording starts right after base was copied, with no device operation in between; otherwise
    // the log would not continue from that image.
    dev.record = true;
    for (const Step &s : steps) {
        rec.models.push_back(m);
        EXPECT_EQ(s.run(fs), 0) << s.what;
        s.apply(m);
        rec.stepEnd.push_back(dev.log.size());
        // Reads the device image while the volume is still mounted. A step that returned with its
        // result held only in memory would fail here, before a single cut is tried.
        Tree t = checkImage(dev.image);
        EXPECT_EQ(t.error, "") << s.what;
        EXPECT_TRUE(t.files == m.files && t.dirs == m.dirs) << s.what;
    }
    // One model more than there are steps: the last one is the state expected once the whole
    // workload has returned, including cuts among the operations of the unmount.
    rec.models.push_back(m);
    sffsUnmount(fs);
    {
        sim::HostAllocScope host;
        rec.log = std::move(dev.log);
    }
    return rec;
}

// An erased block reads as 0xFF throughout, and a write replaces a whole block, so op.data must
// hold kB bytes. Operations have to be applied in log order, since later ones overwrite earlier
// ones.
void applyOp(std::vector<uint8_t> &img, const DevOp &op)
{
    uint8_t *p = img.data() + (size_t)op.block * kB;
    if (op.erase)
        memset(p, 0xFF, kB);
    else
        memcpy(p, op.data.data(), kB);
}

// Mounts `img` (a cut after `n` operations) on `dev` and checks it; the
// mount's own writes and erases are returned through `mountLog` when wanted.
void checkCut(RamDevice &dev, const std::vector<Step> &steps, const Recorded &rec, size_t n,
              const std::vector<uint8_t> &img, std::string *failure, std::vector<DevOp> *mountLog = nullptr)
{
    dev.setImage(img);
    {
        sim::HostAllocScope host;
        dev.log.clear();
    }
    dev.record = mountLog != nullptr;
    sffsFs_t *fs = sffsMount(dev.bdev(), 4, false);
    // Copied before the probe writes below, so the log holds nothing but what the mount itself
    // did.
    if (mountLog != nullptr) {
        sim::HostAllocScope host;
        *mountLog = dev.log;
    }
    auto fail = [&](const std::string &why) {
        sim::HostAllocScope host;
        *failure = "cut after " + std::to_string(n) + " ops: " + why;
    };
    if (fs == nullptr)
        return fail("mount failed");
    if (sffsIsDamaged(fs))
        return fail("mount found damage");
    Tree t = checkImage(dev.image);
    if (!t.error.empty())
        return fail("image: " + t.error);
    if (t.pendingMoves)
        return fail("a rename was left pending");
    if (t.used + freeBlocks(fs) != kBlocks)
        return fail("free count " + std::to_string(freeBlocks(fs)) + " with " + std::to_string(t.used) + " used");

    // The step under way: the first one that had not returned.
    size_t i = 0;
    // A step whose last operation is among the first n has returned and must be there in full. If
    // the first two steps end at 4 and 9, a cut at 3 falls in step 0 and a cut at 4 already in
    // step 1.
    while (i < steps.size() && rec.stepEnd[i] <= n)
        i++;
    Model got{t.files, t.dirs};
    // Valid even when i equals steps.size(), because models has one entry more than steps. In that
    // case this final state is the only one accepted.
    const Model &before = rec.models[i];
    bool ok = got.files == before.files && got.dirs == before.dirs;
    if (!ok && i < steps.size()) {
        const Model &after = rec.models[i + 1];
        switch (steps[i].kind) {
        case Kind::Atomic:
            ok = got.files == after.files && got.dirs == after.dirs;
            break;
        case Kind::Prefix:
            ok = isPrefixState(before, after, got, steps[i].touched);
            break;
        case Kind::Any:
            ok = isAnyState(after, got, steps[i].touched);
            break;
        }
    }
    if (!ok)
        return fail("content is neither before nor after \"" + (i < steps.size() ? steps[i].what : "end") + "\"");

    // The volume keeps working.
    std::string probe = pattern(1200, (uint32_t)n);
    if (sfile(fs, "/probe", probe) != 0 || sffsMkDir(fs, "/probe-dir") != 0 || readFile(fs, "/probe") != probe)
        return fail("writing after the remount failed");
    Tree t2 = checkImage(dev.image);
    if (!t2.error.empty() || t2.used + freeBlocks(fs) != kBlocks)
        return fail("image after further writes: " + t2.error);
    sffsUnmount(fs);
}

TEST(SffsPowerCut, EveryCutOfAWorkloadKeepsCompletedFiles)
{
    runFw([] {
        std::vector<Step> steps = workload();
        Recorded rec = record(steps);
        // If recording went wrong, the models do not describe the log, and the cuts would fail for
        // reasons that have nothing to do with power loss.
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(rec.log.size(), 500u);
        std::vector<uint8_t> img;
        {
            sim::HostAllocScope host;
            img = rec.base;
        }
        size_t recoveries = 0;
        RamDevice dev(kBlocks); // reused for every cut: no allocation churn
        // Runs up to and including the full log, which is the case without a cut. The image is
        // carried along, one operation added per round, instead of being rebuilt from base.
        for (size_t n = 0; n <= rec.log.size(); n++) {
            if (n > 0)
                applyOp(img, rec.log[n - 1]);
            std::string failure;
            std::vector<DevOp> mountLog;
            checkCut(dev, steps, rec, n, img, &failure, &mountLog);
            ASSERT_EQ(failure, "");
            // A cut during the mount's own repair writes: after each of them.
            size_t writes = 0;
            for (const DevOp &op : mountLog)
                writes += op.erase ? 0 : 1;
            // A mount that wrote nothing repaired nothing, and erases alone do not count as a
            // recovery, so there is no second cut to try.
            if (writes == 0)
                continue;
            recoveries++;
            std::vector<uint8_t> partial;
            {
                sim::HostAllocScope host;
                partial = img;
            }
            for (size_t m = 0; m < mountLog.size(); m++) {
                applyOp(partial, mountLog[m]);
                // The erase has already been applied, so the images that follow stay right; it
                // just gets no check of its own.
                if (mountLog[m].erase)
                    continue;
                // n stays the same, as a recovery does not advance the workload: the step under
                // way and its permitted states are those of the first cut. No log is asked for, so
                // cuts go two deep and no further.
                checkCut(dev, steps, rec, n, partial, &failure);
                ASSERT_EQ(failure, "") << " (and again after " << m + 1 << " writes of the recovery)";
            }
        }
        // Guards the inner loop: if no mount had written anything, the cuts during recovery would
        // not have been tried at all.
        EXPECT_GT(recoveries, 0u); // renames were cut while pending
    });
}

} // namespace

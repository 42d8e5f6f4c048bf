// Power loss at every flash operation of a workload of writes, rewrites and
// erases that runs the device full enough to collect garbage with pages to
// move: after each cut the device must mount, every block must hold what
// its last completed operation gave it (the operation under way may have
// happened or not), the RAM map must agree with the flash, and the device
// must go on working through another round of writes and a remount.
//
// Each cut point is a pair of boots: one that runs the workload until the
// power-cut injector of the flash model fires, one that checks. Results go
// to this file's globals, which power-on leaves alone, and are asserted
// after the runs.

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>

#include "ftl_test_util.h"
#include "osi_api.h"
#include "sim_harness.h"

using namespace ftltest;

namespace {

// 4 erase blocks of 4 KB with 512-byte pages (each page two flash
// programs): 8 pages per erase block, 23 logical blocks.
const Window kWin = {0x380000, 0x4000, 0x1000, 512};
constexpr uint32_t kBaseBlocks = 12;
constexpr uint32_t kMaxLb = 23;

struct Op {
    bool erase;
    uint32_t lb;
    uint32_t ver;
};

// 30 operations by default (about 200 flash operations); a longer sweep by
// hand with FTL_POWERLOSS_OPS=<count> in the environment.
std::vector<Op> makeWorkload()
{
    std::vector<Op> ops;
    std::mt19937 rng(11);
    const char *env = getenv("FTL_POWERLOSS_OPS");
    const uint32_t count = env != nullptr && atoi(env) > 0 ? uint32_t(atoi(env)) : 30;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t lb = rng() % 21;
        ops.push_back({rng() % 10 == 0, lb, 1000 + i});
    }
    return ops;
}

// Version per block, -1 for erased.
using State = std::vector<int>;

State baseState()
{
    State s(kMaxLb, -1);
    for (uint32_t lb = 0; lb < kBaseBlocks; lb++)
        s[lb] = 0;
    return s;
}

void apply(State &s, const Op &op) { s[op.lb] = op.erase ? -1 : int(op.ver); }

// ---- shared with the firmware runs (no allocation inside them) ----

const std::vector<Op> *gOps;
volatile uint32_t gCompleted; // operations of the workload that returned
char gFailure[256];           // first problem of the current check run

void fail(const char *fmt, ...)
{
    if (gFailure[0] != 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(gFailure, sizeof(gFailure), fmt, ap);
    va_end(ap);
}

bool doOp(blockDevice_t *dev, const Op &op)
{
    if (op.erase)
        return blockDeviceErase(dev, op.lb, 1) == 1;
    uint8_t buf[512];
    auto c = content(kWin, op.lb, op.ver);
    memcpy(buf, c.data(), c.size());
    return blockDeviceWrite(dev, op.lb, 1, buf) == 1;
}

bool blockIs(blockDevice_t *dev, uint32_t lb, int ver)
{
    uint8_t buf[512];
    if (blockDeviceRead(dev, lb, 1, buf) != 1)
        return false;
    if (ver < 0) {
        for (uint32_t i = 0; i < kWin.lbSize(); i++)
            if (buf[i] != 0xFF)
                return false;
        return true;
    }
    auto c = content(kWin, lb, uint32_t(ver));
    return memcmp(buf, c.data(), c.size()) == 0;
}

// ---- the runs ----

std::vector<uint8_t> gBaseImage;

void prepareBase()
{
    sim::flash::fillImage(sim::flash::Chip::Internal, 0xFF);
    bool ok = false;
    sim::runFirmware([&] {
        // A previous life of the window, every block written, then
        // formatted: quick-initialised erase blocks keep those pages, which
        // must never come back.
        if (!format(kWin))
            return;
        blockDevice_t *dev = create(kWin);
        if (dev == nullptr)
            return;
        bool written = true;
        for (uint32_t lb = 0; lb < kMaxLb; lb++)
            written = written && doOp(dev, {false, lb, 77});
        blockDeviceDestroy(dev);
        if (!written || !format(kWin))
            return;
        dev = create(kWin);
        if (dev == nullptr)
            return;
        ok = true;
        for (uint32_t lb = 0; lb < kBaseBlocks; lb++)
            ok = ok && doOp(dev, {false, lb, 0});
        blockDeviceDestroy(dev);
    });
    ASSERT_TRUE(ok);
    gBaseImage.resize(kWin.size);
    sim::flash::readImage(sim::flash::Chip::Internal, kWin.start, gBaseImage.data(), gBaseImage.size());
}

void restoreBase()
{
    sim::flash::writeImage(sim::flash::Chip::Internal, kWin.start, gBaseImage.data(), gBaseImage.size());
}

// Runs the workload from the base image; with `cut`, arms the injector
// after mounting. Returns the flash operations it issued (without a cut).
uint64_t runWorkload(const sim::flash::PowerCut *cut, bool *mounted)
{
    restoreBase();
    sim::flash::Stats before = sim::flash::stats(sim::flash::Chip::Internal);
    gCompleted = 0;
    *mounted = false;
    sim::runFirmware([&] {
        blockDevice_t *dev = create(kWin);
        if (dev == nullptr)
            return;
        *mounted = true;
        if (cut != nullptr)
            sim::flash::armPowerCut(sim::flash::Chip::Internal, *cut);
        for (const Op &op : *gOps) {
            if (!doOp(dev, op))
                return;
            gCompleted = gCompleted + 1;
        }
        blockDeviceDestroy(dev);
    });
    sim::flash::disarmPowerCut(sim::flash::Chip::Internal);
    sim::flash::Stats after = sim::flash::stats(sim::flash::Chip::Internal);
    return (after.pagePrograms - before.pagePrograms) + (after.erases4k - before.erases4k) +
           (after.erases32k - before.erases32k) + (after.erases64k - before.erases64k);
}

// Mounts after a cut and checks; then writes every block again, remounts
// and checks once more. Leaves the first problem in gFailure.
void checkAfterCut()
{
    const std::vector<Op> &ops = *gOps;
    State done = baseState();
    for (uint32_t i = 0; i < gCompleted; i++)
        apply(done, ops[i]);
    State ifDone = done;
    bool inFlight = gCompleted < ops.size();
    if (inFlight)
        apply(ifDone, ops[gCompleted]);

    gFailure[0] = 0;
    const sim::RunResult r = sim::runFirmware([&] {
        blockDevice_t *dev = create(kWin);
        if (dev == nullptr)
            return fail("no mount after %u operations", gCompleted);
        for (uint32_t lb = 0; lb < kMaxLb; lb++) {
            if (!blockIs(dev, lb, done[lb]) && !(inFlight && blockIs(dev, lb, ifDone[lb])))
                return fail("lb %u lost its content (completed %u, expected version %d)", lb, gCompleted, done[lb]);
        }
        std::string why = checkConsistent(dev, kWin);
        if (!why.empty())
            return fail("inconsistent after mount: %s", why.c_str());
        // Still works: every block written again, through collections.
        for (uint32_t lb = 0; lb < kMaxLb; lb++) {
            if (!doOp(dev, {false, lb, 5000 + lb}))
                return fail("write of lb %u failed after recovery", lb);
        }
        why = checkConsistent(dev, kWin);
        if (!why.empty())
            return fail("inconsistent after rewriting: %s", why.c_str());
        blockDeviceDestroy(dev);
        dev = create(kWin);
        if (dev == nullptr)
            return fail("no second mount");
        for (uint32_t lb = 0; lb < kMaxLb; lb++) {
            if (!blockIs(dev, lb, int(5000 + lb)))
                return fail("lb %u wrong after the second mount", lb);
        }
        why = checkConsistent(dev, kWin);
        if (!why.empty())
            return fail("inconsistent after the second mount: %s", why.c_str());
        blockDeviceDestroy(dev);
    });
    if (gFailure[0] == 0 && (r.panicked || !r.finished))
        fail("check run %s", r.panicked ? "panicked" : "did not finish");
}

// One share of the cut points of a sweep: every `shares`-th operation from
// `share` + 1, so that the shares cost about the same and run in parallel.
// A scrambled erase differs from a plain cut only for erases, so that sweep
// takes the erases alone.
struct Sweep {
    const char *name;
    sim::flash::CutPoint point;
    bool scramble;
    uint32_t share, shares;
};

void PrintTo(const Sweep &sw, std::ostream *os) { *os << sw.name << ", share " << sw.share + 1 << " of " << sw.shares; }

void sweep(const Sweep &sw)
{
    std::vector<Op> ops = makeWorkload();
    gOps = &ops;
    ASSERT_NO_FATAL_FAILURE(prepareBase());
    bool mounted = false;
    sim::flash::takeOperationLog(sim::flash::Chip::Internal);
    const uint64_t total = runWorkload(nullptr, &mounted);
    std::vector<sim::flash::Operation> log = sim::flash::takeOperationLog(sim::flash::Chip::Internal);
    ASSERT_TRUE(mounted);
    ASSERT_EQ(gCompleted, ops.size());
    ASSERT_EQ(log.size(), total);
    std::vector<uint64_t> points;
    for (uint64_t n = 1; n <= total; n++) {
        if (!sw.scramble || log[n - 1].kind == sim::flash::Operation::Erase)
            points.push_back(n);
    }
    uint32_t erases = 0;
    for (const auto &op : log)
        erases += op.kind == sim::flash::Operation::Erase ? 1 : 0;
    // The workload must reach collections, some of which move pages: every
    // page program beyond the workload's own writes copies a page.
    uint32_t pieces = 0, writes = 0;
    for (const auto &op : log)
        pieces += op.kind == sim::flash::Operation::Program && op.size == 256 ? 1 : 0;
    for (const Op &op : ops)
        writes += op.erase ? 0 : 1;
    const uint32_t moved = pieces / 2 - writes;
    ASSERT_GE(erases, 5u);
    ASSERT_GE(moved, 5u);

    uint32_t tried = 0, failed = 0;
    std::vector<std::string> failures;
    for (size_t i = sw.share; i < points.size(); i += sw.shares) {
        const uint64_t n = points[i];
        sim::flash::PowerCut cut;
        cut.op = n;
        cut.point = sw.point;
        cut.seed = uint32_t(n * 2654435761u + 1);
        cut.scrambleRest = sw.scramble;
        runWorkload(&cut, &mounted);
        tried++;
        if (!mounted || !sim::flash::powerCutHappened(sim::flash::Chip::Internal)) {
            failed++;
            failures.push_back("cut " + std::to_string(n) + ": the cut did not happen");
            continue;
        }
        checkAfterCut();
        if (gFailure[0] != 0) {
            failed++;
            failures.push_back("cut " + std::to_string(n) + ": " + gFailure);
        }
    }
    printf("power loss (%s, share %u of %u): %u cut points tried of %llu flash operations (%u erases, %u pages"
           " moved), %u failed\n",
           sw.name, sw.share + 1, sw.shares, tried, (unsigned long long)total, erases, moved, failed);
    ::testing::Test::RecordProperty("cut_points", int(tried));
    ::testing::Test::RecordProperty("failed", int(failed));
    for (size_t i = 0; i < failures.size() && i < 20; i++)
        ADD_FAILURE() << failures[i];
    EXPECT_GT(tried, 0u);
    EXPECT_EQ(failed, 0u);
}

class FtlPowerLoss : public ::testing::TestWithParam<Sweep> {};

TEST_P(FtlPowerLoss, EveryCutPointRecovers) { sweep(GetParam()); }

constexpr uint32_t kShares = 8;

std::vector<Sweep> sweeps()
{
    std::vector<Sweep> all;
    for (uint32_t share = 0; share < kShares; share++) {
        all.push_back({"after the operation", sim::flash::CutPoint::AfterOperation, false, share, kShares});
        all.push_back({"during the operation", sim::flash::CutPoint::DuringOperation, false, share, kShares});
    }
    all.push_back({"during an erase that leaves random bytes", sim::flash::CutPoint::DuringOperation, true, 0, 1});
    return all;
}

std::string sweepName(const ::testing::TestParamInfo<Sweep> &info)
{
    const char *mode = info.param.point == sim::flash::CutPoint::AfterOperation ? "After"
                       : info.param.scramble                                    ? "DuringScrambledErase"
                                                                                : "During";
    return std::string(mode) + "_" + std::to_string(info.param.share + 1);
}

INSTANTIATE_TEST_SUITE_P(Cuts, FtlPowerLoss, ::testing::ValuesIn(sweeps()), sweepName);

} // namespace

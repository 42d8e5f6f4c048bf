// Benchmark of the flash translation layer (not part of the default test
// run): what a logical write costs the flash, counted by the flash model.
// - bytes programmed and erases per byte of data, for single-block writes
//   at several fill levels and for long multi-block writes;
// - the spread of erase counts over the erase blocks after a long run with
//   static data beside a hot set.
// Figures are printed; the checks only guard against nonsense.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>

#include "../test/ftl_test_util.h"
#include "osi_api.h"
#include "sim_harness.h"

using namespace ftltest;

namespace {

// The root partition's shape: 32 KB erase blocks, 512-byte pages, here
// 16 erase blocks (512 KB, 959 logical blocks of 500 bytes).
const Window kWin = {0x100000, 0x80000, 0x8000, 512};

// Totals for one measured stretch. erases counts operations of any size, while erasedBytes weighs
// them by size, so the two can differ between runs that erase equally many bytes.
struct Cost {
    uint64_t dataBytes = 0;
    uint64_t programmed = 0;
    uint64_t pagePrograms = 0;
    uint64_t erases = 0;
    uint64_t erasedBytes = 0;
};

// The counters are copied when the object is constructed, so the place of its declaration marks
// the start of the measurement.
struct Snapshot {
    sim::flash::Stats s;
    Snapshot() : s(sim::flash::stats(sim::flash::Chip::Internal)) {}
};

// The flash counters are cumulative, so each figure is the difference from the snapshot. dataBytes
// is supplied by the caller and must not be 0, because report divides by it.
Cost since(const Snapshot &from, uint64_t dataBytes)
{
    sim::flash::Stats now = sim::flash::stats(sim::flash::Chip::Internal);
    Cost c;
    c.dataBytes = dataBytes;
    c.programmed = now.bytesProgrammed - from.s.bytesProgrammed;
    c.pagePrograms = now.pagePrograms - from.s.pagePrograms;
    c.erases = (now.erases4k - from.s.erases4k) + (now.erases32k - from.s.erases32k) + (now.erases64k - from.s.erases64k);
    // One 32 KB erase adds 32768 bytes here, as much as eight 4 KB erases, but only 1 to the count
    // above.
    c.erasedBytes = (now.erases4k - from.s.erases4k) * 0x1000 + (now.erases32k - from.s.erases32k) * 0x8000 +
                    (now.erases64k - from.s.erases64k) * 0x10000;
    return c;
}

// The ratios are per byte of user data: 2,400,000 bytes programmed for 2,000,000 bytes written
// prints as 1.200. ebErases comes from the device's own counters and is shown beside the count of
// the flash model.
void report(const char *what, const Cost &c, uint32_t ebErases)
{
    const double data = double(c.dataBytes);
    printf("%-28s data %7llu B | programmed %.3f B per data byte (%.4f page programs) | erases %.2e per data byte"
           " (%llu flash erases, %.2f B erased per data byte; device erase counts +%u)\n",
           what, (unsigned long long)c.dataBytes, double(c.programmed) / data, double(c.pagePrograms) / data,
           double(c.erases) / data, (unsigned long long)c.erases, double(c.erasedBytes) / data, ebErases);
}

uint32_t totalEbErases(blockDevice_t *dev)
{
    uint32_t sum = 0;
    for (uint32_t eb = 0; eb < priv(dev)->eb_count; eb++)
        sum += priv(dev)->eb_erase_count[eb];
    return sum;
}

// Each call formats the window again, so no data of an earlier measurement remains. The result is
// null if formatting fails, and the caller destroys the device.
blockDevice_t *freshDevice()
{
    if (!format(kWin))
        return nullptr;
    return create(kWin);
}

void runBench(const std::function<void()> &body)
{
    sim::RunOptions opt;
    // The limit is a full day in milliseconds, 86,400,000, to leave room for the long write loops.
    opt.limitMs = 24ull * 3600 * 1000;
    const sim::RunResult r = sim::runFirmware(body, opt);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

TEST(FtlBench, SingleBlockWritesByFillLevel)
{
    runBench([] {
        for (uint32_t percent : {10u, 50u, 90u}) {
            blockDevice_t *dev = freshDevice();
            ASSERT_NE(dev, nullptr);
            // The division rounds down: of 959 blocks, 10, 50 and 90 percent give 95, 479 and 863.
            const uint32_t live = uint32_t(dev->block_count) * percent / 100;
            std::vector<uint8_t> data(dev->block_size, 0x5A);
            // Every block the random loop can pick is written once beforehand, so the measured
            // writes are all rewrites and the fill level stays constant.
            for (uint32_t lb = 0; lb < live; lb++)
                ASSERT_EQ(blockDeviceWrite(dev, lb, 1, data.data()), 1);
            // The fixed seed makes the sequence of blocks the same on every run, so figures can be
            // compared.
            std::mt19937 rng(percent);
            const uint32_t writes = 4000;
            uint32_t ebBefore = totalEbErases(dev);
            // Both starting points are taken after the fill, which keeps its cost out of the
            // result.
            Snapshot snap;
            for (uint32_t i = 0; i < writes; i++) {
                data[0] = uint8_t(i);
                ASSERT_EQ(blockDeviceWrite(dev, rng() % live, 1, data.data()), 1);
            }
            char what[64];
            snprintf(what, sizeof(what), "1-block rewrites, %u%% full", percent);
            report(what, since(snap, uint64_t(writes) * dev->block_size), totalEbErases(dev) - ebBefore);
            blockDeviceDestroy(dev);
        }
    });
}

TEST(FtlBench, LargeSequentialWrites)
{
    runBench([] {
        blockDevice_t *dev = freshDevice();
        ASSERT_NE(dev, nullptr);
        // 64 blocks (32,000 bytes) per call over half the device, 60 times.
        const uint32_t run = 64, span = uint32_t(dev->block_count) / 2;
        std::vector<uint8_t> data(size_t(run) * dev->block_size, 0xA5);
        // Only whole runs are filled. With a span of 479 blocks they start at 0, 64 and so on up
        // to 384, which makes 7 runs or 448 blocks.
        for (uint32_t at = 0; at + run <= span; at += run)
            ASSERT_EQ(blockDeviceWrite(dev, at, int(run), data.data()), int(run));
        uint32_t ebBefore = totalEbErases(dev);
        Snapshot snap;
        const uint32_t calls = 60;
        for (uint32_t i = 0; i < calls; i++) {
            data[0] = uint8_t(i);
            // The span is rounded down to whole runs, 479 - 31 = 448, so call 7 wraps to block 0
            // and each call rewrites exactly one of the runs filled above.
            uint32_t at = (i * run) % (span - span % run);
            ASSERT_EQ(blockDeviceWrite(dev, at, int(run), data.data()), int(run));
        }
        report("64-block writes, 50% full", since(snap, uint64_t(calls) * run * dev->block_size),
               totalEbErases(dev) - ebBefore);
        blockDeviceDestroy(dev);
    });
}

TEST(FtlBench, EraseCountSpreadAfterALongRun)
{
    runBench([] {
        blockDevice_t *dev = freshDevice();
        ASSERT_NE(dev, nullptr);
        // Half the device static (written once), 16 hot blocks rewritten.
        const uint32_t fixed = uint32_t(dev->block_count) / 2;
        std::vector<uint8_t> data(dev->block_size, 0x3C);
        for (uint32_t lb = 0; lb < fixed; lb++)
            ASSERT_EQ(blockDeviceWrite(dev, lb, 1, data.data()), 1);
        std::mt19937 rng(5);
        const uint32_t writes = 40000;
        for (uint32_t i = 0; i < writes; i++) {
            data[0] = uint8_t(i);
            // The hot blocks lie just behind the static ones, 479 to 494 for 959 blocks, so static
            // data is never rewritten. Each hot block gets about 2500 of the 40000 writes.
            ASSERT_EQ(blockDeviceWrite(dev, fixed + rng() % 16, 1, data.data()), 1);
        }
        // The counters are copied before sorting, because sorting the device's own array would
        // assign the counts to the wrong erase blocks.
        std::vector<uint32_t> counts(priv(dev)->eb_erase_count, priv(dev)->eb_erase_count + priv(dev)->eb_count);
        std::sort(counts.begin(), counts.end());
        uint32_t staticEbs = 0;
        for (uint32_t eb = 0; eb < priv(dev)->eb_count; eb++) {
            uint32_t valid = 0;
            for (uint32_t n = 0; n < priv(dev)->pb_per_eb; n++)
                valid += fbdev2PbStatusGet(priv(dev), eb * priv(dev)->pb_per_eb + n) == FBDEV2_PB_ST_VALID;
            // An erase block counts only if all its pages are valid; a single stale or free page
            // excludes it.
            staticEbs += valid == priv(dev)->pb_per_eb ? 1 : 0;
        }
        uint64_t sum = 0;
        for (uint32_t c : counts)
            sum += c;
        printf("erase counts after %u writes (half static, 16 hot blocks), %u erase blocks:", writes, priv(dev)->eb_count);
        for (uint32_t c : counts)
            printf(" %u", c);
        printf("\n  min %u max %u mean %.1f; %u erase blocks full of static data were never collected\n", counts.front(),
               counts.back(), double(sum) / counts.size(), staticEbs);
        blockDeviceStat_t st;
        ASSERT_EQ(blockDeviceStat(dev, &st), 0);
        // After sorting, the last element is the maximum. No write happens between the copy and
        // this call, so the device must report the same value.
        EXPECT_EQ(st.max_erase_count, counts.back());
        blockDeviceDestroy(dev);
    });
}

} // namespace

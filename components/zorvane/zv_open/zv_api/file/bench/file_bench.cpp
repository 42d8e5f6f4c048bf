// Benchmark of the file family (not part of the default test run):
// - write and read throughput through the file API on the flash ("UFS:") and
//   on the SD card ("SD:") against the raw devices under them (the SPI NOR
//   driver on a spare partition, the SD controller's block access), in the
//   simulated chip's time (the flash and card models' operation times) and,
//   as a ratio in one run, in host time;
// - the write amplification of the NV-item calls: flash bytes programmed and
//   erased per byte of item when the whole item changes, for several sizes;
//   what a one-byte change costs per write; an unchanged rewrite.
// Figures are printed; the checks only guard against nonsense.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../test/zv_file_test_support.h"
#include "drv_sdmmc.h"
#include "fs_mount.h"
#include "drv_spiflash.h"
#include "osi_api.h"
#include "sim_sdmmc.h"
#include "zv_file.h"
#include "zv_sdmmc.h"

namespace {

using namespace zvfiletest;
using sim::flash::Chip;

constexpr size_t kTotal = 128 * 1024;
constexpr size_t kChunk = 4096;
/* A partition no file system uses in these runs ("PY_U"). */
constexpr uint32_t kRawOffset = 0x4E0000;

struct Measure {
    int64_t simUs = 0;
    double hostMs = 0;
};

template <typename F> Measure timed(F &&f)
{
    Measure m;
    auto h0 = std::chrono::steady_clock::now();
    int64_t s0 = osiUpTimeUS();
    f();
    m.simUs = osiUpTimeUS() - s0;
    m.hostMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - h0).count();
    return m;
}

void report(const char *what, const Measure &api, const Measure &raw)
{
    auto kbps = [](int64_t us) { return us > 0 ? double(kTotal) / 1024.0 / (double(us) / 1e6) : 0.0; };
    // The flash model reads in no simulated time: its reads compare in host
    // time only.
    printf("%-22s api %8.1f KiB/s (sim)  raw %8.1f KiB/s (sim)  api/raw sim time %.2f  host time %.2f\n", what,
           kbps(api.simUs), kbps(raw.simUs), raw.simUs > 0 ? double(api.simUs) / double(raw.simUs) : 0.0,
           raw.hostMs > 0 ? api.hostMs / raw.hostMs : 0.0);
}

TEST(FileBench, FlashThroughputAgainstTheRawDevice)
{
    formatOnce();
    static Measure apiW, rawW, apiR, rawR;
    onFreshFlash([] {
        char *buf = (char *)malloc(kChunk);
        ASSERT_NE(buf, nullptr);
        memset(buf, 0x5a, kChunk);
        apiW = timed([&] {
            ZFILE fd = zv_fopen("UFS:bench.bin", "w");
            ASSERT_GT(fd, 0);
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_EQ(zv_fwrite(buf, 1, kChunk, fd), (int)kChunk);
            ASSERT_EQ(zv_fclose(fd), 0);
        });
        apiR = timed([&] {
            ZFILE fd = zv_fopen("UFS:bench.bin", "r");
            ASSERT_GT(fd, 0);
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_EQ(zv_fread(buf, 1, kChunk, fd), (int)kChunk);
            ASSERT_EQ(zv_fclose(fd), 0);
        });
        drvSpiFlash_t *d = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1'));
        ASSERT_NE(d, nullptr);
        rawW = timed([&] {
            ASSERT_TRUE(drvSpiFlashErase(d, kRawOffset, kTotal));
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_TRUE(drvSpiFlashWrite(d, kRawOffset + at, buf, kChunk));
        });
        rawR = timed([&] {
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_TRUE(drvSpiFlashRead(d, kRawOffset + at, buf, kChunk));
        });
        free(buf);
    });
    report("flash write", apiW, rawW);
    report("flash read", apiR, rawR);
    EXPECT_GT(apiW.simUs, 0);
}

TEST(FileBench, SdThroughputAgainstTheRawDevice)
{
    char tmpl[] = "/tmp/file_bench_sd.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
    close(fd);
    ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, tmpl));
    static Measure apiW, rawW, apiR, rawR;
    auto r = sim::runFirmware([] {
        char *buf = (char *)malloc(kChunk);
        ASSERT_NE(buf, nullptr);
        memset(buf, 0xa5, kChunk);
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        // Raw blocks first, far beyond what the volume will use.
        drvSdio_t *d = drvSdioCreate(OSI_MAKE_TAG('S', 'D', 'C', '1'));
        ASSERT_TRUE(drvSdioOpen(d));
        uint32_t first = drvSdioGetBlockNum(d) - uint32_t(kTotal / 512) - 8;
        rawW = timed([&] {
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_TRUE(drvSdioWrite(d, first + uint32_t(at / 512), buf, kChunk));
        });
        rawR = timed([&] {
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_TRUE(drvSdioRead(d, first + uint32_t(at / 512), buf, kChunk));
        });
        drvSdioClose(d);
        drvSdioDestroy(d);
        ASSERT_EQ(zv_sdmmc_mkfs(ZV_SDMMC_MKFS_FAT32), (uint32_t)ZV_SDMMC_SUCCESS);
        if (!zv_sdmmc_is_mount()) {
            ASSERT_EQ(zv_sdmmc_mount(), (uint32_t)ZV_SDMMC_SUCCESS);
        }
        ASSERT_EQ(zv_open_file_init(), 0);
        apiW = timed([&] {
            ZFILE f = zv_fopen("SD:bench.bin", "w");
            ASSERT_GT(f, 0);
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_EQ(zv_fwrite(buf, 1, kChunk, f), (int)kChunk);
            ASSERT_EQ(zv_fclose(f), 0);
        });
        apiR = timed([&] {
            ZFILE f = zv_fopen("SD:bench.bin", "r");
            ASSERT_GT(f, 0);
            for (size_t at = 0; at < kTotal; at += kChunk)
                ASSERT_EQ(zv_fread(buf, 1, kChunk, f), (int)kChunk);
            ASSERT_EQ(zv_fclose(f), 0);
        });
        zv_sdmmc_umount();
        free(buf);
    });
    sim::sdmmc::remove(0);
    unlink(tmpl);
    ASSERT_TRUE(r.finished);
    report("SD write", apiW, rawW);
    report("SD read", apiR, rawR);
    EXPECT_GT(apiW.simUs, 0);
}

uint64_t erasedBytes(const sim::flash::Stats &from, const sim::flash::Stats &to)
{
    return (to.erases4k - from.erases4k) * 4096 + (to.erases32k - from.erases32k) * 32768 +
           (to.erases64k - from.erases64k) * 65536;
}

// Contents of the round-th write: every byte differs from the round before
// (97 is odd), so no write can be skipped or shortened.
void fillRound(char *data, size_t size, int round)
{
    for (size_t i = 0; i < size; i++)
        data[i] = char(i * 31 + 7 + size_t(round) * 97);
}

// The flash file system writes only the blocks of an item that differ from
// what is stored. Amplification is therefore measured with every byte of the
// item changed at each write: the bytes programmed can then not be fewer
// than the item's (earlier runs changed one byte per write and divided by
// the whole item, which gave figures below 1). What a one-byte change costs
// is reported per write.
TEST(FileBench, NvItemWriteAmplification)
{
    formatOnce();
    static const size_t kSizes[] = {16, 300, 1024, 4096, 16384};
    constexpr int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
    constexpr int kWrites = 10;
    static sim::flash::Stats before[kSizeCount], after[kSizeCount], oneBefore[kSizeCount], oneAfter[kSizeCount],
        sameBefore, sameAfter;
    onFreshFlash([] {
        static char data[16384];
        auto settle = [] {
            // What the block cache still holds reaches the flash too.
            fsUmountAll();
            ASSERT_TRUE(fsMountAll());
        };
        for (int i = 0; i < kSizeCount; i++) {
            fillRound(data, kSizes[i], 0);
            ASSERT_EQ(zv_nvm_fwrite("bench.nv", data, 1, kSizes[i]), (int)kSizes[i]);
            settle();
            before[i] = sim::flash::stats(Chip::Internal);
            for (int k = 1; k <= kWrites; k++) {
                fillRound(data, kSizes[i], k);
                ASSERT_EQ(zv_nvm_fwrite("bench.nv", data, 1, kSizes[i]), (int)kSizes[i]);
            }
            settle();
            after[i] = sim::flash::stats(Chip::Internal);
            oneBefore[i] = after[i];
            for (int k = 1; k <= kWrites; k++) {
                data[kSizes[i] / 2]++;
                ASSERT_EQ(zv_nvm_fwrite("bench.nv", data, 1, kSizes[i]), (int)kSizes[i]);
            }
            settle();
            oneAfter[i] = sim::flash::stats(Chip::Internal);
        }
        sameBefore = sim::flash::stats(Chip::Internal);
        for (int k = 0; k < kWrites; k++)
            ASSERT_EQ(zv_nvm_fwrite("bench.nv", data, 1, kSizes[kSizeCount - 1]), (int)kSizes[kSizeCount - 1]);
        settle();
        sameAfter = sim::flash::stats(Chip::Internal);
    });
    for (int i = 0; i < kSizeCount; i++) {
        const double written = double(kWrites) * double(kSizes[i]);
        const uint64_t programmed = after[i].bytesProgrammed - before[i].bytesProgrammed;
        const uint64_t erased = erasedBytes(before[i], after[i]);
        const uint64_t oneProgrammed = oneAfter[i].bytesProgrammed - oneBefore[i].bytesProgrammed;
        printf("NV item of %5zu bytes, all changed: %6.2f bytes programmed and %6.2f erased per item byte; "
               "one byte changed: %7.1f bytes programmed and %7.1f erased per write\n",
               kSizes[i], double(programmed) / written, double(erased) / written,
               double(oneProgrammed) / kWrites, double(erasedBytes(oneBefore[i], oneAfter[i])) / kWrites);
        // Every changed byte is programmed at least once.
        EXPECT_GE(double(programmed), written) << kSizes[i];
        EXPECT_GT(oneProgrammed, 0u) << kSizes[i];
    }
    const uint64_t same = sameAfter.bytesProgrammed - sameBefore.bytesProgrammed;
    printf("NV item unchanged rewrite: %llu bytes programmed for %d x %zu bytes\n", (unsigned long long)same, kWrites,
           kSizes[kSizeCount - 1]);
    EXPECT_EQ(same, 0u) << "an unchanged item is not written again";
}

} // namespace

/* The LZMA decoder's driver and piece streams, with blocks packed by xz
 * (the command-line tool) and streams made by the image tool (Python's
 * lzma): what they pack, the decoder must give back, and a stream that
 * lies about its blocks must be refused. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "calclib.h"
#include "hal_chip.h"
#include "hal_lzma.h"
#include "osi_api.h"
#include "sim_cp_boot.h"
#include "sim_harness.h"
#include "sim_source_dir.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;
constexpr uint32_t kDict = 4 * 1024;

std::vector<uint8_t> sample(size_t size, unsigned seed)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = uint8_t("abcdefgh  \n0123"[(x >> 16) & 15]);
    }
    return data;
}

std::vector<uint8_t> runTool(const std::string &command, const std::vector<uint8_t> &input)
{
    char inPath[] = "/tmp/lzma_test_in_XXXXXX";
    int fd = mkstemp(inPath);
    EXPECT_GE(fd, 0);
    FILE *in = fdopen(fd, "wb");
    fwrite(input.data(), 1, input.size(), in);
    fclose(in);
    std::string full = command + " < " + inPath;
    FILE *p = popen(full.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << command;
    unlink(inPath);
    return out;
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

/* A stream of xz-packed blocks, as the loader reads it. */
std::vector<uint8_t> xzStream(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> s;
    put32(s, uint32_t(data.size()));
    s.push_back(uint8_t(kBlock / 1024));
    s.push_back(0);
    s.push_back(uint8_t(kDict / 1024));
    s.push_back(0);
    for (size_t pos = 0; pos < data.size(); pos += kBlock) {
        std::vector<uint8_t> block(data.begin() + pos, data.begin() + std::min(data.size(), pos + kBlock));
        std::vector<uint8_t> packed = runTool("xz --format=raw --lzma1=dict=4KiB,lc=3,lp=0,pb=2 -c", block);
        put32(s, uint32_t(packed.size()));
        put32(s, crc32Calc(block.data(), block.size()));
        s.insert(s.end(), packed.begin(), packed.end());
        s.resize((s.size() + 7) & ~size_t(7));
    }
    return s;
}

/* Buffers where the decoder reaches: external RAM below this system's
 * window is free in a unit test. */
uint8_t *ram(uint32_t offset) { return reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_RAM_PHY_ADDRESS + offset)); }
constexpr uint32_t kStreamAt = 0x100000;
constexpr uint32_t kOutAt = 0x200000;

struct Case {
    const char *name;
    std::vector<uint8_t> stream;
    uint32_t room;
    unsigned failStarts; /* decoder starts that report failure */
    int expected;        /* bytes, or -1 */
};

TEST(Lzma, StreamsDecodeOrAreRefused)
{
    const std::vector<uint8_t> data = sample(150000, 7); /* three blocks, the last one short */
    const std::vector<uint8_t> good = xzStream(data);
    const std::vector<uint8_t> tool = runTool(
        std::string("python3 ") + simSourceDir() + "/tools/modemimage/modemimage.py --piece /dev/stdin /dev/stdout", data);

    std::vector<Case> cases;
    cases.push_back({"xz blocks", good, 0x40000, 0, int(data.size())});
    cases.push_back({"image tool stream", tool, 0x40000, 0, int(data.size())});
    cases.push_back({"decoder fails twice, then succeeds", good, 0x40000, 2, int(data.size())});
    cases.push_back({"decoder fails three times", good, 0x40000, 3, -1});
    cases.push_back({"output larger than the room", good, uint32_t(data.size() - 1), 0, -1});
    std::vector<uint8_t> badCrc = good;
    {
        uint32_t first = uint32_t(good[8]) | uint32_t(good[9]) << 8 | uint32_t(good[10]) << 16 | uint32_t(good[11]) << 24;
        size_t second = 8 + 8 + ((first + 7) & ~7u);
        badCrc[second + 4] ^= 1; /* the second block's stored CRC */
    }
    cases.push_back({"second block's CRC differs", badCrc, 0x40000, 0, -1});
    std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
    cases.push_back({"stream cut short", cut, 0x40000, 0, -1});
    std::vector<uint8_t> bigBlock = good;
    bigBlock[4] = 0;
    bigBlock[5] = 2; /* 512 KiB blocks: more than the decoder takes */
    cases.push_back({"blocks larger than the decoder", bigBlock, 0x100000, 0, -1});

    static std::vector<Case> *sCases;
    static std::vector<int> sResults;
    static std::vector<bool> sMatches;
    sCases = &cases;
    sResults.assign(cases.size(), 0);
    sMatches.assign(cases.size(), false);
    static const std::vector<uint8_t> *sData;
    sData = &data;
    sim::RunResult r = sim::runFirmware([] {
        for (size_t i = 0; i < sCases->size(); i++) {
            const Case &c = (*sCases)[i];
            memcpy(ram(kStreamAt), c.stream.data(), c.stream.size());
            memset(ram(kOutAt), 0, 0x40000);
            sim::lzma::failNext(c.failStarts);
            sResults[i] = halLzmaDecompressFile(ram(kStreamAt), uint32_t(c.stream.size()), ram(kOutAt), c.room);
            sim::lzma::failNext(0);
            sMatches[i] = memcmp(ram(kOutAt), sData->data(), sData->size()) == 0;
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(sResults[i], cases[i].expected);
        if (cases[i].expected > 0) {
            EXPECT_TRUE(sMatches[i]);
        }
    }
}

TEST(Lzma, MisplacedBuffersAreRefused)
{
    static int results[4];
    sim::RunResult r = sim::runFirmware([] {
        uint8_t header[16] = {};
        results[0] = halLzmaDecompressFile(ram(kStreamAt + 4), 64, ram(kOutAt), 0x1000); /* stream not 8-aligned */
        results[1] = halLzmaDecompressFile(ram(kStreamAt), 64, ram(kOutAt + 8), 0x1000);  /* output not 32-aligned */
        results[2] = halLzmaDecompressFile(header, sizeof(header), ram(kOutAt), 0x1000);  /* outside RAM */
        results[3] = halLzmaDecompressBlock(ram(kStreamAt), 16, ram(CONFIG_RAM_SIZE - 0x20), 0x40, kDict, nullptr)
                         ? 1
                         : -1; /* output past the end of RAM */
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
#ifndef SIM_SANITIZE /* there heap buffers lie outside the chip's RAM and are taken */
    EXPECT_EQ(results[2], -1);
#endif
    EXPECT_EQ(results[3], -1);
}

} // namespace

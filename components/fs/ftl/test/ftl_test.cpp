// Flash translation layer on the simulated internal SPI NOR flash: geometry,
// block operations, mapping recovery, collection, wear and damaged images.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>

#include "ftl_test_util.h"
#include "osi_api.h"
#include "osi_errno.h"
#include "sim_harness.h"

using namespace ftltest;

namespace {

// 8 erase blocks of 4 KB with 512-byte pages: 8 pages each, 55 blocks.
const Window kSmall = {0x200000, 0x8000, 0x1000, 512};
// 4 erase blocks of 4 KB with 256-byte pages: 16 pages each, 47 blocks.
const Window kTiny = {0x300000, 0x4000, 0x1000, 256};

// The last (or only) run of a test: its body may use EXPECT and ASSERT.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

// A run that prepares the flash for a later one. The next power-on clears
// the firmware heap, where a failure message would live, so it reports by
// its result only: true when the body set `ok` and the run ended normally.
bool prepareRun(const std::function<void(bool &ok)> &body)
{
    bool ok = false;
    const sim::RunResult r = sim::runFirmware([&] { body(ok); });
    return ok && r.finished && !r.panicked;
}

std::vector<uint8_t> readBlock(blockDevice_t *dev, uint32_t lb)
{
    std::vector<uint8_t> buf(dev->block_size);
    EXPECT_EQ(blockDeviceRead(dev, lb, 1, buf.data()), 1) << "lb " << lb;
    return buf;
}

void writeBlock(blockDevice_t *dev, const Window &w, uint32_t lb, uint32_t ver)
{
    auto data = content(w, lb, ver);
    ASSERT_EQ(blockDeviceWrite(dev, lb, 1, data.data()), 1) << "lb " << lb;
}

std::vector<uint8_t> erased(const Window &w) { return std::vector<uint8_t>(w.lbSize(), 0xFF); }

// Formats `w`, writes version `ver` of blocks 0..count-1, then rewrites
// block `again` (when not negative) with ver + 1, noting its page in
// lastPage; the page of every block goes to `pages` when given. For
// prepareRun bodies: no EXPECT, just the result.
uint32_t lastPage;
bool fill(const Window &w, uint32_t count, uint32_t ver, int again, fbdevIndex_t *pages = nullptr)
{
    if (!format(w))
        return false;
    blockDevice_t *dev = create(w);
    if (dev == nullptr)
        return false;
    bool ok = true;
    for (uint32_t lb = 0; lb < count && ok; lb++) {
        auto c = content(w, lb, ver);
        ok = blockDeviceWrite(dev, lb, 1, c.data()) == 1;
    }
    if (ok && again >= 0) {
        auto c = content(w, again, ver + 1);
        ok = blockDeviceWrite(dev, again, 1, c.data()) == 1;
        lastPage = priv(dev)->lb2pb[again];
    }
    if (pages != nullptr)
        memcpy(pages, priv(dev)->lb2pb, count * sizeof(fbdevIndex_t));
    blockDeviceDestroy(dev);
    return ok;
}

// Pages of the window holding a complete copy of `lb` that a scan would
// see (erase blocks that are quick-initialised or read as unwritten keep
// pages of an earlier life, which no scan looks at).
std::vector<uint32_t> goodCopies(const Window &w, uint32_t lb)
{
    std::vector<uint32_t> pages;
    for (uint32_t pb = 0; pb < w.pbCount(); pb++) {
        uint32_t head = rdLe32(readPage(w, pb - pb % w.pbPerEb()).data());
        if (head == 0 || (head & 0xFF) != geomByte(w) || (head >> 8) > FBDEV2_ERASE_COUNT_MAX)
            continue;
        auto page = readPage(w, pb);
        if (pageIsGood(w, page) && pageLb(w, page) == lb)
            pages.push_back(pb);
    }
    return pages;
}

// ---- geometry ----

TEST(FtlGeometry, BadGeometriesAreRefused)
{
    struct Case {
        const char *what;
        uint32_t start, size, eb, pb;
    } cases[] = {
        {"erase block size 0", 0x200000, 0x8000, 0, 512},
        {"erase block not a power of two", 0x200000, 0x9000, 0x3000, 512},
        {"page below 256 bytes", 0x200000, 0x8000, 0x1000, 128},
        {"page not a power of two", 0x200000, 0x8000, 0x1000, 384},
        {"start not erase-block aligned", 0x200800, 0x8000, 0x1000, 512},
        {"size not a multiple of the erase block", 0x200000, 0x8800, 0x1000, 512},
        {"a single erase block", 0x200000, 0x1000, 0x1000, 512},
        {"erase block smaller than the page", 0x200000, 0x8000, 0x1000, 0x2000},
        {"erase block below the flash erase unit", 0x200000, 0x8000, 0x800, 256},
        {"window beyond the flash", 0x7F0000, 0x20000, 0x1000, 512},
        {"window start beyond the flash", 0x900000, 0x8000, 0x1000, 512},
        {"window wrapping 32 bits", 0xFFFF0000u, 0x20000, 0x1000, 512},
    };
    expectRun([&] {
        drvSpiFlash_t *flash = internalFlash();
        ASSERT_NE(flash, nullptr);
        for (const Case &c : cases) {
            EXPECT_EQ(flashBlockDeviceCreateV2(flash, c.start, c.size, c.eb, c.pb, false), nullptr) << c.what;
            EXPECT_FALSE(flashBlockDeviceFormatV2(flash, c.start, c.size, c.eb, c.pb)) << c.what;
        }
        EXPECT_EQ(flashBlockDeviceCreateV2(nullptr, 0x200000, 0x8000, 0x1000, 512, false), nullptr);
        EXPECT_FALSE(flashBlockDeviceFormatV2(nullptr, 0x200000, 0x8000, 0x1000, 512));
    });
    // Nothing was written to the flash by the refused calls.
    std::vector<uint8_t> image(0x20000);
    sim::flash::readImage(sim::flash::Chip::Internal, 0x200000, image.data(), image.size());
    for (uint8_t b : image)
        ASSERT_EQ(b, 0xFF);
}

TEST(FtlGeometry, MorePagesThanTheIndexHoldsAreRefused)
{
    // A 16 MB chip: 65,536 pages of 256 bytes do not fit a 16-bit index
    // whose 0xFFFF means "none"; 32,768 pages of 512 bytes do.
    sim::flash::ChipModel chip = sim::flash::defaultInternalChip();
    chip.jedecId = 0x1860C8;
    chip.capacity = 16 << 20;
    sim::flash::fit(sim::flash::Chip::Internal, chip);
    expectRun([] {
        drvSpiFlash_t *flash = internalFlash();
        ASSERT_NE(flash, nullptr);
        ASSERT_EQ(drvSpiFlashCapacity(flash), 16u << 20);
        EXPECT_EQ(flashBlockDeviceCreateV2(flash, 0, 16 << 20, 0x10000, 256, true), nullptr);
        blockDevice_t *dev = flashBlockDeviceCreateV2(flash, 0, 16 << 20, 0x10000, 512, true);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->block_count, 128u * 255 - 1);
        blockDeviceDestroy(dev);
    });
}

TEST(FtlGeometry, DeviceShapeAndOnFlashEncoding)
{
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->block_size, 500u);
        EXPECT_EQ(dev->block_count, 55u);
        EXPECT_EQ(dev->block_device_type, 0);
        EXPECT_EQ(dev->part_num, 0);
        EXPECT_EQ(priv(dev)->geom, geomByte(kSmall));
        writeBlock(dev, kSmall, 7, 0);
        // The page matches an encoding built from the definitions: head with
        // the geometry byte and the erase count, data, seq 1, lb, CRC-32.
        uint32_t pb = priv(dev)->lb2pb[7];
        auto page = readPage(kSmall, pb);
        uint32_t ec = priv(dev)->eb_erase_count[pb / kSmall.pbPerEb()];
        EXPECT_EQ(page, encodePage(kSmall, geomByte(kSmall), ec, 1, 7, content(kSmall, 7, 0)));
        blockDeviceDestroy(dev);
    });
}

// ---- block operations ----

TEST(FtlBlocks, FormattedWindowReadsErased)
{
    // Old contents of the window do not survive a format.
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 20; lb++)
            writeBlock(dev, kSmall, lb, 3);
        blockDeviceDestroy(dev);
        ASSERT_TRUE(format(kSmall));
        dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        blockDeviceStat_t st;
        ASSERT_EQ(blockDeviceStat(dev, &st), 0);
        EXPECT_EQ(st.min_erase_count, 1u);
        EXPECT_EQ(st.max_erase_count, 1u);
        EXPECT_EQ(st.read_block_count, 0u);
        EXPECT_EQ(st.write_block_count, 0u);
        for (uint32_t lb = 0; lb < dev->block_count; lb++) {
            EXPECT_EQ(priv(dev)->lb2pb[lb], FBDEV_INDEX_NONE);
            EXPECT_EQ(readBlock(dev, lb), erased(kSmall));
        }
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

TEST(FtlBlocks, WriteReadRewriteErase)
{
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        const uint32_t bs = dev->block_size;

        // Several blocks in one call, read back in one call.
        std::vector<uint8_t> data(bs * 5);
        for (uint32_t n = 0; n < 5; n++) {
            auto c = content(kSmall, 10 + n, 0);
            memcpy(&data[n * bs], c.data(), bs);
        }
        ASSERT_EQ(blockDeviceWrite(dev, 10, 5, data.data()), 5);
        std::vector<uint8_t> back(bs * 5);
        ASSERT_EQ(blockDeviceRead(dev, 10, 5, back.data()), 5);
        EXPECT_EQ(back, data);
        EXPECT_EQ(readBlock(dev, 9), erased(kSmall));

        // A rewrite leaves exactly one complete copy, one sequence higher.
        uint32_t oldPb = priv(dev)->lb2pb[12];
        writeBlock(dev, kSmall, 12, 1);
        EXPECT_EQ(readBlock(dev, 12), content(kSmall, 12, 1));
        auto copies = goodCopies(kSmall, 12);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(pageSeq(kSmall, readPage(kSmall, copies[0])), 2);
        EXPECT_TRUE(tailIsZero(kSmall, readPage(kSmall, oldPb)));

        // Erase forgets blocks; erasing an unmapped block does nothing.
        ASSERT_EQ(blockDeviceErase(dev, 11, 2), 2);
        ASSERT_EQ(blockDeviceErase(dev, 40, 1), 1);
        EXPECT_EQ(readBlock(dev, 11), erased(kSmall));
        EXPECT_EQ(readBlock(dev, 12), erased(kSmall));
        EXPECT_TRUE(goodCopies(kSmall, 12).empty());
        EXPECT_EQ(readBlock(dev, 13), content(kSmall, 13, 0));

        // Written after an erase, a block starts again at sequence 1.
        writeBlock(dev, kSmall, 11, 2);
        EXPECT_EQ(pageSeq(kSmall, readPage(kSmall, priv(dev)->lb2pb[11])), 1);

        // The greatest block number is block_count - 1.
        writeBlock(dev, kSmall, uint32_t(dev->block_count - 1), 0);
        EXPECT_EQ(readBlock(dev, uint32_t(dev->block_count - 1)), content(kSmall, uint32_t(dev->block_count - 1), 0));

        blockDeviceStat_t st;
        ASSERT_EQ(blockDeviceStat(dev, &st), 0);
        EXPECT_EQ(st.write_block_count, 5u + 1 + 1 + 1);
        EXPECT_EQ(st.erase_block_count, 2u);
        EXPECT_GE(st.read_block_count, 5u + 1 + 1 + 2 + 1 + 1);
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

TEST(FtlBlocks, ZeroCountsDoNothing)
{
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        uint8_t buf[500];
        EXPECT_EQ(blockDeviceRead(dev, 0, 0, buf), 0);
        EXPECT_EQ(blockDeviceWrite(dev, 0, 0, buf), 0);
        EXPECT_EQ(blockDeviceErase(dev, 0, 0), 0);
        EXPECT_EQ(priv(dev)->lb_write_count, 0u);
        blockDeviceDestroy(dev);
    });
}

// ---- errors ----

TEST(FtlErrors, BadBlockNumbersAndBuffers)
{
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        const uint64_t n = dev->block_count;
        std::vector<uint8_t> buf(dev->block_size * 3, 0x5A);
        struct Case {
            const char *what;
            uint64_t nr;
            int count;
        } cases[] = {
            {"first block past the end", n, 1},
            {"far past the end", 1000000, 1},
            {"number near 2^64", ~uint64_t(0), 2},
            {"negative count", 0, -1},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(blockDeviceRead(dev, c.nr, c.count, buf.data()), -OSI_EINVAL) << c.what;
            EXPECT_EQ(blockDeviceWrite(dev, c.nr, c.count, buf.data()), -OSI_EINVAL) << c.what;
            EXPECT_EQ(blockDeviceErase(dev, c.nr, c.count), -OSI_EINVAL) << c.what;
        }
        EXPECT_EQ(blockDeviceRead(dev, 0, 1, nullptr), -OSI_EINVAL);
        EXPECT_EQ(blockDeviceWrite(dev, 0, 1, nullptr), -OSI_EINVAL);
        EXPECT_EQ(blockDeviceStat(dev, nullptr), -OSI_EINVAL);

        // A write running off the end stops there: the blocks before it stay
        // written.
        EXPECT_EQ(blockDeviceWrite(dev, n - 2, 3, buf.data()), -OSI_EINVAL);
        std::vector<uint8_t> one(buf.begin(), buf.begin() + dev->block_size);
        EXPECT_EQ(readBlock(dev, uint32_t(n - 2)), one);
        EXPECT_EQ(readBlock(dev, uint32_t(n - 1)), one);
        EXPECT_EQ(priv(dev)->lb_write_count, 2u);
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

TEST(FtlErrors, ReadOnlyDeviceNeverChangesTheFlash)
{
    std::vector<uint8_t> before(kSmall.size), after(kSmall.size);
    expectRun([&] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 6; lb++)
            writeBlock(dev, kSmall, lb, 0);
        blockDeviceDestroy(dev);
        {
            sim::HostAllocScope host;
            sim::flash::readImage(sim::flash::Chip::Internal, kSmall.start, before.data(), before.size());
        }
        dev = create(kSmall, true);
        ASSERT_NE(dev, nullptr);
        auto data = content(kSmall, 1, 9);
        EXPECT_EQ(blockDeviceWrite(dev, 1, 1, data.data()), -OSI_EIO);
        EXPECT_EQ(readBlock(dev, 1), content(kSmall, 1, 0));
        // Erase changes only the RAM map.
        EXPECT_EQ(blockDeviceErase(dev, 2, 1), 1);
        EXPECT_EQ(readBlock(dev, 2), erased(kSmall));
        blockDeviceDestroy(dev);
        {
            sim::HostAllocScope host;
            sim::flash::readImage(sim::flash::Chip::Internal, kSmall.start, after.data(), after.size());
        }
        dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(readBlock(dev, 2), content(kSmall, 2, 0));
        blockDeviceDestroy(dev);
    });
    EXPECT_TRUE(before == after);
}

// ---- mapping recovery ----

TEST(FtlMount, RemountRecoversTheMapping)
{
    std::vector<int> expect(kSmall.lbCount(), -1); // version per block, -1 erased
    std::vector<fbdevIndex_t> map(kSmall.lbCount());
    expectRun([&] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        std::mt19937 rng(7);
        for (int i = 0; i < 400; i++) {
            uint32_t lb = rng() % 40;
            if (rng() % 8 == 0) {
                ASSERT_EQ(blockDeviceErase(dev, lb, 1), 1);
                expect[lb] = -1;
            } else {
                writeBlock(dev, kSmall, lb, i);
                expect[lb] = i;
            }
        }
        memcpy(map.data(), priv(dev)->lb2pb, map.size() * sizeof(fbdevIndex_t));
        blockDeviceDestroy(dev);

        dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(memcmp(map.data(), priv(dev)->lb2pb, map.size() * sizeof(fbdevIndex_t)), 0);
        for (uint32_t lb = 0; lb < dev->block_count; lb++) {
            if (expect[lb] < 0) {
                EXPECT_EQ(readBlock(dev, lb), erased(kSmall)) << lb;
            } else {
                EXPECT_EQ(readBlock(dev, lb), content(kSmall, lb, expect[lb])) << lb;
            }
        }
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

// Hand-made images: duplicates as a power cut leaves them.
struct Craft {
    const Window &w;
    uint8_t geom;
    void page(uint32_t pb, uint32_t ec, uint16_t seq, uint16_t lb, uint32_t ver) const
    {
        writePage(w, pb, encodePage(w, geom, ec, seq, lb, content(w, lb, ver)));
    }
    void deleted(uint32_t pb, uint32_t ec) const
    {
        auto p = encodePage(w, geom, ec, 1, 0, {});
        memset(p.data() + w.pb - 8, 0, 8);
        writePage(w, pb, p);
    }
    void erase() const
    {
        std::vector<uint8_t> ff(w.size, 0xFF);
        sim::flash::writeImage(sim::flash::Chip::Internal, w.start, ff.data(), ff.size());
    }
};

TEST(FtlMount, NewerCopyWinsAcrossTheSequenceWrap)
{
    // Pairs (found first, found second) of the same block, as a rewrite cut
    // before the old copy was deleted leaves them.
    struct Case {
        uint16_t firstSeq, secondSeq;
        bool secondWins;
    } cases[] = {{5, 6, true}, {6, 5, false}, {0xFFFF, 0, true}, {0, 0xFFFF, false}, {0x7FFF, 0x8000, true}};
    Craft c{kSmall, geomByte(kSmall)};
    for (const Case &k : cases) {
        c.erase();
        c.page(0, 3, k.firstSeq, 4, 100);  // eb 0
        c.page(8, 3, k.secondSeq, 4, 200); // eb 1
        // eb 2..7 unwritten: spares exist.
        bool readOk = false, tailOk = false, consistent = false;
        bool ran = prepareRun([&](bool &ok) {
            blockDevice_t *dev = create(kSmall);
            if (dev == nullptr)
                return;
            std::vector<uint8_t> buf(dev->block_size);
            readOk = blockDeviceRead(dev, 4, 1, buf.data()) == 1 && buf == content(kSmall, 4, k.secondWins ? 200 : 100);
            tailOk = tailIsZero(kSmall, readPage(kSmall, k.secondWins ? 0 : 8)) &&
                     !tailIsZero(kSmall, readPage(kSmall, k.secondWins ? 8 : 0));
            consistent = checkConsistent(dev, kSmall).empty();
            blockDeviceDestroy(dev);
            ok = true;
        });
        EXPECT_TRUE(ran) << "creation failed for " << k.firstSeq << " then " << k.secondSeq;
        EXPECT_TRUE(readOk) << k.firstSeq << " then " << k.secondSeq;
        EXPECT_TRUE(tailOk) << "the losing copy's tail is zeroed on flash";
        EXPECT_TRUE(consistent);
    }
}

TEST(FtlMount, OlderCopiesWinWhenOnlyThatLeavesASpare)
{
    // Two erase blocks (7 logical blocks). A collection copied eb 0's pages
    // 0..2 into eb 1 at positions 2..0 with seq + 1, and the cut fell while
    // eb 1's first page was programmed: its head is written, the rest is not.
    const Window w = {0x240000, 0x2000, 0x1000, 512};
    Craft c{w, geomByte(w)};
    c.erase();
    c.page(0, 5, 1, 0, 10);
    c.page(1, 5, 1, 1, 11);
    c.page(2, 5, 1, 2, 12);
    for (uint32_t pb = 3; pb < 8; pb++)
        c.deleted(pb, 5);
    c.page(8 + 2, 6, 2, 0, 20);
    c.page(8 + 1, 6, 2, 1, 21);
    auto half = encodePage(w, geomByte(w), 6, 2, 2, content(w, 2, 22));
    std::fill(half.begin() + 100, half.end(), 0xFF);
    writePage(w, 8, half);
    // Newest-wins keeps the copies of blocks 0 and 1 and the original of
    // block 2, which leaves no erase block free; oldest-wins frees eb 1.
    expectRun([&] {
        blockDevice_t *dev = create(w);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(readBlock(dev, 0), content(w, 0, 10));
        EXPECT_EQ(readBlock(dev, 1), content(w, 1, 11));
        EXPECT_EQ(readBlock(dev, 2), content(w, 2, 12));
        EXPECT_EQ(priv(dev)->next_use_eb, 1);
        EXPECT_TRUE(tailIsZero(w, readPage(w, 9)));
        EXPECT_TRUE(tailIsZero(w, readPage(w, 10)));
        EXPECT_EQ(checkConsistent(dev, w), "");
        // And it keeps working: the next write collects eb 0 into eb 1.
        for (uint32_t lb = 0; lb < 7; lb++)
            writeBlock(dev, w, lb, 30 + lb);
        for (uint32_t lb = 0; lb < 7; lb++)
            EXPECT_EQ(readBlock(dev, lb), content(w, lb, 30 + lb));
        EXPECT_EQ(checkConsistent(dev, w), "");
        blockDeviceDestroy(dev);
    });
}

// ---- collection and wear ----

TEST(FtlGc, FullDeviceKeepsEveryBlockThroughRewrites)
{
    std::vector<int> ver;
    expectRun([&] {
        ASSERT_TRUE(format(kTiny));
        blockDevice_t *dev = create(kTiny);
        ASSERT_NE(dev, nullptr);
        const uint32_t n = uint32_t(dev->block_count);
        {
            sim::HostAllocScope host;
            ver.assign(n, 0);
        }
        for (uint32_t lb = 0; lb < n; lb++)
            writeBlock(dev, kTiny, lb, 0);
        std::mt19937 rng(3);
        for (int i = 1; i <= 300; i++) {
            uint32_t lb = rng() % n;
            writeBlock(dev, kTiny, lb, i);
            ver[lb] = i;
            if (i % 100 == 0) {
                EXPECT_EQ(checkConsistent(dev, kTiny), "") << "after " << i;
            }
        }
        for (uint32_t lb = 0; lb < n; lb++)
            EXPECT_EQ(readBlock(dev, lb), content(kTiny, lb, ver[lb])) << lb;
        blockDeviceStat_t st;
        ASSERT_EQ(blockDeviceStat(dev, &st), 0);
        EXPECT_GT(st.max_erase_count, 10u);
        blockDeviceDestroy(dev);

        dev = create(kTiny);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < n; lb++)
            EXPECT_EQ(readBlock(dev, lb), content(kTiny, lb, ver[lb])) << lb;
        EXPECT_EQ(checkConsistent(dev, kTiny), "");
        // A mount of the full device collects at the first write too.
        writeBlock(dev, kTiny, 0, 9999);
        EXPECT_EQ(readBlock(dev, 0), content(kTiny, 0, 9999));
        blockDeviceDestroy(dev);
    });
}

TEST(FtlGc, EveryBlockWrittenAfterFormatFits)
{
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        const uint32_t n = uint32_t(dev->block_count);
        std::vector<uint8_t> all(size_t(n) * dev->block_size);
        for (uint32_t lb = 0; lb < n; lb++) {
            auto c = content(kSmall, lb, 1);
            memcpy(&all[size_t(lb) * dev->block_size], c.data(), c.size());
        }
        ASSERT_EQ(blockDeviceWrite(dev, 0, int(n), all.data()), int(n));
        std::vector<uint8_t> back(all.size());
        ASSERT_EQ(blockDeviceRead(dev, 0, int(n), back.data()), int(n));
        EXPECT_EQ(back, all);
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

TEST(FtlWear, ErasesSpreadOverTheBlocksInUse)
{
    // A hot set of 4 blocks rewritten 3000 times on a quarter-full device:
    // every erase block takes its share instead of the same two wearing out.
    const Window w = {0x280000, 0x10000, 0x1000, 512}; // 16 erase blocks
    uint32_t minEc = 0, maxEc = 0, erases = 0;
    std::vector<uint32_t> counts;
    expectRun([&] {
        ASSERT_TRUE(format(w));
        blockDevice_t *dev = create(w);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 30; lb++)
            writeBlock(dev, w, lb, 0);
        for (int i = 0; i < 3000; i++)
            writeBlock(dev, w, 100 + i % 4, i);
        blockDeviceStat_t st;
        ASSERT_EQ(blockDeviceStat(dev, &st), 0);
        minEc = st.min_erase_count;
        maxEc = st.max_erase_count;
        sim::HostAllocScope host;
        for (uint32_t eb = 0; eb < w.ebCount(); eb++) {
            counts.push_back(priv(dev)->eb_erase_count[eb]);
            erases += priv(dev)->eb_erase_count[eb] - 1;
        }
        blockDeviceDestroy(dev);
    });
    // 3000 writes of 8 pages per erase block: about 375 erases in all.
    EXPECT_GE(erases, 3000u / 8);
    // Blocks filled once with static data and never rewritten keep their
    // count; every other erase block is within a few erases of the others.
    std::sort(counts.begin(), counts.end());
    uint32_t dynamicMin = counts[counts.size() - 12];
    EXPECT_LE(maxEc - dynamicMin, 2u) << "min " << minEc << " max " << maxEc;
}

// ---- concurrency ----

struct Writer {
    blockDevice_t *dev;
    uint32_t firstLb;
    uint32_t priority;
    osiSemaphore_t *done;
    bool ok;
};

void writerThread(void *arg)
{
    Writer *w = (Writer *)arg;
    w->ok = true;
    for (uint32_t round = 0; round < 20 && w->ok; round++) {
        for (uint32_t n = 0; n < 8 && w->ok; n++) {
            auto c = content(kSmall, w->firstLb + n, round);
            w->ok = blockDeviceWrite(w->dev, w->firstLb + n, 1, c.data()) == 1;
            std::vector<uint8_t> back(w->dev->block_size);
            w->ok = w->ok && blockDeviceRead(w->dev, w->firstLb + n, 1, back.data()) == 1 && back == c;
            // Wakes up while another thread is inside the device.
            osiThreadSleep(1 + (round + n) % 3);
        }
    }
    osiSemaphoreRelease(w->done);
    osiThreadExit();
}

TEST(FtlConcurrency, ThreadsSharingADeviceKeepTheirBlocks)
{
    // Three threads of different priorities rewrite their own blocks through
    // collections, waking up in the middle of each other's operations: the
    // device lock keeps the page buffer and the map whole.
    expectRun([] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        osiSemaphore_t *done = osiSemaphoreCreate(3, 0);
        Writer writers[3] = {{dev, 0, 20, done, false}, {dev, 10, 21, done, false}, {dev, 20, 22, done, false}};
        for (Writer &w : writers)
            ASSERT_NE(osiThreadCreate("ftl-writer", writerThread, &w, w.priority, 4096, 4), nullptr);
        for (int i = 0; i < 3; i++)
            osiSemaphoreAcquire(done);
        for (Writer &w : writers) {
            EXPECT_TRUE(w.ok);
            for (uint32_t n = 0; n < 8; n++)
                EXPECT_EQ(readBlock(dev, w.firstLb + n), content(kSmall, w.firstLb + n, 19));
        }
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        osiSemaphoreDelete(done);
        blockDeviceDestroy(dev);
    });
}

// ---- damaged images ----

TEST(FtlDamage, BitFlipInAPageLosesOnlyThatCopy)
{
    // The format cannot tell a page damaged after it was written from one
    // whose programming was cut: the page is dropped at the next mount and
    // the block reads as erased (its older copy was deleted). Every other
    // block is kept, nothing is erased or formatted, and the device works.
    uint32_t victimPb = 0;
    ASSERT_TRUE(prepareRun([&](bool &ok) { ok = fill(kSmall, 30, 1, 5) && (victimPb = lastPage, true); }));
    auto page = readPage(kSmall, victimPb);
    page[100] ^= 0x10;
    writePage(kSmall, victimPb, page);
    expectRun([&] {
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(readBlock(dev, 5), erased(kSmall));
        for (uint32_t lb = 0; lb < 30; lb++) {
            if (lb != 5) {
                EXPECT_EQ(readBlock(dev, lb), content(kSmall, lb, 1)) << lb;
            }
        }
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        writeBlock(dev, kSmall, 5, 3);
        EXPECT_EQ(readBlock(dev, 5), content(kSmall, 5, 3));
        blockDeviceDestroy(dev);
    });
}

TEST(FtlDamage, ForeignGeometryIsNotTakenAsValid)
{
    // The same window with 256-byte pages: the 512-byte pages carry another
    // geometry byte and none is taken. The other geometry's data is left as
    // it is until this device needs the space.
    const Window other = {kSmall.start, kSmall.size, kSmall.eb, 256};
    ASSERT_NE(geomByte(other), geomByte(kSmall));
    expectRun([&] {
        ASSERT_TRUE(format(kSmall));
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 30; lb++)
            writeBlock(dev, kSmall, lb, 1);
        blockDeviceDestroy(dev);

        dev = create(other, true);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < dev->block_count; lb++)
            EXPECT_EQ(priv(dev)->lb2pb[lb], FBDEV_INDEX_NONE) << lb;
        blockDeviceDestroy(dev);

        dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 30; lb++)
            EXPECT_EQ(readBlock(dev, lb), content(kSmall, lb, 1)) << lb;
        blockDeviceDestroy(dev);
    });
}

TEST(FtlDamage, WindowWithoutAFreeEraseBlockIsRefused)
{
    // Every erase block holds the only copy of some block: no scan finds a
    // spare, so creation fails (and writes nothing) rather than dropping data.
    const Window w = {0x240000, 0x2000, 0x1000, 512};
    Craft c{w, geomByte(w)};
    c.erase();
    for (uint32_t pb = 0; pb < 4; pb++)
        c.page(pb, 2, 1, uint16_t(pb), pb);
    for (uint32_t pb = 8; pb < 11; pb++)
        c.page(pb, 2, 1, uint16_t(pb - 4), pb);
    std::vector<uint8_t> before(w.size), after(w.size);
    sim::flash::readImage(sim::flash::Chip::Internal, w.start, before.data(), before.size());
    expectRun([&] {
        EXPECT_EQ(create(w), nullptr);
        EXPECT_EQ(create(w, true), nullptr);
    });
    sim::flash::readImage(sim::flash::Chip::Internal, w.start, after.data(), after.size());
    EXPECT_TRUE(before == after);
}

TEST(FtlDamage, ErasedEraseBlockLosesOnlyItsBlocks)
{
    // An erase block that reads erased (an image cut short, a sector wiped
    // behind the layer's back): the blocks that lived there read as erased,
    // all others are intact, and the device keeps working.
    std::vector<fbdevIndex_t> pages(40);
    ASSERT_TRUE(prepareRun([&](bool &ok) { ok = fill(kSmall, 40, 1, -1, pages.data()); }));
    const uint32_t lostEb = pages[20] / kSmall.pbPerEb();
    std::vector<uint32_t> lostLb;
    for (uint32_t lb = 0; lb < 40; lb++)
        if (pages[lb] / kSmall.pbPerEb() == lostEb)
            lostLb.push_back(lb);
    ASSERT_EQ(lostLb.size(), kSmall.pbPerEb());
    std::vector<uint8_t> ff(kSmall.eb, 0xFF);
    sim::flash::writeImage(sim::flash::Chip::Internal, kSmall.start + lostEb * kSmall.eb, ff.data(), ff.size());
    expectRun([&] {
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        for (uint32_t lb = 0; lb < 40; lb++) {
            bool lost = std::find(lostLb.begin(), lostLb.end(), lb) != lostLb.end();
            EXPECT_EQ(readBlock(dev, lb), lost ? erased(kSmall) : content(kSmall, lb, 1)) << lb;
        }
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        for (uint32_t lb : lostLb)
            writeBlock(dev, kSmall, lb, 2);
        for (uint32_t lb = 0; lb < 40; lb++) {
            bool lost = std::find(lostLb.begin(), lostLb.end(), lb) != lostLb.end();
            EXPECT_EQ(readBlock(dev, lb), content(kSmall, lb, lost ? 2 : 1)) << lb;
        }
        blockDeviceDestroy(dev);
    });
}

// ---- a targeted power cut ----

TEST(FtlPowerCut, EraseOfAFormattedBlockCutAtItsStartBringsNothingBack)
{
    // Erase block 2 was quick-initialised over pages of an earlier life:
    // block 3 at sequence 10 and block 9. Its erase (as the collection
    // spare) was cut just after it began, leaving a bit of the head word
    // set and the rest as it was. The head's geometry byte (0) has no bit
    // the geometry byte lacks, yet the erase block must count as unwritten:
    // otherwise the old copy of block 3 outranks the current one (sequence
    // 5) and block 9, never written since the format, comes back.
    Craft c{kSmall, geomByte(kSmall)};
    c.erase();
    c.page(0, 4, 5, 3, 1);  // eb 0: the current copy of block 3
    c.page(1, 4, 1, 4, 1);
    c.page(17, 3, 10, 3, 99); // eb 2: the earlier life
    c.page(18, 3, 7, 9, 99);
    std::vector<uint8_t> head = {0x00, 0x01, 0x00, 0x00};
    sim::flash::writeImage(sim::flash::Chip::Internal, kSmall.start + 2 * kSmall.eb, head.data(), head.size());
    expectRun([&] {
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(readBlock(dev, 3), content(kSmall, 3, 1));
        EXPECT_EQ(readBlock(dev, 4), content(kSmall, 4, 1));
        EXPECT_EQ(readBlock(dev, 9), erased(kSmall));
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}


TEST(FtlPowerCut, AfterTheNewCopyBeforeTheOldTailIsZeroed)
{
    uint32_t oldPb = 0;
    bool prepared = false;
    const sim::RunResult r = sim::runFirmware([&] {
        if (!format(kSmall))
            return;
        blockDevice_t *dev = create(kSmall);
        if (dev == nullptr)
            return;
        auto v1 = content(kSmall, 3, 1);
        // Block 4 too, so that the rewrite below needs no collection.
        if (blockDeviceWrite(dev, 3, 1, v1.data()) != 1 || blockDeviceWrite(dev, 4, 1, v1.data()) != 1)
            return;
        oldPb = priv(dev)->lb2pb[3];
        prepared = true;
        // A 512-byte page is two 256-byte programs; cut after the second.
        sim::flash::armPowerCut(sim::flash::Chip::Internal, {2, sim::flash::CutPoint::AfterOperation});
        auto v2 = content(kSmall, 3, 2);
        blockDeviceWrite(dev, 3, 1, v2.data());
    });
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(r.panicked);
    ASSERT_FALSE(r.finished);
    ASSERT_TRUE(sim::flash::powerCutHappened(sim::flash::Chip::Internal));
    ASSERT_FALSE(tailIsZero(kSmall, readPage(kSmall, oldPb)));
    ASSERT_EQ(goodCopies(kSmall, 3).size(), 2u);
    expectRun([&] {
        blockDevice_t *dev = create(kSmall);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(readBlock(dev, 3), content(kSmall, 3, 2));
        EXPECT_TRUE(tailIsZero(kSmall, readPage(kSmall, oldPb)));
        EXPECT_EQ(checkConsistent(dev, kSmall), "");
        blockDeviceDestroy(dev);
    });
}

} // namespace

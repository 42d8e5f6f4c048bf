/* Power cuts injected by the flash model: after the N-th change or in the
 * middle of it, through the driver; the image keeps what was written, and
 * the next boot reads it. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "drv_spiflash.h"
#include "flash_test_util.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"

using namespace flashtest;
using sim::flash::Chip;
using sim::flash::CutPoint;

namespace {

// Aligned to a 4 KB sector, so the erase covers exactly the 0x1000 bytes that the tests compare.
constexpr uint32_t kBase = 0x200000;

/* Erase a sector, then program three pages: operations 1 to 4. */
bool gReachedEnd;
// Runs as the firmware body. The cut tests depend on this exact order: operation 1 is the erase, 2
// to 4 program pages 0 to 2. Each page uses its own number as pattern seed, which lets
// expectedAfter() rebuild the content.
void eraseAndProgramThreePages()
{
    drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
    drvSpiFlashErase(d, kBase, 0x1000);
    for (uint32_t page = 0; page < 3; page++) {
        auto data = pattern(256, page);
        drvSpiFlashWrite(d, kBase + page * 256, data.data(), 256);
    }
    // Stays false when a cut ends the run, even one that falls right after the last program.
    gReachedEnd = true;
}

// Sector content after the erase and the first pagesWritten programs; 0 gives a blank sector. The
// sector holds 16 pages, so a larger count would write past the buffer.
std::vector<uint8_t> expectedAfter(unsigned pagesWritten)
{
    std::vector<uint8_t> out(0x1000, 0xff);
    for (unsigned page = 0; page < pagesWritten; page++) {
        auto data = pattern(256, page);
        memcpy(out.data() + page * 256, data.data(), 256);
    }
    return out;
}

TEST(FlashPowerCut, AfterTheNthOperation)
{
    for (unsigned op = 1; op <= 4; op++) {
        freshInternalChip();
        // Starting from zeros makes the erase visible and shows whether it spilled into the next
        // sector.
        sim::flash::fillImage(Chip::Internal, 0x00);
        sim::flash::armPowerCut(Chip::Internal, {op, CutPoint::AfterOperation, 1, false});
        gReachedEnd = false;
        auto r = sim::runFirmware(eraseAndProgramThreePages);
        EXPECT_FALSE(r.panicked);
        EXPECT_TRUE(sim::flash::powerCutHappened(Chip::Internal)) << op;
        EXPECT_FALSE(r.finished) << op;
        EXPECT_FALSE(gReachedEnd) << op;
        // Operation 1 is the erase, so op - 1 pages are complete: op 1 leaves the sector blank, op
        // 4 leaves all three pages written.
        EXPECT_EQ(image(kBase, 0x1000), expectedAfter(op - 1)) << op;
        EXPECT_EQ(image(kBase + 0x1000, 1)[0], 0x00);

        /* The next boot reads what the flash kept. */
        std::vector<uint8_t> seen;
        // The second boot only reads, so what it sees is what the cut left behind.
        auto again = sim::runFirmware([&] {
            drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
            std::vector<uint8_t> buf(0x1000);
            drvSpiFlashRead(d, kBase, buf.data(), buf.size());
            // The vector seen outlives the simulated run, so its copy is made under the host
            // allocation scope.
            sim::HostAllocScope host;
            seen = buf;
        });
        EXPECT_TRUE(again.finished);
        EXPECT_EQ(seen, expectedAfter(op - 1)) << op;
    }
}

TEST(FlashPowerCut, NotReachedWhenFewerOperations)
{
    freshInternalChip();
    // The body makes only four changes, so a cut set for the fifth stays pending.
    sim::flash::armPowerCut(Chip::Internal, {5, CutPoint::AfterOperation, 1, false});
    gReachedEnd = false;
    auto r = sim::runFirmware(eraseAndProgramThreePages);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(gReachedEnd);
    EXPECT_FALSE(sim::flash::powerCutHappened(Chip::Internal));
    EXPECT_EQ(image(kBase, 0x1000), expectedAfter(3));
    // The cut never fired and is still armed; remove it before another test runs.
    sim::flash::disarmPowerCut(Chip::Internal);
}

/* A page program cut short: a prefix programmed, one byte partly (only bits
 * it was to clear), the rest untouched. */
TEST(FlashPowerCut, DuringAPageProgram)
{
    std::vector<size_t> prefixes;
    for (uint32_t seed : {1u, 2u, 3u, 77u, 1234u}) {
        freshInternalChip();
        // Operation 3 programs page 1, which is why the checks below start at offset 256 and use
        // pattern seed 1.
        sim::flash::armPowerCut(Chip::Internal, {3, CutPoint::DuringOperation, seed, false});
        auto r = sim::runFirmware(eraseAndProgramThreePages);
        EXPECT_FALSE(r.finished);
        ASSERT_TRUE(sim::flash::powerCutHappened(Chip::Internal));

        auto got = image(kBase, 0x1000);
        auto full = expectedAfter(2);
        auto wanted = pattern(256, 1);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 256), pattern(256, 0)) << "page 0 complete";
        size_t k = 0;
        // Finds the first byte that differs from the wanted data. A wanted 0xff matches even if it
        // was not programmed, so k can lie past the real cut point.
        while (k < 256 && got[256 + k] == wanted[k])
            k++;
        // Must stop the test here, as k = 256 would index past the end of wanted below.
        ASSERT_LT(k, 256u) << "the cut page is not complete";
        /* Byte k: some of its bits cleared, never one that was to stay set. */
        EXPECT_EQ(got[256 + k] & wanted[k], wanted[k]) << seed;
        for (size_t i = k + 1; i < 256; i++)
            EXPECT_EQ(got[256 + i], 0xff) << seed << " byte " << i;
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 512, got.end()), std::vector<uint8_t>(0x1000 - 512, 0xff));
        prefixes.push_back(k);
    }
    std::sort(prefixes.begin(), prefixes.end());
    // After sorting, the smallest and largest prefix differ as soon as two seeds cut at different
    // places.
    EXPECT_NE(prefixes.front(), prefixes.back()) << "seeds give different cut points";
}

/* An erase cut short: a prefix erased, the rest unchanged or scrambled. */
TEST(FlashPowerCut, DuringAnErase)
{
    for (bool scramble : {false, true}) {
        freshInternalChip();
        sim::flash::fillImage(Chip::Internal, 0x00);
        // Operation 1 is the erase. On an image of zeros, the erased prefix reads 0xff and is easy
        // to tell from an unchanged rest.
        sim::flash::armPowerCut(Chip::Internal, {1, CutPoint::DuringOperation, 42, scramble});
        auto r = sim::runFirmware(eraseAndProgramThreePages);
        EXPECT_FALSE(r.finished);
        ASSERT_TRUE(sim::flash::powerCutHappened(Chip::Internal));

        auto got = image(kBase, 0x1000);
        size_t k = 0;
        // With scrambling, a random 0xff right after the prefix is counted as erased too; the
        // checks below allow for that.
        while (k < got.size() && got[k] == 0xff)
            k++;
        EXPECT_LT(k, got.size());
        size_t zeros = 0;
        for (size_t i = k; i < got.size(); i++)
            zeros += got[i] == 0x00;
        if (scramble) {
            // About one random byte in 256 is zero, so half is a generous limit that an unchanged
            // tail, all zeros, still fails.
            EXPECT_LT(zeros, (got.size() - k) / 2) << "the rest holds random bytes";
        } else {
            EXPECT_EQ(zeros, got.size() - k) << "the rest is unchanged";
        }
        EXPECT_EQ(image(kBase - 1, 1)[0], 0x00);
        EXPECT_EQ(image(kBase + 0x1000, 1)[0], 0x00);
        // An interrupted erase counts as a full one for wear; the sector index is 0x200000 /
        // 0x1000 = 0x200.
        EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, kBase / 0x1000), 1u);
    }
}

/* Through the image file: the cut is on disk and a new boot reads it. */
TEST(FlashPowerCut, ImageFileKeepsThePartialPage)
{
    freshInternalChip();
    std::string path = tempImagePath("cut");
    sim::flash::setImagePath(Chip::Internal, path);
    // Operation 2 programs page 0, so the 512 bytes compared below hold the partial page and a
    // page that is still blank.
    sim::flash::armPowerCut(Chip::Internal, {2, CutPoint::DuringOperation, 9, false});
    auto r = sim::runFirmware(eraseAndProgramThreePages);
    EXPECT_FALSE(r.finished);
    // Taken while the image is open, to compare with both the file and the next boot.
    auto before = image(kBase, 512);
    sim::flash::closeImage(Chip::Internal);

    auto file = readFile(path);
    ASSERT_EQ(file.size(), 8u << 20);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + kBase, file.begin() + kBase + 512), before);
    auto complete = expectedAfter(1);
    // Together the two checks prove a partial write: the first excludes a finished page 0, the
    // second an untouched one.
    EXPECT_NE(before, std::vector<uint8_t>(complete.begin(), complete.begin() + 512)) << "the page is partly written";
    EXPECT_NE(before, std::vector<uint8_t>(512, 0xff));

    // The image was closed above, so the next boot has to load its content from the file.
    sim::flash::setImagePath(Chip::Internal, path);
    std::vector<uint8_t> seen;
    auto again = sim::runFirmware([&] {
        drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
        std::vector<uint8_t> buf(512);
        drvSpiFlashRead(d, kBase, buf.data(), buf.size());
        sim::HostAllocScope host;
        seen = buf;
    });
    EXPECT_TRUE(again.finished);
    EXPECT_EQ(seen, before);
    // Close and detach the image before deleting its file, so that later tests do not use it.
    sim::flash::closeImage(Chip::Internal);
    sim::flash::setImagePath(Chip::Internal, "");
    unlink(path.c_str());
}

} // namespace

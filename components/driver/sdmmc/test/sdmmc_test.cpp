/* SD/MMC host driver against the controller and card model over an image
 * file: identification of each card kind, addressing and clocks, transfers
 * split at the block counter's limit, refused buffers, recovery. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drv_sdmmc.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"

namespace {

// Runs the driver through its device wrapper against a simulated controller and card. Each test
// that needs a card builds an image file with numbered blocks and inserts it; the firmware part
// then runs inside sim::runFirmware, storing results in captured variables that are checked
// afterwards. Besides return values, the tests look at the simulator's statistics, such as clock,
// bus width, rail voltage and the block count of each transfer.
constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');

/* A card image in a temporary folder; block n starts with its number. */
class CardImage {
public:
    explicit CardImage(uint64_t bytes)
    {
        char tmpl[] = "/tmp/sdmmc_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/card.img";
        FILE *f = fopen(path_.c_str(), "wb");
        for (uint32_t n = 0; n < bytes / 512; n++) {
            uint8_t block[512];
            // The low byte of the number fills the block and the full number then covers the first
            // four bytes, so a misplaced read shows up.
            memset(block, uint8_t(n), sizeof(block));
            memcpy(block, &n, sizeof(n));
            fwrite(block, 1, sizeof(block), f);
        }
        fclose(f);
    }
    ~CardImage()
    {
        // The card is taken out of the simulator before its backing file is deleted.
        sim::sdmmc::remove(0);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    std::vector<uint8_t> block(uint32_t n) const
    {
        std::vector<uint8_t> b(512);
        FILE *f = fopen(path_.c_str(), "rb");
        fseek(f, long(n) * 512, SEEK_SET);
        size_t got = fread(b.data(), 1, 512, f);
        fclose(f);
        // Past the end of the image the result is shorter than 512 bytes rather than padded.
        b.resize(got);
        return b;
    }

private:
    std::string dir_, path_;
};

// Copies the bytes rather than casting, so p needs no particular alignment.
uint32_t firstWord(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

TEST(Sdmmc, CardKindsAreIdentifiedWithTheirAddressingAndClock)
{
    struct Case {
        sim::sdmmc::CardKind kind;
        uint8_t dev;
        uint32_t type;
        uint32_t clockHz;
    };
    const Case cases[] = {
        {sim::sdmmc::CardKind::SdHighCapacity, 1, DRV_SDMMC_CARD_SD, 50000000},
        {sim::sdmmc::CardKind::SdStandard, 1, DRV_SDMMC_CARD_SD, 25000000},
        {sim::sdmmc::CardKind::Emmc, 1, DRV_SDMMC_CARD_EMMC, 50000000}, /* SD first, then eMMC */
        {sim::sdmmc::CardKind::Emmc, 2, DRV_SDMMC_CARD_EMMC, 50000000},
    };
    for (const Case &c : cases) {
        // 2 MiB makes 4096 blocks of 512 bytes, the capacity expected below whichever register it
        // was decoded from.
        CardImage image(2 << 20);
        ASSERT_TRUE(sim::sdmmc::insert(0, c.kind, image.path()));
        bool opened = false, readOk = false;
        // 99 is a value no case expects, so a type that was never stored cannot pass.
        uint32_t type = 99, blocks = 0, words[2] = {};
        auto r = sim::runFirmware([&] {
            // Only the kind selection is set. The zeros leave the driver's own clock and voltage,
            // and a data size other than 1 means four data lines.
            drvSdmmcCfg_t cfg = {c.dev, 0, 0, 0, 0, 0, 0, 0};
            drvSdmmcSetDevCfg(&cfg);
            drvSdio_t *d = drvSdioCreate(kSDC1);
            opened = drvSdioOpen(d);
            type = drvSdioGetType(d);
            blocks = drvSdioGetBlockNum(d);
            auto *buf = static_cast<uint8_t *>(aligned_alloc(32, 1024));
            // Two blocks are read so that a wrong unit in the address would show: a byte-addressed
            // card must be sent 7 * 512 = 3584.
            readOk = drvSdioRead(d, 7, buf, 1024);
            words[0] = firstWord(buf);
            words[1] = firstWord(buf + 512);
            free(buf);
            drvSdioDestroy(d);
        });
        ASSERT_TRUE(r.finished);
        SCOPED_TRACE(int(c.kind));
        EXPECT_TRUE(opened);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(blocks, 4096u);
        EXPECT_TRUE(readOk);
        EXPECT_EQ(words[0], 7u) << "block 7 is read at its address (block or byte)";
        EXPECT_EQ(words[1], 8u);
        auto st = sim::sdmmc::stats(0);
        EXPECT_EQ(st.clockHz, c.clockHz);
        EXPECT_EQ(st.busWidth, 4u);
    }
}

TEST(Sdmmc, NoCardFailsToOpenAndSwitchesTheRailToIdle)
{
    bool opened = true;
    auto r = sim::runFirmware([&] {
        // dev 3 keeps to SD, so no round is spent on eMMC.
        drvSdmmcCfg_t cfg = {3, 0, 0, 0, 0, 0, 0, 0};
        drvSdmmcSetDevCfg(&cfg);
        drvSdio_t *d = drvSdioCreate(kSDC1);
        opened = drvSdioOpen(d);
        drvSdioDestroy(d);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(opened);
    // The rail rests at 1800 mV after a failed open, not at the 3200 mV used for the SD attempt.
    EXPECT_EQ(sim::sdmmc::stats(0).railMv, 1800u);
    EXPECT_EQ(sim::sdmmc::stats(0).resets, 3u) << "three identification rounds";
}

TEST(Sdmmc, LongTransfersAreSplitAtTheBlockCounterAndDataRoundTrips)
{
    // 9 MiB is 18432 blocks, enough for the range used here, which ends at 100 + 16390 = 16490.
    CardImage image(9 << 20);
    ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, image.path()));
    bool wrote = false, read = false, same = false;
    auto r = sim::runFirmware([&] {
        drvSdmmcCfg_t cfg = {3, 0, 0, 0, 0, 0, 0, 0};
        drvSdmmcSetDevCfg(&cfg);
        drvSdio_t *d = drvSdioCreate(kSDC1);
        drvSdioOpen(d);
        /* More than the heap holds: the modem's part of external RAM, which
         * no modem uses in a unit test. */
        const uint32_t blocks = 16390;
        // The range ends at 0x80900C00, inside the external RAM that the driver accepts for DMA.
        auto *out = reinterpret_cast<uint8_t *>(0x80100000u);
        // i * 7 alone repeats every 256 bytes, making all blocks alike; adding the block index
        // reveals blocks that are swapped or shifted.
        for (uint32_t i = 0; i < blocks * 512; i++)
            out[i] = uint8_t(i * 7 + i / 512);
        wrote = drvSdioWrite(d, 100, out, blocks * 512);
        // Cleared so that a read that moves nothing cannot pass on the data left from the write.
        memset(out, 0, blocks * 512);
        read = drvSdioRead(d, 100, out, blocks * 512);
        same = true;
        for (uint32_t i = 0; i < blocks * 512 && same; i++)
            same = out[i] == uint8_t(i * 7 + i / 512);
        drvSdioDestroy(d);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    EXPECT_TRUE(same);
    auto st = sim::sdmmc::stats(0);
    // 16390 is 16383 + 7, once for the write and once for the read.
    std::vector<uint32_t> expected = {16383, 7, 16383, 7};
    EXPECT_EQ(st.transferBlocks, expected);
    // The first byte of an untouched block is the low byte of its number, here 99.
    EXPECT_EQ(image.block(99)[0], 99) << "the block before the range is untouched";
}

TEST(Sdmmc, BuffersOutsideRamUnalignedOrBeyondTheCardAreRefused)
{
    CardImage image(1 << 20);
    ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, image.path()));
    // Each flag starts at the opposite of its expected value, so a call that never ran would fail
    // the test.
    bool flash = true, unaligned = true, partial = true, beyond = true, zero = false;
    auto r = sim::runFirmware([&] {
        drvSdmmcCfg_t cfg = {3, 0, 0, 0, 0, 0, 0, 0};
        drvSdmmcSetDevCfg(&cfg);
        drvSdio_t *d = drvSdioCreate(kSDC1);
        drvSdioOpen(d);
        auto *buf = static_cast<uint8_t *>(aligned_alloc(32, 2048));
        // This address is refused both by the chip's RAM ranges and by the simulator variant,
        // which rejects the flash windows.
        flash = drvSdioWrite(d, 0, reinterpret_cast<const void *>(0x60001000u), 512);
        // The offset of 2 breaks the four-byte alignment that the driver demands.
        unaligned = drvSdioRead(d, 0, buf + 2, 512);
        partial = drvSdioRead(d, 0, buf, 500);
        // The 1 MiB card has 2048 blocks; the first block asked for exists and the second does
        // not, so the whole request must fail.
        beyond = drvSdioRead(d, 2047, buf, 1024);
        zero = drvSdioRead(d, 0, buf, 0);
        free(buf);
        drvSdioDestroy(d);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(flash);
    EXPECT_FALSE(unaligned);
    EXPECT_FALSE(partial);
    EXPECT_FALSE(beyond);
    EXPECT_TRUE(zero);
    // The refusals have to come before any data command, and the empty read must not start one
    // either.
    EXPECT_TRUE(sim::sdmmc::stats(0).transferBlocks.empty());
}

} // namespace

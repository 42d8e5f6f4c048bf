/* The SPI NOR flash driver on the simulated chip: identification, reads,
 * page-split programs, erase sizes, write prohibition, the chip's protection
 * opened only for the change, suspend on pending interrupts, the chip
 * tables. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "drv_spiflash.h"
#include "hal_pmu.h"
#include "flash_test_util.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "zorv_board.h"
#include "sim_harness.h"

using namespace flashtest;
using sim::flash::Chip;
using sim::flash::Operation;

namespace {

constexpr uint32_t KB = 1024;
constexpr uint32_t MB = 1024 * 1024;

// Runs the body as firmware on the simulator and expects a normal end. A case that wants a panic,
// such as the unknown internal chip below, has to call sim::runFirmware() itself, because this
// wrapper would report the panic as a failure.
sim::RunResult run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    return r;
}

// Opens the internal flash for a test body. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns one; on a null handle
// the caller still runs on.
drvSpiFlash_t *openInternal()
{
    drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
    EXPECT_NE(d, nullptr);
    return d;
}

/* Trace lines of the run, for the logged refusals, and their levels. */
std::vector<std::string> *gTraceLines;
// Runs parallel to the lines: entry i is the level of line i. Both must be cleared together, or
// the indices no longer match.
std::vector<unsigned> gTraceLevels;
// Trace sink that stores a copy of each line with its level. While gTraceLines is null it stores
// nothing, so a test must point it at its own vector before the run and set it back to null before
// that vector goes out of scope.
void collectTrace(unsigned tag, const char *text)
{
    sim::HostAllocScope host; /* the lines outlive the run's heap */
    if (gTraceLines != nullptr) {
        gTraceLines->push_back(text);
        gTraceLevels.push_back(OSI_TRACE_TAG_GET_LEVEL(tag));
    }
}

// The part of a logged operation that the tests compare: kind, start and length. With the equality
// operator, a whole log can be checked against a literal list, order included.
struct Split {
    Operation::Kind kind;
    uint32_t address, size;
    bool operator==(const Split &o) const { return kind == o.kind && address == o.address && size == o.size; }
};
// Lets gtest print a mismatch readably. The hex setting stays in force for the size too, so a
// 16-byte program at 0x100f0 is shown as P@100f0+10.
std::ostream &operator<<(std::ostream &os, const Split &s)
{
    return os << (s.kind == Operation::Program ? "P" : "E") << std::hex << "@" << s.address << "+" << s.size;
}

// Takes the chip's operation log and reduces it to comparable entries. Taking empties the log, so
// each call returns only what happened since the last one; tests also call it, or
// takeOperationLog(), just to drop the operations they don't want to compare.
std::vector<Split> changes(Chip chip = Chip::Internal)
{
    std::vector<Split> out;
    for (const auto &op : sim::flash::takeOperationLog(chip))
        out.push_back({op.kind, op.address, op.size});
    return out;
}

// Opens by an unknown name, by the name of an absent chip and twice by the internal name, then
// looks at the status register from outside the run. The second run starts on the same chip
// without a refit, which is what shows that the setting lasted.
TEST(SpiFlash, OpenIdentifiesAndClosesTheProtection)
{
    freshInternalChip();
    sim::flash::unfit(Chip::External);
    run([] {
        EXPECT_EQ(drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '3')), nullptr);
        EXPECT_EQ(drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT), nullptr); /* none fitted */
        drvSpiFlash_t *d = openInternal();
        ASSERT_NE(d, nullptr);
        // A second open returns the same handle, so state set through one pointer is seen through
        // the other.
        EXPECT_EQ(drvSpiFlashOpen(DRV_NAME_SPI_FLASH), d);
        EXPECT_TRUE(d->opened);
        EXPECT_TRUE(d->xip_protect);
        EXPECT_EQ(d->base_address, CONFIG_NOR_PHY_ADDRESS);
        EXPECT_EQ(d->flash.mid, 0x1760c8u);
        EXPECT_EQ(d->flash.capacity, 8 * MB);
        EXPECT_EQ(d->flash.type, 1u);
        EXPECT_EQ(d->flash.wp_type, 1u);
        EXPECT_TRUE(d->flash.suspend_en);
        EXPECT_EQ(drvSpiFlashCapacity(d), 8 * MB);
        EXPECT_EQ(drvSpiFlashCapacity(nullptr), 0u);
    });
    /* Start-up check: everything protected, complement clear, quad enable;
     * written non-volatile, so it holds from power-on. */
    EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0x027cu);
    EXPECT_EQ(sim::flash::stats(Chip::Internal).statusWrites, 1u); /* both registers in one write */
    run([] {
        // Read before the driver is opened, so the value can only come from the run before.
        EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0x027cu);
        openInternal();
    });
    EXPECT_EQ(sim::flash::stats(Chip::Internal).statusWrites, 1u); /* nothing to change the second time */
}

// Puts the chip into a state that the driver did not create, using raw commands, and expects the
// open to recover it with a single reset and still end with the normal protection value.
TEST(SpiFlash, StartUpCheckResetsABusyOrSuspendedChip)
{
    freshInternalChip();
    run([] {
        /* Leave the chip with an erase suspended and its latch set. */
        writeEnable();
        cmd(SPI_FLASH_CMD_ERASE_4K, addressed(0x1000));
        cmd(SPI_FLASH_CMD_SUSPEND);
        // The suspended chip reports idle, so this wait returns although the erase is not
        // finished. The next check shows that the operation is still pending, which a look at the
        // busy state alone would not reveal.
        waitIdle();
        ASSERT_TRUE(sim::flash::operationInProgress(Chip::Internal));
        // Sets the write enable latch again, since the erase command has already used the first
        // one.
        writeEnable();
        openInternal();
        EXPECT_FALSE(sim::flash::operationInProgress(Chip::Internal));
        EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0x027cu);
    });
    EXPECT_EQ(sim::flash::stats(Chip::Internal).resets, 1u);
}

// The internal flash must be in the chip tables: an unknown id ends in a panic. The same id on the
// external flash only makes the open return null, as the next test shows.
TEST(SpiFlash, UnknownInternalFlashStopsTheSystem)
{
    freshInternalChip();
    sim::flash::fit(Chip::Internal, {0x123456, 8 * MB, true, sim::flash::Protection::None});
    auto r = sim::runFirmware([] { drvSpiFlashOpen(DRV_NAME_SPI_FLASH); });
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(r.finished);
}

/* The board's pins, supply and bus clock of the external flash. */
void powerExternalInterface()
{
    halPmuSetExtFlashPinInit(zorv_boot_spi6_ext_norflash_gpio_init);
    // A failed ASSERT leaves only this helper, not the test body that called it, so the caller
    // goes on to its own checks.
    ASSERT_EQ(halPmuExtFlashPowerOn(), 0);
}

// Runs the same failing open with an unsupported id and with the two ids of an empty bus, and
// tells them apart by trace level. Afterwards it fits a chip known only by its maker and uses it
// for an erase, a write and a read-back.
TEST(SpiFlash, ExternalFlashPresentOrAbsent)
{
    freshInternalChip();
    sim::flash::fit(Chip::External, {0x123456, 16 * MB, true, sim::flash::Protection::None});
    std::vector<std::string> lines;
    gTraceLines = &lines;
    gTraceLevels.clear();
    auto openAbsent = [] {
        powerExternalInterface();
        // Set only after the interface is powered, so the one line expected below comes from the
        // open itself.
        osiTraceSetSink(collectTrace);
        EXPECT_EQ(drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT), nullptr);
        osiTraceSetSink(nullptr);
    };
    run(openAbsent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Not support nor mid:0x123456");
    /* A chip this driver cannot drive is an error of the board... */
    EXPECT_EQ(gTraceLevels[0], unsigned(OSI_LOG_LEVEL_ERROR));
    /* ...no chip at all (nothing answers the id) is a board without one. */
    for (uint32_t nobody : {0x000000u, 0xFFFFFFu}) {
        // Both lists are emptied so that index 0 refers to this round's line.
        lines.clear();
        gTraceLevels.clear();
        sim::flash::fit(Chip::External, {nobody, 16 * MB, true, sim::flash::Protection::None});
        run(openAbsent);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(gTraceLevels[0], unsigned(OSI_LOG_LEVEL_INFO)) << lines[0];
    }
    // The pointer must not outlive the local vector it refers to.
    gTraceLines = nullptr;

    /* Identified by its manufacturer only: the capacity comes from the id. */
    sim::flash::fit(Chip::External, {0x1830c8, 16 * MB, true, sim::flash::Protection::StatusCmp});
    sim::flash::fillImage(Chip::External, 0xff);
    run([] {
        powerExternalInterface();
        drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->flash.mid, 0x1830c8u);
        EXPECT_EQ(d->flash.type, 1u); /* the first row of its maker */
        // The top byte of the id gives the size as a power of two: 0x18 means 1 << 24 bytes, which
        // is 16 MB.
        EXPECT_EQ(d->flash.capacity, 16 * MB);
        EXPECT_EQ(d->base_address, CONFIG_NOR_EXT_PHY_ADDRESS);
        EXPECT_NE(d, drvSpiFlashOpen(DRV_NAME_SPI_FLASH));
        auto data = pattern(600, 7);
        ASSERT_TRUE(drvSpiFlashErase(d, 15 * MB, 4 * KB));
        // Starts 10 bytes into a page, so the 600 bytes need three programs of 246, 256 and 98
        // bytes.
        ASSERT_TRUE(drvSpiFlashWrite(d, 15 * MB + 10, data.data(), 600));
        EXPECT_EQ(window(CONFIG_NOR_EXT_PHY_ADDRESS, 15 * MB + 10, 600), data);
        EXPECT_TRUE(drvSpiFlashReadCheck(d, 15 * MB + 10, data.data(), 600));
    });
    // Checks the same bytes again after the run, this time in the chip's own image.
    EXPECT_EQ(image(15 * MB + 10, 600, Chip::External), pattern(600, 7));
    EXPECT_EQ(sim::flash::stats(Chip::External).rejectedOps, 0u);
    // A fitted chip is simulator state that outlives the run, so it is removed for the tests that
    // follow.
    sim::flash::unfit(Chip::External);
}

// Reads and compares the last bytes of the flash, then goes through the argument checks. Read and
// read check are held to the same limits by using one table for both.
TEST(SpiFlash, ReadAndReadCheck)
{
    freshInternalChip();
    auto data = pattern(5000, 1);
    // The data ends exactly at the last byte of the chip, so an off-by-one in the range check
    // would refuse this read.
    sim::flash::writeImage(Chip::Internal, 8 * MB - 5000, data.data(), data.size());
    run([&] {
        drvSpiFlash_t *d = openInternal();
        std::vector<uint8_t> buf(5000);
        EXPECT_TRUE(drvSpiFlashRead(d, 8 * MB - 5000, buf.data(), 5000));
        EXPECT_EQ(buf, data);
        EXPECT_TRUE(drvSpiFlashReadCheck(d, 8 * MB - 5000, data.data(), 5000));
        // Changes one bit of the very last byte: the comparison must cover the full length to
        // notice it.
        buf[4999] ^= 1;
        EXPECT_FALSE(drvSpiFlashReadCheck(d, 8 * MB - 5000, buf.data(), 5000));

        // Size 0 succeeds whatever the other arguments are, even with a null buffer or an offset
        // past the end. The wrapping case matters because 0xffffffff + 2 is 1 in 32 bits, which a
        // plain check of offset + size against the capacity would accept.
        struct Case {
            const char *what;
            drvSpiFlash_t *dev;
            uint32_t offset, size;
            void *data;
            bool ok;
        } cases[] = {
            {"size 0", d, 0, 0, nullptr, true},
            {"size 0 beyond", d, 9 * MB, 0, buf.data(), true},
            {"whole flash end", d, 8 * MB - 1, 1, buf.data(), true},
            {"past the end", d, 8 * MB - 1, 2, buf.data(), false},
            {"offset past the end", d, 8 * MB, 1, buf.data(), false},
            {"wrapping range", d, 0xffffffffu, 2, buf.data(), false},
            {"no buffer", d, 0, 4, nullptr, false},
            {"no device", nullptr, 0, 4, buf.data(), false},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(drvSpiFlashRead(c.dev, c.offset, c.data, c.size), c.ok) << c.what;
            // The read has just filled the buffer from the same place, so the comparison must
            // succeed. Successful cases of size 0 have nothing to compare and are left out.
            if (c.ok && c.size > 0) {
                EXPECT_EQ(drvSpiFlashReadCheck(c.dev, c.offset, c.data, c.size), true) << c.what;
            } else if (!c.ok) {
                EXPECT_FALSE(drvSpiFlashReadCheck(c.dev, c.offset, c.data, c.size)) << c.what;
            }
        }
    });
}

// A NOR page program cannot run past its 256-byte page; the address would wrap to the start of the
// same page. The driver therefore has to cut each write at the page boundaries, and the operation
// log shows where it did.
TEST(SpiFlash, WritesAreSplitAtPageBoundaries)
{
    freshInternalChip();
    run([] {
        drvSpiFlash_t *d = openInternal();
        sim::flash::takeOperationLog(Chip::Internal);

        auto small = pattern(40, 2);
        // From 0x100f0 there are 16 bytes left up to 0x10100, so 40 bytes become 16 + 24.
        ASSERT_TRUE(drvSpiFlashWrite(d, 0x100f0, small.data(), 40)); /* crosses one boundary */
        auto big = pattern(1000, 3);
        // From 0x1f0f3 there are 13 bytes left in the page; then come three full pages and a rest
        // of 219: 13 + 768 + 219 = 1000.
        ASSERT_TRUE(drvSpiFlashWrite(d, 0x1f0f3, big.data(), 1000));
        auto aligned = pattern(512, 4);
        // An aligned write of two whole pages must give exactly two programs, with no empty piece
        // before or after them.
        ASSERT_TRUE(drvSpiFlashWrite(d, 0x30000, aligned.data(), 512));

        EXPECT_EQ(changes(), (std::vector<Split>{
                                 {Operation::Program, 0x100f0, 16},
                                 {Operation::Program, 0x10100, 24},
                                 {Operation::Program, 0x1f0f3, 13},
                                 {Operation::Program, 0x1f100, 256},
                                 {Operation::Program, 0x1f200, 256},
                                 {Operation::Program, 0x1f300, 256},
                                 {Operation::Program, 0x1f400, 219},
                                 {Operation::Program, 0x30000, 256},
                                 {Operation::Program, 0x30100, 256},
                             }));
        EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x100f0, 40), small);
        EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x1f0f3, 1000), big);
        EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x30000, 512), aligned);
        // The bytes just before and just after the 40 written ones (0x100f0 + 0x28 = 0x10118) must
        // still read as erased.
        EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x100ef, 1)[0], 0xff);
        EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x10118, 1)[0], 0xff);

        /* Programming without erasing only clears bits. */
        std::vector<uint8_t> mask(40, 0x0f);
        // The write reports success although the flash then holds the old data ANDed with 0x0f and
        // not the data passed in. Success therefore does not mean that the contents match;
        // drvSpiFlashReadCheck() is there for that.
        ASSERT_TRUE(drvSpiFlashWrite(d, 0x100f0, mask.data(), 40));
        for (size_t i = 0; i < 40; i++)
            EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, 0x100f0 + i, 1)[0], small[i] & 0x0f);
    });
    EXPECT_EQ(image(0x1f0f3, 1000), pattern(1000, 3));
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 0u);
}

TEST(SpiFlash, WriteAndEraseRefuseBadArgumentsWithoutTouchingTheFlash)
{
    freshInternalChip();
    run([] {
        drvSpiFlash_t *d = openInternal();
        uint8_t data[16] = {};
        // Drops whatever the open logged, so that the empty log expected at the end speaks for the
        // calls below alone.
        sim::flash::takeOperationLog(Chip::Internal);
        EXPECT_FALSE(drvSpiFlashWrite(d, 0, nullptr, 16));
        EXPECT_FALSE(drvSpiFlashWrite(nullptr, 0, data, 16));
        EXPECT_FALSE(drvSpiFlashWrite(d, 8 * MB - 8, data, 16));
        // 0xfffffff8 + 16 wraps to 8, so the range must be checked without relying on the 32-bit
        // sum.
        EXPECT_FALSE(drvSpiFlashWrite(d, 0xfffffff8u, data, 16));
        EXPECT_TRUE(drvSpiFlashWrite(d, 100, data, 0));

        // Erases must be aligned to 4 KB in both offset and size. The fourth row wraps: 0xfffff000
        // + 0x2000 is 0x1000. Size 0 is a success, as it is for writes.
        struct Case {
            uint32_t offset, size;
            bool ok;
        } erases[] = {
            {0x1800, 0x1000, false},   /* offset not 4 KB aligned */
            {0x1000, 0x800, false},    /* size not 4 KB aligned */
            {8 * MB - 0x1000, 0x2000, false},
            {0xfffff000u, 0x2000, false},
            {8 * MB, 0x1000, false},
            {0x2000, 0, true},
        };
        for (const auto &c : erases)
            EXPECT_EQ(drvSpiFlashErase(d, c.offset, c.size), c.ok) << std::hex << c.offset << "+" << c.size;
        EXPECT_FALSE(drvSpiFlashErase(nullptr, 0, 0x1000));
        // Covers the calls that returned true as well: with size 0 no operation may reach the chip
        // either.
        EXPECT_TRUE(sim::flash::takeOperationLog(Chip::Internal).empty());
    });
}

// At each step the driver should take the largest of 64 KB, 32 KB and 4 KB that is aligned at the
// current address and still fits the rest.
TEST(SpiFlash, EraseUsesTheLargestAlignedSizes)
{
    freshInternalChip();
    // Filled with zeros so that an erased byte, 0xff, can be told from one that was left alone.
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        drvSpiFlash_t *d = openInternal();
        sim::flash::takeOperationLog(Chip::Internal);
        // 100 KB from a 64 KB boundary splits into 64 + 32 + 4.
        ASSERT_TRUE(drvSpiFlashErase(d, 0x10000, 100 * KB));
        EXPECT_EQ(changes(), (std::vector<Split>{{Operation::Erase, 0x10000, 0x10000},
                                                 {Operation::Erase, 0x20000, 0x8000},
                                                 {Operation::Erase, 0x28000, 0x1000}}));
        // The range runs from 0x3000 to 0x21000. Five sectors lead up to 0x8000, where 32 KB fits;
        // 0x10000 takes a full 64 KB block, and one sector is left at 0x20000.
        ASSERT_TRUE(drvSpiFlashErase(d, 0x3000, 0x1e000));
        EXPECT_EQ(changes(), (std::vector<Split>{{Operation::Erase, 0x3000, 0x1000},
                                                 {Operation::Erase, 0x4000, 0x1000},
                                                 {Operation::Erase, 0x5000, 0x1000},
                                                 {Operation::Erase, 0x6000, 0x1000},
                                                 {Operation::Erase, 0x7000, 0x1000},
                                                 {Operation::Erase, 0x8000, 0x8000},
                                                 {Operation::Erase, 0x10000, 0x10000},
                                                 {Operation::Erase, 0x20000, 0x1000}}));
    });
    // Both erases together cover 0x3000 up to 0x29000. The two checks after this one look at the
    // bytes directly outside.
    EXPECT_EQ(image(0x3000, 0x26000), std::vector<uint8_t>(0x26000, 0xff));
    EXPECT_EQ(image(0x2fff, 1)[0], 0x00);
    EXPECT_EQ(image(0x29000, 1)[0], 0x00);
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 0u);
}

// On this chip the first and last 64 KB block must be erased in 4 KB sectors, 16 for each block,
// while blocks in between take a single 64 KB erase. Each erase is followed by a write, so the
// locks have to open for programs too.
TEST(SpiFlash, IndividualLockChipErasesItsEdgesInSectors)
{
    freshInternalChip();
    sim::flash::fit(Chip::Internal, {0x3825c2, 16 * MB, false, sim::flash::Protection::IndividualLocks});
    sim::flash::fillImage(Chip::Internal, 0x00);
    sim::flash::resetStats(Chip::Internal);
    run([] {
        drvSpiFlash_t *d = openInternal();
        EXPECT_EQ(d->flash.wp_type, 3u);
        EXPECT_TRUE(d->flash.force_4k_first_block);
        EXPECT_TRUE(d->flash.force_4k_last_block);
        sim::flash::takeOperationLog(Chip::Internal);

        struct Case {
            uint32_t offset, size, pieces, pieceSize;
        } cases[] = {
            {0, 64 * KB, 16, 4 * KB},
            {16 * MB - 64 * KB, 64 * KB, 16, 4 * KB},
            {0x100000, 64 * KB, 1, 64 * KB},
            {0x200000, 192 * KB, 3, 64 * KB},
        };
        for (const auto &c : cases) {
            ASSERT_TRUE(drvSpiFlashErase(d, c.offset, c.size));
            auto log = changes();
            ASSERT_EQ(log.size(), c.pieces) << std::hex << c.offset;
            for (uint32_t i = 0; i < c.pieces; i++)
                EXPECT_EQ(log[i], (Split{Operation::Erase, c.offset + i * c.pieceSize, c.pieceSize}));
            auto data = pattern(300, c.offset);
            ASSERT_TRUE(drvSpiFlashWrite(d, c.offset + 0x80, data.data(), 300));
            EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, c.offset + 0x80, 300), data);
            // Drops the program operations of this write, so the next round's log holds erases
            // only.
            changes();
        }
    });
    auto s = sim::flash::stats(Chip::Internal);
    // The model counts changes it refuses, so zero means that each target was unlocked before its
    // command was sent.
    EXPECT_EQ(s.rejectedOps, 0u);
    EXPECT_EQ(image(16 * MB - 64 * KB, 0x80), std::vector<uint8_t>(0x80, 0xff));
    EXPECT_EQ(image(0x10000, 1)[0], 0x00);
}

/* After every change the chip is fully protected again, and every target
 * the maps can select is writable (the model enforces the data sheet's
 * protection, independently of the driver's maps). */
TEST(SpiFlash, ProtectionIsOpenedExactlyForTheTarget)
{
    // One chip per capacity from 1 MB to 16 MB, because the areas that can be protected depend on
    // the size.
    struct ChipCase {
        uint32_t mid, capacity;
    } chips[] = {{0x1760c8, 8 * MB}, {0x1660c8, 4 * MB}, {0x1860c8, 16 * MB}, {0x155020, 2 * MB}, {0x1460c8, 1 * MB}};
    for (const auto &chip : chips) {
        freshInternalChip();
        sim::flash::fit(Chip::Internal, {chip.mid, chip.capacity, true, sim::flash::Protection::StatusCmp});
        sim::flash::fillImage(Chip::Internal, 0xff);
        sim::flash::resetStats(Chip::Internal);
        std::vector<uint32_t> offsets;
        for (uint32_t units : {0x0u, 0x1u, 0x2u, 0x3u, 0x4u, 0x7u, 0x8u, 0xfu, 0x10u, 0x20u, 0x40u, 0x80u, 0x100u,
                               0x200u, 0x300u, 0x380u, 0x3c0u, 0x3e0u, 0x3f0u, 0x400u, 0x600u, 0x700u, 0x780u,
                               0x7c0u, 0x7e0u, 0x800u, 0xc00u, 0xe00u, 0xf00u, 0xf80u, 0xfc0u}) {
            // Tries each boundary with the sector after and the sector before it: 0x10 units give
            // 0x10000, 0x11000 and 0xf000. For 0 units the last one wraps to 0xfffff000, which the
            // capacity check then drops.
            for (uint32_t o : {units * 4 * KB, units * 4 * KB + 4 * KB, units * 4 * KB - 4 * KB}) {
                if (o < chip.capacity)
                    offsets.push_back(o);
            }
        }
        // The list of units does not reach the last sector of the 16 MB chip. Sectors that occur
        // twice do no harm, since each visit erases before it writes.
        offsets.push_back(chip.capacity - 4 * KB);
        run([&] {
            drvSpiFlash_t *d = openInternal();
            ASSERT_EQ(d->flash.capacity, chip.capacity);
            for (uint32_t o : offsets) {
                // The low 8 bits of the sector number, so neighbouring sectors get different
                // values: 0x10000 gives 0x10, 0x11000 gives 0x11.
                uint8_t v = uint8_t(o >> 12);
                ASSERT_TRUE(drvSpiFlashErase(d, o, 4 * KB));
                ASSERT_TRUE(drvSpiFlashWrite(d, o + 0xff0, &v, 1));
                EXPECT_EQ(window(CONFIG_NOR_PHY_ADDRESS, o + 0xff0, 1)[0], v) << std::hex << chip.mid << " " << o;
                // The mask keeps the block protection bits (0x7c) and the complement bit (0x4000).
                // Protection bits all set with the complement clear means that the whole chip is
                // closed again.
                EXPECT_EQ(sim::flash::statusRegister(Chip::Internal) & 0x407c, 0x007cu);
            }
        });
        EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 0u) << std::hex << chip.mid;
    }
}

TEST(SpiFlash, BootProtectionKeepsTheLowest32KBClosed)
{
    freshInternalChip();
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        drvSpiFlash_t *d = openInternal();
        // Set after the open, so the driver must look at the marker when it makes a change and not
        // only at start-up.
        zorv_boot_protect_magic = ZORV_BOOT_PROTECT_MAGIC;
        // 0x7000 is the last sector below the 32 KB limit and 0x8000 the first above it. The
        // results are judged from the image after the run.
        for (uint32_t o : {0x0u, 0x4000u, 0x7000u, 0x8000u, 0x20000u})
            drvSpiFlashErase(d, o, 4 * KB);
        zorv_boot_protect_magic = 0;
        EXPECT_TRUE(drvSpiFlashErase(d, 0x1000, 4 * KB));
    });
    EXPECT_EQ(image(0x0000, 1)[0], 0x00);
    EXPECT_EQ(image(0x4000, 1)[0], 0x00);
    EXPECT_EQ(image(0x7000, 1)[0], 0x00);
    EXPECT_EQ(image(0x8000, 1)[0], 0xff);
    EXPECT_EQ(image(0x20000, 1)[0], 0xff);
    EXPECT_EQ(image(0x1000, 1)[0], 0xff); /* the marker cleared: open again */
    // One rejection for each of the three erases below 0x8000. The commands did reach the chip,
    // and its protection turned them down.
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 3u);
}

TEST(SpiFlash, WriteProhibitedBlocks)
{
    freshInternalChip();
    std::vector<std::string> lines;
    gTraceLines = &lines;
    run([] {
        osiTraceSetSink(collectTrace);
        drvSpiFlash_t *d = openInternal();
        uint8_t data[32] = {};
        // The arguments are a start and an end, not a size. Only 64 KB blocks that lie wholly
        // inside count: block 0 is covered from 0x1000 only and stays writable, block 1 is covered
        // in full, so just bit 1 is set.
        drvSpiFlashSetRangeWriteProhibit(d, 0x1000, 0x20000);
        EXPECT_EQ(d->block_prohibit[0], 0x2u);
        for (int i = 1; i < DRV_SPI_FLASH_PROHIBIT_WORDS; i++)
            EXPECT_EQ(d->block_prohibit[i], 0u);
        sim::flash::takeOperationLog(Chip::Internal);

        struct Case {
            uint32_t offset, size;
            bool ok;
        } writes[] = {
            {0x0, 32, true},
            {0xffe0, 32, true},
            {0x10000, 32, false},
            {0x1ffe0, 32, false},
            {0xfff0, 32, false}, /* touches block 1 */
            {0x1fff0, 32, false},
            {0x20000, 32, true},
        };
        for (const auto &c : writes)
            EXPECT_EQ(drvSpiFlashWrite(d, c.offset, data, c.size), c.ok) << std::hex << c.offset;
        EXPECT_FALSE(drvSpiFlashErase(d, 0x0, 0x20000));
        EXPECT_FALSE(drvSpiFlashErase(d, 0x1f000, 0x1000));
        // Ends exactly at 0x10000, so it touches block 0 only and is allowed.
        EXPECT_TRUE(drvSpiFlashErase(d, 0xf000, 0x1000));
        // Whatever the refused calls may have done in free blocks, no operation may overlap block
        // 1.
        for (const auto &op : sim::flash::takeOperationLog(Chip::Internal))
            EXPECT_TRUE(op.address + op.size <= 0x10000 || op.address >= 0x20000) << std::hex << op.address;

        /* Ranges beyond the capacity change nothing; a partial block is not covered. */
        drvSpiFlashSetRangeWriteProhibit(d, 0x7f0000, 0x800001);
        drvSpiFlashSetRangeWriteProhibit(d, 0x40000, 0x4ffff);
        // An end equal to the capacity is still valid. This is block 0x7f, or 127 = 3 * 32 + 31,
        // hence bit 31 of word 3 below.
        drvSpiFlashSetRangeWriteProhibit(d, 0x7f0000, 0x800000);
        EXPECT_EQ(d->block_prohibit[0], 0x2u);
        EXPECT_EQ(d->block_prohibit[3], 0x80000000u);

        drvSpiFlashClearRangeWriteProhibit(d, 0x0, 0x800000);
        EXPECT_TRUE(drvSpiFlashWrite(d, 0x10000, data, 32));
        EXPECT_EQ(d->block_prohibit[0] | d->block_prohibit[3], 0u);
        osiTraceSetSink(nullptr);
    });
    gTraceLines = nullptr;
    int refused = 0;
    for (const auto &l : lines)
        refused += l.rfind("flash write protected range", 0) == 0;
    // Four refused writes and two refused erases, with one line for each. The write after the
    // clearing succeeds and adds none.
    EXPECT_EQ(refused, 6);
    bool found = false;
    for (const auto &l : lines)
        found |= l.find("offset/0x10000 size/0x20") != std::string::npos;
    EXPECT_TRUE(found);
}

/* A long erase meets the 50 Hz kernel tick: the driver suspends the erase
 * to let each interrupt be served, and the erase still completes. */
TEST(SpiFlash, PendingInterruptsSuspendLongChanges)
{
    for (bool suspendDisabled : {false, true}) {
        freshInternalChip();
        sim::flash::fillImage(Chip::Internal, 0x00);
        int64_t ticksBefore = 0, ticksAfter = 0;
        run([&] {
            drvSpiFlash_t *d = openInternal();
            // Runs the same erase with suspending on and off; contents and neighbours must come
            // out the same either way.
            d->suspend_disable = suspendDisabled;
            ticksBefore = osiUpTime();
            ASSERT_TRUE(drvSpiFlashErase(d, 0x100000, 1 * MB));
            ticksAfter = osiUpTime();
            d->suspend_disable = false;
        });
        auto s = sim::flash::stats(Chip::Internal);
        EXPECT_EQ(s.erases64k, 16u);
        // Each suspend needs its resume, or the erase would be left unfinished.
        EXPECT_EQ(s.resumes, s.suspends);
        if (suspendDisabled) {
            EXPECT_EQ(s.suspends, 0u);
        } else {
            // 16 blocks of 150 ms make 2400 ms, which is 120 ticks of 20 ms. One tick per block is
            // allowed to go without a suspend, which leaves 104.
            EXPECT_GE(s.suspends, 16u * 150 / 20 - 16) << "about one per tick";
        }
        EXPECT_GE(ticksAfter - ticksBefore, 16 * 150);
        EXPECT_EQ(image(0x100000, 1 * MB), std::vector<uint8_t>(1 * MB, 0xff));
        EXPECT_EQ(image(0xfffff, 1)[0], 0x00);
        EXPECT_EQ(image(0x200000, 1)[0], 0x00);
    }
}

// Changes must work, and the protection must close again afterwards, with xip_protect switched off
// as well. The erase of 0x9000 bytes and the write of 700 bytes each take more than one operation.
TEST(SpiFlash, ChangesWithoutExecuteInPlaceProtection)
{
    freshInternalChip();
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        drvSpiFlash_t *d = openInternal();
        d->xip_protect = false;
        auto data = pattern(700, 9);
        EXPECT_TRUE(drvSpiFlashErase(d, 0x40000, 0x9000));
        EXPECT_TRUE(drvSpiFlashWrite(d, 0x40010, data.data(), 700));
        EXPECT_TRUE(drvSpiFlashReadCheck(d, 0x40010, data.data(), 700));
        d->xip_protect = true;
        EXPECT_EQ(sim::flash::statusRegister(Chip::Internal) & 0x407c, 0x007cu);
    });
    EXPECT_EQ(image(0x40000, 0x10), std::vector<uint8_t>(0x10, 0xff));
    EXPECT_EQ(image(0x49000, 1)[0], 0x00);
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 0u);
}

/* A chip that does not take a change must not be reported as having taken
 * it: only a read-back would otherwise notice. */
TEST(SpiFlash, ChangesTheChipRefusesFail)
{
    const sim::flash::ChipModel statusChip = sim::flash::defaultInternalChip();
    const sim::flash::ChipModel lockChip = {0x3825c2, 16 * MB, false, sim::flash::Protection::IndividualLocks};
    struct Case {
        const char *name;
        sim::flash::ChipModel chip;
        sim::flash::Refusal refusal;
        bool xipProtect;
    };
    const Case cases[] = {
        {"write enable not latched", statusChip, sim::flash::Refusal::WriteEnable, true},
        {"write enable not latched, no XIP", statusChip, sim::flash::Refusal::WriteEnable, false},
        {"program and erase ignored", statusChip, sim::flash::Refusal::Changes, true},
        {"program and erase ignored, no XIP", statusChip, sim::flash::Refusal::Changes, false},
        /* This chip reports the refusal in its security register. */
        {"security register flags the failure", lockChip, sim::flash::Refusal::Changes, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshInternalChip();
        sim::flash::fit(Chip::Internal, c.chip);
        sim::flash::fillImage(Chip::Internal, 0x00);
        // Each result starts at the opposite of what is expected, so a run that stops early cannot
        // pass.
        bool wrote = true, erased = true, healthyAgain = false;
        uint32_t status = 0;
        run([&] {
            drvSpiFlash_t *d = openInternal();
            d->xip_protect = c.xipProtect;
            // Set only after the open, which has to write the status register of a fresh chip
            // itself.
            sim::flash::setRefusal(Chip::Internal, c.refusal);
            auto data = pattern(300, 4);
            wrote = drvSpiFlashWrite(d, 0x50010, data.data(), 300);
            erased = drvSpiFlashErase(d, 0x60000, 0x2000);
            // Read while the chip still refuses, before the good erase below changes the state.
            status = sim::flash::statusRegister(Chip::Internal);
            sim::flash::setRefusal(Chip::Internal, sim::flash::Refusal::None);
            healthyAgain = drvSpiFlashErase(d, 0x60000, 0x1000);
            d->xip_protect = true;
        });
        EXPECT_FALSE(wrote);
        EXPECT_FALSE(erased);
        EXPECT_TRUE(healthyAgain) << "the same driver succeeds once the chip takes changes";
        EXPECT_EQ(image(0x50000, 0x400), std::vector<uint8_t>(0x400, 0x00)) << "nothing programmed";
        // Looks at the second sector of the refused erase only, because the later good erase has
        // cleared the first one.
        EXPECT_EQ(image(0x61000, 0x1000), std::vector<uint8_t>(0x1000, 0x00)) << "nothing erased";
        EXPECT_EQ(status & SPI_FLASH_SR_WEL, 0u) << "no write enable left latched";
    }
}

/* The refusal is judged after the change, not by how soon the chip is
 * idle: changes that complete before the driver first looks still count. */
TEST(SpiFlash, QuickChangesAreNotMistakenForRefusals)
{
    freshInternalChip();
    sim::flash::Timing instant;
    instant.pageProgram = 1;
    instant.erase4k = instant.erase32k = instant.erase64k = 1;
    sim::flash::setTiming(Chip::Internal, instant);
    bool wrote = false, erased = false;
    run([&] {
        drvSpiFlash_t *d = openInternal();
        auto data = pattern(300, 5);
        // The erase comes first because the write relies on blank flash; its 300 bytes end at
        // 0x7013c, inside the erased sector.
        erased = drvSpiFlashErase(d, 0x70000, 0x1000);
        wrote = drvSpiFlashWrite(d, 0x70010, data.data(), 300);
    });
    // The timing is simulator state that outlives the run, so the defaults are put back for the
    // other tests.
    sim::flash::setTiming(Chip::Internal, sim::flash::Timing());
    EXPECT_TRUE(erased);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(image(0x70010, 300), pattern(300, 5));
}

TEST(SpiFlash, StatusCheckWaitsForTheChip)
{
    freshInternalChip();
    run([] {
        drvSpiFlash_t *d = openInternal();
        int64_t start = osiUpTime();
        drvSpiFlashSRCheck(d); /* idle: only the settling time (a kernel tick) */
        // 40 ms is two kernel ticks of 20 ms, enough for the settling time to be rounded up.
        EXPECT_LE(osiUpTime() - start, 40);
        // The open left the whole chip protected, so the raw erase below would be refused without
        // this. The write enable follows it because the erase needs the latch set.
        writeVolatileStatus(0);
        writeEnable();
        cmd(SPI_FLASH_CMD_ERASE_64K, addressed(0x10000));
        start = osiUpTime();
        drvSpiFlashSRCheck(d); /* busy 150 ms: polled at 200 ms */
        EXPECT_GE(osiUpTime() - start, 200);
        EXPECT_LT(osiUpTime() - start, 300);
        EXPECT_FALSE(sim::flash::operationInProgress(Chip::Internal));
    });
}

// Pins the two tables: their lengths, chosen rows by index, and the refusal of null output
// pointers. Adding or moving a row changes the indices used here.
TEST(SpiFlash, ChipTables)
{
    const halSpiFlash_t *props = nullptr;
    unsigned count = 0;
    EXPECT_FALSE(zorv_spi_flash_props_init(nullptr, &count));
    EXPECT_FALSE(zorv_spi_flash_props_init(&props, nullptr));
    ASSERT_TRUE(zorv_spi_flash_props_init(&props, &count));
    ASSERT_EQ(count, 28u);
    /* Spot checks of distinct rows, flag by flag. */
    const halSpiFlash_t &gd8 = props[8];
    EXPECT_EQ(gd8.mid, 0x1760c8u);
    EXPECT_EQ(gd8.capacity, 8 * MB);
    EXPECT_EQ(gd8.sreg_block_size, 0x400);
    EXPECT_EQ(gd8.type, 1u);
    EXPECT_EQ(gd8.wp_type, 1u);
    // The seven flags are each 0 or 1, so a sum of 7 means that all of them are set.
    EXPECT_EQ(gd8.volatile_sr_en + gd8.suspend_en + gd8.sfdp_en + gd8.write_sr12 + gd8.has_sr2 + gd8.has_sus1 +
                  gd8.has_sus2,
              7u);
    EXPECT_EQ(gd8.force_4k_first_block + gd8.force_4k_last_block, 0u);
    const halSpiFlash_t &row3 = props[3];
    EXPECT_EQ(row3.mid, 0x175020u);
    EXPECT_EQ(row3.type, 6u);
    EXPECT_EQ(row3.wp_type, 0u);
    EXPECT_EQ(row3.volatile_sr_en, 0u);
    EXPECT_EQ(row3.suspend_en, 1u);
    EXPECT_EQ(row3.sfdp_en, 1u);
    EXPECT_EQ(row3.has_sr2, 0u);
    const halSpiFlash_t &row11 = props[11];
    EXPECT_EQ(row11.mid, 0x1840c8u);
    EXPECT_EQ(row11.volatile_sr_en, 0u);
    EXPECT_EQ(row11.write_sr12, 0u);
    EXPECT_EQ(row11.has_sus2, 1u);
    const halSpiFlash_t &mx = props[23];
    EXPECT_EQ(mx.mid, 0x3825c2u);
    EXPECT_EQ(mx.sreg_block_size, 0);
    EXPECT_EQ(mx.type, 8u);
    EXPECT_EQ(mx.wp_type, 3u);
    EXPECT_EQ(mx.suspend_en, 1u);
    EXPECT_EQ(mx.has_sr2, 0u);
    EXPECT_EQ(mx.force_4k_first_block, 1u);
    EXPECT_EQ(mx.force_4k_last_block, 1u);
    EXPECT_EQ(props[24].capacity, 0u);
    // Rows 4 and 26 share an id and differ in suspend_en. The id alone does not single out a row,
    // so a search that takes the first match depends on the order of the table.
    EXPECT_EQ(props[26].mid, props[4].mid);
    EXPECT_EQ(props[26].suspend_en, 1u);
    EXPECT_EQ(props[4].suspend_en, 0u);
    int forcedLast = 0;
    for (unsigned i = 0; i < count; i++)
        forcedLast += props[i].force_4k_last_block;
    // Row 23 was found set above, so a total of 1 proves that no other row has the flag.
    EXPECT_EQ(forcedLast, 1);

    const zorv_spi_nor_flash_info_s *nor = nullptr;
    uint32_t len = 0;
    EXPECT_FALSE(zorv_spi_nor_props_init(nullptr, &len));
    EXPECT_FALSE(zorv_spi_nor_props_init(&nor, nullptr));
    ASSERT_TRUE(zorv_spi_nor_props_init(&nor, &len));
    ASSERT_EQ(len, 7u);
    EXPECT_EQ(nor[0].mid, 0x1760c8u);
    EXPECT_EQ(nor[0].mode, ZORV_NOR_FLASH_MODE_16BIT);
    EXPECT_EQ(nor[1].mode, ZORV_NOR_FLASH_MODE_8BIT);
    EXPECT_EQ(nor[5].mid, 0x1960efu);
    EXPECT_EQ(nor[5].capacity, int64_t(32 * MB));
    EXPECT_EQ(nor[5].pb_size, 0x400u);
    // Each entry mounts its whole chip from address 0 with 4 KB erase blocks. Only entry 5 has a
    // different program block size, 1024 instead of 512, which was checked above.
    for (uint32_t i = 0; i < len; i++) {
        EXPECT_EQ(nor[i].mount_start_addr, 0u);
        EXPECT_EQ(int64_t(nor[i].mount_size), nor[i].capacity);
        EXPECT_EQ(nor[i].eb_size, 4096u);
        if (i != 5) {
            EXPECT_EQ(nor[i].pb_size, 512u);
        }
    }
}

} // namespace

/* The simulated SPI NOR chip, driven by raw commands through the controller:
 * identification, erase and program semantics, page wrap, status registers,
 * timing on the virtual clock, suspend and resume, block protection, the
 * image file and the wear counters. */
#include <gtest/gtest.h>

#include <string.h>

#include "flash_test_util.h"
#include "hal_chip.h"
#include "hal_iomux.h"
#include "hal_spi_flash.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"

using namespace flashtest;
using sim::flash::Chip;

namespace {

constexpr uintptr_t kWindow = CONFIG_NOR_PHY_ADDRESS;

sim::RunResult run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    return r;
}

TEST(FlashModel, IdentificationAndUnfittedChip)
{
    freshInternalChip();
    sim::flash::unfit(Chip::External);
    run([] {
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3), (std::vector<uint8_t>{0xc8, 0x60, 0x17}));
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3, Chip::External), (std::vector<uint8_t>{0, 0, 0}));
    });
    sim::flash::ChipModel other{0x3825c2, 16u << 20, false, sim::flash::Protection::IndividualLocks};
    sim::flash::fit(Chip::External, other);
    run([] {
        /* Fitted but not wired up: its bus clock is stopped and its pads
         * carry other functions, so the line stays low. */
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3, Chip::External), (std::vector<uint8_t>{0, 0, 0}));
        hal::spiFlash2().clk_config = SPI_FLASH_EXT_CLK_DIV;
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3, Chip::External), (std::vector<uint8_t>{0, 0, 0})) << "no pads";
        for (uint32_t pad = HAL_SPI6_PORT0_FIRST_PAD; pad < HAL_SPI6_PORT0_FIRST_PAD + HAL_SPI6_PAD_COUNT; pad++)
            halIomuxSetFunction(HAL_IOMUX_FUN_PAD(pad, pad, HAL_SPI6_PORT0_SELECT));
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3, Chip::External), (std::vector<uint8_t>{0xc2, 0x25, 0x38}));
        hal::spiFlash2().clk_config = 0;
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_ID, 3, Chip::External), (std::vector<uint8_t>{0, 0, 0})) << "clock stopped";
    });
    sim::flash::unfit(Chip::External);
}

TEST(FlashModel, EraseSetsOnesAndProgramOnlyClearsBits)
{
    freshInternalChip();
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        erase(SPI_FLASH_CMD_ERASE_4K, 0x1234); /* aligned down to 0x1000 */
        EXPECT_EQ(image(0x1000, 4096), std::vector<uint8_t>(4096, 0xff));
        EXPECT_EQ(image(0x0fff, 1)[0], 0x00);
        EXPECT_EQ(image(0x2000, 1)[0], 0x00);

        program(0x1000, {0xf0, 0x0f, 0xaa, 0xff});
        program(0x1000, {0x3c, 0x3c, 0xff, 0x00});
        EXPECT_EQ(image(0x1000, 5), (std::vector<uint8_t>{0x30, 0x0c, 0xaa, 0x00, 0xff}));
        /* The window shows the same bytes (code and data read in place). */
        EXPECT_EQ(window(kWindow, 0x1000, 5), image(0x1000, 5));

        struct Case {
            uint8_t command;
            uint32_t address, start, size;
        } cases[] = {
            {SPI_FLASH_CMD_ERASE_32K, 0x19123, 0x18000, 0x8000},
            {SPI_FLASH_CMD_ERASE_64K, 0x3ffff, 0x30000, 0x10000},
        };
        for (const auto &c : cases) {
            erase(c.command, c.address);
            EXPECT_EQ(image(c.start, c.size), std::vector<uint8_t>(c.size, 0xff)) << std::hex << c.address;
            EXPECT_EQ(image(c.start - 1, 1)[0], 0x00);
            EXPECT_EQ(image(c.start + c.size, 1)[0], 0x00);
            EXPECT_EQ(window(kWindow, c.start, c.size), image(c.start, c.size));
        }
    });
    auto s = sim::flash::stats(Chip::Internal);
    EXPECT_EQ(s.erases4k, 1u);
    EXPECT_EQ(s.erases32k, 1u);
    EXPECT_EQ(s.erases64k, 1u);
    EXPECT_EQ(s.pagePrograms, 2u);
    EXPECT_EQ(s.bytesProgrammed, 8u);
    EXPECT_EQ(s.rejectedOps, 0u);
}

TEST(FlashModel, PageProgramWrapsWithinItsPage)
{
    freshInternalChip();
    run([] {
        /* 32 bytes from 16 before the page end: the rest wraps to its start. */
        auto data = pattern(32, 1);
        program(0x10f0, data);
        EXPECT_EQ(image(0x10f0, 16), std::vector<uint8_t>(data.begin(), data.begin() + 16));
        EXPECT_EQ(image(0x1000, 16), std::vector<uint8_t>(data.begin() + 16, data.end()));
        EXPECT_EQ(image(0x1010, 0xe0), std::vector<uint8_t>(0xe0, 0xff));
        EXPECT_EQ(image(0x1100, 16), std::vector<uint8_t>(16, 0xff)); /* next page untouched */

        /* 257 bytes: the last 256 are programmed, byte 256 over byte 0. */
        auto big = pattern(257, 2);
        program(0x2000, big);
        std::vector<uint8_t> expect(big.begin(), big.begin() + 256);
        expect[0] = big[256];
        EXPECT_EQ(image(0x2000, 256), expect);
    });
}

TEST(FlashModel, ChangesNeedTheWriteEnableLatchWhichTheyClear)
{
    freshInternalChip();
    run([] {
        cmd(SPI_FLASH_CMD_PAGE_PROGRAM, addressed(0x3000, {0x00}));
        cmd(SPI_FLASH_CMD_ERASE_4K, addressed(0x3000));
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WIP, 0);
        EXPECT_EQ(image(0x3000, 1)[0], 0xff);

        writeEnable();
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WEL, SPI_FLASH_SR_WEL);
        cmd(SPI_FLASH_CMD_WRITE_DISABLE);
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WEL, 0);

        program(0x3000, {0x00});
        EXPECT_EQ(image(0x3000, 1)[0], 0x00);
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WEL, 0);
    });
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 2u);
}

TEST(FlashModel, OperationsKeepTheChipBusyOnTheVirtualClock)
{
    freshInternalChip();
    sim::flash::Timing t;
    sim::flash::setTiming(Chip::Internal, t);
    struct Case {
        uint8_t command;
        sim::Tick duration;
    } cases[] = {
        {SPI_FLASH_CMD_PAGE_PROGRAM, t.pageProgram},
        {SPI_FLASH_CMD_ERASE_4K, t.erase4k},
        {SPI_FLASH_CMD_ERASE_32K, t.erase32k},
        {SPI_FLASH_CMD_ERASE_64K, t.erase64k},
    };
    run([&] {
        for (const auto &c : cases) {
            writeEnable();
            int64_t start = osiUpTimeUS();
            cmd(c.command, addressed(0x40000, c.command == SPI_FLASH_CMD_PAGE_PROGRAM ? std::vector<uint8_t>{1}
                                                                                       : std::vector<uint8_t>{}));
            EXPECT_TRUE(sim::flash::operationInProgress(Chip::Internal));
            EXPECT_EQ(sr1() & SPI_FLASH_SR_WIP, SPI_FLASH_SR_WIP);
            waitIdle();
            int64_t took = osiUpTimeUS() - start;
            EXPECT_GE(took, int64_t(c.duration / 2)) << int(c.command);
            EXPECT_LT(took, int64_t(c.duration / 2) + 2000) << int(c.command);
        }
    });
}

TEST(FlashModel, StatusWritesVolatileAndNonVolatile)
{
    freshInternalChip();
    run([] {
        /* Without the latch a non-volatile write is refused. */
        cmd(SPI_FLASH_CMD_WRITE_SR, {0x1c, 0x02});
        EXPECT_EQ(sr1(), 0);

        writeStatus(0x021c); /* BP0-BP2 and QE */
        EXPECT_EQ(sr1(), 0x1c);
        EXPECT_EQ(sr2(), 0x02);
        /* SR2 alone. */
        writeEnable();
        cmd(SPI_FLASH_CMD_WRITE_SR2, {0x42});
        waitIdle();
        EXPECT_EQ(sr2(), 0x42);
        EXPECT_EQ(sr1(), 0x1c);

        /* A volatile write needs no latch, takes no time, and is lost at power-off. */
        writeVolatileStatus(0x0200);
        EXPECT_EQ(sr1(), 0x00);
        EXPECT_EQ(sr2(), 0x02);
        EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0x0200u);
        /* The suspend and busy bits are not writable. */
        writeVolatileStatus(0x8403);
        EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0u);
    });
    run([] { EXPECT_EQ(sim::flash::statusRegister(Chip::Internal), 0x421cu); });
    auto s = sim::flash::stats(Chip::Internal);
    EXPECT_EQ(s.statusWrites, 2u);
    EXPECT_EQ(s.volatileStatusWrites, 2u);
}

TEST(FlashModel, SuspendAndResumeEraseAndProgram)
{
    freshInternalChip();
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        writeEnable();
        cmd(SPI_FLASH_CMD_ERASE_64K, addressed(0x50000));
        cmd(SPI_FLASH_CMD_SUSPEND);
        waitIdle();
        EXPECT_EQ(sr2() & (SPI_FLASH_SR_SUS1 >> 8), SPI_FLASH_SR_SUS1 >> 8);
        EXPECT_TRUE(sim::flash::operationInProgress(Chip::Internal));
        /* Suspended: readable, the erase not yet done, no other change taken. */
        EXPECT_EQ(window(kWindow, 0x50000, 4), std::vector<uint8_t>(4, 0x00));
        writeEnable();
        cmd(SPI_FLASH_CMD_ERASE_4K, addressed(0x60000));
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WIP, 0);
        int64_t suspendedAt = osiUpTimeUS();
        osiThreadSleep(500); /* a suspended erase makes no progress */
        EXPECT_TRUE(sim::flash::operationInProgress(Chip::Internal));
        EXPECT_GE(osiUpTimeUS() - suspendedAt, 480000); /* far beyond the 150 ms erase */

        cmd(SPI_FLASH_CMD_RESUME);
        EXPECT_EQ(sr2() & (SPI_FLASH_SR_SUS1 >> 8), 0);
        waitIdle();
        EXPECT_FALSE(sim::flash::operationInProgress(Chip::Internal));
        EXPECT_EQ(image(0x50000, 0x10000), std::vector<uint8_t>(0x10000, 0xff));
        EXPECT_EQ(image(0x60000, 1)[0], 0x00);

        writeEnable();
        cmd(SPI_FLASH_CMD_PAGE_PROGRAM, addressed(0x50000, {0x5a}));
        cmd(SPI_FLASH_CMD_SUSPEND);
        waitIdle();
        EXPECT_EQ(sr2() & (SPI_FLASH_SR_SUS2 >> 8), SPI_FLASH_SR_SUS2 >> 8);
        cmd(SPI_FLASH_CMD_RESUME);
        waitIdle();
        EXPECT_EQ(image(0x50000, 1)[0], 0x5a);
        EXPECT_EQ(sr2() & ((SPI_FLASH_SR_SUS1 | SPI_FLASH_SR_SUS2) >> 8), 0);
    });
    auto s = sim::flash::stats(Chip::Internal);
    EXPECT_EQ(s.suspends, 2u);
    EXPECT_EQ(s.resumes, 2u);
    EXPECT_EQ(s.rejectedOps, 1u);
}

TEST(FlashModel, ResetAbandonsTheOperationUnderWay)
{
    freshInternalChip();
    sim::flash::fillImage(Chip::Internal, 0x00);
    run([] {
        writeVolatileStatus(0x0004);
        writeEnable();
        cmd(SPI_FLASH_CMD_ERASE_4K, addressed(0x7000));
        cmd(SPI_FLASH_CMD_RESET); /* without reset-enable: ignored */
        EXPECT_EQ(sr1() & SPI_FLASH_SR_WIP, SPI_FLASH_SR_WIP);
        cmd(SPI_FLASH_CMD_RESET_ENABLE);
        cmd(SPI_FLASH_CMD_RESET);
        EXPECT_EQ(sr1(), 0x00); /* idle, latch clear, volatile status reloaded */
        EXPECT_EQ(image(0x7000, 1)[0], 0x00);
    });
}

/* The protected range decoded from the status, as the data sheet of a
 * two-register chip with complement bit gives it (8 MB chip). */
TEST(FlashModel, StatusProtectionFollowsTheDataSheet)
{
    struct Case {
        uint16_t sr;
        uint32_t lowestWritable;  /* a 4 KB sector just outside the protected range */
        uint32_t highestProtected; /* a 4 KB sector inside it, or ~0 for none */
    } cases[] = {
        {0x0000, 0x000000, ~0u},
        {0x007c, ~0u, 0x000000},           /* all */
        {0x0004, 0x7d0000, 0x7e0000},      /* upper 1/64 (128 KB) */
        {0x0018, 0x3f0000, 0x400000},      /* BP2,BP1: upper 1/2 */
        {0x0024, 0x020000, 0x01f000},      /* TB: lower 128 KB */
        {0x0038, 0x400000, 0x3ff000},      /* TB: lower 4 MB */
        {0x0064, 0x001000, 0x000000},      /* SEC TB: lower 4 KB */
        {0x0070, 0x008000, 0x007000},      /* SEC TB: lower 32 KB */
        {0x0044, 0x7fe000, 0x7ff000},      /* SEC: upper 4 KB */
        {0x4004, 0x7e0000, 0x7df000},      /* CMP: all but the upper 128 KB */
        {0x4038, 0x3ff000, 0x400000},      /* CMP TB: upper 4 MB */
        {0x4000, ~0u, 0x000000},           /* CMP of none: all */
        {0x407c, 0x000000, ~0u},           /* CMP of all: none */
    };
    freshInternalChip();
    run([&] {
        for (const auto &c : cases) {
            writeVolatileStatus(c.sr);
            auto before = sim::flash::stats(Chip::Internal).rejectedOps;
            if (c.lowestWritable != ~0u) {
                program(c.lowestWritable, {0x00});
                EXPECT_EQ(image(c.lowestWritable, 1)[0], 0x00) << std::hex << c.sr;
                erase(SPI_FLASH_CMD_ERASE_4K, c.lowestWritable);
                EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, before) << std::hex << c.sr;
            }
            if (c.highestProtected != ~0u) {
                program(c.highestProtected, {0x00});
                EXPECT_EQ(image(c.highestProtected, 1)[0], 0xff) << std::hex << c.sr;
                erase(SPI_FLASH_CMD_ERASE_64K, c.highestProtected);
                EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, before + 2) << std::hex << c.sr;
            }
        }
    });
}

TEST(FlashModel, IndividualBlockLocks)
{
    sim::flash::ChipModel m{0x3825c2, 16u << 20, false, sim::flash::Protection::IndividualLocks};
    sim::flash::fit(Chip::Internal, m);
    sim::flash::fillImage(Chip::Internal, 0x00);
    sim::flash::resetStats(Chip::Internal);
    run([] {
        /* Locks act once selected; selection locks every block. */
        erase(SPI_FLASH_CMD_ERASE_4K, 0x20000);
        EXPECT_EQ(image(0x20000, 1)[0], 0xff);
        writeEnable();
        cmd(SPI_FLASH_CMD_WPSEL);
        waitIdle();
        EXPECT_EQ(query(SPI_FLASH_CMD_READ_SECURITY, 1)[0] & SPI_FLASH_SECURITY_WPSEL, SPI_FLASH_SECURITY_WPSEL);
        erase(SPI_FLASH_CMD_ERASE_4K, 0x21000);
        EXPECT_EQ(image(0x21000, 1)[0], 0x00);

        /* A block in the middle unlocks as a whole; the first 64 KB by sector. */
        writeEnable();
        cmd(SPI_FLASH_CMD_BLOCK_UNLOCK, {0, 0x02, 0x30, 0x00, 0});
        erase(SPI_FLASH_CMD_ERASE_4K, 0x2f000);
        EXPECT_EQ(image(0x2f000, 1)[0], 0xff);
        writeEnable();
        cmd(SPI_FLASH_CMD_BLOCK_UNLOCK, {0, 0x00, 0x30, 0x00, 0});
        erase(SPI_FLASH_CMD_ERASE_4K, 0x3000);
        erase(SPI_FLASH_CMD_ERASE_4K, 0x4000);
        EXPECT_EQ(image(0x3000, 1)[0], 0xff);
        EXPECT_EQ(image(0x4000, 1)[0], 0x00);

        writeEnable();
        cmd(SPI_FLASH_CMD_LOCK_ALL);
        erase(SPI_FLASH_CMD_ERASE_4K, 0x2e000);
        EXPECT_EQ(image(0x2e000, 1)[0], 0x00);
        writeEnable();
        cmd(SPI_FLASH_CMD_UNLOCK_ALL);
        erase(SPI_FLASH_CMD_ERASE_64K, 0x100000);
        EXPECT_EQ(image(0x100000, 0x10000), std::vector<uint8_t>(0x10000, 0xff));
    });
    EXPECT_EQ(sim::flash::stats(Chip::Internal).rejectedOps, 3u);
    /* The selection survives power: every block locked again. */
    run([] {
        erase(SPI_FLASH_CMD_ERASE_4K, 0x200000);
        EXPECT_EQ(image(0x200000, 1)[0], 0x00);
    });
}

TEST(FlashModel, ImageFileIsCreatedErasedAndKeptUpToDate)
{
    freshInternalChip();
    std::string path = tempImagePath("model");
    sim::flash::setImagePath(Chip::Internal, path);
    run([] {
        EXPECT_EQ(window(kWindow, 0, 16), std::vector<uint8_t>(16, 0xff));
        program(0x123400, {1, 2, 3, 4});
    });
    /* Already in the file while the image is open, as after a crash. */
    auto file = readFile(path);
    ASSERT_EQ(file.size(), 8u << 20);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 0x123400, file.begin() + 0x123405),
              (std::vector<uint8_t>{1, 2, 3, 4, 0xff}));
    EXPECT_EQ(file[0], 0xff);

    /* Another image, then back: the content comes from the file. */
    sim::flash::closeImage(Chip::Internal);
    sim::flash::setImagePath(Chip::Internal, "");
    sim::flash::fillImage(Chip::Internal, 0x00);
    sim::flash::setImagePath(Chip::Internal, path);
    run([] { EXPECT_EQ(window(kWindow, 0x123400, 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xff})); });
    sim::flash::closeImage(Chip::Internal);
    sim::flash::setImagePath(Chip::Internal, "");
    unlink(path.c_str());
}

TEST(FlashModel, WearCountersAndOperationLog)
{
    freshInternalChip();
    run([] {
        erase(SPI_FLASH_CMD_ERASE_64K, 0x20000);
        erase(SPI_FLASH_CMD_ERASE_4K, 0x21000);
        program(0x21010, pattern(100, 3));
        program(0x22000, pattern(300, 4));
    });
    EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, 0x1f), 0u);
    EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, 0x20), 1u);
    EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, 0x21), 2u);
    EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, 0x2f), 1u);
    EXPECT_EQ(sim::flash::sectorEraseCount(Chip::Internal, 0x30), 0u);
    EXPECT_EQ(sim::flash::sectorBytesProgrammed(Chip::Internal, 0x21), 100u);
    EXPECT_EQ(sim::flash::sectorBytesProgrammed(Chip::Internal, 0x22), 256u);
    auto log = sim::flash::takeOperationLog(Chip::Internal);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, sim::flash::Operation::Erase);
    EXPECT_EQ(log[0].address, 0x20000u);
    EXPECT_EQ(log[0].size, 0x10000u);
    EXPECT_EQ(log[2].kind, sim::flash::Operation::Program);
    EXPECT_EQ(log[2].address, 0x21010u);
    EXPECT_EQ(log[2].size, 100u);
    EXPECT_EQ(log[3].size, 257u); /* as sent: the controller takes 260 bytes at most */
    EXPECT_TRUE(sim::flash::takeOperationLog(Chip::Internal).empty());
}

} // namespace

// Serial NOR chips on a general SPI port, against the SPI model's NOR chip:
// identification against the supported-chip table, 3- and 4-byte
// addressing by the chip's size, programs split at page boundaries, sector
// erase, release mode, and the SPI codes mapped to this family's.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_spi.h"
#include "zv_spi.h"
#include "zv_spi_flash.h"

namespace {

using Program = sim::spi::NorFlashDevice::Program;

// Drives the NOR calls against a simulated chip. A chip test attaches a NorFlashDevice to a port,
// runs the calls as firmware, detaches the chip and compares the results with the model's memory
// and recorded programs. Results are captured by reference, so they outlive the firmware run and
// are checked outside it. Bodies that must finish go through run(); the power-cut test starts its
// firmware directly, because two of its runs must not finish. The error-code mapping is tested
// without a chip.
zv_spi_nor_config_s norConfig(uint8_t port, uint8_t mode = ZV_SPI_DIRECT_POLLING, uint8_t release = 0)
{
    zv_spi_nor_config_s c{};
    c.port = port;
    c.spiclk = ZV_SPI_CLK_25MHZ;
    c.transmode = mode;
    c.cs = ZV_SPI_CS0;
    c.release_flag = release;
    return c;
}

// The assertions here end only this helper: a firmware run that stops early fails the test, but
// the caller still goes on to its detach and its own checks.
void run(const std::function<void()> &body)
{
    sim::RunOptions options;
    options.stackSize = 32768;
    auto r = sim::runFirmware(body, options);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

// Order matters as well as content: the same pieces in another sequence do not match. Only
// addresses and lengths are compared; the data is checked by reading it back.
bool samePrograms(const std::vector<Program> &a, const std::vector<Program> &b)
{
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].address != b[i].address || a[i].length != b[i].length)
            return false;
    return true;
}

TEST(ZvSpiNor, WritesSplitAtPageBoundariesAndReadBack)
{
    struct Case {
        const char *name;
        uint32_t address;
        uint16_t length;
        std::vector<Program> programs;
    };
    // A piece ends at the next multiple of 256 or at the end of the data. From 0x10F0, 16 bytes
    // reach 0x1100, a full page reaches 0x1200, and 300 - 16 - 256 leaves 28.
    const Case cases[] = {
        {"300 bytes from ..F0", 0x10F0, 300, {{0x10F0, 16}, {0x1100, 256}, {0x1200, 28}}},
        {"one aligned page", 0x2000, 256, {{0x2000, 256}}},
        {"257 aligned bytes", 0x2000, 257, {{0x2000, 256}, {0x2100, 1}}},
        {"10 bytes 4 before a page end", 0x30FC, 10, {{0x30FC, 4}, {0x3100, 6}}},
        {"a short write inside a page", 0x3010, 20, {{0x3010, 20}}},
    };
    // Both transfer modes must give the same split, so the expected programs do not depend on the
    // mode.
    for (uint8_t mode : {ZV_SPI_DIRECT_POLLING, ZV_SPI_DMA_POLLING}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The cast prints the mode as a number; a uint8_t would be streamed as a character.
            SCOPED_TRACE(int(mode));
            sim::spi::NorFlashDevice nor(16 * 1024 * 1024);
            nor.jedecId = 0x184120;
            sim::spi::attach(0, 0, &nor);
            // Success is 0, so starting at 1 keeps a call that never ran from passing.
            int init = 1, write = 1, read = 1;
            uint64_t capacity = 0;
            std::vector<uint8_t> back(c.length);
            run([&] {
                init = zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1, mode));
                capacity = zv_spi_nor_read_capacity(ZV_SPI_PORT1);
                uint8_t *data = static_cast<uint8_t *>(malloc(c.length + 1)) + 1; /* misaligned */
                for (unsigned i = 0; i < c.length; i++)
                    data[i] = uint8_t(i * 7 + 1);
                write = zv_spi_nor_write(ZV_SPI_PORT1, data, c.address, c.length);
                // Wiping the buffer makes the comparison depend on the read; otherwise the bytes
                // just written would still be there and match.
                memset(data, 0, c.length);
                read = zv_spi_nor_read(ZV_SPI_PORT1, data, c.address, c.length);
                memcpy(back.data(), data, c.length);
                zv_spi_release(ZV_SPI_PORT1);
            });
            // The model is a local of this loop, so it is detached before it goes out of scope.
            // Its memory and program list can still be inspected afterwards.
            sim::spi::detach(0, 0);
            EXPECT_EQ(init, 0);
            EXPECT_EQ(capacity, 16u * 1024 * 1024);
            EXPECT_EQ(write, 0);
            EXPECT_EQ(read, 0);
            EXPECT_TRUE(samePrograms(nor.programs, c.programs));
            for (unsigned i = 0; i < c.length; i++)
                ASSERT_EQ(back[i], uint8_t(i * 7 + 1)) << i;
            // For the first case this is 0x10F0 + 300 = 0x121C, the byte right after the last
            // program, which must still read as erased.
            EXPECT_EQ(nor.memory[c.address + c.length], 0xFF) << "nothing beyond";
        }
    }
}

TEST(ZvSpiNor, ALargeChipIsAddressedWithFourBytesAndSectorsEraseWhole)
{
    struct Case {
        uint32_t id;
        uint32_t bytes;
        uint8_t addressBytes;
    };
    // Three address bytes reach 2^24 bytes, exactly 16 MiB, so the smaller chip still fits them
    // and the 32 MiB one needs a fourth.
    const Case cases[] = {{0x1960EF, 32 * 1024 * 1024, 4}, {0x1860C8, 16 * 1024 * 1024, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addressBytes);
        sim::spi::NorFlashDevice nor(c.bytes);
        nor.jedecId = c.id;
        // Fills three 4 KiB sectors, 0x1FF0000 to 0x1FF2FFF, with a value that differs from erased
        // flash. On the 16 MiB chip the start is already past the end, so the loop does nothing.
        for (uint32_t i = 0x1FF0000; i < 0x1FF3000 && i < c.bytes; i++)
            nor.memory[i] = 0x5A;
        sim::spi::attach(1, 0, &nor);
        uint8_t addrLen = 0;
        uint8_t cmd[8] = {};
        int erase = 1;
        uint8_t high[4] = {};
        run([&] {
            // A failed assertion leaves only this lambda; the detach and the checks below still
            // run.
            ASSERT_EQ(zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT2)), 0);
            // The call is offered both read opcodes and picks one by the chip's size. The length
            // it returns counts address bytes only, without the opcode in cmd[0].
            addrLen = zv_spi_nor_get_addr_mode(ZV_SPI_PORT2, cmd, 0x03, 0x13, 0x01FF1234);
            uint8_t data[4] = {1, 2, 3, 4};
            if (c.addressBytes == 4) {
                // The address lies inside the sector on purpose: 0x1FF1234 must erase 0x1FF1000 to
                // 0x1FF1FFF and nothing else.
                erase = zv_spi_nor_erase_sector(ZV_SPI_PORT2, 0x01FF1234);
                // 0x1FFFFFC + 4 = 0x2000000, so these are the last four bytes of the chip.
                zv_spi_nor_write(ZV_SPI_PORT2, data, 0x01FFFFFC, 4);
                zv_spi_nor_read(ZV_SPI_PORT2, high, 0x01FFFFFC, 4);
            }
            zv_spi_release(ZV_SPI_PORT2);
        });
        sim::spi::detach(1, 0);
        EXPECT_EQ(addrLen, c.addressBytes);
        if (c.addressBytes == 4) {
            const uint8_t four[] = {0x13, 0x01, 0xFF, 0x12, 0x34};
            EXPECT_EQ(memcmp(cmd, four, 5), 0);
            EXPECT_EQ(erase, 0);
            EXPECT_EQ(nor.memory[0x1FF0FFF], 0x5A) << "the sector before stays";
            EXPECT_EQ(nor.memory[0x1FF1000], 0xFF);
            EXPECT_EQ(nor.memory[0x1FF1FFF], 0xFF);
            EXPECT_EQ(nor.memory[0x1FF2000], 0x5A) << "the sector after stays";
            EXPECT_EQ(high[3], 4) << "the top of a 32 MiB chip";
        } else {
            // With three address bytes the top byte of 0x01FF1234 is dropped, leaving FF 12 34
            // after the opcode.
            const uint8_t three[] = {0x03, 0xFF, 0x12, 0x34};
            EXPECT_EQ(memcmp(cmd, three, 4), 0);
        }
    }
}

TEST(ZvSpiNor, UnknownChipsModesAndPortsAreRefusedWithTheFamilysCodes)
{
    sim::spi::NorFlashDevice nor;
    nor.jedecId = 0x1440EF; /* not in the table */
    sim::spi::attach(0, 0, &nor);
    // Start values are the opposite of what is expected: codes start at 0, which means success,
    // and the capacity that must be 0 starts at 1.
    int unknown = 0, irqMode = 0, directIrq = 0, badPort = 0, nullData = 0, beforeInit = 0, released = 0;
    uint64_t capacityUnknown = 1, capacityAfterRelease = 0;
    run([&] {
        unknown = zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1));
        capacityUnknown = zv_spi_nor_read_capacity(ZV_SPI_PORT1);
        zv_spi_release(ZV_SPI_PORT1);
        irqMode = zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1, ZV_SPI_DMA_IRQ));
        directIrq = zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_IRQ));
        badPort = zv_spi_nor_init_ext(norConfig(2));
        // Port 1 was released above and the inits since then are refused, yet the null error is
        // expected: the buffer is checked before the port's state.
        nullData = zv_spi_nor_read(ZV_SPI_PORT1, nullptr, 0, 4);
        uint8_t data[4];
        beforeInit = zv_spi_nor_read(ZV_SPI_PORT2, data, 0, 4);
        // The same attached model now answers with a supported id, so the next init succeeds. It
        // has to come after the capacity check for the unknown chip, because an identification is
        // kept.
        nor.jedecId = 0x1760C8;
        ASSERT_EQ(zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING, ZV_SPI_RELEASE)), 0);
        released = zv_spi_nor_read(ZV_SPI_PORT1, data, 0, 4);
        capacityAfterRelease = zv_spi_nor_read_capacity(ZV_SPI_PORT1);
    });
    sim::spi::detach(0, 0);
    EXPECT_EQ(unknown, ZV_SPI_FLASH_NOT_SUPPORT_ERROR);
    EXPECT_EQ(capacityUnknown, 0u) << "no chip identified: the index is unchanged";
    EXPECT_EQ(irqMode, ZV_SPI_FLASH_PARAM_TYPE_ERROR);
    EXPECT_EQ(directIrq, ZV_SPI_FLASH_PARAM_TYPE_ERROR);
    EXPECT_EQ(badPort, ZV_SPI_FLASH_PARAM_TYPE_ERROR);
    EXPECT_EQ(nullData, ZV_SPI_FLASH_PARAM_NULL_ERROR);
    EXPECT_EQ(beforeInit, ZV_SPI_FLASH_DEV_NOT_ACQUIRE_ERROR);
    EXPECT_EQ(released, ZV_SPI_FLASH_DEV_NOT_ACQUIRE_ERROR) << "release mode gives the port back";
    EXPECT_EQ(capacityAfterRelease, 8u * 1024 * 1024) << "the identification outlives the port";
}

TEST(ZvSpiNor, SpiCodesMapOneToOne)
{
    // ZV_SPI_ERROR and ZV_SPI_DEV_BUSY_ERROR both become the general flash error, so the mapping
    // cannot be reversed. The last pair fixes the result for a code outside the list: 0.
    const std::pair<int, int> pairs[] = {
        {ZV_SPI_ERROR, ZV_SPI_FLASH_ERROR},
        {ZV_SPI_PARAM_TYPE_ERROR, ZV_SPI_FLASH_PARAM_TYPE_ERROR},
        {ZV_SPI_PARAM_DATA_ERROR, ZV_SPI_FLASH_PARAM_DATA_ERROR},
        {ZV_SPI_PARAM_ACQUIRE_ERROR, ZV_SPI_FLASH_PARAM_ACQUIRE_ERROR},
        {ZV_SPI_PARAM_NULL_ERROR, ZV_SPI_FLASH_PARAM_NULL_ERROR},
        {ZV_SPI_DEV_NOT_ACQUIRE_ERROR, ZV_SPI_FLASH_DEV_NOT_ACQUIRE_ERROR},
        {ZV_SPI_PARAM_LENGTH_ERROR, ZV_SPI_FLASH_PARAM_LENGTH_ERROR},
        {ZV_SPI_MALLOC_MEM_ERROR, ZV_SPI_FLASH_MALLOC_MEM_ERROR},
        {ZV_SPI_ADDR_ALIGNED_ERROR, ZV_SPI_FLASH_ALIGNED_ERROR},
        {ZV_SPI_MUTEX_CREATE_ERROR, ZV_SPI_FLASH_MUTEX_CREATE_ERROR},
        {ZV_SPI_MUTEX_LOCK_ERROR, ZV_SPI_FLASH_MUTEX_LOCK_ERROR},
        {ZV_SPI_SET_GPIO_ERROR, ZV_SPI_FLASH_SET_GPIO_ERROR},
        {ZV_SPI_DEV_BUSY_ERROR, ZV_SPI_FLASH_ERROR},
        {0, 0},
        {12345, 0},
    };
    for (const auto &p : pairs)
        EXPECT_EQ(zv_spi_err_to_flash_err(p.first), p.second) << std::hex << p.first;
}

} // namespace

namespace {

/* Power lost in the middle of a three-page program, then in the middle of a
 * sector erase: after each cut the chip is identified again, the pages
 * before the cut keep their data, the interrupted one is partly done and
 * the rest untouched, and the range can be erased and written again. */
TEST(ZvSpiNor, AfterAPowerCutTheChipIsUsableAndOnlyTheCutOperationIsPartial)
{
    sim::spi::NorFlashDevice nor(8 * 1024 * 1024);
    nor.jedecId = 0x1760EF;
    sim::spi::attach(0, 0, &nor);
    // The bytes checked next to the cuts differ from erased flash: pattern(200) is 2605 mod 256 =
    // 45 and pattern(355) is 4620 mod 256 = 12.
    auto pattern = [](unsigned i) { return uint8_t(i * 13 + 5); };
    // 768 bytes from 0x5000 make three programs, at 0x5000, 0x5100 and 0x5200. The cut therefore
    // leaves 256 + 100 = 356 bytes written.
    nor.powerCut = {2, 100}; /* the second page program: 100 bytes of it */
    auto cut = sim::runFirmware([&] {
        ASSERT_EQ(zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1)), 0);
        // Static storage keeps the 768 bytes off the firmware thread's stack, which has its
        // default size here.
        static uint8_t data[768];
        for (unsigned i = 0; i < sizeof(data); i++)
            data[i] = pattern(i);
        zv_spi_nor_write(ZV_SPI_PORT1, data, 0x5000, sizeof(data));
    });
    EXPECT_FALSE(cut.finished) << "the power went during the write";
    EXPECT_TRUE(nor.powerCutHappened);
    std::vector<uint8_t> afterProgramCut(768);
    int init = 1, read = 1, erase = 1, write = 1;
    std::vector<uint8_t> rewritten(768);
    nor.powerCut = {1, 200}; /* then the first erase: its first 200 bytes */
    auto second = sim::runFirmware([&] {
        init = zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1));
        static uint8_t back[768];
        read = zv_spi_nor_read(ZV_SPI_PORT1, back, 0x5000, sizeof(back));
        // The copy must be taken before the erase, because the power goes during that call and
        // nothing after it runs.
        memcpy(afterProgramCut.data(), back, sizeof(back));
        zv_spi_nor_erase_sector(ZV_SPI_PORT1, 0x5000);
    });
    EXPECT_FALSE(second.finished) << "the power went during the erase";
    EXPECT_EQ(init, 0);
    EXPECT_EQ(read, 0);
    for (unsigned i = 0; i < 768; i++) {
        const uint8_t expected = i < 256 + 100 ? pattern(i) : 0xFF;
        ASSERT_EQ(afterProgramCut[i], expected) << i;
    }
    // Bytes 0 to 199 are erased and 200 to 355 still hold the first write. The model's memory is
    // read directly, as no firmware is running between the cuts.
    EXPECT_EQ(nor.memory[0x5000 + 199], 0xFF) << "erased before the cut";
    EXPECT_EQ(nor.memory[0x5000 + 200], pattern(200)) << "not reached by the erase";
    EXPECT_EQ(nor.memory[0x5000 + 355], pattern(355));
    auto third = sim::runFirmware([&] {
        ASSERT_EQ(zv_spi_nor_init_ext(norConfig(ZV_SPI_PORT1)), 0);
        erase = zv_spi_nor_erase_sector(ZV_SPI_PORT1, 0x5000);
        static uint8_t data[768];
        // The complement needs bits set that the old data had cleared. Programming a NOR chip only
        // clears bits, so the bytes left over from the cut erase come out right only if this erase
        // was complete.
        for (unsigned i = 0; i < sizeof(data); i++)
            data[i] = uint8_t(~pattern(i));
        write = zv_spi_nor_write(ZV_SPI_PORT1, data, 0x5000, sizeof(data));
        memset(data, 0, sizeof(data));
        zv_spi_nor_read(ZV_SPI_PORT1, data, 0x5000, sizeof(data));
        memcpy(rewritten.data(), data, sizeof(data));
    });
    // Detached before the fatal assertion below, which would leave the test and destroy the model
    // while it was still attached.
    sim::spi::detach(0, 0);
    ASSERT_TRUE(third.finished);
    EXPECT_EQ(erase, 0);
    EXPECT_EQ(write, 0);
    for (unsigned i = 0; i < 768; i++)
        ASSERT_EQ(rewritten[i], uint8_t(~pattern(i))) << i;
}

} // namespace

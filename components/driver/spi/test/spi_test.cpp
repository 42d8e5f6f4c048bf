/* SPI masters against the controller model with devices on their chip
 * selects: a NOR flash read and programmed in direct and DMA modes, a long
 * DMA read in bounce-buffer pieces, reads on both masters at once, and a
 * read without a send buffer. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "drv_spi.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_spi.h"

namespace {

// The simulator numbers controllers from zero: kSPI1 pairs with 0 as the first argument of
// sim::spi::attach and detach, kSPI2 with 1. The second argument is the chip select, so attach(1,
// 2, ...) serves SPI_I2C_CS2 on kSPI2.
constexpr uint32_t kSPI1 = OSI_MAKE_TAG('S', 'P', 'I', '1');
constexpr uint32_t kSPI2 = OSI_MAKE_TAG('S', 'P', 'I', '2');

drvSpiConfig_t config(uint32_t name, drvSpiTransferMode mode)
{
    drvSpiConfig_t c = {};
    c.inputEn = true;
    c.name = name;
    c.framesize = 8;
    c.baud = 10000000;
    c.cs_polarity0 = SPI_CS_ACTIVE_LOW;
    c.cs_polarity1 = SPI_CS_ACTIVE_LOW;
    c.transmode = mode;
    return c;
}

TEST(Spi, NorFlashIdentifiesReadsAndProgramsInBothModes)
{
    for (drvSpiTransferMode mode : {SPI_DIRECT_POLLING, SPI_DMA_POLLING}) {
        // A fresh flash for each mode, so bytes programmed in the first pass can't satisfy the
        // checks of the second.
        sim::spi::NorFlashDevice nor;
        for (size_t i = 0; i < nor.memory.size(); i++)
            nor.memory[i] = uint8_t(i * 3);
        sim::spi::attach(1, 0, &nor);
        uint8_t id[4] = {};
        std::vector<uint8_t> got(100);
        bool ok = false;
        auto r = sim::runFirmware([&] {
            drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI2, mode));
            // A byte comes in for each byte sent. id[0] arrives while the command goes out, so the
            // answer is checked from id[1] on.
            const uint8_t readId[4] = {0x9F, 0, 0, 0};
            bool a = drvSpiRead(d, SPI_I2C_CS0, readId, id, 4);
            // A NOR flash accepts a program command only after a write enable, sent as a transfer
            // of its own.
            const uint8_t wren = 0x06;
            bool b = drvSpiWrite(d, SPI_I2C_CS0, &wren, 1);
            // Command, 24-bit address 0x001000, then eight zero data bytes.
            uint8_t program[4 + 8] = {0x02, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
            bool c = drvSpiWrite(d, SPI_I2C_CS0, program, sizeof(program));
            static uint8_t cmd[4 + 100], out[4 + 100];
            memset(cmd, 0, sizeof(cmd));
            cmd[0] = 0x03;
            cmd[2] = 0x0F;
            cmd[3] = 0xFC; /* 0x000FFC: four bytes before the programmed ones */
            bool e = drvSpiRead(d, SPI_I2C_CS0, cmd, out, sizeof(cmd));
            // Skips the four bytes clocked in during command and address, so got[i] holds flash
            // address 0xFFC + i.
            memcpy(got.data(), out + 4, 100);
            ok = a && b && c && e;
            drvSpiMasterRelease(d);
        });
        sim::spi::detach(1, 0);
        ASSERT_TRUE(r.finished);
        SCOPED_TRACE(int(mode));
        EXPECT_TRUE(ok);
        EXPECT_EQ(id[1], 0xEF);
        EXPECT_EQ(id[2], 0x40);
        EXPECT_EQ(id[3], 0x14);
        // 0xFFC * 3 = 0x2FF4, kept as 0xF4. The programmed range is got[4] to got[11]; got[11],
        // address 0x1007, held 0x15 before. got[12] must still hold its 0x18, showing that
        // programming stopped after eight bytes.
        EXPECT_EQ(got[0], uint8_t(0xFFC * 3));
        EXPECT_EQ(got[4], 0) << "programmed";
        EXPECT_EQ(got[11], 0);
        EXPECT_EQ(got[12], uint8_t(0x1008 * 3));
    }
}

TEST(Spi, ALongDmaReadComesThroughTheBounceBufferWhole)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(0, 1, &loop);
    bool ok = false, same = false;
    auto r = sim::runFirmware([&] {
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI1, SPI_DMA_POLLING));
        static uint8_t send[1300], recv[1300];
        // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte
        // 256 is 1, so a piece landing 256 bytes off shows.
        for (int i = 0; i < 1300; i++)
            send[i] = uint8_t(i * 7 + i / 256);
        ok = drvSpiRead(d, SPI_I2C_CS1, send, recv, 1300);
        same = true;
        for (int i = 0; i < 1300 && same; i++)
            same = recv[i] == uint8_t(~send[i]);
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(0, 1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(same);
    EXPECT_EQ(loop.received.size(), 1300u);
}

// Shared between the test's firmware body and one readLoop thread. It lives on the body's stack,
// so it must outlast the thread's last use of it.
struct Concurrent {
    drvSpiMaster_t *master;
    drvSpiCsSel cs;
    uint8_t seed;
    bool same = false;
    osiSemaphore_t *done;
};

void readLoop(void *arg)
{
    auto *c = static_cast<Concurrent *>(arg);
    static uint8_t send[2][2048], recv[2][2048];
    // The seed's low bit picks the static buffers: 0x10 takes row 0, 0x81 row 1. Seeds with equal
    // low bits would make both threads share one row.
    int k = c->seed & 1;
    for (int i = 0; i < 2048; i++)
        send[k][i] = uint8_t(i + c->seed);
    bool ok = true;
    for (int round = 0; round < 4 && ok; round++) {
        ok = drvSpiRead(c->master, c->cs, send[k], recv[k], 2048);
        for (int i = 0; i < 2048 && ok; i++)
            ok = recv[k][i] == uint8_t(~send[k][i]);
    }
    // Stored before the release, since the waiter reads it as soon as it has acquired the
    // semaphore.
    c->same = ok;
    osiSemaphoreRelease(c->done);
    osiThreadExit();
}

/* Each master reads through a bounce buffer of its own: reads on both at
 * once get their own data. */
TEST(Spi, ReadsOnBothMastersAtOnceKeepTheirData)
{
    sim::spi::LoopbackDevice a, b;
    sim::spi::attach(0, 0, &a);
    sim::spi::attach(1, 0, &b);
    bool sameA = false, sameB = false;
    auto r = sim::runFirmware([&] {
        Concurrent ca{drvSpiMasterAcquire(config(kSPI1, SPI_DMA_POLLING)), SPI_I2C_CS0, 0x10, false, osiSemaphoreCreate(2, 0)};
        Concurrent cb{drvSpiMasterAcquire(config(kSPI2, SPI_DMA_POLLING)), SPI_I2C_CS0, 0x81, false, ca.done};
        osiThreadCreate("spiA", readLoop, &ca, 20, 4096, 0);
        osiThreadCreate("spiB", readLoop, &cb, 20, 4096, 0);
        // One acquire per thread, in whichever order they finish; both results are read and both
        // masters released only after that.
        osiSemaphoreAcquire(ca.done);
        osiSemaphoreAcquire(ca.done);
        sameA = ca.same;
        sameB = cb.same;
        drvSpiMasterRelease(ca.master);
        drvSpiMasterRelease(cb.master);
    });
    sim::spi::detach(0, 0);
    sim::spi::detach(1, 0);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
}

TEST(Spi, ADirectReadWithoutSendBufferFailsAndLeavesTheMasterUsable)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(1, 2, &loop);
    // Both start at the value that fails the test, so they pass only if the reads set them.
    bool without = true, after = false;
    uint8_t recv[3] = {};
    auto r = sim::runFirmware([&] {
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI2, SPI_DIRECT_POLLING));
        without = drvSpiRead(d, SPI_I2C_CS2, nullptr, recv, 3);
        const uint8_t send[3] = {1, 2, 3};
        after = drvSpiRead(d, SPI_I2C_CS2, send, recv, 3);
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(1, 2);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(without);
    EXPECT_TRUE(after);
    // The loopback device answers with the complement: 3 comes back as 0xFC. The cast is needed
    // because ~3 is an int, -4.
    EXPECT_EQ(recv[2], uint8_t(~3));
}

} // namespace

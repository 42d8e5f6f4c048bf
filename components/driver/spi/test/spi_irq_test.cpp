/* Interrupt-driven SPI transfers against the controller model: DMA reads in
 * bounce-buffer pieces across a table of sizes, DMA writes, the callback
 * seen once per transfer, a stalled controller and a release under a
 * running transfer ending in one failure report, and direct reads of frames
 * that arrive (or never do). */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "drv_spi.h"
#include "osi_api.h"
#include "osi_timer.h"
#include "sim_harness.h"
#include "sim_spi.h"

namespace {

constexpr uint32_t kSPI1 = OSI_MAKE_TAG('S', 'P', 'I', '1');
constexpr uint32_t kSPI2 = OSI_MAKE_TAG('S', 'P', 'I', '2');
constexpr uint32_t kAllCauses = 0x1F;

drvSpiConfig_t config(uint32_t name, drvSpiTransferMode mode, uint32_t framesize = 8)
{
    drvSpiConfig_t c = {};
    c.inputEn = true;
    c.name = name;
    c.framesize = framesize;
    c.baud = 10000000;
    c.cs_polarity0 = SPI_CS_ACTIVE_LOW;
    c.cs_polarity1 = SPI_CS_ACTIVE_LOW;
    c.transmode = mode;
    return c;
}

/* Causes the callback saw, in interrupt context. Plain arrays: firmware
 * heap memory does not outlive a run. */
struct Causes {
    uint32_t v[8];
    unsigned n;
    std::vector<uint32_t> list() const { return std::vector<uint32_t>(v, v + n); }
};
struct Seen {
    Causes causes;
    osiSemaphore_t *done = nullptr;
};
Seen gSeen;

void onIrq(uint32_t causes)
{
    if (gSeen.causes.n < 8)
        gSeen.causes.v[gSeen.causes.n++] = causes;
    if (causes & (DRV_SPI_IRQ_RX_DMA_DONE | DRV_SPI_IRQ_TX_DMA_DONE | DRV_SPI_IRQ_FAILED))
        osiSemaphoreRelease(gSeen.done);
}

void resetSeen()
{
    gSeen.causes.n = 0;
    gSeen.done = osiSemaphoreCreate(8, 0);
}

struct ReadCase {
    uint32_t frames;
    uint32_t framesize;
};

class SpiDmaIrqRead : public ::testing::TestWithParam<ReadCase> {};

/* Every size arrives whole, through as many pieces as it needs, with one
 * callback at the end even though the read's own sending raises tx-DMA-done
 * (unmasked here) after every piece. */
TEST_P(SpiDmaIrqRead, ArrivesWholeWithOneCallback)
{
    const ReadCase rc = GetParam();
    const unsigned width = rc.framesize > 8 ? 4 : 1;
    const uint32_t bytes = rc.frames * width;
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(0, 1, &loop);
    bool started = false, acquired = false;
    std::vector<uint8_t> send(bytes), recv(bytes, 0x5A);
    for (uint32_t i = 0; i < bytes; i++)
        send[i] = uint8_t(i * 7 + i / 256);
    Causes causes = {};
    auto r = sim::runFirmware([&] {
        resetSeen();
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI1, SPI_DMA_IRQ, rc.framesize));
        drvSpiSetIrqHandle(d, onIrq);
        drvSpiSetIrqMask(d, kAllCauses);
        started = drvSpiRead(d, SPI_I2C_CS1, send.data(), recv.data(), rc.frames);
        acquired = osiSemaphoreTryAcquire(gSeen.done, 5000);
        osiThreadSleep(50); /* no late second report */
        causes = gSeen.causes;
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(0, 1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(started);
    EXPECT_TRUE(acquired);
    EXPECT_EQ(causes.list(), std::vector<uint32_t>{DRV_SPI_IRQ_RX_DMA_DONE});
    EXPECT_EQ(loop.received.size(), rc.frames);
    const uint32_t mask = rc.framesize >= 32 ? 0xFFFFFFFFu : (1u << rc.framesize) - 1;
    for (uint32_t f = 0; f < rc.frames; f++) {
        uint32_t out = 0, in = 0;
        memcpy(&out, &send[f * width], width);
        memcpy(&in, &recv[f * width], width);
        ASSERT_EQ(in, ~out & mask) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpiDmaIrqRead,
                         ::testing::Values(ReadCase{1, 8}, ReadCase{511, 8}, ReadCase{512, 8}, ReadCase{513, 8},
                                           ReadCase{1024, 8}, ReadCase{1300, 8}, ReadCase{2049, 8},
                                           ReadCase{128, 16}, ReadCase{300, 16}),
                         [](const ::testing::TestParamInfo<ReadCase> &info) {
                             return std::to_string(info.param.frames) + "x" + std::to_string(info.param.framesize) + "bit";
                         });

/* Two writes in a row: the second waits for the first, both land in order,
 * each reported once. */
TEST(SpiIrq, DmaWritesReportOnceEachAndKeepTheirOrder)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(1, 0, &loop);
    bool a = false, b = false, gotA = false, gotB = false;
    Causes causes = {};
    auto r = sim::runFirmware([&] {
        resetSeen();
        static uint8_t first[700], second[40];
        for (int i = 0; i < 700; i++)
            first[i] = uint8_t(i);
        memset(second, 0xC3, sizeof(second));
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI2, SPI_DMA_IRQ));
        drvSpiSetIrqHandle(d, onIrq);
        a = drvSpiWrite(d, SPI_I2C_CS0, first, sizeof(first));
        b = drvSpiWrite(d, SPI_I2C_CS0, second, sizeof(second));
        gotA = osiSemaphoreTryAcquire(gSeen.done, 5000);
        gotB = osiSemaphoreTryAcquire(gSeen.done, 5000);
        osiThreadSleep(50);
        causes = gSeen.causes;
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(1, 0);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(a && b && gotA && gotB);
    EXPECT_EQ(causes.list(), (std::vector<uint32_t>{DRV_SPI_IRQ_TX_DMA_DONE, DRV_SPI_IRQ_TX_DMA_DONE}));
    ASSERT_EQ(loop.received.size(), 740u);
    EXPECT_EQ(loop.received[699], uint32_t(uint8_t(699)));
    EXPECT_EQ(loop.received[700], 0xC3u);
}

/* A controller that never completes: the read is given up after its
 * time-out with one failure report, and the master works again after. A
 * release under a running read reports it failed too. */
TEST(SpiIrq, AStalledOrReleasedTransferEndsInOneFailureReport)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(0, 0, &loop);
    bool started = false, reported = false, after = false, afterSame = false;
    int64_t waitedMs = 0;
    Causes stalledCauses = {}, releasedCauses = {};
    auto r = sim::runFirmware([&] {
        resetSeen();
        static uint8_t send[1500], recv[1500];
        for (int i = 0; i < 1500; i++)
            send[i] = uint8_t(i);
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI1, SPI_DMA_IRQ));
        drvSpiSetIrqHandle(d, onIrq);
        sim::spi::setStalled(0, true);
        int64_t t0 = osiUpTime();
        started = drvSpiRead(d, SPI_I2C_CS0, send, recv, 1500);
        reported = osiSemaphoreTryAcquire(gSeen.done, 10000);
        waitedMs = osiUpTime() - t0;
        stalledCauses = gSeen.causes;
        sim::spi::setStalled(0, false);
        gSeen.causes.n = 0;
        after = drvSpiRead(d, SPI_I2C_CS0, send, recv, 1500) && osiSemaphoreTryAcquire(gSeen.done, 5000);
        afterSame = gSeen.causes.n == 1 && gSeen.causes.v[0] == DRV_SPI_IRQ_RX_DMA_DONE &&
                    recv[1499] == uint8_t(~send[1499]);

        /* released while stalled */
        gSeen.causes.n = 0;
        sim::spi::setStalled(0, true);
        drvSpiRead(d, SPI_I2C_CS0, send, recv, 100);
        drvSpiMasterRelease(d);
        releasedCauses = gSeen.causes;
        sim::spi::setStalled(0, false);
    });
    sim::spi::detach(0, 0);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(started);
    EXPECT_TRUE(reported);
    EXPECT_EQ(stalledCauses.list(), std::vector<uint32_t>{DRV_SPI_IRQ_FAILED});
    EXPECT_GE(waitedMs, int64_t(DRV_SPI_IRQ_TIMEOUT_MS));
    EXPECT_LT(waitedMs, int64_t(DRV_SPI_IRQ_TIMEOUT_MS) + 100);
    EXPECT_TRUE(after);
    EXPECT_TRUE(afterSame);
    EXPECT_EQ(releasedCauses.list(), std::vector<uint32_t>{DRV_SPI_IRQ_FAILED});
}

void injectFrames(void *)
{
    std::vector<uint32_t> frames;
    for (uint32_t i = 0; i < 10; i++)
        frames.push_back(0xA0 + i);
    sim::spi::inject(1, frames);
}

/* Direct-interrupt reads take frames as they arrive and send nothing; with
 * nothing arriving they fail after the time-out instead of waiting for ever. */
TEST(SpiIrq, DirectReadTakesArrivingFramesAndTimesOutWithoutThem)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(1, 1, &loop);
    bool got = false, none = true, again = false;
    uint8_t recv[10] = {};
    int64_t waitedMs = 0;
    auto r = sim::runFirmware([&] {
        drvSpiMaster_t *d = drvSpiMasterAcquire(config(kSPI2, SPI_DIRECT_IRQ));
        osiTimer_t *t = osiTimerCreate(nullptr, injectFrames, nullptr);
        osiTimerStart(t, 5);
        got = drvSpiRead(d, SPI_I2C_CS1, nullptr, recv, 10);
        int64_t t0 = osiUpTime();
        uint8_t more[4];
        none = drvSpiRead(d, SPI_I2C_CS1, nullptr, more, 4);
        waitedMs = osiUpTime() - t0;
        osiTimerStart(t, 5);
        again = drvSpiRead(d, SPI_I2C_CS1, nullptr, recv, 10);
        osiTimerDelete(t);
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(1, 1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(got);
    EXPECT_EQ(recv[0], 0xA0);
    EXPECT_EQ(recv[9], 0xA9);
    EXPECT_TRUE(loop.received.empty()) << "nothing sent";
    EXPECT_FALSE(none);
    EXPECT_GE(waitedMs, int64_t(DRV_SPI_IRQ_TIMEOUT_MS));
    EXPECT_TRUE(again);
}

} // namespace

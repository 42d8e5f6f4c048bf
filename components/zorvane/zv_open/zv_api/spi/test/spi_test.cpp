// The SPI master family against the SPI controller model with devices on
// its chip selects: configuration checks at their bounds, transfers in the
// direct and DMA modes (misaligned buffers through bounce buffers), a
// command and its answer in one chip-select frame, and the port held by one
// task in release mode.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "drv_gpio.h"
#include "hal_spi.h"
#include "osi_api.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_spi.h"
#include "zv_gpio.h"
#include "zv_spi.h"

namespace {

// Value-initialises the record, so fields not set here, among them cpol, cpha, input_sel,
// clk_delay and release_flag, start at zero. A test then changes just the field it is about.
zv_spi_config_s baseConfig(uint8_t port, uint8_t mode)
{
    zv_spi_config_s c{};
    c.input_mode = ZV_SPI_INPUT_TRUE;
    c.port = port;
    c.framesize = 8;
    c.spiclk = ZV_SPI_CLK_10MHZ;
    c.cs_polarity0 = ZV_SPI_CS_ACTIVE_LOW;
    c.cs_polarity1 = ZV_SPI_CS_ACTIVE_LOW;
    c.transmode = mode;
    c.cs = ZV_SPI_CS0;
    return c;
}

// An ASSERT here leaves this helper but not the test that called it. The caller goes on to its own
// expectations, which is why the tests give their result variables starting values that would fail
// those expectations.
void run(const std::function<void()> &body)
{
    sim::RunOptions options;
    options.stackSize = 32768;
    auto r = sim::runFirmware(body, options);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(ZvSpi, InitChecksEachFieldAtItsBounds)
{
    struct Case {
        const char *name;
        std::function<void(zv_spi_config_s &)> change;
        int result;
    };
    // Limits come in pairs, one value inside and its neighbour outside: 97656 passes and 97655
    // fails, 50000000 passes and 50000001 fails. Out-of-range numbers (clock, frame size) give the
    // DATA error, while a selection that does not exist gives the TYPE error. Ports count from
    // zero, so the case named "port 3" sets 2.
    const Case cases[] = {
        {"slowest clock", [](zv_spi_config_s &c) { c.spiclk = 97656; }, ZV_SPI_SUCCESS},
        {"fastest clock", [](zv_spi_config_s &c) { c.spiclk = 50000000; }, ZV_SPI_SUCCESS},
        {"clock too slow", [](zv_spi_config_s &c) { c.spiclk = 97655; }, ZV_SPI_PARAM_DATA_ERROR},
        {"clock too fast", [](zv_spi_config_s &c) { c.spiclk = 50000001; }, ZV_SPI_PARAM_DATA_ERROR},
        {"4-bit frames", [](zv_spi_config_s &c) { c.framesize = 4; }, ZV_SPI_SUCCESS},
        {"32-bit frames", [](zv_spi_config_s &c) { c.framesize = 32; }, ZV_SPI_SUCCESS},
        {"3-bit frames", [](zv_spi_config_s &c) { c.framesize = 3; }, ZV_SPI_PARAM_DATA_ERROR},
        {"33-bit frames", [](zv_spi_config_s &c) { c.framesize = 33; }, ZV_SPI_PARAM_DATA_ERROR},
        {"direct interrupt mode", [](zv_spi_config_s &c) { c.transmode = ZV_SPI_DIRECT_IRQ; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"GPIO chip select 31", [](zv_spi_config_s &c) { c.cs = ZV_SPI_GPIO, c.cs_gpio = 31; }, ZV_SPI_SUCCESS},
        {"GPIO chip select 32", [](zv_spi_config_s &c) { c.cs = ZV_SPI_GPIO, c.cs_gpio = 32; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"chip select 5", [](zv_spi_config_s &c) { c.cs = 5; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"port 3", [](zv_spi_config_s &c) { c.port = 2; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"input mode 2", [](zv_spi_config_s &c) { c.input_mode = 2; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"input select 3", [](zv_spi_config_s &c) { c.input_sel = 3; }, ZV_SPI_PARAM_TYPE_ERROR},
        {"cpha 2", [](zv_spi_config_s &c) { c.cpha = 2; }, ZV_SPI_PARAM_TYPE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value other than success, so a body that stops before the init call cannot
        // pass for a good configuration.
        int result = 1;
        run([&] {
            // Each case starts from a fresh valid record, so a refusal can be put down to the
            // single setting that the case changed.
            zv_spi_config_s config = baseConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING);
            c.change(config);
            result = zv_spi_init_ext(config);
        });
        EXPECT_EQ(result, c.result);
    }
}

TEST(ZvSpi, TransfersInEveryModeWithAlignedAndMisalignedBuffers)
{
    for (uint8_t mode : {ZV_SPI_DIRECT_POLLING, ZV_SPI_DMA_POLLING}) {
        SCOPED_TRACE(int(mode));
        sim::spi::LoopbackDevice loop;
        sim::spi::attach(0, 0, &loop);
        // Calls expected to succeed start at 1 and calls expected to fail start at 0, so a call
        // that is skipped shows up as a failure.
        int before = 0, write = 1, read = 1, duplex = 1, after = 0;
        uint8_t readBack[5] = {}, duplexBack[3] = {};
        run([&] {
            // The 32-byte alignment makes the offsets below certain: buffer + 1 is misaligned, and
            // buffer + 40 lies 8 bytes past a 32-byte boundary. The two areas do not overlap, as
            // the longest transfer through `odd` ends at offset 5.
            static uint8_t buffer[64] __attribute__((aligned(32)));
            uint8_t *odd = buffer + 1; /* misaligned for DMA */
            before = zv_spi_write(ZV_SPI_PORT1, odd, 3);
            ASSERT_EQ(zv_spi_init_ext(baseConfig(ZV_SPI_PORT1, mode)), 0);
            memcpy(odd, "\x11\x22\x33", 3);
            write = zv_spi_write(ZV_SPI_PORT1, odd, 3);
            read = zv_spi_read(ZV_SPI_PORT1, odd, 5);
            // Copied out at once, because the next transfer reuses the same bytes as its send
            // data.
            memcpy(readBack, odd, 5);
            memcpy(odd, "\x0F\xF0\x55", 3);
            // The receive buffer comes before the send buffer in this call: the answer lands at
            // buffer + 40 while the three bytes at `odd` go out.
            duplex = zv_spi_write_read(ZV_SPI_PORT1, buffer + 40, odd, 3);
            memcpy(duplexBack, buffer + 40, 3);
            zv_spi_release(ZV_SPI_PORT1);
            after = zv_spi_write(ZV_SPI_PORT1, odd, 3);
        });
        // The device is a local of this loop pass, so it has to leave the chip select before it
        // goes out of scope.
        sim::spi::detach(0, 0);
        EXPECT_EQ(before, ZV_SPI_DEV_NOT_ACQUIRE_ERROR);
        EXPECT_EQ(write, 0);
        EXPECT_EQ(read, 0);
        EXPECT_EQ(duplex, 0);
        EXPECT_EQ(after, ZV_SPI_DEV_NOT_ACQUIRE_ERROR);
        // Three written bytes, five zeros from the read and three full-duplex bytes make 11
        // frames. The writes before init and after release add nothing, so they were refused
        // before reaching the bus.
        const std::vector<uint32_t> sent = {0x11, 0x22, 0x33, 0, 0, 0, 0, 0, 0x0F, 0xF0, 0x55};
        EXPECT_EQ(loop.received, sent) << "a read clocks out zeros";
        // The loopback device answers with the complement of each byte sent: 0x00 gives 0xFF, 0x0F
        // gives 0xF0 and 0x55 gives 0xAA.
        EXPECT_EQ(readBack[0], 0xFF);
        EXPECT_EQ(duplexBack[0], 0xF0);
        EXPECT_EQ(duplexBack[2], 0xAA);
    }
}

TEST(ZvSpi, InterruptDmaWritesAreLimitedTo512BytesAndLeaveThePortFree)
{
    sim::spi::LoopbackDevice loop;
    sim::spi::attach(1, 0, &loop);
    int ok512 = 1, too513 = 0, nextWrite = 1, nullBuf = 0, zeroLen = 0;
    run([&] {
        static uint8_t buffer[544] __attribute__((aligned(32)));
        ASSERT_EQ(zv_spi_init_ext(baseConfig(ZV_SPI_PORT2, ZV_SPI_DMA_IRQ)), 0);
        ok512 = zv_spi_write(ZV_SPI_PORT2, buffer, 512);
        // The transfer is finished by interrupt, so the test gives it time before the next call.
        // 512 bytes at 10 MHz are 4096 clocks, about 0.41 ms.
        osiThreadSleep(10);
        too513 = zv_spi_write(ZV_SPI_PORT2, buffer, 513);
        // Follows the refused write without a pause, because a refusal starts no transfer that
        // would have to end first.
        nextWrite = zv_spi_write(ZV_SPI_PORT2, buffer, 16);
        osiThreadSleep(10);
        nullBuf = zv_spi_write(ZV_SPI_PORT2, nullptr, 16);
        zeroLen = zv_spi_write(ZV_SPI_PORT2, buffer, 0);
        zv_spi_release(ZV_SPI_PORT2);
    });
    sim::spi::detach(1, 0);
    EXPECT_EQ(ok512, 0);
    EXPECT_EQ(too513, ZV_SPI_PARAM_LENGTH_ERROR);
    EXPECT_EQ(nextWrite, 0) << "the refused write left the port idle and unlocked";
    EXPECT_EQ(nullBuf, ZV_SPI_PARAM_NULL_ERROR);
    EXPECT_EQ(zeroLen, ZV_SPI_PARAM_LENGTH_ERROR);
    // 512 + 16 bytes from the two accepted writes; the oversized, null and empty ones put nothing
    // on the bus.
    EXPECT_EQ(loop.received.size(), 528u);
}

TEST(ZvSpi, ReadFollowWriteIsOneChipSelectFrame)
{
    for (uint8_t mode : {ZV_SPI_DIRECT_POLLING, ZV_SPI_DMA_POLLING}) {
        SCOPED_TRACE(int(mode));
        sim::spi::NorFlashDevice nor;
        // The id leaves the chip low byte first, so 0x1860C8 is read as 0xC8, 0x60, 0x18.
        nor.jedecId = 0x1860C8;
        sim::spi::attach(0, 0, &nor);
        int rc = 1, irqMode = 0;
        uint8_t id[3] = {};
        run([&] {
            ASSERT_EQ(zv_spi_init_ext(baseConfig(ZV_SPI_PORT1, mode)), 0);
            uint8_t cmd = 0x9F;
            // One command byte goes out and three id bytes come back. If chip select rose in
            // between, the chip would drop the command and the answer would be lost, so the right
            // id proves the single frame.
            rc = zv_spi_read_follow_write(ZV_SPI_PORT1, &cmd, 1, id, 3);
            zv_spi_release(ZV_SPI_PORT1);
            ASSERT_EQ(zv_spi_init_ext(baseConfig(ZV_SPI_PORT1, ZV_SPI_DMA_IRQ)), 0);
            // The combined transfer is refused in interrupt DMA mode, even though init accepts
            // that mode and plain writes work in it.
            irqMode = zv_spi_read_follow_write(ZV_SPI_PORT1, &cmd, 1, id + 0, 1);
            zv_spi_release(ZV_SPI_PORT1);
        });
        sim::spi::detach(0, 0);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(id[0], 0xC8);
        EXPECT_EQ(id[1], 0x60);
        EXPECT_EQ(id[2], 0x18);
        EXPECT_EQ(irqMode, ZV_SPI_PARAM_TYPE_ERROR);
    }
}

// Passes a contending task's init result back to the test. The result is stored before the
// semaphore is released, so whoever acquires the semaphore reads a finished value.
struct Holder {
    osiSemaphore_t *done;
    int result;
};

TEST(ZvSpi, ReleaseModeKeepsThePortForOneTaskUntilItReleases)
{
    int second = 0, third = 1;
    run([&] {
        // Static, so that the contender lambda can use it without a capture and still convert to a
        // plain thread function.
        static Holder holder;
        holder.done = osiSemaphoreCreate(1, 0);
        // In release mode a successful init also takes the port for the calling task, which holds
        // it until the release further down.
        ASSERT_EQ(zv_spi_init_ext([] {
                      zv_spi_config_s c = baseConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING);
                      c.release_flag = ZV_SPI_RELEASE;
                      return c;
                  }()),
                  0);
        auto contender = [](void *) {
            zv_spi_config_s c = baseConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING);
            c.release_flag = ZV_SPI_RELEASE;
            holder.result = zv_spi_init_ext(c);
            osiSemaphoreRelease(holder.done);
            osiThreadExit();
        };
        osiThreadCreate("spi-b", contender, nullptr, 24, 8192, 4);
        osiSemaphoreAcquire(holder.done);
        second = holder.result; /* waited its 20 s: the port was never released */
        // Given back by the task that took it. The second contender runs the same code as the
        // first, so its success comes from this release alone.
        ASSERT_EQ(zv_spi_release(ZV_SPI_PORT1), 0);
        osiThreadCreate("spi-c", contender, nullptr, 24, 8192, 4);
        osiSemaphoreAcquire(holder.done);
        third = holder.result;
    });
    EXPECT_EQ(second, ZV_SPI_MUTEX_LOCK_ERROR);
    EXPECT_EQ(third, 0);
}

} // namespace

namespace {

/* A device that raises a GPIO line at its first frame: the line's interrupt
 * comes while the task's transfer is still running. */
class InterruptingDevice : public sim::spi::LoopbackDevice {
public:
    uint32_t exchange(uint32_t out, unsigned bits) override
    {
        // `received` is empty just until the base class records the first frame, so the line is
        // raised once, and before that frame is complete. Later frames, including those the
        // handler sends, leave the line alone.
        if (received.empty())
            sim::gpio::drive(12, true);
        return LoopbackDevice::exchange(out, bits);
    }
};

struct FromIsr {
    int result = 1;
    bool inIsr = false;
    int calls = 0;
};

// Each call overwrites `result`, so the test has to save the first outcome before it raises the
// next edge. `inIsr` confirms that the write really ran in interrupt context.
void writeFromIsr(void *ctx)
{
    auto *f = static_cast<FromIsr *>(ctx);
    static uint8_t byte[1] = {0x77};
    f->inIsr = osiIsInIsr();
    f->result = zv_spi_write(ZV_SPI_PORT1, byte, 1);
    f->calls++;
}

TEST(ZvSpi, AnInterruptHandlerFailsFastWhileATransferRuns)
{
    InterruptingDevice device;
    sim::spi::attach(0, 0, &device);
    FromIsr fromIsr;
    int task = 1, idleFromIsr = 1;
    run([&] {
        zorv_drvGpioInit(0);
        ASSERT_EQ(zv_gpio_init(GPIO_12, GPIO_INPUT, PULL_NONE, LVL_LOW), 0);
        ASSERT_EQ(zv_int_register(GPIO_12, EDGE_TRIGGER, DEBOUNCE_DIS, EDGE_RISING, PULL_NONE, writeFromIsr, &fromIsr),
                  0);
        ASSERT_EQ(zv_int_enable(GPIO_12), 0);
        ASSERT_EQ(zv_spi_init_ext(baseConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING)), 0);
        static uint8_t data[64];
        // The edge comes during the first of 64 bytes, so the handler's write meets a port in the
        // middle of a transfer. The task's own write must still succeed.
        task = zv_spi_write(ZV_SPI_PORT1, data, sizeof(data));
        osiThreadSleep(1);
        const int busy = fromIsr.result;
        /* with the port idle the same handler's write goes through */
        sim::gpio::drive(12, false);
        // The handler is registered for rising edges and the device left the line high, so it has
        // to go low before it can trigger again.
        sim::gpio::drive(12, true);
        osiThreadSleep(1);
        idleFromIsr = fromIsr.result;
        // Puts the busy outcome back, so that the expectations below see the result of the first
        // call.
        fromIsr.result = busy;
        zv_spi_release(ZV_SPI_PORT1);
    });
    sim::spi::detach(0, 0);
    EXPECT_EQ(task, 0);
    EXPECT_TRUE(fromIsr.inIsr);
    EXPECT_EQ(fromIsr.calls, 2);
    EXPECT_EQ(fromIsr.result, ZV_SPI_DEV_BUSY_ERROR);
    EXPECT_EQ(idleFromIsr, 0);
}

} // namespace

namespace {

TEST(ZvSpi, TheClockDelayChoiceReachesTheController)
{
    uint32_t normal = 0, delayed = 0;
    run([&] {
        // Looks at the controller's control register directly, as the family's return codes do not
        // show which delay was programmed.
        auto &ctrl = *reinterpret_cast<hal::Reg<> *>(uintptr_t(REG_SPI1_BASE));
        zv_spi_config_s c = baseConfig(ZV_SPI_PORT1, ZV_SPI_DIRECT_POLLING);
        ASSERT_EQ(zv_spi_init_ext(c), 0);
        // The delay is a two-bit field, hence the mask 3. This first reading uses the zero
        // clk_delay left by baseConfig.
        normal = (ctrl.read() >> SPI_CTRL_DI_DELAY_SHIFT) & 3;
        zv_spi_release(ZV_SPI_PORT1);
        c.clk_delay = ZV_SPI_CLK_DELAY_1;
        ASSERT_EQ(zv_spi_init_ext(c), 0);
        delayed = (ctrl.read() >> SPI_CTRL_DI_DELAY_SHIFT) & 3;
        zv_spi_release(ZV_SPI_PORT1);
    });
    EXPECT_EQ(normal, 2u);
    EXPECT_EQ(delayed, 3u) << "data in sampled one step later";
}

} // namespace

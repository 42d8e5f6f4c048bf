/* The application image's SPI ports over the open API's SPI family. */
#include "vessik_spi.h"

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "vessik_os.h"
#include "zv_gpio.h"
#include "zv_rtos.h"
#include "zv_spi.h"

namespace {

// Drives two SPI ports either by polling or by DMA with interrupts, keeping the per-port state in
// gPorts. Both init calls go through configure, which validates the arguments, sets the pins and
// programs the controller; the DMA one then adds a queue and a thread shared by both ports.
// Transfers run inside framed, which holds chip select low around them. In DMA mode onIrq reports
// received data itself and hands transmit completion to spiTask through the queue. An init call
// must succeed before transfers, because nothing else sets up the pins and the controller.
constexpr uint8_t spi_map[] = {ZV_SPI_PORT1, ZV_SPI_PORT2};
constexpr uint32_t kPorts = sizeof(spi_map);
constexpr uint32_t kClocks[] = {781250, 1562500, 3125000, 5000000, 6250000,
                                10000000, 12500000, 20000000, 25000000, 33000000};
constexpr uint32_t kClockCodes = sizeof(kClocks) / sizeof(kClocks[0]);
constexpr uint8_t kPins[kPorts][4] = {{134, 133, 132, 131}, {26, 27, 24, 25}};
constexpr uint8_t kSpiFunction = 2;
constexpr uint32_t kFifoEntries = 16;

struct Port {
    uint32_t spi_clk = 0;
    // Decides who frees read_buf: WriteRead itself when false, onIrq at receive done when true.
    bool spi_mode_dma = false;
    uint8_t *read_buf = nullptr;
    // Bytes allocated at read_buf, and 0 whenever read_buf is null; the two change together.
    uint32_t read_buf_size = 0;
    Vessik_SPICallback vessik_spi_callback = nullptr;
};

Port gPorts[kPorts];
// Carries one-byte messages, each the number of the port whose transmission finished; 0 means not
// created yet.
Vessik_MsgQ_t msg_spi_write = 0;
zv_task_t spi_task = nullptr;

bool configure(uint32_t port, uint8_t mode, uint8_t clock, bool dma)
{
    // Comes first because port and clock index the tables below.
    if (port >= kPorts || mode > 3 || clock >= kClockCodes)
        return false;
    for (uint8_t pin : kPins[port]) {
        if (zv_pin_set_func(pin, kSpiFunction) != 0)
            return false;
    }
    zv_spi_config_s c = {};
    c.input_mode = ZV_SPI_INPUT_TRUE;
    c.port = spi_map[port];
    c.framesize = 8;
    c.spiclk = kClocks[clock];
    c.cs_polarity0 = ZV_SPI_CS_ACTIVE_LOW;
    c.cs_polarity1 = ZV_SPI_CS_ACTIVE_LOW;
    // Mode 2 gives cpol 1 and cpha 0; mode 1 gives cpol 0 and cpha 1.
    c.cpol = (mode >> 1) & 1;
    c.cpha = mode & 1;
    c.input_sel = ZV_SPI_DI_1;
    c.transmode = dma ? ZV_SPI_DMA_IRQ : ZV_SPI_DIRECT_POLLING;
    c.cs = ZV_SPI_CS0;
    c.clk_delay = ZV_SPI_CLK_DELAY_0;
    c.release_flag = ZV_SPI_NOT_RELEASE;
    if (zv_spi_init_ext(c) != 0)
        return false;
    gPorts[port].spi_clk = kClocks[clock];
    return true;
}

// Interrupt context: transmit done goes to the thread, which waits for the
// FIFO to drain; receive done is reported at once.
void onIrq(uint32_t port, uint32_t causes)
{
    Port &p = gPorts[port];
    if (causes & (1u << 2)) {
        const uint8_t n = uint8_t(port);
        // Runs in interrupt context, so the wait is 0 and the handler doesn't block.
        Vessik_MsgQ_Put(msg_spi_write, &n, 1, 0);
    }
    if (causes & (1u << 4)) {
        if (p.vessik_spi_callback != nullptr)
            p.vessik_spi_callback(port, VESSIK_SPI_EVENT_READ_DONE);
        if (p.spi_mode_dma) {
            free(p.read_buf);
            p.read_buf = nullptr;
            p.read_buf_size = 0;
        }
    }
}

void onIrq0(uint32_t causes) { onIrq(0, causes); }
void onIrq1(uint32_t causes) { onIrq(1, causes); }

void spiTask(void *)
{
    for (;;) {
        uint8_t port = 0;
        if (Vessik_MsgQ_Get(msg_spi_write, &port, 1, VESSIK_WAIT_FOREVER) != 0 || port >= kPorts)
            continue;
        Port &p = gPorts[port];
        // Starting from an empty FIFO means that a query which leaves the value alone causes no
        // wait.
        uint32_t free_entries = kFifoEntries;
        zv_spi_get_tx_fifo_free(spi_map[port], &free_entries);
        // Allows ten clock periods for each 8-bit entry still queued: with 4 entries free at 5
        // MHz, 12 * 10000000 / 5000000 sleeps 24 us. The test of spi_clk keeps a port that was
        // never configured from dividing by zero.
        if (free_entries < kFifoEntries && p.spi_clk != 0)
            osiThreadSleepUS(uint32_t(uint64_t(kFifoEntries - free_entries) * 10000000u / p.spi_clk));
        if (p.vessik_spi_callback != nullptr)
            p.vessik_spi_callback(port, VESSIK_SPI_EVENT_WRITE_DONE);
    }
}

// Checks the port before it indexes spi_map, and raises chip select again even when the transfer
// fails, so the device isn't left selected. Any nonzero result becomes -1.
template <typename Transfer> int framed(uint32_t port, Transfer transfer)
{
    if (port >= kPorts)
        return -1;
    zv_spi_cs_low(spi_map[port]);
    const int rc = transfer(spi_map[port]);
    zv_spi_cs_high(spi_map[port]);
    return rc == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int Vessik_SPI_Init(uint32_t port, uint8_t mode, uint8_t clock)
{
    if (!configure(port, mode, clock, false))
        return -1;
    gPorts[port].spi_mode_dma = false;
    return 0;
}

int Vessik_SPI_Init_Dma(uint32_t port, uint8_t mode, uint8_t clock)
{
    if (!configure(port, mode, clock, true))
        return -1;
    // Created once and kept for later calls; it must exist before the interrupt is enabled,
    // because onIrq posts to it.
    if (msg_spi_write == 0)
        msg_spi_write = Vessik_MsgQ_Create(10, 1);
    if (msg_spi_write == 0)
        return -1;
    zv_spi_irq_s irq = {};
    irq.tx_dma_done = 1;
    irq.rx_dma_done = 1;
    if (zv_spi_set_irq(spi_map[port], irq, port == 0 ? onIrq0 : onIrq1) != 0)
        return -1;
    if (spi_task == nullptr && zv_rtos_task_create(&spi_task, 2048, 33, "vessik_spi", spiTask, nullptr, 4) != 0) {
        // Cleared so that a later init tries to create the thread again.
        spi_task = nullptr;
        return -1;
    }
    gPorts[port].spi_mode_dma = true;
    return zv_spi_cs_auto(spi_map[port]) == 0 ? 0 : -1;
}

int Vessik_SPI_Set_Callback(uint32_t port, Vessik_SPICallback cb)
{
    // A null callback is refused here; Vessik_SPI_Deinit is the way to remove one.
    if (port >= kPorts || cb == nullptr)
        return -1;
    gPorts[port].vessik_spi_callback = cb;
    return 0;
}

int Vessik_SPI_Deinit(uint32_t port)
{
    if (port >= kPorts)
        return -1;
    gPorts[port].spi_mode_dma = false;
    gPorts[port].vessik_spi_callback = nullptr;
    return 0;
}

int Vessik_SPI_Write(uint32_t port, uint8_t *buffer, uint32_t len)
{
    return framed(port, [&](uint8_t p) { return zv_spi_write(p, buffer, len); });
}

int Vessik_SPI_Read(uint32_t port, uint8_t *buffer, uint32_t len)
{
    return framed(port, [&](uint8_t p) { return zv_spi_read(p, buffer, len); });
}

int Vessik_SPI_WriteRead(uint32_t port, uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t outlen)
{
    // A caller that wants no received data may pass a null `in` with inlen 0; an empty
    // transmission is refused, so malloc isn't asked for 0 bytes.
    if (port >= kPorts || (in == nullptr && inlen != 0) || out == nullptr || outlen == 0)
        return -1;
    Port &p = gPorts[port];
    if (p.read_buf == nullptr) {
        p.read_buf = static_cast<uint8_t *>(malloc(outlen));
        p.read_buf_size = p.read_buf != nullptr ? outlen : 0;
    }
    uint8_t *bounce = p.read_buf;
    // A DMA transfer still holds a bounce buffer: one too small is refused
    // rather than overrun.
    if (bounce == nullptr || p.read_buf_size < outlen)
        return -1;
    const int rc = framed(port, [&](uint8_t sp) { return zv_spi_write_read(sp, bounce, out, outlen); });
    // With inlen 10 and outlen 4 just 4 bytes are copied and the rest of `in` stays as it was.
    if (rc == 0 && in != nullptr)
        memcpy(in, bounce, inlen < outlen ? inlen : outlen);
    if (!p.spi_mode_dma) {
        free(bounce);
        p.read_buf = nullptr;
        p.read_buf_size = 0;
    }
    return rc;
}

} // extern "C"

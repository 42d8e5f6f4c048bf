// The USB audio function's record: its descriptor bytes as the host reads
// them, and the 16-byte packets its serial channel takes from the transmit
// FIFO.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "drv_serial.h"
#include "osi_api.h"
#include "osi_fifo.h"
#include "sim_harness.h"
#include "usb_cops.h"
#include "usb_serial.h"
#include "zv_uac.h"

namespace {

TEST(UsbAudio, DescriptorNeedsItsWholeSize)
{
    std::vector<uint8_t> got(200, 0xEE);
    uint32_t shortCopy = 1, wholeCopy = 0;
    sim::runFirmware([&] {
        copsFunc_t *f = createUacFunc(DRV_SERIAL_NAME('Z', 'U', 'A', 'C'));
        ASSERT_NE(f, nullptr);
        static uint8_t buf[200];
        memset(buf, 0xEE, sizeof(buf));
        shortCopy = f->ops.fill_desc(f, buf, 172);
        wholeCopy = f->ops.fill_desc(f, buf, 173);
        {
            sim::HostAllocScope host;
            got.assign(buf, buf + sizeof(buf));
        }
        f->ops.destroy(f);
    });
    EXPECT_EQ(shortCopy, 0u);
    ASSERT_EQ(wholeCopy, 173u);
    const uint8_t iad[] = {0x08, 0x0B, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(got.data(), iad, 8), 0);
    /* The descriptors chain: each length leads to the next, 173 in all. */
    size_t at = 0;
    int count = 0;
    while (at < 173 && got[at] != 0) {
        at += got[at];
        count++;
    }
    EXPECT_EQ(at, 173u);
    EXPECT_EQ(count, 19);
    /* Both streams: format type I, mono, 16 bits, 8000 Hz; isochronous
     * endpoints of 16 bytes every 1 ms, OUT for the speaker, IN for the
     * microphone. */
    const uint8_t format[] = {0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x40, 0x1F, 0x00};
    EXPECT_EQ(memcmp(got.data() + 94, format, sizeof(format)), 0);
    EXPECT_EQ(memcmp(got.data() + 146, format, sizeof(format)), 0);
    const uint8_t out[] = {0x09, 0x05, 0x00, 0x01, 0x10, 0x00, 0x04};
    const uint8_t in[] = {0x09, 0x05, 0x80, 0x01, 0x10, 0x00, 0x04};
    EXPECT_EQ(memcmp(got.data() + 105, out, sizeof(out)), 0);
    EXPECT_EQ(memcmp(got.data() + 157, in, sizeof(in)), 0);
    EXPECT_EQ(got[173], 0xEE);
}

TEST(UsbAudio, TransmitTakesSixteenBytesAtATime)
{
    std::vector<uint32_t> sizes;
    sim::runFirmware([&] {
        static uint8_t mem[1024] __attribute__((aligned(32)));
        osiBlockedFifo_t *fifo = osiBlockedFifoCreate(mem, sizeof(mem), 32, 320, 8);
        ASSERT_NE(fifo, nullptr);
        static uint8_t data[40];
        for (unsigned i = 0; i < sizeof(data); i++)
            data[i] = uint8_t(i);
        ASSERT_EQ(osiBlockedFifoPut(fifo, data, sizeof(data)), sizeof(data));
        void *p = nullptr;
        uint32_t n;
        while ((n = zv_get_fifo_data_blocked(fifo, &p)) != 0) {
            {
                sim::HostAllocScope host;
                sizes.push_back(n);
            }
            EXPECT_EQ(static_cast<uint8_t *>(p)[0], uint8_t(16 * (sizes.size() - 1)));
            /* A second take while one is pending gets nothing. */
            void *q = nullptr;
            EXPECT_EQ(zv_get_fifo_data_blocked(fifo, &q), 0u);
            EXPECT_EQ(q, nullptr);
            zv_uac_write_done(fifo);
        }
        EXPECT_TRUE(osiBlockedFifoIsEmpty(fifo));
        osiBlockedFifoDelete(fifo);
    });
    EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 16, 8}));
}

} // namespace

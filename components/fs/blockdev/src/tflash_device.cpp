/* The SD card (or eMMC) on "SDC1" as a block device of 512-byte blocks.
 * Buffers the card's DMA can use are transferred in place; others go through
 * a 32 KB bounce buffer under the device's mutex. */
#include <stdlib.h>
#include <string.h>

#include "block_device.h"
#include "drv_sdmmc.h"
#include "osi_api.h"
#include "osi_trace.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kBounceBlocks = 64; /* 32 KB */

struct tfBdev_t {
    blockDevice_t bdev;
    osiMutex_t *lock;
    drvSdio_t *sdio;
    alignas(32) uint8_t buf[kBounceBlocks * kBlockSize];
};

bool inRam(const void *p, size_t size)
{
#ifdef SIM_SANITIZE
    /* The heap is the sanitizer's there, outside the chip's RAM: only the
     * flash windows (and NULL) stay out of reach. */
    uintptr_t at = uintptr_t(p);
    (void)size;
    return at != 0 && !(at >= 0x60000000u && at < 0x80000000u);
#endif
    uintptr_t a = uintptr_t(p);
    uint64_t end = uint64_t(a) + size;
    return (a >= 0x800000u && end <= 0x840000u) || (a >= 0x80000000u && end <= 0x81000000u);
}

tfBdev_t *tfOf(blockDevice_t *dev) { return static_cast<tfBdev_t *>(dev->priv); }

tflashCardOpen_t gCardOpen;
tflashCardClose_t gCardClose;

/* An instance of the device's own, when no owner opens the card: one
 * more try with a fresh instance, as a card may need a second power-up. */
drvSdio_t *openOwnInstance()
{
    for (int attempt = 0; attempt < 2; attempt++) {
        drvSdio_t *d = drvSdioCreate(OSI_MAKE_TAG('S', 'D', 'C', '1'));
        if (d != nullptr && drvSdioOpen(d))
            return d;
        drvSdioDestroy(d);
    }
    return nullptr;
}

drvSdio_t *openCard() { return gCardOpen != nullptr ? gCardOpen() : openOwnInstance(); }

void closeCard(drvSdio_t *sdio)
{
    if (gCardOpen != nullptr) {
        if (gCardClose != nullptr)
            gCardClose();
    } else {
        drvSdioDestroy(sdio);
    }
}

int prvTflashRead(blockDevice_t *dev, uint64_t nr, int count, void *buf)
{
    if (count == 0)
        return 0;
    if (count < 0 || buf == nullptr || !inRam(buf, size_t(count) * kBlockSize) || nr + uint64_t(count) > dev->block_count)
        return -1;
    tfBdev_t *tf = tfOf(dev);
    if ((uintptr_t(buf) & 31) == 0)
        return drvSdioRead(tf->sdio, uint32_t(nr), buf, uint32_t(count) * kBlockSize) ? count : -1;
    osiMutexLock(tf->lock);
    auto *out = static_cast<uint8_t *>(buf);
    int left = count;
    bool ok = true;
    while (ok && left > 0) {
        uint32_t n = uint32_t(left) < kBounceBlocks ? uint32_t(left) : kBounceBlocks;
        ok = drvSdioRead(tf->sdio, uint32_t(nr), tf->buf, n * kBlockSize);
        if (ok) {
            memcpy(out, tf->buf, n * kBlockSize);
            out += n * kBlockSize;
            nr += n;
            left -= int(n);
        }
    }
    osiMutexUnlock(tf->lock);
    return ok ? count : -1;
}

int prvTflashWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data)
{
    if (count == 0)
        return 0;
    if (count < 0 || data == nullptr || nr + uint64_t(count) > dev->block_count)
        return -1;
    tfBdev_t *tf = tfOf(dev);
    if ((uintptr_t(data) & 3) == 0 && inRam(data, size_t(count) * kBlockSize))
        return drvSdioWrite(tf->sdio, uint32_t(nr), data, uint32_t(count) * kBlockSize) ? count : -1;
    /* unaligned, or outside RAM (constant data in flash): through the bounce buffer */
    osiMutexLock(tf->lock);
    auto *in = static_cast<const uint8_t *>(data);
    int left = count;
    bool ok = true;
    while (ok && left > 0) {
        uint32_t n = uint32_t(left) < kBounceBlocks ? uint32_t(left) : kBounceBlocks;
        memcpy(tf->buf, in, n * kBlockSize);
        ok = drvSdioWrite(tf->sdio, uint32_t(nr), tf->buf, n * kBlockSize);
        in += n * kBlockSize;
        nr += n;
        left -= int(n);
    }
    osiMutexUnlock(tf->lock);
    return ok ? count : -1;
}

void prvTflashDestroy(blockDevice_t *dev)
{
    tfBdev_t *tf = tfOf(dev);
    osiMutexDelete(tf->lock);
    closeCard(tf->sdio);
    free(tf);
}

} // namespace

extern "C" void tflash_device_set_card_ops(tflashCardOpen_t open, tflashCardClose_t close)
{
    gCardOpen = open;
    gCardClose = close;
}

extern "C" blockDevice_t *tflash_device_create(uint32_t name)
{
    (void)name;
    auto *tf = static_cast<tfBdev_t *>(aligned_alloc(32, sizeof(tfBdev_t)));
    if (tf == nullptr)
        return nullptr;
    memset(&tf->bdev, 0, sizeof(tf->bdev));
    tf->sdio = openCard();
    if (tf->sdio == nullptr) {
        free(tf);
        return nullptr;
    }
    tf->lock = osiMutexCreate();
    if (tf->lock == nullptr) {
        closeCard(tf->sdio);
        free(tf);
        return nullptr;
    }
    blockDevice_t *dev = &tf->bdev;
    dev->ops.read = prvTflashRead;
    dev->ops.write = prvTflashWrite;
    dev->ops.destroy = prvTflashDestroy;
    dev->type_id = drvSdioGetType(tf->sdio);
    dev->block_size = kBlockSize;
    dev->block_count = drvSdioGetBlockNum(tf->sdio);
    dev->block_device_type = BLOCK_DEVICE_TYPE_SDCARD;
    dev->part_num = 0;
    dev->priv = tf;
    return dev;
}

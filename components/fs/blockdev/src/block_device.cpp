/* Generic block device calls and windows over another device. */
#include <stdlib.h>

#include "block_device.h"
#include "osi_api.h"

namespace {

// Passes each generic call to the device's slot table and builds windows, devices whose slots
// shift the block number and call the generic functions again on the parent. Windows can therefore
// be stacked, and a slot missing in the parent comes back through the window as -OSI_ENOSYS.
// Device and window record share one allocation with dev first, so the pointer handed out is also
// the one partDestroy frees.
struct PartDevice {
    blockDevice_t dev;
    partBlockDevicePriv_t priv;
};

partBlockDevicePriv_t *windowOf(blockDevice_t *dev) { return static_cast<partBlockDevicePriv_t *>(dev->priv); }

int partRead(blockDevice_t *dev, uint64_t nr, int count, void *buf)
{
    partBlockDevicePriv_t *p = windowOf(dev);
    // Block 4 of a window at offset 6 is parent block 10. The parent's answer, a count or an
    // error, is returned unchanged.
    return blockDeviceRead(p->parent, nr + p->offset, count, buf);
}

int partWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data)
{
    partBlockDevicePriv_t *p = windowOf(dev);
    return blockDeviceWrite(p->parent, nr + p->offset, count, data);
}

int partErase(blockDevice_t *dev, uint64_t nr, int count)
{
    partBlockDevicePriv_t *p = windowOf(dev);
    return blockDeviceErase(p->parent, nr + p->offset, count);
}

/* The window only: the parent belongs to whoever created it. */
void partDestroy(blockDevice_t *dev) { osiFree(dev); }

} // namespace

extern "C" int blockDeviceRead(blockDevice_t *dev, uint64_t nr, int count, void *buf)
{
    if (dev == nullptr)
        return -OSI_EINVAL;
    if (dev->ops.read == nullptr)
        return -OSI_ENOSYS;
    return dev->ops.read(dev, nr, count, buf);
}

extern "C" int blockDeviceWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data)
{
    if (dev == nullptr)
        return -OSI_EINVAL;
    if (dev->ops.write == nullptr)
        return -OSI_ENOSYS;
    return dev->ops.write(dev, nr, count, data);
}

extern "C" int blockDeviceErase(blockDevice_t *dev, uint64_t nr, int count)
{
    if (dev == nullptr)
        return -OSI_EINVAL;
    if (dev->ops.erase == nullptr)
        return -OSI_ENOSYS;
    return dev->ops.erase(dev, nr, count);
}

extern "C" int blockDeviceStat(blockDevice_t *dev, blockDeviceStat_t *out)
{
    if (dev == nullptr || out == nullptr)
        return -OSI_EINVAL;
    if (dev->ops.stat == nullptr)
        return -OSI_ENOSYS;
    return dev->ops.stat(dev, out);
}

extern "C" void blockDeviceDestroy(blockDevice_t *dev)
{
    if (dev != nullptr && dev->ops.destroy != nullptr)
        dev->ops.destroy(dev);
}

extern "C" blockDevice_t *partBlockDeviceCreate(blockDevice_t *parent, uint64_t offset, uint64_t count)
{
    // Subtracting after the offset check avoids the wrap that offset + count could have. With 16
    // parent blocks, offset 6 and count 10 pass (10 <= 10), while offset 2 and count UINT64_MAX
    // fail against 14.
    if (parent == nullptr || offset > parent->block_count || count > parent->block_count - offset)
        return nullptr;
    auto *part = static_cast<PartDevice *>(osiCalloc(1, sizeof(PartDevice)));
    if (part == nullptr)
        return nullptr;
    part->priv.parent = parent;
    part->priv.offset = offset;
    part->priv.count = count;
    part->dev.ops.read = partRead;
    part->dev.ops.write = partWrite;
    part->dev.ops.erase = partErase;
    // Statistics are not forwarded: blockDeviceStat on a window gives -OSI_ENOSYS even when the
    // parent keeps them.
    part->dev.ops.stat = nullptr;
    part->dev.ops.destroy = partDestroy;
    part->dev.block_size = parent->block_size;
    part->dev.block_count = count;
    part->dev.block_device_type = parent->block_device_type;
    part->dev.part_num = parent->part_num;
    part->dev.priv = &part->priv;
    part->dev.type_id = parent->type_id;
    return &part->dev;
}

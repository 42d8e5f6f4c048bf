/* Block devices: the generic calls, windows over a parent device, and the
 * registry of named devices. A RAM device stands in for real storage. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "block_device.h"
#include "osi_api.h"
#include "sim_harness.h"

namespace {

// Checks the generic calls, the windows and the registry against devices kept in RAM, whose read,
// write and erase slots log each request before acting on it. The tests compare the logged block
// numbers, the stored bytes and the destroy counters with the expected ones. Bodies that allocate
// or use the registry go through run, which executes them in the simulated firmware; the first
// test does neither and calls directly.
constexpr uint32_t kBlockSize = 64;

/* A device over RAM that records its calls; any slot can be left out. */
struct RamDevice {
    blockDevice_t dev;
    uint8_t data[16 * kBlockSize];
    struct Call {
        char op;
        uint64_t nr;
        int count;
    } calls[16];
    int callCount;
    // A counter, not a flag, so that destroying a device twice would show. ramDestroy frees
    // nothing, as the devices are static.
    int destroyed;

    void record(char op, uint64_t nr, int count)
    {
        // Calls after the sixteenth are dropped, which keeps callCount within the array.
        if (callCount < 16)
            calls[callCount++] = {op, nr, count};
    }
};

RamDevice *ramOf(blockDevice_t *dev) { return static_cast<RamDevice *>(dev->priv); }

int ramRead(blockDevice_t *dev, uint64_t nr, int count, void *buf)
{
    RamDevice *r = ramOf(dev);
    // Logged before the range check, so refused requests appear in the log too.
    r->record('r', nr, count);
    if (nr + count > dev->block_count)
        return -OSI_EINVAL;
    memcpy(buf, r->data + nr * kBlockSize, size_t(count) * kBlockSize);
    return count;
}

int ramWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data)
{
    RamDevice *r = ramOf(dev);
    r->record('w', nr, count);
    if (nr + count > dev->block_count)
        return -OSI_EINVAL;
    memcpy(r->data + nr * kBlockSize, data, size_t(count) * kBlockSize);
    return count;
}

int ramErase(blockDevice_t *dev, uint64_t nr, int count)
{
    RamDevice *r = ramOf(dev);
    r->record('e', nr, count);
    if (nr + count > dev->block_count)
        return -OSI_EINVAL;
    // Erased bytes become 0xff, which sets them apart from the zeros initRam leaves.
    memset(r->data + nr * kBlockSize, 0xff, size_t(count) * kBlockSize);
    return count;
}

int ramStat(blockDevice_t *, blockDeviceStat_t *out)
{
    *out = {1, 2, 3, 4, 5};
    return 0;
}

void ramDestroy(blockDevice_t *dev) { ramOf(dev)->destroyed++; }

// Clears the data, the log and the destroy counter along with the device, since static devices
// would otherwise keep state when a test is repeated. With `full` false the slots stay null from
// the memset, but the size fields are still set, so windows can be created over such a device.
void initRam(RamDevice *r, bool full = true)
{
    memset(r, 0, sizeof(*r));
    r->dev.block_size = kBlockSize;
    r->dev.block_count = 16;
    // The way back from the generic device to its record, used by ramOf in the slots.
    r->dev.priv = r;
    r->dev.type_id = 0x1234;
    if (full)
        r->dev.ops = {ramRead, ramWrite, ramErase, ramStat, ramDestroy};
}

// Fails the calling test when the body does not finish or panics. An ASSERT inside the body leaves
// only that lambda, so whatever follows run in the test still executes.
sim::RunResult run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    return r;
}

TEST(BlockDevice, GenericCallsForwardOrReportMissingSlots)
{
    static RamDevice ram;
    initRam(&ram);
    uint8_t buf[2 * kBlockSize];
    memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(blockDeviceWrite(&ram.dev, 3, 2, buf), 2);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(blockDeviceRead(&ram.dev, 3, 2, buf), 2);
    // The buffer was cleared before the read, and this is the last byte of the second block, so
    // 0x5a shows that both blocks came back.
    EXPECT_EQ(buf[2 * kBlockSize - 1], 0x5a);
    EXPECT_EQ(blockDeviceErase(&ram.dev, 4, 1), 1);
    // Block 4 held 0x5a from the two-block write at 3, so 0xff can only come from the erase.
    EXPECT_EQ(ram.data[4 * kBlockSize], 0xff);
    EXPECT_EQ(blockDeviceRead(&ram.dev, 15, 2, buf), -OSI_EINVAL); /* the device's own answer */
    blockDeviceStat_t st{};
    EXPECT_EQ(blockDeviceStat(&ram.dev, &st), 0);
    EXPECT_EQ(st.max_erase_count, 5u);
    blockDeviceDestroy(&ram.dev);
    EXPECT_EQ(ram.destroyed, 1);

    static RamDevice empty;
    initRam(&empty, false);
    // The literal also pins the value of OSI_ENOSYS: giving the constant another number fails
    // here.
    EXPECT_EQ(blockDeviceRead(&empty.dev, 0, 1, buf), -88);
    EXPECT_EQ(blockDeviceWrite(&empty.dev, 0, 1, buf), -88);
    EXPECT_EQ(blockDeviceErase(&empty.dev, 0, 1), -88);
    EXPECT_EQ(blockDeviceStat(&empty.dev, &st), -OSI_ENOSYS);
    blockDeviceDestroy(&empty.dev); /* nothing to call */
    blockDeviceDestroy(nullptr);
    EXPECT_EQ(blockDeviceRead(nullptr, 0, 1, buf), -OSI_EINVAL);
}

TEST(BlockDevice, WindowOverAParent)
{
    run([] {
        static RamDevice parent;
        initRam(&parent);
        EXPECT_EQ(partBlockDeviceCreate(&parent.dev, 7, 10), nullptr); /* 17 > 16 */
        EXPECT_EQ(partBlockDeviceCreate(nullptr, 0, 1), nullptr);
        // An offset past the parent's 16 blocks is refused even for an empty window.
        EXPECT_EQ(partBlockDeviceCreate(&parent.dev, 17, 0), nullptr);
        EXPECT_EQ(partBlockDeviceCreate(&parent.dev, UINT64_MAX, 2), nullptr); /* no wrap-around */
        EXPECT_EQ(partBlockDeviceCreate(&parent.dev, 2, UINT64_MAX), nullptr);

        // Ends exactly at the parent's end, 6 + 10 = 16, the largest count possible at this
        // offset.
        blockDevice_t *w = partBlockDeviceCreate(&parent.dev, 6, 10);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->block_size, kBlockSize);
        EXPECT_EQ(w->block_count, 10u);
        auto *priv = static_cast<partBlockDevicePriv_t *>(w->priv);
        EXPECT_EQ(priv->parent, &parent.dev);
        EXPECT_EQ(priv->offset, 6u);
        EXPECT_EQ(priv->count, 10u);
        /* One allocation: the window record follows the device record. */
        EXPECT_EQ(reinterpret_cast<uint8_t *>(priv), reinterpret_cast<uint8_t *>(w) + sizeof(blockDevice_t));

        uint8_t block[kBlockSize];
        memset(block, 0x33, sizeof(block));
        EXPECT_EQ(blockDeviceWrite(w, 0, 1, block), 1);
        EXPECT_EQ(parent.data[6 * kBlockSize], 0x33);
        // The block just before the window must stay untouched.
        EXPECT_EQ(parent.data[5 * kBlockSize], 0x00);
        // The last block of the window is the last of the parent: 9 + 6 = 15.
        EXPECT_EQ(blockDeviceRead(w, 9, 1, block), 1);
        // Window blocks 2 to 4 are parent blocks 8 to 10. The checks below look at the first and
        // last erased byte and at the first byte of block 11, which must still be zero.
        EXPECT_EQ(blockDeviceErase(w, 2, 3), 3);
        EXPECT_EQ(parent.data[8 * kBlockSize], 0xff);
        EXPECT_EQ(parent.data[11 * kBlockSize - 1], 0xff);
        EXPECT_EQ(parent.data[11 * kBlockSize], 0x00);
        // Exactly three also shows that the refused creations above never reached the parent's
        // slots.
        ASSERT_EQ(parent.callCount, 3);
        EXPECT_EQ(parent.calls[0].op, 'w');
        EXPECT_EQ(parent.calls[0].nr, 6u);
        EXPECT_EQ(parent.calls[1].op, 'r');
        EXPECT_EQ(parent.calls[1].nr, 15u);
        EXPECT_EQ(parent.calls[2].op, 'e');
        EXPECT_EQ(parent.calls[2].nr, 8u);
        EXPECT_EQ(parent.calls[2].count, 3);

        blockDeviceStat_t st;
        // The parent does have a stat slot, so this answer comes from the window's own empty one.
        EXPECT_EQ(blockDeviceStat(w, &st), -OSI_ENOSYS);

        /* A window of a window, and a window over a device without slots. */
        blockDevice_t *inner = partBlockDeviceCreate(w, 4, 6);
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(blockDeviceRead(inner, 0, 1, block), 1);
        // The offsets add up: block 0 becomes 4 in `w`, then 4 + 6 = 10 in the parent.
        EXPECT_EQ(parent.calls[3].nr, 10u);
        static RamDevice bare;
        initRam(&bare, false);
        blockDevice_t *overBare = partBlockDeviceCreate(&bare.dev, 0, 16);
        ASSERT_NE(overBare, nullptr);
        // The window has a read slot of its own; the error is the one from the parent's empty
        // slot, passed back.
        EXPECT_EQ(blockDeviceRead(overBare, 0, 1, block), -88);

        /* Destroying a window leaves its parent alone. */
        blockDeviceDestroy(inner);
        blockDeviceDestroy(w);
        blockDeviceDestroy(overBare);
        EXPECT_EQ(parent.destroyed, 0);
        EXPECT_EQ(blockDeviceRead(&parent.dev, 6, 1, block), 1);
        // The buffer last received erased block 10, all 0xff, so 0x33 must come from this read of
        // parent block 6.
        EXPECT_EQ(block[0], 0x33);
    });
}

TEST(BlockDevice, DestroyingAWindowFreesItsOneAllocation)
{
#if defined(SIM_SANITIZE)
    GTEST_SKIP() << "the sanitizer owns malloc: the firmware heap is not used";
#endif
    run([] {
        static RamDevice parent;
        initRam(&parent);
        osiMemPoolStat_t before, during, after;
        ASSERT_TRUE(osiMemPoolStat(nullptr, &before));
        blockDevice_t *w = partBlockDeviceCreate(&parent.dev, 1, 2);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(osiMemPoolStat(nullptr, &during));
        EXPECT_LT(during.avail_size, before.avail_size);
        // The 32 spare bytes leave the allocator room for its own overhead on top of the two
        // records.
        EXPECT_LE(before.avail_size - during.avail_size, sizeof(blockDevice_t) + sizeof(partBlockDevicePriv_t) + 32);
        blockDeviceDestroy(w);
        ASSERT_TRUE(osiMemPoolStat(nullptr, &after));
        // Equal sizes show that the single free gave back both records.
        EXPECT_EQ(after.avail_size, before.avail_size);
    });
}

TEST(BlockDevice, RegistryFindsTheNewestByName)
{
    run([] {
        static RamDevice a, b, c;
        initRam(&a);
        initRam(&b);
        initRam(&c);
        const uint32_t fsys = OSI_MAKE_TAG('F', 'S', 'Y', 'S');
        const uint32_t fmod = OSI_MAKE_TAG('F', 'M', 'O', 'D');
        const uint32_t fbd2 = OSI_MAKE_TAG('F', 'B', 'D', '2');
        const uint32_t bprt = OSI_MAKE_TAG('B', 'P', 'R', 'T');

        // Needs an empty registry at the start. The list is global, so a test that registers
        // devices has to end with bdevRegistryDestroyAll.
        EXPECT_EQ(bdevRegistryFind(fsys), nullptr);
        EXPECT_EQ(bdevRegistryAdd(fbd2, fsys, nullptr), -OSI_EINVAL);
        EXPECT_EQ(bdevRegistryAdd(fbd2, fsys, &a.dev), 0);
        EXPECT_EQ(bdevRegistryAdd(fbd2, fmod, &b.dev), 0);
        EXPECT_EQ(bdevRegistryFind(fsys), &a.dev);
        EXPECT_EQ(bdevRegistryFind(fmod), &b.dev);
        EXPECT_EQ(bdevRegistryFind(OSI_MAKE_TAG('F', 'S', 'Y', 'X')), nullptr);

        /* The same name again: the newest wins; the same device twice is refused. */
        EXPECT_EQ(bdevRegistryAdd(bprt, fsys, &c.dev), 0);
        EXPECT_EQ(bdevRegistryFind(fsys), &c.dev);
        EXPECT_EQ(bdevRegistryFindNode(fsys)->type, bprt);
        // Duplicates are judged by the device and not by its name, so a new name does not help.
        EXPECT_EQ(bdevRegistryAdd(fbd2, OSI_MAKE_TAG('O', 'T', 'H', 'R'), &a.dev), -OSI_EEXIST);

        /* Taking the newest out uncovers the older one. */
        EXPECT_EQ(bdevRegistryRemove(&c.dev), 0);
        EXPECT_EQ(bdevRegistryRemove(&c.dev), -OSI_ENOENT);
        EXPECT_EQ(bdevRegistryFind(fsys), &a.dev);
        EXPECT_EQ(bdevRegistryFindNode(fsys)->type, fbd2);
        // Removing only unlinks the device; destroying it is again up to the caller.
        EXPECT_EQ(c.destroyed, 0);

        /* Destroying all destroys every registered device once, newest first. */
        EXPECT_EQ(bdevRegistryAdd(bprt, fsys, &c.dev), 0);
        bdevRegistryDestroyAll();
        EXPECT_EQ(a.destroyed, 1);
        EXPECT_EQ(b.destroyed, 1);
        EXPECT_EQ(c.destroyed, 1);
        EXPECT_EQ(bdevRegistryFind(fsys), nullptr);
        EXPECT_EQ(bdevRegistryFind(fmod), nullptr);
        bdevRegistryDestroyAll(); /* empty: nothing happens */
        // Still 1, as the first pass left no node through which the device could be reached again.
        EXPECT_EQ(a.destroyed, 1);
    });
}

/* Newest first: a device registered on top of another (a window over its
 * parent) is destroyed before the one it uses. */
TEST(BlockDevice, RegistryDestroysNewestFirst)
{
    static char order[4];
    static int n;
    n = 0;
    run([] {
        static RamDevice parent, child;
        initRam(&parent);
        initRam(&child);
        // The slot takes a plain function pointer, to which only a lambda without captures
        // converts. That is why `order` and `n` are static.
        parent.dev.ops.destroy = [](blockDevice_t *) { order[n++] = 'p'; };
        child.dev.ops.destroy = [](blockDevice_t *) { order[n++] = 'c'; };
        EXPECT_EQ(bdevRegistryAdd(OSI_MAKE_TAG('F', 'B', 'D', '2'), OSI_MAKE_TAG('P', 'A', 'R', 'T'), &parent.dev), 0);
        EXPECT_EQ(bdevRegistryAdd(OSI_MAKE_TAG('B', 'P', 'R', 'T'), OSI_MAKE_TAG('S', 'U', 'B', ' '), &child.dev), 0);
        bdevRegistryDestroyAll();
    });
    // Checked first, so that the entries compared below are known to have been written.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(order[0], 'c');
    EXPECT_EQ(order[1], 'p');
}

} // namespace

/* The efuse array: the shared open/close protocol, single hardware accesses
 * and the cached batch interface. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('E', 'F', 'U', 'S')
#include "hal_efuse.h"

#include <string.h>

#include "hal_mailbox.h"
#include "hal_spinlock.h"
#include "osi_api.h"
#include "osi_bitmap.h"

// Reads and programs the efuse array in three layers. hardwareRead and hardwareWrite drive the
// controller registers, the single and double block calls expose them directly, and
// halEfuseReadWrite runs a list of operations on top with gEfuseCache as shared state. A cached
// read touches the hardware only on a miss; a cached write checks the lock words first and
// afterwards drops the copies it made stale. The array has to be open around hardware accesses: a
// batch opens it on first need and closes it when it ends. Opening is tracked by owner bits in a
// mailbox word under a hardware spinlock.
halEfuseCache_t gEfuseCache;

namespace {

// Holds the owner bits of the open protocol. Access it only while holding HAL_SPINLOCK_ID_EFUSE,
// because changing one bit rewrites the whole word.
hal::Reg<> &openWord() { return *reinterpret_cast<hal::Reg<> *>(HAL_MAILBOX_WORD_ADDRESS(HAL_MAILBOX_WORD_EFUSE_OPEN)); }

void selectMode(bool doubleBit)
{
    auto &ctrl = hal::efuseCtrl();
    uint32_t mode = ctrl.mode;
    // Only the double bit may change here; EFUSE_MODE_ENABLE, set by halEfuseOpen, lives in the
    // same register and must survive.
    ctrl.mode = doubleBit ? (mode | EFUSE_MODE_DOUBLE) : (mode & ~EFUSE_MODE_DOUBLE);
}

bool hardwareRead(bool doubleBit, uint32_t block, uint32_t *val)
{
    // Block numbers depend on the mode: double block n covers single blocks 2n and 2n + 1, so each
    // mode has its own limit.
    uint32_t count = doubleBit ? HAL_EFUSE_DOUBLE_COUNT : HAL_EFUSE_SINGLE_COUNT;
    if (val == nullptr || block >= count)
        return false;
    selectMode(doubleBit);
    *val = hal::efuseData(block);
    // The status belongs to the access just made, so *val has already been overwritten when this
    // returns false.
    return hal::efuseCtrl().err_status == 0;
}

bool hardwareWrite(bool doubleBit, uint32_t block, uint32_t val)
{
    uint32_t count = doubleBit ? HAL_EFUSE_DOUBLE_COUNT : HAL_EFUSE_SINGLE_COUNT;
    if (block >= count)
        return false;
    auto &ctrl = hal::efuseCtrl();
    selectMode(doubleBit);
    // Programming stays enabled only around the one data store, with 4 + 5 = 9 us of delay before
    // it and 4 + 6 = 10 us after it.
    ctrl.prog_ctrl = EFUSE_PROG_ENABLE;
    osiDelayUS(4);
    osiDelayUS(5);
    hal::efuseData(block) = val;
    osiDelayUS(4);
    osiDelayUS(6);
    ctrl.prog_ctrl = 0;
    return ctrl.err_status == 0;
}

/* ---- the cached batch ---- */

struct Batch {
    // Stays false while the cache answers everything, so such a batch neither opens the array nor
    // takes the spinlock.
    bool opened = false;

    void ensureOpen()
    {
        if (!opened) {
            halEfuseOpen();
            opened = true;
        }
    }

    // Runs on every return path of halEfuseReadWrite, so a batch that stops at a failed operation
    // still closes the array.
    ~Batch()
    {
        if (opened)
            halEfuseClose();
    }
};

halEfuseCache_t &cache()
{
    halEfuseCache_t &c = gEfuseCache;
    // First use clears the whole structure. Anything stored in it while init is false is lost,
    // including the unreadable and unwritable bitmaps.
    if (!c.init) {
        memset(&c, 0, sizeof(c));
        c.init = true;
    }
    return c;
}

bool readSingle(Batch &batch, uint32_t block, uint32_t *val)
{
    halEfuseCache_t &c = cache();
    if (val == nullptr || block >= HAL_EFUSE_SINGLE_COUNT || osiBitmapIsSet(c.unreadable, block))
        return false;
    if (!osiBitmapIsSet(c.single_bitmap, block)) {
        batch.ensureOpen();
        uint32_t v;
        // A failed read leaves the bitmap bit clear, so the next request tries the hardware again.
        if (!halEfuseSingleRead(block, &v))
            return false;
        c.read_count++;
        c.single_data[block] = v;
        osiBitmapSet(c.single_bitmap, block);
    }
    *val = c.single_data[block];
    return true;
}

bool readDouble(Batch &batch, uint32_t block, uint32_t *val)
{
    halEfuseCache_t &c = cache();
    // Either half being unreadable refuses the pair: double block 5 checks bits 10 and 11.
    if (val == nullptr || block >= HAL_EFUSE_DOUBLE_COUNT || osiBitmapIsSet(c.unreadable, 2 * block) ||
        osiBitmapIsSet(c.unreadable, 2 * block + 1))
        return false;
    if (!osiBitmapIsSet(c.double_bitmap, block)) {
        batch.ensureOpen();
        uint32_t v;
        if (!halEfuseDoubleRead(block, &v))
            return false;
        c.read_count++;
        c.double_data[block] = v;
        osiBitmapSet(c.double_bitmap, block);
    }
    *val = c.double_data[block];
    return true;
}

/* True when single block `block` may be programmed: its lock bit is clear. */
bool writable(Batch &batch, uint32_t block)
{
    if (osiBitmapIsSet(cache().unwritable, block))
        return false;
    uint32_t lockWord;
    // The lock bits fill the first single blocks, 32 to a word: block 70 is guarded by bit 6 of
    // block 2. If the lock word cannot be read, the write is refused.
    if (!readSingle(batch, block / 32, &lockWord))
        return false;
    return (lockWord & (1u << (block % 32))) == 0;
}

void forgetSingle(uint32_t block)
{
    osiBitmapClear(cache().single_bitmap, block);
    // The double copy holds this block and its neighbour, so it is stale too: writing single block
    // 7 drops double block 3.
    osiBitmapClear(cache().double_bitmap, block / 2);
}

bool writeSingle(Batch &batch, uint32_t block, uint32_t val)
{
    if (block >= HAL_EFUSE_SINGLE_COUNT || !writable(batch, block))
        return false;
    batch.ensureOpen();
    OSI_LOGI("efuse write single block %u value 0x%08x", unsigned(block), unsigned(val));
    bool ok = halEfuseSingleWrite(block, val);
    // Done even when the write failed, since the block's contents are then uncertain. Lock words
    // are forgotten the same way, so the next writable() call sees a new lock.
    forgetSingle(block);
    return ok;
}

bool writeDouble(Batch &batch, uint32_t block, uint32_t val)
{
    // Both halves must be unlocked before anything is programmed.
    if (block >= HAL_EFUSE_DOUBLE_COUNT || !writable(batch, 2 * block) || !writable(batch, 2 * block + 1))
        return false;
    batch.ensureOpen();
    OSI_LOGI("efuse write double block %u value 0x%08x", unsigned(block), unsigned(val));
    bool ok = halEfuseDoubleWrite(block, val);
    forgetSingle(2 * block);
    forgetSingle(2 * block + 1);
    return ok;
}

bool runOne(Batch &batch, halEfuseReadWriteOp_t &op)
{
    switch (op.op) {
    case HAL_EFUSE_OP_DOUBLE_READ:
        return readDouble(batch, op.block_index, op.rval);
    case HAL_EFUSE_OP_SINGLE_WRITE:
        return writeSingle(batch, op.block_index, op.val);
    case HAL_EFUSE_OP_DOUBLE_WRITE:
        return writeDouble(batch, op.block_index, op.val);
    // Any op value without a case of its own runs as a single read, which cannot program anything.
    default:
        return readSingle(batch, op.block_index, op.rval);
    }
}

} // namespace

extern "C" void halEfuseOpen(void)
{
    uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_EFUSE);
    uint32_t owners = openWord();
    // Only the first owner unlocks and enables the controller; a later one just adds its bit.
    if (owners == 0) {
        auto &ctrl = hal::efuseCtrl();
        ctrl.write_enable = EFUSE_UNLOCK_VALUE;
        ctrl.mode = ctrl.mode | EFUSE_MODE_ENABLE;
        osiDelayUS(EFUSE_OPEN_SETTLE_US);
    }
    // The bit is a flag and not a count: one halEfuseClose undoes any number of opens from this
    // side.
    openWord() = owners | HAL_EFUSE_OPEN_BIT_AP;
    halHwspinlockRelease(state, HAL_SPINLOCK_ID_EFUSE);
}

extern "C" void halEfuseClose(void)
{
    uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_EFUSE);
    uint32_t owners = openWord() & ~HAL_EFUSE_OPEN_BIT_AP;
    openWord() = owners;
    // The controller is shut down only when no owner remains. The test shares one lock hold with
    // the bit's removal, so another owner cannot open in between.
    if (owners == 0) {
        auto &ctrl = hal::efuseCtrl();
        ctrl.mode = ctrl.mode & ~EFUSE_MODE_ENABLE;
        ctrl.write_enable = 0;
        osiDelayUS(EFUSE_CLOSE_SETTLE_US);
    }
    halHwspinlockRelease(state, HAL_SPINLOCK_ID_EFUSE);
}

extern "C" bool halEfuseSingleRead(uint32_t block, uint32_t *val) { return hardwareRead(false, block, val); }

extern "C" bool halEfuseDoubleRead(uint32_t block, uint32_t *val) { return hardwareRead(true, block, val); }

// Bypasses the lock check and the cache: the caller opens the array itself.
extern "C" bool halEfuseSingleWrite(uint32_t block, uint32_t val) { return hardwareWrite(false, block, val); }

extern "C" bool halEfuseDoubleWrite(uint32_t block, uint32_t val) { return hardwareWrite(true, block, val); }

extern "C" bool halEfuseReadWrite(halEfuseReadWriteOp_t *ops, uint32_t count)
{
    if (ops == nullptr)
        return false;
    Batch batch;
    // Stops at the first failure, leaving earlier operations done, writes included. A count of 0
    // succeeds without opening the array.
    for (uint32_t i = 0; i < count; i++) {
        if (!runOne(batch, ops[i]))
            return false;
    }
    return true;
}

extern "C" uint32_t halEfuseCount(void) { return HAL_EFUSE_SINGLE_COUNT; }

extern "C" void halEfuseCacheInvalidateAll(void)
{
    // Only the validity bits go; the unreadable and unwritable bitmaps and read_count are kept.
    halEfuseCache_t &c = cache();
    memset(c.single_bitmap, 0, sizeof(c.single_bitmap));
    memset(c.double_bitmap, 0, sizeof(c.double_bitmap));
}

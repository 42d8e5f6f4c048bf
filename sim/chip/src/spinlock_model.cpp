/* Model of the hardware spinlocks; see sim_spinlock.h. */
#include <array>
#include <mutex>

#include "hal_spinlock.h"
#include "sim_spinlock.h"

namespace sim::spinlock {

namespace {

// A timed hold that has run out still shows the modem as holder until settle() runs, so the paths
// that grant a lock call settle() before testing it.
struct Lock {
    Holder holder = Holder::None;
    Tick releaseAt = 0; /* a timed hold of the modem side ends then (0: none) */
    Stats stats;
};

/* A timed hold ends when looked at after its time, so that it ends on
 * either clock whoever polls. */
void settle(Lock &l)
{
    if (l.holder == Holder::Modem && l.releaseAt != 0 && clock().now() >= l.releaseAt) {
        l.holder = Holder::None;
        l.releaseAt = 0;
    }
}

class SpinlockModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        Lock *l = lockAt(offset);
        if (l == nullptr)
            return 0;
        // Without this, a modem hold whose time has passed would still answer busy.
        settle(*l);
        // The read itself is the attempt to take the lock: 0 means taken, 1 means busy. A second
        // read while Ap already holds it also returns 1, so the lock does not nest.
        if (l->holder != Holder::None) {
            l->stats.apBusyReads++;
            return 1;
        }
        l->holder = Holder::Ap;
        l->stats.apTakes++;
        return 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        Lock *l = lockAt(offset);
        if (l == nullptr || value != HAL_SPINLOCK_RELEASE_KEY)
            return;
        l->stats.apReleases++;
        // Tested before free() clears the holder. The release goes through whoever holds the lock.
        if (l->holder == Holder::Modem)
            l->stats.apReleasesOfModem++;
        free(*l);
    }

    void reset() override
    {
        for (auto &l : locks_)
            l = Lock();
    }

    Lock *byId(unsigned id) { return id < locks_.size() ? &locks_[id] : nullptr; }

    void free(Lock &l)
    {
        // Cleared with the holder, because modemTryAcquire() does not set it and a leftover time
        // would end that later hold early.
        l.releaseAt = 0;
        l.holder = Holder::None;
    }

private:
    // One 32-bit word per lock: offset 8 is lock 2, while offset 6 or one past the last lock gives
    // null.
    Lock *lockAt(uint32_t offset) { return (offset & 3) == 0 ? byId(offset / 4) : nullptr; }

    std::array<Lock, HAL_SPINLOCK_COUNT> locks_;
};

SpinlockModel gModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_SPINLOCK_BASE, HAL_SPINLOCK_COUNT * 4, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

Holder holder(unsigned id)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Lock *l = gModel.byId(id);
    if (l == nullptr)
        return Holder::None;
    // Looking here neither takes the lock nor counts as a busy read.
    settle(*l);
    return l->holder;
}

bool modemTryAcquire(unsigned id)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Lock *l = gModel.byId(id);
    if (l != nullptr)
        settle(*l);
    if (l == nullptr || l->holder != Holder::None)
        return false;
    l->holder = Holder::Modem;
    l->stats.modemTakes++;
    return true;
}

void modemRelease(unsigned id)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Lock *l = gModel.byId(id);
    // An Ap hold is left alone.
    if (l != nullptr && l->holder == Holder::Modem)
        gModel.free(*l);
}

bool modemHoldFor(unsigned id, Tick ticks)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Lock *l = gModel.byId(id);
    if (l != nullptr)
        settle(*l);
    if (l == nullptr || l->holder != Holder::None)
        return false;
    l->holder = Holder::Modem;
    l->stats.modemTakes++;
    // With now at 1000 and 50 ticks, the first settle() at 1050 or later frees the lock; 0 ticks
    // holds it until a release.
    l->releaseAt = ticks != 0 ? clock().now() + ticks : 0;
    return true;
}

Stats stats(unsigned id)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Lock *l = gModel.byId(id);
    return l != nullptr ? l->stats : Stats();
}

} // namespace sim::spinlock

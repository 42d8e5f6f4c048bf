/* Hardware spinlocks: busy waits bounded on the 2 MHz counter. */
#include "hal_spinlock.h"

#include "hal_reg.h"
#include "hal_timer.h"
#include "osi_irq.h"
#include "osi_panic.h"

namespace {

struct SpinlockRegs {
    hal::Reg<> lock[HAL_SPINLOCK_COUNT];
};

SpinlockRegs &spinlocks() { return *reinterpret_cast<SpinlockRegs *>(REG_SPINLOCK_BASE); }

hal::Reg<> &lockRegister(uint32_t id)
{
    /* A lock number outside the block is a programming error. */
    if (id >= HAL_SPINLOCK_COUNT)
        osiPanic();
    return spinlocks().lock[id];
}

bool tryTake(hal::Reg<> &reg) { return reg.read() == 0; }

uint32_t counterNow() { return hal::hwTimer().hwtimer_curval_l; }

bool expired(uint32_t start, uint32_t timeout_us)
{
    return uint32_t(counterNow() - start) > timeout_us * (CONFIG_HWTICK_FREQ / 1000000u);
}

} // namespace

extern "C" uint32_t halHwspinlockAcquire(uint32_t id)
{
    hal::Reg<> &reg = lockRegister(id);
    uint32_t start = counterNow();
    for (;;) {
        /* The time is read before the lock: a wait held up between the two
         * reads (an interrupt, a busy host) takes a lock freed meanwhile
         * rather than giving up on it. */
        const bool late = expired(start, HAL_SPINLOCK_TIMEOUT_US);
        /* Interrupts stay masked from the successful read until the
         * release, so no handler of this processor can ask for the lock. */
        uint32_t state = osiEnterCritical();
        if (tryTake(reg))
            return state;
        osiExitCritical(state);
        if (late)
            osiPanic();
    }
}

extern "C" void halHwspinlockRelease(uint32_t state, uint32_t id)
{
    lockRegister(id) = HAL_SPINLOCK_RELEASE_KEY;
    osiExitCritical(state);
}

extern "C" bool halHwspinlockAcquireInCritical(uint32_t id)
{
    hal::Reg<> &reg = lockRegister(id);
    uint32_t start = counterNow();
    for (;;) {
        const bool late = expired(start, HAL_SPINLOCK_CRITICAL_TIMEOUT_US); /* first: see above */
        if (tryTake(reg))
            return true;
        if (late)
            return false;
    }
}

extern "C" void halHwspinlockReleaseInCritical(uint32_t id) { lockRegister(id) = HAL_SPINLOCK_RELEASE_KEY; }

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim_chip.h"

namespace sim {

namespace {
long futex(std::atomic<int> *word, int op, int value, const struct timespec *timeout = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}
} // namespace

constinit ChipLock gChipLock;

/* Another thread holds the lock: mark it contended and sleep until the
 * holder's unlock wakes us. */
void ChipLock::lockContended()
{
    while (state_.exchange(2, std::memory_order_acquire) != 0)
        futex(&state_, FUTEX_WAIT, 2);
}

void ChipLock::wakeOne() { futex(&state_, FUTEX_WAKE, 1); }

bool ChipCondition::waitNs(std::unique_lock<ChipLock> &lock, int64_t ns)
{
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const int seen = sequence_.load(std::memory_order_seq_cst);
    lock.unlock();
    long r;
    if (ns < 0) {
        r = futex(&sequence_, FUTEX_WAIT, seen);
    } else {
        const struct timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
        r = futex(&sequence_, FUTEX_WAIT, seen, &t);
    }
    const bool timedOut = r != 0 && errno == ETIMEDOUT;
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    lock.lock();
    return !timedOut;
}

void ChipCondition::wakeAll() { futex(&sequence_, FUTEX_WAKE, INT32_MAX); }

} // namespace sim

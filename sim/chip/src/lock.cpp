#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim_chip.h"

namespace sim {

namespace {
void futex(std::atomic<int> *word, int op, int value)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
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

} // namespace sim

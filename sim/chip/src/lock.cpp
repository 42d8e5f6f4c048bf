#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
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

/* A wait this long for the lock is a hang, not contention. */
std::atomic<int64_t> gLongWaitMs{60000};
constexpr int64_t kWaitSliceMs = 5000;

/* The reports below write with no allocation: the calling thread may be a
 * firmware thread, whose malloc is the firmware heap's. */
void say(const char *text)
{
    if (write(2, text, strlen(text)) < 0) {
        /* nowhere else to say it */
    }
}

/* The host's name of thread `tid` of this process (the kernel names a
 * task's host thread after the task). */
void threadName(int tid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
    name[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, name, size - 1);
        close(fd);
        name[n > 0 ? n : 0] = '\0';
        if (n > 0 && name[n - 1] == '\n')
            name[n - 1] = '\0';
    }
    if (name[0] == '\0')
        snprintf(name, size, "gone");
}

/* Claimed by the thread that reports; set once its report is written. */
std::atomic<bool> gLongWaitReported{false};
std::atomic<bool> gLongWaitWritten{false};
std::atomic<bool> gNestedWaitReported{false};
} // namespace

constinit ChipLock gChipLock;

void nameHostThread(const char *name)
{
    char shortName[16];
    snprintf(shortName, sizeof(shortName), "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

int ChipLock::cacheTid()
{
    tTid_ = int(syscall(SYS_gettid));
    return tTid_;
}

/* Another thread holds the lock: mark it contended and sleep until the
 * holder's unlock wakes us. A wait of a minute names the holder once. */
void ChipLock::lockContended()
{
    const auto since = std::chrono::steady_clock::now();
    const int64_t longWaitMs = gLongWaitMs.load(std::memory_order_relaxed);
    const int64_t sliceMs = longWaitMs < kWaitSliceMs ? longWaitMs : kWaitSliceMs;
    const struct timespec slice = {time_t(sliceMs / 1000), long(sliceMs % 1000) * 1000000};
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
        futex(&state_, FUTEX_WAIT, 2, &slice);
        if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(longWaitMs) &&
            !gLongWaitReported.exchange(true)) {
            reportLongWait(longWaitMs);
            gLongWaitWritten.store(true);
        }
    }
}

void ChipLock::reportWaitsLongerThan(std::chrono::milliseconds after)
{
    gLongWaitMs.store(after.count(), std::memory_order_relaxed);
    gLongWaitWritten.store(false);
    gLongWaitReported.store(false);
}

bool ChipLock::longWaitReported() { return gLongWaitWritten.load(); }

void ChipLock::reportLongWait(int64_t waitedMs)
{
    const int self = tTid_ != 0 ? tTid_ : cacheTid();
    const int holder = holder_.load(std::memory_order_relaxed);
    char selfName[32], holderName[32], line[256];
    threadName(self, selfName, sizeof(selfName));
    threadName(holder, holderName, sizeof(holderName));
    snprintf(line, sizeof(line),
             "sim: host thread %d (%s) has waited %lld ms for the chip lock, which host thread %d (%s) holds\n",
             self, selfName, static_cast<long long>(waitedMs), holder, holderName);
    say(line);
}

void ChipLock::wakeOne() { futex(&state_, FUTEX_WAKE, 1); }

bool ChipCondition::waitNs(std::unique_lock<ChipLock> &lock, int64_t ns)
{
    /* Taken more than once, the lock stays held through the sleep: every
     * other thread stands still until the wait ends (if it ever does). */
    if (ChipLock::depth() != 1 && !gNestedWaitReported.exchange(true)) {
        char line[160];
        snprintf(line, sizeof(line),
                 "sim: a wait under the chip lock taken %d times: the lock stays held while it sleeps\n",
                 ChipLock::depth());
        say(line);
    }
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

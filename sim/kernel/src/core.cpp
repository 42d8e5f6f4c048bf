/* The simulated core: the CPU token, the status register, interrupt entry at
 * preemption points, context switches between host threads, and the life of
 * the machine (boot, stop). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "core.h"
#include "osi_cpu.h"

extern "C" {
volatile uint32_t ulPortInterruptNesting = 0;
volatile uint32_t ulPortYieldRequired = 0;
volatile uint32_t ulPortTaskHasFPUContext = 0;
}

namespace sim::kernel {

Core gCore;
constinit thread_local HostThread *tHost = nullptr;
/* The calling thread holds the CPU. Only the holder changes who holds it
 * (it hands the CPU over), so each thread keeps its own answer: set when it
 * is given the CPU, cleared when it gives it away. The holder alone touches
 * the status register and decides on scheduling, so its kernel calls and
 * register accesses need the chip lock only when something is to be done:
 * an interrupt may be signalled, a better task is ready, or the machine
 * stops. */
constinit thread_local bool tOnCpu = false;
constinit const std::atomic<uint32_t> kNotOnCpu{1};
constinit thread_local const std::atomic<uint32_t> *tAttention = &kNotOnCpu;
/* Set with the machine's stop: the holder's preemption points and the
 * kernel calls look at it without the lock. */
std::atomic<bool> gStopRequested{false};

namespace {

constexpr uint32_t kStackFillWord = 0xa5a5a5a5;
/* The host stack's lowest part stays unfilled and unchecked. */
constexpr uintptr_t kHostStackSlack = 4096;

thread_local uint32_t tLocalCpsr = CPSR_MODE_SYS;

/* A host thread that left the machine: what joins it and the kernel's name
 * for it. */
struct LeftThread {
    pthread_t thread;
    pid_t tid;
};

struct Machine {
    std::atomic<bool> live{false}; /* booted and not yet powered off */
    bool stopping = false;
    StopReason reason = StopReason::None;
    int liveThreads = 0;
    void (*afterStartup)() = nullptr;
    void (*bootEntry)() = nullptr;
    std::vector<HostThread *> *threads = nullptr;
    /* Host threads that left the machine and are not joined yet. A power-off
     * joins them: a thread still on its way out of the C library when the
     * test forks a host tool can leave the child (under qemu-i386) waiting
     * for a lock nobody will free. */
    std::vector<LeftThread> *leftThreads = nullptr;
};
Machine gMachine;

/* Joins the threads that left and have ended by now (their stacks go back
 * to the C library), leaving the others for the power-off. */
void reapEndedThreads()
{
    if (gMachine.leftThreads == nullptr)
        return;
    auto &left = *gMachine.leftThreads;
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const LeftThread &t) { return pthread_tryjoin_np(t.thread, nullptr) == 0; }),
               left.end());
}

/* Joins `left` and waits until the host has let each thread go: under
 * qemu-i386 a join returns once the thread's exit was emulated, while its
 * host thread is still on its way out. */
void joinLeftThreads(const std::vector<LeftThread> &left)
{
    for (const LeftThread &t : left)
        pthread_join(t.thread, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const LeftThread &t : left) {
        const std::string task = "/proc/self/task/" + std::to_string(t.tid);
        while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
            usleep(200);
    }
}

ChipCondition &machineCv()
{
    static ChipCondition cv;
    return cv;
}

bool holdsCpu()
{
    if (tHost == nullptr)
        return false;
    if (tHost->boot)
        return gCore.bootThreadOwnsCpu;
    return gCore.current == tHost->tcb;
}

uint32_t &cpsrRef() { return tOnCpu ? gCore.cpsr : tLocalCpsr; }

void requestStopLocked(StopReason reason)
{
    if (gMachine.stopping)
        return;
    gMachine.stopping = true;
    gMachine.reason = reason;
    gStopRequested.store(true, std::memory_order_relaxed);
    coreAttention();
    if (gMachine.threads != nullptr) {
        for (HostThread *h : *gMachine.threads) {
            h->die = true;
            h->cv.notify_all();
        }
    }
    irqChanged().notify_all();
    machineCv().notify_all();
}

/* ---- stacks ----
 *
 * A task's firmware runs on its host thread's stack. The stack the task
 * declared (its charged size) is scaled by kHostFrameScale for the host's
 * larger frames and for the simulator's own calls that run on the task's
 * stack (kernel calls, interrupt entry); below that depth lies a guard band.
 * The host stack is filled with the pattern below the task's entry, so the
 * deepest touched word gives the high-water mark and the band shows an
 * overrun. */

/* Reads below other frames of this thread: never a sanitizer's business. */
#define SIM_STACK_SCAN __attribute__((noinline, no_sanitize("address")))

uintptr_t guardTop(const HostThread *h) { return h->limit; }

/* Fills the host stack below the caller's frame. A leaf without calls: the
 * words it writes lie below its own stack pointer, which the i386 ABI leaves
 * free. */
SIM_STACK_SCAN void fillBelowHere(HostThread *h)
{
    volatile uint32_t marker = 0;
    uintptr_t top = (reinterpret_cast<uintptr_t>(&marker) - 64) & ~uintptr_t(3);
    for (uintptr_t p = h->fillLow; p < top; p += 4)
        *reinterpret_cast<volatile uint32_t *>(p) = kStackFillWord;
    h->fillHigh = top;
}

/* The lowest address below the task's entry that was ever written. */
SIM_STACK_SCAN uintptr_t deepestTouched(const HostThread *h)
{
    uintptr_t p = h->fillLow;
    while (p < h->fillHigh && *reinterpret_cast<const volatile uint32_t *>(p) == kStackFillWord)
        p += 4;
    return p;
}

#if defined(SIM_SANITIZE)
/* At every switch: four words a step, their differences gathered, no
 * branch per word (the sanitizer's memcmp would look at the band's
 * shadow, which frames gone from it may have left poisoned). */
SIM_STACK_SCAN bool guardBandTouched(const HostThread *h)
{
    static_assert(kStackGuardBytes % 16 == 0, "the band is scanned 16 bytes a step");
    uintptr_t top = guardTop(h);
    uint32_t differs = 0;
    for (uintptr_t p = top - kStackGuardBytes; p < top; p += 16) {
        const volatile uint32_t *w = reinterpret_cast<const volatile uint32_t *>(p);
        differs |= (w[0] ^ kStackFillWord) | (w[1] ^ kStackFillWord) | (w[2] ^ kStackFillWord) |
                   (w[3] ^ kStackFillWord);
    }
    return differs != 0;
}
#else
/* The band as it lies untouched. */
struct GuardPattern {
    uint32_t words[kStackGuardBytes / 4];
    constexpr GuardPattern() : words()
    {
        for (uint32_t &w : words)
            w = kStackFillWord;
    }
};
constexpr GuardPattern kGuardPattern;

/* At every switch: the C library's compare, which takes the band many
 * bytes a step. */
SIM_STACK_SCAN bool guardBandTouched(const HostThread *h)
{
    const void *band = reinterpret_cast<const void *>(guardTop(h) - kStackGuardBytes);
    return memcmp(band, kGuardPattern.words, kStackGuardBytes) != 0;
}
#endif

/* The band written back to its pattern. */
SIM_STACK_SCAN void restoreGuardBand(const HostThread *h)
{
    const uintptr_t top = guardTop(h);
    for (uintptr_t p = top - kStackGuardBytes; p < top; p += 4)
        *reinterpret_cast<volatile uint32_t *>(p) = kStackFillWord;
}

/* Below a preemption point the simulator takes interrupts and switches
 * tasks on the task's host stack. On the chip an interrupt handler runs on
 * the interrupt stack, and the switch in the supervisor exception once the
 * task's registers are saved (which the frame scale allows for): how deep
 * those frames reach is not the task's use, and charging it made the
 * verdict depend on where the host's timing let an interrupt land. While
 * they run, the task's depth is where it entered, and the guard band, found
 * untouched then, is put back when they leave. An overrun by the task
 * itself is still seen: its frames below the limit, or the band written
 * before it entered or after it left.
 *
 * stopCharging marks the task's own frames as ending at `taskDepth`: true
 * when it did (a task thread with a limit, not marked yet, the band
 * untouched), and then resumeCharging must follow. */
bool stopCharging(uintptr_t taskDepth)
{
    HostThread *h = tHost;
    if (h == nullptr || h->limit == 0 || h->unchargedBelow != 0 || taskDepth <= guardTop(h) ||
        taskDepth >= h->stackHigh || guardBandTouched(h))
        return false;
    h->unchargedBelow = taskDepth;
    return true;
}

void resumeCharging()
{
    HostThread *h = tHost;
    restoreGuardBand(h);
    h->unchargedBelow = 0;
}

class SimFramesNotCharged {
public:
    explicit SimFramesNotCharged(uintptr_t taskDepth) : marked_(stopCharging(taskDepth)) {}
    ~SimFramesNotCharged()
    {
        if (marked_)
            resumeCharging();
    }
    SimFramesNotCharged(const SimFramesNotCharged &) = delete;
    SimFramesNotCharged &operator=(const SimFramesNotCharged &) = delete;

private:
    bool marked_;
};

/* The clock's events that fire on a task's thread (a register access moved
 * time onto them) run the models, the chip's hardware: like an interrupt's
 * frames they are not the task's use. */
__attribute__((noinline)) bool eventFramesBegin()
{
    return stopCharging(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

/* Called for the task leaving the CPU, on its own thread. */
void checkHostStack(Tcb *task)
{
    HostThread *h = task->host;
    if (h == nullptr || h->limit == 0 || h->overflowReported)
        return;
    /* Below the depth now, or deeper at some time since the last switch;
     * the depth is the task's own, not that of the simulator's frames
     * beneath it (SimFramesNotCharged). */
    const uintptr_t uncharged = h->unchargedBelow;
    uintptr_t here = uncharged != 0 ? uncharged : reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    /* A call on a stack of its own (osiCallWithStack) leaves the thread's
     * stack where it was: only the guard band tells about that one. */
    const bool onOwnStack = here >= h->stackLow && here < h->stackHigh;
    if ((onOwnStack && here < h->limit) || (uncharged == 0 && guardBandTouched(h))) {
        h->overflowReported = true;
        /* The chip switches tasks in the supervisor exception (the yield's
         * software interrupt, the tick's interrupt), so the hook runs in
         * interrupt context there: what it calls (a trace whose output
         * wakes a work queue, then the panic) must not switch tasks in the
         * middle of this switch, whose lock is held. */
        const uint32_t saved = gCore.cpsr;
        gCore.cpsr = (saved & ~CPSR_MODE_MASK) | CPSR_MODE_SVC | CPSR_I;
        vApplicationStackOverflowHook(reinterpret_cast<TaskHandle_t>(task), task->name);
        gCore.cpsr = saved;
    }
}

void readHostStackBounds(HostThread *h)
{
    pthread_attr_t attr;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    h->stackLow = reinterpret_cast<uintptr_t>(addr);
    h->stackHigh = h->stackLow + size;
}

/* Runs the task's function; this frame is the top of the task's stack. */
__attribute__((noinline)) void runTask(HostThread *h, Tcb *self)
{
    h->entryTop = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    h->fillLow = h->stackLow + kHostStackSlack;
    fillBelowHere(h);
    uintptr_t scaled = uintptr_t(h->chargedBytes) * kHostFrameScale;
    if (h->fillLow + kStackGuardBytes + scaled <= h->entryTop)
        h->limit = h->entryTop - scaled;
    preemptionPoint();
    self->entry(self->arg);
}

void waitForCpu(Lock &lock, Tcb *self)
{
    while (gCore.current != self || tHost->die) {
        if (tHost->die)
            exitHostThread(&lock);
        tHost->cv.wait(lock);
    }
    setOnCpu(true);
    /* The new holder looks at its first preemption point. */
    coreAttention();
}

void *threadMain(void *arg)
{
    auto *h = static_cast<HostThread *>(arg);
    tHost = h;
    setOnCpu(h->boot); /* the boot thread runs until the scheduler starts */
    {
        /* The C library allocates while it reads the thread's attributes; that
         * belongs to the host, not to the firmware heap. */
        HostAllocScope host;
        readHostStackBounds(h);
    }
    setFirmwareThread(true);
    if (setjmp(h->exitJmp) == 0) {
        if (!h->boot) {
            Tcb *self;
            {
                Lock lock(chipLock());
                /* Deleted before it first ran: the record may be gone. */
                self = h->tcb;
                if (self == nullptr)
                    exitHostThread(&lock);
                nameHostThread(self->name);
                waitForCpu(lock, self);
            }
            runTask(h, self);
            /* A task function must not return: on the chip it lands in a trap
             * with interrupts masked until the watchdog resets the system. */
            fprintf(stderr, "sim: task \"%s\" returned from its entry function\n", self->name);
            requestStop(StopReason::TaskReturned);
        } else {
            nameHostThread("boot");
            gMachine.bootEntry();
            requestStop(StopReason::TaskReturned);
        }
        Lock lock(chipLock());
        exitHostThread(&lock);
    }
    setFirmwareThread(false);
    {
        std::lock_guard<ChipLock> lock(chipLock());
        HostAllocScope host;
        /* The task's record (still in RAM until the next power-on) must not
         * point at a thread that is gone. */
        if (h->tcb != nullptr)
            h->tcb->host = nullptr;
        auto &list = *gMachine.threads;
        list.erase(std::remove(list.begin(), list.end(), h), list.end());
        if (gMachine.leftThreads == nullptr)
            gMachine.leftThreads = new std::vector<LeftThread>();
        gMachine.leftThreads->push_back({pthread_self(), gettid()});
        gMachine.liveThreads--;
        machineCv().notify_all();
        delete h;
    }
    tHost = nullptr;
    return nullptr;
}

} // namespace

HostThread *spawnHostThread(Tcb *tcb, uint32_t chargedBytes)
{
    HostAllocScope host;
    std::lock_guard<ChipLock> lock(chipLock());
    auto *h = new HostThread();
    h->tcb = tcb;
    h->boot = tcb == nullptr;
    h->die = gMachine.stopping;
    h->chargedBytes = chargedBytes;
    if (gMachine.threads == nullptr)
        gMachine.threads = new std::vector<HostThread *>();
    gMachine.threads->push_back(h);
    gMachine.liveThreads++;
    reapEndedThreads();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, hostStackBytes(chargedBytes));
    pthread_t thread;
    if (pthread_create(&thread, &attr, threadMain, h) != 0) {
        fprintf(stderr, "sim: cannot create a host thread\n");
        abort();
    }
    pthread_attr_destroy(&attr);
    return h;
}

uint32_t stackUsedHostBytes(const HostThread *h)
{
    if (h == nullptr || h->fillHigh == 0)
        return 0;
    return uint32_t(h->entryTop - deepestTouched(h));
}

uint32_t stackUnusedBytes(const HostThread *h)
{
    if (h == nullptr || h->fillHigh == 0)
        return h != nullptr ? h->chargedBytes : 0;
    /* In the firmware's terms: host bytes count 1/kHostFrameScale. */
    uint32_t used = (stackUsedHostBytes(h) + kHostFrameScale - 1) / kHostFrameScale;
    return used >= h->chargedBytes ? 0 : h->chargedBytes - used;
}

bool inInterrupt()
{
    uint32_t mode = cpsrRef() & CPSR_MODE_MASK;
    return mode != CPSR_MODE_USR && mode != CPSR_MODE_SYS;
}

void readyTask(Tcb *task) { listInsertEnd(&gCore.ready[task->priority], &task->stateItem); }

bool higherThanCurrent(const Tcb *task)
{
    return gCore.schedulerRunning && gCore.current != nullptr && task->priority > gCore.current->priority;
}

Tcb *selectNext()
{
    int p = bestReadyPriority();
    return p < 0 ? gCore.current : static_cast<Tcb *>(listNextOwner(&gCore.ready[p]));
}

static void handOver(Tcb *self, Tcb *next)
{
    if (next->host == nullptr) {
        /* A ready task always has its thread until the machine stops, and
         * the callers never switch once it does. */
        fprintf(stderr, "sim: switch to task \"%s\", whose host thread has left\n", next->name);
        abort();
    }
    checkHostStack(self);
    vApplicationTaskSwitchedOut(reinterpret_cast<TaskHandle_t>(self));
    self->cpsr = gCore.cpsr;
    setOnCpu(false);
    gCore.current = next;
    gCore.cpsr = next->cpsr;
    vApplicationTaskSwitchedIn(reinterpret_cast<TaskHandle_t>(next));
    next->host->cv.notify_all();
}

/* Every switch re-checks the stop under the lock: once the machine stops,
 * the other tasks' host threads leave and free themselves, so handing the
 * CPU to one of them would touch a freed thread. The caller leaves instead. */
void switchAway(Lock &lock)
{
    checkStopping(lock);
    Tcb *self = gCore.current;
    Tcb *next = selectNext();
    if (next == self)
        return;
    handOver(self, next);
    waitForCpu(lock, self);
}

/* The calling task is gone (deleted itself): give the CPU away for good. */
[[noreturn]] void switchAwayForever(Lock &lock)
{
    checkStopping(lock);
    Tcb *self = gCore.current;
    Tcb *next = selectNext();
    handOver(self, next);
    /* The idle task frees the record once this thread has let go of the
     * lock: the two part now. */
    self->host = nullptr;
    tHost->tcb = nullptr;
    exitHostThread(&lock);
}

void blockCurrent(Lock &lock, TickType_t ticks)
{
    Tcb *self = gCore.current;
    listRemove(&self->stateItem);
    self->timedOut = 0;
    if (ticks == portMAX_DELAY) {
        listInsertEnd(&gCore.suspended, &self->stateItem);
    } else {
        self->stateItem.value = gCore.tick64 + ticks;
        listInsertSorted(&gCore.delayed, &self->stateItem);
    }
    switchAway(lock);
}

bool wakeFirstWaiter(List *waiters)
{
    if (waiters->count == 0)
        return false;
    auto *task = static_cast<Tcb *>(listHeadOwner(waiters));
    listRemove(&task->eventItem);
    listRemove(&task->stateItem);
    readyTask(task);
    return higherThanCurrent(task);
}

void yieldIfNeeded(Lock &lock, bool needed)
{
    if (!needed)
        return;
    if (inInterrupt()) {
        ulPortYieldRequired = 1;
    } else if (gCore.suspendAll > 0 || !gCore.schedulerRunning) {
        gCore.yieldPending = true;
    } else if (holdsCpu() && tHost->tcb != nullptr) {
        switchAway(lock);
    }
}

[[noreturn]] void exitHostThread(Lock *lock)
{
    setOnCpu(false);
    if (lock != nullptr && lock->owns_lock())
        lock->unlock();
    while (ChipLock::depth() > 0)
        chipLock().unlock();
    longjmp(tHost->exitJmp, 1);
}

void checkStopping(Lock &lock)
{
    if (gMachine.stopping || (tHost != nullptr && tHost->die))
        exitHostThread(&lock);
}

static void takeInterrupts(Lock &lock)
{
    for (;;) {
        if (!(gCore.cpsr & CPSR_F) && gicFiqSignalled()) {
            gCore.cpsr = (gCore.cpsr & ~CPSR_MODE_MASK) | CPSR_MODE_FIQ | CPSR_I | CPSR_F;
            lock.unlock();
            vApplicationFIQHandler();
            lock.lock();
            requestStopLocked(StopReason::Panic);
            checkStopping(lock);
        }
        if ((gCore.cpsr & CPSR_I) || !gicIrqSignalled())
            return;
        uint32_t saved = gCore.cpsr;
        gCore.cpsr = (saved & ~CPSR_MODE_MASK) | CPSR_MODE_SVC | CPSR_I;
        ulPortInterruptNesting = ulPortInterruptNesting + 1;
        uint32_t ack = gicAcknowledge();
        lock.unlock();
        {
            SimFramesNotCharged notCharged(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
            vApplicationIRQHandler(ack);
        }
        lock.lock();
        checkStopping(lock);
        gCore.cpsr |= CPSR_I;
        gicEndOfInterrupt(ack);
        ulPortInterruptNesting = ulPortInterruptNesting - 1;
        gCore.cpsr = saved;
        if (ulPortInterruptNesting == 0 && ulPortYieldRequired) {
            ulPortYieldRequired = 0;
            if (gCore.suspendAll > 0)
                gCore.yieldPending = true;
            else if (gCore.schedulerRunning && tHost->tcb != nullptr)
                switchAway(lock);
        }
    }
}

void chargeKernelCall()
{
    std::lock_guard<ChipLock> lock(chipLock());
    clock().chargeWork(Clock::kKernelCallTicks);
}

namespace {
/* The holder's view, without the lock: whether its preemption point has
 * anything to do. An interrupt raised or a stop requested by another thread
 * just now is seen at the next point, as if it had come a moment later. */
bool preemptionPointIdle()
{
    if (gStopRequested.load(std::memory_order_relaxed) || gicMaySignal())
        return false;
    uint32_t cpsr = gCore.cpsr;
    uint32_t mode = cpsr & CPSR_MODE_MASK;
    if (tHost->tcb == nullptr || (mode != CPSR_MODE_USR && mode != CPSR_MODE_SYS) || !gCore.schedulerRunning ||
        gCore.suspendAll > 0 || (cpsr & CPSR_I))
        return true;
    return !readyAbove(gCore.current->priority);
}

/* The holder's view: something its preemption points must act on is there,
 * though the status register or a suspended scheduler may hold it back. */
bool preemptionWanted()
{
    if (gStopRequested.load(std::memory_order_relaxed) || gicMaySignal())
        return true;
    return gCore.current != nullptr && readyAbove(gCore.current->priority);
}
} // namespace

/* The preemption point's work, under the lock: kept out of line so that the
 * common case (nothing to do) stays a few comparisons. */
__attribute__((noinline)) static void preemptionPointWork(uintptr_t taskDepth)
{
    SimFramesNotCharged notCharged(taskDepth);
    Lock lock(chipLock());
    checkStopping(lock);
    if (!holdsCpu() || !tOnCpu) {
        /* Only the holder of the CPU executes firmware: anything else is a
         * fault of the simulated core itself. */
        fprintf(stderr, "sim: a firmware thread runs without holding the CPU\n");
        abort();
    }
    takeInterrupts(lock);
    if (!gicIrqSignalled() && !gicFiqSignalled())
        gicNoteQuiet();
    if (tHost->tcb == nullptr || inInterrupt() || !gCore.schedulerRunning || gCore.suspendAll > 0 ||
        (gCore.cpsr & CPSR_I))
        return;
    if (readyAbove(gCore.current->priority))
        switchAway(lock);
}

/* The preemption point past its flag test. The holder clears the flag
 * before it looks (an exchange: the looks cannot pass it), and sets it again
 * while something stays held back by the status register or a suspended
 * scheduler, so that the point which lifts the mask acts. */
__attribute__((noinline)) void preemptionPointSlow()
{
    if (tHost == nullptr || ChipLock::depth() != 0)
        return;
    const uintptr_t taskDepth = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (tOnCpu) {
        gCoreAttention.exchange(0, std::memory_order_acq_rel);
        if (!preemptionPointIdle())
            preemptionPointWork(taskDepth);
    } else {
        preemptionPointWork(taskDepth);
    }
    if (tOnCpu && preemptionWanted())
        coreAttention();
}

/* ---- the host side ---- */

void boot(void (*entry)())
{
    {
        Lock lock(chipLock());
        HostAllocScope host;
        memset(&gCore, 0, sizeof(gCore));
        for (auto &list : gCore.ready)
            listInit(&list);
        listInit(&gCore.delayed);
        listInit(&gCore.suspended);
        listInit(&gCore.terminating);
        gCore.cpsr = CPSR_MODE_SYS | CPSR_I | CPSR_F;
        gCore.bootThreadOwnsCpu = true;
        ulPortInterruptNesting = 0;
        ulPortYieldRequired = 0;
        gMachine.stopping = false;
        gMachine.reason = StopReason::None;
        gStopRequested.store(false, std::memory_order_relaxed);
        gMachine.live = true;
        gMachine.bootEntry = entry;
        busSetAccessHook(preemptionPoint);
        clock().setFiringMarks(eventFramesBegin, resumeCharging);
        preemptAnywhereAtBoot();
        watchdogSetResetHook([] { requestStopLocked(StopReason::WatchdogReset); });
    }
    spawnHostThread(nullptr, 0);
}

void requestStop(StopReason reason)
{
    std::lock_guard<ChipLock> lock(chipLock());
    requestStopLocked(reason);
}

std::string remainingThreads();

void powerOff(StopReason reason)
{
    Lock lock(chipLock());
    requestStopLocked(reason);
    const auto since = std::chrono::steady_clock::now();
    bool reported = false;
    while (gMachine.liveThreads > 0) {
        machineCv().wait_for(lock, std::chrono::seconds(1));
        if (!reported && gMachine.liveThreads > 0 && std::chrono::steady_clock::now() - since > std::chrono::seconds(60)) {
            reported = true;
            fprintf(stderr, "sim: the power-off has waited 60 s of wall time for tasks to leave: %s\n",
                    remainingThreads().c_str());
        }
    }
    gMachine.live = false;
    gCore.schedulerRunning = false;
    gCore.current = nullptr;
    std::vector<LeftThread> left;
    if (gMachine.leftThreads != nullptr)
        left.swap(*gMachine.leftThreads);
    lock.unlock();
    /* Past this point no thread of the run is left in the process. */
    joinLeftThreads(left);
}

StopReason stopReason()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gMachine.reason;
}

bool stopping()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gMachine.stopping;
}

ChipCondition &stateChanged() { return machineCv(); }

void setAfterStartupHook(void (*hook)()) { gMachine.afterStartup = hook; }
void (*afterStartupHook())() { return gMachine.afterStartup; }

bool onFirmwareThread() { return tHost != nullptr; }

bool machineLive() { return gMachine.live; }

int hostThreadCount()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gMachine.liveThreads;
}

std::string remainingThreads()
{
    HostAllocScope host;
    std::string names;
    if (gMachine.threads != nullptr) {
        for (const HostThread *h : *gMachine.threads)
            names += (names.empty() ? "" : ", ") +
                     (h->boot ? std::string("(boot)") : h->tcb != nullptr ? std::string(h->tcb->name) : "(deleted)");
    }
    return std::to_string(gMachine.liveThreads) + " left (" + names + ")";
}

std::string stallReport()
{
    HostAllocScope host;
    Clock &c = clock();
    std::string r = "up-time " + std::to_string(c.now() / kTicksPerMs) + " ms";
    Tick next;
    r += c.nextEventTime(&next) ? ", next clock event at " + std::to_string(next / kTicksPerMs) + " ms"
                                : ", no clock event scheduled";
    const std::string agents = busyAgentNames();
    r += "; busy agents: " + (agents.empty() ? std::string("none") : agents);
    r += "; on the CPU: ";
    r += gCore.current != nullptr ? std::string(gCore.current->name) : std::string("(none)");
    r += (gCore.cpsr & CPSR_I) ? " (interrupts masked)" : "";
    r += sim::gicIrqSignalled() ? ", an interrupt is signalled" : "";
    std::string ready;
    for (int p = configMAX_PRIORITIES - 1; p >= 0; p--) {
        const List &list = gCore.ready[p];
        for (const ListItem *it = list.end.next; it != &list.end; it = it->next)
            ready += (ready.empty() ? "" : ", ") + std::string(static_cast<const Tcb *>(it->owner)->name) + "/" +
                     std::to_string(p);
    }
    r += "; ready: " + (ready.empty() ? std::string("none") : ready);
    return r;
}

void watchForStall()
{
    static Tick lastNow = 0;
    static std::chrono::steady_clock::time_point since;
    static bool reported = false;
    /* On the paced clock an idle core's time follows the wall clock up to the
     * next event: time that stands still there is a stall too (an event that
     * does not fire, an agent busy for good, a task that never yields). */
    if (clock().mode() == ClockMode::Real || !gMachine.live)
        return;
    const Tick now = clock().now();
    const auto wall = std::chrono::steady_clock::now();
    if (now != lastNow || since == std::chrono::steady_clock::time_point()) {
        lastNow = now;
        since = wall;
        reported = false;
        return;
    }
    if (reported || wall - since < std::chrono::seconds(60))
        return;
    reported = true;
    fprintf(stderr, "sim: virtual time has not moved for 60 s of wall time: %s\n", stallReport().c_str());
}

} // namespace sim::kernel

using namespace sim::kernel;

/* ---- the core's instructions, as the firmware sees them ---- */

/* The status register is the holder's own (or, on any other thread, that
 * thread's): reading and masking it take no lock. */
extern "C" uint32_t cpuGetCpsr(void) { return cpsrRef(); }

extern "C" void cpuDisableIrq(void) { cpsrRef() |= CPSR_I; }

/* A critical section's entry and exit, the firmware's most frequent calls
 * into the core: the holder's register is named directly, so that each
 * is a few instructions. */
extern "C" uint32_t cpuSaveDisableIrq(void)
{
    if (tOnCpu) [[likely]] {
        const uint32_t was = gCore.cpsr;
        gCore.cpsr = was | CPSR_I;
        return was;
    }
    const uint32_t was = tLocalCpsr;
    tLocalCpsr = was | CPSR_I;
    return was;
}

extern "C" void cpuEnableIrq(void)
{
    cpsrRef() &= ~CPSR_I;
    preemptionPoint();
}

extern "C" void cpuRestoreIrqMask(uint32_t cpsr)
{
    const uint32_t bits = cpsr & (CPSR_I | CPSR_F);
    if (tOnCpu) [[likely]] {
        const uint32_t now = (gCore.cpsr & ~(CPSR_I | CPSR_F)) | bits;
        gCore.cpsr = now;
        /* The holder's preemption point (its attention word is the core's
         * flag), when the mask is lifted. */
        if ((now & CPSR_I) ||
            (sim::gCoreAttention.load(std::memory_order_relaxed) | uint32_t(sim::ChipLock::depth())) == 0) [[likely]]
            return;
        preemptionPointSlow();
        return;
    }
    tLocalCpsr = (tLocalCpsr & ~(CPSR_I | CPSR_F)) | bits;
    if (!(tLocalCpsr & CPSR_I))
        preemptionPoint();
}

extern "C" void cpuWaitForInterrupt(void)
{
    if (tHost == nullptr)
        return;
    {
        Lock lock(sim::chipLock());
        for (;;) {
            checkStopping(lock);
            if (sim::gicIrqSignalled() || sim::gicFiqSignalled())
                break;
            if (sim::clock().mode() == sim::ClockMode::Virtual) {
                if (sim::busyAgents() > 0) {
                    /* A model is working: time waits for it. */
                    sim::irqChanged().wait(lock);
                    continue;
                }
                if (sim::clock().limitReached()) {
                    requestStopLocked(StopReason::TimeLimit);
                    continue;
                }
                if (!sim::clock().advanceToNextEvent())
                    sim::irqChanged().wait(lock);
            } else if (sim::clock().mode() == sim::ClockMode::Paced) {
                if (sim::busyAgents() > 0) {
                    sim::clock().paceBusy(); /* a working model holds time */
                    sim::irqChanged().wait(lock);
                    continue;
                }
                uint64_t waitNs = sim::clock().paceIdle();
                if (waitNs == UINT64_MAX)
                    sim::irqChanged().wait(lock);
                else if (waitNs != 0)
                    sim::irqChanged().wait_for(lock, std::chrono::nanoseconds(waitNs));
            } else {
                sim::irqChanged().wait(lock);
            }
        }
        sim::clock().paceBusy();
    }
    preemptionPoint();
}

extern "C" void cpuDataBarrier(void) {}

extern "C" void cpuHalt(void)
{
    if (tHost == nullptr) {
        fprintf(stderr, "sim: the core halted outside a running machine\n");
        abort();
    }
    Lock lock(sim::chipLock());
    gCore.cpsr |= CPSR_I | CPSR_F;
    requestStopLocked(StopReason::Panic);
    exitHostThread(&lock);
}

/* Internal state of the simulated one-core kernel.
 *
 * Every firmware task is a host thread, but only the task that holds the CPU
 * executes firmware code; the others wait on their own condition variable.
 * All state below is guarded by the chip lock. Task and queue records live in
 * firmware memory (allocated with pvPortMalloc, like the real kernel's), the
 * host thread behind a task is a host object. */
#ifndef SIM_KERNEL_CORE_H
#define SIM_KERNEL_CORE_H

#include <setjmp.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "FreeRTOS.h"
#include "queue.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "task.h"

#ifndef SIM_FRAME_SCALE
#define SIM_FRAME_SCALE 2
#endif
#ifndef SIM_SANITIZE_FRAME_SCALE
#define SIM_SANITIZE_FRAME_SCALE 4
#endif

namespace sim::kernel {

struct List;

struct ListItem {
    ListItem *next;
    ListItem *prev;
    uint64_t value;
    void *owner;
    List *container;
};

/* Circular list with an end marker, as the kernel keeps its task lists:
 * `index` walks the list so that equal priorities take turns. */
struct List {
    uint32_t count;
    ListItem *index;
    ListItem end;
};

void listInit(List *list);
void listInsertEnd(List *list, ListItem *item); /* last to be selected by the walk */
void listInsertSorted(List *list, ListItem *item); /* ascending value, after equal values */
void listRemove(ListItem *item);
void *listNextOwner(List *list); /* advances the walk */
inline void *listHeadOwner(List *list) { return list->end.next->owner; }
inline bool listContains(const List *list, const ListItem *item) { return item->container == list; }

struct HostThread;

struct Tcb {
    ListItem stateItem; /* ready, delayed, suspended or terminating */
    ListItem eventItem; /* a queue's waiting list */
    UBaseType_t priority;
    UBaseType_t basePriority;
    UBaseType_t mutexesHeld;
    UBaseType_t number;
    char name[configMAX_TASK_NAME_LEN];
    StackType_t *stack;
    uint32_t stackDepth; /* words */
    uint8_t staticTcb;
    uint8_t staticStack;
    uint8_t timedOut;
    uint8_t deleted;
    uint32_t cpsr;
    uint32_t criticalNesting;
    uint32_t criticalSaved;
    void *tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    TaskFunction_t entry;
    void *arg;
    HostThread *host; /* NULL once the task's host thread has left */
};
static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");

struct HostThread {
    ChipCondition cv;
    jmp_buf exitJmp;
    Tcb *tcb;               /* NULL for the boot thread, and once the task is deleted or its thread left */
    bool boot;              /* the boot thread, which runs until the scheduler starts */
    bool die;               /* leave at the next chance */
    uintptr_t stackLow;     /* host stack bounds */
    uintptr_t stackHigh;
    uintptr_t entryTop;     /* the frame that calls the task's function: the top of its stack */
    uintptr_t fillLow;      /* the area filled with the stack pattern (0: not yet) */
    uintptr_t fillHigh;
    uintptr_t limit;        /* the declared depth, scaled; the guard band lies below (0: none) */
    uintptr_t unchargedBelow; /* while the simulator's own frames run below the task's: its depth (0: not) */
    uint32_t chargedBytes;  /* the stack the firmware asked for */
    bool overflowReported;
};

struct Queue {
    uint8_t *storage;
    uint32_t length;
    uint32_t itemSize;
    uint32_t count;
    uint32_t readIndex;
    uint32_t writeIndex;
    List waitingToSend;
    List waitingToReceive;
    uint8_t type;
    uint8_t staticQueue;
    uint16_t reserved;
    Tcb *mutexHolder;
    uint32_t recursiveCount;
};
static_assert(sizeof(Queue) <= sizeof(StaticQueue_t), "StaticQueue_t too small");

struct Core {
    uint32_t cpsr;
    Tcb *current;
    bool schedulerRunning;
    UBaseType_t suspendAll;
    bool yieldPending;
    List ready[configMAX_PRIORITIES];
    /* Bit p set while ready[p] holds a task: the best ready priority is the
     * highest set bit, so scheduling never scans the levels. Kept by the
     * list functions; read without the chip lock by the CPU's holder. */
    uint32_t readyMask[2]; /* priorities 0..31, 32..63: each half one plain load */
    List delayed;
    List suspended;
    List terminating;
    UBaseType_t topReadyPriority;
    TickType_t tick;
    uint64_t tick64;
    UBaseType_t numTasks;
    UBaseType_t taskCounter;
    Tcb *idleTask;
    Tcb *timerTask;
    bool bootThreadOwnsCpu; /* before the scheduler starts */
};

extern Core gCore;
/* constinit: read in line by every kernel call, without a TLS wrapper call. */
extern constinit thread_local HostThread *tHost;

using Lock = std::unique_lock<ChipLock>;

static_assert(configMAX_PRIORITIES <= 64, "the ready bitmap has 64 priorities");

/* The ready bitmap, half by half (priorities 0..31, 32..63). */
inline uint32_t readyMaskHalf(int half) { return __atomic_load_n(&gCore.readyMask[half], __ATOMIC_RELAXED); }
/* A task of a priority above `priority` is ready. */
inline bool readyAbove(UBaseType_t priority)
{
    UBaseType_t from = priority + 1;
    if (from >= 64)
        return false;
    uint32_t high = readyMaskHalf(1);
    if (from >= 32)
        return (high >> (from - 32)) != 0;
    return high != 0 || (readyMaskHalf(0) >> from) != 0;
}
/* The best ready priority, or -1. */
inline int bestReadyPriority()
{
    if (uint32_t high = readyMaskHalf(1))
        return 63 - __builtin_clz(high);
    if (uint32_t low = readyMaskHalf(0))
        return 31 - __builtin_clz(low);
    return -1;
}

/* Scheduling, all with the chip lock held. */
void readyTask(Tcb *task);
bool higherThanCurrent(const Tcb *task);
Tcb *selectNext();
/* The calling task gives up the CPU to the best ready task and waits until
 * it is selected again. */
void switchAway(Lock &lock);
/* Blocks the current task for `ticks` (portMAX_DELAY: without limit) after
 * the caller has put it on a waiting list, then switches away. On return
 * `timedOut` says whether the time-out ended the wait. */
void blockCurrent(Lock &lock, TickType_t ticks);
/* Takes the first task of a waiting list; true when it outranks the caller. */
bool wakeFirstWaiter(List *waiters);
/* Yield from a kernel call that made a better task ready: deferred while the
 * scheduler is suspended or in interrupt context. */
void yieldIfNeeded(Lock &lock, bool needed);
bool inInterrupt();
/* Leaves the host thread for good (a stop, or the task's deletion). */
[[noreturn]] void exitHostThread(Lock *lock);
void checkStopping(Lock &lock);
/* Set with the machine's stop (and the stopping flag behind checkStopping). */
extern std::atomic<bool> gStopRequested;
/* checkStopping for the kernel calls' common path: the test in line. */
inline void leaveIfStopping(Lock &lock)
{
    if (gStopRequested.load(std::memory_order_relaxed) || (tHost != nullptr && tHost->die)) [[unlikely]]
        checkStopping(lock);
}
/* wakeFirstWaiter with the empty list told in line. */
inline bool wakeAnyWaiter(List *waiters) { return waiters->count != 0 && wakeFirstWaiter(waiters); }

/* The preemption point: takes pending interrupts (and the switch that may
 * follow) when the caller holds the CPU outside any kernel call. For the
 * CPU's holder, with nothing flagged since it last looked (gCoreAttention),
 * it is a flag test in line. */
extern constinit thread_local bool tOnCpu;
/* The word the calling thread's preemption points test: the core's flag
 * (gCoreAttention) for the CPU's holder, a word that is never 0 for any
 * other thread, whose points therefore always take the slow way. With the
 * chip lock's depth it makes the test one load of each and one branch.
 * Changed with tOnCpu only (setOnCpu). */
extern const std::atomic<uint32_t> kNotOnCpu;
extern constinit thread_local const std::atomic<uint32_t> *tAttention;
inline void setOnCpu(bool on)
{
    tOnCpu = on;
    tAttention = on ? &gCoreAttention : &kNotOnCpu;
}
void preemptionPointSlow();
inline void preemptionPoint()
{
    if ((tAttention->load(std::memory_order_relaxed) | uint32_t(ChipLock::depth())) == 0) [[likely]]
        return;
    preemptionPointSlow();
}
/* The same at the entry of a kernel call, which first charges the call's
 * cost to paced time (out of line: only the paced clock charges). */
void chargeKernelCall();
inline void kernelCallPoint()
{
    if (clock().mode() == ClockMode::Paced && tHost != nullptr)
        chargeKernelCall();
    preemptionPoint();
}
/* True from boot until powerOff has ended every firmware thread. */
bool machineLive();
/* Preemption anywhere (preempt_anywhere.cpp): reads its setting at boot. */
void preemptAnywhereAtBoot();

/* Stacks. A task's host thread gets room for its declared stack times
 * kHostFrameScale (the host's frames are larger than the chip's, and the
 * simulator's kernel calls run on the task's stack; what it runs below a
 * preemption point is not charged), plus a guard band checked at switches. */
#if defined(SIM_SANITIZE)
constexpr uint32_t kHostFrameScale = SIM_SANITIZE_FRAME_SCALE;
#else
constexpr uint32_t kHostFrameScale = SIM_FRAME_SCALE;
#endif
constexpr uint32_t kStackGuardBytes = 256;
inline size_t hostStackBytes(uint32_t chargedBytes)
{
    size_t wanted = size_t(chargedBytes) * kHostFrameScale + 64 * 1024;
    return wanted < 512 * 1024 ? 512 * 1024 : (wanted + 4095) & ~size_t(4095);
}
/* Bytes of the declared stack never used, in the firmware's terms. */
uint32_t stackUnusedBytes(const HostThread *host);
/* Host bytes used below the task's entry. */
uint32_t stackUsedHostBytes(const HostThread *host);

} // namespace sim::kernel

#endif

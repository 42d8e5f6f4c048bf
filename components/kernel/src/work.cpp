// Work queues: one thread per queue runs queued works in order. The list is
// changed only with interrupts masked, because interrupt handlers enqueue.
// The queue's semaphore is released after the critical section (a release
// may switch to the woken thread, which must not happen with interrupts
// masked) but, in thread context, with the scheduler still suspended: a queue
// whose deletion was requested is freed by its own thread, which must not run
// before the release is done.

#include "osi_work.h"

#include <string.h>

#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_thread.h"

namespace {

// ---- the intrusive list (callers hold the critical section) ----

void listInit(osiWorkList_t *list)
{
    list->first = nullptr;
    list->last = &list->first;
}

void listAppend(osiWorkList_t *list, osiWork_t *work)
{
    work->next = nullptr;
    work->prev_next = list->last;
    *list->last = work;
    list->last = &work->next;
}

void listRemove(osiWorkList_t *list, osiWork_t *work)
{
    if (work->next != nullptr)
        work->next->prev_next = work->prev_next;
    else
        list->last = work->prev_next;
    *work->prev_next = work->next;
    work->next = nullptr;
    work->prev_next = nullptr;
}

// Takes the work off the queue it waits on, if any.
void unqueueWork(osiWork_t *work)
{
    if (work->wq == nullptr)
        return;
    listRemove(&work->wq->work_list, work);
    work->wq = nullptr;
}

void queueWork(osiWork_t *work, osiWorkQueue_t *wq)
{
    listAppend(&wq->work_list, work);
    work->wq = wq;
}

enum class EnqueueMode { KeepPlace, MoveToTail };

// Interrupt handlers cannot be preempted by the queue's thread; threads keep
// it away by suspending the scheduler.
class QueueThreadHold {
public:
    QueueThreadHold() : in_isr_(osiIsInIsr())
    {
        if (!in_isr_)
            osiSchedulerSuspend();
    }
    ~QueueThreadHold()
    {
        if (!in_isr_)
            osiSchedulerResume();
    }
    QueueThreadHold(const QueueThreadHold &) = delete;
    QueueThreadHold &operator=(const QueueThreadHold &) = delete;

private:
    const bool in_isr_;
};

bool enqueueWork(osiWork_t *work, osiWorkQueue_t *wq, EnqueueMode mode)
{
    if (work == nullptr || wq == nullptr)
        return false;
    QueueThreadHold hold;
    const uint32_t critical = osiEnterCritical();
    const bool changed = work->wq != wq || mode == EnqueueMode::MoveToTail;
    if (changed) {
        unqueueWork(work);
        queueWork(work, wq);
    }
    osiExitCritical(critical);
    if (changed)
        osiSemaphoreRelease(wq->work_sema);
    return true;
}

// ---- the work loop ----

struct TakenWork {
    osiCallback_t run;
    osiCallback_t complete;
    void *ctx;
};

// The work leaves the list before it runs, so it may queue itself again.
bool takeFirstWork(osiWorkQueue_t *wq, TakenWork *taken)
{
    const uint32_t critical = osiEnterCritical();
    osiWork_t *work = wq->work_list.first;
    if (work != nullptr) {
        unqueueWork(work);
        *taken = {work->run, work->complete, work->cb_ctx};
    }
    osiExitCritical(critical);
    return work != nullptr;
}

void dropQueuedWorks(osiWorkQueue_t *wq)
{
    const uint32_t critical = osiEnterCritical();
    while (wq->work_list.first != nullptr)
        unqueueWork(wq->work_list.first);
    osiExitCritical(critical);
}

void freeWorkQueue(osiWorkQueue_t *wq)
{
    osiSemaphoreDelete(wq->work_sema);
    osiSemaphoreDelete(wq->finish_sema);
    osiFree(wq);
}

void workQueueLoop(void *argument)
{
    auto *wq = static_cast<osiWorkQueue_t *>(argument);
    wq->thread = osiThreadCurrent();

    while (wq->running) {
        TakenWork taken;
        if (!takeFirstWork(wq, &taken)) {
            osiSemaphoreAcquire(wq->work_sema);
            continue;
        }
        if (taken.run != nullptr)
            taken.run(taken.ctx);
        if (taken.complete != nullptr)
            taken.complete(taken.ctx);
        osiSemaphoreRelease(wq->finish_sema);
    }

    dropQueuedWorks(wq);
    freeWorkQueue(wq);
    osiThreadExit();
}

// ---- the system work queues ----

struct SysWorkQueueConfig {
    const char *name;
    uint32_t priority;
    uint32_t stack_size;
};

enum SysWorkQueueIndex { kSysWqHigh, kSysWqLow, kSysWqFileSystem, kSysWqCount };

constexpr SysWorkQueueConfig kSysWorkQueues[kSysWqCount] = {
    {"wq_hi", OSI_PRIORITY_HIGH, 4096},
    {"wq_lo", OSI_PRIORITY_LOW, 8192},
    {"wq_fs", OSI_PRIORITY_BELOW_NORMAL, 2048},
};

osiWorkQueue_t *gSysWorkQueues[kSysWqCount];

} // namespace

extern "C" {

osiWork_t *osiWorkCreate(osiCallback_t run, osiCallback_t complete, void *ctx)
{
    if (run == nullptr)
        return nullptr;
    auto *work = static_cast<osiWork_t *>(osiCalloc(1, sizeof(osiWork_t)));
    if (work == nullptr)
        return nullptr;
    work->run = run;
    work->complete = complete;
    work->cb_ctx = ctx;
    return work;
}

void osiWorkDelete(osiWork_t *work)
{
    if (work == nullptr)
        return;
    const uint32_t critical = osiEnterCritical();
    unqueueWork(work);
    osiExitCritical(critical);
    osiFree(work);
}

bool osiWorkEnqueue(osiWork_t *work, osiWorkQueue_t *wq) { return enqueueWork(work, wq, EnqueueMode::KeepPlace); }

bool osiWorkEnqueueLast(osiWork_t *work, osiWorkQueue_t *wq)
{
    return enqueueWork(work, wq, EnqueueMode::MoveToTail);
}

void osiWorkCancel(osiWork_t *work)
{
    if (work == nullptr)
        return;
    const uint32_t critical = osiEnterCritical();
    unqueueWork(work);
    osiExitCritical(critical);
}

osiCallback_t osiWorkFunction(osiWork_t *work) { return work != nullptr ? work->run : nullptr; }

void *osiWorkContext(osiWork_t *work) { return work != nullptr ? work->cb_ctx : nullptr; }

osiWorkQueue_t *osiWorkQueueCreate(const char *name, uint32_t thread_count, uint32_t priority, uint32_t stack_size)
{
    (void)thread_count; // every work queue has exactly one thread
    auto *wq = static_cast<osiWorkQueue_t *>(osiCalloc(1, sizeof(osiWorkQueue_t)));
    if (wq == nullptr)
        return nullptr;
    wq->running = true;
    listInit(&wq->work_list);
    wq->work_sema = osiSemaphoreCreate(1, 0);
    wq->finish_sema = osiSemaphoreCreate(1, 0);
    if (wq->work_sema == nullptr || wq->finish_sema == nullptr) {
        freeWorkQueue(wq);
        return nullptr;
    }
    osiThread_t *thread = osiThreadCreate(name, workQueueLoop, wq, priority, stack_size, 0);
    if (thread == nullptr) {
        freeWorkQueue(wq);
        return nullptr;
    }
    wq->thread = thread;
    return wq;
}

void osiWorkQueueDelete(osiWorkQueue_t *wq)
{
    if (wq == nullptr)
        return;
    QueueThreadHold hold;
    const uint32_t critical = osiEnterCritical();
    wq->running = false;
    osiExitCritical(critical);
    osiSemaphoreRelease(wq->work_sema);
}

void osiSysWorkQueueInit(void)
{
    for (int n = 0; n < kSysWqCount; n++) {
        if (gSysWorkQueues[n] != nullptr)
            continue;
        const SysWorkQueueConfig &config = kSysWorkQueues[n];
        gSysWorkQueues[n] = osiWorkQueueCreate(config.name, 1, config.priority, config.stack_size);
    }
}

osiWorkQueue_t *osiSysWorkQueueHighPriority(void) { return gSysWorkQueues[kSysWqHigh]; }

osiWorkQueue_t *osiSysWorkQueueLowPriority(void) { return gSysWorkQueues[kSysWqLow]; }

osiWorkQueue_t *osiSysWorkQueueFileSystem(void) { return gSysWorkQueues[kSysWqFileSystem]; }

} // extern "C"

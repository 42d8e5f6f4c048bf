/* The kernel's queues, semaphores and mutexes on the simulated core. A
 * semaphore is a queue of zero-size items; a mutex remembers its holder and
 * lends the holder the priority of a better waiter. */
#include <string.h>

#include "core.h"
#include "semphr.h"

namespace sim::kernel {

bool processTick();

namespace {

// Declared before the Lock in each call, so it is destroyed after it: the closing preemption point
// runs with the chip lock already released, on early returns too. The FromISR calls leave it out.
struct KernelCall {
    KernelCall() { kernelCallPoint(); }
    ~KernelCall() { preemptionPoint(); }
};

// The handle is the Queue's own address, so a null handle stays null and the callers test the
// result.
Queue *queueOf(QueueHandle_t handle) { return reinterpret_cast<Queue *>(handle); }
bool isMutex(const Queue *q) { return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX; }

void initQueue(Queue *q, UBaseType_t length, UBaseType_t itemSize, uint8_t *storage, uint8_t type)
{
    // Clears the holder, the counts, both indexes and the static mark, so whatever must differ
    // from zero is set after this call.
    memset(q, 0, sizeof(*q));
    q->storage = storage;
    q->length = length;
    q->itemSize = itemSize;
    q->type = type;
    listInit(&q->waitingToSend);
    listInit(&q->waitingToReceive);
}

// Stores an item and counts it; the caller has checked for room or asked to overwrite. With
// zero-size items only the count moves and item is not read, which is why a semaphore give can
// pass null.
inline void copyIn(Queue *q, const void *item, BaseType_t position)
{
    if (q->itemSize > 0) {
        if (position == queueSEND_TO_FRONT) {
            // Adding the length first keeps the unsigned index from wrapping below zero: with
            // length 4, a read index of 0 becomes 3, and the item placed there is the next one
            // received.
            q->readIndex = (q->readIndex + q->length - 1) % q->length;
            memcpy(q->storage + q->readIndex * q->itemSize, item, q->itemSize);
        } else {
            if (position == queueOVERWRITE && q->count == q->length) {
                // Steps back onto the newest item and uncounts it, so the common path below
                // replaces it. With length 4, full, and a write index of 2, slot 1 is rewritten,
                // the index returns to 2 and the count goes 4, 3, 4.
                q->writeIndex = (q->writeIndex + q->length - 1) % q->length;
                q->count--;
            }
            memcpy(q->storage + q->writeIndex * q->itemSize, item, q->itemSize);
            q->writeIndex = (q->writeIndex + 1) % q->length;
        }
    }
    q->count++;
}

// Reads the oldest item; without remove, as for a peek, the index and count stay and the same item
// is there for the next receive. The caller has made sure that the count is above zero.
inline void copyOut(Queue *q, void *buffer, bool remove)
{
    if (q->itemSize > 0 && buffer != nullptr)
        memcpy(buffer, q->storage + q->readIndex * q->itemSize, q->itemSize);
    if (remove) {
        if (q->itemSize > 0)
            q->readIndex = (q->readIndex + 1) % q->length;
        q->count--;
    }
}

void waitOn(List *waiters)
{
    Tcb *self = gCore.current;
    // The list sorts ascending, so the value is inverted to put the best priority first: of 32
    // priorities, 10 gives 22 and stands ahead of 5, which gives 27. Equal priorities wait in
    // order of arrival.
    self->eventItem.value = configMAX_PRIORITIES - self->priority;
    listInsertSorted(waiters, &self->eventItem);
}

void setPriority(Tcb *tcb, UBaseType_t priority)
{
    if (tcb->priority == priority)
        return;
    // Asked before the priority changes, because the old priority names the ready list the task is
    // on. A ready task must leave that list and join the new one, or the ready bitmap would show
    // it at the wrong level; for any other task only the number changes.
    bool wasReady = tcb->stateItem.container == &gCore.ready[tcb->priority];
    if (wasReady)
        listRemove(&tcb->stateItem);
    tcb->priority = priority;
    if (wasReady)
        readyTask(tcb);
}

/* Priority inheritance: the holder runs at least at the waiter's priority. */
void inheritPriority(Queue *q)
{
    // Only ever raises: a holder already at or above the caller's priority is left alone. The way
    // back down is disinheritPriority, when the mutex is given.
    Tcb *holder = q->mutexHolder;
    if (holder != nullptr && holder->priority < gCore.current->priority)
        setPriority(holder, gCore.current->priority);
}

/* Gives a mutex back: the holder drops to its own priority once it holds none. */
bool disinheritPriority(Queue *q)
{
    Tcb *holder = q->mutexHolder;
    q->mutexHolder = nullptr;
    if (holder == nullptr)
        return false;
    if (holder->mutexesHeld > 0)
        holder->mutexesHeld--;
    // With two mutexes held, giving the first leaves one and the lent priority stays; giving the
    // second drops it. True tells the sender that the caller's priority may have fallen, so a
    // switch may be due.
    if (holder->mutexesHeld == 0 && holder->priority != holder->basePriority) {
        setPriority(holder, holder->basePriority);
        return true;
    }
    return false;
}

// The deadline is in 64-bit ticks, so it does not suffer from a wrap of the narrower tick type;
// portMAX_DELAY waits without a deadline.
bool timedOut(uint64_t deadline, TickType_t ticks)
{
    return ticks != portMAX_DELAY && gCore.tick64 >= deadline;
}

} // namespace
} // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

QueueHandle_t xQueueGenericCreate(UBaseType_t length, UBaseType_t itemSize, uint8_t type)
{
    KernelCall call;
    // The ring indexes are taken modulo the length, so zero is refused here.
    if (length == 0)
        return nullptr;
    // One block holds the Queue and, right behind it, its items, so vQueueDelete releases both
    // with a single free.
    size_t bytes = sizeof(Queue) + size_t(length) * itemSize;
    auto *q = static_cast<Queue *>(pvPortMalloc(bytes));
    if (q == nullptr)
        return nullptr;
    Lock lock(sim::chipLock());
    initQueue(q, length, itemSize, itemSize ? reinterpret_cast<uint8_t *>(q + 1) : nullptr, type);
    return reinterpret_cast<QueueHandle_t>(q);
}

QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t itemSize, uint8_t *storage,
                                        StaticQueue_t *buffer, uint8_t type)
{
    KernelCall call;
    if (length == 0 || buffer == nullptr || (itemSize > 0 && storage == nullptr))
        return nullptr;
    auto *q = reinterpret_cast<Queue *>(buffer);
    Lock lock(sim::chipLock());
    initQueue(q, length, itemSize, storage, type);
    // Must follow initQueue, which clears the whole structure. The mark keeps vQueueDelete from
    // freeing the caller's buffer.
    q->staticQueue = 1;
    return reinterpret_cast<QueueHandle_t>(q);
}

QueueHandle_t xQueueCreateMutex(uint8_t type)
{
    QueueHandle_t q = xQueueGenericCreate(1, 0, type);
    // A count of one means the mutex is free; taking it brings the count to zero and records the
    // holder.
    if (q != nullptr)
        queueOf(q)->count = 1;
    return q;
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t *buffer)
{
    QueueHandle_t q = xQueueGenericCreateStatic(1, 0, nullptr, buffer, type);
    if (q != nullptr)
        queueOf(q)->count = 1;
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t maxCount, UBaseType_t initialCount)
{
    // A maximum of zero gets past this test when the initial count is zero too, and is then
    // refused as a queue of length zero.
    if (initialCount > maxCount)
        return nullptr;
    QueueHandle_t q = xQueueGenericCreate(maxCount, 0, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (q != nullptr)
        queueOf(q)->count = initialCount;
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t maxCount, UBaseType_t initialCount,
                                                  StaticQueue_t *buffer)
{
    if (initialCount > maxCount)
        return nullptr;
    QueueHandle_t q = xQueueGenericCreateStatic(maxCount, 0, nullptr, buffer, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (q != nullptr)
        queueOf(q)->count = initialCount;
    return q;
}

void vQueueDelete(QueueHandle_t handle)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return;
    if (!q->staticQueue)
        vPortFree(q);
}

BaseType_t xQueueGenericSend(QueueHandle_t handle, const void *item, TickType_t ticks, BaseType_t position)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    // Fixed once, before the loop, so that a task woken to find the queue full again waits only
    // for the remainder: 10 ticks asked at tick 100 end at 110, and a retry at 104 blocks for 6.
    uint64_t deadline = gCore.tick64 + ticks;
    for (bool first = true;; first = false) {
        leaveIfStopping(lock);
        if (q->count < q->length || position == queueOVERWRITE) {
            bool yield = false;
            // Giving a mutex clears its holder before the count rises and a waiter is woken, so
            // the next taker finds no old holder.
            if (isMutex(q))
                yield = disinheritPriority(q);
            copyIn(q, item, position);
            if (wakeAnyWaiter(&q->waitingToReceive))
                yield = true;
            if (yield)
                yieldIfNeeded(lock, true);
            return pdPASS;
        }
        // Without a current task, or with the scheduler suspended, nothing can block, so a full
        // queue is reported at once whatever wait was asked for.
        if (ticks == 0 || (!first && timedOut(deadline, ticks)) || gCore.current == nullptr ||
            gCore.suspendAll > 0)
            return errQUEUE_FULL;
        // Being woken reserves no slot: the loop tests the count again, since another task may
        // have filled the room first.
        waitOn(&q->waitingToSend);
        blockCurrent(lock, ticks == portMAX_DELAY ? portMAX_DELAY : TickType_t(deadline - gCore.tick64));
    }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t handle, const void *item, BaseType_t *woken, BaseType_t position)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    if (q->count >= q->length && position != queueOVERWRITE)
        return errQUEUE_FULL;
    copyIn(q, item, position);
    bool higher = wakeFirstWaiter(&q->waitingToReceive);
    // While the scheduler is suspended the switch cannot happen yet, so it is left in yieldPending
    // and not reported to the handler.
    if (higher && gCore.suspendAll > 0) {
        gCore.yieldPending = true;
        higher = false;
    }
    // Only ever set, never cleared: the caller starts it at pdFALSE and may pass the same flag to
    // several calls.
    if (woken != nullptr && higher)
        *woken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t handle, BaseType_t *woken)
{
    return xQueueGenericSendFromISR(handle, nullptr, woken, queueSEND_TO_BACK);
}

/* A receive (or peek, or take) with the chip lock held through `lock`. */
static BaseType_t receiveLocked(Lock &lock, Queue *q, void *buffer, TickType_t ticks, bool remove)
{
    uint64_t deadline = gCore.tick64 + ticks;
    for (bool first = true;; first = false) {
        leaveIfStopping(lock);
        if (q->count > 0) {
            copyOut(q, buffer, remove);
            bool yield = false;
            if (remove) {
                // Before any task runs there is no one to record, so the mutex is taken without a
                // holder and no priority is lent on its account.
                if (isMutex(q) && gCore.current != nullptr) {
                    q->mutexHolder = gCore.current;
                    gCore.current->mutexesHeld++;
                }
                yield = wakeAnyWaiter(&q->waitingToSend);
            } else {
                // A peek leaves the item in place, so another task waiting to receive can be
                // served by it as well.
                yield = wakeAnyWaiter(&q->waitingToReceive);
            }
            if (yield)
                yieldIfNeeded(lock, true);
            return pdPASS;
        }
        if (ticks == 0 || (!first && timedOut(deadline, ticks)) || gCore.current == nullptr ||
            gCore.suspendAll > 0)
            return errQUEUE_EMPTY;
        // Repeated on each round, because the mutex may have passed to a different holder while
        // this task slept.
        if (isMutex(q))
            inheritPriority(q);
        waitOn(&q->waitingToReceive);
        blockCurrent(lock, ticks == portMAX_DELAY ? portMAX_DELAY : TickType_t(deadline - gCore.tick64));
    }
}

static BaseType_t receive(QueueHandle_t handle, void *buffer, TickType_t ticks, bool remove)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    return receiveLocked(lock, q, buffer, ticks, remove);
}

BaseType_t xQueueReceive(QueueHandle_t handle, void *buffer, TickType_t ticks)
{
    return receive(handle, buffer, ticks, true);
}

BaseType_t xQueuePeek(QueueHandle_t handle, void *buffer, TickType_t ticks)
{
    return receive(handle, buffer, ticks, false);
}

// The null buffer makes copyOut skip the copy, so only the count changes.
BaseType_t xQueueSemaphoreTake(QueueHandle_t handle, TickType_t ticks) { return receive(handle, nullptr, ticks, true); }

BaseType_t xQueueReceiveFromISR(QueueHandle_t handle, void *buffer, BaseType_t *woken)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    if (q->count == 0)
        return pdFAIL;
    copyOut(q, buffer, true);
    // The item taken out left a free slot, which a waiting sender can use.
    bool higher = wakeFirstWaiter(&q->waitingToSend);
    if (higher && gCore.suspendAll > 0) {
        gCore.yieldPending = true;
        higher = false;
    }
    if (woken != nullptr && higher)
        *woken = pdTRUE;
    return pdPASS;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t handle)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    return q->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t handle)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    return q->count;
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t handle)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    return q->length - q->count;
}

BaseType_t xQueueGenericReset(QueueHandle_t handle, BaseType_t)
{
    KernelCall call;
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    // The stored bytes are left as they are; with the count and both indexes at zero they are no
    // longer reachable. Receivers are not woken, as there is still nothing for them.
    q->count = 0;
    q->readIndex = 0;
    q->writeIndex = 0;
    /* A task waiting for room may go on. */
    yieldIfNeeded(lock, wakeFirstWaiter(&q->waitingToSend));
    return pdPASS;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t handle, TickType_t ticks)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    if (tOnCpu) {
        /* The CPU's holder: only it makes itself the mutex's holder or
         * changes its count while it holds it, so it asks without the lock
         * (a take by another task was ordered before by the chip lock). */
        if (q->mutexHolder != nullptr && q->mutexHolder == gCore.current) {
            // A nested take changes neither the queue's count nor mutexesHeld, so the mutex counts
            // once for its holder however deep the nesting.
            q->recursiveCount++;
            return pdPASS;
        }
    } else {
        Lock lock(sim::chipLock());
        if (q->mutexHolder != nullptr && q->mutexHolder == gCore.current) {
            q->recursiveCount++;
            return pdPASS;
        }
    }
    /* The first take is a kernel call: a semaphore take, the count set
     * under the same lock. */
    KernelCall call;
    Lock lock(sim::chipLock());
    if (receiveLocked(lock, q, nullptr, ticks, true) != pdPASS)
        return pdFAIL;
    q->recursiveCount = 1;
    return pdPASS;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t handle)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return pdFAIL;
    if (tOnCpu) {
        /* As for the take: the holder's own state, asked without the lock. */
        if (q->mutexHolder != gCore.current || q->recursiveCount == 0)
            return pdFAIL;
        // After two takes the first give leaves 1 and returns here; the second reaches 0 and goes
        // on to the real give below.
        if (--q->recursiveCount > 0)
            return pdPASS;
    } else {
        Lock lock(sim::chipLock());
        if (q->mutexHolder != gCore.current || q->recursiveCount == 0)
            return pdFAIL;
        if (--q->recursiveCount > 0)
            return pdPASS;
    }
    // A held mutex has a count of 0 out of 1, so there is room and no wait is needed. The send
    // clears the holder, takes back a lent priority and wakes a waiter.
    return xQueueGenericSend(handle, nullptr, 0, queueSEND_TO_BACK);
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t handle)
{
    Queue *q = queueOf(handle);
    if (q == nullptr)
        return nullptr;
    // The answer is a snapshot: once the lock is released, the mutex may change hands before the
    // caller looks at it. Null means that no holder is recorded.
    Lock lock(sim::chipLock());
    return reinterpret_cast<TaskHandle_t>(q->mutexHolder);
}

} // extern "C"

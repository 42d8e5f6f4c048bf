/* The kernel's event groups on the simulated core. A waiting task keeps what
 * it waits for in its event item: the low word holds the bits, the high word
 * the wait's flags; a set that satisfies the wait replaces the bits with the
 * group's bits of that moment and marks the item released, so that the task
 * returns exactly what released it even if the bits change again before it
 * runs. */
#include <string.h>

#include "core.h"
#include "event_groups.h"

namespace sim::kernel {
namespace {

struct KernelCall {
    KernelCall() { kernelCallPoint(); }
    ~KernelCall() { preemptionPoint(); }
};

/* The top byte belongs to the kernel, as on the chip. */
constexpr EventBits_t kControlBits = 0xFF000000u;
constexpr uint64_t kClearOnExit = uint64_t(1) << 32;
constexpr uint64_t kWaitForAll = uint64_t(1) << 33;
constexpr uint64_t kReleased = uint64_t(1) << 34;

struct EventGroup {
    EventBits_t bits;
    uint32_t staticGroup;
    List waiters;
};
static_assert(sizeof(EventGroup) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

EventGroup *groupOf(EventGroupHandle_t handle) { return reinterpret_cast<EventGroup *>(handle); }

bool satisfied(EventBits_t bits, EventBits_t wanted, bool all)
{
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

void release(Tcb *task, uint64_t value)
{
    listRemove(&task->eventItem);
    listRemove(&task->stateItem);
    task->eventItem.value = value;
    readyTask(task);
}

/* Sets the bits and releases every waiter they satisfy; true when one of them
 * outranks the caller. */
bool setBitsLocked(EventGroup *g, EventBits_t toSet)
{
    g->bits |= toSet & ~kControlBits;
    EventBits_t clearAfter = 0;
    bool better = false;
    ListItem *item = g->waiters.end.next;
    while (item != &g->waiters.end) {
        ListItem *next = item->next;
        auto *task = static_cast<Tcb *>(item->owner);
        const EventBits_t wanted = EventBits_t(item->value);
        if (satisfied(g->bits, wanted, (item->value & kWaitForAll) != 0)) {
            if (item->value & kClearOnExit)
                clearAfter |= wanted;
            release(task, kReleased | g->bits);
            better = better || higherThanCurrent(task);
        }
        item = next;
    }
    g->bits &= ~clearAfter;
    return better;
}

/* Puts the caller on the group's list and blocks; returns the bits that
 * released it, or, after a time-out, the group's bits then (cleared on exit
 * when the wait is met after all). */
EventBits_t blockOn(Lock &lock, EventGroup *g, EventBits_t wanted, uint64_t flags, TickType_t ticks)
{
    Tcb *self = gCore.current;
    self->eventItem.value = flags | wanted;
    listInsertEnd(&g->waiters, &self->eventItem);
    blockCurrent(lock, ticks);
    checkStopping(lock);
    if (self->eventItem.value & kReleased)
        return EventBits_t(self->eventItem.value) & ~kControlBits;
    if (self->eventItem.container != nullptr)
        listRemove(&self->eventItem);
    EventBits_t now = g->bits;
    if (satisfied(now, wanted, (flags & kWaitForAll) != 0) && (flags & kClearOnExit))
        g->bits &= ~wanted;
    return now;
}

bool cannotBlock(TickType_t ticks) { return ticks == 0 || gCore.current == nullptr || gCore.suspendAll > 0; }

} // namespace
} // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

EventGroupHandle_t xEventGroupCreate(void)
{
    KernelCall call;
    auto *g = static_cast<EventGroup *>(pvPortMalloc(sizeof(EventGroup)));
    if (g == nullptr)
        return nullptr;
    Lock lock(sim::chipLock());
    memset(g, 0, sizeof(*g));
    listInit(&g->waiters);
    return reinterpret_cast<EventGroupHandle_t>(g);
}

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t *buffer)
{
    KernelCall call;
    if (buffer == nullptr)
        return nullptr;
    auto *g = reinterpret_cast<EventGroup *>(buffer);
    Lock lock(sim::chipLock());
    memset(g, 0, sizeof(*g));
    g->staticGroup = 1;
    listInit(&g->waiters);
    return reinterpret_cast<EventGroupHandle_t>(g);
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t handle, const EventBits_t wanted, const BaseType_t clearOnExit,
                                const BaseType_t waitForAll, TickType_t ticks)
{
    KernelCall call;
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    checkStopping(lock);
    const EventBits_t now = g->bits;
    /* Waiting for nothing, or for the kernel's own bits, cannot succeed. */
    if (wanted == 0 || (wanted & kControlBits) != 0)
        return now;
    if (satisfied(now, wanted, waitForAll != pdFALSE)) {
        if (clearOnExit != pdFALSE)
            g->bits &= ~wanted;
        return now;
    }
    if (cannotBlock(ticks))
        return now;
    const uint64_t flags = (clearOnExit != pdFALSE ? kClearOnExit : 0) | (waitForAll != pdFALSE ? kWaitForAll : 0);
    return blockOn(lock, g, wanted, flags, ticks);
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t handle, const EventBits_t toClear)
{
    KernelCall call;
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    const EventBits_t before = g->bits;
    g->bits &= ~(toClear & ~kControlBits);
    return before;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t handle, const EventBits_t toSet)
{
    KernelCall call;
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    checkStopping(lock);
    const bool better = setBitsLocked(g, toSet);
    const EventBits_t after = g->bits;
    yieldIfNeeded(lock, better);
    return after;
}

EventBits_t xEventGroupSync(EventGroupHandle_t handle, const EventBits_t toSet, const EventBits_t wanted,
                            TickType_t ticks)
{
    KernelCall call;
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    checkStopping(lock);
    if (wanted == 0 || (wanted & kControlBits) != 0)
        return g->bits;
    const EventBits_t original = g->bits;
    /* The caller's own bits take part in the rendezvous before the others
     * it releases clear theirs. */
    const bool better = setBitsLocked(g, toSet);
    const EventBits_t reached = original | (toSet & ~kControlBits);
    if ((reached & wanted) == wanted) {
        g->bits &= ~wanted;
        yieldIfNeeded(lock, better);
        return reached;
    }
    if (cannotBlock(ticks)) {
        yieldIfNeeded(lock, better);
        return g->bits;
    }
    return blockOn(lock, g, wanted, kClearOnExit | kWaitForAll, ticks);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t handle)
{
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return 0;
    Lock lock(sim::chipLock());
    return g->bits;
}

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t handle, const EventBits_t toSet, BaseType_t *woken)
{
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    bool higher = setBitsLocked(g, toSet);
    if (higher && gCore.suspendAll > 0) {
        gCore.yieldPending = true;
        higher = false;
    }
    if (woken != nullptr && higher)
        *woken = pdTRUE;
    return pdPASS;
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t handle, const EventBits_t toClear)
{
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return pdFAIL;
    Lock lock(sim::chipLock());
    g->bits &= ~(toClear & ~kControlBits);
    return pdPASS;
}

void vEventGroupDelete(EventGroupHandle_t handle)
{
    KernelCall call;
    EventGroup *g = groupOf(handle);
    if (g == nullptr)
        return;
    {
        Lock lock(sim::chipLock());
        bool better = false;
        while (g->waiters.count > 0) {
            auto *task = static_cast<Tcb *>(listHeadOwner(&g->waiters));
            release(task, kReleased);
            better = better || higherThanCurrent(task);
        }
        if (!g->staticGroup) {
            lock.unlock();
            vPortFree(g);
            lock.lock();
        }
        yieldIfNeeded(lock, better);
    }
}

} // extern "C"

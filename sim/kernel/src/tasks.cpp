/* The kernel's task API on the simulated core. */
#include <stdio.h>
#include <string.h>

#include "core.h"
#include "osi_cpu.h"

// Implements the FreeRTOS task calls over one shared state, gCore, in which a task's state is
// given by the list that holds its record. A new task gets a host thread and a place in a ready
// list; blocking, suspending and deleting move it to other lists, and ticks or resumes bring it
// back. State is changed under the chip lock, and a call that readies a better task hands the CPU
// over before it returns. Tasks created before vTaskStartScheduler compete to run first. The idle
// task later frees the tasks that deleted themselves.
extern "C" void osiTickInit(uint32_t hz);
extern "C" void osiOSTickEnable(void);

namespace sim::kernel {

HostThread *spawnHostThread(Tcb *tcb, uint32_t chargedBytes);
[[noreturn]] void switchAwayForever(Lock &lock);
void (*afterStartupHook())();

namespace {

/* Pre-scheduler creation keeps the best task to start with: the last one
 * created at the highest priority, as the real kernel does. */
Tcb *gFirstTask = nullptr;

// A null handle means the calling task. The result can still be null while no task is current, so
// callers test it before use.
Tcb *tcbOf(TaskHandle_t handle) { return handle ? reinterpret_cast<Tcb *>(handle) : gCore.current; }

/* Every kernel call is a preemption point. */
struct KernelCall {
    KernelCall() { kernelCallPoint(); }
    // Callers declare this object before their Lock. Locals are destroyed in reverse order, so the
    // chip lock is released before this preemption point runs.
    ~KernelCall() { preemptionPoint(); }
};

// Works on raw memory from the heap or from the caller, so nothing in the record can be relied on
// before the memset. Flags such as staticTcb must be set after this call, or they would be wiped.
void initTcb(Tcb *tcb, TaskFunction_t code, const char *name, uint32_t depth, void *arg, UBaseType_t priority,
             StackType_t *stack)
{
    memset(tcb, 0, sizeof(*tcb));
    // The priority indexes gCore.ready, so a value past the end is lowered to the highest valid
    // one instead of being refused.
    if (priority >= configMAX_PRIORITIES)
        priority = configMAX_PRIORITIES - 1;
    tcb->priority = priority;
    tcb->basePriority = priority;
    if (name != nullptr) {
        strncpy(tcb->name, name, configMAX_TASK_NAME_LEN - 1);
        tcb->name[configMAX_TASK_NAME_LEN - 1] = '\0';
    }
    tcb->stack = stack;
    tcb->stackDepth = depth;
    /* The stack array stays unused on the host (the host thread runs on its
     * own stack); it is filled as the real port fills it. */
    if (stack != nullptr)
        memset(stack, tskSTACK_FILL_BYTE, size_t(depth) * sizeof(StackType_t));
    // The lists link items, not tasks. The owner pointer is how a walk over a list gets back to
    // the record.
    tcb->stateItem.owner = tcb;
    tcb->eventItem.owner = tcb;
    tcb->cpsr = CPSR_MODE_SYS;
    tcb->entry = code;
    tcb->arg = arg;
}

// Expects the lock held and a record filled by initTcb. Once the scheduler runs, a better new task
// may run to its first block before this returns.
void addNewTask(Lock &lock, Tcb *tcb)
{
    // Numbers start at 1 and the counter does not go down on deletion, unlike numTasks, so
    // uxTaskGetTCBNumber can use 0 for no task.
    tcb->number = ++gCore.taskCounter;
    gCore.numTasks++;
    // The host thread comes before the ready list, so a task that gets picked already has a thread
    // to run on.
    tcb->host = spawnHostThread(tcb, tcb->stackDepth * sizeof(StackType_t));
    readyTask(tcb);
    if (!gCore.schedulerRunning) {
        // Equal priority replaces the earlier choice: priorities 2, 3, 3, 1 in order of creation
        // leave the second task of priority 3.
        if (gFirstTask == nullptr || gFirstTask->priority <= tcb->priority)
            gFirstTask = tcb;
        return;
    }
    yieldIfNeeded(lock, higherThanCurrent(tcb));
}

// The event item is unlinked even for a task that waits on nothing, so this depends on listRemove
// accepting an item that is in no list.
void removeFromLists(Tcb *tcb)
{
    listRemove(&tcb->stateItem);
    listRemove(&tcb->eventItem);
}

void freeTcb(Tcb *tcb)
{
    // The clean-up hook still gets a valid record, so it has to come before both frees. The stack
    // goes before the record because its pointer is read from there.
    vPortCleanUpTCB(reinterpret_cast<TaskHandle_t>(tcb));
    if (!tcb->staticStack)
        vPortFree(tcb->stack);
    if (!tcb->staticTcb)
        vPortFree(tcb);
}

// The order of the tests matters: the running task also sits in a ready list, so it has to be
// recognised first.
eTaskState stateOf(const Tcb *tcb)
{
    if (tcb == gCore.current)
        return eRunning;
    const List *list = tcb->stateItem.container;
    if (list == &gCore.delayed)
        return eBlocked;
    // A task waiting on an event without a time limit is kept in the suspended list too. Its
    // linked event item tells it apart from one that was really suspended.
    if (list == &gCore.suspended)
        return tcb->eventItem.container != nullptr ? eBlocked : eSuspended;
    if (list == &gCore.terminating || tcb->deleted)
        return eDeleted;
    // The other lists are ruled out by now, so any remaining container counts as a ready list.
    if (list != nullptr)
        return eReady;
    return eInvalid;
}

// Counts in stack words, not bytes: 2048 unused bytes with a 4-byte StackType_t give 512. Without
// a host thread the whole depth counts as unused.
uint16_t highWaterWords(const Tcb *tcb)
{
    const HostThread *h = tcb->host;
    if (h == nullptr)
        return uint16_t(tcb->stackDepth);
    return uint16_t(stackUnusedBytes(h) / sizeof(StackType_t));
}

void fillStatus(const Tcb *tcb, TaskStatus_t *status, eTaskState state)
{
    status->xHandle = reinterpret_cast<TaskHandle_t>(const_cast<Tcb *>(tcb));
    status->pcTaskName = tcb->name;
    status->xTaskNumber = tcb->number;
    status->eCurrentState = state;
    status->uxCurrentPriority = tcb->priority;
    status->uxBasePriority = tcb->basePriority;
    status->ulRunTimeCounter = 0;
    status->pxStackBase = tcb->stack;
    status->usStackHighWaterMark = highWaterWords(tcb);
}

// Visits ready tasks from the highest priority down, then the delayed, terminating and suspended
// ones. The caller holds the lock, and fn must not relink tasks, since the walk reads it->next
// after the call. The running task is reported as ready.
template <typename Fn>
void forEachTask(Fn fn)
{
    for (int p = configMAX_PRIORITIES - 1; p >= 0; p--) {
        List *list = &gCore.ready[p];
        for (ListItem *it = list->end.next; it != &list->end; it = it->next)
            fn(static_cast<Tcb *>(it->owner), eReady);
    }
    for (List *list : {&gCore.delayed, &gCore.terminating, &gCore.suspended}) {
        for (ListItem *it = list->end.next; it != &list->end; it = it->next) {
            auto *tcb = static_cast<Tcb *>(it->owner);
            eTaskState state = list == &gCore.delayed ? eBlocked
                               : list == &gCore.terminating ? eDeleted
                               : (tcb->eventItem.container != nullptr ? eBlocked : eSuspended);
            fn(tcb, state);
        }
    }
}

// Excludes tasks that wait on an event without a limit, so that vTaskResume cannot end such a wait
// early.
bool isSuspended(const Tcb *tcb)
{
    return tcb->stateItem.container == &gCore.suspended && tcb->eventItem.container == nullptr;
}

void idleTaskMain(void *);
void timerTaskMain(void *);

} // namespace

/* Wakes the tasks whose delay ended; true when a switch is due. */
bool processTick()
{
    bool switchNeeded = false;
    gCore.tick++;
    gCore.tick64++;
    // The delayed list is ordered by wake time, so the loop can stop at the first task that is not
    // due. Wake times are compared with the 64-bit count, which a wrap of tick does not disturb.
    while (gCore.delayed.count > 0) {
        ListItem *head = gCore.delayed.end.next;
        if (head->value > gCore.tick64)
            break;
        auto *tcb = static_cast<Tcb *>(head->owner);
        listRemove(&tcb->stateItem);
        // Still linked to an event means the wait ran out. Unlinking it here keeps a later event
        // from waking the task a second time, and timedOut records why it woke.
        if (tcb->eventItem.container != nullptr) {
            listRemove(&tcb->eventItem);
            tcb->timedOut = 1;
        }
        readyTask(tcb);
        if (higherThanCurrent(tcb))
            switchNeeded = true;
    }
    // Time slicing: the count includes the running task, so 2 or more means a peer of equal
    // priority is due a turn.
    if (gCore.current != nullptr && gCore.ready[gCore.current->priority].count > 1)
        switchNeeded = true;
    if (gCore.yieldPending)
        switchNeeded = true;
    // Time advances and tasks become ready even while the scheduler is suspended. Only the switch
    // is put off, until xTaskResumeAll finds yieldPending.
    if (gCore.suspendAll > 0) {
        if (switchNeeded)
            gCore.yieldPending = true;
        return false;
    }
    return switchNeeded;
}

// Tells how many ticks the idle task may sleep. It gives 0 when anything else could run and
// portMAX_DELAY when no task is delayed.
TickType_t expectedIdleTicks()
{
    if (gCore.current == nullptr || gCore.current->priority > 0 || gCore.ready[0].count > 1)
        return 0;
    if (readyAbove(0))
        return 0;
    if (gCore.delayed.count == 0)
        return portMAX_DELAY;
    uint64_t next = gCore.delayed.end.next->value;
    // With tick64 at 1000 and the next wake at 1010 the answer is 10. The cap at portMAX_DELAY - 1
    // keeps a very long wait distinct from no wait at all.
    return next <= gCore.tick64 ? 0 : TickType_t(std::min<uint64_t>(next - gCore.tick64, portMAX_DELAY - 1));
}

namespace {

void reapTerminated()
{
    for (;;) {
        Tcb *tcb;
        {
            // The lock is taken anew for each task and covers just the unlinking, so freeTcb and
            // its clean-up hook run without it.
            Lock lock(chipLock());
            if (gCore.terminating.count == 0)
                return;
            tcb = static_cast<Tcb *>(listHeadOwner(&gCore.terminating));
            listRemove(&tcb->stateItem);
            gCore.numTasks--;
        }
        freeTcb(tcb);
    }
}

void idleTaskMain(void *)
{
    for (;;) {
        reapTerminated();
        bool peers;
        {
            Lock lock(chipLock());
            peers = gCore.ready[0].count > 1;
        }
        // Gives way to other tasks of priority 0 before the hook and any sleep.
        if (peers)
            taskYIELD();
        vApplicationIdleHook();
        TickType_t expected;
        {
            Lock lock(chipLock());
            expected = expectedIdleTicks();
        }
        if (expected >= 2) {
            vTaskSuspendAll();
            {
                Lock lock(chipLock());
                // Asked again because a task may have become ready between the first answer and
                // the suspension. From here on no switch can come between the answer and the
                // sleep.
                expected = expectedIdleTicks();
            }
            if (expected >= 2)
                vPortSuppressTicksAndSleep(expected);
            xTaskResumeAll();
        } else {
            cpuWaitForInterrupt();
        }
    }
}

// Both start-up hooks run here, in a task of a running scheduler, so they may use calls that
// block.
void timerTaskMain(void *)
{
    vApplicationDaemonTaskStartupHook();
    if (auto hook = afterStartupHook())
        hook();
    /* The kernel's own software timers are not used by the system: the
     * timer task only waits on its command queue. */
    QueueHandle_t commands = xQueueCreate(1, sizeof(uint32_t));
    for (;;) {
        uint32_t command;
        xQueueReceive(commands, &command, portMAX_DELAY);
    }
}

} // namespace

} // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

BaseType_t xTaskCreate(TaskFunction_t code, const char *name, configSTACK_DEPTH_TYPE depth, void *arg,
                       UBaseType_t priority, TaskHandle_t *created)
{
    // Declared ahead of the lock, so the allocations below run without the chip lock.
    KernelCall call;
    auto *stack = static_cast<StackType_t *>(pvPortMalloc(size_t(depth) * sizeof(StackType_t)));
    if (stack == nullptr)
        return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    auto *tcb = static_cast<Tcb *>(pvPortMalloc(sizeof(Tcb)));
    if (tcb == nullptr) {
        vPortFree(stack);
        return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    }
    Lock lock(sim::chipLock());
    initTcb(tcb, code, name, depth, arg, priority, stack);
    // The handle is stored before the task is added, because a better task can start inside
    // addNewTask and may already read it.
    if (created != nullptr)
        *created = reinterpret_cast<TaskHandle_t>(tcb);
    addNewTask(lock, tcb);
    return pdPASS;
}

TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char *name, uint32_t depth, void *arg,
                               UBaseType_t priority, StackType_t *stack, StaticTask_t *buffer)
{
    KernelCall call;
    if (stack == nullptr || buffer == nullptr)
        return nullptr;
    auto *tcb = reinterpret_cast<Tcb *>(buffer);
    Lock lock(sim::chipLock());
    initTcb(tcb, code, name, depth, arg, priority, stack);
    // Set after initTcb has cleared the record. The flags stop freeTcb from passing the caller's
    // memory to vPortFree.
    tcb->staticTcb = 1;
    tcb->staticStack = 1;
    addNewTask(lock, tcb);
    return reinterpret_cast<TaskHandle_t>(tcb);
}

void vTaskDelete(TaskHandle_t handle)
{
    preemptionPoint();
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb == nullptr)
        return;
    removeFromLists(tcb);
    tcb->deleted = 1;
    // A task cannot free the record and stack it is running with. It is parked in the terminating
    // list for the idle task, which also lowers numTasks, and control does not come back here.
    if (tcb == gCore.current && gCore.schedulerRunning) {
        listInsertEnd(&gCore.terminating, &tcb->stateItem);
        switchAwayForever(lock);
    }
    HostThread *host = tcb->host;
    if (host != nullptr) {
        /* The record is freed below, before the thread gets to leave. */
        host->tcb = nullptr;
        tcb->host = nullptr;
        host->die = true;
        host->cv.notify_all();
    }
    // Reached when the task is not the running one, or before the scheduler starts. The count is
    // lowered here because reapTerminated will not see this task.
    gCore.numTasks--;
    lock.unlock();
    freeTcb(tcb);
    preemptionPoint();
}

void vTaskDelay(TickType_t ticks)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    // A delay of 0 is a plain yield. With the scheduler suspended the call returns at once without
    // waiting, since blocking would need a switch.
    if (ticks == 0 || gCore.suspendAll > 0) {
        if (gCore.suspendAll == 0)
            switchAway(lock);
        return;
    }
    blockCurrent(lock, ticks);
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t handle)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    return tcb ? tcb->priority : 0;
}

void vTaskPrioritySet(TaskHandle_t handle, UBaseType_t priority)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb == nullptr)
        return;
    if (priority >= configMAX_PRIORITIES)
        priority = configMAX_PRIORITIES - 1;
    // Taken before the priority changes, because the ready list is looked up by the old priority.
    bool wasReady = tcb->stateItem.container == &gCore.ready[tcb->priority];
    tcb->basePriority = priority;
    // A task that holds a mutex may run at an inherited priority, which must not be lowered yet.
    // With base 1 and inherited 5, setting 3 changes just the base, while setting 6 raises both.
    if (tcb->mutexesHeld == 0 || priority > tcb->priority) {
        if (wasReady)
            listRemove(&tcb->stateItem);
        tcb->priority = priority;
        if (wasReady)
            readyTask(tcb);
    }
    bool yield = false;
    if (tcb != gCore.current && wasReady && higherThanCurrent(tcb))
        yield = true;
    // The running task may have lowered itself below another ready task, which then has to take
    // over.
    if (tcb == gCore.current) {
        if (readyAbove(tcb->priority))
            yield = true;
    }
    yieldIfNeeded(lock, yield);
}

void vTaskSuspend(TaskHandle_t handle)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb == nullptr)
        return;
    // Leaving the event list as well ends any wait in progress, and the unlinked event item is
    // what makes isSuspended true afterwards.
    removeFromLists(tcb);
    listInsertEnd(&gCore.suspended, &tcb->stateItem);
    if (tcb == gCore.current && gCore.schedulerRunning)
        switchAway(lock);
}

void vTaskResume(TaskHandle_t handle)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    // Null does not stand for the caller here: a running task is not suspended, so there would be
    // nothing to resume.
    Tcb *tcb = reinterpret_cast<Tcb *>(handle);
    if (tcb == nullptr || tcb == gCore.current || !isSuspended(tcb))
        return;
    listRemove(&tcb->stateItem);
    readyTask(tcb);
    yieldIfNeeded(lock, higherThanCurrent(tcb));
}

BaseType_t xTaskResumeFromISR(TaskHandle_t handle)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = reinterpret_cast<Tcb *>(handle);
    if (tcb == nullptr || !isSuspended(tcb))
        return pdFALSE;
    listRemove(&tcb->stateItem);
    readyTask(tcb);
    bool yield = higherThanCurrent(tcb);
    // With the scheduler suspended the handler is told that no switch is needed, and the request
    // waits in yieldPending.
    if (yield && gCore.suspendAll > 0) {
        gCore.yieldPending = true;
        return pdFALSE;
    }
    return yield ? pdTRUE : pdFALSE;
}

eTaskState eTaskGetState(TaskHandle_t handle)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = reinterpret_cast<Tcb *>(handle);
    return tcb ? stateOf(tcb) : eInvalid;
}

void vTaskStartScheduler(void)
{
    StaticTask_t *tcbBuffer;
    StackType_t *stack;
    uint32_t depth;
    vApplicationGetIdleTaskMemory(&tcbBuffer, &stack, &depth);
    // Idle and timer tasks are added before the scheduler runs, so they take part in the choice of
    // gFirstTask. The timer task comes last and wins a tie at its priority.
    TaskHandle_t idle = xTaskCreateStatic(idleTaskMain, "IDLE", depth, nullptr, tskIDLE_PRIORITY, stack, tcbBuffer);
    vApplicationGetTimerTaskMemory(&tcbBuffer, &stack, &depth);
    TaskHandle_t timer =
        xTaskCreateStatic(timerTaskMain, "Tmr Svc", depth, nullptr, configTIMER_TASK_PRIORITY, stack, tcbBuffer);
    if (idle == nullptr || timer == nullptr)
        return;

    /* The port's start: never from user mode, nor with a binary point that
     * leaves no room for preemption. */
    if ((cpuGetCpsr() & CPSR_MODE_MASK) == CPSR_MODE_USR)
        return;
    {
        Lock lock(sim::chipLock());
        if (sim::gicBinaryPoint() == 3)
            return;
    }
    // Interrupts are masked before the tick source starts, so that a tick is not taken while there
    // is no current task.
    cpuDisableIrq();
    osiTickInit(configTICK_RATE_HZ);
    osiOSTickEnable();

    Lock lock(sim::chipLock());
    gCore.idleTask = reinterpret_cast<Tcb *>(idle);
    gCore.timerTask = reinterpret_cast<Tcb *>(timer);
    gCore.schedulerRunning = true;
    gCore.bootThreadOwnsCpu = false;
    /* A stop during start-up: the tasks' threads may have left already. */
    checkStopping(lock);
    Tcb *first = gFirstTask;
    gFirstTask = nullptr;
    // Sets the list's round-robin position to the first task, so that its peers get their turns
    // after it.
    gCore.ready[first->priority].index = &first->stateItem;
    gCore.current = first;
    gCore.cpsr = first->cpsr;
    vApplicationTaskSwitchedIn(reinterpret_cast<TaskHandle_t>(first));
    first->host->cv.notify_all();
    /* The boot context is never resumed. */
    exitHostThread(&lock);
}

void vTaskSuspendAll(void)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    // Calls nest: each one needs its own xTaskResumeAll before switching is possible again.
    gCore.suspendAll++;
}

BaseType_t xTaskResumeAll(void)
{
    Lock lock(sim::chipLock());
    if (gCore.suspendAll > 0)
        gCore.suspendAll--;
    if (gCore.suspendAll > 0 || !gCore.schedulerRunning)
        return pdFALSE;
    // Two reasons to switch: a request put off during the suspension, or a better task that became
    // ready in the meantime.
    bool yield = gCore.yieldPending;
    if (readyAbove(gCore.current->priority))
        yield = true;
    gCore.yieldPending = false;
    if (yield && !inInterrupt()) {
        switchAway(lock);
        lock.unlock();
        preemptionPoint();
        return pdTRUE;
    }
    lock.unlock();
    preemptionPoint();
    return pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void)
{
    Lock lock(sim::chipLock());
    if (!gCore.schedulerRunning)
        return taskSCHEDULER_NOT_STARTED;
    return gCore.suspendAll > 0 ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

TickType_t xTaskGetTickCount(void)
{
    KernelCall call;
    Lock lock(sim::chipLock());
    return gCore.tick;
}

TickType_t xTaskGetTickCountFromISR(void)
{
    Lock lock(sim::chipLock());
    return gCore.tick;
}

UBaseType_t uxTaskGetNumberOfTasks(void)
{
    Lock lock(sim::chipLock());
    return gCore.numTasks;
}

UBaseType_t uxTaskGetTCBNumber(TaskHandle_t handle)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    return tcb ? tcb->number : 0;
}

char *pcTaskGetName(TaskHandle_t handle)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    return tcb ? tcb->name : nullptr;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t handle)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    return tcb ? highWaterWords(tcb) : 0;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void)
{
    Lock lock(sim::chipLock());
    return reinterpret_cast<TaskHandle_t>(gCore.current);
}

TaskHandle_t xTaskGetIdleTaskHandle(void)
{
    Lock lock(sim::chipLock());
    return reinterpret_cast<TaskHandle_t>(gCore.idleTask);
}

void vTaskGetInfo(TaskHandle_t handle, TaskStatus_t *status, BaseType_t, eTaskState state)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb == nullptr || status == nullptr)
        return;
    fillStatus(tcb, status, state == eInvalid ? stateOf(tcb) : state);
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t *array, UBaseType_t size, uint32_t *totalRunTime)
{
    Lock lock(sim::chipLock());
    UBaseType_t n = 0;
    // All or nothing: 5 tasks and room for 4 give 0 and leave the array and totalRunTime
    // untouched.
    if (size < gCore.numTasks)
        return 0;
    forEachTask([&](Tcb *tcb, eTaskState state) {
        if (n < size)
            fillStatus(tcb, &array[n++], tcb == gCore.current ? eRunning : state);
    });
    if (totalRunTime != nullptr)
        *totalRunTime = 0;
    return n;
}

UBaseType_t uxTaskCheckSystemState(TaskCheckCallback_t callback)
{
    vTaskSuspendAll();
    UBaseType_t n = 0;
    {
        Lock lock(sim::chipLock());
        forEachTask([&](Tcb *tcb, eTaskState state) {
            TaskStatus_t status;
            fillStatus(tcb, &status, state);
            n++;
            // The callback runs with the chip lock held and the scheduler suspended. The status is
            // a local, so the callback must copy what it wants to keep.
            if (callback != nullptr)
                callback(&status);
        });
    }
    xTaskResumeAll();
    return n;
}

void *pvGetTaskStackPointer(TaskHandle_t handle)
{
    if (handle == nullptr)
        return nullptr;
    Lock lock(sim::chipLock());
    // This is the start of the stack array, the same value as pxStackBase, and not a live stack
    // pointer.
    return reinterpret_cast<Tcb *>(handle)->stack;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index, void *value)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb != nullptr && index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        tcb->tls[index] = value;
}

void *pvTaskGetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index)
{
    Lock lock(sim::chipLock());
    Tcb *tcb = tcbOf(handle);
    if (tcb == nullptr || index < 0 || index >= configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        return nullptr;
    return tcb->tls[index];
}

BaseType_t xTaskIncrementTick(void)
{
    Lock lock(sim::chipLock());
    return processTick() ? pdTRUE : pdFALSE;
}

// Makes up for ticks slept through. Both counters move together, so wake times still fit, but no
// task is woken here; processTick does that on the next tick.
void vTaskStepTick(TickType_t ticks)
{
    Lock lock(sim::chipLock());
    gCore.tick += ticks;
    gCore.tick64 += ticks;
}

eSleepModeStatus eTaskConfirmSleepModeStatus(void)
{
    Lock lock(sim::chipLock());
    if (gCore.yieldPending)
        return eAbortSleep;
    // The idle task has priority 0, so any ready task above it calls the sleep off.
    if (readyAbove(0))
        return eAbortSleep;
    return eStandardSleep;
}

BaseType_t xTaskGetYieldPending(void)
{
    Lock lock(sim::chipLock());
    return gCore.yieldPending ? pdTRUE : pdFALSE;
}

/* ---- the port ---- */

void vPortYield(void)
{
    preemptionPoint();
    Lock lock(sim::chipLock());
    if (inInterrupt()) {
        // An interrupt handler cannot be switched away from, so the request is only noted in the
        // flag.
        ulPortYieldRequired = 1;
        return;
    }
    if (gCore.suspendAll > 0) {
        gCore.yieldPending = true;
        return;
    }
    if (gCore.schedulerRunning && gCore.current != nullptr)
        switchAway(lock);
    lock.unlock();
    preemptionPoint();
}

void vPortEnterCritical(void)
{
    uint32_t saved = osiEnterCritical();
    Lock lock(sim::chipLock());
    Tcb *tcb = gCore.current;
    if (tcb == nullptr)
        return;
    // Only the outermost entry keeps the interrupt state. An inner entry would save the already
    // masked state, and the last exit would then restore that.
    if (tcb->criticalNesting++ == 0)
        tcb->criticalSaved = saved;
}

void vPortExitCritical(void)
{
    uint32_t restore;
    {
        Lock lock(sim::chipLock());
        Tcb *tcb = gCore.current;
        if (tcb == nullptr || tcb->criticalNesting == 0)
            return;
        // With two entries the first exit goes from 2 to 1 and returns. The second reaches 0 and
        // restores the state saved by the first entry, after the lock's scope has ended.
        if (--tcb->criticalNesting != 0)
            return;
        restore = tcb->criticalSaved;
    }
    osiExitCritical(restore);
}

} // extern "C"

// A task's declared stack, checked at every switch: an overrun calls the
// kernel's overflow hook (which panics), use inside the declared depth does
// not, and the high-water mark reports the use in the firmware's terms.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>

#include "FreeRTOS.h"
#include "osi_cpu.h"
#include "osi_irq.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "hal_chip.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "task.h"
#include "semphr.h"

#include "../src/core.h" /* the task's host stack: its limit and where a preemption point took it */

namespace {

enum class Use {
    Touched,        // a local array written from end to end
    UntouchedAbove, // a large local array left alone, a kernel call beneath it
    Nested,         // the same depth reached through nested calls
};

struct Case {
    const char *what;
    uint32_t declaredBytes;
    uint32_t usedBytes;
    Use use;
    bool overflows;
};

// Host bytes per declared byte are at most a small factor: these sizes stay
// clear of it both ways.
const Case kCases[] = {
    {"1 KiB declared, 8 KiB written", 1024, 8192, Use::Touched, true},
    {"1 KiB declared, 8 KiB array left alone, a call beneath", 1024, 8192, Use::UntouchedAbove, true},
    {"1 KiB declared, 8 KiB through nested calls", 1024, 8192, Use::Nested, true},
    {"16 KiB declared, 8 KiB written", 16384, 8192, Use::Touched, false},
    {"16 KiB declared, 8 KiB through nested calls", 16384, 8192, Use::Nested, false},
    {"2 KiB declared, 256 bytes written", 2048, 256, Use::Touched, false},
};

struct Probe {
    const Case *c;
    UBaseType_t highWaterWords;
};
Probe gProbe;

__attribute__((noinline)) void writeArray(uint32_t bytes)
{
    volatile uint8_t array[bytes];
    for (uint32_t i = 0; i < bytes; i++)
        array[i] = uint8_t(i);
    taskYIELD();
    (void)array[0];
}

__attribute__((noinline)) void leaveArray(uint32_t bytes)
{
    volatile uint8_t array[bytes];
    array[bytes - 1] = 1; // the top end only
    vTaskDelay(1);
    (void)array[bytes - 1];
}

__attribute__((noinline)) void nest(uint32_t bytes)
{
    volatile uint8_t frame[240];
    frame[0] = 1;
    frame[239] = 2;
    if (bytes > sizeof(frame))
        nest(bytes - sizeof(frame));
    else
        vTaskDelay(1);
    (void)frame[0];
}

void probeTask(void *)
{
    const Case &c = *gProbe.c;
    switch (c.use) {
    case Use::Touched: writeArray(c.usedBytes); break;
    case Use::UntouchedAbove: leaveArray(c.usedBytes); break;
    case Use::Nested: nest(c.usedBytes); break;
    }
    gProbe.highWaterWords = uxTaskGetStackHighWaterMark(nullptr);
    vTaskDelay(1); // a switch after the deepest point has returned
    vTaskSuspend(nullptr);
}

class SimKernelStack : public ::testing::TestWithParam<Case> {};

TEST_P(SimKernelStack, OverrunCallsTheHookAtTheNextSwitch)
{
    const Case &c = GetParam();
    gProbe = {&c, 0};
    auto r = sim::runFirmware([] {
        TaskHandle_t probe = nullptr;
        xTaskCreate(probeTask, "probe", gProbe.c->declaredBytes / sizeof(StackType_t), nullptr, 30, &probe);
        vTaskDelay(10);
    });
    EXPECT_EQ(r.panicked, c.overflows);
    EXPECT_EQ(r.finished, !c.overflows);
    if (!c.overflows) {
        // Some of the declared stack is left, and some of it was used.
        EXPECT_GT(gProbe.highWaterWords, 0u);
        EXPECT_LT(gProbe.highWaterWords * sizeof(StackType_t), c.declaredBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimKernelStack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return "Case" + std::to_string(info.index); });

// The hook runs inside the switch, as on the chip in its supervisor
// exception: in interrupt context, so that what it calls (its trace, whose
// output port wakes a work queue) cannot switch tasks again in the middle of
// the switch. From thread context that nested switch waited for the CPU with
// the switch's lock held, and the whole machine stood still.
std::atomic<int> gOverflowTraceContext{-1};
void noteOverflowTrace(unsigned, const char *text)
{
    if (strstr(text, "Stack Overflow") != nullptr)
        gOverflowTraceContext = cpuIsInterruptContext();
}

TEST(SimKernelStackHook, RunsInInterruptContext)
{
    static const Case overflow = kCases[0];
    gProbe = {&overflow, 0};
    gOverflowTraceContext = -1;
    auto r = sim::runFirmware([] {
        osiTraceSetSink(noteOverflowTrace);
        TaskHandle_t probe = nullptr;
        xTaskCreate(probeTask, "probe", gProbe.c->declaredBytes / sizeof(StackType_t), nullptr, 30, &probe);
        vTaskDelay(10);
    });
    osiTraceSetSink(nullptr);
    EXPECT_TRUE(r.panicked);
    EXPECT_EQ(gOverflowTraceContext.load(), 1) << "-1: the hook's trace never came";
}

/* 8 KiB of frame, written: far deeper than the small tasks' own stacks. */
__attribute__((noinline)) void writeDeepFrame()
{
    volatile uint8_t frame[8192];
    for (uint32_t i = 0; i < sizeof(frame); i += 64)
        frame[i] = uint8_t(i);
    (void)frame[0];
}

// An interrupt handler runs on the interrupted task's host stack here, on
// the chip on the interrupt stack: a deep handler that lands while a small
// task holds the CPU is not that task's overrun. The task's own overrun is
// still seen (the cases above).
std::atomic<int> gDeepHandlerRuns{0};
__attribute__((noinline)) void deepHandler(void *)
{
    sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, false);
    writeDeepFrame();
    gDeepHandlerRuns++;
}

void smallTask(void *)
{
    for (int i = 0; i < 5; i++) {
        sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true); /* taken at this task's next preemption point */
        vTaskDelay(1);
    }
    vTaskSuspend(nullptr);
}

TEST(SimKernelStackHook, InterruptFramesAreNotTheInterruptedTasks)
{
    gDeepHandlerRuns = 0;
    auto r = sim::runFirmware([] {
        osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, deepHandler, nullptr);
        osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);
        TaskHandle_t small = nullptr;
        xTaskCreate(smallTask, "small", 1024 / sizeof(StackType_t), nullptr, 30, &small);
        vTaskDelay(20);
        osiIrqDisable(HAL_SYSIRQ_SIM_TEST_A);
    });
    EXPECT_FALSE(r.panicked);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(gDeepHandlerRuns.load(), 5);
}

// A model's event that falls due at a register access fires on the thread
// that made the access (virtual time moved there); on the chip it is the
// hardware's work, on no stack of the firmware's. A deep event that a small
// task's counter read sets off is not that task's overrun. The task's own
// overrun is still caught while events fire on its thread: its frames past
// its depth where its read fires the event, or the guard band it wrote
// before the read (the firing must not put that band back).
enum class Firing {
    DeepEventOfAShallowTask,    // the event's frames go deep, the task's stay shallow
    EventInsideTheTasksOverrun, // the task's own frames past its depth at the read
    EventAfterTheTasksOverrun,  // the task wrote past its depth, returned, then read
};
struct FiringCase {
    const char *what;
    Firing firing;
    bool overflows;
};
const FiringCase *gFiring;
std::atomic<int> gDeepEventRuns{0};
std::atomic<int> gEventRuns{0};
__attribute__((noinline)) void deepEvent()
{
    writeDeepFrame();
    gDeepEventRuns++;
}

void countedEvent() { gEventRuns++; }

/* The counter's read moves time onto the event scheduled just before it. */
void fireOnThisThread(void (*event)())
{
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        sim::clock().schedule(sim::clock().now() + 1, event);
    }
    (void)osiUpTimeUS();
}

/* writeDeepFrame's depth, with the read made from inside it. */
__attribute__((noinline)) void fireInsideDeepFrame()
{
    volatile uint8_t frame[8192];
    for (uint32_t i = 0; i < sizeof(frame); i += 64)
        frame[i] = uint8_t(i);
    fireOnThisThread(countedEvent);
    (void)frame[0];
}

void counterReadingTask(void *)
{
    for (int i = 0; i < 5; i++) {
        switch (gFiring->firing) {
        case Firing::DeepEventOfAShallowTask: fireOnThisThread(deepEvent); break;
        case Firing::EventInsideTheTasksOverrun: fireInsideDeepFrame(); break;
        case Firing::EventAfterTheTasksOverrun:
            writeDeepFrame();
            fireOnThisThread(countedEvent);
            break;
        }
        vTaskDelay(1);
    }
    vTaskSuspend(nullptr);
}

TEST(SimKernelStackHook, EventFramesAreNotTheTasksWhoseReadFiredThem)
{
    const FiringCase cases[] = {
        {"a deep event set off by a small task's read", Firing::DeepEventOfAShallowTask, false},
        {"an event set off while the task's own frames are past its depth", Firing::EventInsideTheTasksOverrun, true},
        {"an event set off after the task wrote past its depth", Firing::EventAfterTheTasksOverrun, true},
    };
    for (const FiringCase &c : cases) {
        SCOPED_TRACE(c.what);
        gFiring = &c;
        gDeepEventRuns = 0;
        gEventRuns = 0;
        auto r = sim::runFirmware([] {
            TaskHandle_t task = nullptr;
            xTaskCreate(counterReadingTask, "reader", 1024 / sizeof(StackType_t), nullptr, 30, &task);
            vTaskDelay(20);
        });
        EXPECT_EQ(r.panicked, c.overflows);
        EXPECT_EQ(r.finished, !c.overflows);
        if (c.overflows)
            EXPECT_EQ(gEventRuns.load(), 1) << "the event fired, and the switch after it caught the overrun";
        else
            EXPECT_EQ(gDeepEventRuns.load(), 5);
    }
}

// The switch an interrupt causes is made below the preemption point that
// took the interrupt, on the task's host stack; on the chip it runs in the
// supervisor exception once the task's registers are saved. So a task whose
// own frames reach just short of its declared depth at that point switches
// unharmed, however deep the handler and the switch beneath it go; a task
// whose own frames are past it is still caught. The point is placed exactly:
// a first switch, with the task's frames far from the limit, measures where
// the point lies below the caller's frame (a fixed distance); the second is
// made with the caller moved down by a padding array.
struct BelowPoint {
    SemaphoreHandle_t wake;
    std::atomic<int> wakes;
    uint32_t savedMask;
    uintptr_t pointDepth; /* where the handler found the task's own frames */
    uintptr_t limit;      /* the task's declared depth, scaled, on its host stack */
    int32_t margin;       /* the point's distance above the limit, to place */
    uintptr_t placedAt;   /* where the second switch's point lay, 0: not made */
};
BelowPoint gBelow;

__attribute__((noinline)) void wakeDeepHandler(void *)
{
    sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, false);
    const sim::kernel::HostThread *h = sim::kernel::tHost;
    gBelow.pointDepth = h->unchargedBelow;
    gBelow.limit = h->limit;
    writeDeepFrame();
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(gBelow.wake, &woken);
    portYIELD_FROM_ISR(woken);
}

void belowPointWokenTask(void *)
{
    for (;;) {
        xSemaphoreTake(gBelow.wake, portMAX_DELAY);
        gBelow.wakes++;
    }
}

/* Lifting the interrupt mask is the preemption point: the interrupt raised
 * while masked is taken there and wakes the better task at once. */
__attribute__((noinline)) uintptr_t switchByInterrupt()
{
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    cpuRestoreIrqMask(gBelow.savedMask);
    return caller;
}

__attribute__((noinline)) uintptr_t switchByInterruptBelow(uint32_t padBytes)
{
    volatile uint8_t pad[padBytes];
    pad[0] = 1;
    const uintptr_t caller = switchByInterrupt();
    (void)pad[0];
    return caller;
}

/* Raised with the mask set, so nothing takes it before the chosen point. */
uintptr_t raiseAndSwitchBelow(uint32_t padBytes)
{
    gBelow.savedMask = cpuSaveDisableIrq();
    sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true);
    return switchByInterruptBelow(padBytes);
}

void belowPointTask(void *)
{
    constexpr uint32_t kFirstPad = 64;
    const uintptr_t caller = raiseAndSwitchBelow(kFirstPad);
    if (gBelow.pointDepth == 0) {
        ADD_FAILURE() << "the handler found no depth for the task's frames at the point";
        vTaskSuspend(nullptr);
    }
    const uintptr_t pointBelowCaller = caller - gBelow.pointDepth;
    /* The padding moves the caller, and so the point, by whole 16-byte
     * steps (the stack's alignment; the sanitizer's may round further). */
    const uintptr_t wanted = gBelow.limit + uintptr_t(gBelow.margin);
    const uintptr_t move = (gBelow.pointDepth - wanted + 15) & ~uintptr_t(15);
    const uintptr_t placedCaller = raiseAndSwitchBelow(kFirstPad + uint32_t(move));
    gBelow.placedAt = placedCaller - pointBelowCaller;
    vTaskSuspend(nullptr);
}

TEST(SimKernelStackHook, ASwitchAnInterruptCausesBelowAPreemptionPointIsNotTheTasks)
{
    struct Case {
        const char *what;
        int32_t margin; /* host bytes from the task's own frames at the point to its limit */
        bool overflows;
    };
    /* Within: more than the point's own entry takes before it looks at the
     * guard band (about 110 host bytes, 350 in the sanitizer build), less
     * than the switch beneath it reaches (its wait for the CPU included). */
    const int32_t within = int32_t(128 * sim::kernel::kHostFrameScale);
    const Case cases[] = {
        {"the task's own frames just within its depth", within, false},
        {"the task's own frames past its depth", -64, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gBelow.wakes = 0;
        gBelow.margin = c.margin;
        gBelow.placedAt = 0;
        auto r = sim::runFirmware([] {
            gBelow.wake = xSemaphoreCreateBinary();
            osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, wakeDeepHandler, nullptr);
            osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);
            TaskHandle_t woken = nullptr, task = nullptr;
            xTaskCreate(belowPointWokenTask, "woken", 4096 / sizeof(StackType_t), nullptr, 31, &woken);
            xTaskCreate(belowPointTask, "task", 1024 / sizeof(StackType_t), nullptr, 30, &task);
            vTaskDelay(10);
            osiIrqDisable(HAL_SYSIRQ_SIM_TEST_A);
        });
        EXPECT_EQ(r.panicked, c.overflows);
        EXPECT_EQ(r.finished, !c.overflows);
        if (!c.overflows) {
            EXPECT_EQ(gBelow.wakes.load(), 2) << "each interrupt switches to the woken task";
            /* The point lay where it was placed, within a step of the
             * padding's alignment, and the handler found it there. */
            ASSERT_NE(gBelow.placedAt, 0u);
            EXPECT_NEAR(double(intptr_t(gBelow.placedAt - gBelow.limit)), double(c.margin), 32.0);
            EXPECT_EQ(gBelow.pointDepth, gBelow.placedAt);
        }
    }
}

} // namespace

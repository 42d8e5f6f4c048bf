/* Software timers on the OS compare timer; see osi_timer.h.
 *
 * Two lists, both sorted by expiry: the interrupt list (interrupt-callback and
 * work-enqueue timers) drives the hardware compare timer directly; the thread
 * list (thread-callback and "tmr_wq" timers) is represented on the interrupt
 * list by one carrier timer, which enqueues the work that processes the thread
 * list. The hardware is reprogrammed only when the first expiry changes. */
#include "osi_timer.h"

#include <string.h>

#include "hal_chip.h"
#include "hal_timer.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_panic.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "osi_work.h"

namespace {

enum TimerType : uint8_t {
    TIMER_TYPE_ISR = 0,    /* callback in the timer interrupt */
    TIMER_TYPE_THREAD = 1, /* callback on the owning thread, through its event queue */
    TIMER_TYPE_WORK = 3,   /* enqueues a work on a work queue */
    TIMER_TYPE_WQ = 4,     /* callback on "tmr_wq" */
};

struct TimerCall {
    osiThread_t *thread;
    osiCallback_t cb;
    void *cb_ctx;
};

struct TimerEnqueue {
    osiWorkQueue_t *wq;
    osiWork_t *work;
    void *unused;
};

} // namespace

/* Aligned to 8 so that the 32-bit host (where 64-bit fields align to 4 inside
 * records) and the target (where they align to 8) agree on size and offsets:
 * callers reserve osiTimerSize() bytes for static timers on both. */
struct OSI_ALIGNED(8) osiTimer {
    uint8_t ref_count; /* the owner, plus one per expiry event queued to a thread */
    uint8_t type;      /* TimerType */
    bool started;
    uint8_t is_static : 1;
    uint8_t is_periodic : 1;
    uint32_t sequence;    /* voids expiry events of an earlier start */
    int64_t expire_tick;  /* absolute up-time tick; INT64_MAX when stopped */
    int64_t period_tick;  /* one-shot delay or period */
    int64_t relaxed_tick; /* acceptable delay: 0 strict, INT64_MAX unlimited */
    union {
        TimerCall call;       /* interrupt, thread and "tmr_wq" timers */
        TimerEnqueue enqueue; /* work timers */
    };
    osiTimer *next;
    osiTimer **prev_link; /* the link field that points at this timer */
};

static_assert(sizeof(osiTimer) == OSI_TIMER_SIZE, "timer record is 56 bytes on every build");
static_assert(alignof(osiTimer) == OSI_TIMER_ALIGN, "timer record alignment");
static_assert(offsetof(osiTimer, sequence) == 4, "timer record layout");
static_assert(offsetof(osiTimer, expire_tick) == 8, "timer record layout");
static_assert(offsetof(osiTimer, period_tick) == 16, "timer record layout");
static_assert(offsetof(osiTimer, relaxed_tick) == 24, "timer record layout");
static_assert(offsetof(osiTimer, call) == 32, "timer record layout");
static_assert(offsetof(osiTimer, next) == 44, "timer record layout");
static_assert(offsetof(osiTimer, prev_link) == 48, "timer record layout");

namespace {

constexpr int64_t kTickMax = INT64_MAX;
constexpr int64_t kTicksPerMs = OSI_HWTICK_PER_MS;
constexpr int64_t kTicksPerUs = OSI_HWTICK_PER_US;
constexpr int64_t kMinPeriodTick = 10 * kTicksPerMs;
constexpr uint32_t kDefaultTickHz = 50;
constexpr uint64_t kHwDelayMax = (uint64_t(OSTIMER_CTRL_LOADVAL_H_MASK) << 32) | 0xffffffffu;
constexpr uint32_t kTimerWqPriority = 32;
constexpr uint32_t kTimerWqStackSize = 4096;

/* A list: the first timer and the link field of the last one (the head's own
 * `first` when empty), so that append and removal take constant time. */
struct TimerList {
    osiTimer *first;
    osiTimer **last;
};

struct osiTimerContext {
    bool in_isr;  /* the interrupt list is being processed: no reprogramming */
    bool in_work; /* the thread list is being processed: no carrier update */
    uint32_t ostick_tick;
    int64_t last_isr_tick;
    int64_t last_set_tick; /* expiry the hardware is armed for; 0 when off */
    osiTimer *ostick_timer;
    osiTimer *thread_timer; /* the carrier of the thread list */
    TimerList isr_timer_list;
    TimerList thread_timer_list;
    osiWorkQueue_t *timer_wq;
    osiWork_t *timer_work;
};
typedef osiTimerContext osiTimerContext_t;

osiTimerContext_t gTimerCtx = {
    false,
    false,
    OSI_HWTICK_PER_SECOND / kDefaultTickHz,
    0,
    0,
    nullptr,
    nullptr,
    {nullptr, &gTimerCtx.isr_timer_list.first},
    {nullptr, &gTimerCtx.thread_timer_list.first},
    nullptr,
    nullptr,
};

/* ---- critical section guard ---- */

class Critical {
public:
    Critical() : status_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(status_); }
    /* Lets interrupts in around a call that must not run masked. */
    void open() { osiExitCritical(status_); }
    void close() { status_ = osiEnterCritical(); }

    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t status_;
};

/* ---- arithmetic ---- */

int64_t msToTick(uint32_t ms) { return int64_t(ms) * kTicksPerMs; }

int64_t relaxedMsToTick(uint32_t relaxed_ms)
{
    return relaxed_ms == OSI_TIMER_RELAXED_UNLIMITED ? kTickMax : msToTick(relaxed_ms);
}

int64_t addSaturated(int64_t tick, int64_t delay)
{
    return tick > kTickMax - delay ? kTickMax : tick + delay;
}

/* The first point of the grid expire + k * period strictly after `now`:
 * a late timer skips the periods it missed instead of running them in a burst. */
int64_t nextPeriodicExpiry(int64_t expire, int64_t period, int64_t now)
{
    if (now < expire + period)
        return expire + period;
    return expire + period * ((now - expire + period) / period);
}

/* ---- lists ---- */

void listInit(TimerList &list)
{
    list.first = nullptr;
    list.last = &list.first;
}

void listRemove(TimerList &list, osiTimer *timer)
{
    if (timer->prev_link == nullptr)
        return;
    if (timer->next != nullptr)
        timer->next->prev_link = timer->prev_link;
    else
        list.last = timer->prev_link;
    *timer->prev_link = timer->next;
    timer->next = nullptr;
    timer->prev_link = nullptr;
}

void listInsertAt(TimerList &list, osiTimer **link, osiTimer *timer)
{
    timer->next = *link;
    timer->prev_link = link;
    if (*link != nullptr)
        (*link)->prev_link = &timer->next;
    else
        list.last = &timer->next;
    *link = timer;
}

void listAppend(TimerList &list, osiTimer *timer) { listInsertAt(list, list.last, timer); }

/* Behind every timer with the same or an earlier expiry, so timers due at the
 * same tick run in the order they were started. */
void listInsertSorted(TimerList &list, osiTimer *timer)
{
    if (timer->expire_tick == kTickMax) {
        listAppend(list, timer);
        return;
    }
    osiTimer **link = &list.first;
    while (*link != nullptr && (*link)->expire_tick <= timer->expire_tick)
        link = &(*link)->next;
    listInsertAt(list, link, timer);
}

bool onThreadList(const osiTimer *timer)
{
    return timer->type == TIMER_TYPE_THREAD || timer->type == TIMER_TYPE_WQ;
}

TimerList &listOf(const osiTimer *timer)
{
    return onThreadList(timer) ? gTimerCtx.thread_timer_list : gTimerCtx.isr_timer_list;
}

/* The first timer of the list when it is due at `now`. */
osiTimer *dueTimer(const TimerList &list, int64_t now)
{
    osiTimer *first = list.first;
    if (first != nullptr && first->started && first->expire_tick <= now)
        return first;
    return nullptr;
}

/* ---- hardware ---- */

void hwStop()
{
    hal::hwTimer().ostimer_ctrl = 0;
}

void hwArm(int64_t expire)
{
    gTimerCtx.last_set_tick = expire;
    hwStop();
    int64_t delay = expire - osiUpHWTick();
    uint64_t load = delay < 0 ? 0 : uint64_t(delay);
    if (load > kHwDelayMax)
        load = kHwDelayMax;
    auto &hw = hal::hwTimer();
    hw.ostimer_loadval_l = uint32_t(load);
    hw.ostimer_ctrl = (uint32_t(load >> 32) & OSTIMER_CTRL_LOADVAL_H_MASK) | OSTIMER_CTRL_ENABLE | OSTIMER_CTRL_LOAD;
}

void hwOff()
{
    if (gTimerCtx.last_set_tick != 0)
        hwStop();
    gTimerCtx.last_set_tick = 0;
}

/* After a change of the interrupt list. The interrupt handler does it once
 * when it has processed the whole list. */
void programHardware()
{
    if (gTimerCtx.in_isr)
        return;
    osiTimer *first = gTimerCtx.isr_timer_list.first;
    if (first == nullptr || !first->started)
        hwOff();
    else if (first->expire_tick != gTimerCtx.last_set_tick)
        hwArm(first->expire_tick);
}

/* ---- arming ---- */

void reinsert(osiTimer *timer)
{
    TimerList &list = listOf(timer);
    listRemove(list, timer);
    listInsertSorted(list, timer);
}

void updateCarrier();

void afterListChange(const osiTimer *timer)
{
    if (onThreadList(timer))
        updateCarrier();
    else
        programHardware();
}

void stopLocked(osiTimer *timer)
{
    timer->sequence++;
    timer->expire_tick = kTickMax;
    timer->started = false;
    reinsert(timer);
    afterListChange(timer);
}

/* The carrier follows the first started timer of the thread list. The timer
 * work does it once when it has processed the whole list. */
void updateCarrier()
{
    osiTimer *carrier = gTimerCtx.thread_timer;
    if (gTimerCtx.in_work || carrier == nullptr)
        return;
    osiTimer *first = gTimerCtx.thread_timer_list.first;
    if (first != nullptr && first->started) {
        if (first->expire_tick != carrier->expire_tick) {
            carrier->sequence++;
            carrier->started = true;
            carrier->expire_tick = first->expire_tick;
            reinsert(carrier);
            programHardware();
        }
    } else if (carrier->started) {
        stopLocked(carrier);
    }
}

bool startOneShot(osiTimer *timer, int64_t delay_tick, int64_t relaxed_tick)
{
    if (timer == nullptr)
        return false;
    Critical critical;
    timer->period_tick = delay_tick;
    timer->relaxed_tick = relaxed_tick;
    timer->expire_tick = addSaturated(osiUpHWTick(), delay_tick);
    timer->started = true;
    timer->is_periodic = 0;
    timer->sequence++;
    reinsert(timer);
    afterListChange(timer);
    return true;
}

/* Periodic on the grid phase + k * period (the public calls use now as phase). */
bool startPeriodic(osiTimer *timer, int64_t period_tick, int64_t relaxed_tick, bool phase_is_now, int64_t phase)
{
    if (timer == nullptr)
        return false;
    if (period_tick < kMinPeriodTick)
        period_tick = kMinPeriodTick;
    Critical critical;
    int64_t now = osiUpHWTick();
    timer->period_tick = period_tick;
    timer->relaxed_tick = relaxed_tick;
    timer->started = true;
    timer->is_periodic = 1;
    timer->sequence++;
    timer->expire_tick = nextPeriodicExpiry(phase_is_now ? now : phase, period_tick, now);
    reinsert(timer);
    afterListChange(timer);
    return true;
}

/* Takes a due timer off its list: a periodic one is re-armed on its grid, a
 * one-shot one is stopped and goes to the tail. */
void expire(TimerList &list, osiTimer *timer, int64_t now)
{
    listRemove(list, timer);
    if (timer->is_periodic) {
        timer->sequence++;
        timer->expire_tick = nextPeriodicExpiry(timer->expire_tick, timer->period_tick, now);
        listInsertSorted(list, timer);
    } else {
        timer->expire_tick = kTickMax;
        timer->started = false;
        listAppend(list, timer);
    }
}

/* ---- creation and deletion ---- */

osiTimer *initTimer(void *mem, uint8_t type, bool is_static)
{
    memset(mem, 0, sizeof(osiTimer));
    auto *timer = static_cast<osiTimer *>(mem);
    timer->ref_count = 1;
    timer->type = type;
    timer->is_static = is_static ? 1 : 0;
    timer->expire_tick = kTickMax;
    Critical critical;
    listAppend(listOf(timer), timer);
    return timer;
}

osiTimer *initCallbackTimer(void *mem, bool is_static, osiThread_t *thread, osiCallback_t cb, void *cb_ctx)
{
    uint8_t type = TIMER_TYPE_THREAD;
    if (thread == nullptr)
        type = TIMER_TYPE_ISR;
    else if (thread == OSI_TIMER_IN_SERVICE)
        type = TIMER_TYPE_WQ;
    osiTimer *timer = initTimer(mem, type, is_static);
    timer->call.thread = type == TIMER_TYPE_THREAD ? thread : nullptr;
    timer->call.cb = cb;
    timer->call.cb_ctx = cb_ctx;
    return timer;
}

/* Inside a critical section: off the list for good. True when the memory is
 * ours to free. */
bool unlinkLocked(osiTimer *timer)
{
    listRemove(listOf(timer), timer);
    timer->ref_count = 0;
    afterListChange(timer);
    return !timer->is_static;
}

/* Drops one reference taken for an expiry event that could not be queued.
 * True when it was the last one (the owner deleted the timer meanwhile) and
 * the memory is ours to free. */
bool dropEventReferenceLocked(osiTimer *timer)
{
    if (--timer->ref_count != 0)
        return false;
    return unlinkLocked(timer);
}

/* ---- expiry processing ---- */

void runIsrExpiry(const osiTimer *timer)
{
    if (timer->type == TIMER_TYPE_ISR) {
        if (timer->call.cb != nullptr)
            timer->call.cb(timer->call.cb_ctx);
    } else if (timer->enqueue.wq != nullptr && timer->enqueue.work != nullptr) {
        osiWorkEnqueue(timer->enqueue.work, timer->enqueue.wq);
    }
}

void timerIsr(void *)
{
    hal::hwTimer().timer_irq_clr = TIMER_IRQ_OSTIMER;
    Critical critical;
    int64_t now = osiUpHWTick();
    gTimerCtx.in_isr = true;
    gTimerCtx.last_isr_tick = now;
    while (osiTimer *timer = dueTimer(gTimerCtx.isr_timer_list, now)) {
        /* Re-armed or stopped before its callback runs, so the callback may
         * restart, stop or delete it. */
        expire(gTimerCtx.isr_timer_list, timer, now);
        runIsrExpiry(timer);
    }
    gTimerCtx.in_isr = false;
    programHardware();
}

/* Queues the expiry event to the owning thread. The event's reference is taken
 * before sending, because a more urgent receiver consumes it at once; the
 * send itself may wait for queue space, so it is made with interrupts on. */
void sendThreadExpiry(osiTimer *timer, Critical &critical)
{
    osiThread_t *thread = timer->call.thread;
    if (thread == nullptr || timer->ref_count == UINT8_MAX)
        return;
    osiEvent_t event = {OSI_EVENT_ID_TIMER, uint32_t(uintptr_t(timer)), timer->sequence, 0};
    timer->ref_count++;
    critical.open();
    bool queued = osiEventSend(thread, &event);
    critical.close();
    if (!queued && dropEventReferenceLocked(timer))
        osiFree(timer);
}

void runThreadExpiry(osiTimer *timer, Critical &critical)
{
    if (timer->type == TIMER_TYPE_WQ) {
        osiCallback_t cb = timer->call.cb;
        void *cb_ctx = timer->call.cb_ctx;
        if (cb != nullptr) {
            critical.open();
            cb(cb_ctx);
            critical.close();
        }
    } else {
        sendThreadExpiry(timer, critical);
    }
}

/* The work behind the carrier, on "tmr_wq". */
void processThreadList(void *)
{
    Critical critical;
    gTimerCtx.in_work = true;
    int64_t now = osiUpHWTick();
    while (osiTimer *timer = dueTimer(gTimerCtx.thread_timer_list, now)) {
        expire(gTimerCtx.thread_timer_list, timer, now);
        runThreadExpiry(timer, critical);
    }
    gTimerCtx.in_work = false;
    updateCarrier();
}

void ostickExpired(void *)
{
    osiTickHandler(uint32_t(osiUpHWTick() / gTimerCtx.ostick_tick));
}

/* ---- sleep support ---- */

/* The latest time the timers of `list` allow the system to wake up, starting
 * from `wakeup`. A strict timer bounds it by its expiry and ends the scan; a
 * relaxed one by its expiry plus its relaxation; an unlimited one not at all.
 * The kernel tick is relaxed by `idle_tick` ticks. */
int64_t scanWakeup(const TimerList &list, int64_t wakeup, uint32_t idle_tick)
{
    for (const osiTimer *timer = list.first; timer != nullptr; timer = timer->next) {
        if (!timer->started || timer->expire_tick > wakeup)
            break;
        int64_t relaxed = timer->relaxed_tick;
        if (timer == gTimerCtx.ostick_timer) {
            relaxed = idle_tick == OSI_TIMER_IDLE_TICK_IGNORE ? kTickMax
                                                              : int64_t(gTimerCtx.ostick_tick) * idle_tick;
        }
        if (relaxed == kTickMax)
            continue;
        if (relaxed == 0)
            return timer->expire_tick < wakeup ? timer->expire_tick : wakeup;
        int64_t latest = addSaturated(timer->expire_tick, relaxed);
        if (latest < wakeup)
            wakeup = latest;
    }
    return wakeup;
}

int64_t earliestWakeupLocked(uint32_t idle_tick)
{
    int64_t wakeup = scanWakeup(gTimerCtx.isr_timer_list, kTickMax, idle_tick);
    return scanWakeup(gTimerCtx.thread_timer_list, wakeup, idle_tick);
}

/* ---- dump ---- */

class DumpWriter {
public:
    explicit DumpWriter(uint8_t *out) : out_(out) {}
    void u8(uint8_t v) { put(v, 1); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }

private:
    void put(uint64_t v, unsigned bytes)
    {
        for (unsigned n = 0; n < bytes; n++)
            *out_++ = uint8_t(v >> (8 * n));
    }
    uint8_t *out_;
};

constexpr int kDumpHeaderSize = 2 + 8;
constexpr int kDumpEntrySize = 1 + 4 + 4 + 4 + 4;
constexpr int kDumpExpirySize = 8;

int dumpEntrySize(const osiTimer *timer) { return kDumpEntrySize + (timer->started ? kDumpExpirySize : 0); }

void dumpEntry(DumpWriter &out, const osiTimer *timer)
{
    out.u8(uint8_t((timer->type & 0x1f) | (timer->started ? 0x20 : 0) | (timer->is_periodic ? 0x80 : 0)));
    if (timer->type == TIMER_TYPE_WORK) {
        out.u32(uint32_t(uintptr_t(osiWorkFunction(timer->enqueue.work))));
        out.u32(uint32_t(uintptr_t(osiWorkContext(timer->enqueue.work))));
    } else {
        out.u32(uint32_t(uintptr_t(timer->call.cb)));
        out.u32(uint32_t(uintptr_t(timer->call.cb_ctx)));
    }
    if (timer->started)
        out.u64(uint64_t(timer->expire_tick));
    out.u32(uint32_t(uint64_t(timer->period_tick)));
    out.u32(uint32_t(uint64_t(timer->relaxed_tick)));
}

} // namespace

extern "C" {

osiTimer_t *osiTimerCreate(osiThread_t *thread, osiCallback_t cb, void *cb_ctx)
{
    void *mem = osiMalloc(sizeof(osiTimer));
    if (mem == nullptr)
        return nullptr;
    return initCallbackTimer(mem, false, thread, cb, cb_ctx);
}

osiTimer_t *osiTimerCreateStatic(void *buf, osiThread_t *thread, osiCallback_t cb, void *cb_ctx)
{
    if (buf == nullptr || !OSI_IS_ALIGNED(buf, 4))
        return nullptr;
    return initCallbackTimer(buf, true, thread, cb, cb_ctx);
}

osiTimer_t *osiTimerCreateWork(osiWork_t *work, osiWorkQueue_t *wq)
{
    void *mem = osiMalloc(sizeof(osiTimer));
    if (mem == nullptr)
        return nullptr;
    osiTimer *timer = initTimer(mem, TIMER_TYPE_WORK, false);
    timer->enqueue.wq = wq;
    timer->enqueue.work = work;
    return timer;
}

uint32_t osiTimerSize(void) { return sizeof(osiTimer); }

void osiTimerDelete(osiTimer_t *timer)
{
    if (timer == nullptr)
        return;
    bool release = false;
    {
        Critical critical;
        if (timer->ref_count <= 1) {
            release = unlinkLocked(timer);
        } else {
            /* Expiry events are still queued: the last one completes the
             * deletion. Stopping voids them, so no callback runs after
             * delete, and a periodic timer queues no more. */
            timer->ref_count--;
            stopLocked(timer);
        }
    }
    if (release)
        osiFree(timer);
}

bool osiTimerStart(osiTimer_t *timer, uint32_t ms) { return startOneShot(timer, msToTick(ms), 0); }

bool osiTimerStartRelaxed(osiTimer_t *timer, uint32_t ms, uint32_t relaxed_ms)
{
    return startOneShot(timer, msToTick(ms), relaxedMsToTick(relaxed_ms));
}

bool osiTimerStartMicrosecond(osiTimer_t *timer, uint32_t us)
{
    return startOneShot(timer, int64_t(us) * kTicksPerUs, 0);
}

bool osiTimerStartPeriodic(osiTimer_t *timer, uint32_t ms)
{
    return startPeriodic(timer, msToTick(ms), 0, true, 0);
}

bool osiTimerStartPeriodicRelaxed(osiTimer_t *timer, uint32_t ms, uint32_t relaxed_ms)
{
    return startPeriodic(timer, msToTick(ms), relaxedMsToTick(relaxed_ms), true, 0);
}

bool osiTimerChangeRelaxed(osiTimer_t *timer, uint32_t relaxed_ms)
{
    if (timer == nullptr)
        return false;
    Critical critical;
    if (!timer->started)
        return false;
    timer->relaxed_tick = relaxedMsToTick(relaxed_ms);
    return true;
}

bool osiTimerStop(osiTimer_t *timer)
{
    if (timer == nullptr)
        return false;
    Critical critical;
    stopLocked(timer);
    return true;
}

bool osiTimerIsRunning(osiTimer_t *timer)
{
    if (timer == nullptr)
        return false;
    Critical critical;
    return timer->started || (timer->type == TIMER_TYPE_THREAD && timer->ref_count > 1);
}

void osiTimerEventInvoke(osiEvent_t *event)
{
    if (event == nullptr)
        return;
    osiCallback_t cb = nullptr;
    void *cb_ctx = nullptr;
    bool release = false;
    {
        Critical critical;
        event->id = OSI_EVENT_ID_NONE;
        auto *timer = reinterpret_cast<osiTimer *>(uintptr_t(event->param1));
        if (timer == nullptr) {
            /* nothing to do */
        } else if (timer->ref_count == 1) {
            /* Only this event still refers to it: the owner deleted it. */
            release = unlinkLocked(timer);
        } else if (timer->ref_count > 1) {
            timer->ref_count--;
            if (event->param2 == timer->sequence && timer->type == TIMER_TYPE_THREAD) {
                cb = timer->call.cb;
                cb_ctx = timer->call.cb_ctx;
            }
        }
        if (release)
            osiFree(timer);
    }
    if (cb != nullptr)
        cb(cb_ctx);
}

void osiTimerInit(void)
{
    gTimerCtx.in_isr = false;
    gTimerCtx.in_work = false;
    gTimerCtx.last_isr_tick = 0;
    gTimerCtx.last_set_tick = 0;
    gTimerCtx.ostick_timer = nullptr;
    gTimerCtx.thread_timer = nullptr;
    listInit(gTimerCtx.isr_timer_list);
    listInit(gTimerCtx.thread_timer_list);
    hwStop();
    hal::hwTimer().timer_irq_clr = TIMER_IRQ_OSTIMER;

    gTimerCtx.timer_work = osiWorkCreate(processThreadList, nullptr, nullptr);
    gTimerCtx.timer_wq = osiWorkQueueCreate("tmr_wq", 1, kTimerWqPriority, kTimerWqStackSize);
    gTimerCtx.ostick_timer = osiTimerCreate(nullptr, ostickExpired, nullptr);
    osiTimer *carrier = osiTimerCreateWork(gTimerCtx.timer_work, gTimerCtx.timer_wq);
    if (gTimerCtx.timer_work == nullptr || gTimerCtx.timer_wq == nullptr || gTimerCtx.ostick_timer == nullptr ||
        carrier == nullptr) {
        OSI_LOGE("timer service start-up failed");
        osiPanic();
    }
    /* The carrier only stands for the thread list; the sleep logic looks at
     * the thread-list timers themselves. */
    carrier->relaxed_tick = kTickMax;
    gTimerCtx.thread_timer = carrier;

    osiIrqSetHandler(HAL_SYSIRQ_TIMER_OS, timerIsr, nullptr);
    osiIrqEnable(HAL_SYSIRQ_TIMER_OS);
}

void osiTickInit(uint32_t hz)
{
    if (hz == 0)
        hz = kDefaultTickHz;
    gTimerCtx.ostick_tick = OSI_HWTICK_PER_SECOND / hz;
    osiTickSetInitial(uint32_t(osiUpHWTick() * hz / OSI_HWTICK_PER_SECOND));
}

void osiOSTickEnable(void)
{
    /* Phase 0: kernel ticks fall on multiples of the tick period, so the tick
     * count is always up-time / period. */
    startPeriodic(gTimerCtx.ostick_timer, gTimerCtx.ostick_tick, 0, false, 0);
}

int64_t osiTimerPsmWakeUpTime(void)
{
    int64_t wakeup;
    {
        Critical critical;
        wakeup = earliestWakeupLocked(OSI_TIMER_IDLE_TICK_IGNORE);
    }
    return wakeup == kTickMax ? kTickMax : wakeup / kTicksPerMs;
}

int64_t osiTimerDeepSleepTime(uint32_t idle_tick)
{
    Critical critical;
    int64_t wakeup = earliestWakeupLocked(idle_tick);
    if (wakeup == kTickMax)
        return kTickMax;
    return (wakeup - osiUpHWTick()) / kTicksPerMs;
}

bool osiTimerLightSleep(uint32_t idle_tick)
{
    if (idle_tick == 0)
        return false;
    Critical critical;
    osiTimer *ostick = gTimerCtx.isr_timer_list.first;
    if (ostick == nullptr || ostick != gTimerCtx.ostick_timer || !ostick->started ||
        ostick->expire_tick <= osiUpHWTick())
        return false;

    osiTimer *next = ostick->next;
    bool next_started = next != nullptr && next->started;
    if (idle_tick == OSI_TIMER_IDLE_TICK_IGNORE) {
        if (next_started)
            hwArm(next->expire_tick);
        else
            hwOff();
    } else {
        int64_t wakeup = addSaturated(ostick->expire_tick, int64_t(gTimerCtx.ostick_tick) * idle_tick);
        if (next_started && next->expire_tick < wakeup)
            wakeup = next->expire_tick;
        hwArm(wakeup);
    }
    return true;
}

void osiTimerWakeupProcess(void)
{
    Critical critical;
    gTimerCtx.last_set_tick = 0;
    hwStop();
    programHardware();
}

int osiTimerDump(void *mem, int size)
{
    Critical critical;
    const TimerList *lists[] = {&gTimerCtx.isr_timer_list, &gTimerCtx.thread_timer_list};
    unsigned count = 0;
    int bytes = kDumpHeaderSize;
    for (const TimerList *list : lists) {
        for (const osiTimer *timer = list->first; timer != nullptr; timer = timer->next) {
            count++;
            bytes += dumpEntrySize(timer);
        }
    }
    if (mem == nullptr)
        return bytes;
    if (size < bytes)
        return -1;

    DumpWriter out(static_cast<uint8_t *>(mem));
    out.u16(uint16_t(count));
    out.u64(uint64_t(osiUpHWTick()));
    for (const TimerList *list : lists) {
        for (const osiTimer *timer = list->first; timer != nullptr; timer = timer->next)
            dumpEntry(out, timer);
    }
    return bytes;
}

} // extern "C"

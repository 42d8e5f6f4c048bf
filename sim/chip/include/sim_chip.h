/* The simulated chip: one lock over all chip state, the time base (real or
 * virtual clock), the register bus, and the chip's memory regions. */
#ifndef SIM_CHIP_H
#define SIM_CHIP_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace sim {

using Tick = uint64_t; /* the 2 MHz up-time counter */
constexpr Tick kTicksPerMs = 2000;

enum class ClockMode { Virtual, Real, Paced };

/* The chip lock. Everything the models and the simulated core share is
 * guarded by it. It may be taken again by the thread that holds it (firmware
 * hooks run from inside the kernel call kernel functions); `depth()` tells
 * how often the calling thread holds it. There is one chip lock, so the
 * calling thread's depth alone says whether it holds it: taking it again
 * costs a counter, and taking it free costs one atomic exchange (the lock
 * is taken at every register access and kernel call). */
class ChipLock {
public:
    void lock()
    {
        if (tDepth_++ > 0)
            return;
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            lockContended();
        holder_.store(tTid_ != 0 ? tTid_ : cacheTid(), std::memory_order_relaxed);
    }
    void unlock()
    {
        if (--tDepth_ > 0)
            return;
        if (state_.exchange(0, std::memory_order_release) == 2)
            wakeOne();
    }
    static int depth() { return tDepth_; }
    /* A thread that waits `after` for the lock names the holder on stderr,
     * once per process (a minute unless set; setting it allows one more
     * report). Whether that report was made. */
    static void reportWaitsLongerThan(std::chrono::milliseconds after);
    static bool longWaitReported();

private:
    void lockContended();
    void reportLongWait(int64_t waitedMs);
    void wakeOne();
    static int cacheTid();

    /* 0 free, 1 held, 2 held with waiters (a futex word). */
    std::atomic<int> state_{0};
    /* The host thread id of the last thread that took the lock: a thread
     * that waits for the lock a minute names it (a hang's first clue; the
     * holder's own state cannot be asked for without the lock). */
    std::atomic<int> holder_{0};
    static inline constinit thread_local int tDepth_ = 0;
    static inline constinit thread_local int tTid_ = 0;
};
extern constinit ChipLock gChipLock;
/* Names the calling host thread (15 characters kept) for the lock's report
 * and for the host's tools. */
void nameHostThread(const char *name);
inline ChipLock &chipLock() { return gChipLock; }

/* A condition variable for waits under the chip lock (the host threads of
 * the tasks waiting for the CPU, the agents, the idle core): a futex word
 * that every notification bumps. A waiter reads the word before it lets
 * the lock go and sleeps only while the word still holds that value, so a
 * notification in between is never lost; a notification with nobody
 * waiting costs an increment and a load, no system call. Wakeups may be
 * spurious, as with any condition variable: waiters loop on their
 * condition. The lock must be held once (not nested) by the waiter. */
class ChipCondition {
public:
    void wait(std::unique_lock<ChipLock> &lock) { waitNs(lock, -1); }
    template <class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<ChipLock> &lock, const std::chrono::duration<Rep, Period> &d)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        return waitNs(lock, ns < 0 ? 0 : int64_t(ns)) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    void notify_all()
    {
        sequence_.fetch_add(1, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) != 0)
            wakeAll();
    }
    void notify_one() { notify_all(); }

private:
    /* False when the wait timed out (ns >= 0). */
    bool waitNs(std::unique_lock<ChipLock> &lock, int64_t ns);
    void wakeAll();

    std::atomic<int> sequence_{0};
    std::atomic<int> waiters_{0};
};

/* Allocations made while one of these lives on the calling thread go to the
 * host allocator even on a firmware thread (the simulator's own bookkeeping
 * must not live in the firmware heap, which a power cycle wipes). */
class HostAllocScope {
public:
    HostAllocScope() { ++tDepth_; }
    ~HostAllocScope() { --tDepth_; }
    HostAllocScope(const HostAllocScope &) = delete;
    HostAllocScope &operator=(const HostAllocScope &) = delete;

    /* Every register access opens one: the counts are plain thread-local
     * words, read and changed in line. */
    static int depth() { return tDepth_; }
    static bool firmwareThread() { return tFirmwareThread_; }
    static void setFirmwareThread(bool firmware) { tFirmwareThread_ = firmware; }

private:
    static inline constinit thread_local int tDepth_ = 0;
    static inline constinit thread_local bool tFirmwareThread_ = false;
};
/* True when malloc on this thread belongs to the firmware heap. */
inline bool firmwareAllocActive() { return HostAllocScope::firmwareThread() && HostAllocScope::depth() == 0; }
inline void setFirmwareThread(bool firmware) { HostAllocScope::setFirmwareThread(firmware); }

/* The time base: one 64-bit 2 MHz counter.
 *
 * Real mode: the counter follows the host's monotonic clock and a host
 * thread fires due events.
 * Virtual mode: the counter stands still while anything runs; it moves when
 * the core idles (advanceToNextEvent) and by one tick at each read of the
 * counter register, so busy-wait loops make progress. Events fire on the
 * thread that moved time.
 * Paced mode (the virtual module): virtual time paced to the wall clock.
 * While the core runs, time moves only by the core's own work: a fixed cost
 * per register access and per kernel call (chargeWork), never by how long
 * the host took, so a host that deschedules a firmware thread between two
 * reads cannot make a time-out expire between them. While the core idles
 * (and no agent works), time follows the wall clock up to the next event
 * (paceIdle, and now() for threads that hand work to the chip meanwhile),
 * so timers, guard times and baud timing meet the outside world in real
 * time; an event, though, holds time at its instant while it runs (a model
 * stepping itself along moves at chip speed, not the host's). After a busy
 * spell time trails the wall clock and catches up, event by event, at the
 * next idle; it never trails by more than kMaxPaceLag: the rest is given up
 * ("slipped") and reported through the slip hook.
 *
 * Every function expects the chip lock held. */
class Clock {
public:
    using Event = std::function<void()>;

    /* Paced mode: what the core's work costs. A register access stands for
     * the access and the few instructions around it; a kernel call for the
     * call's own path through the kernel. */
    static constexpr Tick kRegisterAccessTicks = 1; /* 0.5 us */
    static constexpr Tick kKernelCallTicks = 2;     /* 1 us */
    /* Paced mode: how far time may trail the wall clock. */
    static constexpr Tick kMaxPaceLag = 100 * kTicksPerMs;

    ClockMode mode() const { return mode_; }
    Tick now();
    /* A read of the counter register: in virtual mode time moves one tick
     * (in paced mode the access's cost moved it). */
    Tick readCounter();
    /* Keeps a copy of `event` made on the host's heap: the caller's may come
     * from the firmware heap (a test's body on a firmware thread), and the
     * thread that fires or cancels the event, often a host thread, frees
     * it. */
    uint64_t schedule(Tick at, const Event &event);
    void cancel(uint64_t id);
    bool nextEventTime(Tick *at) const;
    /* Virtual mode: jumps to the earliest event and fires everything due.
     * False when nothing is scheduled. */
    bool advanceToNextEvent();
    /* The up-time at which a virtual run stops (0: no limit). */
    void setLimit(Tick limit) { limit_ = limit; }
    bool limitReached() const { return limit_ != 0 && now_ >= limit_; }

    /* Paced mode: the core did this much work (no effect in other modes). */
    void chargeWork(Tick ticks)
    {
        if (mode_ == ClockMode::Paced) {
            now_ += ticks;
            if (now_ >= nextDue_)
                fireDue();
        }
    }
    /* Paced mode, the idle core (no interrupt signalled, no agent busy):
     * brings time up to the wall clock, or to the next event, which fires.
     * Returns 0 when events fired (look for interrupts again), otherwise
     * how long to wait for the next event in wall nanoseconds (UINT64_MAX:
     * no event), during which a new event or interrupt wakes irqChanged(). */
    uint64_t paceIdle();
    /* Paced mode: the core leaves its wait for an interrupt (or an agent's
     * work holds time): time is the wall clock's up to here. */
    void paceBusy();
    struct PaceStats {
        Tick slipped;   /* time given up in all */
        uint64_t slips; /* how often */
    };
    PaceStats paceStats() const { return {slipped_, slips_}; }
    /* Called (chip lock held) each time paced time gives up a lag that
     * grew past kMaxPaceLag. */
    void setSlipHook(void (*hook)(Tick slipped, const PaceStats &total)) { slipHook_ = hook; }
    /* Events fire on the thread that moved time, a firmware task's among
     * them (a register access). On the chip they are the hardware's work,
     * on no stack of the firmware's: the kernel marks where the task's own
     * frames end (`begin`, true when `end` must follow) so that the event's
     * frames beneath are not charged to the task's stack. */
    void setFiringMarks(bool (*begin)(), void (*end)())
    {
        firingBegin_ = begin;
        firingEnd_ = end;
    }

    void reset(ClockMode mode);
    void shutdown();

private:
    struct Pending {
        Tick at;
        uint64_t id;
        Event event;
    };
    void fireDue();
    void realThreadLoop();
    Tick wallTicks() const;
    void followWall(bool fromWork);

    ClockMode mode_ = ClockMode::Virtual;
    Tick now_ = 0;
    Tick limit_ = 0;
    uint64_t nextId_ = 1;
    void *pending_ = nullptr; /* std::multimap, kept out of the header */
    /* The earliest pending event's time (the largest tick when none): the
     * register accesses and kernel calls that move paced time compare
     * against it in line. Kept by every change of the pending events. */
    Tick nextDue_ = ~Tick(0);
    void noteNextDue();
    uint64_t realStartNs_ = 0;
    bool threadRunning_ = false;
    bool stopThread_ = false;
    ChipCondition wake_;
    void *thread_ = nullptr;
    /* Paced mode. */
    bool coreIdle_ = false;
    /* Events being fired (nested when an event's work fires others): while
     * one runs, time holds at its instant instead of following the wall. */
    unsigned firing_ = 0;
    Tick slipped_ = 0;
    uint64_t slips_ = 0;
    void (*slipHook_)(Tick, const PaceStats &) = nullptr;
    bool (*firingBegin_)() = nullptr;
    void (*firingEnd_)() = nullptr;
};
/* The one clock. It is looked up on every register access and kernel call,
 * so the lookup is a load of a pointer set once at start-up; code that runs
 * in other static constructors, before that, gets it constructed on first
 * use. */
Clock &clockInstance();
extern Clock *gClock;
inline Clock &clock()
{
    if (Clock *c = gClock) [[likely]]
        return *c;
    return clockInstance();
}

/* A model with a host thread of its own (the modem processor, a serial port
 * fed from a pseudo-terminal) is an agent of the virtual clock: while it is
 * busy, time does not move. Whoever gives it work (a register write, a clock
 * event, a test) kicks it under the chip lock, which marks it busy at once;
 * the agent's thread marks itself idle only when it waits for the next kick. */
std::string busyAgentNames();

class Agent {
public:
    /* `name` (a literal) names the agent in the report of a stalled run. */
    explicit Agent(const char *name);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    /* Chip lock held. */
    void kick();
    /* Called by the agent's own thread with the chip lock held (through
     * `lock`): idle until kicked or stopped; false once stopped. */
    bool waitForKick(std::unique_lock<ChipLock> &lock);
    /* Ends waitForKick for good (chip lock held). */
    void stop();
    void restart(); /* after stop(), for the next power-on */
    bool busy() const { return busy_; }
    const char *name() const { return name_; }

private:
    friend std::string busyAgentNames();
    const char *name_;
    Agent *next_ = nullptr; /* the list of agents, for busyAgentNames */
    bool busy_ = false;
    bool kicked_ = false;
    bool stopped_ = false;
    ChipCondition cv_;
};
/* Number of busy agents (chip lock held). */
int busyAgents();
/* The names of the busy agents, comma-separated (chip lock held). */
std::string busyAgentNames();

/* A peripheral model behind the register bus. Called with the chip lock held. */
class Device {
public:
    virtual ~Device() = default;
    virtual uint32_t read(uint32_t offset, unsigned bytes) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned bytes) = 0;
    virtual void reset() {}
};

void busAttach(uint32_t base, uint32_t size, Device *device);
/* A DMA engine's access to a register (a peripheral's data register): the
 * model sees it as a bus access, without the processor's cost or preemption
 * point; busHasDevice tells a peripheral's address from memory. Called
 * with the chip lock held. */
bool busHasDevice(uint32_t address);
uint32_t busModelRead(uint32_t address, unsigned bytes);
void busModelWrite(uint32_t address, uint32_t value, unsigned bytes);
/* Called after every register access, outside the chip lock: the simulated
 * core's preemption point. */
void busSetAccessHook(void (*hook)());
/* Test support: the host deschedules the firmware between two reads of
 * different registers (a status, then the counter its time-out is checked
 * against), about once in `oneIn` such pairs, for 1..maxUs microseconds,
 * chosen by a generator seeded with `seed`; 0 turns it off. busHostStalls
 * counts the stalls since. */
void busSetHostStalls(unsigned oneIn, unsigned maxUs, uint32_t seed);
uint64_t busHostStalls();

/* Interrupt lines of the interrupt controller, driven by the models. */
void irqSetLevel(unsigned line, bool asserted);
/* The core's view: an IRQ or FIQ is signalled. Lock held. */
bool gicIrqSignalled();
bool gicFiqSignalled();
/* The controller's counters that the core reads without the lock at every
 * preemption point (changed only under the lock, by gic.cpp). */
struct GicHints {
    std::atomic<unsigned> raised{0};        /* lines asserted or pended */
    std::atomic<uint32_t> generation{1};    /* bumped by every change */
    std::atomic<uint32_t> quietGeneration{0}; /* nothing was signalled at this one */
};
extern GicHints gGicHints;
/* Without the lock: false when no line can be signalled, because none is
 * raised or nothing changed since the core last found none signalled
 * (gicNoteQuiet, lock held). A change made by another thread meanwhile may
 * be seen a moment later. */
inline bool gicMaySignal()
{
    return gGicHints.raised.load(std::memory_order_relaxed) != 0 &&
           gGicHints.quietGeneration.load(std::memory_order_relaxed) !=
               gGicHints.generation.load(std::memory_order_relaxed);
}
void gicNoteQuiet();
/* Set by whatever may give the simulated core work at its next preemption
 * point: a change of the interrupt controller's state (here), a task made
 * ready or the machine's stop (sim/kernel). The holder of the CPU clears it
 * when it looks, so a preemption point with nothing to do is one load. A
 * setter stores after its change, so the holder that clears the flag and
 * then looks sees the change, or finds the flag set again next time. */
extern std::atomic<uint32_t> gCoreAttention;
inline void coreAttention() { gCoreAttention.store(1, std::memory_order_release); }
uint32_t gicAcknowledge();
void gicEndOfInterrupt(uint32_t ack);
uint32_t gicBinaryPoint();
/* Woken whenever a line changes; the idle core waits on it. */
ChipCondition &irqChanged();

/* The watchdog's expiry resets the chip: the simulated core stops the run. */
void watchdogSetResetHook(void (*hook)());

/* Models register here to be reset at every power-on (after RAM is cleared
 * and the bus is set up). A model keeps across power cycles only what the
 * real part keeps (flash and efuse contents, always-on PMIC registers). */
void chipAddPowerOnHook(void (*hook)());
/* Attaches a model at a register address from a power-on hook or a static
 * initialiser; reset() is called at every power-on. */

/* Power: maps the memory regions once, clears RAM and resets every model. */
void chipPowerOn(ClockMode mode);
void chipPowerOff();

} // namespace sim

#endif

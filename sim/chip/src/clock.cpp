#include <time.h>

#include <map>
#include <thread>

#include "sim_chip.h"

namespace sim {

namespace {
using PendingMap = std::multimap<Tick, std::pair<uint64_t, Clock::Event>>;

uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
} // namespace

static PendingMap &pendingOf(void *p) { return *static_cast<PendingMap *>(p); }

Clock &clockInstance()
{
    static Clock clock;
    return clock;
}

Clock *gClock = &clockInstance();

Tick Clock::now()
{
    if (mode_ == ClockMode::Real) {
        Tick t = wallTicks();
        if (t > now_)
            now_ = t;
    } else if (mode_ == ClockMode::Paced && coreIdle_ && firing_ == 0 && busyAgents() == 0) {
        /* A host thread hands the idle chip work (bytes from a terminal, a
         * command): it happens now on the wall clock, not when the core
         * last woke, or guard times measured against it would shrink.
         * An event's own work is not such work: it happens at the event's
         * time however long the host takes over it. */
        followWall(false);
    }
    return now_;
}

Tick Clock::wallTicks() const { return (monotonicNs() - realStartNs_) / 500; }

/* Paced mode, idle core: time moves on to the wall clock's time less what
 * was given up, but never past the next event (which must fire first) and
 * never back. When the core has just come from work (`fromWork`), how far
 * time trails is the lag its work left; beyond kMaxPaceLag it is given up.
 * Later, while the core stays idle, time is the wall clock's: the gap since
 * the last look is not lag, whoever looks next. */
void Clock::followWall(bool fromWork)
{
    Tick target = wallTicks() - slipped_;
    if (fromWork && target > now_ + kMaxPaceLag) {
        Tick slip = target - now_ - kMaxPaceLag;
        slipped_ += slip;
        slips_++;
        target -= slip;
        if (slipHook_ != nullptr)
            slipHook_(slip, PaceStats{slipped_, slips_});
    }
    Tick at;
    if (nextEventTime(&at) && at < target)
        target = at;
    if (target > now_)
        now_ = target;
}

uint64_t Clock::paceIdle()
{
    followWall(!coreIdle_);
    coreIdle_ = true;
    Tick at;
    if (!nextEventTime(&at))
        return UINT64_MAX;
    if (at <= now_) {
        fireDue();
        return 0;
    }
    /* Wall time to the event: the target moves at the wall clock's rate. */
    Tick target = wallTicks() - slipped_;
    return at > target ? (at - target) * 500 : 0;
}

void Clock::paceBusy()
{
    if (mode_ != ClockMode::Paced)
        return;
    if (coreIdle_)
        followWall(false); /* the core wakes now, not when it last looked */
    coreIdle_ = false;
}

Tick Clock::readCounter()
{
    /* Most reads find nothing due: the earliest event's time (nextDue_)
     * says so without a look at the pending events. */
    if (mode_ == ClockMode::Virtual) {
        ++now_;
        if (now_ >= nextDue_)
            fireDue();
        return now_;
    }
    if (mode_ == ClockMode::Paced) {
        if (now_ >= nextDue_)
            fireDue(); /* the access's cost moved time */
        return now_;
    }
    /* On the real clock the events that are due fire here too, not only when
     * the clock's host thread gets the processor: on a loaded host that
     * thread can be late by tens of milliseconds, and the firmware would see
     * the counter past a compare value whose interrupt has not come (its
     * tick count lagging the up-time it reads). */
    Tick t = now();
    fireDue();
    return t;
}

void Clock::noteNextDue()
{
    auto &map = pendingOf(pending_);
    nextDue_ = map.empty() ? ~Tick(0) : map.begin()->first;
}

uint64_t Clock::schedule(Tick at, const Event &event)
{
    HostAllocScope host;
    if (pending_ == nullptr) /* a model scheduling before the first power-on */
        pending_ = new PendingMap();
    uint64_t id = nextId_++;
    pendingOf(pending_).emplace(at, std::make_pair(id, event));
    if (at < nextDue_)
        nextDue_ = at;
    wake_.notify_all();
    if (mode_ == ClockMode::Paced && coreIdle_)
        irqChanged().notify_all(); /* the idle core may have to wake earlier */
    return id;
}

void Clock::cancel(uint64_t id)
{
    HostAllocScope host;
    auto &map = pendingOf(pending_);
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.first == id) {
            map.erase(it);
            noteNextDue();
            return;
        }
    }
}

bool Clock::nextEventTime(Tick *at) const
{
    auto &map = pendingOf(pending_);
    if (map.empty())
        return false;
    *at = map.begin()->first;
    return true;
}

void Clock::fireDue()
{
    auto &map = pendingOf(pending_);
    if (map.empty() || map.begin()->first > now_)
        return;
    HostAllocScope host;
    const bool marked = firingBegin_ != nullptr && firingBegin_();
    firing_++;
    while (!map.empty() && map.begin()->first <= now_) {
        Event event = std::move(map.begin()->second.second);
        map.erase(map.begin());
        noteNextDue();
        event();
    }
    firing_--;
    if (marked)
        firingEnd_();
}

bool Clock::advanceToNextEvent()
{
    Tick at;
    if (!nextEventTime(&at))
        return false;
    if (at > now_)
        now_ = at;
    fireDue();
    return true;
}

void Clock::realThreadLoop()
{
    std::unique_lock<ChipLock> lock(chipLock());
    while (!stopThread_) {
        Tick at;
        if (!nextEventTime(&at)) {
            wake_.wait(lock);
            continue;
        }
        Tick current = now();
        if (at > current) {
            uint64_t waitNs = (at - current) * 500;
            wake_.wait_for(lock, std::chrono::nanoseconds(waitNs));
            continue;
        }
        fireDue();
    }
}

void Clock::reset(ClockMode mode)
{
    HostAllocScope host;
    shutdown();
    if (pending_ == nullptr)
        pending_ = new PendingMap();
    pendingOf(pending_).clear();
    nextDue_ = ~Tick(0);
    mode_ = mode;
    now_ = 0;
    limit_ = 0;
    realStartNs_ = monotonicNs();
    coreIdle_ = false;
    firing_ = 0;
    slipped_ = 0;
    slips_ = 0;
    if (mode == ClockMode::Real) {
        stopThread_ = false;
        threadRunning_ = true;
        thread_ = new std::thread([this] {
            setFirmwareThread(false);
            nameHostThread("real clock");
            realThreadLoop();
        });
    }
}

void Clock::shutdown()
{
    HostAllocScope host;
    if (!threadRunning_)
        return;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        stopThread_ = true;
        wake_.notify_all();
    }
    auto *thread = static_cast<std::thread *>(thread_);
    thread->join();
    delete thread;
    thread_ = nullptr;
    threadRunning_ = false;
}

} // namespace sim

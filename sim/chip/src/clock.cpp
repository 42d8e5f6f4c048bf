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

Clock &clock()
{
    static Clock clock;
    return clock;
}

Tick Clock::now()
{
    if (mode_ == ClockMode::Real) {
        Tick t = (monotonicNs() - realStartNs_) / 500;
        if (t > now_)
            now_ = t;
    }
    return now_;
}

Tick Clock::readCounter()
{
    if (mode_ == ClockMode::Virtual) {
        ++now_;
        fireDue();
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

uint64_t Clock::schedule(Tick at, Event event)
{
    HostAllocScope host;
    uint64_t id = nextId_++;
    pendingOf(pending_).emplace(at, std::make_pair(id, std::move(event)));
    wake_.notify_all();
    return id;
}

void Clock::cancel(uint64_t id)
{
    HostAllocScope host;
    auto &map = pendingOf(pending_);
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.first == id) {
            map.erase(it);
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
    HostAllocScope host;
    auto &map = pendingOf(pending_);
    while (!map.empty() && map.begin()->first <= now_) {
        Event event = std::move(map.begin()->second.second);
        map.erase(map.begin());
        event();
    }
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
    mode_ = mode;
    now_ = 0;
    limit_ = 0;
    realStartNs_ = monotonicNs();
    if (mode == ClockMode::Real) {
        stopThread_ = false;
        threadRunning_ = true;
        thread_ = new std::thread([this] {
            setFirmwareThread(false);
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

#include <mutex>
#include <string>

#include "sim_chip.h"

namespace sim {

namespace {
int gBusyAgents = 0;
/* Every agent alive; agents come and go with their models, under this
 * lock (some are made before the chip lock can be taken). */
std::mutex gAgentsMutex;
Agent *gAgents = nullptr;
} // namespace

Agent::Agent(const char *name) : name_(name)
{
    std::lock_guard<std::mutex> lock(gAgentsMutex);
    next_ = gAgents;
    gAgents = this;
}

Agent::~Agent()
{
    std::lock_guard<std::mutex> lock(gAgentsMutex);
    for (Agent **a = &gAgents; *a != nullptr; a = &(*a)->next_) {
        if (*a == this) {
            *a = next_;
            break;
        }
    }
}

int busyAgents() { return gBusyAgents; }

std::string busyAgentNames()
{
    HostAllocScope host;
    std::lock_guard<std::mutex> lock(gAgentsMutex);
    std::string names;
    for (const Agent *a = gAgents; a != nullptr; a = a->next_) {
        if (a->busy())
            names += (names.empty() ? "" : ", ") + std::string(a->name());
    }
    return names;
}

void Agent::kick()
{
    kicked_ = true;
    if (!busy_) {
        /* Paced time: the work arrives now on the wall clock, which the
         * agent's stamps must see before its being busy holds time. */
        clock().now();
        busy_ = true;
        gBusyAgents++;
    }
    cv_.notify_all();
}

bool Agent::waitForKick(std::unique_lock<ChipLock> &lock)
{
    for (;;) {
        if (stopped_) {
            if (busy_) {
                busy_ = false;
                gBusyAgents--;
                irqChanged().notify_all();
            }
            return false;
        }
        if (kicked_) {
            kicked_ = false;
            return true;
        }
        if (busy_) {
            busy_ = false;
            gBusyAgents--;
            irqChanged().notify_all(); /* the idle core may move time now */
        }
        cv_.wait(lock);
    }
}

void Agent::stop()
{
    stopped_ = true;
    cv_.notify_all();
}

void Agent::restart()
{
    stopped_ = false;
    kicked_ = false;
}

} // namespace sim

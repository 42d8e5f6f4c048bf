#include "sim_chip.h"

namespace sim {

namespace {
int gBusyAgents = 0;
}

int busyAgents() { return gBusyAgents; }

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

/* Control of the simulated core and kernel from the host side: boot the
 * firmware on a fresh core, power it off, observe how a run ended. */
#ifndef SIM_KERNEL_H
#define SIM_KERNEL_H

#include <stdint.h>

#include <condition_variable>
#include <string>

namespace sim {
class ChipCondition;
}

namespace sim::kernel {

enum class StopReason { None, PowerOff, Panic, TaskReturned, TimeLimit, WatchdogReset, ChipReset, PowerDown };

/* Resets the core and kernel state and starts the reset entry `entry` (the
 * firmware's boot, which never returns) on a new firmware thread in system
 * mode with IRQ and FIQ masked. The chip must be powered on. */
void boot(void (*entry)());
/* Ends every firmware thread (each leaves at its next preemption point or
 * wait) and waits until all are gone. Safe to call more than once. */
void powerOff(StopReason reason = StopReason::PowerOff);
/* Asks for the stop from a firmware thread (panic, task returned, limit):
 * every thread is told to leave; the host side then calls powerOff. */
void requestStop(StopReason reason);
StopReason stopReason();
bool stopping();
/* Notified whenever the machine's run state changes (stop requested). */
ChipCondition &stateChanged();

/* Runs in the kernel timer task right after the firmware's start-up hook. */
void setAfterStartupHook(void (*hook)());

/* True on a host thread that runs firmware (a task, or the boot thread). */
bool onFirmwareThread();

/* Preemption anywhere (see sim/kernel/src/preempt_anywhere.cpp), for the
 * boot that ran last. */
struct PreemptAnywhereStats {
    bool seeded = false;  /* SIM_PREEMPT_SEED was set at boot */
    uint64_t entries = 0; /* function entries of instrumented firmware code on firmware threads */
    uint64_t chosen = 0;  /* entries where the core acted as at an interrupt */
};
PreemptAnywhereStats preemptAnywhereStats();

/* Host threads of firmware tasks (and the boot thread) that have not left
 * yet. */
int hostThreadCount();

/* Why time may stand still, for a run whose virtual time stopped moving:
 * the up-time, the next clock event, the busy agents, the task on the CPU
 * and the ready ones (chip lock held). */
std::string stallReport();

/* Called by a run's wait loop every few wall-clock milliseconds (chip lock
 * held): on the virtual clock, once up-time has not moved for a minute of
 * wall time, prints stallReport to stderr (once per stall). */
void watchForStall();

} // namespace sim::kernel

#endif

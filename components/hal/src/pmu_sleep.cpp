/* The core's power-down through the idle controller: CPU suspend (PM1, PM2)
 * and the 32 kHz sleep. Both run on the idle task with interrupts masked. */
#include "hal_adi_bus.h"
#include "hal_boot.h"
#include "hal_idle_reg.h"
#include "hal_pmu.h"
#include "hal_timer.h"
#include "osi_api.h"
#include "osi_cpu.h"

namespace {

constexpr uint32_t kMinModemIdleTicks32k = 328;
constexpr uint32_t kResumeWatchdogMs = 30000;
constexpr uint32_t kWarmBootMarker = 0x57424f54u; /* where the wake entry picks the context up */

/* The idle wake timer counts at 16,384 Hz: ms x 2048 / 125. */
uint32_t prvWakeTicks(int64_t sleep_ms)
{
    int64_t ticks = sleep_ms * 2048 / 125;
    if (ticks > int64_t(IDLE_WAKE_TIMER_COUNT_MASK))
        ticks = IDLE_WAKE_TIMER_COUNT_MASK;
    return ticks < 1 ? 1 : uint32_t(ticks);
}

void prvArmWakeTimer(int64_t sleep_ms)
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    idle.wake_timer = 0;
    idle.wake_timer_sts = IDLE_WAKE_TIMER_FIRED;
    if (sleep_ms != INT64_MAX)
        idle.wake_timer = prvWakeTicks(sleep_ms) | IDLE_WAKE_TIMER_EN;
}

void prvStopWakeTimer()
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    idle.wake_timer = 0;
    idle.wake_timer_sts = IDLE_WAKE_TIMER_FIRED;
}

/* An expiry while the core is awake (the sleep ended earlier) only needs the
 * line released. */
void prvWakeTimerIsr(void *) { prvStopWakeTimer(); }

/* The OS timer loses power with the core. Stop it so that a compare left
 * from before cannot count as a wake-up; the kernel programs it again after
 * the sleep. */
void prvStopOsTimer() { hal::hwTimer().ostimer_ctrl = 0; }

uint32_t prvTakeWakeSource()
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    uint32_t source = idle.wake_source & IDLE_WAKE_SRC_MASK;
    idle.wake_source = source;
    return source;
}

/* Posts the request and waits. True when the controller took the core down
 * (it clears the request); otherwise the request is withdrawn. */
bool prvPowerDown(uint32_t request)
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    osiIrqSetHandler(HAL_SYSIRQ_IDLE_WAKE, prvWakeTimerIsr, nullptr);
    osiIrqEnable(HAL_SYSIRQ_IDLE_WAKE);
    idle.idle_req = request;
    cpuWaitForInterrupt();
    bool powered_down = idle.idle_req == 0;
    if (!powered_down)
        idle.idle_req = 0;
    return powered_down;
}

/* The 32 kHz sleep runs with external RAM in self-refresh, so it keeps off
 * the thread's stack: it runs on a stack of its own. On the host the
 * simulated core takes interrupts and runs its models on that stack too,
 * hence the larger size there. */
#if defined(__arm__)
constexpr size_t kSleep32kStackSize = 1024;
#else
constexpr size_t kSleep32kStackSize = 64 * 1024;
#endif
alignas(16) uint8_t gSleep32kStack[kSleep32kStackSize];

uint32_t prvSleep32kRoutine(uint32_t request, uint32_t)
{
    return prvPowerDown(request) ? 1 : 0;
}

void prvEnterPm(osiSuspendMode_t mode) { mode == OSI_SUSPEND_PM2 ? halPmuEnterPm2() : halPmuEnterPm1(); }
void prvAbortPm(osiSuspendMode_t mode) { mode == OSI_SUSPEND_PM2 ? halPmuAbortPm2() : halPmuAbortPm1(); }
void prvExitPm(osiSuspendMode_t mode) { mode == OSI_SUSPEND_PM2 ? halPmuExitPm2() : halPmuExitPm1(); }

} // namespace

extern "C" {

bool halIdleModemAllowsSuspend(uint32_t min_ticks32k)
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    if (!(idle.status & IDLE_STATUS_MODEM_IDLE))
        return false;
    return idle.modem_next_event >= min_ticks32k;
}

uint32_t halCpuSuspend(osiSuspendMode_t mode, int64_t sleep_ms)
{
    hal::IdleCtrl &idle = hal::idleCtrl();
    if (!halIdleModemAllowsSuspend(kMinModemIdleTicks32k))
        return HAL_WAKE_SOURCE_ABORTED;

    uint32_t saved_status = cpuGetCpsr();
    prvArmWakeTimer(sleep_ms);
    prvEnterPm(mode);
    idle.warm_boot_entry = kWarmBootMarker;
    prvStopOsTimer();
    prvTakeWakeSource(); /* forget what woke an earlier sleep */

    uint32_t source;
    if (prvPowerDown(mode == OSI_SUSPEND_PM2 ? IDLE_REQ_PM2 : IDLE_REQ_PM1)) {
        source = prvTakeWakeSource();
        cpuRestoreIrqMask(saved_status);
        prvStopWakeTimer();
        halAdiBusResume();
        prvExitPm(mode);
        /* The watchdog lost its settings with the core; the kernel starts it
         * again when it ran before the sleep. */
        halSysWdtConfig(kResumeWatchdogMs);
    } else {
        source = prvTakeWakeSource() | HAL_WAKE_SOURCE_ABORTED;
        prvStopWakeTimer();
        prvAbortPm(mode);
    }
    osiIrqDisable(HAL_SYSIRQ_IDLE_WAKE);
    idle.warm_boot_entry = 0;
    return source;
}

uint32_t halSleep32k(int64_t sleep_ms)
{
    prvStopOsTimer();
    prvArmWakeTimer(sleep_ms);
    prvTakeWakeSource(); /* forget what woke an earlier sleep */
    bool powered_down =
        osiCallWithStack(gSleep32kStack + sizeof(gSleep32kStack), prvSleep32kRoutine, IDLE_REQ_32K, 0) != 0;
    uint32_t source = prvTakeWakeSource() | (powered_down ? 0 : HAL_WAKE_SOURCE_ABORTED);
    prvStopWakeTimer();
    osiIrqDisable(HAL_SYSIRQ_IDLE_WAKE);
    return source;
}

} // extern "C"

/* System clocks on the 2 MHz counter; see osi_time.h. */
#include "osi_time.h"

#include <sys/time.h>

#include "hal_timer.h"
#include "osi_irq.h"

int64_t gOsiUpTimeOffset = 0;
int64_t gOsiEpochOffset = 0;
int64_t gOsiLocalOffset = 0;

namespace {

constexpr int64_t kTicksPerMs = OSI_HWTICK_PER_MS;
constexpr int64_t kTicksPerUs = OSI_HWTICK_PER_US;
constexpr int64_t kTicksPerSecond = OSI_HWTICK_PER_SECOND;
constexpr int64_t kEpochMinMs = 946684800000LL;  /* 2000-01-01 00:00:00 UTC */
constexpr int64_t kEpochEndMs = 4102444800000LL; /* 2100-01-01 00:00:00 UTC */

/* The counter is two registers. If the high word changed between the two
 * reads around the low word, the low word wrapped in between: read it again,
 * it now belongs to the second high word. */
int64_t readCounter()
{
    auto &hw = hal::hwTimer();
    uint32_t high = hw.hwtimer_curval_h;
    uint32_t low = hw.hwtimer_curval_l;
    uint32_t high_again = hw.hwtimer_curval_h;
    if (high_again != high)
        low = hw.hwtimer_curval_l;
    return static_cast<int64_t>((static_cast<uint64_t>(high_again) << 32) | low);
}

/* A clock read: the counter and the offset together, with interrupts masked
 * so that neither a torn offset nor an offset change between the two is seen. */
int64_t readClock(const int64_t &offset)
{
    uint32_t critical = osiEnterCritical();
    int64_t tick = readCounter() + offset;
    osiExitCritical(critical);
    return tick;
}

} // namespace

extern "C" {

int64_t osiUpHWTick(void) { return readClock(gOsiUpTimeOffset); }

uint32_t osiUpHWTick32(void)
{
    /* Low words add without carry into the discarded high word. */
    uint32_t low = hal::hwTimer().hwtimer_curval_l;
    return low + static_cast<uint32_t>(static_cast<uint64_t>(gOsiUpTimeOffset));
}

int64_t osiEpochTick(void) { return readClock(gOsiEpochOffset); }
int64_t osiLocalTick(void) { return readClock(gOsiLocalOffset); }

int64_t osiUpTime(void) { return osiUpHWTick() / kTicksPerMs; }
int64_t osiUpTimeUS(void) { return osiUpHWTick() / kTicksPerUs; }
int64_t osiEpochTime(void) { return osiEpochTick() / kTicksPerMs; }
int64_t osiEpochSecond(void) { return osiEpochTick() / kTicksPerSecond; }
int64_t osiLocalTime(void) { return osiLocalTick() / kTicksPerMs; }
int64_t osiLocalSecond(void) { return osiLocalTick() / kTicksPerSecond; }

void osiSetUpHWTick(int64_t tick)
{
    uint32_t critical = osiEnterCritical();
    int64_t now = readCounter() + gOsiUpTimeOffset;
    if (tick > now) {
        int64_t forward = tick - now;
        /* The counter stood still (sleep) while real time went on: every
         * clock moves by the same amount. */
        gOsiUpTimeOffset += forward;
        gOsiEpochOffset += forward;
        gOsiLocalOffset += forward;
    }
    osiExitCritical(critical);
}

void osiSetUpTime(int64_t ms)
{
    if (ms > INT64_MAX / kTicksPerMs)
        ms = INT64_MAX / kTicksPerMs;
    if (ms < 0)
        return; /* never later than the current up-time */
    osiSetUpHWTick(ms * kTicksPerMs);
}

bool osiSetEpochTime(int64_t ms)
{
    if (ms < kEpochMinMs || ms >= kEpochEndMs)
        return false;

    uint32_t critical = osiEnterCritical();
    int64_t epoch_offset = ms * kTicksPerMs - readCounter();
    gOsiLocalOffset += epoch_offset - gOsiEpochOffset;
    gOsiEpochOffset = epoch_offset;
    osiExitCritical(critical);
    return true;
}

void osiSetTimeZoneOffset(int offset)
{
    uint32_t critical = osiEnterCritical();
    gOsiLocalOffset = gOsiEpochOffset + static_cast<int64_t>(offset) * kTicksPerSecond;
    osiExitCritical(critical);
}

int osiTimeZoneOffset(void)
{
    uint32_t critical = osiEnterCritical();
    int64_t difference = gOsiLocalOffset - gOsiEpochOffset;
    osiExitCritical(critical);
    return static_cast<int>(difference / kTicksPerSecond);
}

int64_t osiEpochToUpTime(int64_t epoch)
{
    uint32_t critical = osiEnterCritical();
    int64_t difference = gOsiUpTimeOffset - gOsiEpochOffset;
    osiExitCritical(critical);
    return epoch + difference / kTicksPerMs;
}

int osiGettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    if (tv != nullptr) {
        int64_t us = osiEpochTick() / kTicksPerUs;
        tv->tv_sec = static_cast<decltype(tv->tv_sec)>(us / 1000000);
        tv->tv_usec = static_cast<decltype(tv->tv_usec)>(us % 1000000);
    }
    return 0;
}

#if defined(__arm__)
/* On the target the firmware is the C library's clock. On the host glibc
 * keeps its own, which the simulator itself needs. */
int gettimeofday(struct timeval *tv, void *tz) { return osiGettimeofday(tv, tz); }
#endif

void osiElapsedTimerStart(osiElapsedTimer_t *timer)
{
    if (timer != nullptr)
        *timer = osiUpHWTick32();
}

uint32_t osiElapsedTime(osiElapsedTimer_t *timer)
{
    if (timer == nullptr)
        return 0;
    return (osiUpHWTick32() - *timer) / static_cast<uint32_t>(kTicksPerMs);
}

uint32_t osiElapsedTimeUS(osiElapsedTimer_t *timer)
{
    if (timer == nullptr)
        return 0;
    return (osiUpHWTick32() - *timer) / static_cast<uint32_t>(kTicksPerUs);
}

uint32_t osiTraceTick(void) { return hal::timer32k().count32k >> 1; }

uint32_t osiTraceTimeMs(void)
{
    uint32_t count = hal::timer32k().count32k;
    return count * 125u / 4096u;
}

uint32_t osiHWTick16K(void) { return hal::timer32k().count16k; }

} // extern "C"

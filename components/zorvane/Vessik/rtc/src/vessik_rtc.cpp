/* The application image's clock over the open API's RTC family and the
 * kernel's time counters. */
#include "vessik_rtc.h"

#include "osi_api.h"
#include "zv_rtos.h"

namespace {

// osiEpochTick counts at this rate, so dividing by it in Vessik_RTC_GetSecond turns ticks into
// whole seconds.
constexpr int64_t kTicksPerSecond = 2000000;
constexpr int64_t kSecondsPerDay = 86400;
const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// C++ division truncates toward zero; one is taken off when there is a remainder and the signs
// differ. So -1 / 86400 gives -1 and not 0, which keeps the time of day in fromSeconds within
// 0..86399 for moments before 1970.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysOf(int64_t year, int64_t month, int64_t day)
{
    // The year is counted from March, so January and February become months 11 and 12 of the year
    // before and the leap day falls at its end. 1970-01-01 gives m = 11, y = 1969 and a sum of
    // 719499, which the last term brings to day 0.
    int64_t m = month - 2, y = year;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    return 365 * y + floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400) + 367 * m / 12 + day - 719499;
}

void fromSeconds(int64_t seconds, Vessik_RTCTime *out)
{
    int64_t days = floorDiv(seconds, kSecondsPerDay);
    int64_t rest = seconds - days * kSecondsPerDay;
    out->tm_hour = int32_t(rest / 3600);
    out->tm_min = int32_t(rest % 3600 / 60);
    out->tm_sec = int32_t(rest % 60);
    // days % 7 can be as low as -6; adding 7 keeps the sum positive before the last remainder is
    // taken.
    out->tm_wday = int32_t(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    int64_t year = 1970;
    for (;;) {
        const int64_t in_year = leap(year) ? 366 : 365;
        if (days >= 0 && days < in_year)
            break;
        // Days before 1970 step back a year at a time: day -1 becomes day 364 of 1969, which the
        // month loop turns into 31 December.
        if (days < 0) {
            year--;
            days += leap(year) ? 366 : 365;
        } else {
            days -= in_year;
            year++;
        }
    }
    int month = 0;
    // The loop stops at index 11, so whatever is left over belongs to December without a length
    // check.
    for (; month < 11; month++) {
        const int64_t len = month_days[month] + (month == 1 && leap(year) ? 1 : 0);
        if (days < len)
            break;
        days -= len;
    }
    out->tm_year = int32_t(year);
    out->tm_mon = month + 1;
    out->tm_mday = int32_t(days + 1);
}

// The function passed as `write` decides whether the converted time sets the clock or the alarm.
// Nothing is written when `local` is null or the time zone can't be read.
int writeLocal(Vessik_RTCTime *local, uint32_t (*write)(zv_rtc_time_t *))
{
    int quarters = 0;
    if (local == nullptr || zv_rtc_get_timezone(&quarters) != 0)
        return -1;
    Vessik_RTCTime utc = {};
    vessikLocalToUtc(local, quarters, &utc);
    return write(&utc) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

void vessikLocalToUtc(const Vessik_RTCTime *local, int quarter_hours, Vessik_RTCTime *utc)
{
    const int64_t days = daysOf(local->tm_year, local->tm_mon, local->tm_mday);
    // Fields are summed, not range-checked, so an hour of 24 carries into the next day. The
    // weekday of `local` is not read; fromSeconds derives it from the day number.
    const int64_t seconds = ((days * 24 + local->tm_hour) * 60 + local->tm_min) * 60 + local->tm_sec;
    fromSeconds(seconds - int64_t(quarter_hours) * 900, utc);
}

int Vessik_RTC_SetTime(Vessik_RTCTime *time) { return zv_rtc_set_time(time) == 0 ? 0 : -1; }

int Vessik_RTC_GetTime(Vessik_RTCTime *time) { return zv_rtc_get_time(time) == 0 ? 0 : -1; }

int64_t Vessik_RTC_GetTicks(void) { return osiUpHWTick(); }

int64_t Vessik_RTC_TicksToMs(void) { return zv_rtos_up_time_ms(); }

int64_t Vessik_RTC_TicksToUs(void) { return osiUpTimeUS(); }

int64_t Vessik_RTC_GetSecond(void) { return osiEpochTick() / kTicksPerSecond; }

void Vessik_RTC_SetTimeZoneOffset(int hours) { zv_rtc_set_timezone(hours * 4); }

int Vessik_RTC_GetTimeZoneOffset(void)
{
    int quarters = 0;
    zv_rtc_get_timezone(&quarters);
    // Division truncates toward zero: a zone of 22 quarter hours (5:30) reads as 5, and -2 reads
    // as 0.
    return quarters / 4;
}

int Vessik_RTC_NtpSetTime(Vessik_RTCTime *local, uint8_t flag)
{
    (void)flag;
    return writeLocal(local, zv_rtc_set_time);
}

int Vessik_RTC_GetLocalTime(Vessik_RTCTime *time) { return zv_rtc_get_localtime(time) == 0 ? 0 : -1; }

int Vessik_RTC_Set_Alarm(Vessik_RTCTime *local) { return writeLocal(local, zv_rtc_set_alarm); }

int Vessik_RTC_Enable_Alarm(uint8_t on_off) { return zv_rtc_enable_alarm(on_off) == 0 ? 0 : -1; }

int Vessik_RTC_Register_cb(Vessik_RTCCallback cb) { return zv_rtc_register_cb(cb) == 0 ? 0 : -1; }

int Vessik_NITZ_Switch(uint8_t enable)
{
    zv_rtc_cfg_t cfg = {};
    if (zv_rtc_get_cfg(&cfg) != 0)
        return -1;
    // An unchanged value returns before the configuration is written.
    if (cfg.nwt_cfg == enable)
        return 0;
    cfg.nwt_cfg = enable;
    // tz_cfg is kept opposite to the network-time switch: 1 when it is off, 0 when it is on.
    cfg.tz_cfg = enable == 0 ? 1 : 0;
    return int(zv_rtc_set_cfg(&cfg));
}

int Vessik_NITZ_Setval_get(void)
{
    zv_rtc_cfg_t cfg = {};
    return zv_rtc_get_cfg(&cfg) == 0 ? cfg.nwt_cfg : -1;
}

} // extern "C"

// The RTC family. The system time is the kernel's epoch clock and the RTC
// hardware with its alarm list belongs to the RTC driver: this family
// converts, checks and hands on. The time zone lives in the AT settings,
// shared with the AT clock commands.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'R', 'T', 'C')

#include "zv_rtc.h"

#include <string.h>

#include "at_cfg.h"
#include "osi_api.h"
#include "osi_time.h"
#include "vfs.h"
#include "zv_open_internal.h"

namespace {

// Converts between epoch seconds and calendar fields and puts checked calls around the kernel
// clock, the RTC driver's alarm and the configuration file. Setting the time or the alarm first
// passes zv_rtc_time_check, which converts the fields to seconds, bounds them and converts back to
// compare. An alarm takes two calls: zv_rtc_set_alarm stores the checked time in gAlarmTime and
// zv_rtc_enable_alarm hands it to the driver, so set comes before enable. Only
// zv_rtc_get_localtime adds the time zone.
constexpr int64_t kFirstValid = 946684800;  // 2000-01-01 00:00:00 UTC
constexpr int64_t kFirstInvalid = 4102444800; // 2100-01-01 00:00:00 UTC
// In quarter hours: -48 is 12 hours behind UTC and 56 is 14 hours ahead.
constexpr int kZoneMin = -48;
constexpr int kZoneMax = 56;
constexpr zv_rtc_cfg_t kDefaultCfg = {0, 1, 1, 0};

zv_rtc_time_t gAlarmTime; // g_rtc_time: the alarm set by zv_rtc_set_alarm

// C++ division truncates toward zero, so an inexact quotient of mixed signs is lowered by one:
// floorDiv(-1, 86400) is -1, the day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (March-based years).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month offsets.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // Gives the days before month mp, with March as 0: April (1) yields 155 / 5 = 31 and May (2)
    // yields 308 / 5 = 61.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 2000-03-01, era is 5 and doe 0, giving 730485 - 719468 = 11017.
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, zv_rtc_time_t *out)
{
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month offset: day 31 gives 157 / 153 = 1, April, and the next line makes it the
    // 1st.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    out->tm_year = int32_t(yoe + era * 400 + (m <= 2));
    out->tm_mon = int32_t(m);
    out->tm_mday = int32_t(d);
}

bool sameTime(const zv_rtc_time_t &a, const zv_rtc_time_t &b)
{
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday;
}

} // namespace

extern "C" {

int zv_sec_to_rtc_time(int64_t *seconds, zv_rtc_time_t *rtc_time)
{
    const int64_t s = *seconds;
    // Flooring keeps the rest within 0..86399 before 1970 too: -1 becomes day -1 with rest 86399,
    // or 23:59:59.
    const int64_t days = floorDiv(s, 86400);
    const int64_t rest = s - days * 86400;
    rtc_time->tm_hour = int32_t(rest / 3600);
    rtc_time->tm_min = int32_t(rest % 3600 / 60);
    rtc_time->tm_sec = int32_t(rest % 60);
    civilFromDays(days, rtc_time);
    // The second modulo lifts negative remainders: day -5 gives -1, then 6, a Saturday.
    rtc_time->tm_wday = int32_t(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
    return 0;
}

int zv_rtc_to_sec_time(int64_t *seconds, zv_rtc_time_t *rtc_time)
{
    // Nothing is range-checked here and tm_wday is ignored; a day past the month's end runs into
    // the next month.
    const int64_t days = daysFromCivil(rtc_time->tm_year, rtc_time->tm_mon, rtc_time->tm_mday);
    *seconds = ((days * 24 + rtc_time->tm_hour) * 60 + rtc_time->tm_min) * 60 + rtc_time->tm_sec;
    return 0;
}

bool zv_rtc_time_check(zv_rtc_time_t *tm)
{
    if (tm == nullptr) {
        ZV_LOG("param invalid");
        return false;
    }
    // Out-of-range fields are caught by the round trip below; keep the
    // arithmetic of wild values within 64 bits first.
    if (tm->tm_year < 1900 || tm->tm_year > 2200 || tm->tm_mon < 1 || tm->tm_mon > 12) {
        ZV_LOG("inavlid time:%d", (int)tm->tm_year);
        return false;
    }
    int64_t s;
    zv_rtc_to_sec_time(&s, tm);
    if (s < kFirstValid || s >= kFirstInvalid) {
        ZV_LOG("inavlid time:%lld", (long long)s);
        return false;
    }
    zv_rtc_time_t back;
    zv_sec_to_rtc_time(&s, &back);
    // The caller's weekday is overwritten, not checked, so a wrong one does not fail the
    // comparison.
    tm->tm_wday = back.tm_wday;
    // 2023-02-30 comes back as 2023-03-02 and is refused.
    return sameTime(*tm, back);
}

uint32_t zv_rtc_set_time(zv_rtc_time_t *tm)
{
    if (!zv_rtc_time_check(tm)) {
        ZV_LOG("time check fail");
        return ZV_RTC_INVALID_PARAM_ERR;
    }
    int64_t s;
    zv_rtc_to_sec_time(&s, tm);
    if (!osiSetEpochTime(s * 1000)) {
        ZV_LOG("set Epoch fail");
        return ZV_RTC_SET_TIME_ERROR;
    }
    // Reached only once the system clock has taken the new time.
    drvRtcUpdateTime();
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_get_time(zv_rtc_time_t *tm)
{
    if (tm == nullptr)
        return ZV_RTC_INVALID_PARAM_ERR;
    int64_t s = osiEpochSecond();
    zv_sec_to_rtc_time(&s, tm);
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_get_localtime(zv_rtc_time_t *tm)
{
    if (tm == nullptr)
        return ZV_RTC_INVALID_PARAM_ERR;
    // A quarter hour is 900 seconds: a zone of 32 adds 28800, or eight hours.
    int64_t s = osiEpochSecond() + int64_t(gAtSetting.timezone) * 900;
    zv_sec_to_rtc_time(&s, tm);
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_set_timezone(int timezone)
{
    if (timezone < kZoneMin || timezone > kZoneMax)
        return ZV_RTC_INVALID_PARAM_ERR;
    gAtSetting.timezone = int8_t(timezone);
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_get_timezone(int *timezone)
{
    if (timezone == nullptr)
        return ZV_RTC_INVALID_PARAM_ERR;
    *timezone = gAtSetting.timezone;
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_set_alarm(zv_rtc_time_t *tm)
{
    if (!zv_rtc_time_check(tm)) {
        ZV_LOG("time check fail");
        return ZV_RTC_INVALID_PARAM_ERR;
    }
    int64_t s;
    zv_rtc_to_sec_time(&s, tm);
    // The current second itself is refused too.
    if (s <= osiEpochSecond()) {
        ZV_LOG("need after current time");
        return ZV_RTC_INVALID_PARAM_ERR;
    }
    // The driver is not told here; an alarm already enabled keeps its time until the next enable
    // call.
    gAlarmTime = *tm;
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_enable_alarm(uint8_t on_off)
{
    if (on_off != 0) {
        int64_t s;
        zv_rtc_to_sec_time(&s, &gAlarmTime);
        if (!drvRtcSetAlarm(ZV_RTC_ALARM_OWNER, ZV_RTC_ALARM_NAME, nullptr, 0, s, true)) {
            ZV_LOG("enable alarm err");
            return ZV_RTC_ENABLE_ALARM_ERR;
        }
        return ZV_RTC_SUCCESS;
    }
    if (!drvRtcRemoveAlarm(ZV_RTC_ALARM_OWNER, ZV_RTC_ALARM_NAME)) {
        ZV_LOG("remove alarm err");
        return ZV_RTC_REMOVE_ALARM_ERR;
    }
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_register_cb(zv_rtc_cb cb)
{
    if (cb == nullptr)
        return ZV_RTC_INVALID_PARAM_ERR;
    if (!drvRtcAlarmOwnerSetCB(ZV_RTC_ALARM_OWNER, cb, nullptr)) {
        ZV_LOG("set cb err");
        return ZV_RTC_SET_CB_ERR;
    }
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_get_cfg(zv_rtc_cfg_t *cfg)
{
    if (cfg == nullptr)
        return ZV_RTC_INVALID_PARAM_ERR;
    // Read into a local, so a short read cannot leave a half-filled record with the caller, who
    // then gets the defaults and still ZV_RTC_SUCCESS.
    zv_rtc_cfg_t file;
    if (vfs_sfile_read(ZV_RTC_CFG_FILE, &file, sizeof file) != ssize_t(sizeof file)) {
        ZV_LOG("r nv fail");
        *cfg = kDefaultCfg;
        return ZV_RTC_SUCCESS;
    }
    *cfg = file;
    return ZV_RTC_SUCCESS;
}

uint32_t zv_rtc_set_cfg(zv_rtc_cfg_t *cfg)
{
    // Checked before writing, because zv_rtc_get_cfg tests only the size of what it reads, not the
    // values.
    if (cfg == nullptr || cfg->nv_cfg > 1 || cfg->rtc_cfg > 1 || cfg->nwt_cfg > 1 || cfg->tz_cfg > 2)
        return ZV_RTC_INVALID_PARAM_ERR;
    if (vfs_sfile_write(ZV_RTC_CFG_FILE, cfg, sizeof *cfg) != ssize_t(sizeof *cfg))
        return ZV_RTC_SET_CFG_ERR;
    return ZV_RTC_SUCCESS;
}

} // extern "C"

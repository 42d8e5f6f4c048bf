// The clock commands. The clock itself (epoch time, time-zone offset, RTC
// alarms that survive a power-off) is the kernel's and the RTC driver's;
// these handlers parse and format the time strings and keep the meaning of
// the AT layer's alarm records. A refused command changes neither the clock
// nor the zone nor any alarm.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'K')

#include "ats_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "drv_rtc.h"
#include "osi_api.h"
#include "osi_time.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_rtc.h"

// The modem's static settings, written with the profile when the modem
// offers the call.
extern "C" void CFW_nvmWriteStatic(CFW_SIM_ID nSimID) __attribute__((weak));

namespace {

constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kBadParam = 53;
// +CALA answers this for a time string that does not parse or an instant already past; +CCLK
// answers an unreadable string with kBadParam.
constexpr int kBadTime = 96;
// Zones count quarter hours, so 96 is a full day. parseZone takes -96..+96; +CCLK then narrows
// that to -48..+56, which is -12:00 to +14:00, while +CALA stays with the wider range.
constexpr int kZoneParseMax = 96;
constexpr int kClockZoneMin = -48;
constexpr int kClockZoneMax = 56;
// Seven digits and six commas: "1,2,3,4,5,6,7" is 13 characters.
constexpr unsigned kRecurrMax = 13;
// Bits 0 to 6 set. Bit 0 is Sunday and bit 1 Monday, the numbering of tm_wday.
constexpr uint8_t kEveryDay = 0x7F;

// The struct is handed to the RTC driver as raw bytes and copied back with memcpy. As alarms
// survive a power-off, a changed layout would misread those already stored.
static_assert(sizeof(atAlarmInfo_t) == 36, "the alarm's info bytes");

// An engine without a SIM of its own (a negative answer) counts as SIM 0.
uint8_t simOf(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(s < 0 ? 0 : s);
}

void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// Date and time of `seconds` (no zone applied).
zv_rtc_time_t broken(int64_t seconds)
{
    zv_rtc_time_t tm;
    zv_sec_to_rtc_time(&seconds, &tm);
    return tm;
}

// "yy/MM/dd,hh:mm:ss" (two-digit year when csdf_auxmode is 1) and nothing
// else; `out` holds at least 24 bytes.
void formatDateTime(char *out, size_t size, const zv_rtc_time_t &tm)
{
    // The year field is the full year, hence the remainder: 2024 gives "24" in mode 1 and "2024"
    // otherwise. The longer form takes 19 characters and the terminator.
    if (gAtSetting.csdf_auxmode == 1)
        snprintf(out, size, "%02d/%02d/%02d,%02d:%02d:%02d", (int)(tm.tm_year % 100), (int)tm.tm_mon,
                 (int)tm.tm_mday, (int)tm.tm_hour, (int)tm.tm_min, (int)tm.tm_sec);
    else
        snprintf(out, size, "%04d/%02d/%02d,%02d:%02d:%02d", (int)tm.tm_year, (int)tm.tm_mon, (int)tm.tm_mday,
                 (int)tm.tm_hour, (int)tm.tm_min, (int)tm.tm_sec);
}

// The zone is printed, not applied: the caller has already shifted `tm` if it wants local time.
// "%+03d" gives the sign and two digits, so 8 becomes "+08" and 0 becomes "+00".
void outputTimeWithZone(char *out, size_t size, const zv_rtc_time_t &tm, int timezone)
{
    char base[32];
    formatDateTime(base, sizeof base, tm);
    snprintf(out, size, "%s%+03d", base, timezone);
}

bool validDate(int year, int mon, int day, int hour, int min, int sec, int64_t *seconds)
{
    // The order is seconds first, with a month from 1 and a full year, unlike the C library's
    // struct tm. The last field, the weekday, is not needed for the conversion.
    zv_rtc_time_t tm = {sec, min, hour, day, mon, year, 0};
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
        sec > 59)
        return false;
    int64_t s;
    zv_rtc_to_sec_time(&s, &tm);
    // The range test lets 29 February 2023 through. Converting to seconds and back yields another
    // date for a day the month does not have, so the comparison refuses it. `seconds` is written
    // only after that.
    zv_rtc_time_t back = broken(s);
    if (back.tm_year != year || back.tm_mon != mon || back.tm_mday != day)
        return false;
    *seconds = s;
    return true;
}

bool allDigits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// A signed zone of three characters ("+32", "-08").
bool parseZone(const char *s, int *zone)
{
    // Callers have checked the length, so three characters are there. The value is stored before
    // its range is tested: `zone` counts only when the result is true.
    if ((s[0] != '+' && s[0] != '-') || !allDigits(s + 1, 2))
        return false;
    const int v = (s[1] - '0') * 10 + (s[2] - '0');
    *zone = s[0] == '-' ? -v : v;
    return *zone >= -kZoneParseMax && *zone <= kZoneParseMax;
}

// Fields of "dd", all digits, at fixed positions, so that "%d" never takes a
// sign or a space the form does not have.
int twoDigits(const char *s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool inputDateTime(const char *s, size_t yearDigits, int64_t *seconds)
{
    // yy/MM/dd,hh:mm:ss or yyyy/MM/dd,hh:mm:ss
    const char *r = s + yearDigits;
    // `r` points just past the year, so both forms share the offsets: month at r+1, day at r+4,
    // hour at r+7, minute at r+10, second at r+13. atClockInputTime chose `yearDigits` from the
    // string's length, so these positions exist; a zone after them is not looked at here.
    if (!allDigits(s, yearDigits) || r[0] != '/' || r[3] != '/' || r[6] != ',' || r[9] != ':' || r[12] != ':')
        return false;
    if (!allDigits(r + 1, 2) || !allDigits(r + 4, 2) || !allDigits(r + 7, 2) || !allDigits(r + 10, 2) ||
        !allDigits(r + 13, 2))
        return false;
    // Two digits mean 2000 to 2099 ("99" is 2099). Four digits are held to the same century below.
    int year = 2000 + twoDigits(s);
    if (yearDigits == 4) {
        year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
        if (year < 2000 || year > 2099)
            return false;
    }
    return validDate(year, twoDigits(r + 1), twoDigits(r + 4), twoDigits(r + 7), twoDigits(r + 10),
                     twoDigits(r + 13), seconds);
}

// The kernel's clock counts milliseconds, the handlers count seconds.
bool setClock(int64_t seconds) { return osiSetEpochTime(seconds * 1000); }

// A parameter left out gives `def` without touching `ok`. The same `ok` runs through the whole
// parameter list, and the caller tests it once at the end.
uint32_t alarmIndexParam(atCommand_t *cmd, unsigned index, uint32_t def, bool *ok)
{
    if (index >= cmd->param_count)
        return def;
    return zorv_atParamDefUintInRange(cmd->params[index], def, 1, AT_ALARM_COUNT, ok);
}

// The weekday mask of a recurrence text: "0" every day, else single digits
// 1 (Monday) .. 7 (Sunday) separated by commas.
bool recurrenceMask(const char *text, uint8_t *mask)
{
    if (strlen(text) > kRecurrMax)
        return false;
    // "0" must stand alone; in a list such as "0,1" the loop below refuses it.
    if (strcmp(text, "0") == 0) {
        *mask = kEveryDay;
        return true;
    }
    uint8_t m = 0;
    const char *p = text;
    while (true) {
        // The digit must be followed by a comma or the end. An empty text and a trailing comma
        // ("1,") both fail here, because the terminator is then read where a digit is due.
        if (p[0] < '1' || p[0] > '7' || (p[1] != ',' && p[1] != '\0'))
            return false;
        // The remainder moves Sunday (7) to bit 0 and leaves 1..6 in place: "1,7" gives 0x02 |
        // 0x01 = 0x03. A repeated day sets the same bit again and does no harm.
        m |= uint8_t(1u << ((p[0] - '0') % 7));
        if (p[1] == '\0')
            break;
        p += 2;
    }
    *mask = m;
    return true;
}

// "hh:mm:ss" or "hh:mm:ss+zz".
bool inputTimeOfDay(const char *s, uint32_t *secInDay, int *zone, bool *hasZone)
{
    const size_t n = strlen(s);
    // The length is tested first so that the fixed positions after it lie within the string. The
    // seconds returned are the time of day as typed, not shifted by the zone: "07:30:00+08" gives
    // 27000 and zone 8. Without a suffix the zone is the AT layer's current one.
    if ((n != 8 && n != 11) || s[2] != ':' || s[5] != ':' || !allDigits(s, 2) || !allDigits(s + 3, 2) ||
        !allDigits(s + 6, 2))
        return false;
    const int h = twoDigits(s), m = twoDigits(s + 3), sec = twoDigits(s + 6);
    if (h > 23 || m > 59 || sec > 59)
        return false;
    *hasZone = n == 11;
    *zone = gAtSetting.timezone;
    if (*hasZone && !parseZone(s + 8, zone))
        return false;
    *secInDay = uint32_t(h * 3600 + m * 60 + sec);
    return true;
}

// Handles the modem's own alarm event, which carries the alarm's number in nUTI. The alarms set by
// +CALA arrive through onAtAlarm instead.
void onAlarmIndication(const osiEvent_t *event)
{
    const CFW_EVENT *cfw = reinterpret_cast<const CFW_EVENT *>(event);
    char text[32];
    snprintf(text, sizeof text, "+CALV: %lu", (unsigned long)cfw->nUTI);
    atCmdRespDefUrcText(text);
}

void onModemExit(const osiEvent_t *event)
{
    const CFW_EVENT *cfw = reinterpret_cast<const CFW_EVENT *>(event);
    atResetJammingStatus(cfw->nFlag);
    drvRtcUpdateTime();
    atCfgAutoSave();
}

// The RTC driver's callback for a due alarm of the AT layer; `name` is the number given to +CALA.
void onAtAlarm(drvRtcAlarm_t *alarm, void *)
{
    atAlarmInfo_t info;
    memcpy(&info, alarm->info, sizeof info);
    // The text comes from stored bytes, so it is terminated here before "%s" reads it.
    info.text[AT_ALARM_TEXT_MAX] = '\0';
    char text[64];
    // A silent alarm is still reported, but without its text.
    if (info.silent)
        snprintf(text, sizeof text, "+CALV: %ld", (long)alarm->name);
    else
        snprintf(text, sizeof text, "+CALV: %ld, \"%s\"", (long)alarm->name, info.text);
    OSI_LOGI("alarm %d expired", (int)alarm->name);
    atCmdRespDefUrcText(text);
}

// One +CALA line of the list.
void formatAlarm(const drvRtcAlarm_t &a, char *out, size_t size)
{
    atAlarmInfo_t info;
    memcpy(&info, a.info, sizeof info);
    info.text[AT_ALARM_TEXT_MAX] = '\0';
    char when[40];
    // A repeating alarm keeps its time of day in its own zone, so it is printed without
    // conversion: 27000 is 07:30:00. The zone suffix appears only if the host typed one.
    if (a.type == DRV_RTC_ALARM_WDAY_REPEATED) {
        const uint32_t t = a.wday_repeated.sec_in_day;
        if (info.has_timezone)
            snprintf(when, sizeof when, "\"%02u:%02u:%02u%+03d\"", unsigned(t / 3600), unsigned(t / 60 % 60),
                     unsigned(t % 60), int(info.timezone));
        else
            snprintf(when, sizeof when, "\"%02u:%02u:%02u\"", unsigned(t / 3600), unsigned(t / 60 % 60),
                     unsigned(t % 60));
    } else {
        // A one-time alarm is kept as a UTC instant and shifted back for display: one typed as
        // 12:00:05+08 is stored as 10:00:05 and listed as 12:00:05+08. If it was typed without a
        // zone, the current setting is used, so its listed time moves when the zone changes.
        const int zone = info.has_timezone ? info.timezone : gAtSetting.timezone;
        const zv_rtc_time_t tm = broken(a.expire_sec + int64_t(zone) * 900);
        char body[36];
        if (info.has_timezone)
            outputTimeWithZone(body, sizeof body, tm, zone);
        else
            formatDateTime(body, sizeof body, tm);
        snprintf(when, sizeof when, "\"%s\"", body);
    }
    char days[24] = "";
    const uint8_t mask = a.type == DRV_RTC_ALARM_WDAY_REPEATED ? a.wday_repeated.wday_mask : 0;
    if (mask != 0) {
        size_t n = 0;
        days[n++] = ',';
        days[n++] = '"';
        bool first = true;
        // Undoes recurrenceMask: d % 7 finds Sunday in bit 0, and running to 7 lists it last. The
        // longest result, a comma and the quoted seven days, is 16 characters and fits `days`.
        for (int d = 1; d <= 7; d++) {
            if (mask & (1u << (d % 7))) {
                if (!first)
                    days[n++] = ',';
                days[n++] = char('0' + d);
                first = false;
            }
        }
        days[n++] = '"';
        days[n] = '\0';
    } else {
        // A one-time alarm keeps the recurrence field's place with a space, so the line reads
        // "soon", ,0.
        strcpy(days, ", ");
    }
    snprintf(out, size, "+CALA: %s,%ld,0,\"%s\"%s,%d", when, (long)a.name, info.text, days, int(info.silent));
}

// The AT layer's alarms, or null (with `count` 0 when there are none).
drvRtcAlarm_t *listAlarms(uint32_t *count, bool *noMemory)
{
    *noMemory = false;
    *count = drvRtcGetAlarmCount(AT_ALARM_OWNER);
    // Returning here avoids a calloc of zero items, whose null result could be taken for a lack of
    // memory.
    if (*count == 0)
        return nullptr;
    auto *alarms = static_cast<drvRtcAlarm_t *>(calloc(*count, sizeof(drvRtcAlarm_t)));
    if (alarms == nullptr) {
        *noMemory = true;
        return nullptr;
    }
    *count = drvRtcGetAlarms(AT_ALARM_OWNER, alarms, *count);
    // The array belongs to the caller, who frees it. `count` is now the number the driver reported
    // for this copy, not the one used to size it.
    return alarms;
}

// +CTZR and +CTZU: stored in the live and the saved settings, and the
// profile written, only when the value changes.
void saveZoneSetting(atCommand_t *cmd, uint8_t *live, uint8_t *saved, uint32_t value)
{
    // Typing the present value again answers OK without writing the settings.
    if (*live != value) {
        *live = uint8_t(value);
        *saved = uint8_t(value);
        atChannelSetting_t ch = *zorv_at_get_chsetting();
        if (!atCfgSave(0, &ch))
            return cme(cmd, kExecFailed);
        // The result is kept and judged only after the modem's own write, so that write takes
        // place even when the autosave fails.
        const bool stored = atCfgAutoSave();
        // The symbol is weak: its address is null when the modem does not provide it, and a call
        // without this test would jump there.
        if (CFW_nvmWriteStatic != nullptr)
            CFW_nvmWriteStatic(CFW_SIM_ID(simOf(cmd)));
        if (!stored)
            return cme(cmd, kExecFailed);
    }
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

// The string's length alone selects the form: 17 for a two-digit year, two more for four digits,
// three more for a zone. `seconds` is the time as typed with no zone subtracted, because +CCLK and
// +CALA treat the zone differently. The outputs are written only on success.
bool atClockInputTime(const char *s, int64_t *seconds, int *timezone, bool *has_zz)
{
    if (s == nullptr)
        return false;
    const size_t n = strlen(s);
    size_t yearDigits;
    bool zone;
    switch (n) {
    case 17: yearDigits = 2; zone = false; break;
    case 19: yearDigits = 4; zone = false; break;
    case 20: yearDigits = 2; zone = true; break;
    case 22: yearDigits = 4; zone = true; break;
    default: return false;
    }
    int z = gAtSetting.timezone;
    // The zone is the last three characters in both of the forms that have one.
    if (zone && !parseZone(s + n - 3, &z))
        return false;
    int64_t t;
    if (!inputDateTime(s, yearDigits, &t))
        return false;
    *seconds = t;
    *timezone = z;
    *has_zz = zone;
    return true;
}

void atCmdHandleCCLK(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool ok = true;
        // A wrong number of parameters leaves `text` null and so ends in the same kBadParam as a
        // bad string. The zone is compared only after the parse has succeeded and set it.
        const char *text = cmd->param_count == 1 ? zorv_atParamStr(cmd->params[0], &ok) : nullptr;
        int64_t given;
        int zone;
        bool hasZone;
        if (!ok || text == nullptr || !atClockInputTime(text, &given, &zone, &hasZone) || zone < kClockZoneMin ||
            zone > kClockZoneMax)
            return cme(cmd, kBadParam);
        // With ctzu 3 the typed time is local: 12:00:00+08 sets 10:00 UTC. Otherwise the digits
        // are taken as UTC and the zone is merely stored. The subtraction can leave the years 2000
        // to 2099, as with 2000-01-01 00:00:00+08, so the range is tested on the result.
        const int64_t utc = gAtSetting.ctzu == 3 ? given - int64_t(zone) * 900 : given;
        // Checked before anything changes: a refused time leaves the zone too.
        if (utc < 946684800 || utc >= 4102444800)
            return cme(cmd, kBadParam);
        // The zone lives in three places that must agree: the AT settings and the modem in quarter
        // hours, the kernel in seconds (8 becomes 7200). A string without a zone leaves them
        // alone.
        if (hasZone) {
            gAtSetting.timezone = int8_t(zone);
            Cfw_SetTimezone(int8_t(zone));
            osiSetTimeZoneOffset(zone * 900);
        }
        if (!setClock(utc))
            return cme(cmd, kBadParam);
        drvRtcUpdateTime();
        // The clock runs on; a zone the settings file did not take would be
        // gone at the next start, so the host hears of it.
        if (!atCfgAutoSave())
            return cme(cmd, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ: {
        const int zone = gAtSetting.timezone;
        // Mirrors the set form. With ctzu 0 the answer is UTC marked +00, with 1 it is UTC
        // followed by the stored zone, and with 3 it is local time with that zone.
        const int64_t now = osiEpochSecond() + (gAtSetting.ctzu == 3 ? int64_t(zone) * 900 : 0);
        char body[36], text[48];
        outputTimeWithZone(body, sizeof body, broken(now), gAtSetting.ctzu != 0 ? zone : 0);
        snprintf(text, sizeof text, "+CCLK: \"%s\"", body);
        return infoOk(cmd, text);
    }
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    default:
        return cme(cmd, kNotSupported);
    }
}

void atCmdHandleCALA(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST: {
        char text[64];
        snprintf(text, sizeof text, "+CALA: (1-%d),(0),(%d),(15),(0,1)", AT_ALARM_COUNT, AT_ALARM_TEXT_MAX);
        return infoOk(cmd, text);
    }
    case AT_CMD_READ: {
        uint32_t count;
        bool noMemory;
        drvRtcAlarm_t *alarms = listAlarms(&count, &noMemory);
        if (noMemory)
            return cme(cmd, kNoMemory);
        // With no alarms the array is null and `count` 0: the loop is skipped, free(nullptr) does
        // nothing, and the answer is a bare OK.
        for (uint32_t i = 0; i < count; i++) {
            char text[160];
            formatAlarm(alarms[i], text, sizeof text);
            atCmdRespInfoText(cmd->engine, text);
        }
        free(alarms);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kExecFailed);
    }
    if (cmd->param_count < 1 || cmd->param_count > 6)
        return cme(cmd, kBadParam);
    bool ok = true;
    const char *time = zorv_atParamStr(cmd->params[0], &ok);
    // An omitted number means alarm 1.
    const uint32_t n = alarmIndexParam(cmd, 1, 1, &ok);
    // The value is not used; the call is there to clear `ok` for anything but 0 or an empty field.
    if (cmd->param_count > 2)
        zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 0, &ok);
    const char *text = cmd->param_count > 3 ? zorv_atParamDefStr(cmd->params[3], "", &ok) : "";
    // An empty fifth field counts as no recurrence, so the sixth can be given without one.
    const bool hasRecurr = cmd->param_count > 4 && !zorv_atParamIsEmpty(cmd->params[4]);
    const char *recurr = hasRecurr ? zorv_atParamStr(cmd->params[4], &ok) : nullptr;
    const uint32_t silent = cmd->param_count > 5 ? zorv_atParamDefUintInRange(cmd->params[5], 0, 0, 1, &ok) : 0;
    if (!ok || time == nullptr || text == nullptr || strlen(text) > AT_ALARM_TEXT_MAX)
        return cme(cmd, kBadParam);
    // Times of day have 8 or 11 characters and dated times at least 17, so 16 separates them. A
    // length that fits neither goes to one of the two parsers, which refuses it with kBadTime.
    const bool oneTime = strlen(time) > 16;
    if (oneTime && hasRecurr)
        return cme(cmd, kBadParam);

    atAlarmInfo_t info = {};
    strcpy(info.text, text);
    info.silent = uint8_t(silent);
    bool set;
    if (oneTime) {
        int64_t given;
        int zone;
        bool hasZone;
        if (!atClockInputTime(time, &given, &zone, &hasZone))
            return cme(cmd, kBadTime);
        // The zone is subtracted whatever ctzu says, unlike in +CCLK, since the driver takes a UTC
        // instant here.
        const int64_t instant = given - int64_t(zone) * 900;
        if (instant < osiEpochSecond())
            return cme(cmd, kBadTime);
        // Remembers whether a zone was typed, so that formatAlarm shows one only in that case.
        info.has_timezone = hasZone;
        info.timezone = int8_t(zone);
        set = drvRtcSetAlarm(AT_ALARM_OWNER, n, &info, sizeof info, instant, true);
    } else {
        uint8_t mask = 0;
        if (hasRecurr) {
            if (!recurrenceMask(recurr, &mask))
                return cme(cmd, kBadParam);
        }
        uint32_t secInDay;
        int zone;
        bool hasZone;
        if (!inputTimeOfDay(time, &secInDay, &zone, &hasZone))
            return cme(cmd, kBadTime);
        // Without a recurrence the mask holds just today's weekday, a Thursday giving 1 << 4 =
        // 0x10. The shift to local time matters near midnight: 23:30 UTC in zone +08 is already
        // tomorrow.
        if (!hasRecurr) {
            const int64_t local = osiEpochSecond() + int64_t(gAtSetting.timezone) * 900;
            mask = uint8_t(1u << broken(local).tm_wday);
        }
        info.has_timezone = hasZone;
        info.timezone = int8_t(zone);
        set = drvRtcSetRepeatAlarm(AT_ALARM_OWNER, n, &info, sizeof info, mask, secInDay, zone * 900, true);
    }
    if (!set)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void atCmdHandleCALD(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool ok = true;
        // The parameter is read only when there is exactly one; the 0 is a filler that the next
        // test turns away.
        const uint32_t n =
            cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 1, AT_ALARM_COUNT, &ok) : 0;
        if (!ok || cmd->param_count != 1)
            return cme(cmd, kBadParam);
        if (!drvRtcRemoveAlarm(AT_ALARM_OWNER, n))
            return cme(cmd, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    // The test form lists the numbers of the alarms that exist, not the range allowed.
    case AT_CMD_TEST: {
        uint32_t count;
        bool noMemory;
        drvRtcAlarm_t *alarms = listAlarms(&count, &noMemory);
        if (noMemory)
            return cme(cmd, kNoMemory);
        if (count == 0)
            return atCmdRespOK(cmd->engine);
        // Eight bytes hold the prefix and its terminator. An item needs at most three characters
        // ("16,"), so four for each alarm is enough.
        char text[8 + AT_ALARM_COUNT * 4] = "+CALD: ";
        for (uint32_t i = 0; i < count && i < AT_ALARM_COUNT; i++) {
            char item[8];
            snprintf(item, sizeof item, i + 1 < count ? "%ld," : "%ld", (long)alarms[i].name);
            strcat(text, item);
        }
        free(alarms);
        return infoOk(cmd, text);
    }
    default:
        return cme(cmd, kExecFailed);
    }
}

void atCmdHandleCTZR(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+CTZR: (0-2)");
    case AT_CMD_READ: {
        char text[16];
        snprintf(text, sizeof text, "+CTZR: %d", gAtSetting.ctzr);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        bool ok = true;
        // An empty or missing value means 0, whereas +CTZU insists on one.
        const uint32_t v =
            cmd->param_count == 1 ? zorv_atParamDefUintInRange(cmd->params[0], 0, 0, 2, &ok) : 0;
        if (!ok || cmd->param_count > 1)
            return cme(cmd, kBadParam);
        return saveZoneSetting(cmd, &gAtSetting.ctzr, &gAtSettingSave.ctzr, v);
    }
    default:
        return cme(cmd, kNotSupported);
    }
}

void atCmdHandleCTZU(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+CTZU: (0,1,3)");
    case AT_CMD_READ: {
        char text[16];
        snprintf(text, sizeof text, "+CTZU: %d", gAtSetting.ctzu);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        // A list rather than a range, because 2 is not a valid value.
        static const uint32_t kValues[] = {0, 1, 3};
        bool ok = true;
        const uint32_t v =
            cmd->param_count == 1 ? zorv_atParamUintInList(cmd->params[0], kValues, 3, &ok) : 0;
        if (!ok || cmd->param_count != 1)
            return cme(cmd, kBadParam);
        return saveZoneSetting(cmd, &gAtSetting.ctzu, &gAtSettingSave.ctzu, v);
    }
    default:
        return cme(cmd, kNotSupported);
    }
}

void atCfwGcInit(void)
{
    // Pairs of event and handler, ended by 0.
    atEventsRegister(EV_TIM_ALRAM_IND, onAlarmIndication, EV_CFW_EXIT_IND, onModemExit, 0);
}

// Has to run before an alarm falls due, or onAtAlarm is not there to report it; the tests call it
// after drvRtcInit.
void atAlarmInit(void) { drvRtcAlarmOwnerSetCB(AT_ALARM_OWNER, onAtAlarm, nullptr); }

} // extern "C"

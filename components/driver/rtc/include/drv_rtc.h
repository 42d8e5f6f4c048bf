/* RTC driver and alarm service.
 *
 * Keeps the PMIC's real-time clock and the system epoch time in step and runs
 * alarms: owners (four-character tags) set one-time or weekday-repeating
 * alarms with up to 40 bytes of their own data; expired alarms reach the
 * owner's callback on the "rtc" work queue (with the service's lock held: a
 * callback must not call back into the alarm functions); the earliest pending
 * alarm is programmed into the RTC so that it can wake the system; with the
 * RTC configuration's `nv_cfg` set the list is kept in "/nvm/rtc_alarm.nv". */
#ifndef DRV_RTC_H
#define DRV_RTC_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define DRV_RTC_ALARM_INFO_SIZE 40
#define DRV_RTC_ALARM_FILE "/nvm/rtc_alarm.nv"
#define DRV_RTC_CFG_FILE "/config/rtc_cfg.nv"

typedef enum {
    DRV_RTC_ALARM_ONE_TIME = 0,
    DRV_RTC_ALARM_WDAY_REPEATED = 1,
} drvRtcAlarmType_t;

typedef struct {
    uint8_t wday_mask;   /* bit 0 Sunday .. bit 6 Saturday */
    uint32_t sec_in_day; /* seconds after local midnight */
    int32_t timezone;    /* seconds added to UTC */
} drvRtcAlarmWdayRepeated_t;

typedef struct {
    uint32_t owner;
    uint32_t name;
    drvRtcAlarmType_t type;
    drvRtcAlarmWdayRepeated_t wday_repeated;
    int64_t expire_sec; /* UTC seconds since 1970 */
    uint8_t info[DRV_RTC_ALARM_INFO_SIZE];
} drvRtcAlarm_t;

typedef void (*drvRtcAlarmCB_t)(drvRtcAlarm_t *alarm, void *ctx);

/* The open API's RTC configuration record ("/config/rtc_cfg.nv"). */
typedef struct {
    uint8_t nv_cfg;  /* 1: keep alarms and the saved time in the file */
    uint8_t rtc_cfg; /* 1: an RTC ahead of the saved time keeps its value */
    uint8_t nwt_cfg;
    uint8_t tz_cfg;
} zv_rtc_cfg_t;

void drvRtcInit(void);
bool drvRtcSetAlarm(uint32_t owner, uint32_t name, const void *info, uint32_t info_size, int64_t sec, bool replace);
bool drvRtcSetRepeatAlarm(uint32_t owner, uint32_t name, const void *info, uint32_t info_size, uint8_t wday_mask,
                          uint32_t sec_in_day, int32_t timezone, bool replace);
/* Removes the owner's alarms of that name, pending or expired-undelivered. */
bool drvRtcRemoveAlarm(uint32_t owner, uint32_t name);
bool drvRtcAlarmOwnerSetCB(uint32_t owner, drvRtcAlarmCB_t cb, void *ctx);
uint32_t drvRtcGetAlarmCount(uint32_t owner);
uint32_t drvRtcGetAlarms(uint32_t owner, drvRtcAlarm_t *alarms, uint32_t max_count);
void drvRtcUpdateTime(void);
void drvRtcHandleAlarm(void);
/* Earliest pending expiry in ms since 1970; INT64_MAX when none. */
int64_t drvRtcGetWakeupTime(void);

/* RTC access (seconds since 1970). */
void drvRtcHalInit(void);
void drvRtcHalWriteSecond(int64_t sec);
void drvRtcHalSetAlarm(int64_t sec);
void drvRtcHalUnsetAlarm(void);

/* Next expiry (UTC s) of a weekday-repeating alarm from time `t` (UTC s). */
int64_t drvRtcRepeatNextExpiry(const drvRtcAlarmWdayRepeated_t *rep, int64_t t);

OSI_EXTERN_C_END

#endif

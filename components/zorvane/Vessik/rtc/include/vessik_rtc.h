/* The clock of the application image. The RTC holds UTC; the image gives
 * local times (its time zone in whole hours) to the network-time set and the
 * alarm. */
#ifndef VESSIK_RTC_H
#define VESSIK_RTC_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zv_rtc.h"

OSI_EXTERN_C_BEGIN

/* The open API's record: tm_mon 1..12, the full year, tm_wday 0 = Sunday. */
typedef zv_rtc_time_t Vessik_RTCTime;
typedef zv_rtc_cb Vessik_RTCCallback;

int Vessik_RTC_SetTime(Vessik_RTCTime *time);
int Vessik_RTC_GetTime(Vessik_RTCTime *time);
int64_t Vessik_RTC_GetTicks(void);   /* the 2 MHz up-time counter */
int64_t Vessik_RTC_TicksToMs(void);  /* up time in ms */
int64_t Vessik_RTC_TicksToUs(void);  /* up time in us */
int64_t Vessik_RTC_GetSecond(void);  /* seconds since 1970 */
void Vessik_RTC_SetTimeZoneOffset(int hours);
int Vessik_RTC_GetTimeZoneOffset(void);
/* Local time to the RTC (UTC); the flag is not used. */
int Vessik_RTC_NtpSetTime(Vessik_RTCTime *local, uint8_t flag);
int Vessik_RTC_GetLocalTime(Vessik_RTCTime *time);
int Vessik_RTC_Set_Alarm(Vessik_RTCTime *local);
int Vessik_RTC_Enable_Alarm(uint8_t on_off);
int Vessik_RTC_Register_cb(Vessik_RTCCallback cb);
/* Network time updates the RTC (1) or not (0). */
int Vessik_NITZ_Switch(uint8_t enable);
int Vessik_NITZ_Setval_get(void);

/* `local` moved back by the time zone (quarter hours) into `utc`, with its
 * weekday. */
void vessikLocalToUtc(const Vessik_RTCTime *local, int quarter_hours, Vessik_RTCTime *utc);

OSI_EXTERN_C_END

#endif

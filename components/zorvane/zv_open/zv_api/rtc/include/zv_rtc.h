/* The open API's RTC family: calendar time and epoch seconds, the system time
 * (UTC and local), the time zone in quarter hours, one application alarm with
 * its callback, and the RTC configuration record "/config/rtc_cfg.nv" that the
 * RTC driver and the network-time handler read. */
#ifndef ZV_RTC_H
#define ZV_RTC_H

#include <stdbool.h>
#include <stdint.h>

#include "drv_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_rtc_time_struct {
    int32_t tm_sec;  /* 0..59 */
    int32_t tm_min;  /* 0..59 */
    int32_t tm_hour; /* 0..23 */
    int32_t tm_mday; /* 1..31 */
    int32_t tm_mon;  /* 1..12 */
    int32_t tm_year; /* the full year */
    int32_t tm_wday; /* 0..6, 0 Sunday */
} zv_rtc_time_t;

typedef enum {
    ZV_RTC_SUCCESS = 0,
    ZV_RTC_INVALID_PARAM_ERR = 0x82120001,
    ZV_RTC_SET_TIME_ERROR = 0x82120002,
    ZV_RTC_SET_CB_ERR = 0x82120003,
    ZV_RTC_ENABLE_ALARM_ERR = 0x82120004,
    ZV_RTC_REMOVE_ALARM_ERR = 0x82120005,
    ZV_RTC_SET_CFG_ERR = 0x82120006,
} zv_errcode_rtc_e;

typedef void (*zv_rtc_cb)(drvRtcAlarm_t *alarm, void *ctx);

#define ZV_RTC_CFG_FILE DRV_RTC_CFG_FILE
/* The open API's alarm owner ('ZVAL' as a little-endian word) and the name of
 * its one alarm ('CUAL'). */
#define ZV_RTC_ALARM_OWNER 0x4C41565Au
#define ZV_RTC_ALARM_NAME 0x4C415543u

int zv_sec_to_rtc_time(int64_t *time_t_, zv_rtc_time_t *rtc_time);
int zv_rtc_to_sec_time(int64_t *time_t_, zv_rtc_time_t *rtc_time);
bool zv_rtc_time_check(zv_rtc_time_t *tm);
uint32_t zv_rtc_set_time(zv_rtc_time_t *tm);
uint32_t zv_rtc_get_time(zv_rtc_time_t *tm);
uint32_t zv_rtc_get_localtime(zv_rtc_time_t *tm);
uint32_t zv_rtc_set_timezone(int timezone);
uint32_t zv_rtc_get_timezone(int *timezone);
uint32_t zv_rtc_set_alarm(zv_rtc_time_t *tm);
uint32_t zv_rtc_enable_alarm(uint8_t on_off);
uint32_t zv_rtc_register_cb(zv_rtc_cb cb);
/* The record, or its defaults {0, 1, 1, 0} when the file cannot be read. */
uint32_t zv_rtc_get_cfg(zv_rtc_cfg_t *cfg);
uint32_t zv_rtc_set_cfg(zv_rtc_cfg_t *cfg);

#ifdef __cplusplus
}
#endif

#endif

/* The clock commands: +CCLK reads and sets the real-time clock, +CALA and
 * +CALD set, list and delete the AT layer's RTC alarms (owner "ATAL"), +CTZR
 * and +CTZU select time-zone reporting and automatic time-zone update. */
#ifndef ATS_CLOCK_H
#define ATS_CLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

#define AT_ALARM_OWNER OSI_MAKE_TAG('A', 'T', 'A', 'L')
#define AT_ALARM_COUNT 16
#define AT_ALARM_TEXT_MAX 32

/* What an "ATAL" alarm keeps in its driver record's info bytes. */
typedef struct {
    char text[AT_ALARM_TEXT_MAX + 1];
    uint8_t has_timezone;
    int8_t timezone; /* quarter hours */
    uint8_t silent;
} atAlarmInfo_t;

void atCmdHandleCCLK(atCommand_t *cmd);
void atCmdHandleCALA(atCommand_t *cmd);
void atCmdHandleCALD(atCommand_t *cmd);
void atCmdHandleCTZR(atCommand_t *cmd);
void atCmdHandleCTZU(atCommand_t *cmd);

/* The modem events of the group (alarm indication, modem exit); run by the
 * AT side's modem start-up. */
void atCfwGcInit(void);
/* Makes the alarm-expiry text the "ATAL" owner's callback; run by the AT
 * event thread before the modem start-up. */
void atAlarmInit(void);

/* Time strings: "yy/MM/dd,hh:mm:ss" or "yyyy/MM/dd,hh:mm:ss", each optionally
 * followed by a signed zone in quarter hours (-96..+96). `seconds` gets the
 * time as written (no zone applied); `timezone` the zone given, else the
 * stored one with `has_zz` 0. False on any malformed or invalid date. */
bool atClockInputTime(const char *s, int64_t *seconds, int *timezone, bool *has_zz);

OSI_EXTERN_C_END

#endif

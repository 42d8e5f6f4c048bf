/* The PMIC watchdog: resets the system unless fed. */
#ifndef DRV_WDT_H
#define DRV_WDT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Feed period meaning "nobody feeds it here". */
#define DRV_WDT_NO_FEED 0xffffffffu

/* Starts the watchdog with `reset_ms` and feeds it every `feed_ms` from the
 * low-priority system work queue. False for a reset time below 10 ms, a feed
 * period longer than the reset time, or a watchdog already running. */
bool drvWatchdogStart(uint32_t reset_ms, uint32_t feed_ms);
void drvWatchdogStop(void);
/* The open API's feed: only while the blue screen resets through the
 * watchdog and the feed timer runs. */
void zorv_dev_feed_wdt(void);

OSI_EXTERN_C_END

#endif

/* The software watchdog service: the PMIC watchdog's limits, stopped at
 * power-off, restarted when a shutdown is cancelled and re-armed around deep
 * sleep. */
#ifndef SRV_WDT_H
#define SRV_WDT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* False (nothing stored) when the limit is below the feed interval. */
bool srvWdtInit(uint32_t max_interval_ms, uint32_t feed_interval_ms);
bool srvWdtStart(void);
void srvWdtStop(void);
/* Called by the kernel's sleep around a deep sleep. */
void srvWdtEnterDeepSleep(int64_t reset_ms);
void srvWdtExitDeepSleep(void);
/* The stored limits (diagnostics, tests). */
void srvWdtLimits(uint32_t *max_interval_ms, uint32_t *feed_interval_ms);

OSI_EXTERN_C_END

#endif

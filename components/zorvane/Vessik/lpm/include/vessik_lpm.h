/* Sleep of the application image: wake locks keep the module awake while
 * held; automatic sleep is switched by a flag; PSM timers are given as a
 * 3-bit unit and a 5-bit value each (the 3GPP coding). */
#ifndef VESSIK_LPM_H
#define VESSIK_LPM_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zv_sleep.h"

OSI_EXTERN_C_BEGIN

/* The lock descriptor (> 0) or -1. */
int Vessik_LPM_WakeLockInit(char *name, int name_size);
int Vessik_LPM_WakeLockDeInit(int lock);
int Vessik_LPM_WakeLockAcquire(int lock);
int Vessik_LPM_WakeLockRelease(int lock);
int Vessik_LPM_WakeLock_GetLockActiveNum(void);
int Vessik_LPM_GetWakeLockNum(void);
int Vessik_LPM_AutoSleepEnable(uint8_t flag);
int Vessik_LPM_EXSet(uint8_t mode, uint8_t no_data_time, uint16_t punish_time);
/* The open API's result. */
uint32_t Vessik_LPM_Set_PsmTime(uint8_t mode, uint8_t tau_unit, uint8_t tau_value, uint8_t act_unit,
                                uint8_t act_value);
/* 0 when read, 1 otherwise. */
int Vessik_LPM_get_PsmTime(zv_psm_info *info);

/* One PSM timer octet as 8 binary digits, most significant first. */
void vessikPsmTimerText(uint8_t unit, uint8_t value, char text[9]);

OSI_EXTERN_C_END

#endif

/* The SIM-lock state in the record the modem reads (CFW_SRV_SIMLOCKDATA_T):
 * the service's answer behind the modem's CFW_GetSimLockStatusFromAP. */
#ifndef SRV_SIMLOCK_CFW_H
#define SRV_SIMLOCK_CFW_H

#include "cfw_records.h"

OSI_EXTERN_C_BEGIN

/* Fills `data`, which the caller has zeroed: nothing for a module never
 * provisioned; the lock status, the maximum number of trials and at most 3
 * entries of each lock list for verified data (network entries without MCC
 * and MNC skipped); every lock kind on, nothing allowed, when the data is
 * missing or does not verify. */
void srvSimlockGetCfwStatus(CFW_SRV_SIMLOCKDATA_T *data);

OSI_EXTERN_C_END

#endif

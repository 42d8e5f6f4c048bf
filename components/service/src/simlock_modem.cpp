/* The SIM-lock answer the modem asks for at its power-on: the verified lock
 * lists, at most three entries per list, or locked closed. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'L', 'C', 'K')

#include <stdlib.h>
#include <string.h>

#include "cfw_ap_services.h"
#include "osi_api.h"
#include "srv_simlock.h"

namespace {

constexpr unsigned kListMax = 3; /* entries per lock list handed to the modem */
static_assert(SIMLOCK_STATUS_ALL == CFW_SIM_LOCK_STATUS_ALL, "the modem's lock kinds are the service's");

template <typename Locks>
void copyPlmn(CFW_SIM_LOCK_PLMN_T *out, const Locks &in)
{
    out->mcc = in.mcc;
    out->mnc = in.mnc;
    out->mnc_digit_num = in.mnc_digit_num;
}

unsigned listed(uint8_t count) { return count < kListMax ? count : kListMax; }

void fillLocks(const srvSimlockData_t &in, CFW_SRV_SIMLOCKDATA_T *out)
{
    out->SIM_lock_status = in.SIM_lock_status;
    out->max_num_trials = in.max_num_trials;
    /* Network entries without MCC and MNC hold nothing. */
    unsigned kept = 0;
    for (unsigned i = 0; i < in.network_locks.numLocks && i < 40 && kept < kListMax; i++) {
        const MN_PLMN_T &p = in.network_locks.locks[i];
        if (p.mcc == 0 && p.mnc == 0)
            continue;
        copyPlmn(&out->network_locks.locks[kept++], p);
    }
    out->network_locks.numLocks = uint8_t(kept);
    out->network_subset_locks.numLocks = uint8_t(listed(in.network_subset_locks.numLocks));
    for (unsigned i = 0; i < out->network_subset_locks.numLocks; i++) {
        copyPlmn(&out->network_subset_locks.locks[i].plmn, in.network_subset_locks.locks[i].plmn);
        memcpy(out->network_subset_locks.locks[i].network_subset, in.network_subset_locks.locks[i].network_subset, 2);
    }
    out->SP_locks.numLocks = uint8_t(listed(in.SP_locks.numLocks));
    for (unsigned i = 0; i < out->SP_locks.numLocks; i++) {
        copyPlmn(&out->SP_locks.locks[i].plmn, in.SP_locks.locks[i].plmn);
        out->SP_locks.locks[i].sp = in.SP_locks.locks[i].sp;
    }
    out->corporate_locks.numLocks = uint8_t(listed(in.corporate_locks.numLocks));
    for (unsigned i = 0; i < out->corporate_locks.numLocks; i++) {
        copyPlmn(&out->corporate_locks.locks[i].plmn, in.corporate_locks.locks[i].plmn);
        out->corporate_locks.locks[i].sp = in.corporate_locks.locks[i].sp;
        out->corporate_locks.locks[i].corporate = in.corporate_locks.locks[i].corporate;
    }
    out->user_locks.numLocks = uint8_t(listed(in.user_locks.numLocks));
    for (unsigned i = 0; i < out->user_locks.numLocks; i++) {
        const uint8_t *imsi = in.user_locks.imsi[i];
        out->user_locks.locks[i].imsi_len = imsi[0] <= 8 ? imsi[0] : 8;
        memcpy(out->user_locks.locks[i].imsi_val, imsi + 1, 8);
    }
}

/* `data` comes zeroed: no lock unless the module was locked. */
void answerModem(CFW_SRV_SIMLOCKDATA_T *data)
{
    switch (srvSimlockGetState()) {
    case SIMLOCK_STATE_NONE:
        break;
    case SIMLOCK_STATE_VERIFIED: {
        srvSimlockData_t *locks = static_cast<srvSimlockData_t *>(malloc(sizeof *locks));
        if (locks != nullptr && srvSimlockGetLocksData(locks)) {
            fillLocks(*locks, data);
        } else {
            data->SIM_lock_status = SIMLOCK_STATUS_ALL;
        }
        free(locks);
        break;
    }
    case SIMLOCK_STATE_FAILED:
        /* A locked module whose data is gone or forged stays locked: every
         * lock kind on, no network, subset, provider or user allowed. */
        OSI_LOGE("simlock: data does not verify, the module stays locked");
        data->SIM_lock_status = SIMLOCK_STATUS_ALL;
        break;
    }
}

} // namespace

extern "C" void srvSimlockInstallModemHook(void) { cfwApSetSimLockHook(answerModem); }

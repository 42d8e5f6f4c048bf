// VoLTE per SIM: the switch sent to the modem's IMS service with the
// matching SRVCC mode, kept in "/config/voltecfg.nv" and applied again at
// each modem power-on on models with VoLTE; a SIM whose home PLMN is listed
// in "/config/ims_disable_plmn.nv" gets VoLTE off without the saved switch
// changing.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'O', 'L')

#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_open_internal.h"
#include "zv_volte.h"

namespace {

// Keeps one switch per SIM in gVolteCfg and pushes it to the modem through zv_volte_set, the
// common path for callers, the power-on step and a SIM whose PLMN is not listed. zorv_volte_init
// must run first: it creates the lock and replaces the built-in values with the stored ones. The
// PLMN check reads its list from the file on each call and bypasses zv_volte_set when it forces
// VoLTE off, so gVolteCfg still holds the user's choice.
constexpr const char *kVolteFile = "/config/voltecfg.nv";
constexpr const char *kImsDisableFile = "/config/ims_disable_plmn.nv";
constexpr unsigned kSims = 2;
constexpr unsigned kMaxPlmns = 10;

zv_volte_cfg_s gVolteCfg[kSims] = {{1}, {1}};
osiMutex_t *zv_volte_mutex = nullptr;

// Bounds both the arrays here and the model's SIM count: with sim_count 1, SIM 1 is refused
// although gVolteCfg has a slot for it.
bool validSim(uint8_t nSim) { return nSim < kSims && nSim < zv_model_feature_ctx.sim_count; }

// The lock exists only on models that ran the power-on step.
struct VolteLock {
    VolteLock()
    {
        if (zv_volte_mutex != nullptr)
            osiMutexLock(zv_volte_mutex);
    }
    ~VolteLock()
    {
        if (zv_volte_mutex != nullptr)
            osiMutexUnlock(zv_volte_mutex);
    }
};

// A failed query counts as not active, so it does not block a switch change.
bool contextActive(uint8_t nSim, uint8_t cid)
{
    uint8_t state = 0;
    return CFW_GetGprsActState(cid, &state, CFW_SIM_ID(nSim)) == 0 && state != 0;
}

void loadConfig()
{
    // Read into a local copy first, so a missing or short file never leaves gVolteCfg half filled;
    // both SIMs then fall back to 1.
    zv_volte_cfg_s record[kSims];
    if (vfs_sfile_read(kVolteFile, record, sizeof record) != ssize_t(sizeof record)) {
        ZV_LOG("ERR VFS");
        for (auto &c : gVolteCfg)
            c.volte = 1;
        return;
    }
    // A damaged byte is taken as "on", the built-in value.
    for (unsigned n = 0; n < kSims; n++)
        gVolteCfg[n].volte = record[n].volte == 0 ? 0 : 1;
}

bool plmnMatches(const zv_ims_plmn_s &a, const zv_ims_plmn_s &b)
{
    return strncmp(a.mcc, b.mcc, sizeof a.mcc) == 0 && strncmp(a.mnc, b.mnc, sizeof a.mnc) == 0;
}

} // namespace

extern "C" {

uint32_t zorv_volte_cfg_save(void)
{
    // Writes both SIMs' switches as one record, the exact size loadConfig insists on.
    return vfs_sfile_write(kVolteFile, gVolteCfg, sizeof gVolteCfg) == ssize_t(sizeof gVolteCfg)
               ? ZV_VOLTE_SUCCESS
               : ZV_VOLTE_FILE_ERR;
}

uint32_t zv_volte_set(uint8_t nSim, uint8_t mode)
{
    if (mode > 1 || !validSim(nSim)) {
        ZV_LOG("ERR PARA");
        return ZV_VOLTE_PARA_ERR;
    }
    // Refused before anything is changed while a call or context 6 or 7 is active.
    if (atCfwCcIsActive() || contextActive(nSim, 6) || contextActive(nSim, 7)) {
        ZV_LOG("pdp or cccnt check fail");
        return ZV_VOLTE_ERROR;
    }
    {
        VolteLock lock;
        ZV_LOG("volte:%d mode:%d", nSim, mode);
        // The modem comes first: if it refuses, gAtSetting, gVolteCfg and the file keep their old
        // values.
        if (CFW_ImsSetVolte(mode, cfwRequestNoWaitUTI(), CFW_SIM_ID(nSim)) != 0) {
            ZV_LOG("ERR CFW");
            return ZV_VOLTE_ERROR;
        }
        gAtSetting.sim[nSim].volte = mode;
        // The file is written only on a real change, so reapplying the loaded value at power-on
        // costs no write. A failed save is only logged.
        if (gVolteCfg[nSim].volte != mode) {
            gVolteCfg[nSim].volte = mode;
            if (zorv_volte_cfg_save() != 0)
                ZV_LOG("ERR VFS");
        }
    }
    const uint8_t srvcc = CFW_ImsGetSrvccMode(CFW_SIM_ID(nSim));
    ZV_LOG("srvcc:%d", srvcc);
    // An error here comes after the VoLTE switch was already changed and kept.
    if (srvcc != mode && CFW_ImsSetSrvccMode(mode, cfwRequestNoWaitUTI(), CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERR CFW");
        return ZV_VOLTE_ERROR;
    }
    return ZV_VOLTE_SUCCESS;
}

uint32_t zv_volte_get(uint8_t nSim, uint8_t *mode)
{
    // Gives the saved switch, not the modem's state: it can read 1 while a listed PLMN holds VoLTE
    // off.
    if (!validSim(nSim) || mode == nullptr)
        return ZV_VOLTE_PARA_ERR;
    *mode = gVolteCfg[nSim].volte;
    return ZV_VOLTE_SUCCESS;
}

void zorv_volte_init(void)
{
    // The production boots (calibration, board tests) leave IMS alone.
    if (osiGetBootMode() != OSI_BOOTMODE_NORMAL)
        return;
    if (zv_volte_mutex == nullptr)
        zv_volte_mutex = osiMutexCreate();
    // zv_volte_set takes this lock again on the same thread, so the mutex must allow nested
    // locking by its owner.
    VolteLock lock;
    loadConfig();
    CFW_EmodResetImsDelta();
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < kSims; sim++) {
        if (zv_volte_set(sim, gVolteCfg[sim].volte) != 0)
            ZV_LOG("ERR VFS");
    }
}

bool zorv_ImsIsSet(uint8_t nSim)
{
    if (!zv_model_feature_ctx.volte_enabled || nSim >= kSims)
        return false;
    return CFW_ImsIsSet(CFW_SIM_ID(nSim));
}

uint32_t zv_ims_diable_plmn_handle(uint8_t nSim, const zv_ims_plmn_s *plmn)
{
    if (!validSim(nSim) || plmn == nullptr)
        return ZV_VOLTE_PARA_ERR;
    zv_ims_dsiable_plmn_s lists[kSims];
    if (vfs_sfile_read(kImsDisableFile, lists, sizeof lists) != ssize_t(sizeof lists))
        return ZV_VOLTE_ERROR;
    const zv_ims_dsiable_plmn_s &l = lists[nSim];
    bool listed = false;
    if (zv_model_feature_ctx.volte_enabled) {
        // The stored count is capped at the array size: a plmnNum of 12 still compares only 10
        // entries.
        for (unsigned i = 0; i < l.plmnNum && i < kMaxPlmns && !listed; i++)
            listed = plmnMatches(l.plmn[i], *plmn);
    }
    if (listed) {
        gAtSetting.sim[nSim].volte = 0;
        CFW_ImsSetVolte(0, cfwRequestNoWaitUTI(), CFW_SIM_ID(nSim));
    } else if (zv_volte_set(nSim, gVolteCfg[nSim].volte) != 0) {
        ZV_LOG("ERR VFS");
    }
    return ZV_VOLTE_SUCCESS;
}

} // extern "C"

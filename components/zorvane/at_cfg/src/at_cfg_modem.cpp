// The AT settings the modem asks for: a SIM's stored default PDN, the +SDMBS
// mode, the BCCH lock and the ISIM switch, read live from gAtSetting.

#include <string.h>

#include "at_cfg.h"
#include "cfw_ap_services.h"

namespace {

bool defaultPdn(uint8_t sim, CFW_GPRS_DFTPDN_INFO *pdn)
{
    if (sim >= AT_CFG_SIM_COUNT)
        return false;
    const AT_Gprs_CidInfo &c = gAtSetting.g_staAtGprsCidInfo[sim][0];
    if (c.uCid != CFW_DFTPDN_SET_MARKER)
        return false;
    pdn->nPdpType = c.nPdpType;
    pdn->nAuthProt = c.nAuthProt;
    pdn->nApnSize = c.nApnSize <= sizeof pdn->pApn ? c.nApnSize : sizeof pdn->pApn;
    memcpy(pdn->pApn, c.pApn, pdn->nApnSize);
    pdn->nApnUserSize = c.nUsernameSize <= sizeof pdn->pApnUser ? c.nUsernameSize : sizeof pdn->pApnUser;
    memcpy(pdn->pApnUser, c.uaUsername, pdn->nApnUserSize);
    pdn->nApnPwdSize = c.nPasswordSize <= sizeof pdn->pApnPwd ? c.nPasswordSize : sizeof pdn->pApnPwd;
    memcpy(pdn->pApnPwd, c.uaPassword, pdn->nApnPwdSize);
    return true;
}

uint8_t detectMbs() { return gAtSetting.detectMBS; }

uint8_t lockBcch() { return gAtSetting.bcchmode; }

bool useIsim() { return gAtSetting.bUseISIM != 0; }

constexpr cfwApSettingsHooks_t kModemHooks = {defaultPdn, detectMbs, lockBcch, useIsim};

} // namespace

extern "C" void atCfgInstallModemHooks(void) { cfwApSetSettingsHooks(&kModemHooks); }

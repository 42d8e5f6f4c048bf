// The TAU type after an RRC local release: a periodic update (3) or a
// combined TA/LA update (1), kept as one flag in the modem.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'T')

#include "cfw_rpc_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" {

uint32_t zv_nw_set_tau_type_aft_local_rel(uint8_t nSim, uint8_t type)
{
    if (!zv_sim_is_valid(nSim) || (type != ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING &&
                                   type != ZV_NW_TAU_TYPE_PERIODIC_UPDATING))
        return ZV_NW_INVALID_PARAM_ERR;
    const uint8_t flag = type == ZV_NW_TAU_TYPE_PERIODIC_UPDATING ? 1 : 0;
    if (CFW_CfgGetPeriodTauAftLocalRel(CFW_SIM_ID(nSim)) == flag)
        return 0;
    return CFW_CfgSetPeriodTauAftLocalRel(flag, CFW_SIM_ID(nSim)) == 0 ? 0 : uint32_t(ZV_NW_EXECUTE_ERR);
}

uint32_t zv_nw_get_tau_type_aft_local_rel(uint8_t nSim, uint8_t *type)
{
    if (!zv_sim_is_valid(nSim) || type == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    *type = CFW_CfgGetPeriodTauAftLocalRel(CFW_SIM_ID(nSim)) == 1 ? ZV_NW_TAU_TYPE_PERIODIC_UPDATING
                                                                  : ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING;
    return 0;
}

} // extern "C"

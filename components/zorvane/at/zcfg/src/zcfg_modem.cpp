// +ZCFG sub-settings the modem keeps: the default PCO control of the SIM's
// bearers, the voice-loop test type and the 3GPP release of the stack.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include "ats_id.h"
#include "cfw_rpc_api.h"
#include "zcfg_internal.h"
#include "zorv_zcfg.h"
#include "zv_common.h"

using namespace zcfg;

extern "C" {

void zorvane_exec_zcfg_pdn_pco_cmd(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    if (cmd->param_count == 1) {
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"pdn/pco\",%d", CFW_GetDefaultPcoControl(sim));
        return infoOk(cmd, text);
    }
    uint32_t value;
    if (!oneValue(cmd, 0, 1, &value))
        return error(cmd);
    if (value != CFW_GetDefaultPcoControl(sim) && CFW_SetDefaultPcoControl(uint8_t(value), sim) != 0)
        return error(cmd);
    ok(cmd);
}

void zorvane_exec_zcfg_vocloop_cmd(atCommand_t *cmd)
{
    uint32_t type;
    if (!oneValue(cmd, 0, 2, &type))
        return error(cmd);
    if (CFW_SetVocLoopType(uint16_t(type), CFW_SIM_ID(simOf(cmd))) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_zcfg_3gpprel_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        uint8_t version = 0;
        if (!zorv_get_3gpp_release_version(&version, simOf(cmd)))
            return error(cmd);
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"3gpprel\",%d\r\n", version);
        return infoOk(cmd, text);
    }
    uint32_t version;
    if (!oneValue(cmd, 8, 13, &version))
        return error(cmd);
    // Every SIM's stack works to the same release.
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count; sim++) {
        if (!zorv_set_3gpp_release_version(uint8_t(version), sim))
            return error(cmd);
    }
    ok(cmd);
}

} // extern "C"

// The SIM toolkit for applications: the commands that need a person reach
// the registered callback; its answer goes to the card as the terminal
// response.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'S', 'T')

#include "zv_stk.h"

#include "ats_sat.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zv_open_internal.h"

namespace {

// Keeps one callback with its context, passes the card's commands to it, and checks the
// application's answer before handing it to atSatTerminalResponse. Registration and notice can
// come from different threads, so the pair is written and copied inside critical sections.
struct Registration {
    zv_stk_cmd_cb cb;
    void *ctx;
};
Registration gRegistration = {};

bool answered(uint8_t type)
{
    return type == ZV_STK_CMD_GET_INKEY || type == ZV_STK_CMD_GET_INPUT || type == ZV_STK_CMD_SELECT_ITEM;
}

} // namespace

extern "C" {

uint32_t zv_stk_register_callback(zv_stk_cmd_cb cb, void *ctx)
{
    const uint32_t critical = osiEnterCritical();
    gRegistration = {cb, ctx};
    osiExitCritical(critical);
    return ZV_STK_SUCCESS;
}

bool zv_stk_notify(uint8_t nSim, uint8_t cmd_type, uint8_t qualifier)
{
    const uint32_t critical = osiEnterCritical();
    // The copy keeps cb and ctx from the same registration and lets the callback run outside the
    // critical section. A callback replaced just after the copy is still called with its old ctx,
    // which must remain valid until then.
    const Registration r = gRegistration;
    osiExitCritical(critical);
    if (r.cb == nullptr)
        return false;
    r.cb(nSim, cmd_type, qualifier, r.ctx);
    return true;
}

uint32_t zv_stk_terminal_response(uint8_t nSim, uint8_t cmd_type, uint8_t result, uint8_t item_id,
                                  const uint8_t *data, uint8_t data_len)
{
    if (nSim >= zv_model_feature_ctx.sim_count || !answered(cmd_type) || (data == nullptr && data_len != 0))
        return ZV_STK_PARA_ERR;
    // An answer must match the command the card is waiting on: a GET INPUT answer (0x23) during
    // SELECT ITEM (0x24) is refused.
    if (CFW_SatGetCurCMD(CFW_SIM_ID(nSim)) != cmd_type) {
        ZV_LOG("stk: the card waits for no %#x", cmd_type);
        return ZV_STK_ERROR;
    }
    return atSatTerminalResponse(nSim, cmd_type, result, item_id, data, data_len) ? ZV_STK_SUCCESS : ZV_STK_ERROR;
}

} // extern "C"

// The virtual-SIM adaptation: the SIM kind as the AT side's work mode, the
// soft SIM's functions installed as the answers to the modem.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'S', 'A')

#include "zv_vsim_adapt.h"

#include "ats_ssim.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zv_dev.h"
#include "zv_open_internal.h"

namespace {

// Keeps no SIM kind of its own: the AT side's work mode is the only record, written and read back
// through one table. The setter stores the kind, then the handlers, and lets the modem take them
// up in one of two ways. While zv_vsim_adapt_poweron() runs the callback, set_vsim_in_poweron is
// true and the setter ends with the start-up step; at other times it takes the SIM to
// functionality level 0 around the change.
struct TypeRow {
    zv_vsim_adapt_sim_type_e type;
    uint8_t work_mode;
};
// ZV_VSIM_ADAPT_SIM_TYPE_MAX has no row, so storing it fails, and a work mode without a row reads
// back as MAX.
constexpr TypeRow sim_type_map[] = {
    {ZV_VSIM_ADAPT_SIM_TYPE_TSIM, AT_SIM_WORK_MODE_PHYSICAL},
    {ZV_VSIM_ADAPT_SIM_TYPE_SSIM, AT_SIM_WORK_MODE_SOFT},
    {ZV_VSIM_ADAPT_SIM_TYPE_CSIM, AT_SIM_WORK_MODE_EMULATED},
};

// Two limits: the model's SIM count and the two entries of zv_vsim_adapt_ctx. On a one-SIM model
// index 1 is refused, although the array has room for it.
bool simValid(uint8_t nSim) { return nSim < zv_model_feature_ctx.sim_count && nSim < 2; }

} // namespace

extern "C" {

zv_vsim_adapt_handler_s zv_vsim_adapt_ctx[2] = {};
zv_vsim_adapt_callback zv_vsim_adapt_cb = nullptr;
bool set_vsim_in_poweron = false;

uint32_t zv_vsim_adapt_register_callback(zv_vsim_adapt_callback cb)
{
    zv_vsim_adapt_cb = cb;
    return 0;
}

uint32_t zv_vsim_adapt_update_sim_type(zv_vsim_adapt_sim_type_e sim_type, uint8_t nSim)
{
    if (!simValid(nSim))
        return ZV_VSIM_ADAPT_PARA_ERR;
    for (const TypeRow &row : sim_type_map) {
        if (row.type == sim_type) {
            atSetSimWorkMode(row.work_mode, nSim);
            return ZV_VSIM_ADAPT_SUCCESS;
        }
    }
    return ZV_VSIM_ADAPT_ERROR;
}

zv_vsim_adapt_sim_type_e zv_vsim_adapt_get_sim_type(uint8_t nSim)
{
    if (!simValid(nSim))
        return ZV_VSIM_ADAPT_SIM_TYPE_MAX;
    const uint8_t mode = atGetSimWorkMode(nSim);
    for (const TypeRow &row : sim_type_map) {
        if (row.work_mode == mode)
            return row.type;
    }
    return ZV_VSIM_ADAPT_SIM_TYPE_MAX;
}

uint32_t zv_vsim_adapt_startup(uint8_t nSim)
{
    // An invalid nSim reads as MAX and so ends in the default branch with an error.
    switch (zv_vsim_adapt_get_sim_type(nSim)) {
    case ZV_VSIM_ADAPT_SIM_TYPE_TSIM:
    case ZV_VSIM_ADAPT_SIM_TYPE_SSIM:
        CFW_SetInitWithSim(true, CFW_SIM_ID(nSim));
        return ZV_VSIM_ADAPT_SUCCESS;
    case ZV_VSIM_ADAPT_SIM_TYPE_CSIM:
        CFW_SetInitWithSim(false, CFW_SIM_ID(nSim));
        return ZV_VSIM_ADAPT_SUCCESS;
    default:
        return ZV_VSIM_ADAPT_ERROR;
    }
}

uint32_t zv_vsim_adapt_set_handler(const zv_vsim_adapt_handler_s *handler, uint8_t nSim)
{
    if (!simValid(nSim))
        return ZV_VSIM_ADAPT_PARA_ERR;
    // The handlers are copied, so the caller's structure need not outlive the call. A null handler
    // clears both functions, and a null APDU function is passed on.
    zv_vsim_adapt_ctx[nSim] = handler != nullptr ? *handler : zv_vsim_adapt_handler_s{};
    return setVsimHandler(zv_vsim_adapt_ctx[nSim].process_apdu, nSim) == 0 ? ZV_VSIM_ADAPT_SUCCESS
                                                                           : ZV_VSIM_ADAPT_ERROR;
}

uint32_t zv_vsim_adapt_set_sim_type(zv_vsim_adapt_sim_type_e sim_type, const zv_vsim_adapt_handler_s *handler,
                                    uint8_t nSim)
{
    ZV_LOG("in po:%d tp:%d", set_vsim_in_poweron, sim_type);
    // The unsigned cast also turns a negative kind into a large value, which is refused.
    if (uint32_t(sim_type) > ZV_VSIM_ADAPT_SIM_TYPE_CSIM || !simValid(nSim))
        return ZV_VSIM_ADAPT_PARA_ERR;
    if (set_vsim_in_poweron) {
        if (const uint32_t rc = zv_vsim_adapt_update_sim_type(sim_type, nSim))
            return rc;
        if (const uint32_t rc = zv_vsim_adapt_set_handler(handler, nSim))
            return rc;
        // Comes last because it picks the start mode from the work mode just stored.
        return zv_vsim_adapt_startup(nSim);
    }
    uint8_t fun = 1;
    // If the level can't be read, 1 is assumed, so the SIM is still restarted.
    if (zv_dev_get_modem_fun(&fun, nSim) != 0)
        fun = 1;
    ZV_LOG("percfun:%d", fun);
    if (fun != 0)
        zv_dev_set_modem_fun(0, 0, nSim);
    uint32_t rc = zv_vsim_adapt_update_sim_type(sim_type, nSim);
    if (rc == ZV_VSIM_ADAPT_SUCCESS)
        rc = zv_vsim_adapt_set_handler(handler, nSim);
    // Runs even when a step above failed, so the SIM does not stay at level 0. One that was
    // already at 0 is left there.
    if (fun != 0)
        zv_dev_set_modem_fun(fun, 0, nSim);
    return rc;
}

void zv_vsim_adapt_poweron(void)
{
    // One copy serves both the null check and the call, even if the callback is replaced in
    // between.
    const zv_vsim_adapt_callback cb = zv_vsim_adapt_cb;
    if (cb == nullptr)
        return;
    set_vsim_in_poweron = true;
    cb(ZORV_VSIM_ADAPT_POWERON_IND, nullptr);
    set_vsim_in_poweron = false;
}

} // extern "C"

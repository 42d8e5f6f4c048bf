/* The modem-event forwarder: call and network events from the modem reach
 * the call-control callbacks that the RF-test and call code may set. */
#include "bt_app_task.h"

namespace {

struct CfwRow {
    UINT32 id;
    const char *name;
    void (*at_cfw_cb_t::*slot)(const osiEvent_t *);
};

constexpr CfwRow kRows[] = {
    {551, "EV_CFW_CC_ACCEPT_SPEECH_CALL_RSP", &at_cfw_cb_t::cfw_call_answer_rsp},
    {552, "EV_CFW_CC_CALL_HOLD_MULTIPARTY_RSP", &at_cfw_cb_t::cfw_multi_call_rsp},
    {553, "EV_CFW_CC_INITIATE_SPEECH_CALL_RSP", &at_cfw_cb_t::cfw_call_answer_ind},
    {554, "EV_CFW_CC_RELEASE_CALL_RSP", &at_cfw_cb_t::cfw_call_released_rsp},
    {5003, "EV_CFW_NW_SIGNAL_QUALITY_IND", &at_cfw_cb_t::cfw_nw_signal_quality_ind},
    {5005, "EV_CFW_NW_REG_STATUS_IND", &at_cfw_cb_t::cfw_nw_reg_status_ind},
    {5006, "EV_CFW_CC_SPEECH_CALL_IND", &at_cfw_cb_t::cfw_call_income_ind},
    {5013, "EV_CFW_CC_RELEASE_CALL_IND", &at_cfw_cb_t::cfw_call_released_ind},
    {5014, "EV_CFW_CC_ERROR_IND", nullptr},
    {5021, "EV_CFW_GPRS_STATUS_IND", &at_cfw_cb_t::cfw_nw_reg_status_ind},
    {5063, "EV_CFW_CC_AUDIOON_IND", nullptr},
    {5064, "EV_CFW_CC_ALERT_IND", &at_cfw_cb_t::cfw_call_alerting_ind},
    {5067, "EV_CFW_CC_CALL_TI_ASSIGNED_IND", &at_cfw_cb_t::cfw_call_outgo_ind},
    {5068, "EV_CFW_CC_AUDIO_RESTART_IND", nullptr},
};

} // namespace

extern "C" {

int bt_handle_cfw_func(const osiEvent_t *event)
{
    if (event == nullptr)
        return 0;
    for (const CfwRow &row : kRows) {
        if (row.id != event->id)
            continue;
        BT_LOG("bt_handle_cfw_func: %s", row.name);
        const at_cfw_cb_t *cb = at_get_call_callback();
        if (cb == nullptr || row.slot == nullptr || cb->*row.slot == nullptr)
            return 0;
        /* The registrant reads the event: the level, the operator's names
         * and the caller's number come from the modem's records. */
        (cb->*row.slot)(event);
        return 0;
    }
    return 0;
}

} // extern "C"

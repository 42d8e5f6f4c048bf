/* The stack's log table and the callback holders for RF-test and call
 * control. */
#include <string.h>

#include "bt_osi.h"

namespace {
// Starts zeroed as static storage, so output is null and bt_stack_log_print drops its text until
// bt_stack_log_init copies a table in.
bt_stack_log_interface_t gLog;
at_platform_cb_t gPlatformCb;
at_cfw_cb_t gCfwCb;
} // namespace

extern "C" void bt_stack_log_init(const bt_stack_log_interface_t *log_if)
{
    // The table is copied by value, so the caller's own may go away afterwards; null clears the
    // copy and so turns logging off.
    if (log_if != nullptr)
        gLog = *log_if;
    else
        memset(&gLog, 0, sizeof(gLog));
}

extern "C" void bt_stack_log_print(const char *fmt, ...)
{
    if (gLog.output == nullptr)
        return;
    va_list ap;
    // The arguments travel on as one va_list, so output has to be a function of the vprintf kind.
    va_start(ap, fmt);
    gLog.output(fmt, ap);
    va_end(ap);
}

extern "C" void bt_assert(void) {}

extern "C" void at_set_platform_callback(const at_platform_cb_t *at_cb)
{
    if (at_cb == nullptr) {
        memset(&gPlatformCb, 0, sizeof(gPlatformCb));
        return;
    }
    // Only non-null members overwrite, so several callers can each supply a part; a single slot
    // cannot be cleared this way, only the whole table by passing null.
    if (at_cb->app_bt_normal_start)
        gPlatformCb.app_bt_normal_start = at_cb->app_bt_normal_start;
    if (at_cb->app_bt_normal_stop)
        gPlatformCb.app_bt_normal_stop = at_cb->app_bt_normal_stop;
    if (at_cb->app_bt_start_cp_unsleep)
        gPlatformCb.app_bt_start_cp_unsleep = at_cb->app_bt_start_cp_unsleep;
    if (at_cb->app_bt_stop_cp_en_sleep)
        gPlatformCb.app_bt_stop_cp_en_sleep = at_cb->app_bt_stop_cp_en_sleep;
    if (at_cb->at_print_data)
        gPlatformCb.at_print_data = at_cb->at_print_data;
    if (at_cb->at_smp_save_key_nv)
        gPlatformCb.at_smp_save_key_nv = at_cb->at_smp_save_key_nv;
}

extern "C" const at_platform_cb_t *at_get_platform_callback(void) { return &gPlatformCb; }

extern "C" void at_set_call_callback(const at_cfw_cb_t *cb)
{
    if (cb == nullptr) {
        memset(&gCfwCb, 0, sizeof(gCfwCb));
        return;
    }
    using Slot = void (*at_cfw_cb_t::*)(const osiEvent_t *);
    // One loop merges these callbacks because they share a signature; a member not listed here is
    // never copied from the caller's table.
    static constexpr Slot kSlots[] = {
        &at_cfw_cb_t::cfw_nw_signal_quality_ind, &at_cfw_cb_t::cfw_nw_reg_status_ind,
        &at_cfw_cb_t::cfw_call_alerting_ind,     &at_cfw_cb_t::cfw_call_income_ind,
        &at_cfw_cb_t::cfw_call_released_ind,     &at_cfw_cb_t::cfw_call_answer_rsp,
        &at_cfw_cb_t::cfw_call_released_rsp,     &at_cfw_cb_t::cfw_call_outgo_ind,
        &at_cfw_cb_t::cfw_call_answer_ind,       &at_cfw_cb_t::cfw_multi_call_rsp,
    };
    for (Slot s : kSlots) {
        if (cb->*s != nullptr)
            gCfwCb.*s = cb->*s;
    }
}

extern "C" const at_cfw_cb_t *at_get_call_callback(void) { return &gCfwCb; }

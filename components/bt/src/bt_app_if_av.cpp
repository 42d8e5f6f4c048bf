/* The flat application interface's A2DP and AVRCP forwarders, and the role
 * of the three headset profiles. The tables are constant, so each forwarder
 * fetches its table; like the other forwarders they answer BT_FAIL (1)
 * before bt_core_init. */
#include "bt_a2dp.h"
#include "bt_app_if.h"
#include "bt_avrcp.h"
#include "bt_hfp_if.h"

namespace {

const bt_a2dp_if_t *a2dpTable() { return bt_core_config() != nullptr ? bta2dp_get_interface() : nullptr; }
const bt_avrcp_if_t *avrcpTable() { return bt_core_config() != nullptr ? btavrcp_get_interface() : nullptr; }
const bt_hfp_if_t *hfpTable() { return bt_core_config() != nullptr ? bthfp_get_interface() : nullptr; }

template <typename Table, typename Slot, typename... Args> int call(const Table *t, Slot Table::*slot, Args... args)
{
    if (t == nullptr || t->*slot == nullptr)
        return BT_FAIL;
    return (t->*slot)(args...);
}

} // namespace

extern "C" {

/* A phone is the source, the remote-control target and the gateway; the
 * module otherwise takes the headset side (sink, controller, hands-free
 * unit). All three tables must be there, or no role changes. */
int bt_set_role(UINT8 is_phone)
{
    const bt_a2dp_if_t *a2dp = a2dpTable();
    const bt_avrcp_if_t *avrcp = avrcpTable();
    const bt_hfp_if_t *hfp = hfpTable();
    if (a2dp == nullptr || avrcp == nullptr || hfp == nullptr || a2dp->set_role == nullptr ||
        avrcp->set_role == nullptr || hfp->set_role == nullptr)
        return BT_FAIL;
    a2dp->set_role(is_phone != 0 ? BT_A2DP_ROLE_SOURCE : BT_A2DP_ROLE_SINK);
    avrcp->set_role(is_phone != 0 ? BT_AVRCP_ROLE_TG : BT_AVRCP_ROLE_CT);
    hfp->set_role(is_phone != 0 ? BT_HFP_ROLE_AG : BT_HFP_ROLE_HF);
    return BT_SUCCESS;
}

int bt_a2dp_cb_register(const bt_a2dp_cb_t *callbacks) { return call(a2dpTable(), &bt_a2dp_if_t::init, callbacks); }

int bt_a2dp_connect_req(bt_conn_t *p_conn)
{
    call(a2dpTable(), &bt_a2dp_if_t::connect, p_conn);
    return BT_SUCCESS;
}

int bt_a2dp_disconnect_req(bt_conn_t *p_conn)
{
    call(a2dpTable(), &bt_a2dp_if_t::disconnect, p_conn);
    return BT_SUCCESS;
}

int bt_avrcp_cb_register(const bt_avrcp_cb_t *callbacks)
{
    return call(avrcpTable(), &bt_avrcp_if_t::init, callbacks);
}

int bt_avrcp_connect_req(bt_conn_t *p_conn, UINT32 timeout_ms, bt_avrcp_connect_timeout_cb_t timeout_cb)
{
    return call(avrcpTable(), &bt_avrcp_if_t::connect, p_conn, timeout_ms, timeout_cb);
}

int bt_avrcp_disconnect_req(bt_conn_t *p_conn) { return call(avrcpTable(), &bt_avrcp_if_t::disconnect, p_conn); }

int bt_avrcp_send_notification_resp(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data)
{
    return call(avrcpTable(), &bt_avrcp_if_t::send_notification_resp, p_conn, vendor_data);
}

int bt_avrcp_send_notification_req(bt_conn_t *p_conn, bt_vendor_data_t *vendor_data)
{
    return call(avrcpTable(), &bt_avrcp_if_t::send_notification_req, p_conn, vendor_data);
}

int bt_avrcp_send_passthrough(bt_conn_t *p_conn, bt_passthrough_data_t *passthrough_data)
{
    return call(avrcpTable(), &bt_avrcp_if_t::send_passthrough, p_conn, passthrough_data);
}

} // extern "C"

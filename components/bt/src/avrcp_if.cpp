/* The AVRCP operation table and callback record: the checks done at the
 * interface and the connect timer, whose callback reports only a connect
 * that has not succeeded in time. The operations run in the caller's task;
 * callbacks on the Bluetooth Task. */
#include <string.h>

#include "bt_avrcp.h"
#include "bt_osi.h"

namespace {

// Empty until bt_avrcp_init_if copies the application's record in, and emptied again by
// bt_avrcp_close_if. btavrcp_get_callback hands out its address, so holders see both changes.
bt_avrcp_cb_t bt_avrcp_cb;

/* The one connect timer and what it reports to. */
struct ConnectTimer {
    bt_conn_t *conn;
    bt_avrcp_connect_timeout_cb_t cb;
    // Zero means no timer is pending, so expiry and stop both reset it.
    UINT8 handle;
};
ConnectTimer gConnectTimer;

void bt_avrcp_connect_timeout_cb(void *arg)
{
    auto *t = static_cast<ConnectTimer *>(arg);
    // The one-shot timer has expired, so its handle is forgotten first; otherwise the next connect
    // would cancel a timer that no longer exists.
    t->handle = 0;
    bt_avrcp_connect_timeout_cb_t cb = t->cb;
    if (t->conn == nullptr) {
        BT_LOG("[avrcp_if]-%s avrcp connect error", __func__);
        if (cb != nullptr)
            cb(nullptr);
        return;
    }
    // Success is judged by the record's status at expiry, so a link that came up and dropped again
    // counts as a timeout.
    const bt_avrcp_t *r = bt_avrcp_record_of(t->conn);
    if (r != nullptr && r->status == AVRCP_CHANNEL_CONNECTED) {
        BT_LOG("[avrcp_if]-%s avrcp connect successful!", __func__);
        return;
    }
    BT_LOG("[avrcp_if]-%s avrcp connect timeout!", __func__);
    if (cb != nullptr)
        cb(t->conn);
}

int bt_avrcp_init_if(const bt_avrcp_cb_t *callbacks)
{
    if (callbacks == nullptr) {
        BT_LOG("[avrcp_if]-%s callback of avrcp is NULL!", __func__);
        return BT_INVALIDPARAM;
    }
    bt_avrcp_cb = *callbacks;
    return BT_SUCCESS;
}

int bt_avrcp_set_role_if(bt_avrcp_role_t role)
{
    avrcp_set_role(role);
    return BT_SUCCESS;
}

int bt_avrcp_set_config_if(avrcp_config_t config)
{
    // The parameter is this call's own copy, so the pointer passed down is good until the call
    // returns.
    avrcp_set_config(&config);
    return BT_SUCCESS;
}

int bt_avrcp_connect_if(bt_conn_t *p_conn, UINT32 timeout_ms, bt_avrcp_connect_timeout_cb_t cb)
{
    int rc = BT_SUCCESS;
    const bt_avrcp_t *r = bt_avrcp_record_of(p_conn);
    if (r != nullptr && r->status == AVRCP_CHANNEL_CONNECTED)
        BT_LOG("[avrcp_if]-%s avrcp already connected", __func__);
    else
        rc = avrcp_connect_req(p_conn);
    // With a timeout outside 1 to 5000 ms or no callback, no timer is started, and one already
    // pending keeps running. rc is not looked at, so a request that failed at once still has its
    // timeout reported.
    if (timeout_ms >= 1 && timeout_ms <= 5000 && cb != nullptr) {
        /* A second connect before expiry takes the timer over. */
        if (gConnectTimer.handle != 0)
            uki_cancel_timer(gConnectTimer.handle);
        gConnectTimer.conn = p_conn;
        gConnectTimer.cb = cb;
        // The timer is given units of 100 ms: 250 ms becomes 2, and 50 ms is raised from 0 to 1.
        const UINT32 tenths = timeout_ms / 100 > 0 ? timeout_ms / 100 : 1;
        gConnectTimer.handle = uki_timer_create(tenths, bt_avrcp_connect_timeout_cb, &gConnectTimer,
                                                UKI_TIMER_ONESHOT);
    }
    return rc;
}

int bt_avrcp_disconnect_if(bt_conn_t *p_conn)
{
    avrcp_disconnect_req(p_conn);
    return BT_SUCCESS;
}

int bt_avrcp_send_notification_resp_if(bt_conn_t *p_conn, bt_vendor_data_t *v)
{
    // Event n is bit n - 1 of the supported mask. Other events, and a null or empty v, go straight
    // down.
    if (v != nullptr && v->param_len > 0 && v->param != nullptr && v->param[0] == AVRCP_EVENT_VOLUME_CHANGED &&
        !(avrcp_support_event_id() & (1u << (AVRCP_EVENT_VOLUME_CHANGED - 1))))
        return BT_FAIL;
    return avrcp_send_notification_resp(p_conn, v);
}

int bt_avrcp_send_notification_req_if(bt_conn_t *p_conn, bt_vendor_data_t *v)
{
    return avrcp_send_notification_req(p_conn, v);
}

int bt_avrcp_send_passthrough_if(bt_conn_t *p_conn, bt_passthrough_data_t *key)
{
    return avrcp_send_passthrough_req(p_conn, key);
}

int bt_avrcp_set_absolute_volume_if(bt_conn_t *p_conn, UINT8 volume)
{
    if (avrcp_absolute_volume_support() != 1)
        return BT_FAIL;
    return avrcp_send_absolute_volume_req(p_conn, volume);
}

int bt_avrcp_close_if(bt_conn_t *p_conn)
{
    // Done before the null check, so the callbacks are dropped even when BT_INVALIDPARAM is
    // returned.
    memset(&bt_avrcp_cb, 0, sizeof(bt_avrcp_cb));
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    avrcp_free_record(p_conn);
    return BT_SUCCESS;
}

// The initialisers are positional and must follow the member order of bt_avrcp_if_t.
const bt_avrcp_if_t btavrcp_if = {
    bt_avrcp_init_if,
    bt_avrcp_set_role_if,
    bt_avrcp_set_config_if,
    bt_avrcp_connect_if,
    bt_avrcp_disconnect_if,
    bt_avrcp_send_notification_resp_if,
    bt_avrcp_send_notification_req_if,
    bt_avrcp_send_passthrough_if,
    bt_avrcp_set_absolute_volume_if,
    bt_avrcp_close_if,
};

} // namespace

extern "C" void bt_avrcp_connect_timer_stop(void)
{
    if (gConnectTimer.handle != 0)
        uki_cancel_timer(gConnectTimer.handle);
    gConnectTimer = {};
}

extern "C" const bt_avrcp_if_t *btavrcp_get_interface(void) { return &btavrcp_if; }
extern "C" const bt_avrcp_cb_t *btavrcp_get_callback(void) { return &bt_avrcp_cb; }

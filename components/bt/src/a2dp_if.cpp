/* The A2DP operation table and the stored callback record through which
 * the rest of the system uses the A2DP layer. The operations run in the
 * caller's task, as the layer's other interfaces do. */
#include <string.h>

#include "bt_a2dp.h"
#include "bt_osi.h"

namespace {

bt_a2dp_cb_t bt_a2dp_callbacks;

int a2dp_set_role_if(bt_a2dp_role_t role)
{
    a2dp_set_role(role);
    return BT_SUCCESS;
}

int a2dp_connect_if(bt_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    const bt_a2dp_t *r = a2dp_get_record(p_conn);
    if (r != nullptr && r->avdtp.state != 0) {
        BT_LOG("[a2dp_if]-%s already connected", __func__);
        return BT_SUCCESS;
    }
    a2dp_connect_req(p_conn);
    return BT_SUCCESS;
}

int a2dp_disconnect_if(bt_conn_t *p_conn)
{
    a2dp_disconnect_req(p_conn);
    return BT_SUCCESS;
}

int a2dp_send_media_data_if(bt_conn_t *p_conn, avdtp_media_data_t *media)
{
    return a2dp_send_media_data(p_conn, media);
}

int a2dp_send_signaling_if(bt_conn_t *p_conn, a2dp_signal_id_t signal_id)
{
    return a2dp_send_signal_data(p_conn, signal_id);
}

int a2dp_cleanup_if(bt_conn_t *)
{
    memset(&bt_a2dp_callbacks, 0, sizeof(bt_a2dp_callbacks));
    return BT_SUCCESS;
}

const bt_a2dp_if_t bt_a2dp_interface = {
    a2dp_init_if,           a2dp_set_role_if,        a2dp_connect_if, a2dp_disconnect_if,
    a2dp_send_media_data_if, a2dp_send_signaling_if, a2dp_cleanup_if,
};

} // namespace

extern "C" int a2dp_init_if(const bt_a2dp_cb_t *callbacks)
{
    if (callbacks == nullptr)
        return BT_INVALIDPARAM;
    bt_a2dp_callbacks = *callbacks;
    return BT_SUCCESS;
}

extern "C" const bt_a2dp_if_t *bta2dp_get_interface(void) { return &bt_a2dp_interface; }
extern "C" const bt_a2dp_cb_t *bta2dp_get_callback(void) { return &bt_a2dp_callbacks; }

/* The flat interface's hands-free forwarders: one slot of the profile's
 * operation table each. */
#include "bt_hfp_if.h"

namespace {

const bt_hfp_if_t *table() { return bthfp_get_interface(); }

} // namespace

extern "C" {

int bt_hfp_connect_req(const UINT8 *addr, UINT32 timeout_ms, bt_hfp_connect_timeout_cb_t cb)
{
    return table()->connect(addr, timeout_ms, cb);
}

int bt_hfp_disconnect_req(bt_conn_t *p_conn) { return table()->disconnect(p_conn); }

int bt_hfp_call_resp(bt_conn_t *p_conn, UINT8 cmd, UINT8 chld_val)
{
    return table()->call_answer(p_conn, cmd, chld_val);
}

int bt_hfp_call_num(bt_conn_t *p_conn, const char *call_num) { return table()->call_outgoing(p_conn, call_num); }

int bt_hfp_adjust_vol(bt_conn_t *p_conn, bthfp_volume_type_t type, UINT8 vol)
{
    return table()->adjust_volume(p_conn, type, vol);
}

int bt_hfp_voice_recognition_enable(bt_conn_t *p_conn)
{
    return table()->set_voice_recognition(p_conn, HF_VR_START);
}

int bt_hfp_voice_recognition_disable(bt_conn_t *p_conn)
{
    table()->set_voice_recognition(p_conn, HF_VR_STOP);
    return BT_SUCCESS;
}

} // extern "C"

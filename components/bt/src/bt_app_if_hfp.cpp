/* The flat interface's hands-free forwarders: one slot of the profile's
 * operation table each; like the other forwarders they answer BT_FAIL (1)
 * before bt_core_init. */
#include "bt_app_if.h"
#include "bt_hfp_if.h"

namespace {

const bt_hfp_if_t *table() { return bt_core_config() != nullptr ? bthfp_get_interface() : nullptr; }

template <typename Slot, typename... Args> int call(Slot bt_hfp_if_t::*slot, Args... args)
{
    const bt_hfp_if_t *t = table();
    if (t == nullptr || t->*slot == nullptr)
        return BT_FAIL;
    return (t->*slot)(args...);
}

} // namespace

extern "C" {

int bt_hfp_connect_req(const UINT8 *addr, UINT32 timeout_ms, bt_hfp_connect_timeout_cb_t cb)
{
    return call(&bt_hfp_if_t::connect, addr, timeout_ms, cb);
}

int bt_hfp_disconnect_req(bt_conn_t *p_conn) { return call(&bt_hfp_if_t::disconnect, p_conn); }

int bt_hfp_call_resp(bt_conn_t *p_conn, UINT8 cmd, UINT8 chld_val)
{
    return call(&bt_hfp_if_t::call_answer, p_conn, cmd, chld_val);
}

int bt_hfp_call_num(bt_conn_t *p_conn, const char *call_num) { return call(&bt_hfp_if_t::call_outgoing, p_conn, call_num); }

int bt_hfp_adjust_vol(bt_conn_t *p_conn, bthfp_volume_type_t type, UINT8 vol)
{
    return call(&bt_hfp_if_t::adjust_volume, p_conn, type, vol);
}

int bt_hfp_voice_recognition_enable(bt_conn_t *p_conn)
{
    return call(&bt_hfp_if_t::set_voice_recognition, p_conn, UINT8(HF_VR_START));
}

/* Answers 0 once the table is there, whatever the slot said. */
int bt_hfp_voice_recognition_disable(bt_conn_t *p_conn)
{
    if (table() == nullptr)
        return BT_FAIL;
    call(&bt_hfp_if_t::set_voice_recognition, p_conn, UINT8(HF_VR_STOP));
    return BT_SUCCESS;
}

} // extern "C"

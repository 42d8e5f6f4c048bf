/* The classic interface's SCO wrappers: the device manager reports a voice
 * link's completion and loss here; the application's slot sees it first,
 * then the hands-free profile, whose SCO callbacks drive the voice path. */
#include "bt_hfp.h"
#include "bt_hfp_if.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

extern "C" void bt_stack_sco_connection_complete_cb(bt_conn_t *p_conn, UINT8 status)
{
    BT_LOG("[bt_stack_if] - %s ", __func__);
    if (gCbs.sco_connection_complete_cb != nullptr)
        gCbs.sco_connection_complete_cb(p_conn, status);
    BT_LOG("[hfp]bt_stack_sco_connection_complete_cb -> sco_connection_cb, scoHandle=%d",
           p_conn != nullptr ? int(p_conn->acl.scoHandle) : 0);
    hfp_sco_connection_ind(p_conn, status);
}

extern "C" void bt_stack_sco_disconnection_cb(bt_conn_t *p_conn, UINT8 reason, UINT16 handle)
{
    BT_LOG("[bt_stack_if] - %s ", __func__);
    if (gCbs.sco_disconnection_cb != nullptr)
        gCbs.sco_disconnection_cb(p_conn, reason, handle);
    BT_LOG("[hfp]bt_stack_sco_disconnection_cb -> sco_disconnection_cb, handle=%d", int(handle));
    hfp_sco_disconnection_ind(p_conn);
}

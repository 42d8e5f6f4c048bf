/* Sniff mode of classic links: an idle link is put into sniff after a
 * while; traffic on it re-arms the wait; a mode change from the controller
 * settles what the link is in. Timers carry the ACL handle, never a record
 * pointer, so an expiry after the record changed finds nothing stale. */
#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

namespace {

void *handleArg(const bt_conn_t *c) { return reinterpret_cast<void *>(uintptr_t(c->acl.aclHandle)); }

bt_conn_t *linkOf(void *handle)
{
    bt_conn_t *c = bt_stack_find_conn_by_handle(UINT16(uintptr_t(handle)));
    return c != nullptr && c->acl.aclState == ACL_STATE_CONNECTED ? c : nullptr;
}

/* A one-shot timer is gone once it ran: its handle is forgotten first,
 * whatever the link's state, so that no later cancel hits a slot the timer
 * service has given to someone else. */
void oneShotExpired(void *handle)
{
    if (bt_conn_t *c = bt_stack_find_conn_by_handle(UINT16(uintptr_t(handle))))
        c->acl.sniffTimer = 0;
    if (bt_conn_t *c = linkOf(handle))
        bt_stack_sniff_timeout(c);
}

void periodicExpired(void *handle)
{
    if (bt_conn_t *c = linkOf(handle))
        bt_stack_sniff_timeout(c);
}

void cancel(bt_conn_t *c)
{
    if (c->acl.sniffTimer != 0)
        uki_cancel_timer(c->acl.sniffTimer);
    c->acl.sniffTimer = 0;
}

void arm(bt_conn_t *c, UINT32 tenths, UINT8 flags)
{
    cancel(c);
    c->acl.sniffTimer =
        uki_timer_create(tenths, flags == UKI_TIMER_PERIODIC ? periodicExpired : oneShotExpired, handleArg(c), flags);
}

} // namespace

/* The periodic wait for sniff after the link policy was set (30 s) or an
 * authentication ended (5 s); an armed wait is replaced. */
void mgrArmPeriodicSniff(bt_conn_t *c, UINT32 tenths)
{
    if (c->acl.link_type != 1 || c->acl.aclState != ACL_STATE_CONNECTED)
        return;
    arm(c, tenths, UKI_TIMER_PERIODIC);
}

void mgrCancelSniffTimer(bt_conn_t *c) { cancel(c); }

extern "C" int bt_stack_start_sniff_timer(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.link_type != 1)
        return BT_INVALIDPARAM;
    if (p_conn->acl.deviceMode == MGR_MODE_SNIFF || p_conn->acl.deviceMode == MGR_MODE_SNIFF_ASKED)
        return 2;
    arm(p_conn, config().manager_config.sniff_timeout, UKI_TIMER_ONESHOT);
    return BT_SUCCESS;
}

extern "C" int bt_stack_update_sniff_timer(bt_conn_t *p_conn) { return bt_stack_start_sniff_timer(p_conn); }

extern "C" int bt_stack_sniff_timeout(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.aclState != ACL_STATE_CONNECTED)
        return BT_INVALIDPARAM;
    BT_LOG("[bt_stack]-%s enter sniff mode", __func__);
    const UINT16 interval = config().manager_config.sniff_timeout;
    hci_data_t *cmd = nullptr;
    int r = send(hci_sniff_mode(&cmd, p_conn->acl.aclHandle, interval, interval, interval > 200 ? 4 : 1, 4), &cmd);
    if (r == 0)
        p_conn->acl.deviceMode = MGR_MODE_SNIFF_ASKED;
    return r;
}

extern "C" int bt_stack_exit_sniff(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.aclState != ACL_STATE_CONNECTED)
        return BT_INVALIDPARAM;
    if (p_conn->acl.deviceMode == MGR_MODE_ACTIVE)
        return BT_SUCCESS;
    hci_data_t *cmd = nullptr;
    int r = send(hci_exit_sniff_mode(&cmd, p_conn->acl.aclHandle), &cmd);
    if (r == 0)
        p_conn->acl.deviceMode = MGR_MODE_EXIT_ASKED;
    return r;
}

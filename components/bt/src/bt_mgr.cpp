/* The classic device manager's link handling. Every field of an event is
 * read only after the event's length was checked. */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_main.h"
#include "bt_mgr.h"
#include "bt_osi.h"

namespace {

bt_conn_t *gDevList[16];
bt_mgr_callbacks_t gCbs;

unsigned maxDevices()
{
    unsigned n = btu_get_bt_stack_config()->manager_config.max_device_list;
    return n > 16 ? 16 : n;
}

bt_conn_t *allocConn(const UINT8 *addr)
{
    if (bt_conn_t *c = bt_stack_find_conn_by_addr(addr))
        return c;
    for (unsigned i = 0; i < maxDevices(); i++) {
        if (gDevList[i] == nullptr) {
            auto *c = static_cast<bt_conn_t *>(osi_calloc(sizeof(bt_conn_t)));
            if (c == nullptr)
                return nullptr;
            memcpy(c->addr, addr, 6);
            c->acl.aclState = ACL_STATE_IDLE;
            gDevList[i] = c;
            return c;
        }
    }
    /* Reuse a record whose link is gone. */
    for (unsigned i = 0; i < maxDevices(); i++) {
        bt_conn_t *c = gDevList[i];
        if (c->acl.aclState == ACL_STATE_NOT_CONNECTED || c->acl.aclState == ACL_STATE_IDLE) {
            memset(c, 0, sizeof(*c));
            memcpy(c->addr, addr, 6);
            c->acl.aclState = ACL_STATE_IDLE;
            return c;
        }
    }
    return nullptr;
}

void send(int built, hci_data_t **cmd)
{
    if (built == 0)
        hci_command_transmit(HCI_TRANSPORT_CLASSIC, *cmd, nullptr);
}

void connectionRequest(const UINT8 *p, UINT16 len)
{
    if (len < 12)
        return;
    const UINT8 *addr = p + 2;
    const UINT32 cod = UINT32(p[8]) | UINT32(p[9]) << 8 | UINT32(p[10]) << 16;
    const UINT8 linkType = p[11];
    hci_data_t *cmd = nullptr;
    bt_conn_t *c = linkType == 1 ? allocConn(addr) : nullptr;
    if (c == nullptr) {
        send(hci_reject_connection_request(&cmd, addr, 0x0D), &cmd);
        return;
    }
    c->acl.aclState = ACL_STATE_INCOMING;
    c->cod = cod;
    bool accept = gCbs.connection_request_cb == nullptr || gCbs.connection_request_cb(c) == 0;
    if (!accept) {
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
        send(hci_reject_connection_request(&cmd, addr, 0x0F), &cmd);
        return;
    }
    const UINT8 role = btu_get_bt_stack_config()->manager_config.support_switch_role ? 0 : 1;
    c->acl.role = 1;
    send(hci_accept_connection_request(&cmd, addr, role), &cmd);
}

/* L2CAP waits for a link it asked for: tell it how the set-up ended. */
void confirmToL2cap(bt_conn_t *c, UINT8 status, UINT16 handle)
{
    if (c->l2_connect_Tid == nullptr)
        return;
    struct {
        UINT8 result;
        UINT16 handle;
        UINT8 address[6];
        void *tid;
    } m = {status, UINT16(status == 0 ? handle : 0), {}, c->l2_connect_Tid};
    memcpy(m.address, c->addr, 6);
    c->l2_connect_Tid = nullptr;
    host_send_message(MGR_CONNECT_CFM, BT_MODULE_MGR, BT_MODULE_L2CAP, sizeof(m), &m);
}

void connectionComplete(const UINT8 *p, UINT16 len)
{
    if (len < 13)
        return;
    const UINT8 status = p[2];
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    const UINT8 *addr = p + 5;
    const UINT8 linkType = p[11];
    bt_conn_t *c = allocConn(addr);
    if (c == nullptr) {
        BT_LOG("[bt_stack] %s error : no p_conn! ", __func__);
        return;
    }
    c->acl.link_type = linkType;
    if (linkType != 1)
        return;
    if (status != 0) {
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
        confirmToL2cap(c, status, 0);
        if (gCbs.connection_complete_cb != nullptr)
            gCbs.connection_complete_cb(c, status);
        return;
    }
    c->acl.aclState = ACL_STATE_CONNECTED;
    c->acl.aclHandle = handle;
    const auto &mc = btu_get_bt_stack_config()->manager_config;
    hci_data_t *cmd = nullptr;
    send(hci_tmlx_set_profile(&cmd, addr, 4, 1), &cmd);
    if (mc.linkto_support && c->acl.role == 2)
        send(hci_write_linksupervision_timeout(&cmd, handle, UINT16(mc.linkto_value * 8 / 5)), &cmd);
    send(hci_write_linkpolicy_settings(&cmd, handle, mc.support_switch_role == 1 ? 5 : 1), &cmd);
    send(hci_remote_name_request(&cmd, addr, 1, 0, 0), &cmd);
    send(hci_read_remote_version_information(&cmd, handle), &cmd);
    confirmToL2cap(c, 0, handle);
    if (gCbs.connection_complete_cb != nullptr)
        gCbs.connection_complete_cb(c, 0);
}

void disconnectionComplete(const UINT8 *p, UINT16 len)
{
    if (len < 6)
        return;
    const UINT8 status = p[2];
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    const UINT8 reason = p[5];
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    BT_LOG("[bt_stack] %s p_conn %#x handle %#x", __func__, unsigned(uintptr_t(c)), handle);
    if (c == nullptr)
        return;
    if (status == 0)
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
    c->acl.aclDisconnectReason = reason;
    void *datum = reinterpret_cast<void *>(uintptr_t(handle | UINT32(reason) << 16));
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_L2CAP, 0, datum);
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_MAIN, 0, nullptr);
    if (gCbs.acl_disconnection_cb != nullptr)
        gCbs.acl_disconnection_cb(c, reason, handle);
}

void remoteNameComplete(const UINT8 *p, UINT16 len)
{
    if (len < 9 || p[2] != 0)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 3);
    if (c == nullptr)
        return;
    const UINT16 n = UINT16(len - 9);
    const UINT8 *name = p + 9;
    const void *end = memchr(name, 0, n);
    UINT16 l = end != nullptr ? UINT16(static_cast<const UINT8 *>(end) - name) : n;
    if (l > 31)
        l = 31;
    memcpy(c->name, name, l);
    c->name[l] = 0;
    c->name_len = UINT8(l);
    if (gCbs.remote_name_cb != nullptr)
        gCbs.remote_name_cb(c);
}

} // namespace

extern "C" void bt_mgr_set_callbacks(const bt_mgr_callbacks_t *cbs)
{
    if (cbs != nullptr)
        gCbs = *cbs;
    else
        memset(&gCbs, 0, sizeof(gCbs));
}

extern "C" void bt_mgr_init(void)
{
    for (bt_conn_t *&c : gDevList) {
        osi_free(c);
        c = nullptr;
    }
}

extern "C" bt_conn_t *bt_stack_find_conn_by_addr(const UINT8 *addr)
{
    for (bt_conn_t *c : gDevList) {
        if (c != nullptr && memcmp(c->addr, addr, 6) == 0)
            return c;
    }
    return nullptr;
}

extern "C" bt_conn_t *bt_stack_find_conn_by_handle(UINT16 handle)
{
    for (bt_conn_t *c : gDevList) {
        if (c != nullptr && (c->acl.aclState == ACL_STATE_CONNECTED || c->acl.aclState == ACL_STATE_DISCONNECTING) &&
            c->acl.aclHandle == handle)
            return c;
    }
    return nullptr;
}

extern "C" void bt_mgr_handle_event(const hci_data_t *event)
{
    if (event == nullptr || event->len < 2)
        return;
    const UINT8 *p = event->data;
    /* The parameter length the controller claims, bounded by what came. */
    UINT16 len = UINT16(p[1] + 2);
    if (len > event->len)
        len = event->len;
    switch (p[0]) {
    case 0x03: connectionComplete(p, len); break;
    case 0x04: connectionRequest(p, len); break;
    case 0x05: disconnectionComplete(p, len); break;
    case 0x07: remoteNameComplete(p, len); break;
    default: break;
    }
}

extern "C" int bt_stack_create_acl(const UINT8 *bdaddr, void *l2cap_link)
{
    bt_conn_t *c = allocConn(bdaddr);
    if (c == nullptr)
        return 11;
    switch (c->acl.aclState) {
    case ACL_STATE_IDLE:
    case ACL_STATE_NOT_CONNECTED: {
        c->acl.aclState = ACL_STATE_CONNECTING;
        hci_data_t *cmd = nullptr;
        if (hci_create_connection(&cmd, bdaddr, 0xCC18, 1, 0, 0,
                                  btu_get_bt_stack_config()->manager_config.support_switch_role) == 0)
            hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
        c->acl.role = 2;
        c->l2_connect_Tid = l2cap_link;
        return 3;
    }
    case ACL_STATE_CONNECTED: return 0;
    case ACL_STATE_CONNECTING:
    case ACL_STATE_DISCONNECTING: return 13;
    default: return 11;
    }
}

extern "C" int bt_stack_disconnect(UINT16 handle, UINT8 reason)
{
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    c->acl.aclState = ACL_STATE_DISCONNECTING;
    hci_data_t *cmd = nullptr;
    if (hci_disconnect(&cmd, handle, reason) != 0)
        return BT_NORESOURCES;
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
    return BT_SUCCESS;
}

extern "C" int bt_stack_write_scan_enable(UINT8 scan)
{
    hci_data_t *cmd = nullptr;
    int r = hci_write_scan_enable(&cmd, scan);
    if (r != 0)
        return r;
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
    return BT_SUCCESS;
}
